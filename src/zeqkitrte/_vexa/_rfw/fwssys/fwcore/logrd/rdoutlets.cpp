// Log sinks: the outlets that redirected log lines are written to (the
// console, a file logger, one TCP peer). Each sink keeps its own bounded
// buffer of log records; its owner hands it records with AddLR and writes
// them out with Flush, which answers the type of the last error or fatal
// record written.
//
// The sink base is a native type; the buffer is a native double-ended queue
// of (text, colour, type) copies with the semantics of a deque with a
// maximum length (oldest discarded on overflow). The console, file and TCP
// sinks are written in plain C++ when the sink's class is exactly one of
// them; any other subclass is written through the _FlushLR found on it.
//
// Thread safety. Every sink may be reached from any thread:
//   - a short lock per sink guards the buffer and the sink's own fields; it
//     is never held while writing to an outlet or calling interpreter code
//     that could log;
//   - a flush takes the whole buffer in one step; records it could not write
//     go back in front of the records added meanwhile (the newest capacity
//     kept), also when the outlet raises;
//   - a second lock per sink lets only one flush write at a time, so lines
//     keep their order; AddLR never waits for it. A flush re-entered on the
//     same thread (an outlet that logs) does not wait either: a buffer flush
//     leaves the buffer for the next flush, and an explicit record or list
//     is written at once.
//
// Writes to a TCP peer are bounded: one line waits at most kLineBound, one
// flush spends at most kFlushBudget on its peer; a send that runs past
// either fails, and the peer is closed and dropped.
//
// The courier prints every line of the console state through FlushOne of
// the function table published as _CAPI; the log-redirection service buffers,
// writes and asks its sinks through AddLR, Flush and IsActive of that table.
#include "rdoutlets_int.hpp"
#include <zeqkit/cfunction.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

namespace py = pybind11;
using zeqkit::Intern;
using zeqkit::Keep;
using zeqkit::StdAttr;

