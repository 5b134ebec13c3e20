// The execution sheet of a task (_TaskXSheet): run-phase frequency, maximum
// processing time per run-phase cycle, cease timespan, the permission to
// report lifecycle failures, the unique name, the start arguments and the
// processing budget that the lifecycle monitor grants per monitor cycle.
//
// The sheet is a passive value object. Refused input is reported through
// _LogOEC (fatal, code only) and leaves the sheet invalid or unchanged; bad
// arguments never raise.
//
// The class derives from _AbsSlotsObject and is a native type: its fields
// follow the base's layout. The run drivers read the timings, the start
// arguments and the budget of a sheet every cycle, and the lifecycle monitor
// the budget of every task every monitor cycle, so those reads are plain
// loads of C++ fields:
//   - the numbers are atomics (relaxed): a reader sees a value before or
//     after a concurrent change, each of them valid;
//   - the references (unique name, positional and keyword start arguments)
//     are replaced as whole references under the object's critical section,
//     with no interpreter call while it is held; they are also the slots
//     _TaskXSheet__un, __a and __k, so the interpreter's slot machinery
//     traverses and releases them;
//   - the class-level run pause of the lifecycle monitor is one atomic.
//
// Construction, cloning, injection and the setters are cold paths; they go
// through the time-out class _Timeout (TimespanToTimeout, isInfiniteTimeout,
// toMSec, CleanUp) as the interpreter would.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <new>

namespace py = pybind11;
using zeqkit::BindArgs;
using zeqkit::Intern;
using zeqkit::Keep;
using zeqkit::Ref;

