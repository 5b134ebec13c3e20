// Runnable core: what the sources of the one runnablecore library share.
// The objects of other modules are resolved once at load and kept in the
// module's one Refs record (the only state of the library).
#pragma once

#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace rblcore {

namespace py = pybind11;

struct Refs {
    // commontypes / commontypes2
    py::object slotsBase, commonDefines, strEmpty;
    py::object xcmd, xcmdContinue, xcmdStop, xcmdAbort, xcmdConvert;
    // front-end
    py::object apiXcmd, taskXcp, ixPayload;
    // logging and texts
    py::object vlogport, logport, codes;
    zeqkit::TextDb texts;
    // task utilities
    py::object rblType, rblTag, execStep, apiGuide, taskXPhase, taskApiContext, runProgress, feasibility,
        selfCheckResult, taskTools, taskStatus, taskXSheet, timeAlert, baseTools;
    py::object mutexCls, binSem;
    py::object svcsshare, taskadmin;
    py::object iUTaskConn, iUTAgent, iXUnit, iDispAgent;
    py::object pcfh, proxyClient, cbID;
    py::object ceaseState, ceaseNone;
    py::object lcOpMode;
    py::object dispFilter, dispRegistry, hmcm;
    py::object coreCallable, timeoutCls, errorImpact;
    py::object faultLog, fatalLog, isXTXcp, xcpRootBase, zeqBaseXcp;
    py::object coreMessage;
    // classes of this module
    py::object fwXUnit, runnable, plan, table, line, executor;
    // the execution API tags, in tag order, with their guide property names
    std::vector<std::pair<py::object, std::string>> execTags;
};

extern zeqkit::ModuleState<Refs> refs;

// Code-only fatal report through the direct-print logging.
inline void Report(const char* code) { refs->vlogport.attr("_LogOEC")(true, refs->codes.attr(code)); }
inline void ReportUser(const char* code) { refs->vlogport.attr("_LogOEC")(false, refs->codes.attr(code)); }
inline py::object Text(const char* id) { return refs->texts.Raw(id); }
inline bool Truth(py::handle h) { return zeqkit::Truth(h); }
inline bool IsA(py::handle o, py::handle cls) { return zeqkit::IsInstance(o, cls); }

// Reads attribute name of obj; a None obj gives fallback.
inline py::object AttrOr(py::handle obj, const char* name, py::object fallback) {
    if (obj.is_none()) return fallback;
    return obj.attr(name);
}

void DefineNested(py::module_& m);          // plan, executor table, back-log line
void DefineFwXUnit(py::module_& m);         // _AbsFwXUnit
void DefineRunnable(py::module_& m);        // _AbsRunnable
void DefineExecutor(py::module_& m);        // _RunnableApiExecutor
void DefineRunDriver(zeqkit::ClassBuilder& b);  // the run-driver members of _AbsRunnable
void DefineLcRole(zeqkit::ClassBuilder& b);     // lifecycle-proxy client role and error callback

// Reads of the runnable's own state, shared by its sources.
bool RblIsInvalid(py::handle self);
bool RblInLcCeaseMode(py::handle self);
py::object RblField(py::handle self, const char* which);  // "ft", "xp", "xtors", "ag", "iq", "xq", "xc", "utc", "s", "t"
void RblClearStopSem(py::handle self);
void RblUpdateName(py::handle self);
py::object RblTaskID(py::handle self);
// Registers the default dispatch filter; true when no later attempt is
// needed (made, or not applicable), false while the dispatcher does not run.
bool RblRegisterDefaultFilter(py::handle self);
py::object RblFwDispRbl();
py::object RblLcCeaseState(py::handle self);
py::object RblFeasibility(py::handle self, py::object errLog);

}  // namespace rblcore
