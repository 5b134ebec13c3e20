// The lifecycle monitor _LcMonitorImpl: the table of task monitor records,
// the monitor cycle with its task summary (_TlbSummary) and aging list
// (_LcMonGC, _LcMonGCItem), the coordinated-shutdown state and its control,
// and the cease lists the shutdown coordinator works on.
//
// Tasks never call the monitor: it registers itself with the record classes
// of lifemontlb, which reach it through that registration. Every task reads
// the coordinated-shutdown flags once per run-loop cycle, so:
//   - the flag word is one atomic word; every writer holds the API mutex and
//     publishes each change with one whole-word store; the flag accessors are
//     one atomic load each and never wait behind a writer;
//   - validity is an atomic flag: the owner clean-up drops it first, so new
//     calls answer neutral, and every operation tests it before it takes a
//     mutex and again after;
//   - the shutdown phase and the run-phase frequency are references read and
//     replaced as a whole;
//   - the flag reads are published in a native table (capi/lifemonimpl.hpp).
//
// Locks (both the tree's re-entrant lock; waits detach from the interpreter):
//   __ma  API mutex: the flag word, the phase, the managed-by-main-runnable
//         decision. The run-state holder and the execution-state history are
//         called under it (their locks are innermost).
//   __md  data mutex: the record table, the main record, the aging list.
// Lock order: __md -> a cease record's mutex (a task's data mutex) -> __ma.
// The monitor never holds __ma and __md together and never sleeps while it
// holds __md. Under __md it takes a task's mutex only to read a cease
// record's state (the cease-list collection reads each listed record's
// validity, state and ending flag through the record, which takes that
// mutex); the alive counters are read with __md given back, and the task
// objects the aging list releases are cleaned up after the cycle gave __md
// back.
#include "lifemonimpl_int.hpp"
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace lifemonimpl {

// Filled once by the module initialisation at the end of the file. The functions here read
// imported classes, attribute names and the monitor type through it, so none of them can run
// before the matching entry has been set there.
zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ life of an object

PyObject* MonNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    (void)args;
    (void)kwds;
    // The base gets an empty argument tuple: the constructor arguments matter to __init__ alone.
    // The temporary tuple lives until the full expression ends, which covers the call.
    PyObject* o = refs->baseType->tp_new(type, zeqkit::Ref(PyTuple_New(0)).get(), nullptr);
    if (!o) return nullptr;
    // The non-throwing form keeps a C++ exception from crossing the C slot; a failed allocation
    // becomes a Python MemoryError and the half-made object is given back.
    Core* c = new (std::nothrow) Core();
    if (!c) {
        Py_DECREF(o);
        return PyErr_NoMemory();
    }
    // None instead of a null reference, so that the is_none() tests work on an object whose
    // __init__ has not run or was refused.
    c->tt = py::none();
    c->mt = py::none();
    c->gc = py::none();
    c->agedHook = py::none();
    // The state is looked up through refs->type, not through the type of the object, so an
    // instance of a subclass finds the same slot. MonFinalize uses the same lookup.
    static_cast<MonData*>(PyObject_GetTypeData(o, refs->type))->core = c;
    return o;
}

// The object is going: its state goes with it.
void MonFinalize(PyObject* self) {
    // The slot is emptied before the state is deleted, so a second finalisation finds null and
    // returns. A Python exception that is pending at this moment is put aside and restored,
    // because deleting the state drops references and that can run Python code.
    MonData* d = static_cast<MonData*>(PyObject_GetTypeData(self, refs->type));
    Core* c = d->core;
    d->core = nullptr;
    if (!c) return;
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    delete c;
    PyErr_Restore(et, ev, tb);
}

// The current monitor is kept as an attribute of the class, not of the module. CleanUpByOwner
// compares itself with it to decide whether the registration is its own to withdraw.
void SetTheLcMon(py::handle v) { PyObject_SetAttr(reinterpret_cast<PyObject*>(refs->type), refs->sTheLcMon.ptr(), v.ptr()); }
py::object TheLcMon() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(refs->type)).attr(refs->sTheLcMon); }

// Both record classes have to point to the same monitor, so they are set together. None withdraws
// the registration.
void Register(py::handle mon) {
    refs->lifemontlb.attr("_LcCeaseTLB").attr("_SetLcMonitorImpl")(mon);
    refs->lifemontlb.attr("_LcDynamicTLB").attr("_SetLcMonitorImpl")(mon);
}

// The order matters. The flag word, the aging list and the table are in place before validity is
// raised, and the registration follows after that, so a record that reaches the monitor through it
// finds a working table. When the base refuses the pass, the function leaves before the class
// attribute, the validity and the registration are touched.
void Construct(py::handle self, py::object ppass_, py::object rst_, py::object xhist_) {
    Core* c = C(self.ptr());
    c->rs.Store(rst_.ptr());
    refs->baseInit(self, ppass_);
    // A refused pass leaves the object cleaned up by its base: it stays
    // invalid and registers nothing.
    if (self.attr("_myPPass").is_none()) return;
    SetTheLcMon(self);
    c->m.store(0, std::memory_order_release);
    c->bM.store(false, std::memory_order_release);
    c->gc = refs->gcCls();
    c->tt = py::dict();
    // The release store makes the flags, the aging list and the table written above visible to a
    // thread that reads the flag as true with acquire order.
    c->valid.store(true, std::memory_order_release);
    c->xh.Store(xhist_.ptr());
    Register(self);
    refs->lifemontlb.attr("_LcDummyDynamicTLB").attr("_CreateDummyTLB")();
}

// The exchange lets one caller through; a second or concurrent call sees false and returns. Next
// the monitor withdraws its registration, then it empties the table under __md, and last it resets
// the flags and drops the shared references. Operations that were waiting for __md meanwhile test
// validity again once they get it and answer neutral.
void CleanUpByOwner(py::handle self) {
    Core* c = C(self.ptr());
    if (!c || !c->valid.exchange(false, std::memory_order_acq_rel)) return;
    // If another monitor has taken the class attribute since, its registration and the dummy
    // record are left alone.
    if (TheLcMon().is(self)) {
        SetTheLcMon(py::none());
        Register(py::none());
        refs->lifemontlb.attr("_LcDummyDynamicTLB").attr("_CleanUpDummyTLB")();
    }
    {
        Hold g(c->md);
        // The member becomes None before the clean-up of the list runs, so code called from there
        // meets no list that is half taken down. The table is taken out the same way below.
        py::object gc = std::exchange(c->gc, py::none());
        if (!gc.is_none()) gc.attr("CleanUp")();
        c->agedHook = py::none();
        py::object tt = std::exchange(c->tt, py::none());
        c->mt = py::none();
        if (!tt.is_none()) {
            for (auto kv : py::reinterpret_borrow<py::dict>(tt)) {
                py::handle rec = kv.second;
                if (!Truth(GetAttr(rec, refs->sIsValid))) continue;
                // The cease record stays with a task that is still alive:
                // its clean-up would clean up the task's data mutex.
                if (!Truth(GetAttr(rec, refs->sIsCleanedUp))) rec.attr("_SetCeaseTLB")(py::none());
                GetAttr(rec, refs->sCleanUp)();
            }
            PyDict_Clear(tt.ptr());
        }
    }
    c->m.store(0, std::memory_order_release);
    c->bM.store(false, std::memory_order_release);
    c->mrEnded.store(false, std::memory_order_release);
    c->rs.Store(nullptr);
    c->ts.Store(nullptr);
    c->xh.Store(nullptr);
    c->cph.Store(nullptr);
}