namespace {

constexpr const char* kTypeName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskxsheet._TaskXSheet";

// Class-level values.
constexpr long long kDefaultCeaseCycleMS = 20;
constexpr long long kDefaultCyclicRunPauseMS = 200;
constexpr long long kDeviationFactor = 10;        // percent
constexpr long long kDeviationMinThreshold = 5;   // ms
constexpr long long kLcMonitorMaxProcMS = 20;
constexpr long long kDefaultLcMonitorRunPauseMS = 50;

// "No value" of a number field; the largest number a field takes is the
// longest time-out in whole milliseconds, so sums of two fields never overflow.
constexpr long long kNone = LLONG_MIN;
constexpr long long kMaxMS = LLONG_MAX / 1000000LL;

// Three-state flags: none, false, true.
constexpr int kFlagNone = -1;

struct SheetData {
    PyObject* a;   // positional start arguments (tuple) or null
    PyObject* k;   // keyword start arguments (dict) or null
    PyObject* un;  // unique name or null
    std::atomic<long long> cf, mp, rf, rmp2;
    std::atomic<int> bS, bP, bR;  // bR: none = invalid, 1 = budget pending, 0 = final
};

// Resolved once, when the module loads.
struct Refs {
    PyTypeObject* type = nullptr;
    PyTypeObject* baseType = nullptr;  // _AbsSlotsObject
    PyObject* baseInit = nullptr;      // _AbsSlotsObject.__init__
    PyObject* timeoutCls = nullptr;
    PyObject* strEmpty = nullptr;
    PyObject* emptyTuple = nullptr;
    PyObject* deInject = nullptr;      // _EDepInjCmd.eDeInject
    zeqkit::CodeReport report;         // through the module's _LogOEC
    PyObject* sTimespanToTimeout = nullptr;
    PyObject* sIsInfinite = nullptr;
    PyObject* sToMSec = nullptr;
    PyObject* sCleanUp = nullptr;
    PyObject* sRunPhaseFrequencyMS = nullptr;
    PyObject* sRunPhaseMaxProcessingTimeMS = nullptr;
    PyObject* sName = nullptr;
    PyObject* cloneKw = nullptr;       // ("cloneBy_",)
};
zeqkit::ModuleState<Refs> refs;

// The injected cyclic run pause of the lifecycle monitor (ms), or kNone.
std::atomic<long long> g_runPause{kNone};

SheetData& D(PyObject* self) { return *static_cast<SheetData*>(PyObject_GetTypeData(self, refs->type)); }

// ------------------------------------------------------------ references

PyObject* LoadRef(PyObject* self, PyObject* SheetData::*field) {
    PyObject* v;
    Py_BEGIN_CRITICAL_SECTION(self);
    v = std::atomic_ref<PyObject*>(D(self).*field).load(std::memory_order_acquire);
    Py_XINCREF(v);
    Py_END_CRITICAL_SECTION();
    return v;
}

// Stores a new reference (stolen; null for none); the old one is released
// after the critical section.
void StoreRef(PyObject* self, PyObject* SheetData::*field, PyObject* v) {
    PyObject* old;
    Py_BEGIN_CRITICAL_SECTION(self);
    old = std::atomic_ref<PyObject*>(D(self).*field).exchange(v, std::memory_order_acq_rel);
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(old);
}

// Stores `fresh` (a new reference) only while the field holds none; returns
// the stored reference (new), which is `fresh` or the one found.
PyObject* StoreIfNone(PyObject* self, PyObject* SheetData::*field, PyObject* fresh) {
    PyObject* v;
    Py_BEGIN_CRITICAL_SECTION(self);
    std::atomic_ref<PyObject*> ref(D(self).*field);
    v = ref.load(std::memory_order_acquire);
    if (!v) {
        ref.store(fresh, std::memory_order_release);
        v = fresh;
        fresh = nullptr;
    }
    Py_INCREF(v);
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(fresh);
    return v;
}

// ---------------------------------------------------------------- numbers

PyObject* NumberOrNone(long long v) { return v == kNone ? Py_NewRef(Py_None) : PyLong_FromLongLong(v); }
PyObject* FlagOrNone(int v) { return v == kFlagNone ? Py_NewRef(Py_None) : PyBool_FromLong(v); }

long long Load(const std::atomic<long long>& a) { return a.load(std::memory_order_relaxed); }
void Store(std::atomic<long long>& a, long long v) { a.store(v, std::memory_order_relaxed); }

bool IsValid(PyObject* self) { return D(self).bR.load(std::memory_order_acquire) != kFlagNone; }

long long RunPause() { return g_runPause.load(std::memory_order_acquire); }
long long RunPauseOrDefault() {
    const long long p = RunPause();
    return p == kNone ? kDefaultLcMonitorRunPauseMS : p;
}

long long DeviatedTimespan(long long t) {
    if (t <= 0) return 0;
    long long tol = t * kDeviationFactor / 100;
    if (tol < kDeviationMinThreshold) tol = kDeviationMinThreshold;
    return t + tol;
}

void Recalculate(SheetData& d) {
    const long long m = Load(d.mp);
    if (m == kNone || m <= 0) {
        Store(d.rmp2, 0);
        return;
    }
    const long long p = RunPauseOrDefault();
    const long long t = (m - kDeviationMinThreshold > p) ? m : m * (p / m);
    Store(d.rmp2, DeviatedTimespan(t));
}

void CheckForRecalculation(PyObject* self) {
    SheetData& d = D(self);
    if (d.bR.load(std::memory_order_acquire) != 1) return;  // invalid or final
    const long long p = RunPause();
    if (p == kNone) return;
    d.bR.store(0, std::memory_order_release);
    if (p != kDefaultLcMonitorRunPauseMS) Recalculate(d);
}

// Reports (refs->report): _LogOEC(True, code). Their own failures (for
// example the exit exception of the fatal line) pass on to the caller.

// --------------------------------------------------------------- time-outs

// Milliseconds of a timespan through _Timeout. 1: ms set; 0: no time-out,
// or an infinite one while infinite ones are refused; -1: error.
int TimespanMS(PyObject* v, bool refuseInfinite, long long& ms) {
    Ref to(PyObject_CallMethodOneArg(refs->timeoutCls, refs->sTimespanToTimeout, v));
    if (!to) return -1;
    if (to.get() == Py_None) return 0;
    int result = 1;
    if (refuseInfinite) {
        Ref inf(PyObject_GetAttr(to.get(), refs->sIsInfinite));
        if (!inf) return -1;
        const int t = PyObject_IsTrue(inf.get());
        if (t < 0) return -1;
        if (t) result = 0;
    }
    if (result == 1) {
        Ref v2(PyObject_GetAttr(to.get(), refs->sToMSec));
        if (!v2) return -1;
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v2.get(), &overflow);
        if (n == -1 && PyErr_Occurred()) return -1;
        if (overflow || n < 0 || n > kMaxMS) result = 0;
        ms = n;
    }
    Ref done(PyObject_CallMethodNoArgs(to.get(), refs->sCleanUp));
    if (!done) return -1;
    return result;
}

