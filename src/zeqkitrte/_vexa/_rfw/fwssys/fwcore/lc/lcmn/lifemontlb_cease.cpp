// The cease record _LcCeaseTLB: a task's cease state, the gates opened for
// it, its cease alive counter and the time of its last update, during a
// coordinated shutdown.
//
// Threading:
//   - the record shares the data mutex (a lockres _Mutex) of the task that
//     asked for it and takes it, through the mutex's native take and give,
//     around every read and change of its state, gates and counter; the
//     holder may take it again;
//   - every operation tests validity (a monitor registered, the static record
//     set) before it takes the mutex and again once it holds it, so an
//     operation that gets the mutex after a clean-up or a withdrawal answers
//     as for an invalid record; a take released by the mutex's clean-up
//     fails and gives nothing back;
//   - the take that succeeded is given back to the mutex object that was
//     taken, on every way out, exceptions included (also when the record
//     dropped its mutex meanwhile); a take that failed gives nothing back;
//   - while holding the mutex, _isCeasing asks the monitor's _isCsdsRunning
//     (the monitor's API mutex comes after a record's mutex);
//   - the queries that take no lock read whole slots; the update time is a
//     native stamp of two atomics, written under the mutex.
#include "lifemontlb_int.hpp"

#include <optional>

namespace lmt {

namespace {

using zeqkit::Guard;

// A take of the record's mutex, given back to the mutex that was taken when
// the scope ends (on every way out; an exception on its way out is kept). A
// lock resource of lockres is taken and given through its native public
// forms, anything else through its Take/TakeWait/Give. With a time-out the
// take waits at most that long (TakeWait), without one without limit.
class MdHold {
public:
    MdHold(PyObject* md, PyObject* timeout) : m_md(Borrow(md)) {
        m_native = PyObject_TypeCheck(md, refs->lockApi->baseType);
        py::object r;
        if (timeout && timeout != Py_None) {
            r = Own(PyObject_CallMethodOneArg(md, refs->n.takeWait, timeout));
        } else {
            r = Own(m_native ? refs->lockApi->Take(md) : PyObject_CallMethodNoArgs(md, refs->n.take));
        }
        m_taken = IsTrue(r.ptr());
    }
    ~MdHold() {
        if (!m_taken) return;
        PyObject* pending = PyErr_GetRaisedException();
        PyObject* r = m_native ? refs->lockApi->Give(m_md.ptr()) : PyObject_CallMethodNoArgs(m_md.ptr(), refs->n.give);
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_Clear();
        }
        if (pending) PyErr_SetRaisedException(pending);
    }
    MdHold(const MdHold&) = delete;
    MdHold& operator=(const MdHold&) = delete;
    bool ok() const { return m_taken; }

private:
    py::object m_md;
    bool m_native = false;
    bool m_taken = false;
};

bool ValidWith(PyObject* self, const py::object& mon) { return !mon.is_none() && !refs->ceTst.IsNone(self); }
bool Valid(PyObject* self) { return refs->ceaseMon.IsSet() && !refs->ceTst.IsNone(self); }

// Runs body(monitor) while holding the record's mutex; answers invalid()
// when the record is invalid before or after the take, or the take fails.
template <typename Invalid, typename Body>
py::object UnderMutex(PyObject* self, Invalid invalid, Body body) {
    py::object mon = Registered(refs->ceaseMon);
    if (!ValidWith(self, mon)) return invalid();
    py::object md = Get(refs->ceMd, self);
    if (md.is_none()) return invalid();
    MdHold lock(md.ptr(), nullptr);
    if (!lock.ok() || !Valid(self)) return invalid();
    return body(mon);
}

auto NoneAns() {
    return [] { return py::object(py::none()); };
}
auto Const(bool b) {
    return [b] { return py::object(py::bool_(b)); };
}

// The stored state's value; eNone when the field was dropped meanwhile or
// holds no cease state (the slot is writable from the interpreter).
long StateValue(PyObject* self) {
    py::object cst = Get(refs->ceCst, self);
    if (!PyLong_Check(cst.ptr())) return kNone;
    const long v = PyLong_AsLong(cst.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return kNone;
    }
    return (v < kEndingCease || v > kDeceased) ? kNone : v;
}

void Stamp(PyObject* self) {
    py::object ut = Get(refs->ceUt, self);
    if (IsStamp(ut.ptr())) {
        Restamp(ut.ptr());
    } else {
        Set(refs->ceUt, self, NewStamp().ptr());
    }
}

// Both must be called with the mutex held.
void UpdateStateLocked(PyObject* self, bool ending) {
    Stamp(self);
    if (ending) Set(refs->ceCst, self, StateMember(kEndingCease));
}

// ------------------------------------------------------------ properties

PyObject* IsValidP(PyObject* self, void*) { return zeqkit::Bool(Valid(self)); }
PyObject* StaticP(PyObject* self, void*) { return Guard([&] { return Get(refs->ceTst, self); }); }
PyObject* UpdateTimeP(PyObject* self, void*) {
    return Guard([&] { return StampDateTime(Get(refs->ceUt, self).ptr()); });
}
PyObject* CeaseStateP(PyObject* self, void*) {
    return Guard([&] {
        auto invalid = [] { return Borrow(refs->stateNone); };
        return UnderMutex(self, invalid, [&](const py::object&) {
            const long v = StateValue(self);
            return v == kNone ? invalid() : Borrow(StateMember(v));
        });
    });
}
PyObject* CounterP(PyObject* self, void*) {
    return Guard([&] { return UnderMutex(self, NoneAns(), [&](const py::object&) { return Get(refs->ceCac, self); }); });
}
template <long S>
PyObject* IsStateP(PyObject* self, void*) {
    return Guard([&] {
        return UnderMutex(self, Const(false), [&](const py::object&) { return py::object(py::bool_(StateValue(self) == S)); });
    });
}
PyObject* IsCeasingP(PyObject* self, void*) {
    return Guard([&] {
        return UnderMutex(self, Const(false), [&](const py::object& mon) {
            const long v = StateValue(self);
            const bool ceasing = kEnterCeasing < v && v < kDeceased;
            return py::object(py::bool_(ceasing && MonFlag(mon.ptr(), lcmon::kRunning, refs->n.isCsdsRunning)));
        });
    });
}
template <long G>
PyObject* GateOpenedP(PyObject* self, void*) {
    return Guard([&] {
        return UnderMutex(self, Const(true), [&](const py::object&) {
            py::object cgf = Get(refs->ceCgf, self);
            if (cgf.is_none()) return py::object(py::bool_(true));
            const long v = PyLong_AsLong(cgf.ptr());
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            return py::object(py::bool_((v & G) != 0));
        });
    });
}
// The monitor's flag, passed on unchanged; False when invalid.
template <PyObject* Names::*N, std::uint32_t Bit>
PyObject* MonitorFlagP(PyObject* self, void*) {
    return Guard([&]() -> py::object {
        py::object mon = Registered(refs->ceaseMon);
        if (!ValidWith(self, mon)) return py::bool_(false);
        return MonFlagObj(mon.ptr(), Bit, refs->n.*N);
    });
}
PyObject* LcMonitorP(PyObject*, void*) { return Guard([&] { return LcMonitor(Registered(refs->ceaseMon)); }); }
PyObject* ShutdownPhaseReachedP(PyObject*, void*) {
    return Guard([&]() -> py::object {
        py::object mon = LcMonitor(Registered(refs->ceaseMon));
        if (mon.is_none() || !MonFlag(mon.ptr(), lcmon::kRunning, refs->n.isCsdsRunning)) return py::bool_(true);
        // While coordinated shutdown runs the monitor has a phase; none
        // means it stopped meanwhile, and the wait is over.
        py::object phase = MonPhase(mon.ptr());
        if (phase.is_none()) return py::bool_(true);
        return py::bool_(AttrTrue(phase.ptr(), refs->n.isShutdown));
    });
}

PyGetSetDef kGetSets[] = {
    {"isValid", IsValidP, nullptr, "Whether a monitor is registered and the record is not cleaned up.", nullptr},
    {"lcStaticTLB", StaticP, nullptr, "The static record of the same task.", nullptr},
    {"updateTime", UpdateTimeP, nullptr, "Local time of construction or of the last update.", nullptr},
    {"ceaseState", CeaseStateP, nullptr, "The cease state; eNone when invalid.", nullptr},
    {"ceaseAliveCounter", CounterP, nullptr, "The cease alive counter; None when invalid.", nullptr},
    {"_isDeceased", IsStateP<kDeceased>, nullptr, nullptr, nullptr},
    {"_isEndingCease", IsStateP<kEndingCease>, nullptr, nullptr, nullptr},
    {"_isCeasing", IsCeasingP, nullptr, "In a ceasing state while the monitor's coordinated shutdown runs.",
     nullptr},
    {"_isCeasingGateOpened", GateOpenedP<kCeasingGate>, nullptr, "True also when invalid.", nullptr},
    {"_isPreShutdownGateOpened", GateOpenedP<kPreShutdownGate>, nullptr, "True also when invalid.", nullptr},
    {"_isShutdownGateOpened", GateOpenedP<kShutdownGate>, nullptr, "True also when invalid.", nullptr},
    {"_isCsdsEnabled", MonitorFlagP<&Names::isCsdsEnabled, lcmon::kMode>, nullptr, nullptr, nullptr},
    {"_isCsdsRunning", MonitorFlagP<&Names::isCsdsRunning, lcmon::kRunning>, nullptr, nullptr, nullptr},
    {"_isCsdsShutdownGateOpened", MonitorFlagP<&Names::isCsdsShutdownGateOpened, lcmon::kShutdownGate>, nullptr,
     nullptr, nullptr},
    {"_lcMonitor", LcMonitorP, nullptr, "The registered, valid, real lifecycle monitor, or None.", nullptr},
    {"_isShutdownPhaseReached", ShutdownPhaseReachedP, nullptr,
     "Whether the monitor's shutdown phase is reached; True without a running coordinated shutdown.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------ methods

PyObject* Init(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("__init__", {"lcStatTLB_", "md_", "bEnding_"}, 3, args, nargsf, kwnames, a)) return nullptr;
    return Guard([&] {
        Own(PyObject_CallOneArg(refs->absInit, self));
        Set(refs->ceMd, self, a[1]);
        Set(refs->ceUt, self, NewStamp().ptr());
        Set(refs->ceCac, self, refs->zero);
        Set(refs->ceCgf, self, refs->gateNone);
        Set(refs->ceCst, self, StateMember(IsTrue(a[2]) ? kEndingCease : kRFTPrepareCeasing));
        Set(refs->ceTst, self, a[0]);
        return py::none();
    });
}

// A change of a record's state or gates ends the pauses of the waits that
// look for it (the task's own cease loop, the coordinator, the cease lists);
// signalled once the record's mutex is given back.
PyObject* Pulsed(PyObject* res) {
    refs->taskToolsApi->PulseLcChange();
    return res;
}

PyObject* UpdateCeaseState(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("UpdateCeaseState", {"bEnding_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return Pulsed(Guard([&] {
        const bool ending = IsTrue(a[0]);
        return UnderMutex(self, NoneAns(), [&](const py::object&) {
            UpdateStateLocked(self, ending);
            return py::object(py::none());
        });
    }));
}

PyObject* Hop(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("HopToNextCeaseState", {"bEnding_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    return Pulsed(Guard([&] {
        const bool ending = a[0] && IsTrue(a[0]);
        return UnderMutex(self, NoneAns(), [&](const py::object&) {
            long v = StateValue(self);
            if (v == kNone || v == kDeceased) return py::object(py::none());
            UpdateStateLocked(self, ending);
            v = StateValue(self);
            Set(refs->ceCst, self, StateMember(v == kEndingCease ? kDeceased : v + 1));
            return py::object(py::none());
        });
    }));
}

