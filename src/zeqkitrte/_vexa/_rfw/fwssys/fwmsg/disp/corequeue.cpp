// The framework queue _CoreQueue: the thread-safe container in which the
// dispatcher keeps messages in transit and every runnable keeps its external
// and internal messages.
//
// A queue is unbounded or bounded (capacity 2 or more), first in, first out,
// and never waits for room or data: a push into a full queue answers False
// and a pop from an empty one None, or both raise ValueError on a queue with
// the error option; a queue with the blocking option also offers
// PopBlockingQueue, which pauses the calling thread when it found nothing.
// Once the lifecycle's coordinated shutdown runs (or has stopped) every queue
// refuses every push and pop.
//
// The interpreter class carries one private slot holding the queue's native
// core (nativestate.hpp): a chain of blocks of strong references with a
// short lock at each end, one for the pushes and one for the pops. The core
// lives as long as the queue object, so a push, pop or size query that meets
// a cleaned-up queue answers False, None or 0 instead of reaching released
// state. Push, pop and the size queries are method and getset descriptors of
// the class written against the C API, and are published in the module's
// native table (capi/corequeue.hpp) for the per-message callers.
//
// Per call: the shutdown test first, before any lock (the run-state holder
// through the subsystem share's table; the lifecycle's own holder answers
// from its state word, the null run state without a call); then, under the
// lock of its end only, the state test, the room or data test and one store
// or take. Many senders and one receiver meet only at the element handed
// over. A queue's clean-up closes it under the push lock, moves every
// element out under the pop lock and cleans the framework objects among them
// up after the unlock.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/capi/corequeue.hpp>
#include <zeqkit/capi/liferunstate.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;
using zeqkit::Truth;

namespace {

constexpr long kFiniteMinSize = 2;
constexpr long kFiniteDefaultSize = 200;
constexpr long kBlockingDefaultWaitMS = 50;

// The option a queue carries (the value of its EQOption mask).
enum Option : int { kOptNone = 0, kOptError = 1, kOptBlock = 2 };
// Where a queue stands: accepting work, refusing it (its clean-up has
// begun, or an element's clean-up failed), or cleaned up (its fields read
// None).
enum Phase : int { kLive = 0, kDtor = 1, kCleaned = 2 };

// The elements in arrival order: a chain of blocks of slots, filled at its
// tail by the pushes and emptied at its head by the pops. A block the pops
// have left is kept as the one spare the pushes take next, or freed. The
// garbage collector does not see the elements (a queue is released by its
// clean-up, and an element that refers to its own queue keeps both alive
// until then).
constexpr std::size_t kBlockSlots = 62;  // a block is 504 bytes
struct Block {
    std::atomic<Block*> next{nullptr};
    std::atomic<PyObject*> slot[kBlockSlots] = {};
};

// One end of the chain with its lock: rank 3, a leaf. The push lock is held
// for the state test, the room test and one store (with a new block when
// the last one is full), the pop lock for the state test and one take; the
// two are never held together. Their holders call no interpreter code,
// take no other lock and drop no reference count to zero (an element
// taken leaves with its reference), so they may be taken under any lock a
// caller holds; a wait for one detaches from the interpreter and lasts only
// that constant work of its holders. Each end sits on its own cache line,
// so pushes and pops meet only at the element they hand over.
struct alignas(64) End {
    PyMutex lock{};
    Block* block = nullptr;                  // under lock
    std::size_t at = 0;                      // under lock: the next slot of block
    std::atomic<std::uint64_t> count{0};     // elements that passed this end; written under lock
};

struct QueueCore : zeqkit::NativeState {
    // Set by the constructor, then only read.
    Py_ssize_t max = 0;  // 0: unbounded
    int opt = kOptNone;
    bool fifo = true;
    Ref maxObj;   // the size as the constructor stored it (capacity)
    Ref fifoObj;  // bFIFO_ as given (isFIFO)

    End tail;  // pushes
    End head;  // pops
    std::atomic<Block*> spare{nullptr};
    std::atomic<int> phase{kLive};  // kDtor written under the push lock, kCleaned by the clean-up afterwards
    // The waits for the next push (PopBlockingQueue's pause, a receiver's
    // pause between its run cycles): a push wakes one, the clean-up all.
    zeqkit::WaitCore arrivals;
    zeqkit::ArrivalSpin arrivalSpin;  // whether those waits spin before they sleep

    QueueCore() = default;
    QueueCore(const QueueCore&) = delete;
    QueueCore& operator=(const QueueCore&) = delete;
    // The elements of a queue dropped without its clean-up go with it.
    ~QueueCore() {
        Release(head.block, head.at, nullptr);
        delete spare.load(std::memory_order_relaxed);
    }

    // The number of elements: the pops' count read first, so that the
    // answer is never below 0.
    Py_ssize_t Size() const {
        const std::uint64_t out = head.count.load(std::memory_order_acquire);
        return static_cast<Py_ssize_t>(tail.count.load(std::memory_order_acquire) - out);
    }

