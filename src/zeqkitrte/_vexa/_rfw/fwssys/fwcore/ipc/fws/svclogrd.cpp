// The log-redirection service _SvcLogRD: the framework service that owns the
// log outputs of the process once the courier has attached it. It creates
// the console, file and TCP sinks the run-time configuration enables, hands
// them the courier's backlog and every later record, and writes them on its
// own framework thread: every 200 ms, in the next cycle after an error
// record, and at once for every record after a fatal record or once the
// service no longer runs (PM mode). While the TCP sink has no peer, each
// cycle listens on the configured address (127.0.0.1 when the configuration
// names none) for up to 0.05 s and hands an accepted peer to the sink.
//
// Threads:
//   - any thread that logs: _AddLR, in the courier's output turn (the
//     courier holds none of its locks then and cleans the record up right
//     after the call, so nothing of a record is kept: the sinks copy text,
//     colour and type, the error marker keeps the type's kind only);
//   - the attaching thread: _FlushBacklog, once, in the same output turn;
//   - a framework call returning to the application: _FlushSinks, in the
//     courier's output turn (its drain);
//   - the service's own thread: _RunExecutable every 50 ms, then
//     _TearDownExecutable;
//   - the main service's start-up: _GetInstance.
//
// Locks: the service lock (rank 2, re-entrant, native; a wait for it detaches
// from the interpreter) guards the sinks, the TCP sink, the flush alert, the
// error marker and the PM flag. It is held by _AddLR, _FlushBacklog,
// _EnablePM, the cycle's flush decision and flushes, the hand-over of an
// accepted peer and the teardown; never during the accept wait, so a thread
// that logs never waits for a listener. Under it the sinks take their own
// flush lock and then their buffer lock (rdoutlets). The service never
// calls the courier and never prints through the logging interface. The
// three sink classes are served natively; a sink of a subclass is called by
// name under the service lock (serialising the sinks is what the lock is
// for), so such a sink must not wait for another thread that logs.
//
// The run-time configuration is read, and new sinks are built, before the
// service lock is taken: the configuration's own creation lock (rank 1) is
// never waited for under it. Creating the singleton takes a creation claim
// (zeqkit/svcsingleton.hpp), not a lock: the task profile built with it
// takes a creation lock of its own.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/logrd.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/svcsingleton.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>
#include <vector>

namespace py = pybind11;
using zeqkit::ImportFrom;
using zeqkit::Ref;
using zeqkit::Truth;

namespace {

namespace lr = zeqkit::logrd;

constexpr const char* kStateTag = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svclogrd._SvcLogRD.state";
constexpr int kRunPhaseFreqMS = 50;
constexpr int kRunPhaseMPTMS = 50;
constexpr int kCeaseFreqMS = 20;
constexpr int kRunLogAlertSec = 3;
constexpr int kFlushAlertMS = 200;
constexpr const char* kDefaultListenerIP = "127.0.0.1";

// The error marker: no error record since the last cycle, an error record,
// a fatal record (kept for good).
enum Marker : int { kFree = 0, kError = 1, kFatal = 2 };

struct LrdState : zeqkit::NativeState {
    // The service lock (rank 2, the lock of an object). Its holder calls the
    // sinks (their flush lock, rank 2, and buffer lock, a leaf, come after
    // it) and the flush alert; it never calls the courier and never waits
    // for a listener. A sink of a subclass runs under it.
    zeqkit::ReentrantLock lock{zeqkit::LockRank::kObject, "log-redirection service lock"};
    std::vector<PyObject*> sinks;  // under lock: console, file, TCP (strong references)
    PyObject* tcp = nullptr;       // under lock: the TCP sink, also in sinks (strong)
    PyObject* alert = nullptr;     // under lock: the flush alert; null after clean-up (strong)
    std::atomic<int> marker{kFree};  // written under lock
    std::atomic<bool> pm{false};     // written under lock; read without it

