// The life-sign alarm status _TlbAlarmStatus and the task monitor record
// _LcTLB, which joins a task's static, dynamic and cease record with its
// alarm status and checks the task's life sign once per monitor cycle.
//
// Threading: neither takes a lock. The monitor builds a record, attaches its
// cease record and runs the check (_UpdateTLB) while holding its data mutex;
// the check is the only writer of the alarm status and of the lap point, so
// that mutex keeps their updates apart. Other threads (the lifecycle guard)
// read the properties: every field is a slot read as a whole, the lap point
// is an atomic.
//
// The check measures the lap on the monotonic clock from the record's own lap
// point (taken when the record is made and moved by every measuring check),
// so that a system clock set back or forward neither fails the check nor
// raises a false alarm. The record's stopwatch stays its validity marker and
// the start time that orders records; the check does not lap it.
#include "lifemontlb_int.hpp"

namespace lmt {

namespace {

using zeqkit::Guard;

// An overshoot has to exceed this value, not just reach it: with a budget of 100 ms, a lap of 102
// ms is still on time and one of 103 ms is late.
constexpr long long kLSAT = 2;  // life-sign alarm threshold, ms

// ------------------------------------------------------------ alarm status


PyObject* AsInit(PyObject* self, PyObject* const*, Py_ssize_t nargsf, PyObject* kwnames) {
    // kwnames is a tuple of keyword names or null, so an empty tuple passes as well.
    // PyVectorcall_NARGS masks out the flag bit that the caller may have set in nargsf.
    if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        PyErr_SetString(PyExc_TypeError, "__init__() takes no arguments");
        return nullptr;
    }
    return Guard([&] {
        // With the overshoot at zero, _isLSAlarmON answers False and _isLSAlarmOFF True from the
        // start. The fields are filled before the base initialiser runs.
        Set(refs->asC, self, refs->zero);
        Set(refs->asD, self, refs->zero);
        Set(refs->asBC, self, Py_False);
        Set(refs->asCff, self, refs->zero);
        Own(PyObject_CallOneArg(refs->absInit, self));
        return py::none();
    });
}

// The Python entry to AlarmUpdate, which the life-sign check calls directly. The table registers
// it without METH_KEYWORDS, so both values must be given by position.
PyObject* AsUpdate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf) {
    if (PyVectorcall_NARGS(nargsf) != 2) {
        PyErr_Format(PyExc_TypeError, "_UpdateLSA() takes exactly 2 positional arguments (%zd given)",
                     PyVectorcall_NARGS(nargsf));
        return nullptr;
    }
    return Guard([&] {
        AlarmUpdate(self, args[0], args[1]);
        return py::none();
    });
}

// None marks the cleaned-up state. Afterwards the ON, OFF and Changed properties all answer False,
// and UpdateTLB leaves the status alone because its counter is no longer an integer.
PyObject* AsCleanUp(PyObject* self, PyObject*) {
    return Guard([&] {
        for (const Slot* s : {&refs->asC, &refs->asD, &refs->asBC, &refs->asCff}) Set(*s, self, Py_None);
        return py::none();
    });
}

PyObject* AsOn(PyObject* self, void*) {
    return Guard([&] {
        py::object d = Get(refs->asD, self);
        return py::bool_(!d.is_none() && zeqkit::Lt(refs->zero, d.ptr()));
    });
}
// For whole numbers, below 1 is the exact opposite of AsOn's above 0. The two agree only on a
// cleaned-up status, where both are False, so a False here does not by itself mean that the alarm
// is on.
PyObject* AsOff(PyObject* self, void*) {
    return Guard([&] {
        py::object d = Get(refs->asD, self);
        return py::bool_(!d.is_none() && zeqkit::Lt(d.ptr(), Own(PyLong_FromLong(1)).ptr()));
    });
}
PyObject* AsChanged(PyObject* self, void*) {
    return Guard([&] {
        py::object c = Get(refs->asBC, self);
        return py::bool_(!c.is_none() && IsTrue(c.ptr()));
    });
}
PyObject* AsCounter(PyObject* self, void*) { return Guard([&] { return Get(refs->asC, self); }); }
PyObject* AsToggles(PyObject* self, void*) { return Guard([&] { return Get(refs->asCff, self); }); }

