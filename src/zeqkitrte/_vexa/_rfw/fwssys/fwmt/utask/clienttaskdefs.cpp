// Definitions of the user task: its execution state _EUTaskXState and its
// mirror _UTaskMirror.
//
// The mirror is what the agent, the user task, the connection and the
// framework task share of one user task: the links to agent, connection and
// configuration, the alias name, the name and unique id the driving task
// reported, the mirrored execution state, the compound id, the task-owned
// data and the last self-check result.
//
// Its state is native, in a capsule held by the private slot __l: the
// mirror's own re-entrant lock (an object lock, inner to the connection's
// data mutex: the connection updates the mirror while holding that mutex,
// never the reverse; while it is held nothing calls into the connection,
// the agent or user code) and one field per value. Writers take the lock;
// readers take none: each reference is read as a whole (zeqkit::AtomicRef)
// and the execution state is one atomic integer, so the per-cycle state
// queries of the user task cost one atomic load each.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/atomicref.hpp>
#include <zeqkit/capi/clienttaskdefs.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <stdexcept>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

constexpr int kXsCount = 9;
constexpr const char* kXsNames[kXsCount] = {"eUTInitialized", "eUTPendingRun", "eUTRunning",
                                            "eUTDone",        "eUTCanceled",   "eUTFailed",
                                            "eUTStopping",    "eUTCanceling",  "eUTAborting"};
enum Xs { kInit = 0, kPending, kRunning, kDone, kCanceled, kFailed, kStopping, kCanceling, kAborting };

struct MirrorState : zeqkit::NativeState {
    // Writers only; an object lock.
    zeqkit::ReentrantLock lock{zeqkit::LockRank::kObject, "_UTaskMirror"};
    zeqkit::AtomicRef aa, cc, cfg, an, tn, tid, cuid, ud, scr;
    std::atomic<int> xs{-1};  // mirrored execution state, -1 for none
    std::atomic<bool> bRc{false}, bS{false};
    bool udSerialised = false;  // under the lock, with ud
};

struct Refs {
    py::object xsCls;
    PyObject* xs[kXsCount] = {};
    py::object eState;          // _TaskStatus._EState
    py::object compoundTUID;
    py::object serDes;          // _SerDes
    py::object scrNA;           // _ETaskSelfCheckResultID.eScrNA
    py::object absInit;         // _AbsSlotsObject.__init__
    PyObject* sIsUTConnected = nullptr;
    zeqkit::StateSlot<MirrorState> state;
};
zeqkit::ModuleState<Refs> refs;

// ------------------------------------------------------------ _EUTaskXState

int XsValue(py::handle s) { return py::int_(py::reinterpret_borrow<py::object>(s)).cast<int>(); }

py::object FromTaskState(py::handle state_) {
    if (!zeqkit::IsInstance(state_, refs->eState)) return py::none();
    const int v = XsValue(state_);
    int x;
    if (v >= 0 && v <= 5) x = v;
    else if (v == 6 || v == 9) x = kStopping;
    else if (v == 7 || v == 8) x = kCanceling;
    else if (v >= 10 && v <= 16) x = kAborting;
    else return py::none();
    return py::reinterpret_borrow<py::object>(refs->xs[x]);
}

py::object DefineXState(py::module_& m) {
    ClassBuilder b(m, "_EUTaskXState", py::make_tuple(m.attr("_FwIntEnum")));
    for (int i = 0; i < kXsCount; ++i) b.Attr(kXsNames[i], py::int_(i));
    b.Property("isUtStarted", [](py::handle s) { return XsValue(s) > kInit; });
    static constexpr struct {
        const char* name;
        int value;
    } kIs[] = {{"isUtPendingRun", kPending}, {"isUtRunning", kRunning},     {"isUtDone", kDone},
               {"isUtCanceled", kCanceled},  {"isUtFailed", kFailed},       {"isUtStopping", kStopping},
               {"isUtCanceling", kCanceling}, {"isUtAborting", kAborting}};
    for (const auto& q : kIs) {
        const int v = q.value;
        b.Property(q.name, [v](py::handle s) { return XsValue(s) == v; });
    }
    b.Static("_FromTaskState", [](py::object state_) { return FromTaskState(state_); }, py::arg("state_"));
    py::object cls = b.Build({zeqkit::StdAttr("enum", "unique")});
    for (int i = 0; i < kXsCount; ++i) refs->xs[i] = zeqkit::Keep(cls.attr(kXsNames[i]));
    refs->xsCls = cls;
    return cls;
}

