// Old name of <zeqkit/lock.hpp>, kept while code moves over.
#pragma once
#include <zeqkit/lock.hpp>

namespace zeqkit {
using PyRecursiveMutex = ReentrantLock;
using PyRecursiveGuard = ReentrantGuard;
}  // namespace zeqkit