    ~LrdState() {
        for (PyObject* s : sinks) Py_XDECREF(s);
        Py_XDECREF(tcp);
        Py_XDECREF(alert);
    }
};

struct Refs {
    zeqkit::CodeReport report;  // code-only reports
    py::object module, fwService, iface, runnable, slotsBase, rblType, taskXSheet, timeout, timeAlert, rightFlag;
    PyObject* typeErr = nullptr;  // _ELRType.LR_ERR (kept by the enumeration)
    PyObject* typeFtl = nullptr;  // _ELRType.LR_FTL
    const lr::LogItemApi* item = nullptr;
    const lr::OutletsApi* outlets = nullptr;
    zeqkit::TextDb texts;
    zeqkit::ClassHandle cls;
    zeqkit::StateSlot<LrdState> slot;
    zeqkit::ServiceSingleton singleton;  // the service and its task profile
    std::string sidSlot;
};
zeqkit::ModuleState<Refs> refs;

// ---------------------------------------------------------------- the sinks

// A snapshot of the sinks (new references), taken under the service lock:
// a sink that calls back into the service on this thread cannot pull a sink
// from under the walk.
struct Sinks {
    std::vector<PyObject*> v;
    explicit Sinks(const LrdState& st) : v(st.sinks) {
        for (PyObject* s : v) Py_INCREF(s);
    }
    ~Sinks() {
        for (PyObject* s : v) Py_DECREF(s);
    }
    Sinks(const Sinks&) = delete;
    Sinks& operator=(const Sinks&) = delete;
};

// Flush of one sink's buffer, when the sink is active. 0, or -1 with an error set.
int FlushIfActive(PyObject* sink) {
    const int active = refs->outlets->IsActive(sink);
    if (active <= 0) return active;
    Ref r(refs->outlets->Flush(sink, nullptr));
    return r ? 0 : -1;
}

// Flush of every active sink, in list order. Under the service lock.
int FlushAll(const LrdState& st) {
    Sinks sinks(st);
    for (PyObject* s : sinks.v)
        if (FlushIfActive(s) < 0) return -1;
    return 0;
}

// PM mode: once, with one flush of every active sink. Under the service lock.
int EnablePM(LrdState& st) {
    if (st.pm.load(std::memory_order_acquire)) return 0;
    st.pm.store(true, std::memory_order_release);
    return FlushAll(st);
}

// The marker after a record of the type given: the fatal type whatever the
// marker held, an error type only while the marker holds none. Under the
// service lock. 0, or -1 with an error set.
int NoteType(LrdState& st, PyObject* type) {
    const int err = refs->item->IsErrorType(type);
    if (err <= 0) return err;
    int fatal = type == refs->typeFtl;
    if (!fatal) {
        fatal = PyObject_RichCompareBool(type, refs->typeFtl, Py_EQ);
        if (fatal < 0) return -1;
    }
    if (fatal) st.marker.store(kFatal, std::memory_order_release);
    else if (st.marker.load(std::memory_order_relaxed) == kFree) st.marker.store(kError, std::memory_order_release);
    return 0;
}

int NoteRecord(LrdState& st, PyObject* rec) {
    Ref type(refs->item->RecType(rec));
    return type ? NoteType(st, type.get()) : -1;
}

// The service lock, or an error: the lock is never closed, so a take fails
// only for an interrupt, which the deferred wait does not raise.
struct Held {
    zeqkit::ReentrantGuard g;
    explicit Held(LrdState& st) : g(st.lock) {}
    bool ok() const {
        if (g.held()) return true;
        PyErr_SetString(PyExc_RuntimeError, "the log-redirection service lock could not be taken");
        return false;
    }
};

bool IsRunning(PyObject* self) {
    Ref v(PyObject_GetAttr(self, ZEQ_NAME("isRunning").ptr()));
    if (!v) throw py::error_already_set();
    const int on = PyObject_IsTrue(v.get());
    if (on < 0) throw py::error_already_set();
    return on != 0;
}

// ---------------------------------------------------- the courier's entries

// _AddLR(logRec_): the marker, then every sink buffers the record; written
// at once by every active sink in PM mode or once a fatal record passed.
PyObject* AddLR(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_AddLR", {"logRec_"}, 1, args, nargs, kwnames, a)) return nullptr;
    LrdState* st = refs->slot.Borrow(self);
    if (!st) Py_RETURN_NONE;  // construction stopped early: no sinks, no marker
    Ref type(refs->item->RecType(a[0]));
    if (!type) return nullptr;
    Held h(*st);
    if (!h.ok()) return nullptr;
    if (NoteType(*st, type.get()) < 0) return nullptr;
    const bool now = st->marker.load(std::memory_order_relaxed) == kFatal || st->pm.load(std::memory_order_relaxed);
    Sinks sinks(*st);
    for (PyObject* s : sinks.v) {
        if (refs->outlets->AddLR(s, a[0]) < 0) return nullptr;
        if (now && FlushIfActive(s) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

// The sinks the configuration enables, built before the service lock is
// taken: console (unless disabled), file, TCP. tcp gets the TCP sink.
std::vector<py::object> MakeSinks(py::handle bHLEnabled, py::object& tcp) {
    py::object m = refs->module;
    py::object cfg = m.attr("_CoreRteConfig").attr("_GetInstance")();
    std::vector<py::object> made;
    if (!Truth(cfg.attr("_isLogRDConsoleSinkDisabled")))
        made.push_back(m.attr("_ConsoleSink")(py::arg("bHLEnabled_") = bHLEnabled));
    if (Truth(cfg.attr("_isLogRDFileSinkEnabled")))
        made.push_back(m.attr("_FileSink")(cfg.attr("_rdFileSinkConfig").attr("pyLogger")));
    if (Truth(cfg.attr("_isLogRDTcpSinkEnabled"))) {
        tcp = m.attr("_TCPSink")(py::arg("terminator_") = cfg.attr("_rdTcpSinkConfig").attr("lineEnding"));
        made.push_back(tcp);
    }
    return made;
}

// _FlushBacklog(backlog_, bHLEnabled_): creates the sinks, gives the backlog
// to each (buffered by an inactive sink, written at once by an active one)
// and takes the marker from the backlog's records.
PyObject* FlushBacklog(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_FlushBacklog", {"backlog_", "bHLEnabled_"}, 2, args, nargs, kwnames, a)) return nullptr;
    PyObject* backlog = a[0];
    if (!PyList_Check(backlog)) {
        PyErr_SetString(PyExc_TypeError, "_FlushBacklog takes the backlog as a list of log records");
        return nullptr;
    }
    LrdState* st = refs->slot.BorrowOrRaise(self);
    if (!st) return nullptr;
    std::vector<py::object> made;
    py::object tcp = py::none();
    PyObject* r = zeqkit::Guard([&] {
        made = MakeSinks(py::handle(a[1]), tcp);
        return py::none();
    });
    if (!r) return nullptr;
    Py_DECREF(r);

    Held h(*st);
    if (!h.ok()) return nullptr;
    for (py::object& s : made) st->sinks.push_back(s.inc_ref().ptr());
    if (!tcp.is_none()) Py_XSETREF(st->tcp, tcp.inc_ref().ptr());
    Ref recs(PyList_GetSlice(backlog, 0, PyList_GET_SIZE(backlog)));  // the records as they are now
    if (!recs) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(recs.get());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (NoteRecord(*st, PyList_GET_ITEM(recs.get(), i)) < 0) return nullptr;
    for (py::object& s : made) {
        const int active = refs->outlets->IsActive(s.ptr());
        if (active < 0) return nullptr;
        if (!active) {
            for (Py_ssize_t i = 0; i < n; ++i)
                if (refs->outlets->AddLR(s.ptr(), PyList_GET_ITEM(recs.get(), i)) < 0) return nullptr;
            continue;
        }
        Ref res(refs->outlets->Flush(s.ptr(), recs.get()));
        if (!res) return nullptr;
    }
    Py_RETURN_NONE;
}

// A method that runs fn under the service lock; None, or null with an error set.
template <int (*Fn)(LrdState&)>
PyObject* UnderLockMeth(PyObject* self, PyObject*) {
    LrdState* st = refs->slot.Borrow(self);
    if (!st) Py_RETURN_NONE;
    Held h(*st);
    if (!h.ok() || Fn(*st) < 0) return nullptr;
    Py_RETURN_NONE;
}

int FlushAllOf(LrdState& st) { return FlushAll(st); }

PyObject* IsPMEnabled(PyObject* self, PyObject*) {
    LrdState* st = refs->slot.Borrow(self);
    return PyBool_FromLong(st && st->pm.load(std::memory_order_acquire));
}

// -------------------------------------------------------------- the cycle

// One listener for one accept wait; None when no peer came or anything
// failed on the way. Takes no lock of the service.
py::object Accept() {
    py::object ep = py::none();
    try {
        py::object m = refs->module;
        py::object rec = m.attr("_CoreRteConfig").attr("_GetInstance")().attr("_rdTcpSinkConfig");
        if (rec.is_none()) return ep;
        py::object ip = rec.attr("ip");
        if (ip.is_none()) ip = py::str(kDefaultListenerIP);
        py::object L = m.attr("_TCPListenerSocket");
        py::object listener = L(py::arg("ip_") = ip, py::arg("port_") = rec.attr("port"),
                                py::arg("timeout_") = L.attr("_DEFAULT_LISTENER_TIMEOUT"));
        try {
            ep = listener.attr("_Listen")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        listener.attr(ZEQ_NAME("_CleanUp"))();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    return ep;
}

// Flush decision of a cycle: after an error record, or when the flush alert
// fires; then the marker is reset unless it holds the fatal type. Answers
// the TCP sink when it needs a peer (noted before the flush), else None.
// Under the service lock.
py::object CycleFlush(LrdState& st) {
    py::object needPeer = py::none();
    if (st.tcp) {
        const int active = refs->outlets->IsActive(st.tcp);
        if (active < 0) throw py::error_already_set();
        if (!active) needPeer = py::reinterpret_borrow<py::object>(st.tcp);
    }
    bool flush = st.marker.load(std::memory_order_relaxed) != kFree;
    if (!flush && st.alert) {
        Ref fired(PyObject_CallMethodNoArgs(st.alert, ZEQ_NAME("_CheckAlert").ptr()));
        if (!fired) throw py::error_already_set();
        const int on = PyObject_IsTrue(fired.get());
        if (on < 0) throw py::error_already_set();
        flush = on != 0;
    }
    if (flush && FlushAll(st) < 0) throw py::error_already_set();
    if (st.marker.load(std::memory_order_relaxed) != kFatal) st.marker.store(kFree, std::memory_order_release);
    return needPeer;
}

bool RunExecutable(py::handle self) {
    LrdState* st = refs->slot.Borrow(self.ptr());
    if (!st) return IsRunning(self.ptr());
    if (!IsRunning(self.ptr())) {
        Held h(*st);
        if (!h.ok() || EnablePM(*st) < 0) throw py::error_already_set();
        return false;
    }
    py::object tcp;
    {
        Held h(*st);
        if (!h.ok()) throw py::error_already_set();
        tcp = CycleFlush(*st);
    }
    if (!tcp.is_none()) {
        py::object ep = Accept();  // without the service lock
        if (!ep.is_none()) {
            Held h(*st);
            if (!h.ok()) throw py::error_already_set();
            tcp.attr("_SetSocket")(ep);
            Ref r(refs->outlets->Flush(tcp.ptr(), nullptr));
            if (!r) throw py::error_already_set();
        }
    }
    return IsRunning(self.ptr());
}

bool TearDownExecutable(py::handle self) {
    if (LrdState* st = refs->slot.Borrow(self.ptr())) {
        Held h(*st);
        if (!h.ok() || EnablePM(*st) < 0) throw py::error_already_set();
    }
    return IsRunning(self.ptr());
}

// --------------------------------------------------------- construction

void Construct(py::handle self) {
    // A repeated __init__ of a built service changes nothing.
    if (refs->slot.Borrow(self.ptr())) {
        if (refs->singleton.IsSet()) refs->report.Fatal("VFE_00984");
        return;
    }
    refs->iface.attr("__init__")(self);
    // The service base's and the runnable's fields read None until the
    // service base is built, also when construction stops before it.
    refs->slotsBase.attr("__init__")(self);
    self.attr(refs->sidSlot.c_str()) = py::none();
    refs->runnable.attr("__init__")(self, py::arg("doSkipSetup_") = true);
    if (refs->singleton.IsSet()) {
        refs->report.Fatal("VFE_00984");
        return;
    }
    py::object card = refs->taskXSheet(py::arg("runPhaseFreqMS_") = kRunPhaseFreqMS,
                                       py::arg("runPhaseMPTMS_") = kRunPhaseMPTMS,
                                       py::arg("cceaseFreqMS_") = kCeaseFreqMS);
    py::object to = refs->timeout.attr("CreateTimeoutSec")(kRunLogAlertSec);
    py::object alert = refs->timeAlert(to.attr("toNSec"));
    to.attr(ZEQ_NAME("CleanUp"))();
    refs->fwService.attr("__init__")(self, refs->rblType.attr("eFwLogRDRbl"), py::arg("runLogAlert_") = alert,
                                     py::arg("txCard_") = card);
    card.attr(ZEQ_NAME("CleanUp"))();
    if (self.attr(ZEQ_NAME("_rblType")).is_none()) {
        self.attr(ZEQ_NAME("CleanUp"))();
        return;
    }
    py::object fto = refs->timeout.attr("CreateTimeoutMS")(kFlushAlertMS);
    py::object flushAlert = refs->timeAlert(fto.attr("toNSec"));
    fto.attr(ZEQ_NAME("CleanUp"))();
    auto* st = new LrdState();
    st->alert = flushAlert.inc_ref().ptr();
    if (!refs->slot.Install(self.ptr(), st)) throw py::error_already_set();
    st->valid.store(true, std::memory_order_release);
}

// The singleton, made with its task profile on the first call that asks for
// it; concurrent first calls give one service.
py::object GetInstance(py::handle bCreate_) {
    return refs->singleton.Get(
        Truth(bCreate_), [] { return refs->cls.get()(); }, refs->module.attr("_CoreTaskProfile"),
        refs->rightFlag.attr("_CoreTaskRightDefaultMask")(), [] { refs->report.Fatal("VFE_00985"); });
}

// Releases the service base of every instance whose base registered; the
// singleton, its profile and the flush alert only for the singleton itself.
// The sinks, the marker and the PM flag stay: _AddLR keeps working.
void CleanUpService(py::handle self) {
    py::object prf = refs->singleton.Withdraw(self);
    if (!prf.is_none()) {
        if (LrdState* st = refs->slot.Borrow(self.ptr())) {
            PyObject* alert = nullptr;
            {
                Held h(*st);
                if (!h.ok()) throw py::error_already_set();
                std::swap(alert, st->alert);
            }
            Py_XDECREF(alert);
        }
        prf.attr(ZEQ_NAME("CleanUp"))();
    }
    refs->fwService.attr("_CleanUp")(self);
}

py::object ToString(py::handle self, py::handle bVerbose_, py::handle) {  // annex_ is not used
    if (Truth(self.attr(ZEQ_NAME("_isInvalid")))) return py::none();
    py::object text = refs->texts.Raw("eSvcLogRD_ToString_001");
    py::object hl = refs->cls.get().attr("_SvcLogRD__bHL");
    py::object annex = text.is_none() ? py::object(py::none()) : text.attr("format")(hl);
    return refs->fwService.attr("_ToString")(self, bVerbose_, annex);
}

// ------------------------------------------------------------ views

// Read-only views of the service's state under the private names of its
// fields: __as (a copy of the sink list), __ts, __fa, __lt, __bPF.
PyObject* GetView(PyObject* self, void* closure) {
    LrdState* st = refs->slot.Borrow(self);
    if (!st) Py_RETURN_NONE;
    const auto which = reinterpret_cast<std::size_t>(closure);
    if (which == 3) {
        switch (st->marker.load(std::memory_order_acquire)) {
            case kFatal: return Py_NewRef(refs->typeFtl);
            case kError: return Py_NewRef(refs->typeErr);
            default: return Py_NewRef(refs->item->typeFree);
        }
    }
    if (which == 4) return PyBool_FromLong(st->pm.load(std::memory_order_acquire));
    Held h(*st);
    if (!h.ok()) return nullptr;
    switch (which) {
        case 0: {
            PyObject* l = PyList_New(static_cast<Py_ssize_t>(st->sinks.size()));
            if (!l) return nullptr;
            for (std::size_t i = 0; i < st->sinks.size(); ++i)
                PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), Py_NewRef(st->sinks[i]));
            return l;
        }
        case 1: return zeqkit::OrNone(st->tcp);
        default: return zeqkit::OrNone(st->alert);
    }
}

PyGetSetDef kViews[] = {
    {"_SvcLogRD__as", GetView, nullptr, "The sinks, in creation order (a copy of the list).",
     reinterpret_cast<void*>(std::size_t{0})},
    {"_SvcLogRD__ts", GetView, nullptr, "The TCP sink, or None.", reinterpret_cast<void*>(std::size_t{1})},
    {"_SvcLogRD__fa", GetView, nullptr, "The flush alert, None after clean-up.",
     reinterpret_cast<void*>(std::size_t{2})},
    {"_SvcLogRD__lt", GetView, nullptr, "The error marker.", reinterpret_cast<void*>(std::size_t{3})},
    {"_SvcLogRD__bPF", GetView, nullptr, "Whether PM mode is on.", reinterpret_cast<void*>(std::size_t{4})},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    {"_IsPMEnabled", IsPMEnabled, METH_NOARGS, "Whether PM mode is on."},
    {"_AddLR", ZEQ_FASTCALL(AddLR), METH_FASTCALL | METH_KEYWORDS,
     "Hands one log record to every sink; written at once in PM mode or after a fatal record."},
    {"_FlushBacklog", ZEQ_FASTCALL(FlushBacklog), METH_FASTCALL | METH_KEYWORDS,
     "Creates the sinks the configuration enables and gives them the courier's backlog."},
    {"_EnablePM", UnderLockMeth<EnablePM>, METH_NOARGS, "Switches to PM mode: one flush, then every record at once."},
    // for a caller that must see the lines out before it goes on (a framework
    // call returning to the application, through the courier's drain)
    {"_FlushSinks", UnderLockMeth<FlushAllOf>, METH_NOARGS, "Every active sink writes what it holds now."},
    {nullptr, nullptr, 0, nullptr},
};

void DefineClass(py::module_& m) {
    zeqkit::ClassBuilder b(m, "_SvcLogRD", py::make_tuple(refs->fwService, refs->iface));
    b.Doc("The log-redirection service: writes the sinks of the process on its own framework thread.");
    b.Slots({"__nc"});  // the native state
    b.Attr("__bHL", true);
    b.Method("__init__", &Construct, py::arg("self"));
    b.Static("_GetInstance", &GetInstance, py::arg("bCreate_") = false);
    b.Method("_ToString", &ToString, py::arg("self"), py::arg("bVerbose_") = false, py::arg("annex_") = py::none());
    b.Method("_CleanUp", &CleanUpService, py::arg("self"));
    b.Method("_TearDownExecutable", &TearDownExecutable, py::arg("self"));
    b.Method("_RunExecutable", &RunExecutable, py::arg("self"));
    b.Method("__EnablePM", [](py::handle self) {
        LrdState* st = refs->slot.Borrow(self.ptr());
        if (st && EnablePM(*st) < 0) throw py::error_already_set();
    }, py::arg("self"));
    const std::string nc = b.Mangle("__nc");
    py::object cls = b.Build();
    zeqkit::AddMethods(cls, kMethods);
    zeqkit::AddGetSets(cls, kViews);
    refs->slot.Bind(cls.ptr(), nc.c_str(), kStateTag);
    refs->cls.set(cls);
}

}  // namespace

ZEQKIT_MODULE(svclogrd, m) {
    m.doc() = "The log-redirection service.";
    refs.Create();
    refs->module = m;
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    m.attr("_PyRLock") = zeqkit::StdAttr("threading", "RLock");
    m.attr("vlogport") = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    refs->timeAlert = ImportFrom(m, "_rfw.fwssys.fwcore.base.timetools", "_TimeAlert");
    refs->timeout = ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    refs->iface = ImportFrom(m, "_rfw.fwssys.fwcore.logrd.iflogrdservice", "_ILogRDService");
    py::object lrType = ImportFrom(m, "_rfw.fwssys.fwcore.logrd.logitem", "_ELRType");
    refs->typeErr = lrType.attr("LR_ERR").ptr();
    refs->typeFtl = lrType.attr("LR_FTL").ptr();
    const char* outlets = "_rfw.fwssys.fwcore.logrd.rdoutlets";
    ImportFrom(m, outlets, "_ConsoleSink");
    ImportFrom(m, outlets, "_FileSink");
    ImportFrom(m, outlets, "_TCPSink");
    refs->fwService = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.abstractsvc", "_AbsFwService");
    refs->runnable = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable");
    refs->slotsBase = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    // The listener class: only a run with a TCP sink accepts peers; answered
    // on first read (the first accept wait).
    static constexpr zeqkit::LateName kLate[] = {
        {"_TCPListenerSocket", "_rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint", "_TCPListenerSocket", nullptr},
        zeqkit::kLateOverride,
    };
    zeqkit::LateNames(m, kLate);
    refs->rblType = ImportFrom(m, tt, "_ERblType");
    refs->rightFlag = ImportFrom(m, tt, "_ETaskRightFlag");
    refs->taskXSheet = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.coretaskprf", "_CoreTaskProfile");
    ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    ImportFrom(m, "_rfwa.corerteconfig", "_CoreRteConfig");
    ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    refs->texts.Load();
    refs->item = zeqkit::ImportApi<lr::LogItemApi>(lr::kLogItemModule, lr::kLogItemApiName, lr::kLogItemApiVersion);
    if (!refs->item) throw py::error_already_set();
    refs->outlets = zeqkit::ImportApi<lr::OutletsApi>(lr::kOutletsModule, lr::kOutletsApiName, lr::kOutletsApiVersion);
    if (!refs->outlets) throw py::error_already_set();
    refs->sidSlot = zeqkit::MangleName("_AbsFwService", "__sid");
    DefineClass(m);
}