PyObject* Increment(PyObject* self, PyObject*) {
    return Guard([&] {
        return UnderMutex(self, NoneAns(), [&](const py::object&) -> py::object {
            py::object cac = Get(refs->ceCac, self);
            if (cac.is_none()) return py::none();
            Stamp(self);
            const long long v = PyLong_AsLongLong(cac.ptr());
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            py::object next = Own(PyLong_FromLongLong(v + 1));
            Set(refs->ceCac, self, next.ptr());
            return next;
        });
    });
}

// Opens one gate: takes the mutex explicitly (bounded when a time-out is
// given), adds the gate's bit unless it is set, gives the take back to the
// mutex that was taken.
PyObject* OpenGate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, const char* fname,
                   int gate) {
    PyObject* a[1];
    if (!zeqkit::BindArgs(fname, {"timeout_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    return Pulsed(Guard([&]() -> py::object {
        if (!Valid(self)) return py::none();
        py::object md = Get(refs->ceMd, self);
        if (md.is_none()) return py::none();
        MdHold lock(md.ptr(), a[0]);
        if (!lock.ok() || !Valid(self)) return py::none();
        py::object cgf = Get(refs->ceCgf, self);
        if (cgf.is_none()) return py::none();  // cleaned up meanwhile
        const long v = PyLong_AsLong(cgf.ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        const long bit = 1L << gate;
        if ((v & bit) == 0) {
            py::object add = Attr(refs->gateCls, refs->n.addGate);
            py::object mask = Own(PyObject_CallFunctionObjArgs(add.ptr(), cgf.ptr(), refs->gates[gate], nullptr));
            Set(refs->ceCgf, self, mask.ptr());
        }
        return py::none();
    }));
}
PyObject* OpenCeasing(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return OpenGate(self, args, n, kw, "_OpenCeasingGate", 0);
}
PyObject* OpenPreShutdown(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return OpenGate(self, args, n, kw, "_OpenPreShutdownGate", 1);
}
PyObject* OpenShutdown(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return OpenGate(self, args, n, kw, "_OpenShutdownGate", 2);
}

PyObject* ToStringM(PyObject* self, PyObject*) {
    return Guard([&] {
        return UnderMutex(self, NoneAns(), [&](const py::object&) -> py::object {
            const long v = StateValue(self);
            py::object tst = Get(refs->ceTst, self);
            if (v == kNone || tst.is_none()) return py::none();
            py::object compact = Attr(StateMember(v), refs->n.compactName);
            return FormatText("eLcTLB_ToString_003", {StaticTaskName(tst.ptr()), compact});
        });
    });
}

PyObject* CleanUpM(PyObject* self, PyObject*) {
    return Pulsed(Guard([&] {
        if (refs->ceTst.IsNone(self)) return py::none();
        py::object md = Get(refs->ceMd, self);
        if (!md.is_none()) Own(PyObject_CallMethodNoArgs(md.ptr(), refs->n.cleanUp));
        for (const Slot* s : {&refs->ceUt, &refs->ceMd, &refs->ceCac, &refs->ceCgf, &refs->ceCst, &refs->ceTst})
            Set(*s, self, Py_None);
        return py::none();
    }));
}

PyMethodDef kMethods[] = {
    {"__init__", ZEQ_FASTCALL(Init), METH_FASTCALL | METH_KEYWORDS, "__init__(lcStatTLB_, md_, bEnding_)"},
    {"UpdateCeaseState", ZEQ_FASTCALL(UpdateCeaseState), METH_FASTCALL | METH_KEYWORDS,
     "UpdateCeaseState(bEnding_): stamps the update time; with bEnding_ the state becomes eEndingCease."},
    {"HopToNextCeaseState", ZEQ_FASTCALL(Hop), METH_FASTCALL | METH_KEYWORDS,
     "HopToNextCeaseState(bEnding_=False): moves to the next cease state."},
    {"IncrementCeaseAliveCounter", Increment, METH_NOARGS, "Adds one to the cease alive counter; the new value."},
    {"_OpenCeasingGate", ZEQ_FASTCALL(OpenCeasing), METH_FASTCALL | METH_KEYWORDS, "_OpenCeasingGate(timeout_=None)"},
    {"_OpenPreShutdownGate", ZEQ_FASTCALL(OpenPreShutdown), METH_FASTCALL | METH_KEYWORDS,
     "_OpenPreShutdownGate(timeout_=None)"},
    {"_OpenShutdownGate", ZEQ_FASTCALL(OpenShutdown), METH_FASTCALL | METH_KEYWORDS,
     "_OpenShutdownGate(timeout_=None)"},
    {"_ToString", ToStringM, METH_NOARGS, "Text form; None when invalid."},
    {"_CleanUp", CleanUpM, METH_NOARGS, "Cleans the shared mutex up and drops every field."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::object CeaseAliveCounterOf(PyObject* tc) {
    if (IsType(tc, refs->ceaseCls)) return Own(CounterP(tc, nullptr));
    return Attr(tc, refs->n.ceaseAliveCounter);
}

void DefineCease(py::module_& m, const py::object& slotsBase) {
    zeqkit::ClassBuilder b(m, "_LcCeaseTLB", py::make_tuple(slotsBase));
    b.Slots({"__ut", "__tst", "__md", "__cst", "__cac", "__cgf"});
    b.Attr("__sgltn", py::none());
    b.Static("_SetLcMonitorImpl", [](py::handle lifeMonImpl_) {
        LoadMonitorApi(lifeMonImpl_.ptr());
        refs->ceaseMon.Store(lifeMonImpl_.ptr());
        if (PyObject_SetAttr(refs->ceaseCls, refs->n.sgltnCease, lifeMonImpl_.ptr()) < 0)
            throw py::error_already_set();
    }, py::arg("lifeMonImpl_"));
    py::object cls = b.Build();
    zeqkit::AllocInSharedBlocks(cls.ptr());  // made on the task's own thread
    refs->ceaseCls = zeqkit::Keep(cls);
    BindSlots(cls.ptr(), "_LcCeaseTLB", {{&refs->ceUt, "__ut"}, {&refs->ceTst, "__tst"}, {&refs->ceMd, "__md"},
                                         {&refs->ceCst, "__cst"}, {&refs->ceCac, "__cac"}, {&refs->ceCgf, "__cgf"}});
    zeqkit::AddMethods(cls.ptr(), kMethods);
    zeqkit::AddGetSets(cls.ptr(), kGetSets);
}

}  // namespace lmt
