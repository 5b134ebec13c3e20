// The abstract runnable: what its two sources (runnable.cpp, runnable_life.cpp)
// share beyond rbl.hpp.
#pragma once

#include "rbl.hpp"

#include <zeqkit/threadcopy.hpp>

namespace rblcore {

// Mangled names of the runnable's fields, in declaration order.
struct Fields {
    py::handle a, s, xq, iq, md, ag, t, utc, rn, tp, xp, xtors, xc, cbr, ft;
    py::handle fwDispRbl;
};
extern Fields* rblFields;
// The threads' copies of the bound task that the native table reads
// (WithTableFt), dropped whenever a binding changes.
struct FtCopyTag;
using FtCopies = zeqkit::ThreadCopy<FtCopyTag>;

// runnable.cpp
py::object G(py::handle self, py::handle n);
void S(py::handle self, py::handle n, py::handle v);
py::object ClassName(py::handle self);
bool IsInvalid(py::handle self);
bool InLcCeaseMode(py::handle self);
py::object DTaskProfile(py::handle self);
py::object TaskEmblem(py::handle self);
py::object TaskID(py::handle self);
bool MsgDisabled();

// runnable_life.cpp
void Construct(py::handle self, py::object rblType_, py::object utaskConn_, py::object rblXM_,
               py::object runLogAlert_, py::object txCard_, py::object doSkipSetup_);
bool IsStartable(py::handle self);
void DefineControl(zeqkit::ClassBuilder& b);
void CleanUpRunnable(py::handle self);

}  // namespace rblcore