// ------------------------------------------------------------ flag reads (hot)

using zeqkit::Bool;

// One getter is instantiated for each flag bit. An invalid monitor answers False whatever its word
// holds.
template <std::uint32_t Bit>
PyObject* GetFlag(PyObject* self, void*) {
    Core* c = C(self);
    return Bool(Valid(c) && (Word(c) & Bit) != 0);
}
// Idle needs a valid monitor as well as a zero word. After the clean-up this is False, just like
// the single flags, so "no flag set" and "idle" are not the same answer.
PyObject* GetIdle(PyObject* self, void*) {
    Core* c = C(self);
    return Bool(Valid(c) && Word(c) == 0);
}
PyObject* GetIsValid(PyObject* self, void*) { return Bool(Valid(C(self))); }
PyObject* GetIsInvalid(PyObject* self, void*) { return Bool(!Valid(C(self))); }
PyObject* GetFalse(PyObject*, void*) { Py_RETURN_FALSE; }
// Answers None both for an invalid monitor and while no phase has been stored yet.
PyObject* GetPhase(PyObject* self, void*) {
    Core* c = C(self);
    if (!Valid(c)) Py_RETURN_NONE;
    return zeqkit::OrNone(zeqkit::Ref(c->cph.Load()).get());
}
PyObject* GetManagedByMR(PyObject* self, void*) {
    Core* c = C(self);
    return Bool(Valid(c) && c->bM.load(std::memory_order_acquire));
}
// Unlike the other getters this one does not test validity, matching ActivateCsdsByMR, which
// stores the frequency before its own validity test. The clean-up resets it, after which the
// answer is None.
PyObject* GetRunPhaseFreq(PyObject* self, void*) {
    Core* c = C(self);
    return c ? zeqkit::OrNone(zeqkit::Ref(c->ts.Load()).get()) : Py_NewRef(Py_None);
}

bool ApiIsValid(PyObject* mon) { return Valid(C(mon)); }
// An invalid monitor yields 0, which is also the word of an idle one. A native caller that must
// tell the two apart has to ask IsValid too.
std::uint32_t ApiStateWord(PyObject* mon) {
    Core* c = C(mon);
    return Valid(c) ? Word(c) : 0;
}
// The result is a new reference, as a getter returns it, so the native caller has to release it.
PyObject* ApiPhase(PyObject* mon) { return GetPhase(mon, nullptr); }
// The end of the main runnable's run (see the table), under __ma as the
// enable decides: unless the mode is on, no later enable takes its offer.
int ApiMainRunEnded(PyObject* mon) {
    // Returns 1 if the mode is already on, and then leaves the mark alone; otherwise it sets the
    // mark and returns 0. The mutex puts this and the enable in one order: if the enable came
    // first, this call sees the mode, and if this call came first, the enable sees the mark and
    // turns the offer down.
    Core* c = C(mon);
    if (!Valid(c)) return 0;
    Hold g(c->ma);
    if (!g.held() || !Valid(c)) return 0;  // closed or cleaned up meanwhile: nothing to decide
    if (Word(c) & lcmon::kMode) return 1;
    c->mrEnded.store(true, std::memory_order_release);
    return 0;
}
bool ApiMainRunOver(PyObject* mon) {
    Core* c = C(mon);
    return Valid(c) && c->mrEnded.load(std::memory_order_acquire);
}

// ------------------------------------------------------------ state and control

// Signals a lifecycle change when the scope ends (the API mutex given back
// first): the waits of the coordinated shutdown pause on it.
struct PulseOnExit {
    // Objects are destroyed in reverse order of declaration, so a function has to declare this one
    // ahead of its Hold for the pulse to come after the unlock. It also fires on the early
    // returns, so a waiter can be woken with nothing changed and must look at the state again.
    ~PulseOnExit() { refs->taskToolsApi->PulseLcChange(); }
};

// An integer makes the offer of the main runnable, anything else, such as None, withdraws it. The
// frequency is replaced by each integer passed in, even if the offer already stands; a withdrawal
// leaves the last frequency readable.
void ActivateCsdsByMR(py::handle self, py::handle freq) {
    Core* c = C(self.ptr());
    const bool byMR = PyLong_Check(freq.ptr());
    if (byMR && c) c->ts.Store(freq.ptr());
    if (!Valid(c)) return;
    Hold g(c->ma);
    if (!Valid(c)) return;
    const std::uint32_t w = Word(c);
    // Offer and request already agree, so the word and the mark of an ended run stay as they are.
    // With the offer bit set, a second integer changes the frequency and stops here.
    if (((w & lcmon::kByMR) != 0) == byMR) return;
    if (byMR) c->mrEnded.store(false, std::memory_order_release);  // a new offer, of a run that goes on
    c->m.store(byMR ? (w | lcmon::kByMR) : (w & ~lcmon::kByMR), std::memory_order_release);
}