// A timespan argument: none, an int (bools included), a float or a _Timeout.
bool IsTimespanKind(PyObject* v) {
    return v == Py_None || PyLong_Check(v) || PyFloat_Check(v) ||
           PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(refs->timeoutCls));
}

bool IsFlagKind(PyObject* v) { return v == Py_None || PyBool_Check(v); }

// ------------------------------------------------------------ construction

void SetAllNone(PyObject* self) {
    SheetData& d = D(self);
    d.bR.store(kFlagNone, std::memory_order_release);
    for (auto* a : {&d.cf, &d.mp, &d.rf, &d.rmp2}) Store(*a, kNone);
    d.bS.store(kFlagNone, std::memory_order_relaxed);
    d.bP.store(kFlagNone, std::memory_order_relaxed);
    StoreRef(self, &SheetData::a, nullptr);
    StoreRef(self, &SheetData::k, nullptr);
    StoreRef(self, &SheetData::un, nullptr);
}

bool IsNonEmptyText(PyObject* v) { return PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) > 0; }

// Copies every field of a valid source (after its deferred check).
void CopyFrom(PyObject* self, PyObject* src) {
    CheckForRecalculation(src);
    SheetData& s = D(src);
    SheetData& d = D(self);
    Store(d.cf, Load(s.cf));
    Store(d.mp, Load(s.mp));
    Store(d.rf, Load(s.rf));
    Store(d.rmp2, Load(s.rmp2));
    d.bS.store(s.bS.load(std::memory_order_relaxed), std::memory_order_relaxed);
    d.bP.store(s.bP.load(std::memory_order_relaxed), std::memory_order_relaxed);
    StoreRef(self, &SheetData::a, LoadRef(src, &SheetData::a));
    StoreRef(self, &SheetData::k, LoadRef(src, &SheetData::k));
    StoreRef(self, &SheetData::un, LoadRef(src, &SheetData::un));
    d.bR.store(s.bR.load(std::memory_order_acquire), std::memory_order_release);
}

// A timing value read from a task configuration: a new reference, or null
// when the read failed with an ordinary error (which is cleared).
PyObject* ReadConfig(PyObject* cfg, PyObject* name, bool& failed) {
    PyObject* v = PyObject_GetAttr(cfg, name);
    if (!v && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        failed = true;
    }
    return v;
}

// One timing of the construction: the fallback for none, else the
// time-out's milliseconds. 1: stored; 0: refused with code (the sheet stays
// invalid); -1: error.
int StoreTiming(PyObject* v, bool refuseInfinite, long long fallback, const char* code, std::atomic<long long>& field) {
    long long ms = fallback;
    if (v != Py_None) {
        const int r = TimespanMS(v, refuseInfinite, ms);
        if (r < 0) return -1;
        if (r == 0) return refs->report.Report(true, code) < 0 ? -1 : 0;
    }
    Store(field, ms);
    return 1;
}

int InitWith(PyObject* self, PyObject* uniqueName, PyObject* rfArg, PyObject* mpArg, PyObject* cfArg,
             PyObject* bStrict, PyObject* bPerm, PyObject* bMon, PyObject* cfg, PyObject* cloneBy);

int SheetInit(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"uniqueName_", "runPhaseFreqMS_", "runPhaseMPTMS_", "cceaseFreqMS_",
                               "bStrictTiming_", "bFRPermission_", "bLcMonitor_", "xtPrfExt_", "cloneBy_",
                               nullptr};
    PyObject *uniqueName = Py_None, *rfArg = Py_None, *mpArg = Py_None, *cfArg = Py_None;
    PyObject *bStrict = Py_None, *bPerm = Py_None, *bMon = Py_None, *cfg = Py_None, *cloneBy = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOOOOOOO:_TaskXSheet", const_cast<char**>(kw), &uniqueName,
                                     &rfArg, &mpArg, &cfArg, &bStrict, &bPerm, &bMon, &cfg, &cloneBy))
        return -1;
    return InitWith(self, uniqueName, rfArg, mpArg, cfArg, bStrict, bPerm, bMon, cfg, cloneBy);
}

