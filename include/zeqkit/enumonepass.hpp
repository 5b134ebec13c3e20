// Included by one unit of a library that makes enumerations before the
// library of commontypes is loaded, or that is that library: its
// enumeration classes are then made natively (enumbuild.hpp) and the members
// of its bodies (ClassBuilder's Attr and Auto on an enumeration) made in one
// pass once the class exists, instead of through the metaclass and one by
// one through the enum dictionary, the member placeholder and the
// metaclass, which costs the interpreter several times as much. The other
// libraries reach the same code through the table of commontypes
// (capi/commontypes.hpp) once that is loaded; only the libraries that
// include this carry it.
//
// The code is registered while the library loads, before its module is
// initialised; keeps no state of its own beyond those pointers of the
// library.
#pragma once

#include <zeqkit/enumbuild.hpp>
#include <zeqkit/pyclass.hpp>

namespace zeqkit::detail {
namespace {
[[maybe_unused]] const bool enumOnePassRegistered =
    (enumMemberInstaller = &InstallEnumMembersInto, enumClassMaker = &EnumClassMaker::Make, true);
}  // namespace
}  // namespace zeqkit::detail