    // Frees the chain from block b on; the elements from slot at on are
    // handed to keep (in order) or, without keep, released.
    static void Release(Block* b, std::size_t at, std::vector<PyObject*>* keep) {
        while (b) {
            for (std::size_t i = at; i < kBlockSlots; ++i) {
                PyObject* e = b->slot[i].load(std::memory_order_acquire);
                if (!e) continue;
                if (keep) keep->push_back(e);
                else Py_DECREF(e);
            }
            Block* next = b->next.load(std::memory_order_acquire);
            delete b;
            b = next;
            at = 0;
        }
    }
};

constexpr const char* kCoreTag = "corequeue._CoreQueue core";

struct Refs {
    py::object logport, vlogport, codes, timeout, taskTools, baseTools, pyInt;
    py::object absObject, absSlotsObject, bitMask, strEmpty;
    zeqkit::TextDb texts;
    const zeqkit::capi::SvcSShareApi* svc = nullptr;
    PyTypeObject* nullRunState = nullptr;  // _HCSLZ: the share's holder until a lifecycle installs one
    py::object cls, optCls, stateCls;
    py::object optNone, optError, optBlock;
    py::object stateIdle, stateEmpty, stateFull, stateDtor;
    py::object defaultWait;  // 50
    py::object sleepMS;      // _TaskTools.SleepMS as loaded: the pause that an arrival ends
    PyTypeObject* clsType = nullptr;
    zeqkit::StateSlot<QueueCore> slot;
    zeqkit::capi::CoreQueueApi api{};
    // The lifecycle's run-state table, read once the lifecycle module is
    // loaded (a holder of its class exists only then); kept for the process.
    std::atomic<const zeqkit::capi::LifeRunStateApi*> runState{nullptr};
    zeqkit::CodeReport report;  // code-only fatal reports
};
zeqkit::ModuleState<Refs> refs;

const zeqkit::capi::LifeRunStateApi* RunStateApi() {
    if (const auto* a = refs->runState.load(std::memory_order_acquire)) return a;
    Ref mod(PyImport_GetModule(ZEQ_NAME(zeqkit::capi::kLifeRunStateModule).ptr()));
    if (!mod) {
        PyErr_Clear();
        return nullptr;
    }
    Ref cap(PyObject_GetAttrString(mod.get(), "_CAPI"));  // absent while the module is still loading
    const auto* a = cap ? static_cast<const zeqkit::capi::LifeRunStateApi*>(
                              PyCapsule_GetPointer(cap.get(), zeqkit::capi::kLifeRunStateApiName))
                        : nullptr;
    if (!a || a->version != zeqkit::capi::kLifeRunStateApiVersion) {
        PyErr_Clear();
        return nullptr;
    }
    refs->runState.store(a, std::memory_order_release);
    return a;
}

// Whether the coordinated shutdown is engaged: 1 yes, 0 no, -1 with an
// exception set (raised by a holder's own query). No lock is held here.
int ShutdownEngaged() {
    PyObject* h = refs->svc->RunStateHolder();  // borrowed: the share keeps every holder
    if (!h || h == Py_None) return 0;
    PyTypeObject* t = Py_TYPE(h);
    if (t == refs->nullRunState) return 0;
    if (const auto* a = RunStateApi(); a && t == a->holderType)
        return zeqkit::capi::RstShutdownEngaged(a->StateWord(h)) ? 1 : 0;
    Ref r(PyObject_CallMethodNoArgs(h, ZEQ_NAME("_HMLZAC").ptr()));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// ------------------------------------------------------------ reports (cold)

py::object Code(const char* name) { return refs->codes.attr(name); }

// The ValueError of a full push or an empty pop, with the queue's text form;
// always answers -1.
int RaiseSizeError(PyObject* self, const char* textID) {
    py::object msg;
    if (zeqkit::GuardStatus([&] { msg = refs->texts.Str(textID).attr("format")(py::handle(self).attr(ZEQ_NAME("ToString"))()); }) < 0)
        return -1;
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    return -1;
}

// Whether a waiting call's time-out is finite: 1, 0, or -1 on error.
int Finite(PyObject* timeout) {
    int ok = 0;
    if (zeqkit::GuardStatus([&] { ok = Truth(refs->timeout.attr(ZEQ_NAME("IsFiniteTimeout"))(py::handle(timeout))) ? 1 : 0; }) < 0)
        return -1;
    return ok;
}

// The refusal of a waiting call's time-out that is not finite: 1 when the
// time-out is usable, 0 when refused (reported), -1 on error.
int CheckWaitTimeout(PyObject* timeout, const char* code, const char* textID) {
    if (!timeout || timeout == Py_None) return 1;
    const int ok = Finite(timeout);
    if (ok != 0) return ok;
    if (zeqkit::GuardStatus([&] {
            refs->logport.attr(ZEQ_NAME("_LogErrorEC"))(
                Code(code), refs->texts.Str(textID).attr("format")(py::str(py::handle(timeout))));
        }) < 0)
        return -1;
    return 0;
}

// ------------------------------------------------------------ push and pop

enum class Res { kDone, kRefused, kSize, kNoMemory };

// One store under the push lock; given: the caller's reference passes to
// the queue with the store (it stays the caller's when nothing is stored).
Res StoreLocked(QueueCore* c, PyObject* elem, bool given) {
    End& t = c->tail;
    zeqkit::PyMutexGuard hold(t.lock);
    if (c->phase.load(std::memory_order_relaxed) != kLive) return Res::kRefused;
    const std::uint64_t in = t.count.load(std::memory_order_relaxed);
    if (c->max > 0 && in - c->head.count.load(std::memory_order_acquire) >= static_cast<std::uint64_t>(c->max))
        return Res::kSize;
    if (t.at == kBlockSlots) {
        Block* b = c->spare.exchange(nullptr, std::memory_order_acq_rel);  // its slots were emptied by the pops
        if (b) b->next.store(nullptr, std::memory_order_relaxed);
        else if (!(b = new (std::nothrow) Block())) return Res::kNoMemory;
        t.block->next.store(b, std::memory_order_release);
        t.block = b;
        t.at = 0;
    }
    t.block->slot[t.at++].store(given ? elem : Py_NewRef(elem), std::memory_order_release);
    t.count.store(in + 1, std::memory_order_release);
    return Res::kDone;
}

// One take under the pop lock; *out receives the element with its
// reference. A block the take leaves becomes the spare; the spare it
// replaces is handed out in *drop, freed by the caller after the unlock.
Res TakeLocked(QueueCore* c, PyObject** out, Block** drop) {
    End& h = c->head;
    zeqkit::PyMutexGuard hold(h.lock);
    if (c->phase.load(std::memory_order_acquire) != kLive) return Res::kRefused;
    if (h.at == kBlockSlots) {
        Block* next = h.block->next.load(std::memory_order_acquire);
        if (!next) return Res::kSize;
        *drop = c->spare.exchange(h.block, std::memory_order_acq_rel);
        h.block = next;
        h.at = 0;
    }
    std::atomic<PyObject*>& slot = h.block->slot[h.at];
    PyObject* e = slot.load(std::memory_order_acquire);
    if (!e) return Res::kSize;  // nothing pushed (or a push not yet through)
    slot.store(nullptr, std::memory_order_relaxed);
    ++h.at;
    h.count.store(h.count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    *out = e;
    return Res::kDone;
}

// The push body: 1 stored, 0 refused, -1 with an exception set. A waiting
// call (block) with a time-out checks it after the shutdown test; every
// variant waits for the queue lock only as long as its holder's constant
// work lasts. given: see StoreLocked.
int PushBody(PyObject* self, QueueCore* c, PyObject* elem, bool block, PyObject* timeout, bool given = false) {
    const int sd = ShutdownEngaged();
    if (sd != 0) return sd < 0 ? -1 : 0;
    if (block) {
        const int ok = CheckWaitTimeout(timeout, "UE_00132", "eLogMsg_CoreQueue_TID_001");
        if (ok <= 0) return ok;
    }
    if (!c) return 0;
    switch (StoreLocked(c, elem, given)) {
        case Res::kDone:
            c->arrivals.WakeAfterStore(false);  // a fence and one atomic read without a waiting pop
            return 1;
        case Res::kRefused: return 0;
        case Res::kSize: return c->opt == kOptError ? RaiseSizeError(self, "eLogMsg_CoreQueue_TID_003") : 0;
        case Res::kNoMemory: PyErr_NoMemory(); return -1;
    }
    return 0;
}

// The pop body: the element (a new reference); null without an exception
// when nothing was taken; null with an exception set on an error.
PyObject* PopBody(PyObject* self, QueueCore* c, bool block, PyObject* timeout) {
    const int sd = ShutdownEngaged();
    if (sd != 0) return nullptr;
    if (block && CheckWaitTimeout(timeout, "UE_00133", "eLogMsg_CoreQueue_TID_002") <= 0) return nullptr;
    if (!c) return nullptr;
    PyObject* elem = nullptr;
    Block* drop = nullptr;
    const Res res = TakeLocked(c, &elem, &drop);
    delete drop;
    if (res == Res::kDone) return elem;
    if (res == Res::kSize && c->opt == kOptError) RaiseSizeError(self, "eLogMsg_CoreQueue_TID_004");
    return nullptr;
}

// PopBlockingQueue: one pop without waiting, and the pause when nothing was
// taken. Answers as PopBody. A stop (may be null: the table's callers give
// the end of their task's run) ends the framework's own pause too.
PyObject* PopBlocking(PyObject* self, QueueCore* c, PyObject* sleepTimeMS, const zeqkit::WaitStop* stop) {
    if (!c || c->opt != kOptBlock) {
        (void)refs->report.Report(true, "VFE_00529");
        return nullptr;
    }
    PyObject* elem = PopBody(self, c, false, nullptr);
    if (elem || PyErr_Occurred()) return elem;
    PyObject* pause = refs->defaultWait.ptr();
    if (sleepTimeMS && sleepTimeMS != Py_None) {
        Ref zero(PyLong_FromLong(0));
        const int above = zero ? PyObject_RichCompareBool(sleepTimeMS, zero.get(), Py_GT) : -1;
        if (above < 0) return nullptr;
        if (above) pause = sleepTimeMS;
    }
    // Looked up at each pause: the sleep may be replaced on the class, and a
    // replacement is called as it is.
    Ref sleep(PyObject_GetAttr(refs->taskTools.ptr(), ZEQ_NAME("SleepMS").ptr()));
    if (!sleep) return nullptr;
    if (sleep.get() != refs->sleepMS.ptr()) {
        Ref r(PyObject_CallOneArg(sleep.get(), pause));
        return nullptr;
    }
    // The framework's own pause ends as soon as an element arrives: a message
    // pushed during the pause is taken at once, not after the pause (a task
    // answering every message would otherwise wait a pause per message).
    // The pause lasts as the sleep would: whole milliseconds, 1 for any
    // other value.
    long long ms = 1;
    if (PyLong_Check(pause) && !PyBool_Check(pause)) {
        int of = 0;
        const long long v = PyLong_AsLongLongAndOverflow(pause, &of);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        constexpr long long kMaxMs = LLONG_MAX / 1000000LL;
        ms = of > 0 || v > kMaxMs ? kMaxMs : (v > 0 ? v : 1);
    }
    auto arrived = [c] {
        return c->Size() > 0 || c->phase.load(std::memory_order_acquire) != kLive;
    };
    switch (zeqkit::WaitOrStop(c->arrivals, ms * 1000000LL, arrived, zeqkit::Signals::kHandle, stop, zeqkit::kSpinTries,
                               &c->arrivalSpin)) {
        case zeqkit::Acq::kInterrupted: return nullptr;  // a signal handler's exception
        case zeqkit::Acq::kOk: return PopBody(self, c, false, nullptr);
        default: return nullptr;
    }
}

PyObject* Answer(int r) {
    if (r < 0) return nullptr;
    return zeqkit::Bool(r == 1);
}
PyObject* Element(PyObject* elem) {
    if (elem || PyErr_Occurred()) return elem;
    Py_RETURN_NONE;
}

// The core of an object the interpreter checked already (a descriptor of
// the class); null for a refused queue.
QueueCore* CoreOf(PyObject* self) { return refs->slot.BorrowOwned(self); }

// ------------------------------------------------------------ methods

PyObject* MPush(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kw) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("Push", {"elem_"}, 1, args, nargsf, kw, a)) return nullptr;
    return Answer(PushBody(self, CoreOf(self), a[0], true, nullptr));
}
PyObject* MPushNowait(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kw) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("PushNowait", {"elem_"}, 1, args, nargsf, kw, a)) return nullptr;
    return Answer(PushBody(self, CoreOf(self), a[0], false, nullptr));
}
PyObject* MPushWait(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kw) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("PushWait", {"elem_", "timeout_"}, 2, args, nargsf, kw, a)) return nullptr;
    const int fin = Finite(a[1]);
    if (fin <= 0) return fin < 0 ? nullptr : zeqkit::Bool(false);
    return Answer(PushBody(self, CoreOf(self), a[0], true, a[1]));
}
PyObject* MPop(PyObject* self, PyObject*) { return Element(PopBody(self, CoreOf(self), true, nullptr)); }
PyObject* MPopNowait(PyObject* self, PyObject*) { return Element(PopBody(self, CoreOf(self), false, nullptr)); }
PyObject* MPopWait(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kw) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("PopWait", {"timeout_"}, 1, args, nargsf, kw, a)) return nullptr;
    const int fin = Finite(a[0]);
    if (fin <= 0) return fin < 0 ? nullptr : Py_NewRef(Py_None);
    return Element(PopBody(self, CoreOf(self), true, a[0]));
}
PyObject* MPopBlockingQueue(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kw) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("PopBlockingQueue", {"sleepTimeMS_"}, 0, args, nargsf, kw, a)) return nullptr;
    return Element(PopBlocking(self, CoreOf(self), a[0], nullptr));
}
// The bodies themselves, as the class keeps them (private).
PyObject* MPushBody(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kw) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("__Push", {"elem_", "bBlock_", "timeout_"}, 2, args, nargsf, kw, a)) return nullptr;
    const int block = PyObject_IsTrue(a[1]);
    if (block < 0) return nullptr;
    return Answer(PushBody(self, CoreOf(self), a[0], block == 1, a[2]));
}
PyObject* MPopBody(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kw) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("__Pop", {"bBlock_", "timeout_"}, 1, args, nargsf, kw, a)) return nullptr;
    const int block = PyObject_IsTrue(a[0]);
    if (block < 0) return nullptr;
    return Element(PopBody(self, CoreOf(self), block == 1, a[1]));
}