// Switches the mode on once; a later call finds the mode bit and returns without touching the
// phase or the history. Omitting the argument counts as agreeing to the offer of the main
// runnable, False refuses it. Without an offer the argument has no effect, and the shutdown is not
// managed by the main runnable.
void EnableCoordinatedShutdown(py::handle self, py::object bManagedByMR_) {
    PulseOnExit pulse;
    Core* c = C(self.ptr());
    if (!Valid(c)) return;
    // Evaluated ahead of the mutex, so a truth test that runs Python code or raises does so
    // without holding it.
    const bool wanted = bManagedByMR_.is_none() || Truth(bManagedByMR_);
    Hold g(c->ma);
    std::uint32_t w = Word(c);
    if (w & lcmon::kMode) return;
    const bool offer = (w & lcmon::kByMR) != 0;
    // An offer of a main runnable whose run has ended is not taken: it
    // runs no gate any more.
    const bool eff = offer && wanted && !c->mrEnded.load(std::memory_order_acquire);
    // Stored before the word, as is the phase below, so that the decision is already in place when
    // the mode becomes visible. Example: offer set, argument False gives eff = false, and the word
    // ends with mode and running added and the offer bit removed. With None and a run that goes
    // on, eff is true and the offer bit stays.
    c->bM.store(eff, std::memory_order_release);
    if (Valid(c)) {
        py::object cph = Loaded(c->cph);
        // A phase set before the enable is kept; pre-shutdown is the start value for an empty one.
        if (cph.is_none()) {
            cph = refs->preShutdown;
            c->cph.Store(cph.ptr());
        }
        // One store: mode and running added, a withdrawn offer cleared.
        w |= lcmon::kMode | lcmon::kRunning;
        if (offer && !eff) w &= ~lcmon::kByMR;
        c->m.store(w, std::memory_order_release);
        // A task pausing between its run cycles sees the shut-down at once.
        refs->wakePauses();
        // Told while __ma is still held, so that the run-state holder receives the changes in the
        // order in which the word took them.
        if (py::object rs = MirrorTarget(c, c->rs)) rs.attr("_HMLZBC")(py::arg("bCsdsEnabled_") = true, py::arg("sdPhase_") = cph);
    } else if (offer && !eff) {
        // Reached if the clean-up dropped validity after the first test: the mode is not entered,
        // and a refused offer is still taken out of the word.
        c->m.store(Word(c) & ~lcmon::kByMR, std::memory_order_release);
    }
    if (py::object xh = MirrorTarget(c, c->xh)) xh.attr("_AddExecutionState")(refs->xsShutdownPhase, self);
}

// Changes the phase reference and leaves the flag word alone, so it works before the enable too,
// and the enable then keeps that phase. A phase equal to the current one returns early and the
// run-state holder is not told twice.
void SetShutdownPhase(py::handle self, py::object sdPhase_) {
    PulseOnExit pulse;
    Core* c = C(self.ptr());
    if (!Valid(c)) return;
    Hold g(c->ma);
    py::object cur = Loaded(c->cph);
    if (!cur.is_none() && Eq(cur, sdPhase_)) return;
    c->cph.Store(sdPhase_.ptr());
    if (py::object rs = MirrorTarget(c, c->rs)) rs.attr("_HMLZBC")(py::arg("sdPhase_") = sdPhase_);
}

void OpenCoordinatedGate(py::handle self, py::object flag) {
    PulseOnExit pulse;
    Core* c = C(self.ptr());
    if (!Valid(c)) return;
    // Converted before the mutex is taken, so a flag that is no integer raises without holding it.
    const std::uint32_t bits = py::cast<std::uint32_t>(py::int_(flag));
    Hold g(c->ma);
    const std::uint32_t w = Word(c);
    // A gate that is open stays open: in this file the gate bits go away only when construction or
    // clean-up resets the whole word to 0. A repeated call therefore stores nothing.
    if ((w & bits) != 0) return;
    c->m.store(w | bits, std::memory_order_release);
}

// Removes the running bit and nothing else. From mode, running and one open gate, the word goes to
// mode and that gate. As the mode stays, a later enable returns at once and the monitor cycle
// stays off, while a collection of cease lists under way sees the missing bit and gives up.
void StopCoordinatedShutdown(py::handle self, py::object bDueToUnexpectedError_) {
    PulseOnExit pulse;
    Core* c = C(self.ptr());
    if (!Valid(c)) return;
    const bool unexpected = Truth(bDueToUnexpectedError_);
    Hold g(c->ma);
    const std::uint32_t w = Word(c);
    if (!(w & lcmon::kRunning)) return;
    c->m.store(w & ~lcmon::kRunning, std::memory_order_release);
    // The history receives the "shutdown passed" entry for a regular stop and not after an
    // unexpected error. The run-state holder is told in both cases.
    if (!unexpected) {
        if (py::object xh = MirrorTarget(c, c->xh)) xh.attr("_AddExecutionState")(refs->xsShutdownPassed, self);
    }
    if (py::object rs = MirrorTarget(c, c->rs)) rs.attr("_HMLZBC")(py::arg("bCsdsStopped_") = true);
}

// ------------------------------------------------------------ records

py::object CreateTLB(py::handle self, py::object tskInst_, py::object tskBadg_, py::object xcard_, py::object bUTask_) {
    // Gives the record of a task, creating it on the first call. The arguments are checked before
    // the mutex; a missing or invalid one answers None with no error reported. Fatal is kept for a
    // record that turns out invalid after its construction.
    Core* c = C(self.ptr());
    if (!Valid(c)) return py::none();
    if (tskInst_.is_none() || !Truth(GetAttr(tskInst_, refs->sIsValid))) return py::none();
    if (tskBadg_.is_none()) return py::none();
    py::object key = GetAttr(tskBadg_, refs->sDtaskUID);
    if (key.is_none()) return py::none();
    if (xcard_.is_none() || !Truth(GetAttr(xcard_, refs->sIsValid))) return py::none();
    Hold g(c->md);
    // This second test is what makes the cast below sound. The clean-up drops validity first and
    // swaps the table for None under __md, so whoever holds __md and still reads valid has a real
    // dictionary until the mutex is given back.
    if (!Valid(c)) return py::none();
    py::dict tt = py::reinterpret_borrow<py::dict>(c->tt);
    // A task that already has a record gets that one back; the new arguments are not looked at.
    if (tt.contains(key)) return tt[key];
    py::object rec = refs->lifemontlb.attr("_LcTLB")(tskInst_, tskBadg_, xcard_, bUTask_);
    if (Truth(GetAttr(rec, refs->sIsValid))) {
        tt[key] = rec;
        // The core main record is also kept on its own, which saves MainTLB and the alive counter
        // a search through the table. Update has to clear this second reference when it drops the
        // record.
        if (Truth(GetAttr(GetAttr(GetAttr(rec, refs->sLcStaticTLB), refs->sTaskEmblem), refs->sIsCoreMain))) c->mt = rec;
        return rec;
    }
    // The failed record has not entered the table, so it is cleaned up right here and nothing else
    // refers to it through the monitor.
    GetAttr(rec, refs->sCleanUp)();
    refs->report.Fatal("VFE_00418");
    return py::none();
}

