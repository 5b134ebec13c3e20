// Abstract framework task (_AbsCoreTask): what every framework task holds,
// whatever drives it: identity, state machine, error object, task-state
// mutex, host thread, user-task connection, the execution record and the
// two lifecycle time-limit barriers; the state queries, the identity and
// execution-record properties, the start/stop/join/self-check templates,
// the state requests and the hand-offs to the lifecycle-proxy client, the
// protected accessors, the dynamic-barrier update and the clean-up.
//
// The derived classes live in other libraries (and tests derive in Python),
// so every hook of the derived class (_isInvalid, _tdMtx, _daprofile, ...)
// is looked up on the object at each call.
//
// Hot paths (state queries, identity, execution record, run number, barrier
// update) are written against the C API: one look-up of the derived hook by
// interned name, one slot read, one delegated call; no text, no formatting.
// The execution-record fields are plain slots: each read and write is one
// reference swap that the free-threaded interpreter makes safe, so a reader
// on another thread sees the old or the new value, and a reader racing the
// clean-up sees None. The base takes a lock only in _GetTaskXPhase and
// _GetTaskApiContext (the derived class's data mutex).
//
// The module publishes these operations for a task already found valid as
// its native table _CAPI (capi/coretask.hpp): a framework task module that
// knows its own validity builds its class's table on them.
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/coretask.hpp>
#include <zeqkit/capi/lifemontlb.hpp>
#include <zeqkit/capi/taskstatus.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/memberset.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <climits>

#include <atomic>
#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

constexpr const char* kLifeMonTLB = "_rfw.fwssys.fwcore.lc.lcmn.lifemontlb";

struct Refs {
    zeqkit::Slot mst, tst, tb, te, dht, uc, sr, xrn, abm, dtlb, ctlb, tcid, tphid, ptcid, al;
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    // Interned names.
    PyObject *sIsInvalid, *sTdMtx, *sGetStateID, *sIsAlive, *sIsDontCare, *sIsDummyTLB, *sUpdateDynTLB,
        *sCeaseState, *sIsNone, *sXrNumber, *sTaskConfig, *sAliasName;
    PyObject* kwUpdate;  // ("euRNumber_", "xphaseID_", "tskState_", "bCleanedUp_")
    // Members.
    PyObject *xphNA, *ctxDontCare, *scrNA, *scrStop, *bmNA, *stInit;
    // Every member of the phase, API-context and self-check enumerations:
    // the values of the record slots the task's own thread reads per message.
    zeqkit::MemberSet xphAll, ctxAll, scrAll;
    PyObject* minusOne;
    PyObject* one;
    PyObject* predNames[zeqkit::capi::tpred::kCount];  // interned, in predicate order
    // The status holder's predicates, through the C getter its class holds
    // under each name (by name once the class holds anything else).
    zeqkit::KeptGetter predReads[zeqkit::capi::tpred::kCount];
    // _ELcCeaseTLBState.eNone, resolved at the first use (the barrier module
    // is reached at call time).
    std::atomic<PyObject*> ceaseNone{nullptr};
    std::atomic<PyObject*> lifeMonMod{nullptr};
    // The status holder's state read (taskstatus loads after this module).
    zeqkit::LoadedApi<zeqkit::capi::TaskStatusApi> statusApi{zeqkit::capi::kTaskStatusApiKey};
    // The classes that find the base's own dHThrd (the host thread the
    // holder's read asks for is then the slot dht).
    zeqkit::KeptOnClasses hostKept;
    // The monitor records' table once their module is loaded (after this one).
    zeqkit::LoadedApi<zeqkit::capi::LifeMonTlbApi> tlbApi{zeqkit::capi::kLifeMonTlbApiKey};
    // Thin rest.
    py::object pcFaultHandler, iCoreTask, lifeProxyClient, taskTools, override_;
    py::object pcSetLifeProxy, pcSelfCheck, hmpkustz, hmpkuslf, hmpkba;
    zeqkit::TextDb text;
};
zeqkit::ModuleState<Refs> refs;

// The derived class's _isInvalid, read on every message by each sender of
// its own task: through the C getter the class holds, remembered by the
// class's version tag (no type look-up per read: a look-up that misses the
// interpreter's type cache takes its one lock, which all senders would then
// share); a replaced member, or a class of other getters, by name.
zeqkit::KeptGetter* const isInvalidRead = new zeqkit::KeptGetter;  // kept, like the descriptors it remembers

// -1 error, 1 invalid, 0 valid: the derived class's _isInvalid.
int IsInvalid(PyObject* self) {
    Ref v(isInvalidRead->Get(self));
    if (!v) return -1;
    return PyObject_IsTrue(v.get());
}

// The status holder, the host thread and the emblem, which every sender
// asks of its receiver's task (and the first two of the dispatcher's) on
// every message: read without the task's lock (Slot::PeekAnnounced, or in
// place under hazard::WithHeld), so the senders of independent pairs do not wait
// on each other at the dispatcher's task, nor a sender on its receiver.
// Python cannot write their slots; the setters and this module's writes go
// through PutSlot.
bool Announced(const zeqkit::Slot& sl) { return &sl == &refs->tst || &sl == &refs->dht || &sl == &refs->tb; }

// The enumeration whose members a record slot holds (null: any value).
const zeqkit::MemberSet* MembersOf(const zeqkit::Slot& sl) {
    if (&sl == &refs->tphid) return &refs->xphAll;
    if (&sl == &refs->tcid || &sl == &refs->ptcid) return &refs->ctxAll;
    if (&sl == &refs->sr) return &refs->scrAll;
    return nullptr;
}

// The slot's value; an empty slot (construction stopped early) reads None.
PyObject* GetSlot(const zeqkit::Slot& sl, PyObject* self) {
    if (Announced(sl)) {
        PyObject* v = sl.PeekAnnounced(self);
        return v ? v : Py_NewRef(Py_None);
    }
    if (const zeqkit::MemberSet* all = MembersOf(sl)) return zeqkit::GetMemberOrNone(sl, self, *all);
    PyObject* v = sl.Get(self);
    if (v) return v;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    return Py_NewRef(Py_None);
}

// obj.name of the object in a slot; None when the slot holds None.
PyObject* AttrOfSlot(const zeqkit::Slot& sl, PyObject* self, PyObject* name) {
    Ref o(GetSlot(sl, self));
    if (!o) return nullptr;
    if (o.get() == Py_None) return o.release();
    return PyObject_GetAttr(o.get(), name);
}

// The holder's state read of a task the caller holds, made on the values in
// place (TaskStatusApi::PeekState, pred as there): the holder and the host
// thread are borrowed while the task is announced, so a sender's read of
// its receiver's state (and of the dispatcher's) writes to no object that
// other senders read. -2 where it is read through the holder as before.
int PeekHeld(PyObject* self, const zeqkit::capi::TaskStatusApi* api, int pred) {
    if (!refs->hostKept.Kept(Py_TYPE(self), 0) || api->PeekKept(pred) != 1) return -2;  // may look up: before
    return zeqkit::hazard::WithHeld(self, [&]() noexcept {
        PyObject* const tst = refs->tst.Borrow(self);
        return tst ? api->PeekState(tst, self, refs->dht.Borrow(self), pred) : -2;
    });
}

