// Native tables of the log-redirection modules logitem, rdoutlets and
// logrdcourier (see capsule.hpp for how tables are published and read).
//
// Every printed line of the process passes through the courier, which builds
// a log record, hands it to a sink or to the redirection service and cleans
// it up; these tables keep that path in plain C++.
//
// Every function works on any object: records, colours and sinks of the
// exact classes are served natively, anything else through its attributes,
// just as an interpreter-level caller would see it (a sink of a subclass
// through its AddLR, Flush and isActiveSink looked up by name).
#pragma once

#include <zeqkit/capsule.hpp>

namespace zeqkit::logrd {

inline constexpr const char* kLogItemModule = "_rfw.fwssys.fwcore.logrd.logitem";
inline constexpr int kLogItemApiVersion = 1;
inline constexpr const char* kLogItemApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.logitem._CAPI";

struct LogItemApi {
    int version;
    PyTypeObject* itemType;  // _LogItem
    PyObject* rpType;        // _IRDLogRP
    // _LogItem(rec, color_=color, logType_=type); a new reference, null on error.
    PyObject* (*New)(PyObject* rec, PyObject* color, PyObject* type);
    // The properties _recToStr, _recColor, _recType of a record; new references.
    PyObject* (*RecToStr)(PyObject* rec);
    PyObject* (*RecColor)(PyObject* rec);
    PyObject* (*RecType)(PyObject* rec);
    // rec._CleanUp(); 0, or -1 with an error set.
    int (*CleanUp)(PyObject* rec);
    // t.isError of a record type; 1, 0, or -1 with an error set.
    int (*IsErrorType)(PyObject* t);
    // c.isColor of a colour; 1, 0, or -1 with an error set.
    int (*IsColor)(PyObject* c);
    // The escape sequence of a colour member with isColor true (borrowed),
    // null for anything else; never sets an error.
    PyObject* (*ColorSequence)(PyObject* c);
    // The reset sequence, the code of END (borrowed).
    PyObject* endSequence;
    // The members NONE of the colours and LR_FREE of the record types (borrowed).
    PyObject* colorNone;
    PyObject* typeFree;
};

inline constexpr const char* kOutletsModule = "_rfw.fwssys.fwcore.logrd.rdoutlets";
inline constexpr int kOutletsApiVersion = 2;
inline constexpr const char* kOutletsApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.rdoutlets._CAPI";

struct OutletsApi {
    int version;
    PyObject* consoleSinkType;  // _ConsoleSink
    // sink.Flush(rec) for one record, result dropped; 0, or -1 with an error set.
    int (*FlushOne)(PyObject* sink, PyObject* rec);
    // sink.AddLR(rec): the sink buffers a copy of the record's text, colour
    // and type. 0, or -1 with an error set.
    int (*AddLR)(PyObject* sink, PyObject* rec);
    // sink.Flush() with recs null (the sink's buffer), else sink.Flush(recs)
    // (a list of records written at once): the type of the last error or
    // fatal record written, else LR_FREE, as a new reference; null with an
    // error set.
    PyObject* (*Flush)(PyObject* sink, PyObject* recs);
    // sink.isActiveSink: 1, 0, or -1 with an error set.
    int (*IsActive)(PyObject* sink);
};

inline constexpr const char* kCourierModule = "_rfw.fwssys.fwcore.logrd.logrdcourier";
inline constexpr int kCourierApiVersion = 2;
inline constexpr const char* kCourierApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.logrdcourier._CAPI";

struct CourierApi {
    int version;
    // _LogRDCourier._GetInstance()._PutLR(lrec, color_=color, logType_=type);
    // color and type may be null for their defaults. 0, or -1 with an error
    // set. Takes the courier's locks (see logrdcourier): the caller holds no
    // lock of its own that a sink or the redirection service might need.
    int (*PutLR)(PyObject* lrec, PyObject* color, PyObject* type);
    // Waits until every line routed before the call has reached its output
    // (the attached service's sinks written too), at most timeoutSec; on the
    // main thread Ctrl-C ends the wait. Creates no courier; a call from
    // inside a hand-over, or under the courier lock, returns at once. 0 (also
    // when the bound ran out), or -1 with an error set.
    int (*Drain)(double timeoutSec);
};

}  // namespace zeqkit::logrd