// The constructor's steps over its arguments (None where not given).
int InitWith(PyObject* self, PyObject* uniqueName, PyObject* rfArg, PyObject* mpArg, PyObject* cfArg,
             PyObject* bStrict, PyObject* bPerm, PyObject* bMon, PyObject* cfg, PyObject* cloneBy) {
    // 1. Base constructor, then every field none.
    Ref baseDone(PyObject_CallOneArg(refs->baseInit, self));
    if (!baseDone) return -1;
    SetAllNone(self);

    // 2. Unique name.
    Ref name;
    if (IsNonEmptyText(uniqueName)) {
        name = Ref(PyObject_Str(uniqueName));
    } else {
        name = Ref(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)), refs->sName));
    }
    if (!name) return -1;

    // 3. Clone source.
    if (cloneBy != Py_None) {
        if (!PyObject_TypeCheck(cloneBy, refs->type)) {
            if (refs->report.Report(true, "VFE_00187") < 0) return -1;
        } else if (!IsValid(cloneBy)) {
            if (refs->report.Report(true, "VFE_00188") < 0) return -1;
        } else {
            CopyFrom(self, cloneBy);
            return 0;
        }
    }

    // 4. Defaults from the monitor run pause or from the task configuration.
    Ref rf = Ref::Borrow(rfArg), mp = Ref::Borrow(mpArg), cf = Ref::Borrow(cfArg);
    bool cfgReadFailed = false;
    const int monitor = PyObject_IsTrue(bMon);
    if (monitor < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
        return refs->report.Report(true, "VFE_00190") < 0 ? -1 : 0;
    }
    if (monitor) {
        const long long p = RunPause();
        if (p == kNone) return refs->report.Report(true, "VFE_00189") < 0 ? -1 : 0;
        if (rf.get() == Py_None) rf = Ref(PyLong_FromLongLong(p));
        if (mp.get() == Py_None) mp = Ref(PyLong_FromLongLong(kLcMonitorMaxProcMS));
        if (cf.get() == Py_None) cf = Ref(PyLong_FromLongLong(kDefaultCeaseCycleMS));
        if (!rf || !mp || !cf) return -1;
    } else if (cfg != Py_None) {
        // A configuration whose timing reads fail is no task configuration:
        // its values count as bad timespans (step 6).
        if (rf.get() == Py_None) {
            rf = Ref(ReadConfig(cfg, refs->sRunPhaseFrequencyMS, cfgReadFailed));
            if (!rf && !cfgReadFailed) return -1;
        }
        if (mp.get() == Py_None) {
            mp = Ref(ReadConfig(cfg, refs->sRunPhaseMaxProcessingTimeMS, cfgReadFailed));
            if (!mp && !cfgReadFailed) return -1;
        }
    }

    // 5. Flags.
    if (!IsFlagKind(bStrict) || !IsFlagKind(bPerm)) return refs->report.Report(true, "VFE_00190") < 0 ? -1 : 0;

    // 6. Timespan kinds.
    if (cfgReadFailed || !IsTimespanKind(rf.get()) || !IsTimespanKind(mp.get()) || !IsTimespanKind(cf.get()))
        return refs->report.Report(true, "VFE_00191") < 0 ? -1 : 0;

    // 7. Unique name.
    StoreRef(self, &SheetData::un, name.release());
    SheetData& d = D(self);

    // 8. Run-phase frequency: infinite accepted (its toMSec is 0).
    // 9. Maximum processing time: none or infinite refused; default the
    //    run-phase frequency. 10. Cease timespan: as step 9.
    int r = StoreTiming(rf.get(), false, kDefaultCyclicRunPauseMS, "VFE_00192", d.rf);
    if (r == 1) r = StoreTiming(mp.get(), true, Load(d.rf), "VFE_00193", d.mp);
    if (r == 1) r = StoreTiming(cf.get(), true, kDefaultCeaseCycleMS, "VFE_00194", d.cf);
    if (r < 1) return r;

    // 11. Flags.
    d.bS.store(bStrict == Py_None ? 0 : (bStrict == Py_True), std::memory_order_relaxed);
    d.bP.store(bPerm == Py_None ? 1 : (bPerm == Py_True), std::memory_order_relaxed);

    // 12. Revised maximum processing time; 13. the marker, last.
    Recalculate(d);
    d.bR.store(RunPause() == kNone ? 1 : 0, std::memory_order_release);
    return 0;
}