// The state predicate name of the status holder in the slot tst (pred: its
// place among the predicates, -1 for another name); None when the slot holds
// None.
PyObject* StateOfSlot(PyObject* self, PyObject* name, int pred) {
    const zeqkit::capi::TaskStatusApi* api = pred >= 0 ? refs->statusApi.Get() : nullptr;
    if (api)
        if (const int v = PeekHeld(self, api, pred); v >= 0) return zeqkit::Bool(v == 1);
    Ref o(GetSlot(refs->tst, self));
    if (!o) return nullptr;
    if (o.get() == Py_None) return o.release();
    if (pred < 0) return PyObject_GetAttr(o.get(), name);
    // the holder's read of this task, which self holds
    if (api) return api->QueryOf(o.get(), pred, self);
    return refs->predReads[pred].Get(o.get());
}
int PredOf(PyObject* name) {
    for (int i = 0; i < zeqkit::capi::tpred::kCount; ++i)
        if (refs->predNames[i] == name) return i;
    return -1;
}

PyObject* CeaseNone() {
    PyObject* n = refs->ceaseNone.load(std::memory_order_acquire);
    if (n) return n;
    PyObject* mod = zeqkit::LateModule(refs->lifeMonMod, kLifeMonTLB);
    if (!mod) return nullptr;
    Ref e(PyObject_GetAttrString(mod, "_ELcCeaseTLBState"));
    if (!e) return nullptr;
    n = PyObject_GetAttrString(e.get(), "eNone");
    if (!n) return nullptr;
    PyObject* expected = nullptr;
    if (!refs->ceaseNone.compare_exchange_strong(expected, n, std::memory_order_acq_rel)) {
        Py_DECREF(n);
        return expected;
    }
    return n;  // kept for the life of the process
}

// ------------------------------------------------------------- state queries

// A guarded query of the state holder; the closure is the interned name.
PyObject* StateQuery(PyObject* self, void* closure) {
    const int inv = IsInvalid(self);
    if (inv < 0) return nullptr;
    if (inv) Py_RETURN_FALSE;
    PyObject* const name = static_cast<PyObject*>(closure);
    return StateOfSlot(self, name, PredOf(name));
}
// A guarded query of the emblem.
PyObject* EmblemQuery(PyObject* self, void* closure) {
    const int inv = IsInvalid(self);
    if (inv < 0) return nullptr;
    if (inv) Py_RETURN_FALSE;
    return AttrOfSlot(refs->tb, self, static_cast<PyObject*>(closure));
}
// A guarded query of the emblem whose neutral answer is None.
PyObject* EmblemValue(PyObject* self, void* closure) {
    const int inv = IsInvalid(self);
    if (inv < 0) return nullptr;
    if (inv) Py_RETURN_NONE;
    return AttrOfSlot(refs->tb, self, static_cast<PyObject*>(closure));
}

PyObject* PAlive(PyObject* self, void*) {
    Ref thrd(GetSlot(refs->dht, self));
    if (!thrd) return nullptr;
    if (thrd.get() == Py_None) Py_RETURN_FALSE;
    Ref tst(GetSlot(refs->tst, self));
    if (!tst) return nullptr;
    if (tst.get() != Py_None) {
        Ref st(PyObject_CallMethodNoArgs(tst.get(), refs->sGetStateID));
        if (!st) return nullptr;
    }
    Ref r(PyObject_CallMethodNoArgs(thrd.get(), refs->sIsAlive));
    if (!r) return nullptr;
    const int t = PyObject_IsTrue(r.get());
    return t < 0 ? nullptr : zeqkit::Bool(t == 1);
}

PyObject* PIsValid(PyObject* self, void*) {
    const int inv = IsInvalid(self);
    return inv < 0 ? nullptr : zeqkit::Bool(inv == 0);
}

// A task's cease record is None until its cease mode begins, and every
// sender asks it of its receiver's task and of the dispatcher's on every
// message: None is seen by one atomic read of the slot's pointer (the
// object's lock is taken only for a record, whose reference the read needs).
PyObject* PCeaseState(PyObject* self, void*) {
    if (refs->ctlb.IsNone(self)) {
        PyObject* n = CeaseNone();
        return n ? Py_NewRef(n) : nullptr;
    }
    Ref c(GetSlot(refs->ctlb, self));
    if (!c) return nullptr;
    if (c.get() == Py_None) {
        PyObject* n = CeaseNone();
        return n ? Py_NewRef(n) : nullptr;
    }
    return PyObject_GetAttr(c.get(), refs->sCeaseState);
}

PyObject* PIsInLcCeaseMode(PyObject* self, void*) {
    if (refs->ctlb.IsNone(self)) Py_RETURN_FALSE;  // no record: as PCeaseState
    Ref c(GetSlot(refs->ctlb, self));
    if (!c) return nullptr;
    if (c.get() == Py_None) Py_RETURN_FALSE;
    Ref st(PyObject_GetAttr(c.get(), refs->sCeaseState));
    if (!st) return nullptr;
    Ref n(PyObject_GetAttr(st.get(), refs->sIsNone));
    if (!n) return nullptr;
    const int t = PyObject_IsTrue(n.get());
    return t < 0 ? nullptr : zeqkit::Bool(t == 0);
}

// --------------------------------------------- identity and execution record