// ------------------------------------------------------------ mirror: reads

// Borrowed: a getset of the class checked the object; every state it had
// lives as long as it does.
MirrorState* St(PyObject* self) { return refs->state.BorrowOwned(self); }

PyObject* LoadOrNone(zeqkit::AtomicRef& r) {
    PyObject* p = r.Load();
    return p ? p : Py_NewRef(Py_None);
}

enum MirrorQuery {
    mIsConnected, mIsStarted, mIsDone, mIsCanceled, mIsFailed, mIsCanceling, mIsAborting, mIsStopping,
    mTaskName, mTaskUID, mProfile, mConn, mAgent, mIsRc, mXState, mAlias, mCompUID, mSelfCheck,
};

PyObject* Get(PyObject* self, void* closure) {
    MirrorState* st = St(self);
    const auto q = static_cast<MirrorQuery>(reinterpret_cast<intptr_t>(closure));
    if (!st) {
        PyErr_SetString(PyExc_AttributeError, "_UTaskMirror object is not initialised");
        return nullptr;
    }
    const int xs = st->xs.load(std::memory_order_acquire);
    switch (q) {
        case mIsConnected: {
            // The connection's own query by its interned name. The connection
            // class may later offer a native path through a table on its class.
            Ref cc(st->cc.Load());
            if (!cc) return zeqkit::Bool(false);
            const int t = zeqkit::AttrTruth(cc.get(), refs->sIsUTConnected);
            return t < 0 ? nullptr : zeqkit::Bool(t == 1);
        }
        case mIsStarted: return zeqkit::Bool(xs > kInit);
        case mIsDone: return zeqkit::Bool(xs == kDone);
        case mIsCanceled: return zeqkit::Bool(xs == kCanceled);
        case mIsFailed: return zeqkit::Bool(xs == kFailed);
        case mIsCanceling: return zeqkit::Bool(xs == kCanceling);
        case mIsAborting: return zeqkit::Bool(xs == kAborting);
        case mIsStopping: return zeqkit::Bool(xs == kStopping || xs == kCanceling);
        case mTaskName: {
            PyObject* tn = st->tn.Load();
            return tn ? tn : LoadOrNone(st->an);
        }
        case mTaskUID: return LoadOrNone(st->tid);
        case mProfile: return LoadOrNone(st->cfg);
        case mConn: return LoadOrNone(st->cc);
        case mAgent: return LoadOrNone(st->aa);
        case mIsRc: return zeqkit::Bool(st->bRc.load(std::memory_order_acquire));
        case mXState: return xs < 0 ? Py_NewRef(Py_None) : Py_NewRef(refs->xs[xs]);
        case mAlias: return LoadOrNone(st->an);
        case mCompUID: return LoadOrNone(st->cuid);
        case mSelfCheck: return LoadOrNone(st->scr);
    }
    return Py_NewRef(Py_None);
}

// ------------------------------------------------------------ mirror: writes

// Runs body under the mirror's lock (a writer). The take waits without
// limit only for another writer's few stores; it fails only on a lock that
// was closed, which the mirror never does. What the body replaces goes into
// the scope's Olds and is released after the lock is given back, so no
// interpreter code (a replaced object's finaliser) runs under the lock.
struct Olds {
    Ref r[3];
    int n = 0;
    void Swap(zeqkit::AtomicRef& field, PyObject* v) { r[n++] = Ref(field.Exchange(v)); }
};