py::object CreateCeaseTLB(py::handle self, py::object tskID_, py::object md_, py::object bEnding_) {
    PulseOnExit pulse;  // the wait for the cease lists looks for new records
    Core* c = C(self.ptr());
    if (!Valid(c)) return py::none();
    // The table is keyed by the task's integer id. The task needs a valid record from CreateTLB
    // first; without one the answer is None.
    if (!PyLong_Check(tskID_.ptr())) return py::none();
    if (!py::isinstance(md_, refs->mutexCls)) return py::none();
    Hold g(c->md);
    if (!Valid(c)) return py::none();
    py::dict tt = py::reinterpret_borrow<py::dict>(c->tt);
    if (!tt.contains(tskID_)) return py::none();
    py::object rec = tt[tskID_];
    if (!Truth(GetAttr(rec, refs->sIsValid))) return py::none();
    py::object ctlb = refs->lifemontlb.attr("_LcCeaseTLB")(GetAttr(rec, refs->sLcStaticTLB), md_, bEnding_);
    if (Truth(GetAttr(ctlb, refs->sIsValid))) {
        // The cease record is attached under __md once it is complete and valid, so the list
        // collection, which scans under the same mutex, finds either no cease record or a usable
        // one.
        rec.attr("_SetCeaseTLB")(ctlb);
        return ctlb;
    }
    // Dropped without its clean-up: that would clean up the task's mutex.
    refs->report.Fatal("VFE_00419");
    return py::none();
}

py::object GetCurrentTLB(py::handle self) {
    Core* c = C(self.ptr());
    if (!Valid(c)) return py::none();
    // The thread id is fetched before __md is taken. The table is keyed by task id, so finding a
    // thread means walking through the records and comparing the thread id of each valid static
    // part. A thread without a record gets None.
    py::object uid = refs->taskTools.attr("GetPyThreadUID")(refs->taskTools.attr("GetCurPyThread")());
    Hold g(c->md);
    if (!Valid(c)) return py::none();
    for (auto kv : py::reinterpret_borrow<py::dict>(c->tt)) {
        py::object st = GetAttr(kv.second, refs->sLcStaticTLB);
        if (st.is_none() || !Truth(GetAttr(st, refs->sIsValid))) continue;
        if (Eq(GetAttr(GetAttr(st, refs->sTaskEmblem), refs->sThreadUID), uid)) {
            return py::reinterpret_borrow<py::object>(kv.second);
        }
    }
    return py::none();
}

// A valid cease record decides first: the thread counts as attached unless the state there is none
// or deceased. Without such a record the dynamic part decides, and the thread is attached until
// its task status is terminated. A missing or invalid record means not attached.
bool IsCurThreadAttachedToFW(py::handle self) {
    py::object rec = GetCurrentTLB(self);
    if (rec.is_none() || !Truth(GetAttr(rec, refs->sIsValid))) return false;
    py::object ce = GetAttr(rec, refs->sLcCeaseTLB);
    if (!ce.is_none() && Truth(GetAttr(ce, refs->sIsValid))) {
        py::object st = GetAttr(ce, refs->sCeaseState);
        return !(Truth(st.attr("_isNone")) || Truth(st.attr("_isDeceased")));
    }
    py::object dyn = GetAttr(rec, refs->sLcDynamicTLB);
    if (dyn.is_none() || !Truth(GetAttr(dyn, refs->sIsValid))) return false;
    return !Truth(dyn.attr("taskStatus").attr("isTerminated"));
}

// Returns its own reference taken under __md, so the record object stays alive for the caller even
// if a cycle drops it from the table right after.
py::object MainTLB(Core* c) {
    if (!Valid(c)) return py::none();
    Hold g(c->md);
    if (!Valid(c)) return py::none();
    return c->mt;
}

py::object GetAliveCounter(py::handle self) {
    Core* c = C(self.ptr());
    py::object none3 = py::make_tuple(py::none(), py::none(), py::none());
    if (!Valid(c)) return none3;
    // Mode, phase and record are read one after the other and not as one snapshot; the mode read
    // here is the one returned and the one that picks the counter. Three Nones mean no valid
    // monitor or no main record, whereas a None phase next to a real flag means that no phase was
    // set.
    const bool enabled = (Word(c) & lcmon::kMode) != 0;
    py::object phase = Loaded(c->cph);
    py::object mt = MainTLB(c);
    if (mt.is_none()) return none3;
    // The counters are read with __md given back: they wait for the task's mutex.
    py::object ctr;
    // The cease counter needs both the mode and an attached cease record. Between the enable and
    // the moment the main task gets its cease record, the ordinary counter is still the one
    // reported.
    if (enabled && !GetAttr(mt, refs->sLcCeaseTLB).is_none()) {
        ctr = GetAttr(mt, refs->sCeaseAliveCounter);
    } else {
        ctr = GetAttr(mt, refs->sAliveCounter);
    }
    return py::make_tuple(py::bool_(enabled), phase, ctr);
}

// ------------------------------------------------------------ aging list

py::object AgeItems(py::handle gc, py::handle items_);

// ------------------------------------------------------------ monitor cycle

void SetSummaryCounts(py::handle sum, long nt, long nxt, long nrt, long nrxt) {
    // The attributes are private to the summary class, so from outside they have to be written in
    // their mangled form. In order they hold the counted records, those of them with isXTaskTLB,
    // the running ones, and the running ones with isXTaskTLB.
    sum.attr("_TlbSummary__nt") = nt;
    sum.attr("_TlbSummary__nxt") = nxt;
    sum.attr("_TlbSummary__nrt") = nrt;
    sum.attr("_TlbSummary__nrxt") = nrxt;
}

