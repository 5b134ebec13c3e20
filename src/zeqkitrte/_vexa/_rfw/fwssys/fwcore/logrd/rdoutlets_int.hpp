// Internal declarations of the log sinks (rdoutlets.cpp: the sink base,
// its buffer, the writers and the flush; rdoutlets_sinks.cpp: the console,
// file and TCP sinks). See rdoutlets.cpp for the design and its locks.
#pragma once

#include <zeqkit/module.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/capi/logrd.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/lock.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <deque>

namespace rdoutlets {

namespace py = pybind11;
using zeqkit::Ref;

constexpr int kDefaultCapacity = 1000;
// Bounds of the TCP sink's writes, in seconds.
constexpr double kLineBound = 0.1;
constexpr double kFlushBudget = 0.5;

constexpr const char* kModName = "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.rdoutlets";

struct Refs {
    const zeqkit::logrd::LogItemApi* item = nullptr;
    PyObject* deque = nullptr;  // collections.deque
    PyObject* sys = nullptr;    // the sys module
    PyObject* override = nullptr;
    PyTypeObject* baseType = nullptr;
    PyTypeObject* consoleType = nullptr;
    PyTypeObject* fileType = nullptr;
    PyTypeObject* tcpType = nullptr;
    PyObject* lineBound = nullptr;  // kLineBound as a float
    PyObject* sStdout = nullptr;
    PyObject* sWrite = nullptr;
    PyObject* sFlushLR = nullptr;
    PyObject* sFlush = nullptr;
    PyObject* sAddLR = nullptr;
    PyObject* sIsActiveSink = nullptr;
    PyObject* sIsValidSink = nullptr;
    PyObject* sIsValidSinkFn = nullptr;  // _IsValidSink
    PyObject* sColorText = nullptr;
    PyObject* sCode = nullptr;
    PyObject* sIsEnd = nullptr;
    PyObject* sInfo = nullptr;
    PyObject* sIsConnected = nullptr;
    PyObject* sSocket = nullptr;
    PyObject* sSetTimeout = nullptr;
    PyObject* sSend = nullptr;
    PyObject* sClose = nullptr;
    PyObject* sCleanUp = nullptr;
    PyObject* sMaxlen = nullptr;
    PyObject* sEmpty = nullptr;
    PyObject* sNewline = nullptr;
    PyObject* kwTerminator = nullptr;  // ("terminator_",)
    std::atomic<PyObject*> endpointType{nullptr};  // tcpendpoint._TCPEndpoint, imported on first use
    PyObject* endpointMembers[8] = {};  // what the TCP sink uses of an endpoint
    zeqkit::logrd::OutletsApi api{};  // the native table, published at load
    // Records that a sink's full buffer dropped since the process started,
    // over all sinks (the log summary reports it).
    std::atomic<long long> droppedLines{0};
};
extern zeqkit::ModuleState<Refs> refs;  // filled once by the init function (zeqkit/module.hpp)

// A buffered record: the text, colour and type of the record it was made
// from (strong references).
struct Rec {
    PyObject* text;
    PyObject* color;
    PyObject* type;
};
void Release(Rec& r);

// Fields of the concrete sinks kept in the native object. Console: the
// highlighting flag. File: the logger and its bound info. TCP: the
// endpoint and the terminator.
enum Field { kF0, kF1, kNumFields };
constexpr Field kHL = kF0, kLogger = kF0, kLoggerInfo = kF1, kEndpoint = kF0, kTerminator = kF1;

struct SinkObject {
    PyObject_HEAD
    // Rank 3 (leaf): guards the buffer and the fields below; its holder takes
    // no other lock, calls nothing of the interpreter and releases no
    // reference (dropped records are released after it is given back).
    PyMutex lock;
    bool valid;              // the buffer exists
    PyObject* cap;           // __c, the capacity as given
    Py_ssize_t maxlen;       // < 0: unbounded
    std::deque<Rec>* buf;    // __d, oldest first
    Py_ssize_t dropped;      // records the bound dropped, not yet told in the sink
    PyObject* f[kNumFields];  // fields of the concrete sinks
    // Rank 2 (the lock of the sink's writer): held by the flush that writes;
    // its holder calls the outlet (print, the logger, the endpoint) and takes
    // the leaf lock above. A writer that logs and so flushes this sink again
    // on the same thread does not wait for it.
    PyMutex flushLock;
    std::atomic<unsigned long> flusher;  // thread of that flush, 0 when none
};

inline SinkObject* S(PyObject* o) { return reinterpret_cast<SinkObject*>(o); }

// The sink base (rdoutlets.cpp).
PyObject* GetField(PyObject* self, Field i);
void SetField(PyObject* self, Field i, PyObject* v);
bool IsValid(PyObject* self);
bool RecOf(PyObject* rec, Rec& r);
void BaseCleanUp(PyObject* self);
int SinkInit(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* DoFlush(PyObject* self, PyObject* backlog);
void DefineSinkBase(py::module_& m);

enum class Kind { kBase, kConsole, kFile, kTcp, kOther };

using Clock = std::chrono::steady_clock;

// What one flush carries from write to write: the start of its TCP budget.
struct FlushCtx {
    Clock::time_point start = Clock::now();
    double Remaining() const {
        return kFlushBudget - std::chrono::duration<double>(Clock::now() - start).count();
    }
};

// The writers (rdoutlets.cpp).
void BoundSocket(PyObject* ep, PyObject* seconds);
int WriteRec(PyObject* self, Kind k, const Rec& r, PyObject* obj, const FlushCtx& ctx);

// The concrete sinks (rdoutlets_sinks.cpp).
void DefineConsoleSink(py::module_& m);
void DefineFileSink(py::module_& m);
void DefineTcpSink(py::module_& m);

}  // namespace rdoutlets
