// Included by one unit of a library whose enumeration bodies (ClassBuilder's
// Attr and Auto on an enumeration) give many members: those members are then
// made in one pass once the class exists (enumbuild.hpp) instead of one by
// one through the enum dictionary, the member placeholder and the
// metaclass, which costs the interpreter several times as much per member.
// The installer's code is carried only by the libraries that include this.
//
// The installer is registered while the library loads, before its module
// is initialised; keeps no state of its own beyond that pointer of the
// library.
#pragma once

#include <zeqkit/enumbuild.hpp>
#include <zeqkit/pyclass.hpp>

namespace zeqkit::detail {
namespace {
[[maybe_unused]] const bool enumOnePassRegistered = (enumMemberInstaller = &InstallEnumMembersInto, true);
}  // namespace
}  // namespace zeqkit::detail