// One monitor cycle. It walks through the table once, sorts out dead records and ended tasks,
// updates the others, then drops and ages what it gathered. Once the coordinated-shutdown mode is
// on it does nothing, so from then on no cycle takes records out of the table.
void Update(py::handle self, py::object tlbSum_) {
    Core* c = C(self.ptr());
    if (!Valid(c) || (Word(c) & lcmon::kMode)) return;
    py::object released = py::none(), hook = py::none();
    {
        Hold g(c->md);
        if (!Valid(c)) return;
        // Read under the mutex and called after it is given back. A hook replaced during this
        // cycle can therefore still be called one more time.
        hook = c->agedHook;
        py::object report = refs->strEmpty;
        const bool withSum = !tlbSum_.is_none();
        long nt = 0, nxt = 0, nrt = 0, nrxt = 0;
        // Dead keys are gathered during the walk and deleted afterwards, because a dictionary must
        // not change its size while it is iterated.
        py::list drops, toAge;
        py::dict tt = py::reinterpret_borrow<py::dict>(c->tt);
        for (auto kv : tt) {
            py::handle rec = kv.second;
            if (!Truth(GetAttr(rec, refs->sIsValid)) || Truth(GetAttr(rec, refs->sIsCleanedUp))) {
                drops.append(kv.first);
                continue;
            }
            py::object st = GetAttr(rec, refs->sLcStaticTLB);
            // The core main record is neither updated nor counted nor aged. The test stands after
            // the validity test, so an invalid main record is still dropped.
            if (Truth(GetAttr(GetAttr(st, refs->sTaskEmblem), refs->sIsCoreMain))) continue;
            const bool bX = Truth(GetAttr(st, refs->sIsXTaskTLB));
            // A task that ended after its start is left out of the update and the counts. If it is
            // an isXTaskTLB one with a valid instance, it is handed to the aging list, again in
            // each cycle for as long as its record stays valid; other ended tasks just stay in the
            // table until their record becomes invalid.
            if (Truth(GetAttr(rec, refs->sIsTerminatedAfterStart))) {
                if (bX) {
                    py::object ti = GetAttr(rec, refs->sTaskInstance);
                    if (!ti.is_none() && Truth(GetAttr(ti, refs->sIsValid))) toAge.append(ti);
                }
                continue;
            }
            // The alarm text runs through the whole walk: each record receives what the previous
            // ones returned and gives back the text for the next. A text that is still empty at
            // the end is reported as None.
            report = GetAttr(rec, refs->sUpdateTLB)(false, py::arg("lsaReportStr_") = report);
            if (!withSum) continue;
            // Example: a running X task, a running other task and an X task that is not running
            // give nt = 3, nxt = 2, nrt = 2 and nrxt = 1.
            ++nt;
            if (bX) ++nxt;
            if (Truth(GetAttr(GetAttr(rec, refs->sLcDynamicTLB), refs->sIsRunning))) {
                ++nrt;
                if (bX) ++nrxt;
            }
        }
        if (!report.is_none() && py::len(report) == 0) report = py::none();
        if (withSum) {
            // The counts go into a fresh summary, and the caller's object takes them over through
            // its own _Update. The alarm text is set separately afterwards.
            py::object cur = refs->summaryCls();
            SetSummaryCounts(cur, nt, nxt, nrt, nrxt);
            tlbSum_.attr("_Update")(cur);
            tlbSum_.attr("lifeSignAlarmReport") = report;
        }
        for (py::handle key : drops) {
            // This local reference keeps the record alive after its table entry is deleted, since
            // its clean-up comes last.
            py::object rec = tt[key];
            PyDict_DelItem(tt.ptr(), key.ptr());
            if (c->mt.is(rec)) c->mt = py::none();
            GetAttr(rec, refs->sCleanUp)();
        }
        if (py::len(toAge) && !c->gc.is_none()) released = AgeItems(c->gc, toAge);
    }
    // Clean-ups of whole task objects run with __md given back.
    if (!released.is_none() && py::len(released) > 0) {
        // The hook runs once per cycle, after all released objects have been cleaned up, and not
        // at all in a cycle that released nothing.
        for (py::handle o : released) GetAttr(o, refs->sCleanUp)();
        if (!hook.is_none()) hook();
    }
}

// The listener told after the aging list released task objects (None: none).
void SetAgedTaskHook(py::handle self, py::object hook_) {
    Core* c = C(self.ptr());
    if (!Valid(c)) return;
    Hold g(c->md);
    c->agedHook = std::move(hook_);
}

// ------------------------------------------------------------ cease lists

std::size_t IndexOf(const py::list& l, py::handle v) {
    // Returns the length of the list when the value is not found, so callers compare the result
    // with the length. Ids are compared by value, not by identity.
    const std::size_t n = py::len(l);
    for (std::size_t i = 0; i < n; ++i) {
        if (Eq(l[i], v)) return i;
    }
    return n;
}
bool Contains(const py::list& l, py::handle v) { return IndexOf(l, v) < py::len(l); }

// Turns collected task ids into their cease records; the caller holds __md and has tested
// validity. An empty result is None, not an empty list.
py::object SortedCease(Core* c, const py::list& ids, bool sorted) {
    if (py::len(ids) == 0) return py::none();
    py::dict tt = py::reinterpret_borrow<py::dict>(c->tt);
    std::vector<std::pair<py::object, py::object>> recs;  // (start ticks, record)
    for (py::handle id : ids) {
        if (!tt.contains(id)) continue;  // vanished through the owner clean-up
        py::object rec = tt[id];
        // The start ticks are read once per record before the sort, so the comparison works on
        // fixed values.
        recs.emplace_back(sorted ? GetAttr(GetAttr(rec, refs->sStopWatch), refs->sStartTicks) : py::none(), rec);
    }
    if (sorted) {
        // Sorts by descending start ticks, the task started last coming first: 100, 300, 200
        // becomes 300, 200, 100. Records with equal ticks keep the order in which they were
        // collected.
        std::stable_sort(recs.begin(), recs.end(),
                         [](const auto& a, const auto& b) { return zeqkit::Lt(b.first, a.first); });
    }
    py::list out;
    for (auto& r : recs) out.append(GetAttr(r.second, refs->sLcCeaseTLB));
    if (py::len(out) == 0) return py::none();
    return out;
}