namespace rdoutlets {

zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------- the sink

void Release(Rec& r) {
    Py_XDECREF(r.text);
    Py_XDECREF(r.color);
    Py_XDECREF(r.type);
}

void ReleaseAll(std::deque<Rec>& d) {
    for (Rec& r : d) Release(r);
    d.clear();
}

// The field's value, a new reference (None when unset). Takes the sink lock (leaf): under
// it only the new reference.
PyObject* GetField(PyObject* self, Field i) {
    zeqkit::PyMutexGuard lock(S(self)->lock);
    return Py_NewRef(S(self)->f[i] ? S(self)->f[i] : Py_None);
}

// Stores a field. Takes the sink lock (leaf); the previous value is dropped after it
// is given back.
void SetField(PyObject* self, Field i, PyObject* v) {
    PyObject* old;
    {
        zeqkit::PyMutexGuard lock(S(self)->lock);
        old = S(self)->f[i];
        S(self)->f[i] = Py_XNewRef(v);
    }
    Py_XDECREF(old);
}

// Takes the sink lock (leaf) for the mark only.
bool IsValid(PyObject* self) {
    zeqkit::PyMutexGuard lock(S(self)->lock);
    return S(self)->valid;
}

// The maximum length a deque would take from the capacity: None unbounded,
// an int at least 0; anything else raises as deque(maxlen=...) does.
bool MaxLen(PyObject* cap, Py_ssize_t& out) {
    if (cap == Py_None) {
        out = -1;
        return true;
    }
    if (!PyLong_Check(cap)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    out = PyLong_AsSsize_t(cap);
    if (out == -1 && PyErr_Occurred()) return false;
    if (out < 0) {
        PyErr_SetString(PyExc_ValueError, "maxlen must be non-negative");
        return false;
    }
    return true;
}

// Drops records from the front of the sink's buffer until it fits its
// maximum length; the dropped ones are moved to out and counted (the next
// flush of the buffer tells their number in the sink). Called under the sink
// lock: releases nothing.
void Trim(SinkObject* s, std::deque<Rec>& out) {
    if (s->maxlen < 0) return;
    Py_ssize_t n = 0;
    while (static_cast<Py_ssize_t>(s->buf->size()) > s->maxlen) {
        out.push_back(s->buf->front());
        s->buf->pop_front();
        ++n;
    }
    if (n == 0) return;
    s->dropped += n;
    refs->droppedLines.fetch_add(n, std::memory_order_relaxed);
}

// The record's text, colour and type (new references).
bool RecOf(PyObject* rec, Rec& r) {
    r = {nullptr, nullptr, nullptr};
    r.text = refs->item->RecToStr(rec);
    if (r.text) r.color = refs->item->RecColor(rec);
    if (r.color) r.type = refs->item->RecType(rec);
    if (r.type) return true;
    Release(r);
    return false;
}

// --- the buffer

// Takes the sink lock (leaf); a record dropped by the bound is released after it.
void Append(PyObject* self, Rec r) {
    std::deque<Rec> dropped;
    {
        zeqkit::PyMutexGuard lock(S(self)->lock);
        SinkObject* s = S(self);
        if (!s->valid) {
            dropped.push_back(r);
        } else {
            s->buf->push_back(r);
            Trim(s, dropped);
        }
    }
    ReleaseAll(dropped);
}

// Takes the whole buffer in one step; later records go into the emptied one.
// dropped takes the number of records the bound dropped that the sink was
// not told of yet. Takes the sink lock (leaf): a swap under it.
bool Take(PyObject* self, std::deque<Rec>& out, Py_ssize_t& dropped) {
    zeqkit::PyMutexGuard lock(S(self)->lock);
    if (!S(self)->valid) return false;
    out.swap(*S(self)->buf);
    dropped = std::exchange(S(self)->dropped, 0);
    return true;
}

// Gives back a number of dropped records whose notice was not written.
void UntoldDrops(PyObject* self, Py_ssize_t n) {
    zeqkit::PyMutexGuard lock(S(self)->lock);
    if (S(self)->valid) S(self)->dropped += n;
}

// Puts records not written back in front of the records added meanwhile,
// keeping the newest capacity of them. Takes the sink lock (leaf); what is dropped is
// released after it.
void PutBack(PyObject* self, std::deque<Rec>& rest) {
    std::deque<Rec> dropped;
    {
        zeqkit::PyMutexGuard lock(S(self)->lock);
        SinkObject* s = S(self);
        if (!s->valid) {
            dropped.swap(rest);
        } else {
            for (Rec& r : *s->buf) rest.push_back(r);
            s->buf->swap(rest);
            rest.clear();
            Trim(s, dropped);
        }
    }
    ReleaseAll(dropped);
    ReleaseAll(rest);
}

// Replaces the buffer by the records given (the last maxlen of them).
// Takes the sink lock (leaf); the old records are released after it.
void Replace(PyObject* self, std::deque<Rec>& recs) {
    std::deque<Rec> dropped;
    {
        zeqkit::PyMutexGuard lock(S(self)->lock);
        SinkObject* s = S(self);
        if (!s->valid) {
            dropped.swap(recs);
        } else {
            dropped.swap(*s->buf);
            s->buf->swap(recs);
            Trim(s, dropped);
        }
    }
    ReleaseAll(dropped);
    ReleaseAll(recs);
}

// Clears the buffer and marks the sink invalid (capacity None). Takes the sink lock (leaf);
// the records and the capacity are released after it. Does not wait for a
// running flush: that flush finds the sink invalid when it puts records back.
void BaseCleanUp(PyObject* self) {
    std::deque<Rec> dropped;
    PyObject* cap = nullptr;
    {
        zeqkit::PyMutexGuard lock(S(self)->lock);
        SinkObject* s = S(self);
        if (!s->valid) return;
        dropped.swap(*s->buf);
        s->valid = false;
        cap = s->cap;
        s->cap = Py_NewRef(Py_None);
    }
    ReleaseAll(dropped);
    Py_XDECREF(cap);
}

// ------------------------------------------------------------ the writers

Kind KindOf(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    if (t == refs->consoleType) return Kind::kConsole;
    if (t == refs->fileType) return Kind::kFile;
    if (t == refs->tcpType) return Kind::kTcp;
    if (t == refs->baseType) return Kind::kBase;
    return Kind::kOther;
}

// One line on the interpreter's standard output, as print() writes it: the
// text of msg followed by LF, in one write so that lines stay whole. A
// standard output of None writes nothing. 0, or -1 with an error set.
int PrintLine(PyObject* msg) {
    Ref file(PyObject_GetAttr(refs->sys, refs->sStdout));
    if (!file) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        return -1;
    }
    if (file.get() == Py_None) return 0;
    Ref text(PyObject_Str(msg));
    if (!text) return -1;
    Ref line(PyUnicode_Concat(text.get(), refs->sNewline));
    if (!line) return -1;
    Ref res(PyObject_CallMethodOneArg(file.get(), refs->sWrite, line.get()));
    return res ? 0 : -1;
}

// The text in the colour's escape sequence and the reset sequence.
PyObject* Colored(PyObject* seq, PyObject* txt) {
    Ref t(PyObject_Format(txt, refs->sEmpty));
    if (!t) return nullptr;
    Ref s(PyUnicode_Concat(seq, t.get()));
    if (!s) return nullptr;
    return PyUnicode_Concat(s.get(), refs->item->endSequence);
}

// The console: coloured when the sink highlights and the colour is a colour.
// An AttributeError of the write is ignored; the record counts as written.
// Runs under the flush lock; the sink lock only inside GetField, never
// across the write.
int WriteConsole(PyObject* self, const Rec& r) {
    Ref msg = Ref::Borrow(r.text);
    Ref hl(GetField(self, kHL));
    const int on = PyObject_IsTrue(hl.get());
    if (on < 0) return -1;
    if (on) {
        const int isColor = refs->item->IsColor(r.color);
        if (isColor < 0) return -1;
        if (isColor) {
            if (PyObject* seq = refs->item->ColorSequence(r.color)) {
                msg = Ref(Colored(seq, r.text));
            } else {
                Ref fn(PyObject_GetAttr(self, refs->sColorText));
                msg = fn ? Ref(PyObject_CallFunctionObjArgs(fn.get(), r.text, r.color, nullptr)) : Ref();
            }
            if (!msg) return -1;
        }
    }
    if (PrintLine(msg.get()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
    }
    return 1;
}

// The file logger: its info with the text; not written while the sink has
// no logger (or no buffer). Runs under the flush lock; the sink lock only
// to read the logger, which is called after it is given back.
int WriteFile(PyObject* self, const Rec& r) {
    Ref logger, info;
    {
        zeqkit::PyMutexGuard lock(S(self)->lock);
        SinkObject* s = S(self);
        if (!s->valid || !s->f[kLogger] || s->f[kLogger] == Py_None) return 0;
        logger = Ref::Borrow(s->f[kLogger]);
        info = Ref::Borrow(s->f[kLoggerInfo]);
    }
    Ref res(info ? PyObject_CallOneArg(info.get(), r.text) : PyObject_CallMethodOneArg(logger.get(), refs->sInfo, r.text));
    return res ? 1 : -1;
}

// The endpoint while the TCP sink is active (a new reference), else null
// (-1 on error). The sink lock only to read the field; the endpoint is asked
// after it is given back.
int ActiveEndpoint(PyObject* self, Ref& ep) {
    {
        zeqkit::PyMutexGuard lock(S(self)->lock);
        SinkObject* s = S(self);
        if (!s->valid || !s->f[kEndpoint] || s->f[kEndpoint] == Py_None) return 0;
        ep = Ref::Borrow(s->f[kEndpoint]);
    }
    Ref c(PyObject_GetAttr(ep.get(), refs->sIsConnected));
    if (!c) return -1;
    const int on = PyObject_IsTrue(c.get());
    if (on <= 0) ep = Ref();
    return on;
}

// Closes the endpoint after a failed send and drops it, unless another one
// has been handed in meanwhile. Runs under the flush lock; closes without
// the sink lock, takes it only to clear the field, releases after it.
int DropEndpoint(PyObject* self, PyObject* ep) {
    Ref res(PyObject_CallMethodNoArgs(ep, refs->sClose));
    PyObject* old = nullptr;
    {
        zeqkit::PyMutexGuard lock(S(self)->lock);
        if (S(self)->f[kEndpoint] == ep) std::swap(old, S(self)->f[kEndpoint]);
    }
    Py_XDECREF(old);
    return res ? 0 : -1;
}

// Lowers the socket's time-out of the endpoint to the given bound; an
// endpoint without a socket, or a socket that refuses, is left as it is.
void BoundSocket(PyObject* ep, PyObject* seconds) {
    PyObject* exc = PyErr_GetRaisedException();
    Ref sock(PyObject_GetAttr(ep, refs->sSocket));
    if (sock && sock.get() != Py_None) Ref r(PyObject_CallMethodOneArg(sock.get(), refs->sSetTimeout, seconds));
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

// The TCP peer: one line, bounded by the line bound and what is left of the
// flush budget. A line that is empty on the wire is written without a send.
// Runs under the flush lock; the sink lock only inside the field reads.
int WriteTcp(PyObject* self, const Rec& r, const FlushCtx& ctx) {
    Ref ep;
    const int active = ActiveEndpoint(self, ep);
    if (active <= 0) return active;
    Ref term(GetField(self, kTerminator));
    if (PyUnicode_Check(r.text) && PyUnicode_GET_LENGTH(r.text) == 0 &&
        (!PyUnicode_Check(term.get()) || PyUnicode_GET_LENGTH(term.get()) == 0))
        return 1;
    const double left = ctx.Remaining();
    bool ok = false;
    if (left > 0) {
        Ref bound(PyFloat_FromDouble(std::min(kLineBound, left)));
        if (!bound) return -1;
        BoundSocket(ep.get(), bound.get());
        PyObject* args[] = {ep.get(), r.text, term.get()};
        Ref res(PyObject_VectorcallMethod(refs->sSend, args, 2, refs->kwTerminator));
        if (!res) return -1;
        const int sent = PyObject_IsTrue(res.get());
        if (sent < 0) return -1;
        ok = sent != 0;
    }
    if (ok) return 1;
    return DropEndpoint(self, ep.get()) < 0 ? -1 : 0;
}

// Writes one record with the sink's writer: 1 written, 0 not, -1 error.
// obj is the record object when there is one (an explicit record).
// Requires the flush lock held (or this thread's nested flush) and the sink
// lock not held: it calls the outlet or the subclass's _FlushLR.
int WriteRec(PyObject* self, Kind k, const Rec& r, PyObject* obj, const FlushCtx& ctx) {
    switch (k) {
        case Kind::kConsole: return WriteConsole(self, r);
        case Kind::kFile: return WriteFile(self, r);
        case Kind::kTcp: return WriteTcp(self, r, ctx);
        case Kind::kBase: return 0;
        case Kind::kOther: break;
    }
    Ref made;
    if (!obj) {
        made = Ref(refs->item->New(r.text, r.color, r.type));
        if (!made) return -1;
        obj = made.get();
    }
    Ref res(PyObject_CallMethodOneArg(self, refs->sFlushLR, obj));
    if (!res) return -1;
    return PyObject_IsTrue(res.get());
}

// ---------------------------------------------------------------- Flush

// The flush that writes: one per sink at a time. A flush re-entered on the
// thread that writes does not wait. Takes the flush lock (rank 2); must be
// made without the sink lock held.
class FlushTurn {
public:
    explicit FlushTurn(SinkObject* s) : m_s(s) {
        const unsigned long me = PyThread_get_thread_ident();
        if (s->flusher.load(std::memory_order_acquire) == me) {
            m_nested = true;
            return;
        }
        PyMutex_Lock(&s->flushLock);
        s->flusher.store(me, std::memory_order_release);
    }
    ~FlushTurn() {
        if (m_nested) return;
        m_s->flusher.store(0, std::memory_order_release);
        PyMutex_Unlock(&m_s->flushLock);
    }
    bool nested() const { return m_nested; }
    FlushTurn(const FlushTurn&) = delete;
    FlushTurn& operator=(const FlushTurn&) = delete;

private:
    SinkObject* m_s;
    bool m_nested = false;
};

// The last error or fatal type seen; -1 on error.
int NoteType(PyObject* type, Ref& res) {
    const int err = refs->item->IsErrorType(type);
    if (err > 0) res = Ref::Borrow(type);
    return err;
}

// Flush of the sink's own buffer. Takes the flush lock; the sink lock only
// inside Take and PutBack, never while writing.
PyObject* FlushBuffer(PyObject* self, Kind k) {
    Ref res = Ref::Borrow(refs->item->typeFree);
    FlushTurn turn(S(self));
    if (turn.nested()) return res.release();  // left for the next flush
    std::deque<Rec> taken;
    Py_ssize_t dropped = 0;
    if (!Take(self, taken, dropped)) return res.release();
    FlushCtx ctx;
    if (dropped > 0) {
        // The buffer has room again: first the line that tells what it lost
        // (the oldest records, so it stands before the ones kept).
        Rec note{PyUnicode_FromFormat("%zd log lines were dropped", dropped), Py_NewRef(refs->item->colorNone),
                 Py_NewRef(refs->item->typeFree)};
        const int w = note.text ? WriteRec(self, k, note, nullptr, ctx) : -1;
        Release(note);
        if (w <= 0) UntoldDrops(self, dropped);  // told by a later flush
        if (w < 0) {
            PutBack(self, taken);
            return nullptr;
        }
    }
    while (!taken.empty()) {
        const Rec& r = taken.front();
        int w = NoteType(r.type, res);
        if (w >= 0) w = WriteRec(self, k, r, nullptr, ctx);
        if (w <= 0) {
            // The record that failed (or raised) and all later ones go back.
            PutBack(self, taken);
            return w < 0 ? nullptr : res.release();
        }
        Rec done = taken.front();
        taken.pop_front();
        Release(done);
    }
    return res.release();
}

// Flush of an explicit list: on a failed write the buffer becomes the
// unwritten tail of the list. Takes the flush lock (its own thread's nested
// flush goes on without it); the sink lock only inside Replace.
PyObject* FlushList(PyObject* self, Kind k, PyObject* list) {
    Ref res = Ref::Borrow(refs->item->typeFree);
    FlushTurn turn(S(self));
    FlushCtx ctx;
    for (Py_ssize_t i = 0;; ++i) {
        Ref obj(PyList_GetItemRef(list, i));
        if (!obj) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) return nullptr;
            PyErr_Clear();
            break;
        }
        Rec r;
        if (!RecOf(obj.get(), r)) return nullptr;
        int w = NoteType(r.type, res);
        if (w >= 0) w = WriteRec(self, k, r, obj.get(), ctx);
        Release(r);
        if (w < 0) return nullptr;
        if (w == 0) {
            std::deque<Rec> rest;
            for (Py_ssize_t j = i;; ++j) {
                Ref o(PyList_GetItemRef(list, j));
                if (!o) {
                    PyErr_Clear();
                    break;
                }
                Rec rr;
                if (!RecOf(o.get(), rr)) {
                    ReleaseAll(rest);
                    return nullptr;
                }
                rest.push_back(rr);
            }
            Replace(self, rest);
            return res.release();
        }
    }
    return res.release();
}

// Flush of one record: written, its result ignored, nothing buffered.
// Takes the flush lock (not for this thread's nested flush).
PyObject* FlushRecord(PyObject* self, Kind k, PyObject* rec) {
    Ref res = Ref::Borrow(refs->item->typeFree);
    FlushTurn turn(S(self));
    Rec r;
    if (!RecOf(rec, r)) return nullptr;
    FlushCtx ctx;
    int w = WriteRec(self, k, r, rec, ctx);
    if (w >= 0) w = NoteType(r.type, res);
    Release(r);
    return w < 0 ? nullptr : res.release();
}

// Called with no lock of the sink held.
PyObject* DoFlush(PyObject* self, PyObject* backlog) {
    if (!IsValid(self)) return Py_NewRef(refs->item->typeFree);
    const Kind k = KindOf(self);
    if (!backlog || backlog == Py_None) return FlushBuffer(self, k);
    if (PyList_Check(backlog)) return FlushList(self, k, backlog);
    return FlushRecord(self, k, backlog);
}

// ------------------------------------------------------- _LogSinkBase type

PyObject* SinkNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    SinkObject* s = S(o);
    s->lock = PyMutex{};
    s->flushLock = PyMutex{};
    new (&s->flusher) std::atomic<unsigned long>(0);
    s->valid = false;
    s->cap = Py_NewRef(Py_None);
    s->maxlen = 0;
    s->dropped = 0;
    s->buf = new (std::nothrow) std::deque<Rec>();
    if (!s->buf) {
        Py_DECREF(o);
        return PyErr_NoMemory();
    }
    return o;
}