PyMethodDef kMethods[] = {
    {"Push", ZEQ_FASTCALL(MPush), METH_FASTCALL | METH_KEYWORDS,
     "Stores elem_ at the end; False when refused, ValueError when full with the error option."},
    {"PushWait", ZEQ_FASTCALL(MPushWait), METH_FASTCALL | METH_KEYWORDS,
     "As Push; False at once for a time-out that is not finite."},
    {"PushNowait", ZEQ_FASTCALL(MPushNowait), METH_FASTCALL | METH_KEYWORDS, "As Push."},
    {"Pop", MPop, METH_NOARGS,
     "Takes the first element; None when nothing was taken, ValueError when empty with the error option."},
    {"PopWait", ZEQ_FASTCALL(MPopWait), METH_FASTCALL | METH_KEYWORDS,
     "As Pop; None at once for a time-out that is not finite."},
    {"PopNowait", MPopNowait, METH_NOARGS, "As Pop."},
    {"PopBlockingQueue", ZEQ_FASTCALL(MPopBlockingQueue), METH_FASTCALL | METH_KEYWORDS,
     "As Pop on a queue with the blocking option; pauses sleepTimeMS_ (default 50 ms) when nothing was taken."},
    {"_CoreQueue__Push", ZEQ_FASTCALL(MPushBody), METH_FASTCALL | METH_KEYWORDS, "The push body."},
    {"_CoreQueue__Pop", ZEQ_FASTCALL(MPopBody), METH_FASTCALL | METH_KEYWORDS, "The pop body."},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------ properties

// The core of a queue whose fields are set (not refused, not cleaned up).
QueueCore* FieldsOf(PyObject* self) {
    QueueCore* c = CoreOf(self);
    return c && c->phase.load(std::memory_order_acquire) != kCleaned ? c : nullptr;
}

PyObject* GetIsFIFO(PyObject* self, void*) {
    QueueCore* c = FieldsOf(self);
    return zeqkit::OrNone(c ? c->fifoObj.get() : nullptr);
}
PyObject* GetCapacity(PyObject* self, void*) {
    QueueCore* c = FieldsOf(self);
    return zeqkit::OrNone(c ? c->maxObj.get() : nullptr);
}
Py_ssize_t SizeOf(QueueCore* c) { return c ? c->Size() : 0; }
bool FullOf(QueueCore* c) {
    return c && c->max > 0 && c->phase.load(std::memory_order_acquire) != kCleaned && SizeOf(c) >= c->max;
}
PyObject* GetQSize(PyObject* self, void*) { return PyLong_FromSsize_t(SizeOf(CoreOf(self))); }
PyObject* GetIsEmpty(PyObject* self, void*) { return zeqkit::Bool(SizeOf(CoreOf(self)) == 0); }
PyObject* GetIsFull(PyObject* self, void*) { return zeqkit::Bool(FullOf(CoreOf(self))); }
PyObject* GetIsBlocking(PyObject* self, void*) {
    QueueCore* c = FieldsOf(self);
    return zeqkit::Bool(c && c->opt == kOptBlock);
}
PyObject* GetIsRaising(PyObject* self, void*) {
    QueueCore* c = FieldsOf(self);
    return zeqkit::Bool(c && c->opt == kOptError);
}
PyObject* GetHasInfiniteSize(PyObject* self, void*) {
    QueueCore* c = FieldsOf(self);
    return zeqkit::Bool(c && c->max == 0);
}
PyObject* GetHasFiniteSize(PyObject* self, void*) {
    QueueCore* c = FieldsOf(self);
    return zeqkit::Bool(c && c->max != 0);
}

PyGetSetDef kGetSets[] = {
    {"isFIFO", GetIsFIFO, nullptr, "The FIFO flag as the constructor stored it.", nullptr},
    {"isEmpty", GetIsEmpty, nullptr, "Whether the queue holds no element.", nullptr},
    {"isFull", GetIsFull, nullptr, "Whether a bounded queue holds its capacity.", nullptr},
    {"isBlockingOnQueueSize", GetIsBlocking, nullptr, "Whether the queue carries the blocking option.", nullptr},
    {"isRaisingExceptionOnQueueSize", GetIsRaising, nullptr, "Whether the queue carries the error option.", nullptr},
    {"hasInfiniteSize", GetHasInfiniteSize, nullptr, "Whether the queue is unbounded.", nullptr},
    {"hasFiniteSize", GetHasFiniteSize, nullptr, "Whether the queue is bounded.", nullptr},
    {"capacity", GetCapacity, nullptr, "0 for an unbounded queue, the maximum size of a bounded one.", nullptr},
    {"qsize", GetQSize, nullptr, "The number of queued elements.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------ construction, clean-up (cold)

void CleanUpSelf(py::handle self) { self.attr("CleanUp")(); }

void Init(py::handle self, py::object optFlags_, py::object maxSize_, py::object bFIFO_) {
    if (refs->slot.CheckOwner(self.ptr()) < 0) throw py::error_already_set();
    // A repeated constructor leaves a queue as it is.
    if (refs->slot.Borrow(self.ptr())) return;
    refs->absSlotsObject.attr("__init__")(self);
    const py::object& opt = refs->optCls;
    py::object mask = refs->optNone;
    if (!optFlags_.is_none()) {
        mask = opt.attr("AddQOptionFlag")(refs->optNone, optFlags_);
        if (mask.is_none()) return CleanUpSelf(self);
    }
    py::object ms = maxSize_;
    if (zeqkit::Eq(mask, refs->optNone)) {
        if (ms.is_none()) ms = py::int_(0);
    } else {
        if (ms.is_none()) ms = py::int_(kFiniteMinSize);
        if (Truth(opt.attr("IsQOptionFlagSet")(mask, refs->optBlock)) &&
            Truth(opt.attr("IsQOptionFlagSet")(mask, refs->optError)))
            mask = opt.attr("RemoveQOptionFlag")(mask, refs->optError);
    }
    if (!Truth(refs->baseTools.attr("_IsInstance")(ms, refs->pyInt))) return CleanUpSelf(self);
    if (!Truth(refs->baseTools.attr("_CheckMinRange")(ms, 0))) return CleanUpSelf(self);
    if (zeqkit::Eq(ms, py::int_(1))) {
        refs->logport.attr("_LogBadUseEC")(Code("FE_00454"), refs->texts.Raw("eLogMsg_CoreQueue_TID_005"));
        return CleanUpSelf(self);
    }
    const bool withOption = !zeqkit::Eq(mask, refs->optNone);
    if (withOption && zeqkit::Eq(ms, py::int_(0))) {
        refs->logport.attr("_LogBadUseEC")(Code("FE_00455"), refs->texts.Raw("eLogMsg_CoreQueue_TID_006"));
        return CleanUpSelf(self);
    }
    const bool fifo = Truth(bFIFO_);
    const long bits = py::cast<long>(py::int_(mask));
    Py_ssize_t max = PyLong_AsSsize_t(ms.ptr());
    if (max == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        max = PY_SSIZE_T_MAX;  // beyond any memory: bounded only in name
    }
    auto* core = new QueueCore();
    core->head.block = core->tail.block = new (std::nothrow) Block();
    if (!core->head.block) {
        delete core;
        throw std::bad_alloc();
    }
    core->max = max;
    core->opt = (bits & kOptBlock) ? kOptBlock : (bits & kOptError) ? kOptError : kOptNone;
    core->fifo = fifo;
    core->maxObj = Ref::Borrow(ms.ptr());
    core->fifoObj = Ref::Borrow(bFIFO_.ptr());
    if (!refs->slot.Install(self.ptr(), core)) throw py::error_already_set();
    core->valid.store(true, std::memory_order_release);
}

// Whether an element is a framework object with a managed clean-up.
bool IsManaged(PyObject* e) {
    return zeqkit::IsInstance(e, refs->absObject) || zeqkit::IsInstance(e, refs->absSlotsObject);
}

// The clean-up: the push lock closes the queue to every later push and pop,
// then the elements move out under the pop lock; the framework objects
// among them are cleaned up after the unlock, the element at the right end
// of the queue's order first. An element's failing clean-up stops the
// clean-ups: the elements left are released without one, the exception
// reaches the caller, and the queue keeps refusing (its fields stay set).
// *taken (when given): how many elements the queue held when it closed.
void CleanUpQueue(py::handle self, Py_ssize_t* taken = nullptr) {
    zeqkit::StateRef<QueueCore> c = refs->slot.Get(self.ptr());
    if (!c) return;
    {
        zeqkit::PyMutexGuard hold(c->tail.lock);
        if (c->phase.load(std::memory_order_relaxed) != kLive) return;
        c->phase.store(kDtor, std::memory_order_release);
    }
    c->arrivals.Close();  // a pop waiting for an arrival ends now
    Block* from;
    std::size_t at;
    {
        zeqkit::PyMutexGuard hold(c->head.lock);
        from = std::exchange(c->head.block, nullptr);
        at = std::exchange(c->head.at, 0);
        c->head.count.store(c->tail.count.load(std::memory_order_acquire), std::memory_order_release);
    }
    // No push or pop reaches the chain any more.
    std::vector<PyObject*> out;
    QueueCore::Release(from, at, &out);
    if (taken) *taken = static_cast<Py_ssize_t>(out.size());
    // A pushed FIFO queue keeps its newest element at its right end; the
    // other kind stores at the left end, so its right end is its oldest.
    PyObject* pending = nullptr;
    for (std::size_t k = 0; k < out.size(); ++k) {
        PyObject* e = out[c->fifo ? out.size() - 1 - k : k];
        if (!pending) {
            try {
                if (IsManaged(e)) {
                    Ref r(PyObject_CallMethodNoArgs(e, ZEQ_NAME("CleanUp").ptr()));
                    if (!r) throw py::error_already_set();
                }
            } catch (py::error_already_set& err) {
                err.restore();
                pending = PyErr_GetRaisedException();
            }
        }
        Py_DECREF(e);
    }
    if (pending) {
        PyErr_SetRaisedException(pending);
        throw py::error_already_set();
    }
    c->phase.store(kCleaned, std::memory_order_release);
}

py::object Create(const py::object& option, py::object maxSize_, py::object bFIFO_) {
    py::object q = refs->cls(option, maxSize_, bFIFO_);
    return refs->slot.Borrow(q.ptr()) ? q : py::none();
}

// ------------------------------------------------------------ the native table

QueueCore* TableCore(PyObject* q) { return refs->slot.BorrowOwned(q); }
int ApiPushNowait(PyObject* q, PyObject* elem) { return PushBody(q, TableCore(q), elem, false, nullptr); }
int ApiPushNowaitGiven(PyObject* q, PyObject* elem) { return PushBody(q, TableCore(q), elem, false, nullptr, true); }
PyObject* ApiPopNowait(PyObject* q) { return PopBody(q, TableCore(q), false, nullptr); }
PyObject* ApiPopBlocking(PyObject* q, PyObject* sleepTimeMS, const zeqkit::WaitStop* stop) {
    return PopBlocking(q, TableCore(q), sleepTimeMS, stop);
}
Py_ssize_t ApiSize(PyObject* q) { return SizeOf(TableCore(q)); }
Py_ssize_t ApiCapacity(PyObject* q) {
    QueueCore* c = TableCore(q);
    return c && c->phase.load(std::memory_order_acquire) != kCleaned ? c->max : -1;
}
bool ApiIsFull(PyObject* q) { return FullOf(TableCore(q)); }
int ApiCleanUp(PyObject* q, Py_ssize_t* taken) {
    *taken = 0;
    return zeqkit::GuardStatus([&] {
        CleanUpQueue(q, taken);
        return 0;
    });
}
int ApiAwaitArrival(PyObject* q, long long ns, const zeqkit::WaitStop* stop) {
    QueueCore* c = TableCore(q);
    if (c && c->Size() > 0) return 1;  // nothing to link or wait for
    const auto until = zeqkit::Deadline(ns);
    if (c) {
        switch (zeqkit::WaitOrStop(c->arrivals, ns, [c] { return c->Size() > 0; }, zeqkit::Signals::kHandle, stop,
                                   zeqkit::kSpinTries, &c->arrivalSpin)) {
            case zeqkit::Acq::kInterrupted: return -1;
            case zeqkit::Acq::kOk: return c->Size() > 0 ? 1 : 0;
            case zeqkit::Acq::kTimedOut: return 0;
            case zeqkit::Acq::kClosed: break;  // cleaned up: the rest of the pause without the queue
        }
    }
    const long long left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - zeqkit::Clock::now()).count();
    if (left <= 0) return 0;
    zeqkit::WaitCore own;
    const zeqkit::Acq r = stop ? zeqkit::PauseOrStop(own, left, zeqkit::Signals::kHandle, *stop)
                               : own.Wait(left, [] { return false; }, zeqkit::Signals::kHandle, 0);
    return r == zeqkit::Acq::kInterrupted ? -1 : 0;
}

// ------------------------------------------------------------ classes

// The nested option enumeration with its three static methods.
py::object DefineOption(py::module_& m, const py::object& intFlag, const py::object& unique) {
    ClassBuilder b(m, "EQOption", py::make_tuple(intFlag));
    b.Attr("__qualname__", py::str("_CoreQueue.EQOption"));
    b.Attr("eNone", py::object(refs->bitMask.attr("eNone").attr("value")));
    b.Attr("eExceptionOnQueueSize", py::int_(1));
    b.Attr("eBlockOnQueueSize", py::int_(2));
    b.Static(
        "IsQOptionFlagSet",
        [](py::object qoptMask_, py::object qoptFlags_) -> py::object {
            if (qoptMask_.is_none()) return py::bool_(false);
            return refs->bitMask.attr("IsEnumBitFlagSet")(qoptMask_, qoptFlags_);
        },
        py::arg("qoptMask_"), py::arg("qoptFlags_"));
    b.Static(
        "AddQOptionFlag",
        [](py::object qoptMask_, py::object qoptFlags_) {
            return refs->bitMask.attr("AddEnumBitFlag")(qoptMask_, qoptFlags_);
        },
        py::arg("qoptMask_"), py::arg("qoptFlags_"));
    b.Static(
        "RemoveQOptionFlag",
        [](py::object qoptMask_, py::object qoptFlags_) {
            return refs->bitMask.attr("RemoveEnumBitFlag")(qoptMask_, qoptFlags_);
        },
        py::arg("qoptMask_"), py::arg("qoptFlags_"));
    py::object cls = b.Build({unique});
    py::delattr(m, "EQOption");
    return cls;
}

// The nested state enumeration with its seven static methods.
py::object DefineState(py::module_& m, const py::object& intFlag, const py::object& unique) {
    ClassBuilder b(m, "EQState", py::make_tuple(intFlag));
    b.Attr("__qualname__", py::str("_CoreQueue.EQState"));
    b.Attr("eIdle", py::object(refs->bitMask.attr("eNone").attr("value")));
    b.Attr("eEmpty", py::int_(1));
    b.Attr("eFull", py::int_(2));
    b.Attr("eDtor", py::int_(4));
    b.Static(
        "IsBlockingState",
        [](py::object qsMask_) {
            return !qsMask_.is_none() && zeqkit::Eq(qsMask_, refs->stateIdle);
        },
        py::arg("qsMask_"));
    auto test = [&b](const char* name, py::object* flag) {
        b.Static(
            name,
            [flag](py::object qsMask_) -> py::object {
                if (qsMask_.is_none()) return py::bool_(false);
                return refs->stateCls.attr("IsQStateSet")(qsMask_, *flag);
            },
            py::arg("qsMask_"));
    };
    test("IsBlockingEmptyState", &refs->stateEmpty);
    test("IsBlockingFullState", &refs->stateFull);
    test("IsBlockingDtorState", &refs->stateDtor);
    b.Static(
        "IsQStateSet",
        [](py::object qsMask_, py::object qsFlags_) {
            return refs->bitMask.attr("IsEnumBitFlagSet")(qsMask_, qsFlags_);
        },
        py::arg("qsMask_"), py::arg("qsFlags_"));
    b.Static(
        "AddQState",
        [](py::object qsMask_, py::object qsFlags_) { return refs->bitMask.attr("AddEnumBitFlag")(qsMask_, qsFlags_); },
        py::arg("qsMask_"), py::arg("qsFlags_"));
    b.Static(
        "RemoveQState",
        [](py::object qsMask_, py::object qsFlags_) {
            return refs->bitMask.attr("RemoveEnumBitFlag")(qsMask_, qsFlags_);
        },
        py::arg("qsMask_"), py::arg("qsFlags_"));
    py::object cls = b.Build({unique});
    py::delattr(m, "EQState");
    return cls;
}

// The private token type and its one instance.
py::object DefineInvalidEntry(py::module_& m) {
    ClassBuilder b(m, "__InvalidQueueEntry", py::tuple());
    b.Attr("__qualname__", py::str("_CoreQueue.__InvalidQueueEntry"));
    b.EmptyInit();
    py::object cls = b.Build();
    py::delattr(m, "__InvalidQueueEntry");
    return cls;
}

void DefineQueue(py::module_& m, const py::object& intFlag, const py::object& unique) {
    Refs& r = *refs;
    r.optCls = DefineOption(m, intFlag, unique);
    r.optNone = r.optCls.attr("eNone");
    r.optError = r.optCls.attr("eExceptionOnQueueSize");
    r.optBlock = r.optCls.attr("eBlockOnQueueSize");
    r.stateCls = DefineState(m, intFlag, unique);
    r.stateIdle = r.stateCls.attr("eIdle");
    r.stateEmpty = r.stateCls.attr("eEmpty");
    r.stateFull = r.stateCls.attr("eFull");
    r.stateDtor = r.stateCls.attr("eDtor");
    py::object token = DefineInvalidEntry(m);

    ClassBuilder b(m, "_CoreQueue", py::make_tuple(r.absSlotsObject));
    b.Attr("EQOption", r.optCls);
    b.Attr("EQState", r.stateCls);
    b.Attr("__InvalidQueueEntry", token);
    b.Slots({"__nc"});  // the native core
    b.Attr("__theInvalidQEntry", token());
    b.Attr("__BLOCKING_QUEUE_DEFAULT_WAIT_TIMEOUT_MS", py::int_(kBlockingDefaultWaitMS));
    b.Method("__init__", &Init, py::arg("self"), py::arg("optFlags_") = py::none(), py::arg("maxSize_") = py::none(),
             py::arg("bFIFO_") = true);
    b.Static("GetFiniteQueueMinSize", [] { return kFiniteMinSize; });
    b.Static("GetFiniteQueueDefaultSize", [] { return kFiniteDefaultSize; });
    auto factory = [&b](const char* name, py::object* option) {
        b.Static(
            name, [option](py::object maxSize_, py::object bFIFO_) { return Create(*option, maxSize_, bFIFO_); },
            py::arg("maxSize_") = py::none(), py::arg("bFIFO_") = true);
    };
    factory("CreateInstance", &r.optNone);
    factory("CreateInstanceBlockingOnSize", &r.optBlock);
    factory("CreateInstanceExceptionOnSize", &r.optError);
    // Placeholders keep the declaration order; the native members replace
    // them once the class exists.
    for (const PyGetSetDef* d = kGetSets; d->name; ++d) b.Attr(d->name, py::none());
    for (const char* n : {"Push", "PushWait", "PushNowait", "Pop", "PopWait", "PopNowait", "PopBlockingQueue"})
        b.Attr(n, py::none());
    b.Method("_CleanUp", [](py::handle self) { CleanUpQueue(self); });
    b.Method("_ToString", [](py::handle) { return refs->strEmpty; });
    b.Attr("__Push", py::none());
    b.Attr("__Pop", py::none());
    r.cls = b.Build();
    r.clsType = reinterpret_cast<PyTypeObject*>(r.cls.ptr());
    zeqkit::AddGetSets(r.cls.ptr(), kGetSets);
    zeqkit::AddMethods(r.cls.ptr(), kMethods);
    r.slot.Bind(r.cls.ptr(), b.Mangle("__nc").c_str(), kCoreTag);
}

void PublishTable(py::module_& m) {
    zeqkit::capi::CoreQueueApi& a = refs->api;
    a.version = zeqkit::capi::kCoreQueueApiVersion;
    a.queueType = refs->clsType;
    a.PushNowait = ApiPushNowait;
    a.PushNowaitGiven = ApiPushNowaitGiven;
    a.CleanUp = ApiCleanUp;
    a.PopNowait = ApiPopNowait;
    a.PopBlocking = ApiPopBlocking;
    a.Size = ApiSize;
    a.Capacity = ApiCapacity;
    a.IsFull = ApiIsFull;
    a.AwaitArrival = ApiAwaitArrival;
    if (zeqkit::PublishApi(m.ptr(), &a, zeqkit::capi::kCoreQueueApiName) < 0) throw py::error_already_set();
}

}  // namespace

ZEQKIT_MODULE(corequeue, m) {
    m.doc() = "The framework queue _CoreQueue.";
    Refs& r = refs.Create();
    m.attr("_PyDeque") = zeqkit::StdAttr("collections", "deque");
    const py::object intFlag = zeqkit::StdAttr("enum", "IntFlag");
    const py::object unique = zeqkit::StdAttr("enum", "unique");
    m.attr("IntFlag") = intFlag;
    m.attr("unique") = unique;
    m.attr("_ssshare") = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("logport") = r.logport;
    m.attr("vlogport") = r.vlogport;
    r.timeout = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    r.baseTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_BinarySemaphore");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    r.taskTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    r.strEmpty = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_STR_EMPTY");
    r.absObject = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsObject");
    r.absSlotsObject = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    r.bitMask = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_EBitMask");
    r.codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    r.texts.Load();
    r.pyInt = zeqkit::StdAttr("builtins", "int");
    r.defaultWait = py::int_(kBlockingDefaultWaitMS);
    r.sleepMS = r.taskTools.attr("SleepMS");
    r.svc = zeqkit::capi::ImportSvcSShareApi();
    if (!r.svc) throw py::error_already_set();
    r.nullRunState = reinterpret_cast<PyTypeObject*>(
        zeqkit::Keep(zeqkit::Import("_rfw.fwssys.assys.ifs.ifliferunstate").attr("_HCSLZ")));
    DefineQueue(m, intFlag, unique);
    PublishTable(m);
}