// Waits until no listed task lacks a cease record, then returns a pair: the cease records in the
// wanted state of the ordinary tasks and those of the isXTaskTLB ones. Each pass scans the table
// under __md and pauses without it. The wait ends when nobody is waited for, when the time is used
// up, or when the shutdown no longer runs, which answers two Nones.
py::object GetCeaseTLBLists(py::handle self, py::object cstate_, py::object bRSorted_) {
    Core* c = C(self.ptr());
    py::object noneNone = py::make_tuple(py::none(), py::none());
    if (!Valid(c)) return noneNone;
    // The division rounds down, and the deadline is built from the rounded number of steps. With
    // spans adding up to 1500 ms and a step of 200 ms, that would be 7 steps and a deadline after
    // 1400 ms.
    const long long maxSteps = (kShutdownPhaseMS + kShutdownPhaseFwcMS) / kSingleStepMS;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxSteps * kSingleStepMS);
    const bool bRM = Truth(refs->vlogport.attr("_IsReleaseModeEnabled")());
    const bool bM = Valid(c) && c->bM.load(std::memory_order_acquire);
    const bool sorted = Truth(bRSorted_);
    py::list listedFW, listedXT, ignored, waiting;  // waiting: task ids
    long long steps = 0;
    bool stopped = false;
    for (;;) {
        // Taken before the state and the table are looked at. A change that happens between this
        // look and the pause below is then newer than the mark, so the pause does not sleep
        // through it.
        py::object mark = refs->taskTools.attr("_LcChangeMark")();
        if (!(Valid(c) && (Word(c) & lcmon::kRunning))) {
            stopped = true;
            break;
        }
        {
            Hold g(c->md);
            if (!Valid(c)) {
                stopped = true;
                break;
            }
            for (auto kv : py::reinterpret_borrow<py::dict>(c->tt)) {
                py::handle rec = kv.second;
                if (!Truth(GetAttr(rec, refs->sIsValid)) || Truth(GetAttr(rec, refs->sIsCleanedUp)) ||
                    Truth(GetAttr(rec, refs->sIsTerminated))) {
                    continue;
                }
                py::object ce = GetAttr(rec, refs->sLcCeaseTLB);
                py::object st = GetAttr(rec, refs->sLcStaticTLB);
                py::object id = GetAttr(GetAttr(st, refs->sTaskEmblem), refs->sDtaskUID);
                // An id that has been put into one of these three lists is settled; a later change
                // of its cease state does not move it in this call.
                if (Contains(listedFW, id) || Contains(listedXT, id) || Contains(ignored, id)) continue;
                const std::size_t wi = IndexOf(waiting, id);
                const bool isWaiting = wi < py::len(waiting);
                if (ce.is_none()) {
                    // No cease record yet: this is the one condition that keeps the loop going.
                    if (!isWaiting) waiting.append(id);
                    continue;
                }
                if (!Truth(GetAttr(ce, refs->sIsValid)) || Truth(GetAttr(ce, refs->sIsDeceased)) ||
                    Truth(GetAttr(ce, refs->sIsEndingCease))) {
                    // Tasks whose cease record is invalid, deceased or already ending are not
                    // returned and not waited for any longer.
                    ignored.append(id);
                    if (isWaiting) PySequence_DelItem(waiting.ptr(), static_cast<Py_ssize_t>(wi));
                    continue;
                }
                if (isWaiting) PySequence_DelItem(waiting.ptr(), static_cast<Py_ssize_t>(wi));
                // A cease record in another state puts the task into no list. It does not prolong
                // the wait, but if others do, the next pass looks at it again and can still take
                // it.
                if (!Eq(GetAttr(ce, refs->sCeaseState), cstate_)) continue;
                (Truth(GetAttr(st, refs->sIsXTaskTLB)) ? listedXT : listedFW).append(id);
            }
        }
        if (py::len(waiting) == 0) break;
        // Tested after the scan, so a cease record that arrived during the last pause is still
        // taken into account. The warning is logged in release mode only; the rest of this branch
        // runs in either mode.
        if (steps >= maxSteps) {
            py::object text = zeqkit::TextDb::Steal(refs->texts.Get(refs->textCeaseWait.ptr())).attr("format")(py::len(waiting));
            if (bRM) refs->vlogport.attr("_LogUrgentWarning")(text, py::arg("bForce_") = true);
            // Picks up tasks whose cease record appeared between the last scan and now. They are
            // gathered under __md and updated after it is given back. They stay out of the lists
            // returned by this call.
            std::vector<py::object> late;
            {
                Hold g(c->md);
                if (Valid(c)) {
                    py::dict tt = py::reinterpret_borrow<py::dict>(c->tt);
                    for (py::handle id : waiting) {
                        if (!tt.contains(id)) continue;
                        py::object ce = GetAttr(tt[id], refs->sLcCeaseTLB);
                        if (!ce.is_none()) late.push_back(ce);
                    }
                }
            }
            for (auto& ce : late) ce.attr("UpdateCeaseState")(true);
            break;
        }
        // While the main runnable manages the shutdown, each waiting pass moves the cease alive
        // counter of the main task on. GetAliveCounter reports that counter once the mode is on,
        // so the main task does not look stuck during the wait.
        if (bM) {
            py::object mt = MainTLB(c);
            py::object ce = mt.is_none() ? py::object(py::none()) : GetAttr(mt, refs->sLcCeaseTLB);
            if (!ce.is_none()) ce.attr("IncrementCeaseAliveCounter")();
        }
        // A step that a change ended early does not count: the loop looks
        // again at once; the deadline keeps the bound in time.
        if (!Truth(refs->taskTools.attr("PauseForLcChangeMS")(kSingleStepMS, py::arg("mark_") = mark))) ++steps;
        // Frequent changes could end pause after pause early and leave the step count low. Setting
        // it to the maximum here gives the loop one more scan and then sends it into the timeout
        // branch.
        if (std::chrono::steady_clock::now() >= deadline) steps = maxSteps;
    }
    if (stopped) return noneNone;
    // The mutex was given back since the last scan, so validity is tested again before the ids are
    // resolved. Ids whose record has gone by now are skipped in SortedCease.
    Hold g(c->md);
    if (!Valid(c)) return noneNone;
    py::object xt = SortedCease(c, listedXT, sorted);
    py::object fw = SortedCease(c, listedFW, sorted);
    return py::make_tuple(fw, xt);
}

// ------------------------------------------------------------ type