PyObject* SheetNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = refs->baseType->tp_new(type, refs->emptyTuple, nullptr);
    if (!o) return nullptr;
    SheetData& d = D(o);
    d.a = d.k = d.un = nullptr;
    for (auto* a : {&d.cf, &d.mp, &d.rf, &d.rmp2}) new (a) std::atomic<long long>(kNone);
    for (auto* f : {&d.bS, &d.bP, &d.bR}) new (f) std::atomic<int>(kFlagNone);
    return o;
}

// --------------------------------------------------------------- accessors

PyObject* GetIsValid(PyObject* self, void*) { return PyBool_FromLong(IsValid(self)); }
PyObject* GetPermission(PyObject* self, void*) { return FlagOrNone(D(self).bP.load(std::memory_order_relaxed)); }
PyObject* GetRunPhaseFreqMS(PyObject* self, void*) { return NumberOrNone(Load(D(self).rf)); }
PyObject* GetMaxProcTimeMS(PyObject* self, void*) { return NumberOrNone(Load(D(self).mp)); }
PyObject* GetCeaseTimespanMS(PyObject* self, void*) { return NumberOrNone(Load(D(self).cf)); }
PyObject* GetIsInvalid(PyObject* self, void*) { return PyBool_FromLong(!IsValid(self)); }

PyObject* GetUniqueName(PyObject* self, void*) {
    PyObject* v = LoadRef(self, &SheetData::un);
    return v ? v : Py_NewRef(Py_None);
}

// __rmp2 plus __rf; none on a sheet without these values.
PyObject* GetRevisedBudget(PyObject* self, void*) {
    SheetData& d = D(self);
    const long long rmp2 = Load(d.rmp2), rf = Load(d.rf);
    if (rmp2 == kNone || rf == kNone) Py_RETURN_NONE;
    return PyLong_FromLongLong(rmp2 + rf);
}

PyObject* GetArgs(PyObject* self, void*) {
    PyObject* v = LoadRef(self, &SheetData::a);
    if (v) return v;
    return StoreIfNone(self, &SheetData::a, Py_NewRef(refs->emptyTuple));
}

// The stored map itself; the first reader creates it, once.
PyObject* GetKwargs(PyObject* self, void*) {
    PyObject* v = LoadRef(self, &SheetData::k);
    if (v) return v;
    PyObject* fresh = PyDict_New();
    if (!fresh) return nullptr;
    return StoreIfNone(self, &SheetData::k, fresh);
}

// The setters of the three timings: nothing on an invalid sheet or for a
// value that gives no time-out; infinite time-outs are accepted.
int SetTiming(PyObject* self, PyObject* v, std::atomic<long long> SheetData::*field) {
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete a timing of the execution sheet");
        return -1;
    }
    if (!IsValid(self)) return 0;
    long long ms = 0;
    const int r = TimespanMS(v, false, ms);
    if (r < 0) return -1;
    if (r == 1) Store(D(self).*field, ms);
    return 0;
}
int SetRunPhaseFreqMS(PyObject* self, PyObject* v, void*) { return SetTiming(self, v, &SheetData::rf); }
int SetMaxProcTimeMS(PyObject* self, PyObject* v, void*) { return SetTiming(self, v, &SheetData::mp); }
int SetCeaseTimespanMS(PyObject* self, PyObject* v, void*) { return SetTiming(self, v, &SheetData::cf); }

int SetPermission(PyObject* self, PyObject* v, void*) {
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete isLcFailureReportPermissionEnabled");
        return -1;
    }
    if (IsValid(self) && PyBool_Check(v)) D(self).bP.store(v == Py_True, std::memory_order_relaxed);
    return 0;
}

// -------------------------------------------------------------- operations

PyObject* SetStartArgs(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref pos(PyTuple_New(nargs));
    if (!pos) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(pos.get(), i, Py_NewRef(args[i]));
    Ref kw(PyDict_New());
    if (!kw) return nullptr;
    const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nk; ++j) {
        if (PyDict_SetItem(kw.get(), PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) return nullptr;
    }
    StoreRef(self, &SheetData::a, pos.release());
    StoreRef(self, &SheetData::k, kw.release());
    Py_RETURN_NONE;
}

