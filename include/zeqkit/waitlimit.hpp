// Old name of <zeqkit/capi/waitlimit.hpp>, kept while code moves over.
#pragma once
#include <zeqkit/capi/waitlimit.hpp>
