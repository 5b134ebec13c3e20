// The lifecycle interfaces of the module lifedefines (defined in
// lifedefines_ifs.cpp, called by the module initialiser).
#pragma once

#include <pybind11/pybind11.h>

namespace zeqkit::lifedefines {

// Defines _ILifeState, _ILifeGuard and _ILifeProxy in the module.
void DefineInterfaces(pybind11::module_& m);

}  // namespace zeqkit::lifedefines