// dtaskStatusID of a valid task; own: read on the task's own host thread
// while it runs (see TaskStatusApi::OwnStateID), its liveness not probed.
PyObject* StatusIDRead(PyObject* self, bool own) {
    Ref tst(GetSlot(refs->tst, self));
    if (!tst) return nullptr;
    if (tst.get() == Py_None) Py_RETURN_NONE;
    if (const zeqkit::capi::TaskStatusApi* api = refs->statusApi.Get())
        return own ? api->OwnStateID(tst.get()) : api->StateIDOf(tst.get(), self);
    return PyObject_CallMethodNoArgs(tst.get(), refs->sGetStateID);
}
PyObject* StatusIDOfValid(PyObject* self) { return StatusIDRead(self, false); }
PyObject* KeptStatusIDOfValid(PyObject* self, int own) {
    const zeqkit::capi::TaskStatusApi* api = refs->statusApi.Get();
    if (!api) return nullptr;
    if (!own) {
        if (const int v = PeekHeld(self, api, -1); v >= 0) return api->stateMembers[v];
    } else if (api->PeekKept(-1) == 1) {
        // The host thread's read (every step) on the holder's values in
        // place, the holder borrowed while the task is announced (as
        // OwnQueryOfTask): no count written on a holder another thread made.
        const int v = zeqkit::hazard::WithHeld(self, [&]() noexcept {
            PyObject* const tst = refs->tst.Borrow(self);
            return tst ? api->OwnPeekState(tst, self, -1) : -2;
        });
        if (v >= 0) return api->stateMembers[v];
    }
    Ref tst(GetSlot(refs->tst, self));
    if (!tst) return nullptr;
    if (tst.get() == Py_None) return Py_None;
    return api->KeptStateIDOf(tst.get(), self, own);
}
PyObject* OwnStatusIDOfValid(PyObject* self) { return StatusIDRead(self, true); }
// A predicate of a valid task read on its own host thread while it runs:
// the holder's own read (TaskStatusApi::OwnQuery), which asks a replaced
// member by its name; no holder answers false, as the member does.
int OwnQueryOfValid(PyObject* self, int pred) {
    if (pred < 0 || pred >= zeqkit::capi::tpred::kCount) {
        PyErr_SetString(PyExc_IndexError, "no such task-state predicate");
        return -1;
    }
    Ref tst(GetSlot(refs->tst, self));
    if (!tst) return -1;
    if (tst.get() == Py_None) return 0;
    if (const zeqkit::capi::TaskStatusApi* api = refs->statusApi.Get()) return api->OwnQuery(tst.get(), pred);
    Ref v(PyObject_GetAttr(tst.get(), refs->predNames[pred]));
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// The same read for the task's own host thread (every send asks whether
// the sender runs): first on the holder's values in place, with no
// reference taken (the task is announced, its status holder read borrowed),
// else through the holder as above.
int OwnQueryOfTask(PyObject* self, int pred) {
    const int inv = IsInvalid(self);
    if (inv != 0) return inv < 0 ? -1 : 0;
    const zeqkit::capi::TaskStatusApi* api = refs->statusApi.Get();
    if (api && pred >= 0 && pred < zeqkit::capi::tpred::kCount && api->PeekKept(pred) == 1) {
        const int v = zeqkit::hazard::WithHeld(self, [&]() noexcept {
            PyObject* const tst = refs->tst.Borrow(self);
            return tst ? api->OwnPeekState(tst, self, pred) : -2;
        });
        if (v >= 0) return v;
    }
    return OwnQueryOfValid(self, pred);
}

PyObject* PDtaskStatusID(PyObject* self, void*) {
    const int inv = IsInvalid(self);
    if (inv < 0) return nullptr;
    if (inv) Py_RETURN_NONE;
    return StatusIDOfValid(self);
}

PyObject* PSendOperator(PyObject* self, void*) {
    const int inv = IsInvalid(self);
    if (inv < 0) return nullptr;
    if (inv) Py_RETURN_NONE;
    return Py_NewRef(self);
}

// A slot written: 0, or -1 with an error set.
int PutSlot(PyObject* self, const zeqkit::Slot& sl, PyObject* v) {
    if (!Announced(sl)) return sl.Set(self, v);
    sl.SetForHeld(self, v);
    return 0;
}
// A slot read as it stands (closure: the Slot).
PyObject* PSlot(PyObject* self, void* closure) { return GetSlot(*static_cast<zeqkit::Slot*>(closure), self); }
// A slot written unchecked.
int PSlotSet(PyObject* self, PyObject* v, void* closure) {
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    return PutSlot(self, *static_cast<zeqkit::Slot*>(closure), v);
}

// The alias of the user task a connection leads to (the one its user gave,
// else the generated one); None without one. Read once, when the
// connection is set: texts about the task name it by this alias.
PyObject* AliasOfConn(PyObject* conn) {
    if (conn == Py_None) Py_RETURN_NONE;
    PyObject* cfg = nullptr;
    if (PyObject_GetOptionalAttr(conn, refs->sTaskConfig, &cfg) < 0) return nullptr;
    if (!cfg || cfg == Py_None) {
        Py_XDECREF(cfg);
        Py_RETURN_NONE;
    }
    PyObject* alias = nullptr;
    const int got = PyObject_GetOptionalAttr(cfg, refs->sAliasName, &alias);
    Py_DECREF(cfg);
    if (got < 0) return nullptr;
    if (!alias || !PyUnicode_Check(alias)) {
        Py_XDECREF(alias);
        Py_RETURN_NONE;
    }
    return alias;
}

// _utConn: the connection, and with it the alias of its user task.
int PUtConnSet(PyObject* self, PyObject* v, void*) {
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    Ref alias(AliasOfConn(v));
    if (!alias) return -1;
    if (refs->uc.Set(self, v) < 0) return -1;
    return refs->al.Set(self, alias.get());
}

// xrNumber: the derived class's _xrNumber (the framework task replaces it).
PyObject* PXrNumber(PyObject* self, void*) { return PyObject_GetAttr(self, refs->sXrNumber); }

// _ETaskApiContextID.__dict__["isDontCare"] at load: a member of the
// context enumeration is answered by identity while its class still holds
// that property (remembered by the class's version tag); anything else, or
// a replaced property, is asked by the name.
zeqkit::KeptOnClasses ctxKept;
PyTypeObject* ctxType = nullptr;

int IsDontCareCtx(PyObject* ctx) {
    if (Py_TYPE(ctx) == ctxType && ctxKept.Kept(ctxType, 0)) return ctx == refs->ctxDontCare ? 1 : 0;
    Ref dc(PyObject_GetAttr(ctx, refs->sIsDontCare));
    return dc ? PyObject_IsTrue(dc.get()) : -1;
}

// The API context with one level of recall: the previous context while the
// current one is eDontCare.
PyObject* ReadApiCtx(PyObject* self) {
    Ref cur(GetSlot(refs->tcid, self));
    if (!cur) return nullptr;
    if (cur.get() != Py_None) {
        const int t = IsDontCareCtx(cur.get());
        if (t < 0) return nullptr;
        if (!t) return cur.release();
        return GetSlot(refs->ptcid, self);
    }
    return cur.release();
}

// The _tskApiCtx setter rule: the current context becomes the previous one.
// Both writes in one critical section of the task (the one each assignment
// takes), the previous slot first, as a reader without the lock expects:
// the current slot's reference moves over to it as it is (no count written:
// the contexts are members every task's steps set), and the reference the
// previous slot held is given back after the section.
int SetApiCtx(PyObject* self, PyObject* v) {
    const zeqkit::Slot* const kCur[] = {&refs->tcid};
    PyObject* oldPrev = nullptr;
    zeqkit::Slot::ReadMany(self, kCur, 1, [&](PyObject* const* c) {
        oldPrev = refs->ptcid.ExchangeHeld(self, c[0] ? c[0] : Py_None);  // None is immortal: no reference to take
        refs->tcid.ExchangeHeld(self, Py_NewRef(v));  // answers c[0], whose reference the previous slot took
        return 0;
    });
    Py_XDECREF(oldPrev);
    return 0;
}

PyObject* PApiCtx(PyObject* self, void*) { return ReadApiCtx(self); }
int PApiCtxSet(PyObject* self, PyObject* v, void*) {
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    return SetApiCtx(self, v);
}

// Reads a record field (the phase slot, or the API context for null) of a
// valid task under its data mutex md (None: without). A mutex that refuses
// the take was cleaned up with the task: the answer of an invalid task.
PyObject* ReadUnderMd(PyObject* self, const zeqkit::Slot* sl, PyObject* md) {
    auto read = [self, sl] { return sl ? GetSlot(*sl, self) : ReadApiCtx(self); };
    if (md == Py_None) return read();
    PyObject* res = nullptr;
    switch (zeqkit::WithMutex(refs->lockApi, md, [&] { res = read(); })) {
        case zeqkit::Under::kRan:
            return res;
        case zeqkit::Under::kUnheld:
            return Py_NewRef(sl ? refs->xphNA : refs->ctxDontCare);
        case zeqkit::Under::kError:
            break;
    }
    Py_XDECREF(res);
    return nullptr;
}

// Reads a record field under the derived class's data mutex.
PyObject* ReadUnderTdMtx(PyObject* self, const zeqkit::Slot* sl, PyObject* neutral) {
    const int inv = IsInvalid(self);
    if (inv < 0) return nullptr;
    if (inv) return Py_NewRef(neutral);
    Ref md(PyObject_GetAttr(self, refs->sTdMtx));
    if (!md) return nullptr;
    return ReadUnderMd(self, sl, md.get());
}

PyObject* MGetTaskXPhase(PyObject* self, PyObject*) { return ReadUnderTdMtx(self, &refs->tphid, refs->xphNA); }
PyObject* MGetTaskApiContext(PyObject* self, PyObject*) { return ReadUnderTdMtx(self, nullptr, refs->ctxDontCare); }
PyObject* PTaskXPhase(PyObject* self, void*) { return MGetTaskXPhase(self, nullptr); }
PyObject* PTaskApiContext(PyObject* self, void*) { return MGetTaskApiContext(self, nullptr); }

// ------------------------------------------------------ dynamic-barrier update

int ReportToTlb(PyObject* tlb, PyObject* eu, PyObject* xph, PyObject* tst, PyObject* clean);

// Copies the given values (null: unchanged) into the dynamic barrier; the
// placeholder record and a missing barrier are left alone.
int UpdateDynTLB(PyObject* self, PyObject* eu, PyObject* xph, PyObject* tst, PyObject* clean) {
    Ref tlb(GetSlot(refs->dtlb, self));
    if (!tlb) return -1;
    return ReportToTlb(tlb.get(), eu, xph, tst, clean);
}

// The report of UpdateDynTLB to the barrier tlb (None: no barrier).
int ReportToTlb(PyObject* tlb, PyObject* eu, PyObject* xph, PyObject* tst, PyObject* clean) {
    if (tlb == Py_None) return 0;
    // A record of the monitor's own class reports natively.
    const zeqkit::capi::LifeMonTlbApi* api = refs->tlbApi.Found();  // twice a run cycle: no look-up once found
    if (!api) api = refs->tlbApi.Get();
    if (api) {
        // A phase alone (the report of every phase set) through the table's own entry for it.
        const bool phaseOnly = xph && !eu && !tst && !clean;
        const int done = phaseOnly ? api->UpdatePhase(tlb, xph) : api->Update(tlb, eu, xph, tst, clean);
        if (done != 0) return done < 0 ? -1 : 0;
    }
    Ref dummy(PyObject_GetAttr(tlb, refs->sIsDummyTLB));
    if (!dummy) return -1;
    const int d = PyObject_IsTrue(dummy.get());
    if (d < 0) return -1;
    if (d) return 0;
    // A method call without a bound-method object: once per phase change and run cycle.
    PyObject* args[5] = {tlb, eu ? eu : Py_None, xph ? xph : Py_None, tst ? tst : Py_None,
                         clean ? clean : Py_None};
    Ref r(PyObject_VectorcallMethod(refs->sUpdateDynTLB, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, refs->kwUpdate));
    return r ? 0 : -1;
}

PyObject* MUpdateDynTLB(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[4];
    if (!zeqkit::BindArgs("__UpdateDynTLB", {"euRNumber_", "xphaseID_", "tskState_", "bCleanedUp_"}, 0, args,
                          nargsf, kwnames, a))
        return nullptr;
    if (UpdateDynTLB(self, a[0], a[1], a[2], a[3]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ----------------------------------------------------------- execution record

// The phase stored (the write an assignment makes) and the dynamic barrier
// read in one critical section of the task instead of one each: a phase is
// set twice a run cycle. A new reference to the barrier (None: none).
PyObject* StorePhaseTakeTlb(PyObject* self, PyObject* xphaseID_) {
    const zeqkit::Slot* const kTlb[] = {&refs->dtlb};
    PyObject* old = nullptr;
    PyObject* tlb = nullptr;
    zeqkit::Slot::ReadMany(self, kTlb, 1, [&](PyObject* const* v) {
        old = refs->tphid.ExchangeHeld(self, Py_NewRef(xphaseID_));
        tlb = Py_XNewRef(v[0]);
        return 0;
    });
    Py_XDECREF(old);  // after the section, as an assignment gives it back
    return tlb ? tlb : Py_NewRef(Py_None);
}

// The phase and, unless null, the run number in one report.
int SetXPhaseReported(PyObject* self, PyObject* xphaseID_, PyObject* eu) {
    const Ref tlb(StorePhaseTakeTlb(self, xphaseID_));
    return ReportToTlb(tlb.get(), eu, xphaseID_, nullptr, nullptr);
}

int SetXPhaseOfValid(PyObject* self, PyObject* xphaseID_) { return SetXPhaseReported(self, xphaseID_, nullptr); }

// The phase set only when it changes: the same member (by identity) is
// neither written again nor reported to the dynamic barrier again (the
// write that put it there reported it).
int SetXPhaseOnChangeOfValid(PyObject* self, PyObject* xphaseID_) {
    if (refs->tphid.Borrow(self) == xphaseID_) return 0;  // compared only
    return SetXPhaseOfValid(self, xphaseID_) < 0 ? -1 : 1;
}

PyObject* MSetTaskXPhase(PyObject* self, PyObject* xphaseID_) {
    const int inv = IsInvalid(self);
    if (inv < 0) return nullptr;
    if (inv) Py_RETURN_NONE;
    if (SetXPhaseOfValid(self, xphaseID_) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* MSetTaskApiContext(PyObject* self, PyObject* eApiCtxID_) {
    const int inv = IsInvalid(self);
    if (inv < 0) return nullptr;
    if (inv) Py_RETURN_NONE;
    if (SetApiCtx(self, eApiCtxID_) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* MSetFwApiBookmark(PyObject* self, PyObject* bm) {
    const int inv = IsInvalid(self);
    if (inv < 0) return nullptr;
    if (inv) Py_RETURN_NONE;
    if (refs->abm.Set(self, bm) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Adds 1 to the run number (an unbounded integer) of a valid task on its
// own thread; reported is set when the new number is to be reported.
PyObject* IncEuRNumberOf(PyObject* self, bool& reported) {
    reported = false;
    // The common case, a number of an exact int within the native range, is
    // read, counted and written in one critical section of the task (once a
    // run cycle); any other value as below.
    const zeqkit::Slot* const kXrn[] = {&refs->xrn};
    PyObject* old = nullptr;
    PyObject* counted = nullptr;
    const int quick = zeqkit::Slot::ReadMany(self, kXrn, 1, [&](PyObject* const* v) {
        if (!v[0] || !PyLong_CheckExact(v[0])) return 0;
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v[0], &overflow);
        if (overflow != 0 || x == LLONG_MAX) return 0;  // beyond: counted as an unbounded int below
        counted = PyLong_FromLongLong(x + 1);
        if (!counted) return -1;
        old = refs->xrn.ExchangeHeld(self, Py_NewRef(counted));
        return 1;
    });
    Py_XDECREF(old);  // after the section, as an assignment gives it back
    if (quick < 0) return nullptr;
    if (quick > 0) {
        reported = true;
        return counted;
    }
    Ref n(GetSlot(refs->xrn, self));
    if (!n) return nullptr;
    // A clean-up racing the increment has emptied the record: neutral answer.
    if (n.get() == Py_None) return Py_NewRef(refs->minusOne);
    Ref next(PyNumber_Add(n.get(), refs->one));
    if (!next) return nullptr;
    if (refs->xrn.Set(self, next.get()) < 0) return nullptr;
    reported = true;
    return next.release();
}

PyObject* IncEuRNumberOfValid(PyObject* self) {
    bool report = false;
    Ref next(IncEuRNumberOf(self, report));
    if (!next || !report) return next.release();
    if (UpdateDynTLB(self, next.get(), nullptr, nullptr, nullptr) < 0) return nullptr;
    return next.release();
}

// The count without its report: None when nothing is to be reported (the
// record emptied by a clean-up), else the new number.
PyObject* IncEuRNumberUnreportedOfValid(PyObject* self) {
    bool report = false;
    PyObject* next = IncEuRNumberOf(self, report);
    if (!next || report) return next;
    Py_DECREF(next);
    Py_RETURN_NONE;
}

// The phase (unless null) and the run number in one report.
int SetXPhaseAndEuOfValid(PyObject* self, PyObject* xphaseID_, PyObject* eu) {
    if (xphaseID_) return SetXPhaseReported(self, xphaseID_, eu);
    return UpdateDynTLB(self, eu, nullptr, nullptr, nullptr);
}

PyObject* MIncEuRNumber(PyObject* self, PyObject*) {
    const int inv = IsInvalid(self);
    if (inv < 0) return nullptr;
    if (inv) return Py_NewRef(refs->minusOne);
    return IncEuRNumberOfValid(self);
}

// ------------------------------------------------------------ native table

PyObject* QueryOfValid(PyObject* self, int pred) {
    if (pred < 0 || pred >= zeqkit::capi::tpred::kCount) {
        PyErr_SetString(PyExc_IndexError, "no such task-state predicate");
        return nullptr;
    }
    return StateOfSlot(self, refs->predNames[pred], pred);
}
PyObject* ApiContextOfValid(PyObject* self, PyObject* md) { return ReadUnderMd(self, nullptr, md); }
PyObject* XPhaseOfValid(PyObject* self, PyObject* md) { return ReadUnderMd(self, &refs->tphid, md); }
// Both records as the two reads above answer them, in one hold of md.
int ApiContextAndXPhaseOfValid(PyObject* self, PyObject* md, PyObject** ctx, PyObject** phase) {
    *ctx = *phase = nullptr;
    auto read = [&] {
        *ctx = ReadApiCtx(self);
        if (*ctx) *phase = GetSlot(refs->tphid, self);
    };
    zeqkit::Under taken = zeqkit::Under::kRan;
    if (md == Py_None)
        read();
    else
        taken = zeqkit::WithMutex(refs->lockApi, md, read);
    if (taken == zeqkit::Under::kUnheld) {
        *ctx = Py_NewRef(refs->ctxDontCare);
        *phase = Py_NewRef(refs->xphNA);
        return 0;
    }
    if (taken == zeqkit::Under::kRan && *ctx && *phase) return 0;
    Py_CLEAR(*ctx);
    Py_CLEAR(*phase);
    return -1;
}

bool NoCeaseRecordOf(PyObject* self) { return refs->ctlb.IsNone(self); }
bool NoEmblemOf(PyObject* self) { return refs->tb.IsNone(self); }

zeqkit::capi::AbsCoreTaskApi kApi{zeqkit::capi::kAbsCoreTaskApiVersion, &QueryOfValid, &StatusIDOfValid,
                                  &ApiContextOfValid, &XPhaseOfValid, &SetXPhaseOfValid, &SetApiCtx,
                                  &IncEuRNumberOfValid, &OwnStatusIDOfValid, &OwnQueryOfValid,
                                  &ApiContextAndXPhaseOfValid, &SetXPhaseOnChangeOfValid,
                                  &IncEuRNumberUnreportedOfValid, &SetXPhaseAndEuOfValid, &OwnQueryOfTask,
                                  &NoCeaseRecordOf, &KeptStatusIDOfValid, &NoEmblemOf};

// ------------------------------------------------------------ member tables

// Getsets; the closures of the delegating queries (interned names) and of
// the slot accessors (Slot pointers) are filled at load.
PyGetSetDef kGetSets[] = {
    {"isAlive", PAlive, nullptr, nullptr, nullptr},
    {"isStarted", StateQuery, nullptr, nullptr, nullptr},
    {"isPendingRun", StateQuery, nullptr, nullptr, nullptr},
    {"isRunning", StateQuery, nullptr, nullptr, nullptr},
    {"isDone", StateQuery, nullptr, nullptr, nullptr},
    {"isCanceled", StateQuery, nullptr, nullptr, nullptr},
    {"isFailed", StateQuery, nullptr, nullptr, nullptr},
    {"isTerminating", StateQuery, nullptr, nullptr, nullptr},
    {"isTerminated", StateQuery, nullptr, nullptr, nullptr},
    {"isStopping", StateQuery, nullptr, nullptr, nullptr},
    {"isCanceling", StateQuery, nullptr, nullptr, nullptr},
    {"isPendingStopRequest", StateQuery, nullptr, nullptr, nullptr},
    {"isPendingCancelRequest", StateQuery, nullptr, nullptr, nullptr},
    {"isValid", PIsValid, nullptr, nullptr, nullptr},
    {"isCoreMain", EmblemQuery, nullptr, nullptr, nullptr},
    {"isEnclosingPyThread", EmblemQuery, nullptr, nullptr, nullptr},
    {"isEnclosingStartupThread", EmblemQuery, nullptr, nullptr, nullptr},
    {"isAutoEnclosed", EmblemQuery, nullptr, nullptr, nullptr},
    {"isInLcCeaseMode", PIsInLcCeaseMode, nullptr, nullptr, nullptr},
    {"isCCoreThread", EmblemQuery, nullptr, nullptr, nullptr},
    {"dtaskUID", EmblemValue, nullptr, nullptr, nullptr},
    {"threadUID", EmblemValue, nullptr, nullptr, nullptr},
    {"threadNID", EmblemValue, nullptr, nullptr, nullptr},
    {"taskEmblem", PSlot, nullptr, nullptr, nullptr},
    {"dHThrd", PSlot, nullptr, nullptr, nullptr},
    {"xrNumber", PXrNumber, nullptr, nullptr, nullptr},
    {"taskXPhase", PTaskXPhase, nullptr, nullptr, nullptr},
    {"taskApiContext", PTaskApiContext, nullptr, nullptr, nullptr},
    {"fwApiBookmarkID", PSlot, nullptr, nullptr, nullptr},
    {"ceaseTLBState", PCeaseState, nullptr, nullptr, nullptr},
    {"lcDynamicTLB", PSlot, nullptr, nullptr, nullptr},
    {"lcCeaseTLB", PSlot, nullptr, nullptr, nullptr},
    {"isAborting", StateQuery, nullptr, nullptr, nullptr},
    {"dtaskName", EmblemValue, nullptr, nullptr, nullptr},
    {"dtaskStatusID", PDtaskStatusID, nullptr, nullptr, nullptr},
    {"taskError", PSlot, nullptr, nullptr, nullptr},
    {"sendOperator", PSendOperator, nullptr, nullptr, nullptr},
    {"_isCoreThread", EmblemQuery, nullptr, nullptr, nullptr},
    {"_isAlive", PAlive, nullptr, nullptr, nullptr},
    {"_tstMtx", PSlot, PSlotSet, nullptr, nullptr},
    {"_xrNumber", PSlot, nullptr, nullptr, nullptr},
    {"_utConn", PSlot, PUtConnSet, nullptr, nullptr},
    {"dtaskAlias", PSlot, nullptr, "The alias of the user task this task drives (None for a framework task).",
     nullptr},
    {"_tskState", PSlot, PSlotSet, nullptr, nullptr},
    {"_tskXPhase", PSlot, PSlotSet, nullptr, nullptr},
    {"_tskApiCtx", PApiCtx, PApiCtxSet, nullptr, nullptr},
    {"_tskBadge", PSlot, PSlotSet, nullptr, nullptr},
    {"_tskError", PSlot, PSlotSet, nullptr, nullptr},
    {"_dHThrd", PSlot, PSlotSet, nullptr, nullptr},
    {"_xrNum", PSlot, PSlotSet, nullptr, nullptr},
    {"_fwapiBM", PSlot, PSlotSet, nullptr, nullptr},
    {"_lcDynTLB", PSlot, PSlotSet, nullptr, nullptr},
    {"_lcCeaseTLB", PSlot, PSlotSet, nullptr, nullptr},
    {"_selfCheckResult", PSlot, PSlotSet, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slot behind each slot accessor.
zeqkit::Slot* SlotOf(const std::string& n) {
    if (n == "taskEmblem" || n == "_tskBadge") return &refs->tb;
    if (n == "dHThrd" || n == "_dHThrd") return &refs->dht;
    if (n == "fwApiBookmarkID" || n == "_fwapiBM") return &refs->abm;
    if (n == "lcDynamicTLB" || n == "_lcDynTLB") return &refs->dtlb;
    if (n == "lcCeaseTLB" || n == "_lcCeaseTLB") return &refs->ctlb;
    if (n == "taskError" || n == "_tskError") return &refs->te;
    if (n == "_tstMtx") return &refs->mst;
    if (n == "_xrNumber" || n == "_xrNum") return &refs->xrn;
    if (n == "_utConn") return &refs->uc;
    if (n == "dtaskAlias") return &refs->al;
    if (n == "_tskState") return &refs->tst;
    if (n == "_tskXPhase") return &refs->tphid;
    if (n == "_selfCheckResult") return &refs->sr;
    return nullptr;
}

PyMethodDef kMethods[] = {
    {"_GetTaskXPhase", MGetTaskXPhase, METH_NOARGS, "The execution phase, read under the data mutex."},
    {"_GetTaskApiContext", MGetTaskApiContext, METH_NOARGS, "The API context, read under the data mutex."},
    {"_SetTaskXPhase", MSetTaskXPhase, METH_O, "Stores the execution phase and updates the dynamic barrier."},
    {"_SetTaskApiContext", MSetTaskApiContext, METH_O, "Stores the API context (the previous one is kept)."},
    {"_SetFwApiBookmark", MSetFwApiBookmark, METH_O, "Stores the API bookmark."},
    {"_IncEuRNumber", MIncEuRNumber, METH_NOARGS, "Adds 1 to the run number and updates the dynamic barrier."},
    {"_AbsCoreTask__UpdateDynTLB", ZEQ_FASTCALL(MUpdateDynTLB), METH_FASTCALL | METH_KEYWORDS,
     "Copies the given values into the dynamic barrier."},
    {nullptr, nullptr, 0, nullptr},
};

// --------------------------------------------------------------- thin rest

py::object Get(py::handle self, const zeqkit::Slot& sl) {
    PyObject* v = GetSlot(sl, self.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}
void Put(py::handle self, const zeqkit::Slot& sl, py::handle v) {
    if (PutSlot(self.ptr(), sl, v.ptr()) < 0) throw py::error_already_set();
}
bool Inv(py::handle self) {
    const int r = IsInvalid(self.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
void UpdDyn(py::handle self, PyObject* eu, PyObject* xph, PyObject* tst, PyObject* clean) {
    if (UpdateDynTLB(self.ptr(), eu, xph, tst, clean) < 0) throw py::error_already_set();
}
py::object DynTLBClass() {
    PyObject* mod = zeqkit::LateModule(refs->lifeMonMod, kLifeMonTLB);
    if (!mod) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(mod).attr("_LcDynamicTLB");
}
// Auto-enclosed tasks and plain callable-target threads get no monitor record.
bool IsExempt(py::handle self) {
    if (zeqkit::Truth(self.attr("isAutoEnclosed"))) return true;
    py::object emblem = Get(self, refs->tb);
    return !emblem.is_none() && zeqkit::Truth(emblem.attr("isCCoreThread"));
}

py::object CreateLcTLB(py::handle self) {
    py::object tlb = Get(self, refs->dtlb);
    if (!tlb.is_none()) return tlb;
    if (IsExempt(self)) {
        tlb = DynTLBClass().attr("_GetDummyTLB")();
        Put(self, refs->dtlb, tlb);
        return tlb;
    }
    if (!zeqkit::Truth(self.attr("isRunning"))) return py::none();
    py::object emblem = Get(self, refs->tb);
    tlb = DynTLBClass().attr("_CreateTLB")(self, emblem, self.attr("xCard"), emblem.attr("isDrivingXTask"));
    Put(self, refs->dtlb, tlb);
    if (!tlb.is_none()) {
        py::object eu = self.attr("xrNumber"), xph = self.attr("taskXPhase"), st = self.attr("dtaskStatusID");
        UpdDyn(self, eu.ptr(), xph.ptr(), st.ptr(), nullptr);
    }
    return tlb;
}

py::object CreateLcCeaseTLB(py::handle self, py::object md_, py::object bEnding_) {
    py::object dyn = Get(self, refs->dtlb);
    if (dyn.is_none()) return Get(self, refs->ctlb);
    py::object c = Get(self, refs->ctlb);
    if (!c.is_none()) return c;
    if (IsExempt(self)) return py::none();
    c = dyn.attr("_CreateCeaseTLB")(md_, bEnding_);
    Put(self, refs->ctlb, c);
    return c;
}

py::object SelfCheckTask(py::handle self) {
    if (Inv(self)) return py::reinterpret_borrow<py::object>(refs->scrStop);
    py::object r = Get(self, refs->sr);
    if (zeqkit::Truth(r.attr("_isScrNOK"))) return r;
    py::object p = refs->pcSelfCheck(self);
    if (zeqkit::Truth(p.attr("_isScrNOK"))) {
        Put(self, refs->sr, p);
        return p;
    }
    if (!zeqkit::Truth(refs->taskTools.attr("IsCurPyThread")(self.attr("dHThrd")))) return r;
    if (!zeqkit::Truth(self.attr("isStarted"))) return r;
    py::object d = self.attr("_PcSelfCheck")();
    Put(self, refs->sr, d);
    return d;
}

py::object SetGetTaskStatus(py::handle self, py::object newSt_) {
    if (Inv(self)) return py::reinterpret_borrow<py::object>(refs->stInit);
    py::object res = Get(self, refs->tst).attr("_SetGetStateID")(newSt_);
    UpdDyn(self, nullptr, nullptr, res.ptr(), nullptr);
    return res;
}

py::object ToString(py::handle self) {
    py::object clsName = py::type::handle_of(self).attr("__name__");
    if (Inv(self)) return clsName;
    py::object emblem = Get(self, refs->tb);
    py::object tst = Get(self, refs->tst);
    return refs->text.Str("eLogMsg_AbsTask_TID_001")
        .attr("format")(clsName, emblem.is_none() ? py::object(py::none()) : emblem.attr("ToString")(),
                        self.attr("isRunning"), tst.is_none() ? py::object(py::none()) : tst.attr("ToString")());
}

void CleanUp(py::handle self) {
    if (!Get(self, refs->tst).is_none()) {
        UpdDyn(self, nullptr, nullptr, nullptr, Py_True);
        refs->pcFaultHandler.attr("_CleanUp")(self);
    }
    for (const zeqkit::Slot* sl : {&refs->xrn, &refs->uc, &refs->al, &refs->dht, &refs->abm, &refs->dtlb})
        Put(self, *sl, py::none());
    if (SetApiCtx(self.ptr(), Py_None) < 0) throw py::error_already_set();
    Put(self, refs->tphid, py::none());
    Put(self, refs->ctlb, py::none());
    for (const zeqkit::Slot* sl : {&refs->tst, &refs->te, &refs->tb, &refs->mst}) {
        py::object v = Get(self, *sl);
        if (v.is_none()) continue;
        v.attr("CleanUp")();
        Put(self, *sl, py::none());
    }
    Put(self, refs->ptcid, py::none());
}

void Init(py::handle self) {
    refs->pcFaultHandler.attr("__init__")(self);
    refs->iCoreTask.attr("__init__")(self);
    for (const zeqkit::Slot* sl :
         {&refs->tb, &refs->te, &refs->uc, &refs->al, &refs->tst, &refs->mst, &refs->dht, &refs->ctlb, &refs->dtlb})
        Put(self, *sl, py::none());
    Put(self, refs->sr, py::handle(refs->scrNA));
    Put(self, refs->abm, py::handle(refs->bmNA));
    Put(self, refs->xrn, py::handle(refs->minusOne));
    Put(self, refs->tcid, py::handle(refs->ctxDontCare));
    Put(self, refs->ptcid, py::handle(refs->ctxDontCare));
    Put(self, refs->tphid, py::handle(refs->xphNA));
}

// The members in their declaration order; the class namespace is laid out
// in this order first, and the members written against the C API take
// their places once the class exists.
const char* const kOrder[] = {
    "__init__", "__str__",
    "isAlive", "isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled", "isFailed", "isTerminating",
    "isTerminated", "isStopping", "isCanceling", "isPendingStopRequest", "isPendingCancelRequest", "isValid",
    "isCoreMain", "isCurrentTask", "isErrorFree", "isEnclosingPyThread", "isEnclosingStartupThread",
    "isAutoStartEnclHThrdEnabled", "isAutoEnclosed", "isInLcCeaseMode", "isCCoreThread",
    "isErrorHandlingAvailable", "dtaskUID",
    "daprofile", "threadUID", "threadNID", "taskEmblem", "dHThrd", "dxUnit", "xCard", "xrNumber", "taskXPhase",
    "taskApiContext", "fwApiBookmarkID", "ceaseTLBState", "lcDynamicTLB", "lcCeaseTLB",
    "CreateLcTLB", "CreateLcCeaseTLB", "GetLcCompID", "StartTask", "StopTask", "JoinTask", "SelfCheckTask",
    "_SetTaskXPhase", "_SetTaskApiContext", "_SetFwApiBookmark", "_PcSetLifeProxy",
    "isAborting", "dtaskName", "dtaskStatusID", "taskError", "sendOperator", "_isCoreThread", "_isAlive",
    "_tstMtx", "_xrNumber", "_utConn", "dtaskAlias",
    "_GetTaskXPhase", "_GetTaskApiContext", "_ToString", "_IncEuRNumber", "_SelfCheckTask", "_SetGetTaskStatus",
    "_CheckSetTaskStatus", "_CheckNotifyLcFailure", "_HandleXcp",
    "_tskState", "_tskXPhase", "_tskApiCtx", "_tskBadge", "_tskError", "_dHThrd", "_xrNum", "_fwapiBM",
    "_lcDynTLB", "_lcCeaseTLB", "_selfCheckResult", "_CleanUp", "__UpdateDynTLB",
};

bool IsOverride(const std::string& n) {
    for (const char* o : {"_GetTaskXPhase", "_GetTaskApiContext", "_ToString", "_IncEuRNumber", "_SelfCheckTask",
                          "_SetGetTaskStatus", "_CheckSetTaskStatus", "_CheckNotifyLcFailure", "_HandleXcp",
                          "_PcSetLifeProxy", "_CleanUp"})
        if (n == o) return true;
    return false;
}

void DefineClass(py::module_& m) {
    ClassBuilder b(m, "_AbsCoreTask", py::make_tuple(refs->pcFaultHandler, refs->iCoreTask));
    b.Slots({"__mst", "__tst", "__tb", "__te", "__dht", "__uc", "__sr", "__xrn", "__abm", "__dtlb", "__ctlb",
             "__tcid", "__tphid", "__ptcid", "__al"});
    for (const char* n : kOrder) b.Attr(n, py::none());

    b.Method("__init__", &Init);
    b.Method("__str__", [](py::handle self) { return self.attr("ToString")(); });
    auto prop = [&b](const char* name, auto f) { b.Property(name, f); };
    prop("isCurrentTask", [](py::handle self) {
        return !Inv(self) && zeqkit::Truth(refs->taskTools.attr("IsCurPyThread")(self.attr("dHThrd")));
    });
    prop("isErrorFree", [](py::handle self) {
        if (Inv(self)) return false;
        py::object te = Get(self, refs->te);
        return !te.is_none() && zeqkit::Truth(te.attr("isErrorFree"));
    });
    prop("isAutoStartEnclHThrdEnabled", [](py::handle self) -> py::object {
        if (Inv(self)) return py::bool_(false);
        return self.attr("_isAutoStartEnclHThrdEnabled");
    });
    prop("isErrorHandlingAvailable", [](py::handle self) {
        if (Inv(self)) return false;
        py::object e = Get(self, refs->tb);
        return !e.is_none() && !zeqkit::Truth(e.attr("isCCoreThread"));
    });
    prop("daprofile", [](py::handle self) -> py::object {
        return Inv(self) ? py::object(py::none()) : self.attr("_daprofile");
    });
    prop("dxUnit", [](py::handle self) { return self.attr("_dxUnit"); });
    prop("xCard", [](py::handle self) { return self.attr("_xcard"); });

    b.Method("CreateLcTLB", &CreateLcTLB);
    b.Method("CreateLcCeaseTLB", &CreateLcCeaseTLB, py::arg("self"), py::arg("md_"), py::arg("bEnding_"));
    b.Method("GetLcCompID", [](py::handle self) { return self.attr("_GetLcCompID")(); });
    b.Method(
        "StartTask",
        [](py::handle self, py::object semStart_, py::object tskOpPCheck_, py::object curTask_) -> py::object {
            if (Inv(self)) return py::bool_(false);
            return self.attr("_StartTask")(py::arg("semStart_") = semStart_, py::arg("tskOpPCheck_") = tskOpPCheck_,
                                           py::arg("curTask_") = curTask_);
        },
        py::arg("self"), py::arg("semStart_") = py::none(), py::arg("tskOpPCheck_") = py::none(),
        py::arg("curTask_") = py::none());
    b.Method(
        "StopTask",
        [](py::handle self, py::object bCancel_, py::object semStop_, py::object tskOpPCheck_,
           py::object curTask_) -> py::object {
            if (Inv(self)) return py::bool_(false);
            return self.attr("_StopTask")(py::arg("bCancel_") = bCancel_, py::arg("semStop_") = semStop_,
                                          py::arg("tskOpPCheck_") = tskOpPCheck_, py::arg("curTask_") = curTask_);
        },
        py::arg("self"), py::arg("bCancel_") = false, py::arg("semStop_") = py::none(),
        py::arg("tskOpPCheck_") = py::none(), py::arg("curTask_") = py::none());
    b.Method(
        "JoinTask",
        [](py::handle self, py::object timeout_, py::object tskOpPCheck_, py::object curTask_) -> py::object {
            if (Inv(self)) return py::bool_(false);
            return self.attr("_JoinTask")(py::arg("timeout_") = timeout_, py::arg("tskOpPCheck_") = tskOpPCheck_,
                                          py::arg("curTask_") = curTask_);
        },
        py::arg("self"), py::arg("timeout_") = py::none(), py::arg("tskOpPCheck_") = py::none(),
        py::arg("curTask_") = py::none());
    b.Method("SelfCheckTask", [](py::handle self) -> py::object {
        if (Inv(self)) return py::bool_(false);
        return self.attr("_SelfCheckTask")();
    });
    b.Method(
        "_PcSetLifeProxy",
        [](py::handle self, py::object lcPxy_, py::object bForceUnset_) {
            refs->pcSetLifeProxy(self, lcPxy_, py::arg("bForceUnset_") = bForceUnset_);
            if (zeqkit::Truth(self.attr("_PcIsLifeProxySet")())) self.attr("_PropagateLifeProxy")();
        },
        py::arg("self"), py::arg("lcPxy_"), py::arg("bForceUnset_") = false);
    b.Method("_ToString", &ToString);
    b.Method("_SelfCheckTask", &SelfCheckTask);
    b.Method("_SetGetTaskStatus", &SetGetTaskStatus, py::arg("self"), py::arg("newSt_"));
    b.Method(
        "_CheckSetTaskStatus",
        [](py::handle self, py::object newState_, py::object bSetOnly_) {
            // A vectorcall with kept keyword names: the request runs on the
            // starting task's own thread, where a keyword call's list and
            // names would take allocator pages of their own.
            PyObject* a[] = {self.ptr(), newState_.ptr(), bSetOnly_.ptr()};
            return zeqkit::Own(PyObject_Vectorcall(refs->hmpkustz.ptr(), a, 2, ZEQ_KWNAMES("bSetOnly_")));
        },
        py::arg("self"), py::arg("newState_"), py::arg("bSetOnly_") = false);
    b.Method("_CheckNotifyLcFailure", [](py::handle self) { return refs->hmpkuslf(self); });
    b.Method(
        "_HandleXcp",
        [](py::handle self, py::object xcp_, py::object bCaughtByApiXtor_) {
            PyObject* a[] = {self.ptr(), xcp_.ptr(), bCaughtByApiXtor_.ptr()};
            return zeqkit::Own(PyObject_Vectorcall(refs->hmpkba.ptr(), a, 2, ZEQ_KWNAMES("bCaughtByApiXtor_")));
        },
        py::arg("self"), py::arg("xcp_"), py::arg("bCaughtByApiXtor_") = true);
    b.Method("_CleanUp", &CleanUp);
    py::object cls = b.Build();

    const char* slots[] = {"mst", "tst", "tb", "te", "dht", "uc", "sr", "xrn", "abm", "dtlb", "ctlb", "tcid",
                           "tphid", "ptcid", "al"};
    zeqkit::Slot* bound[] = {&refs->mst,  &refs->tst,  &refs->tb,   &refs->te,   &refs->dht,
                             &refs->uc,   &refs->sr,   &refs->xrn,  &refs->abm,  &refs->dtlb,
                             &refs->ctlb, &refs->tcid, &refs->tphid, &refs->ptcid, &refs->al};
    // The slots read without the task's lock are written by this module only.
    for (const char* n : {"_AbsCoreTask__tst", "_AbsCoreTask__dht", "_AbsCoreTask__tb"})
        zeqkit::MakeSlotReadOnly(cls.ptr(), n);
    for (std::size_t i = 0; i < std::size(slots); ++i) bound[i]->Bind(cls.ptr(), std::string("_AbsCoreTask__") + slots[i]);

    for (PyGetSetDef* d = kGetSets; d->name; ++d) {
        const std::string n = d->name;
        if (d->get == StateQuery || d->get == EmblemQuery || d->get == EmblemValue)
            d->closure = zeqkit::Intern(n == "_isCoreThread" ? "isCoreThread" : n.c_str());
        else if (d->get == PSlot)
            d->closure = SlotOf(n);
    }
    zeqkit::AddGetSets(cls.ptr(), kGetSets);
    static const char* const kHost[] = {"dHThrd"};
    refs->hostKept.Bind(reinterpret_cast<PyTypeObject*>(cls.ptr()), kHost, 1);
    zeqkit::AddMethods(cls.ptr(), kMethods);

    // The replacing operations carry the override marker.
    for (const char* n : kOrder) {
        const std::string mn = b.Mangle(n);
        if (!IsOverride(mn)) continue;
        cls.attr(mn.c_str()) = refs->override_(cls.attr("__dict__")[mn.c_str()]);
    }
}

}  // namespace

ZEQKIT_MODULE(acoretask, m) {
    m.doc() = "The abstract framework task.";
    Refs& r = refs.Create();
    using zeqkit::ImportFrom;
    r.lockApi = zeqkit::ImportLockResApi();
    if (!r.lockApi) throw py::error_already_set();
    r.pcFaultHandler = ImportFrom(m, "_rfw.fwssys.fwerrh.pcfaulthandler", "_PcFaultHandler");
    r.iCoreTask = ImportFrom(m, "_rfw.fwssys.assys.ifs.ifcoretask", "_ICoreTask");
    r.lifeProxyClient = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxyclient", "_LifeProxyClient");
    r.override_ = zeqkit::OverrideMarker();
    zeqkit::LateOverrideName(m);
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    r.taskTools = ImportFrom(m, tt, "_TaskTools");
    py::object scrID = ImportFrom(m, tt, "_ETaskSelfCheckResultID");
    py::object bmID = ImportFrom(m, tt, "_EFwApiBookmarkID");
    py::object ctxID = ImportFrom(m, tt, "_ETaskApiContextID");
    py::object xphID = ImportFrom(m, tt, "_ETaskXPhaseID");
    py::object taskStatus = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus");
    r.text.Load();
    m.attr("_ECoreTextID") = r.text.Ids();
    m.attr("_CoreTDbEngine") = r.text.Engine();

    r.pcSetLifeProxy = r.lifeProxyClient.attr("_PcSetLifeProxy");
    r.pcSelfCheck = r.lifeProxyClient.attr("_PcSelfCheck");
    r.hmpkustz = r.lifeProxyClient.attr("_HMPKUSTZ");
    r.hmpkuslf = r.lifeProxyClient.attr("_HMPKUSLF");
    r.hmpkba = r.lifeProxyClient.attr("_HMPKBA");

    using zeqkit::Intern;
    r.sIsInvalid = Intern("_isInvalid");
    isInvalidRead->Bind(r.sIsInvalid);
    r.sTdMtx = Intern("_tdMtx");
    r.sGetStateID = Intern("_GetStateID");
    r.sIsAlive = Intern("is_alive");
    r.sIsDontCare = Intern("isDontCare");
    r.sIsDummyTLB = Intern("_isDummyTLB");
    r.sUpdateDynTLB = Intern("_UpdateDynTLB");
    r.sCeaseState = Intern("ceaseState");
    r.sIsNone = Intern("_isNone");
    r.sXrNumber = Intern("_xrNumber");
    r.sTaskConfig = Intern("_taskConfig");
    r.sAliasName = Intern("aliasName");
    r.kwUpdate = zeqkit::Keep(py::make_tuple("euRNumber_", "xphaseID_", "tskState_", "bCleanedUp_"));
    r.xphNA = zeqkit::Keep(xphID.attr("eNA"));
    r.ctxDontCare = zeqkit::Keep(ctxID.attr("eDontCare"));
    ctxType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(ctxID));
    static const char* const ctxNames[] = {"isDontCare"};
    ctxKept.Bind(ctxType, ctxNames, 1);
    r.xphAll.LoadAll(xphID);
    r.ctxAll.LoadAll(ctxID);
    r.scrAll.LoadAll(scrID);
    r.scrNA = zeqkit::Keep(scrID.attr("eScrNA"));
    r.scrStop = zeqkit::Keep(scrID.attr("eScrStop"));
    r.bmNA = zeqkit::Keep(bmID.attr("eNA"));
    r.stInit = zeqkit::Keep(taskStatus.attr("_EState").attr("eInitialized"));
    r.minusOne = zeqkit::Keep(py::int_(-1));
    r.one = zeqkit::Keep(py::int_(1));
    for (int i = 0; i < zeqkit::capi::tpred::kCount; ++i) {
        r.predNames[i] = Intern(zeqkit::capi::tpred::kNames[i]);
        r.predReads[i].Bind(r.predNames[i]);
    }
    DefineClass(m);
    if (zeqkit::PublishApi(m.ptr(), &kApi, zeqkit::capi::kAbsCoreTaskApiName) < 0) throw py::error_already_set();
}