PyMethodDef kAlarmMethods[] = {
    {"__init__", ZEQ_FASTCALL(AsInit), METH_FASTCALL | METH_KEYWORDS, "A status with the alarm off."},
    {"_UpdateLSA", ZEQ_FASTCALL(AsUpdate), METH_FASTCALL,
     "_UpdateLSA(ctrLSA_, diffLSA_, /): stores the counter and the overshoot of one check."},
    {"_CleanUp", AsCleanUp, METH_NOARGS, "Drops every field."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kAlarmGetSets[] = {
    {"_isLSAlarmON", AsOn, nullptr, "The stored overshoot is positive.", nullptr},
    {"_isLSAlarmOFF", AsOff, nullptr, "The stored overshoot is below 1.", nullptr},
    {"_isLSAlarmChanged", AsChanged, nullptr, "The last update flagged a change of the alarm.", nullptr},
    {"_lsAlarmCounter", AsCounter, nullptr, "Consecutive late checks.", nullptr},
    {"_lsAlarmToggleCounter", AsToggles, nullptr, "Updates since the last flagged change.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------ monitor record

bool TlbValid(PyObject* self) { return !refs->tlSw.IsNone(self); }

// Builds the static record first, then the dynamic record over it, and fills the remaining fields.
// All slots start as None, so an exception on the way leaves a record without a stopwatch, which
// every validity check treats as invalid.
void TlbInit(py::handle self_, py::handle tskInst_, py::handle tskBadg_, py::handle xcard_, py::handle bUTask_) {
    PyObject* self = self_.ptr();
    for (const Slot* s : {&refs->tlI, &refs->tlTc, &refs->tlTd, &refs->tlSw, &refs->tlAs, &refs->tlLp})
        Set(*s, self, Py_None);
    Own(PyObject_CallOneArg(refs->absInit, self));
    py::object st = Own(PyObject_CallFunctionObjArgs(refs->staticCls, tskBadg_.ptr(), xcard_.ptr(), bUTask_.ptr(),
                                                     nullptr));
    // A static record has no emblem copy when the emblem or the sheet was missing or could not be
    // cloned. The monitor record then stays invalid: its stopwatch is still None, so TlbCleanUp
    // returns at once and the other slots keep their None.
    if (refs->stTb.IsNone(st.ptr())) {
        Own(PyObject_CallMethodNoArgs(self, refs->n.cleanUp));
        return;
    }
    Set(refs->tlI, self, tskInst_.ptr());
    Set(refs->tlTd, self, Own(PyObject_CallOneArg(refs->dynCls, st.ptr())).ptr());
    Set(refs->tlAs, self, Own(PyObject_CallNoArgs(refs->alarmCls)).ptr());
    // The first measuring check takes its lap from this moment, so the time between construction
    // and that check counts against the budget.
    Set(refs->tlLp, self, NewStamp().ptr());
    // The stopwatch goes in last because its presence makes the record valid. A reader that sees
    // it set finds the task instance, dynamic record, alarm status and lap point already stored.
    Set(refs->tlSw, self, Own(PyObject_CallNoArgs(refs->stopWatchCls)).ptr());
}

// The execution sheet of the record's own static record, or None.
py::object SheetOf(PyObject* td) {
    py::object st = DynStatic(td);
    if (st.is_none()) return st;
    // A static record of the class defined here is read through its slot; an instance of another
    // class answers through its xCard attribute.
    return IsType(st.ptr(), refs->staticCls) ? Get(refs->stXc, st.ptr()) : Attr(st.ptr(), refs->n.xCard);
}

// The life-sign check, once per monitor cycle for every watched task.
PyObject* UpdateTLB(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // The report string is handed back unchanged on every path except that of an invalid record,
    // which gives None. The outcome of the check itself goes into the alarm status, not into the
    // return value.
    PyObject* a[2];
    if (!zeqkit::BindArgs("_UpdateTLB", {"bCeaseMode_", "lsaReportStr_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return Guard([&]() -> py::object {
        py::object report = Borrow(Arg(a[1]));
        if (!TlbValid(self)) return py::none();
        // In cease mode nothing is measured and the lap point stays where it was. The same holds
        // for each early return below, so a later measuring check sees the whole time since the
        // last measured one.
        if (IsTrue(a[0])) return report;
        py::object td = Get(refs->tlTd, self);
        if (td.is_none() || DynIsCleanedUp(td.ptr()) || DynIsTerminated(td.ptr())) return report;
        py::object xc = SheetOf(td.ptr());
        if (xc.is_none()) return report;
        py::object b = Attr(xc.ptr(), refs->n.budget);
        if (!PyLong_Check(b.ptr())) return report;
        // -1 is a possible value as well as the error result, so PyErr_Occurred decides. An
        // integer too large for long long raises here, before the lap point has moved.
        const long long budget = PyLong_AsLongLong(b.ptr());
        if (budget == -1 && PyErr_Occurred()) throw py::error_already_set();
        // A budget of zero or less switches the check off for this task.
        if (budget < 1) return report;
        py::object lp = Get(refs->tlLp, self);
        py::object as = Get(refs->tlAs, self);
        // Clean-up sets both fields to None, and the check may have passed the validity test above
        // just before that.
        if (!IsStamp(lp.ptr()) || as.is_none()) return report;
        py::object ctrObj = AlarmCounter(as.ptr());
        if (!PyLong_Check(ctrObj.ptr())) return report;  // a cleaned-up status is not updated
        const long long now = MonoNS();
        // The exchange reads the old lap point and stores the new one in a single step, so each
        // lap begins exactly where the previous one ended. It has to come after the early returns,
        // or a skipped check would shorten the next lap.
        const long long prev = AsStamp(lp.ptr())->monoNS.exchange(now, std::memory_order_acq_rel);
        // The division drops the fraction: 105,900,000 ns between two checks give a lap of 105 ms.
        // With a budget of 100 ms the overshoot is 5, above the threshold, and the counter goes up
        // by one.
        const long long lapMS = (now - prev) / 1000000LL;
        long long over = lapMS - budget;
        long long ctr = PyLong_AsLongLong(ctrObj.ptr());
        if (ctr == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (over > kLSAT) {
            ctr += 1;
        } else {
            // One check in time ends the run of late ones. Small overshoots are stored as 0, so
            // the stored value is either 0 or at least 3, and AsOn does not report a lap that was
            // late by 1 or 2 ms.
            ctr = 0;
            over = 0;
        }
        py::object c = Own(PyLong_FromLongLong(ctr));
        py::object d = Own(PyLong_FromLongLong(over));
        AlarmUpdate(as.ptr(), c.ptr(), d.ptr());
        return report;
    });
}

PyObject* MonIsValidP(PyObject* self, void*) { return zeqkit::Bool(TlbValid(self)); }

// Query of the dynamic record of a valid record; `invalid` otherwise.
template <typename F>
PyObject* DynQuery(PyObject* self, py::object invalid, F f) {
    // The dynamic record is tested for None in addition to the stopwatch, since a clean-up on
    // another thread can empty the slot between the two reads. The local reference keeps the
    // record alive while f runs.
    return Guard([&]() -> py::object {
        if (!TlbValid(self)) return invalid;
        py::object td = Get(refs->tlTd, self);
        if (td.is_none()) return invalid;
        return f(td.ptr());
    });
}
// The fallbacks of these queries agree with each other: an invalid record counts as cleaned up,
// terminated and not running.
PyObject* IsCleanedUpP(PyObject* self, void*) {
    return DynQuery(self, py::bool_(true), [](PyObject* td) { return py::bool_(DynIsCleanedUp(td)); });
}
PyObject* IsRunningP(PyObject* self, void*) {
    return DynQuery(self, py::bool_(false), [](PyObject* td) { return py::bool_(DynIsRunning(td)); });
}
PyObject* IsTerminatedP(PyObject* self, void*) {
    return DynQuery(self, py::bool_(true), [](PyObject* td) { return py::bool_(DynIsTerminated(td)); });
}
PyObject* IsTerminatedAfterStartP(PyObject* self, void*) {
    return DynQuery(self, py::bool_(true), [](PyObject* td) {
        // A valid record whose task has not reported a state yet answers False without being asked
        // for isTerminated. An invalid record answers True through the fallback.
        if (DynTaskStatus(td).is_none()) return py::bool_(false);
        return py::bool_(DynIsTerminated(td));
    });
}
PyObject* AliveCounterP(PyObject* self, void*) {
    return DynQuery(self, py::none(), [](PyObject* td) { return DynXrNumber(td); });
}
PyObject* MonStaticP(PyObject* self, void*) {
    return DynQuery(self, py::none(), [](PyObject* td) { return DynStatic(td); });
}
PyObject* DynamicP(PyObject* self, void*) {
    return DynQuery(self, py::none(), [](PyObject* td) { return Borrow(td); });
}
// This and the three getters below read their slot without a validity check; clean-up leaves None
// there.
PyObject* CeaseCounterP(PyObject* self, void*) {
    return Guard([&]() -> py::object {
        py::object tc = Get(refs->tlTc, self);
        if (tc.is_none()) return tc;
        return CeaseAliveCounterOf(tc.ptr());
    });
}
PyObject* CeaseP(PyObject* self, void*) { return Guard([&] { return Get(refs->tlTc, self); }); }
PyObject* StopWatchP(PyObject* self, void*) { return Guard([&] { return Get(refs->tlSw, self); }); }
PyObject* TaskInstanceP(PyObject* self, void*) { return Guard([&] { return Get(refs->tlI, self); }); }

// Where the update time comes from: the native stamp of the cease record
// once one is attached, else of the dynamic record; a record of another
// class answers through its updateTime.
struct UpdateSource {
    py::object stamp;    // a stamp, or None
    py::object foreign;  // the other record, when it is not of our classes
};
// Fills exactly one member of out when it returns true; the other stays a null object, which is
// why callers test foreign as a boolean. False means that the record is invalid or has no source,
// and callers answer None.
bool GetSource(PyObject* self, UpdateSource& out) {
    if (!TlbValid(self)) return false;
    py::object tc = Get(refs->tlTc, self);
    py::object rec = tc.is_none() ? Get(refs->tlTd, self) : tc;
    if (rec.is_none()) return false;
    if (IsType(rec.ptr(), refs->ceaseCls)) {
        out.stamp = Get(refs->ceUt, rec.ptr());
    } else if (IsType(rec.ptr(), refs->dynCls)) {
        out.stamp = Get(refs->dyUt, rec.ptr());
    } else {
        out.foreign = rec;
    }
    return true;
}
PyObject* MonUpdateTimeP(PyObject* self, void*) {
    return Guard([&]() -> py::object {
        UpdateSource src;
        if (!GetSource(self, src)) return py::none();
        if (src.foreign) return Attr(src.foreign.ptr(), refs->n.updateTime);
        return StampDateTime(src.stamp.ptr());
    });
}
// The whole span since the last update, in milliseconds.
PyObject* ElapsedP(PyObject* self, void*) {
    return Guard([&]() -> py::object {
        UpdateSource src;
        if (!GetSource(self, src)) return py::none();
        if (src.foreign) {
            py::object ut = Attr(src.foreign.ptr(), refs->n.updateTime);
            if (ut.is_none()) return ut;
            // A record of another class offers only a datetime, so this branch depends on the
            // system clock, unlike the monotonic one below.
            py::object delta = Own(PyNumber_Subtract(Own(PyObject_CallNoArgs(refs->datetimeNow)).ptr(), ut.ptr()));
            const long long days = py::cast<long long>(delta.attr("days"));
            const long long secs = py::cast<long long>(delta.attr("seconds"));
            const long long us = py::cast<long long>(delta.attr("microseconds"));
            // Python keeps seconds and microseconds non-negative and puts the sign into days. Half
            // a second backwards is days -1, seconds 86399, microseconds 500000, which gives
            // -86400000 + 86399000 + 500 = -500. This branch can therefore return a negative span.
            return py::int_(days * 86400000LL + secs * 1000LL + us / 1000LL);
        }
        // A cleaned-up dynamic record has None in place of its stamp.
        if (!IsStamp(src.stamp.ptr())) return py::none();
        const long long span = MonoNS() - AsStamp(src.stamp.ptr())->monoNS.load(std::memory_order_acquire);
        // A report on another thread may renew the stamp between the two clock reads, making it
        // newer than the time it is compared with; such a span counts as 0.
        return py::int_(span > 0 ? span / 1000000LL : 0LL);
    });
}

PyObject* SetCease(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_SetCeaseTLB", {"lcCeaseTLB_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    // The cease record that was attached before is merely replaced, not cleaned up. Once one is
    // attached, GetSource takes the update time from it.
    if (refs->tlTc.Set(self, a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* TlbToString(PyObject* self, PyObject*) {
    return Guard([&]() -> py::object {
        if (!TlbValid(self)) return py::none();
        py::object td = Get(refs->tlTd, self);
        py::object st = td.is_none() ? py::none() : DynStatic(td.ptr());
        return FormatText("eLcTLB_ToString_004", {StaticTaskName(st.ptr())});
    });
}

void CleanUpOf(const py::object& o) {
    if (!o.is_none()) Own(PyObject_CallMethodNoArgs(o.ptr(), refs->n.cleanUp));
}

PyObject* TlbCleanUp(PyObject* self, PyObject*) {
    return Guard([&] {
        // A second call finds no stopwatch and does nothing.
        if (!TlbValid(self)) return py::none();
        CleanUpOf(Get(refs->tlTc, self));
        py::object td = Get(refs->tlTd, self);
        if (!td.is_none()) {
            // The static record is reachable only through the dynamic one, whose own clean-up
            // drops that link, so it must be fetched before the dynamic record is cleaned up.
            py::object st = DynStatic(td.ptr());
            CleanUpOf(td);
            CleanUpOf(st);
        }
        CleanUpOf(Get(refs->tlAs, self));
        CleanUpOf(Get(refs->tlSw, self));
        // The slots are emptied one by one after the objects have been cleaned up. Until the
        // stopwatch slot is reached the record still looks valid, so readers must be prepared for
        // None in the others.
        for (const Slot* s : {&refs->tlI, &refs->tlAs, &refs->tlSw, &refs->tlTc, &refs->tlTd, &refs->tlLp})
            Set(*s, self, Py_None);
        return py::none();
    });
}

PyMethodDef kTlbMethods[] = {
    {"_UpdateTLB", ZEQ_FASTCALL(UpdateTLB), METH_FASTCALL | METH_KEYWORDS,
     "_UpdateTLB(bCeaseMode_, lsaReportStr_=None): the life-sign check of one monitor cycle."},
    {"_SetCeaseTLB", ZEQ_FASTCALL(SetCease), METH_FASTCALL | METH_KEYWORDS,
     "_SetCeaseTLB(lcCeaseTLB_): attaches (or with None detaches) the task's cease record."},
    {"_ToString", TlbToString, METH_NOARGS, "Text form; None when invalid."},
    {"_CleanUp", TlbCleanUp, METH_NOARGS, "Cleans up the cease, dynamic and static record, alarm and stopwatch."},
    {nullptr, nullptr, 0, nullptr},
};
// No entry has a setter, so assigning to these properties from Python raises AttributeError.
PyGetSetDef kTlbGetSets[] = {
    {"isValid", MonIsValidP, nullptr, "Whether the record has its stopwatch.", nullptr},
    {"isCleanedUp", IsCleanedUpP, nullptr, nullptr, nullptr},
    {"isRunning", IsRunningP, nullptr, nullptr, nullptr},
    {"isTerminated", IsTerminatedP, nullptr, nullptr, nullptr},
    {"isTerminatedAfterStart", IsTerminatedAfterStartP, nullptr, nullptr, nullptr},
    {"aliveCounter", AliveCounterP, nullptr, "The run-phase iteration number the task reported last.", nullptr},
    {"ceaseAliveCounter", CeaseCounterP, nullptr, "The attached cease record's counter, or None.", nullptr},
    {"lcStaticTLB", MonStaticP, nullptr, nullptr, nullptr},
    {"lcDynamicTLB", DynamicP, nullptr, nullptr, nullptr},
    {"lcCeaseTLB", CeaseP, nullptr, nullptr, nullptr},
    {"stopWatch", StopWatchP, nullptr, nullptr, nullptr},
    {"updateTime", MonUpdateTimeP, nullptr, "The cease record's update time once attached, else the dynamic one's.",
     nullptr},
    {"elapsedTimeSinceLastUpdate", ElapsedP, nullptr, "Whole milliseconds since the last update, or None.",
     nullptr},
    {"_taskInstance", TaskInstanceP, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

py::object AlarmCounter(PyObject* as) { return Get(refs->asC, as); }

// An update is flagged as a change when the overshoot differs from a stored one that was not zero.
// Starting at 0, the overshoots 5, 7, 7, 0 give False, True, False, True: the rise from 0 goes
// unflagged, the return to 0 does not.
void AlarmUpdate(PyObject* as, PyObject* ctr, PyObject* diff) {
    bool changed = false;
    py::object c = Get(refs->asC, as);
    if (!zeqkit::Eq(ctr, c.ptr())) Set(refs->asC, as, ctr);
    py::object d = Get(refs->asD, as);
    if (!zeqkit::Eq(diff, d.ptr())) {
        // Must be worked out from the old overshoot held in d.
        changed = !zeqkit::Eq(d.ptr(), refs->zero);
        Set(refs->asD, as, diff);
    }
    Set(refs->asBC, as, changed ? Py_True : Py_False);
    py::object cff = Get(refs->asCff, as);
    // For the same four updates on a new status the toggle counter goes 1, 0, 1, 0. The test for
    // None covers a cleaned-up status, where adding 1 would raise a TypeError.
    if (changed || cff.is_none()) {
        Set(refs->asCff, as, refs->zero);
    } else {
        Set(refs->asCff, as, Own(PyNumber_Add(cff.ptr(), Own(PyLong_FromLong(1)).ptr())).ptr());
    }
}

void DefineAlarmStatus(py::module_& m, const py::object& slotsBase) {
    zeqkit::ClassBuilder b(m, "_TlbAlarmStatus", py::make_tuple(slotsBase));
    b.Slots({"__c", "__bC", "__d", "__cff"});
    // A change of a positive overshoot counts; the switch from 0 does not.
    b.Attr("__bIVFLC", true);
    py::object cls = b.Build();
    // TlbInit creates its alarm status by calling this class, so it has to be stored before the
    // first monitor record is made.
    refs->alarmCls = zeqkit::Keep(cls);
    BindSlots(cls.ptr(), "_TlbAlarmStatus",
              {{&refs->asC, "__c"}, {&refs->asBC, "__bC"}, {&refs->asD, "__d"}, {&refs->asCff, "__cff"}});
    zeqkit::AddMethods(cls.ptr(), kAlarmMethods);
    zeqkit::AddGetSets(cls.ptr(), kAlarmGetSets);
}

void DefineMonitorRecord(py::module_& m, const py::object& slotsBase) {
    zeqkit::ClassBuilder b(m, "_LcTLB", py::make_tuple(slotsBase));
    // __lp: the lap point of the life-sign check (monotonic).
    b.Slots({"__i", "__sw", "__td", "__tc", "__as", "__lp"});
    // The class attribute just shows the threshold; UpdateTLB compares with the compiled constant,
    // so assigning to the attribute does not change the check.
    b.Attr("__LSAT", py::int_(kLSAT));
    b.Method("__init__", &TlbInit, py::arg("self"), py::arg("tskInst_"), py::arg("tskBadg_"), py::arg("xcard_"),
             py::arg("bUTask_"));
    py::object cls = b.Build();
    zeqkit::AllocInSharedBlocks(cls.ptr());  // made on the task's own thread
    refs->tlbCls = zeqkit::Keep(cls);
    // Each slot declared above needs its entry here, because all the functions in this file reach
    // the fields through refs and not by name.
    BindSlots(cls.ptr(), "_LcTLB", {{&refs->tlI, "__i"}, {&refs->tlSw, "__sw"}, {&refs->tlTd, "__td"},
                                    {&refs->tlTc, "__tc"}, {&refs->tlAs, "__as"}, {&refs->tlLp, "__lp"}});
    zeqkit::AddMethods(cls.ptr(), kTlbMethods);
    zeqkit::AddGetSets(cls.ptr(), kTlbGetSets);
}

}  // namespace lmt
