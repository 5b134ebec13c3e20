// Native table of module logadmin (a capsule in the class attribute
// _LogAdmin._LogAdmin__capi): the log manager's request entry for the
// logging interface. logport finds the table through the type of the
// installed log manager (logadmin imports the logging interface, so the
// interface cannot import it) and uses it only when that type is exactly
// adminType and the class's _AddLog is still addLogEntry; any other log
// manager (a subclass, a test double) is called through its _AddLog.
// Keeps no state of its own.
#pragma once

#include <Python.h>

namespace zeqkit::capi {

inline constexpr const char* kLogAdminApiName = "logadmin.operations";
inline constexpr int kLogAdminApiVersion = 1;
// Name of the class attribute that holds the capsule.
inline constexpr const char* kLogAdminApiAttr = "_LogAdmin__capi";

struct LogAdminApi {
    int version;
    PyTypeObject* adminType;  // _LogAdmin; compare with Py_TYPE() exactly
    // The object the class namespace holds under "_AddLog" as built (kept for
    // the life of the process): a class whose entry is another object has
    // had its _AddLog replaced.
    PyObject* addLogEntry;
    // _AddLog(self, logType_, msg_=None, errCode_=None, sysOpXcp_=None,
    // xcpTraceback_=None, unhZeqBaseXcp_=None, logportOpOption_=None) as a
    // fast call: args[0] is the log manager, the rest as the interpreter
    // passes them (kwnames names the trailing keyword values). `module` is
    // ignored. A new reference, or null with an exception set.
    PyObject* (*AddLog)(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
};

}  // namespace zeqkit::capi
