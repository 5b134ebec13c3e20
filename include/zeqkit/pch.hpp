// The shared precompiled header of the pybind11-based modules (see
// zeqkit_add_module in cmake/zeqkit.cmake): the binding library, the
// support headers built on it and the standard headers most modules use.
// Never included by a source itself.
#pragma once

#include <pybind11/pybind11.h>

#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