template <typename F>
void Locked(MirrorState& st, F&& body) {
    Olds olds;
    {
        zeqkit::ReentrantGuard g(st.lock);
        if (!g.held()) throw std::runtime_error("the mirror's lock could not be taken");
        body(olds);
    }
}

MirrorState& StOrRaise(py::handle self) {
    MirrorState* st = refs->state.BorrowOrRaise(self.ptr());
    if (!st) throw py::error_already_set();
    return *st;
}

// The setters of the alias name, the compound id (kept once, only a
// CompoundTUID) and the self-check result; the closure names the field.
int Set(PyObject* self, PyObject* v, void* closure) {
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    const auto q = static_cast<MirrorQuery>(reinterpret_cast<intptr_t>(closure));
    return zeqkit::GuardStatus([&] {
        MirrorState& st = StOrRaise(self);
        if (q == mCompUID && !zeqkit::IsInstance(v, refs->compoundTUID)) return;
        Locked(st, [&](Olds& o) {
            if (q == mCompUID) (void)st.cuid.SetIfEmpty(v);
            else o.Swap(q == mAlias ? st.an : st.scr, v);
        });
    });
}

#define ZEQ_MQ(q) reinterpret_cast<void*>(static_cast<intptr_t>(q))
PyGetSetDef g_getSets[] = {
    {"_mrTaskCompUID", Get, Set, nullptr, ZEQ_MQ(mCompUID)},
    {"mrAliasName", Get, Set, nullptr, ZEQ_MQ(mAlias)},
    {"mrIsConnected", Get, nullptr, nullptr, ZEQ_MQ(mIsConnected)},
    {"mrIsStarted", Get, nullptr, nullptr, ZEQ_MQ(mIsStarted)},
    {"mrIsDone", Get, nullptr, nullptr, ZEQ_MQ(mIsDone)},
    {"mrIsCanceled", Get, nullptr, nullptr, ZEQ_MQ(mIsCanceled)},
    {"mrIsFailed", Get, nullptr, nullptr, ZEQ_MQ(mIsFailed)},
    {"mrIsCanceling", Get, nullptr, nullptr, ZEQ_MQ(mIsCanceling)},
    {"mrIsAborting", Get, nullptr, nullptr, ZEQ_MQ(mIsAborting)},
    {"mrIsStopping", Get, nullptr, nullptr, ZEQ_MQ(mIsStopping)},
    {"mrUTaskName", Get, nullptr, nullptr, ZEQ_MQ(mTaskName)},
    {"mrUTaskUID", Get, nullptr, nullptr, ZEQ_MQ(mTaskUID)},
    {"mrUTaskProfile", Get, nullptr, nullptr, ZEQ_MQ(mProfile)},
    {"mrUTConn", Get, nullptr, nullptr, ZEQ_MQ(mConn)},
    {"mrUTAgent", Get, nullptr, nullptr, ZEQ_MQ(mAgent)},
    {"mrIsRcTaskMirror", Get, nullptr, nullptr, ZEQ_MQ(mIsRc)},
    {"_mrUTaskXState", Get, nullptr, nullptr, ZEQ_MQ(mXState)},
    {"_mrSelfCheckResult", Get, Set, nullptr, ZEQ_MQ(mSelfCheck)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void Init(py::handle self, py::handle aa_, py::handle xtCfg_, py::handle aliasName_, py::handle bRcTM_) {
    // A repeated __init__ never replaces the live state.
    if (refs->state.Borrow(self.ptr())) return;
    refs->absInit(self);
    auto* fresh = new MirrorState();
    fresh->aa.Store(aa_.ptr());
    fresh->cfg.Store(xtCfg_.ptr());
    fresh->an.Store(aliasName_.ptr());
    fresh->bRc.store(zeqkit::Truth(bRcTM_), std::memory_order_release);
    fresh->scr.Store(refs->scrNA.ptr());
    MirrorState* st = refs->state.Install(self.ptr(), fresh);
    if (!st) throw py::error_already_set();
    st->valid.store(true, std::memory_order_release);
}

void UpdateConn(py::handle self, py::handle cc_, py::handle aa_, py::handle bSyncTask_) {
    MirrorState& st = StOrRaise(self);
    const bool sync = zeqkit::Truth(bSyncTask_);
    Locked(st, [&](Olds& o) {
        o.Swap(st.cc, cc_.ptr());
        o.Swap(st.aa, aa_.ptr());
        st.bS.store(sync, std::memory_order_release);
    });
}

void UpdateTaskStatus(py::handle self, py::handle xtState_, py::handle bDetach_) {
    MirrorState& st = StOrRaise(self);
    int xs = -1;
    if (zeqkit::IsInstance(xtState_, refs->xsCls)) xs = XsValue(xtState_);
    const bool detach = zeqkit::Truth(bDetach_);
    Locked(st, [&](Olds& o) {
        st.xs.store(xs, std::memory_order_release);
        if (detach) {
            o.Swap(st.aa, nullptr);
            o.Swap(st.cc, nullptr);
        }
    });
}

void UpdateTaskID(py::handle self, py::handle taskUID_, py::handle taskName_) {
    MirrorState& st = StOrRaise(self);
    Locked(st, [&](Olds& o) {
        o.Swap(st.tid, taskUID_.ptr());
        o.Swap(st.tn, taskName_.ptr());
    });
}

py::object GetUData(py::handle self, py::handle bDeser_) {
    MirrorState& st = StOrRaise(self);
    Ref ud;
    bool ser = false;
    Locked(st, [&](Olds&) {
        ud = Ref(st.ud.Load());
        ser = st.udSerialised;
    });
    if (!ud) return py::none();
    py::object v = py::reinterpret_steal<py::object>(ud.release());
    // The task's own data, serialised by this mirror: not foreign input.
    if (ser && zeqkit::Truth(bDeser_)) return refs->serDes.attr("DeserializeData")(v, py::arg("bTreatAsUserError_") = true);
    return v;
}

void SetUData(py::handle self, py::handle tskData_, py::handle bSer_) {
    MirrorState& st = StOrRaise(self);
    py::object v = py::reinterpret_borrow<py::object>(tskData_);
    const bool ser = zeqkit::Truth(bSer_);
    if (ser) {
        v = refs->serDes.attr("SerializeObject")(v, py::arg("bTreatAsUserError_") = true,
                                                 py::arg("bAllowNone_") = true);
        if (v.is_none()) return;  // reported by the serialiser; nothing stored
    }
    Locked(st, [&](Olds& o) {
        o.Swap(st.ud, v.is_none() ? nullptr : v.ptr());
        st.udSerialised = ser;
    });
}

py::object ToString(py::handle self) {
    py::object xs = self.attr("_mrUTaskXState");
    py::object xsText = xs.is_none() ? py::str("None") : py::str(xs.attr("compactName"));
    return py::str("{}(alias={}, uid={}, state={})")
        .format(py::type::handle_of(self).attr("__name__"), self.attr("mrAliasName"), self.attr("mrUTaskUID"),
                xsText);
}

void DefineMirror(py::module_& m, const py::object& absSlots) {
    ClassBuilder b(m, "_UTaskMirror", py::make_tuple(absSlots));
    b.Doc("The mirror of a user task, shared by its agent, user task and connection.");
    b.Slots({"__l"});
    b.Method("__init__", [](py::handle self, py::object aa_, py::object xtCfg_, py::object aliasName_,
                            py::object bRcTM_) { Init(self, aa_, xtCfg_, aliasName_, bRcTM_); },
             py::arg("self"), py::arg("aa_"), py::arg("xtCfg_"), py::arg("aliasName_"), py::arg("bRcTM_") = false);
    b.Method("_MrUpdateConn", [](py::handle self, py::object cc_, py::object aa_, py::object bSyncTask_) {
        UpdateConn(self, cc_, aa_, bSyncTask_);
    }, py::arg("self"), py::arg("cc_"), py::arg("aa_"), py::arg("bSyncTask_"));
    // Property placeholders in the order of definition; the native getsets
    // replace them below.
    for (int i = 0; i < 16; ++i) b.Attr(g_getSets[i].name, py::none());
    b.Method("_MrUpdateTaskStatus", [](py::handle self, py::object xtState_, py::object bDetach_) {
        UpdateTaskStatus(self, xtState_, bDetach_);
    }, py::arg("self"), py::arg("xtState_"), py::arg("bDetach_"));
    b.Attr("_mrUTaskXState", py::none());
    b.Attr("_mrSelfCheckResult", py::none());
    b.Method("_MrUpdateTaskID", [](py::handle self, py::object taskUID_, py::object taskName_) {
        UpdateTaskID(self, taskUID_, taskName_);
    }, py::arg("self"), py::arg("taskUID_"), py::arg("taskName_"));
    b.Method("_MrGetUData", [](py::handle self, py::object bDeser_) { return GetUData(self, bDeser_); },
             py::arg("self"), py::arg("bDeser_") = true);
    b.Method("_MrSetUData", [](py::handle self, py::object tskData_, py::object bSer_) {
        SetUData(self, tskData_, bSer_);
    }, py::arg("self"), py::arg("tskData_"), py::arg("bSer_") = false);
    b.Method("_ToString", [](py::handle self) { return ToString(self); });
    b.Method("__str__", [](py::handle self) { return ToString(self); });
    py::object cls = b.Build();
    refs->state.Bind(cls.ptr(), "_UTaskMirror__l", "zeqkitrte.clienttaskdefs._UTaskMirror");
    zeqkit::AddGetSets(cls, g_getSets);
    static zeqkit::capi::ClientTaskDefsApi api{};
    api.version = zeqkit::capi::kClientTaskDefsApiVersion;
    api.mirrorType = reinterpret_cast<PyTypeObject*>(cls.ptr());  // the module keeps its class
    api.WithConn = [](PyObject* mirror, zeqkit::capi::MirrorConnFn fn, void* ctx, PyObject** uid) {
        MirrorState* st = St(mirror);
        const int r = st ? st->cc.WithStored([&](PyObject* cc) noexcept { return fn(cc, ctx); }) : 0;
        if (r == 1 && uid) *uid = LoadOrNone(st->tid);
        return r;
    };
    if (zeqkit::PublishApi(m.ptr(), &api, zeqkit::capi::kClientTaskDefsApiName) < 0) throw py::error_already_set();
}

}  // namespace

ZEQKIT_MODULE(clienttaskdefs, m) {
    m.doc() = "User task definitions: the execution state and the user-task mirror.";
    Refs& r = refs.Create();
    const char* ct = "_rfw.fwssys.fwcore.types.commontypes";
    const char* ct2 = "_rfw.fwssys.fwcore.types.commontypes2";
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    zeqkit::ImportFrom(m, ct, "_FwIntEnum");
    const py::object absSlots = zeqkit::ImportFrom(m, ct2, "_AbsSlotsObject");
    r.absInit = absSlots.attr("__init__");
    r.serDes = zeqkit::ImportFrom(m, ct2, "_SerDes");
    zeqkit::ImportFrom(m, tt, "_TaskTools");
    r.scrNA = zeqkit::ImportFrom(m, tt, "_ETaskSelfCheckResultID").attr("eScrNA");
    r.eState = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus").attr("_EState");
    r.compoundTUID = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "CompoundTUID");
    zeqkit::Import("_rfw.fwtdb.coretdbengine");
    r.sIsUTConnected = zeqkit::Intern("_isUTConnected");
    DefineXState(m);
    DefineMirror(m, absSlots);
}
