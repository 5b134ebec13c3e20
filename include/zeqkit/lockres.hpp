// Old name of <zeqkit/capi/lockres.hpp>, kept while code moves over.
#pragma once
#include <zeqkit/capi/lockres.hpp>
