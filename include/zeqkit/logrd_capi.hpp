// Old name of <zeqkit/capi/logrd.hpp>, kept while code moves over.
#pragma once
#include <zeqkit/capi/logrd.hpp>

namespace zeqkit::logrd {
using zeqkit::ImportApi;
using zeqkit::PublishApi;
}  // namespace zeqkit::logrd