// __init__(capacity_=1000): an empty buffer of that maximum length.
// Takes the sink lock (leaf); the old capacity and records are released after it.
int SinkInit(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"capacity_", nullptr};
    PyObject* cap = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:_LogSinkBase", const_cast<char**>(kw), &cap)) return -1;
    Ref capRef(cap ? Py_NewRef(cap) : PyLong_FromLong(kDefaultCapacity));
    if (!capRef) return -1;
    Py_ssize_t maxlen;
    if (!MaxLen(capRef.get(), maxlen)) return -1;
    std::deque<Rec> dropped;
    PyObject* old;
    {
        zeqkit::PyMutexGuard lock(S(self)->lock);
        SinkObject* s = S(self);
        old = s->cap;
        s->cap = capRef.release();
        s->maxlen = maxlen;
        dropped.swap(*s->buf);
        s->valid = true;
    }
    Py_XDECREF(old);
    ReleaseAll(dropped);
    return 0;
}

int SinkTraverse(PyObject* self, visitproc visit, void* arg) {
    SinkObject* s = S(self);
    Py_VISIT(s->cap);
    for (PyObject* f : s->f) Py_VISIT(f);
    if (s->buf) {
        for (const Rec& r : *s->buf) {
            Py_VISIT(r.text);
            Py_VISIT(r.color);
            Py_VISIT(r.type);
        }
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// The collector's clear and the deallocation: no other thread can reach the
// object any more, so no lock is taken.
int SinkClear(PyObject* self) {
    SinkObject* s = S(self);
    Py_CLEAR(s->cap);
    for (PyObject*& f : s->f) Py_CLEAR(f);
    if (s->buf) {
        std::deque<Rec> d;
        d.swap(*s->buf);
        ReleaseAll(d);
    }
    return 0;
}

void SinkDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    SinkClear(self);
    delete S(self)->buf;
    S(self)->buf = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

// --- methods

// A copy of the record into the buffer (nothing once the sink is cleaned
// up). 0, or -1 with an error set. The sink lock only inside Append.
int AddRecord(PyObject* self, PyObject* rec) {
    if (!IsValid(self)) return 0;
    Rec r;
    if (!RecOf(rec, r)) return -1;
    Append(self, r);
    return 0;
}

PyObject* AddLR(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("AddLR", {"logRec_"}, 1, args, nargs, kwnames, a)) return nullptr;
    if (AddRecord(self, a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Flush(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("Flush", {"backlog_"}, 0, args, nargs, kwnames, a)) return nullptr;
    return DoFlush(self, a[0]);
}

PyObject* IsValidSinkFn(PyObject* self, PyObject*) { return PyBool_FromLong(IsValid(self)); }

PyObject* BaseFlushLR(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_FlushLR", {"logRec_"}, 1, args, nargs, kwnames, a)) return nullptr;
    Py_RETURN_FALSE;
}

PyObject* BaseCleanUpFn(PyObject* self, PyObject*) {
    BaseCleanUp(self);
    Py_RETURN_NONE;
}

// The text wrapped in the colour's escape sequence, and the reset sequence
// after it unless the colour is END or bAddEnd_ is false. A colour without
// an escape sequence (NONE) leaves the text as it is.
PyObject* ColorText(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("_ColorText", {"txt_", "color_", "bAddEnd_"}, 2, args, nargs, kwnames, a)) return nullptr;
    Ref cc(PyObject_GetAttr(a[1], refs->sCode));
    if (!cc) return nullptr;
    if (!PyUnicode_Check(cc.get())) return Py_NewRef(a[0]);
    Ref t(PyObject_Format(a[0], refs->sEmpty));
    if (!t) return nullptr;
    Ref res(PyUnicode_Concat(cc.get(), t.get()));
    if (!res) return nullptr;
    Ref isEnd(PyObject_GetAttr(a[1], refs->sIsEnd));
    if (!isEnd) return nullptr;
    const int end = PyObject_IsTrue(isEnd.get());
    const int add = a[2] ? PyObject_IsTrue(a[2]) : 1;
    if (end < 0 || add < 0) return nullptr;
    if (!end && add) return PyUnicode_Concat(res.get(), refs->item->endSequence);
    return res.release();
}

PyMethodDef kSinkMethods[] = {
    {"_IsValidSink", IsValidSinkFn, METH_NOARGS, "True while the buffer exists."},
    {"_FlushLR", ZEQ_FASTCALL(BaseFlushLR), METH_FASTCALL | METH_KEYWORDS,
     "Writes one record; the base writes nothing and answers False."},
    {"_CleanUp", BaseCleanUpFn, METH_NOARGS, "Clears the buffer; buffer and capacity become None."},
    {"AddLR", ZEQ_FASTCALL(AddLR), METH_FASTCALL | METH_KEYWORDS, "Buffers a copy of the record."},
    {"Flush", ZEQ_FASTCALL(Flush), METH_FASTCALL | METH_KEYWORDS,
     "Writes the buffer (or the list or record given); answers the last error or fatal type written."},
    {"_ColorText", ZEQ_FASTCALL(ColorText), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "The text in the colour's escape codes."},
    {nullptr, nullptr, 0, nullptr},
};

// --- properties

// Properties that the subclasses override dispatch through the object.
PyObject* GetIsValidSink(PyObject* self, void*) { return PyObject_CallMethodNoArgs(self, refs->sIsValidSinkFn); }
PyObject* GetIsHighLightingEnabled(PyObject*, void*) { Py_RETURN_FALSE; }
// Takes the sink lock (leaf): under it only the new reference.
PyObject* GetCapacity(PyObject* self, void*) {
    zeqkit::PyMutexGuard lock(S(self)->lock);
    return Py_NewRef(S(self)->cap ? S(self)->cap : Py_None);
}
PyObject* GetIsInvalid(PyObject* self, void*) { return PyBool_FromLong(!IsValid(self)); }

// __d: a deque of the buffered records, oldest first (None after clean-up).
// Takes the sink lock (leaf) to copy the references; the record objects and the deque are
// made after it is given back.
PyObject* GetBuffer(PyObject* self, void*) {
    std::vector<Rec> copy;
    Ref cap;
    {
        zeqkit::PyMutexGuard lock(S(self)->lock);
        SinkObject* s = S(self);
        if (!s->valid) Py_RETURN_NONE;
        cap = Ref::Borrow(s->cap);
        copy.reserve(s->buf->size());
        for (const Rec& r : *s->buf) copy.push_back({Py_NewRef(r.text), Py_NewRef(r.color), Py_NewRef(r.type)});
    }
    Ref items(PyList_New(0));
    bool ok = static_cast<bool>(items);
    for (Rec& r : copy) {
        if (ok) {
            Ref it(refs->item->New(r.text, r.color, r.type));
            ok = it && PyList_Append(items.get(), it.get()) == 0;
        }
        Release(r);
    }
    if (!ok) return nullptr;
    Ref kw(PyDict_New());
    if (!kw || PyDict_SetItem(kw.get(), refs->sMaxlen, cap.get()) < 0) return nullptr;
    Ref argsT(PyTuple_Pack(1, items.get()));
    if (!argsT) return nullptr;
    return PyObject_Call(refs->deque, argsT.get(), kw.get());
}

PyGetSetDef kSinkGetSets[] = {
    {"isValidSink", GetIsValidSink, nullptr, "_IsValidSink().", nullptr},
    {"isActiveSink", GetIsValidSink, nullptr, "_IsValidSink() (the TCP sink answers for its peer).", nullptr},
    {"isHighLightingEnabled", GetIsHighLightingEnabled, nullptr, "False (the console sink answers its flag).",
     nullptr},
    {"capacity", GetCapacity, nullptr, "The capacity (None after clean-up).", nullptr},
    {"_LogSinkBase__isInvalid", GetIsInvalid, nullptr, "True when the buffer is None.", nullptr},
    {"_LogSinkBase__c", GetCapacity, nullptr, "The capacity.", nullptr},
    {"_LogSinkBase__d", GetBuffer, nullptr, "The buffered records, oldest first.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSinkSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(SinkNew)},
    {Py_tp_init, reinterpret_cast<void*>(SinkInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(SinkDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(SinkTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(SinkClear)},
    {Py_tp_methods, kSinkMethods},
    {Py_tp_getset, kSinkGetSets},
    {Py_tp_doc, const_cast<char*>("_LogSinkBase(capacity_=1000): a log sink with a bounded buffer of records.")},
    {0, nullptr},
};

PyType_Spec kSinkSpec = {
    "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.rdoutlets._LogSinkBase",
    sizeof(SinkObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    kSinkSlots,
};

void DefineSinkBase(py::module_& m) {
    PyObject* t = PyType_FromModuleAndSpec(m.ptr(), &kSinkSpec, nullptr);
    if (!t) throw py::error_already_set();
    refs->baseType = reinterpret_cast<PyTypeObject*>(t);
    py::object cls = py::reinterpret_borrow<py::object>(t);
    cls.attr("__slots__") = py::make_tuple("__c", "__d");
    m.attr("_LogSinkBase") = cls;
}

// --------------------------------------------------- native function table

// Flush of one record on a sink, result dropped.
int FlushOne(PyObject* sink, PyObject* rec) {
    if (PyObject_TypeCheck(sink, refs->baseType)) {
        Ref r(DoFlush(sink, rec));
        return r ? 0 : -1;
    }
    Ref r(PyObject_CallMethodOneArg(sink, refs->sFlush, rec));
    return r ? 0 : -1;
}

// The sinks of the exact classes are served here; a sink of any other class
// through its members looked up by name, so that a subclass's own AddLR,
// Flush or isActiveSink is honoured.
int TableAddLR(PyObject* sink, PyObject* rec) {
    if (KindOf(sink) != Kind::kOther) return AddRecord(sink, rec);
    Ref r(PyObject_CallMethodOneArg(sink, refs->sAddLR, rec));
    return r ? 0 : -1;
}

PyObject* TableFlush(PyObject* sink, PyObject* recs) {
    if (KindOf(sink) != Kind::kOther) return DoFlush(sink, recs);
    return recs ? PyObject_CallMethodOneArg(sink, refs->sFlush, recs) : PyObject_CallMethodNoArgs(sink, refs->sFlush);
}

// Active: a valid sink; the TCP sink only while its endpoint is connected.
int TableIsActive(PyObject* sink) {
    switch (KindOf(sink)) {
        case Kind::kBase:
        case Kind::kConsole:
        case Kind::kFile: return IsValid(sink) ? 1 : 0;
        case Kind::kTcp: {
            if (!IsValid(sink)) return 0;
            Ref ep;
            return ActiveEndpoint(sink, ep);
        }
        case Kind::kOther: break;
    }
    Ref v(PyObject_GetAttr(sink, refs->sIsActiveSink));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

void PublishTable(py::module_& m) {
    refs->api.version = zeqkit::logrd::kOutletsApiVersion;
    refs->api.consoleSinkType = reinterpret_cast<PyObject*>(refs->consoleType);
    refs->api.FlushOne = FlushOne;
    refs->api.AddLR = TableAddLR;
    refs->api.Flush = TableFlush;
    refs->api.IsActive = TableIsActive;
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::logrd::kOutletsApiName) < 0) throw py::error_already_set();
}

}  // namespace rdoutlets

ZEQKIT_MODULE(rdoutlets, m) {
    using namespace rdoutlets;
    m.doc() = "Log sinks of log redirection: the sink base, the console, file and TCP sinks.";
    refs.Create();
    zeqkit::Def(m, "_DroppedLineCount", []() { return refs->droppedLines.load(std::memory_order_relaxed); },
          "How many log records the sinks' full buffers dropped since the process started.");
    refs->sStdout = Intern("stdout");
    refs->sWrite = Intern("write");
    refs->sFlushLR = Intern("_FlushLR");
    refs->sFlush = Intern("Flush");
    refs->sAddLR = Intern("AddLR");
    refs->sIsActiveSink = Intern("isActiveSink");
    refs->sIsValidSink = Intern("isValidSink");
    refs->sIsValidSinkFn = Intern("_IsValidSink");
    refs->sColorText = Intern("_ColorText");
    refs->sCode = Intern("code");
    refs->sIsEnd = Intern("isEnd");
    refs->sInfo = Intern("info");
    refs->sIsConnected = Intern("_isConnected");
    refs->sSocket = Intern("_socket");
    refs->sSetTimeout = Intern("settimeout");
    refs->sSend = Intern("_Send");
    refs->sClose = Intern("_Close");
    refs->sCleanUp = Intern("_CleanUp");
    refs->sMaxlen = Intern("maxlen");
    refs->sEmpty = Intern("");
    refs->sNewline = Intern("\n");
    refs->kwTerminator = Keep(py::make_tuple(py::str("terminator_")));
    refs->lineBound = Keep(py::float_(kLineBound));
    refs->sys = Keep(py::module_::import("sys"));
    refs->deque = Keep(StdAttr("collections", "deque"));

    py::module_ item = py::module_::import("_rfw.fwssys.fwcore.logrd.logitem");
    refs->item = zeqkit::ImportApi<zeqkit::logrd::LogItemApi>(zeqkit::logrd::kLogItemModule, zeqkit::logrd::kLogItemApiName, zeqkit::logrd::kLogItemApiVersion);
    if (!refs->item) throw py::error_already_set();
    m.attr("_ELRType") = item.attr("_ELRType");
    m.attr("_EColorCode") = item.attr("_EColorCode");
    m.attr("_LogItem") = item.attr("_LogItem");
    refs->override = Keep(zeqkit::OverrideMarker());
    // The TCP endpoint class: only a TCP sink given an endpoint needs it,
    // answered on first read (and imported by that sink's first check).
    static constexpr zeqkit::LateName kLate[] = {
        {"_TCPEndpoint", "_rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint", "_TCPEndpoint", nullptr},
        zeqkit::kLateOverride,
    };
    zeqkit::LateNames(m, kLate);
    {
        int i = 0;
        for (const char* n : {"_isConnected", "_Send", "_Close", "_CleanUp", "_ip", "_port", "_peerIP", "_peerPort"})
            refs->endpointMembers[i++] = Intern(n);
    }

    DefineSinkBase(m);
    DefineConsoleSink(m);
    DefineFileSink(m);
    DefineTcpSink(m);
    PublishTable(m);
}