PyObject* GetLcMonitorRunPause(PyObject*, PyObject*) { return NumberOrNone(RunPause()); }

// eDeInject withdraws the run pause (True). Any other command, a value that
// is no _EDepInjCmd member included, withdraws a stored run pause (False)
// or stores an integer above 0 (bools count as integers) and answers
// whether one is stored now.
PyObject* ClsDepInjection(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!BindArgs("_ClsDepInjection", {"dinjCmd_", "runPauseTimespanMS_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    if (a[0] == refs->deInject) {
        g_runPause.store(kNone, std::memory_order_release);
        Py_RETURN_TRUE;
    }
    long long want = kNone;
    if (a[1] && PyLong_Check(a[1])) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(a[1], &overflow);
        if (n == -1 && PyErr_Occurred()) return nullptr;
        if (!overflow && n > 0 && n <= kMaxMS) want = n;
    }
    long long cur = g_runPause.load(std::memory_order_acquire);
    for (;;) {
        if (cur != kNone) {
            if (g_runPause.compare_exchange_weak(cur, kNone, std::memory_order_acq_rel)) Py_RETURN_FALSE;
        } else if (g_runPause.compare_exchange_weak(cur, want, std::memory_order_acq_rel)) {
            return PyBool_FromLong(want != kNone);
        }
    }
}