PyGetSetDef kGetSet[] = {
    {"isValid", GetIsValid, nullptr, "Whether the monitor is operating (constructed, not cleaned up).", nullptr},
    {"_LcMonitorImpl__isInvalid", GetIsInvalid, nullptr, nullptr, nullptr},
    {"_isDummyMonitor", GetFalse, nullptr, "False: this is the real monitor.", nullptr},
    {"_isCsdsIdle", GetIdle, nullptr, "Whether no coordinated-shutdown bit is set.", nullptr},
    {"_isCsdsByMR", GetFlag<lcmon::kByMR>, nullptr, "Whether the main runnable offers to drive it.", nullptr},
    {"_isCsdsEnabled", GetFlag<lcmon::kMode>, nullptr, "Whether coordinated shutdown is enabled.", nullptr},
    {"_isCsdsRunning", GetFlag<lcmon::kRunning>, nullptr, "Whether coordinated shutdown runs.", nullptr},
    {"_isCsdsPreShutdownGateOpened", GetFlag<lcmon::kPreShutdownGate>, nullptr,
     "Whether the pre-shutdown gate has been opened.", nullptr},
    {"_isCsdsShutdownGateOpened", GetFlag<lcmon::kShutdownGate>, nullptr, "Whether the shutdown gate has been opened.",
     nullptr},
    {"_hpDivAC", GetPhase, nullptr, "The current shutdown phase, or None.", nullptr},
    {"_isCsdsManagedByMR", GetManagedByMR, nullptr, "Whether the main runnable drives coordinated shutdown.", nullptr},
    {"_lcMonRunPhaseFreqMS", GetRunPhaseFreq, nullptr, "Run-phase frequency of the main runnable (ms), or None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no init slot: __init__ is set as a class attribute in AddMonitorMembers. The state
// already exists by then, since MonNew creates it.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("The lifecycle monitor.")},
    {Py_tp_new, reinterpret_cast<void*>(MonNew)},
    {Py_tp_finalize, reinterpret_cast<void*>(MonFinalize)},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// A negative basic size asks Python for that many bytes on top of the base type's size, which need
// not be known here; PyObject_GetTypeData finds them. The cast comes before the minus because
// sizeof is unsigned.
PyType_Spec kSpec = {kTypeName, -static_cast<int>(sizeof(MonData)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                     kSlots};

template <typename F, typename... Extra>
void BindMethod(py::object& cls, const char* name, F&& f, const Extra&... extra) {
    // The binding library takes a function named __init__ for its own constructor.
    const char* fname = std::string_view(name) == "__init__" ? "_init__" : name;
    cls.attr(name) = zeqkit::AsMethod(zeqkit::Function(fname, std::forward<F>(f), extra...));
}
template <typename F>
void BindProperty(py::object& cls, const char* name, F&& f) {
    // The property gets a getter and no setter, so assigning to it from Python raises an
    // AttributeError.
    cls.attr(name) = zeqkit::StdAttr("builtins", "property")(zeqkit::Function(name, std::forward<F>(f)));
}
template <typename F, typename... Extra>
void BindStatic(py::object& cls, const char* name, F&& f, const Extra&... extra) {
    cls.attr(name) = zeqkit::StdAttr("builtins", "staticmethod")(
        zeqkit::Function(name, std::forward<F>(f), extra...));
}

// ------------------------------------------------------------ the monitor's members

void AddMonitorMembers(py::object& cls) {
    struct Span {
        const char* getter;
        const char* constant;
        long long ms;
    };
    // Each time span is written down once and published twice, as a class constant under its
    // mangled private name and through a static getter. Changing the constant in this row changes
    // both.
    for (Span s : {Span{"_GetPerSingleStepWaitTimespanMS", "_LcMonitorImpl__PER_SINGLE_STEP_WAIT_TIMESPAN_MS",
                        kSingleStepMS},
                   Span{"_GetPerOpenGateWaitTimespanMS", "_LcMonitorImpl__PER_OPEN_GATE_WAIT_TIMESPAN_MS", kOpenGateMS},
                   Span{"_GetPerShutdownRequestWaitTimespanMS", "_LcMonitorImpl__PER_SHUTDOWN_REQUEST_WAIT_TIMESPAN_MS",
                        kShutdownRequestMS},
                   Span{"_GetPerShutdownPhaseWaitTimespanMS", "_LcMonitorImpl__PER_SHUTDOWN_PHASE_WAIT_TIMESPAN_MS",
                        kShutdownPhaseMS},
                   Span{"_GetPerShutdownPhaseFwcWaitTimespanMS",
                        "_LcMonitorImpl__PER_SHUTDOWN_PHASE_FWC_WAIT_TIMESPAN_MS", kShutdownPhaseFwcMS}}) {
        cls.attr(s.constant) = s.ms;
        // The lambda outlives the loop, so it keeps its own copy of the number and no reference to
        // the loop variable.
        const long long ms = s.ms;
        BindStatic(cls, s.getter, [ms]() { return ms; });
    }
    // The same sum that bounds the wait in GetCeaseTLBLists.
    BindStatic(cls, "_GetPerShutdownPhaseTotalWaitTimespanMS", []() { return kShutdownPhaseMS + kShutdownPhaseFwcMS; });
    // Has to exist before the first monitor is constructed or cleaned up, since TheLcMon reads the
    // attribute without a fallback.
    cls.attr("_LcMonitorImpl__theLcMon") = py::none();

    BindMethod(cls, "__init__", &Construct, py::arg("self"), py::arg("ppass_"), py::arg("rst_"), py::arg("xhist_"));
    BindMethod(cls, "_ToString", [](py::handle) { return refs->strEmpty; });
    BindMethod(cls, "_CleanUpByOwnerRequest", &CleanUpByOwner);
    BindProperty(cls, "_isCurThreadAttachedToFW", [](py::handle self) { return IsCurThreadAttachedToFW(self); });
    BindProperty(cls, "_mainTLB", [](py::handle self) { return MainTLB(C(self.ptr())); });
    BindMethod(cls, "_ActivateCsdsByMR", &ActivateCsdsByMR, py::arg("self"), py::arg("runPhaseFreqMS_"));
    // Withdrawing the offer is the same function with None for the frequency, so both directions
    // share one path through the mutex.
    BindMethod(cls, "_LcMonitorImpl__DeactivateCsdsByMR", [](py::handle self) { ActivateCsdsByMR(self, py::none()); });
    BindMethod(cls, "_HMDivCD", &SetShutdownPhase, py::arg("self"), py::arg("sdPhase_"));
    BindMethod(cls, "_StopCoordinatedShutdown", &StopCoordinatedShutdown, py::arg("self"),
              py::arg("bDueToUnexpectedError_") = false);
    BindMethod(cls, "_OpenCoordinatedGate", &OpenCoordinatedGate, py::arg("self"), py::arg("bfLcMonState_"));
    BindMethod(cls, "_EnableCoordinatedShutdown", &EnableCoordinatedShutdown, py::arg("self"),
              py::arg("bManagedByMR_") = py::none());
    BindMethod(cls, "_GetAliveCounter", &GetAliveCounter);
    BindMethod(cls, "_Update", &Update, py::arg("self"), py::arg("tlbSum_") = py::none());
    BindMethod(cls, "_SetAgedTaskHook", &SetAgedTaskHook, py::arg("self"), py::arg("hook_"));
    BindMethod(cls, "_GetCeaseTLBLists", &GetCeaseTLBLists, py::arg("self"), py::arg("cstate_"),
              py::arg("bRSorted_") = true);
    BindMethod(cls, "_CreateTLB", &CreateTLB, py::arg("self"), py::arg("tskInst_"), py::arg("tskBadg_"),
              py::arg("xcard_"), py::arg("bUTask_"));
    BindMethod(cls, "_CreateCeaseTLB", &CreateCeaseTLB, py::arg("self"), py::arg("tskID_"), py::arg("md_"),
              py::arg("bEnding_"));
    BindMethod(cls, "_GetCurrentTLB", &GetCurrentTLB);

    // The fields, read-only, for inspection.
    BindProperty(cls, "_LcMonitorImpl__m", [](py::handle self) {
        Core* c = C(self.ptr());
        return Valid(c) ? FlagOf(Word(c)) : py::object(py::none());
    });
    BindProperty(cls, "_LcMonitorImpl__bM", [](py::handle self) {
        Core* c = C(self.ptr());
        return Valid(c) ? py::object(py::bool_(c->bM.load())) : py::object(py::none());
    });
    // GetPhase returns a new reference, so it is taken over here; borrowing it would leak one
    // reference per read.
    BindProperty(cls, "_LcMonitorImpl__cph", [](py::handle self) { return py::reinterpret_steal<py::object>(GetPhase(self.ptr(), nullptr)); });
    BindProperty(cls, "_LcMonitorImpl__rs", [](py::handle self) {
        Core* c = C(self.ptr());
        return c ? Loaded(c->rs) : py::object(py::none());
    });
    BindProperty(cls, "_LcMonitorImpl__xh", [](py::handle self) {
        Core* c = C(self.ptr());
        return c ? Loaded(c->xh) : py::object(py::none());
    });
    BindProperty(cls, "_LcMonitorImpl__tt", [](py::handle self) -> py::object {
        Core* c = C(self.ptr());
        if (!Valid(c)) return py::none();
        // The clean-up swaps the table for None under this mutex, which is why the None test below
        // is needed even after the validity test.
        Hold g(c->md);
        return c->tt.is_none() ? py::object(py::none()) : py::object(py::dict(c->tt));
    });
    BindProperty(cls, "_LcMonitorImpl__mt", [](py::handle self) { return MainTLB(C(self.ptr())); });
    // Works on an invalid monitor too and then shows None, which is what construction starts with
    // and what the clean-up leaves behind.
    BindProperty(cls, "_LcMonitorImpl__gc", [](py::handle self) -> py::object {
        Core* c = C(self.ptr());
        if (!c) return py::none();
        Hold g(c->md);
        return c->gc;
    });
}

PyObject* Interned(const char* s) { return zeqkit::Intern(s); }

}  // namespace lifemonimpl

ZEQKIT_MODULE(lifemonimpl, m) {
    using namespace lifemonimpl;
    m.doc() = "The lifecycle monitor, its task summary and aging list.";
    // Must come first: the builders and the class set-up below read their classes and names from
    // this state. A failing import throws and ends the initialisation.
    Refs& r = refs.Create();
    r.vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    r.lifemontlb = py::module_::import("_rfw.fwssys.fwcore.lc.lcmn.lifemontlb");
    py::object commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    py::object fwIntFlag = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntFlag");
    py::object bitMask = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_EBitMask");
    r.taskTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    r.taskToolsApi = zeqkit::capi::ImportTaskToolsApi();
    if (!r.taskToolsApi) throw py::error_already_set();
    r.mutexCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    r.wakePauses = zeqkit::Import("_rfw.fwssys.fwcore.ipc.tsk.taskstatus").attr("_WakePauses");
    py::object sdReq = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcSDRequest");
    py::object xstate = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifexstate", "_ELifeXState");
    py::object driver = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifexstate", "_LifeXStateDriver");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    py::object textIDs = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    r.texts.Load();
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.liferunstate", "_HCLZ");
    for (const char* n : {"_LcTLB", "_LcCeaseTLB", "_LcDynamicTLB", "_LcDummyDynamicTLB", "_ELcCeaseTLBState"}) {
        if (py::hasattr(r.lifemontlb, n)) m.attr(n) = r.lifemontlb.attr(n);
    }

    r.strEmpty = commonDefines.attr("_STR_EMPTY");
    r.preShutdown = sdReq.attr("eRPreShutdown");
    r.shutdown = sdReq.attr("eRShutdown");
    r.xsShutdownPhase = xstate.attr("eShutdownPhase");
    r.xsShutdownPassed = xstate.attr("eShutdownPassed");
    r.textCeaseWait = textIDs.attr("eLogMsg_LcMonitorImpl_TID_003");
    r.sTheLcMon = py::str("_LcMonitorImpl__theLcMon");
    // These names are looked up for many records in each cycle. Interned strings let the
    // dictionary lookup succeed by comparing pointers.
    r.sIsValid = Interned("isValid");
    r.sIsCleanedUp = Interned("isCleanedUp");
    r.sLcStaticTLB = Interned("lcStaticTLB");
    r.sTaskEmblem = Interned("taskEmblem");
    r.sIsCoreMain = Interned("isCoreMain");
    r.sIsXTaskTLB = Interned("isXTaskTLB");
    r.sIsTerminatedAfterStart = Interned("isTerminatedAfterStart");
    r.sTaskInstance = Interned("_taskInstance");
    r.sUpdateTLB = Interned("_UpdateTLB");
    r.sLsaReportStr = Interned("lsaReportStr_");
    r.sLcDynamicTLB = Interned("lcDynamicTLB");
    r.sIsRunning = Interned("isRunning");
    r.sLcCeaseTLB = Interned("lcCeaseTLB");
    r.sCeaseAliveCounter = Interned("ceaseAliveCounter");
    r.sAliveCounter = Interned("aliveCounter");
    r.sCleanUp = Interned("CleanUp");
    r.sIsTerminated = Interned("isTerminated");
    r.sDtaskUID = Interned("dtaskUID");
    r.sDtaskName = Interned("dtaskName");
    r.sIsDeceased = Interned("_isDeceased");
    r.sIsEndingCease = Interned("_isEndingCease");
    r.sCeaseState = Interned("ceaseState");
    r.sStopWatch = Interned("stopWatch");
    r.sStartTicks = Interned("startTimeTicksUS");
    r.sThreadUID = Interned("threadUID");

    // The helper classes are built before the monitor type, because the flag class becomes one of
    // its attributes and Construct makes its aging list from gcCls.
    r.summaryCls = BuildSummary(m);
    r.gcItemCls = BuildGCItem(m);
    r.gcCls = BuildGC(m);
    r.flagCls = BuildStateFlag(m, fwIntFlag, bitMask);

    // The driver class serves in three places that have to agree: as the base of the new type, as
    // the source of tp_new in MonNew, and as the __init__ that Construct calls.
    r.baseType = reinterpret_cast<PyTypeObject*>(driver.ptr());
    r.baseInit = driver.attr("__init__");
    py::tuple bases = py::make_tuple(driver);
    PyObject* t = PyType_FromModuleAndSpec(m.ptr(), &kSpec, bases.ptr());
    if (!t) throw py::error_already_set();
    // The new reference from the type creation stays with the module state, and cls below takes
    // one of its own. The raw pointer used by the type data lookups thus remains valid after cls
    // is gone.
    r.type = reinterpret_cast<PyTypeObject*>(t);
    py::object cls = py::reinterpret_borrow<py::object>(t);
    cls.attr("__qualname__") = "_LcMonitorImpl";
    cls.attr("_ELcMonStateFlag") = r.flagCls;
    AddMonitorMembers(cls);

    // The table is filled completely before it is published, so an importer cannot see a missing
    // entry. It lives inside the module state because importers keep using its address.
    refs->api.version = zeqkit::capi::kLifeMonImplApiVersion;
    refs->api.IsValid = &ApiIsValid;
    refs->api.StateWord = &ApiStateWord;
    refs->api.Phase = &ApiPhase;
    refs->api.MainRunEnded = &ApiMainRunEnded;
    refs->api.MainRunOver = &ApiMainRunOver;
    refs->api.monitorType = r.type;
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::capi::kLifeMonImplApiName) < 0) throw py::error_already_set();
    m.attr("_LcMonitorImpl") = cls;
    m.attr("_TlbSummary") = r.summaryCls;
    m.attr("_LcMonGCItem") = r.gcItemCls;
    m.attr("_LcMonGC") = r.gcCls;
}