PyObject* UpdateUniqueName(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!BindArgs("_UpdateUniqueName", {"uniqueName_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    if (!IsValid(self)) Py_RETURN_NONE;
    if (IsNonEmptyText(a[0])) {
        PyObject* s = PyObject_Str(a[0]);
        if (!s) return nullptr;
        StoreRef(self, &SheetData::un, s);
    }
    CheckForRecalculation(self);
    Py_RETURN_NONE;
}

// _TaskXSheet(cloneBy_=src). While the class keeps its own construction the
// copy is made through it directly: a copy is taken on a starting task's
// own thread (its monitor record), where the keyword call's dictionary and
// the argument parsing would take allocator pages of their own.
PyObject* NewCopy(PyObject* src) {
    PyTypeObject* t = refs->type;
    if (t->tp_new != SheetNew || t->tp_init != SheetInit) {
        PyObject* kw[] = {src};
        return PyObject_Vectorcall(reinterpret_cast<PyObject*>(t), kw, 0, refs->cloneKw);
    }
    Ref copy(SheetNew(t, nullptr, nullptr));
    if (!copy) return nullptr;
    PyObject* n = Py_None;
    if (InitWith(copy.get(), n, n, n, n, n, n, n, n, src) < 0) return nullptr;
    return copy.release();
}

PyObject* Clone(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!BindArgs("_Clone", {"bPrint_"}, 0, args, nargsf, kwnames, a)) return nullptr;
    if (!IsValid(self)) Py_RETURN_NONE;
    Ref copy(NewCopy(self));
    if (!copy) return nullptr;
    if (IsValid(copy.get())) return copy.release();
    Ref done(PyObject_CallMethodNoArgs(copy.get(), refs->sCleanUp));
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyObject* ToString(PyObject*, PyObject*) { return Py_NewRef(refs->strEmpty); }

PyObject* CleanUpHook(PyObject* self, PyObject*) {
    if (IsValid(self)) SetAllNone(self);
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"_SetStartArgs", ZEQ_FASTCALL(SetStartArgs), METH_FASTCALL | METH_KEYWORDS,
     "_SetStartArgs(*args_, **kwargs_): keeps the positional arguments and a copy of the keyword arguments."},
    {"_GetLcMonitorCyclicRunPauseTimespanMS", GetLcMonitorRunPause, METH_NOARGS | METH_STATIC,
     "The injected cyclic run pause of the lifecycle monitor (ms), or None."},
    {"_ClsDepInjection", ZEQ_FASTCALL(ClsDepInjection), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "_ClsDepInjection(dinjCmd_, runPauseTimespanMS_=None): injects or withdraws the monitor run pause."},
    {"_UpdateUniqueName", ZEQ_FASTCALL(UpdateUniqueName), METH_FASTCALL | METH_KEYWORDS,
     "_UpdateUniqueName(uniqueName_): a new unique name, then the deferred budget check."},
    {"_Clone", ZEQ_FASTCALL(Clone), METH_FASTCALL | METH_KEYWORDS,
     "_Clone(bPrint_=False): a copy of a valid sheet, else None."},
    {"_ToString", ToString, METH_NOARGS, "The text form of a sheet: the empty string."},
    {"_CleanUp", CleanUpHook, METH_NOARGS, "Every field of a valid sheet becomes None."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"isValid", GetIsValid, nullptr, "Whether the sheet is valid.", nullptr},
    {"isLcFailureReportPermissionEnabled", GetPermission, SetPermission,
     "Whether the task may report lifecycle failures.", nullptr},
    {"args", GetArgs, nullptr, "The positional start arguments.", nullptr},
    {"kwargs", GetKwargs, nullptr, "The keyword start arguments (the stored map itself).", nullptr},
    {"uniqueName", GetUniqueName, nullptr, "The unique name of the task.", nullptr},
    {"runPhaseFreqMS", GetRunPhaseFreqMS, SetRunPhaseFreqMS, "Pause between two run-phase cycles (ms).", nullptr},
    {"runPhaseMaxProcTimeMS", GetMaxProcTimeMS, SetMaxProcTimeMS,
     "Maximum processing time of one run-phase cycle (ms).", nullptr},
    {"cyclicCeaseTimespanMS", GetCeaseTimespanMS, SetCeaseTimespanMS,
     "Pause between two cease-phase iterations (ms).", nullptr},
    {"_revisedPerLcMonCycleTotalProcTimespanMS", GetRevisedBudget, nullptr,
     "The processing budget per lifecycle-monitor cycle (ms); None on an invalid sheet.", nullptr},
    {"_TaskXSheet__isInvalid", GetIsInvalid, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The reference fields as writable slots: the interpreter's slot machinery
// traverses them and releases them when the object goes.
PyMemberDef kMembers[] = {
    {"_TaskXSheet__a", Py_T_OBJECT_EX, offsetof(SheetData, a), Py_RELATIVE_OFFSET, nullptr},
    {"_TaskXSheet__k", Py_T_OBJECT_EX, offsetof(SheetData, k), Py_RELATIVE_OFFSET, nullptr},
    {"_TaskXSheet__un", Py_T_OBJECT_EX, offsetof(SheetData, un), Py_RELATIVE_OFFSET, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("The execution sheet (timing card) of a task.")},
    {Py_tp_new, reinterpret_cast<void*>(SheetNew)},
    {Py_tp_init, reinterpret_cast<void*>(SheetInit)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_members, kMembers},
    {0, nullptr},
};

PyType_Spec kSpec = {kTypeName, -static_cast<int>(sizeof(SheetData)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kSlots};

}  // namespace

ZEQKIT_MODULE(taskxsheet, m) {
    m.doc() = "The execution sheet of a task.";
    refs.Create();
    py::module_ vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    py::object commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    py::object depInjCmd = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EDepInjCmd");
    py::object base = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    py::object timeout = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    m.attr("_LogOEC") = vlogport.attr("_LogOEC");

    refs->report.SetPort(m.ptr());
    refs->timeoutCls = Keep(timeout);
    refs->strEmpty = Keep(commonDefines.attr("_STR_EMPTY"));
    refs->emptyTuple = Keep(py::tuple());
    refs->deInject = Keep(depInjCmd.attr("eDeInject"));
    refs->sTimespanToTimeout = Intern("TimespanToTimeout");
    refs->sIsInfinite = Intern("isInfiniteTimeout");
    refs->sToMSec = Intern("toMSec");
    refs->sCleanUp = Intern("CleanUp");
    refs->sRunPhaseFrequencyMS = Intern("runPhaseFrequencyMS");
    refs->sRunPhaseMaxProcessingTimeMS = Intern("runPhaseMaxProcessingTimeMS");
    refs->sName = Intern("__name__");
    refs->cloneKw = Keep(py::make_tuple("cloneBy_"));

    refs->baseType = reinterpret_cast<PyTypeObject*>(Keep(base));
    refs->baseInit = Keep(base.attr("__init__"));
    py::tuple bases = py::make_tuple(base);
    PyObject* t = PyType_FromSpecWithBases(&kSpec, bases.ptr());
    if (!t) throw py::error_already_set();
    refs->type = reinterpret_cast<PyTypeObject*>(t);
    m.attr("_TaskXSheet") = py::reinterpret_borrow<py::object>(t);
}
