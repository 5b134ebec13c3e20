// Time tools: the tick clock and its unit constants, the time-of-day stamp
// and time-salted hash numbers (_TimeTools), the periodic time alert
// (_TimeAlert), the day-to-millisecond parts of a span or a time of day
// (_TimeParts), the time delta with its arithmetic (_TimeDelta), the
// stopwatch (_StopWatch) and the book of KPI time stamps (_KpiLogBook).
//
// A tick is one nanosecond of the wall clock; tick counts handed between
// modules (stopwatch starts and stops, KPI time stamps) are microseconds on
// the scale of _TimeTools.GetCurTicksUS. The time alert, whose period start
// nobody else reads, measures on the monotonic clock instead, so that a
// change of the system clock neither stalls it nor makes it fire early.
//
// The time classes report a misuse by code alone through the direct logging
// (vlogport._LogOEC) and then answer their refusal value; an object built
// from an argument of the wrong type cleans itself up and stays invalid.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace py = pybind11;
using zeqkit::IsInstance;
using zeqkit::Truth;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::StdAttr;

namespace {

constexpr std::int64_t kSecPerHour = 3600;
constexpr std::int64_t kSecPerDay = kSecPerHour * 24;
constexpr std::int64_t kUsecPerSec = 1000000;
constexpr std::int64_t kUsecPerMsec = 1000;
constexpr std::int64_t kMsecPerSec = 1000;
constexpr std::int64_t kTicksPerSecond = 1000000000;
constexpr std::int64_t kTicksPerMSecond = 1000000;
constexpr std::int64_t kTicksPerUSecond = 1000;
// A factor of 1 looks redundant, but it lets the nanosecond variants of the clock and span
// functions run through the same division and multiplication as the other units.
constexpr std::int64_t kTicksPerNSecond = 1;

// Holds what the methods below look up at call time. The Python objects are strong references
// filled in by the module's initialisation, so nothing here may be read before refs.Create() has
// run and the field in question has been assigned.
struct Refs {
    py::object modName;
    py::object sysModules;
    py::object datetimeCls, timedeltaCls;
    py::object vlogport;
    py::object BaseTools;
    py::object CommonDefines, FwEnum;
    py::object AbsSlotsObject;
    py::object EFwErrorCode;
    zeqkit::CodeReport report;
    py::object ECoreTextID, CoreTDbEngine;
    py::object sorted, itemgetter1;
    // Set by the Define functions and read with get() only from inside methods. That is how a
    // stopwatch can build a time delta, and a time delta its parts, without the lambdas capturing
    // any class.
    ClassHandle TimeParts, TimeDelta, StopWatch, KpiLogBook;
};
zeqkit::ModuleState<Refs> refs;

// An integer of the interpreter (booleans included).
bool IsInt(py::handle h) { return PyLong_Check(h.ptr()); }

// A slot's value; None when it was never set.
py::object Slot(py::handle self, const char* name) {
    // An attribute that does not exist leaves v null without raising an exception, whereas -1
    // means a real error that must be passed on. The result is a new reference, hence the steal. A
    // misspelt slot name also reads as None here, so the name constants must match the slots
    // exactly.
    PyObject* v = nullptr;
    if (PyObject_GetOptionalAttrString(self.ptr(), name, &v) < 0) throw py::error_already_set();
    return v ? py::reinterpret_steal<py::object>(v) : py::object(py::none());
}

// The text database (see zeqkit/text.hpp).
zeqkit::TextDb texts;

// Calls the base class's __init__ unbound with self as its argument, because a constructor written
// as a lambda has no super() to go through.
void BaseInit(py::handle self) { refs->AbsSlotsObject.attr("__init__")(self); }
// The classes below define _CleanUp, while the public CleanUp called here comes from their base
// class. Constructors use it to leave a half-built object in the invalid state.
void CleanUpObj(py::handle self) { self.attr("CleanUp")(); }

// ------------------------------------------------------------------- clocks

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    // C++ division rounds towards zero, so the quotient is lowered by one when there is a
    // remainder and the signs differ. For -1500 / 1000 the raw quotient is -1 with remainder -500,
    // and the result is -2. This keeps times before the epoch on the same grid as later ones. b
    // must not be 0.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Needs a thread attached to the interpreter, since a failed clock read is reported as a Python
// exception and rethrown here as a C++ one.
std::int64_t WallNS() {
    PyTime_t t = 0;
    if (PyTime_Time(&t) < 0) throw py::error_already_set();
    return static_cast<std::int64_t>(t);
}
// The zero point of this clock is arbitrary, so its values only make sense as differences from
// each other and must never be mixed with WallNS or CurTicksUS.
std::int64_t MonotonicNS() {
    PyTime_t t = 0;
    if (PyTime_Monotonic(&t) < 0) throw py::error_already_set();
    return static_cast<std::int64_t>(t);
}
std::int64_t CurTicksUS() { return FloorDiv(WallNS(), kTicksPerUSecond); }

// Seconds since the epoch with fraction: the tick count divided exactly.
py::object CurTicksSEC() {
    // Both operands stay Python integers, so the quotient is rounded once. A present-day
    // nanosecond count is above 2^53 and would already lose digits if it were turned into a double
    // before the division.
    py::int_ ns(WallNS());
    PyObject* r = PyNumber_TrueDivide(ns.ptr(), py::int_(kTicksPerSecond).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// This function and the next two are called directly by the interpreter, through which no C++
// exception may pass. They therefore read the clock themselves and signal failure by returning
// null with the Python error set, instead of using the throwing WallNS.
PyObject* PyCurTicksMS(PyObject*, PyObject*) {
    PyTime_t t = 0;
    if (PyTime_Time(&t) < 0) return nullptr;
    return PyLong_FromLongLong(FloorDiv(t, kTicksPerMSecond));
}
PyObject* PyCurTicksUS(PyObject*, PyObject*) {
    PyTime_t t = 0;
    if (PyTime_Time(&t) < 0) return nullptr;
    return PyLong_FromLongLong(FloorDiv(t, kTicksPerUSecond));
}
PyObject* PyCurTicksNS(PyObject*, PyObject*) {
    PyTime_t t = 0;
    if (PyTime_Time(&t) < 0) return nullptr;
    return PyLong_FromLongLong(FloorDiv(t, kTicksPerNSecond));
}
// CurTicksSEC reports failure by throwing, so it has to run inside Guard rather than be returned
// directly as in the functions above.
PyObject* PyCurTicksSEC(PyObject*, PyObject*) { return zeqkit::Guard([] { return CurTicksSEC(); }); }

// Function objects keep a pointer to their entry instead of a copy, so this table needs static
// storage. It has no terminating null entry because it is only walked with a range-for, and it
// must not be handed to an API that expects one.
PyMethodDef kTickFns[] = {
    {"GetCurTicksMS", PyCurTicksMS, METH_NOARGS, "Milliseconds since the epoch (wall clock)."},
    {"GetCurTicksUS", PyCurTicksUS, METH_NOARGS, "Microseconds since the epoch (wall clock)."},
    {"GetCurTicksNS", PyCurTicksNS, METH_NOARGS, "Nanoseconds since the epoch (wall clock): the tick count."},
    {"GetCurTicksSEC", PyCurTicksSEC, METH_NOARGS, "Seconds since the epoch with fraction (wall clock)."},
};

// The null self argument suits functions that ignore it, and modName becomes their __module__, so
// modName must be set before this is called. The staticmethod wrapper lets the function be called
// on the class and on an instance alike.
py::object StaticOf(PyMethodDef* def) {
    PyObject* f = PyCFunction_NewEx(def, nullptr, refs->modName.ptr());
    if (!f) throw py::error_already_set();
    return StdAttr("builtins", "staticmethod")(py::reinterpret_steal<py::object>(f));
}

// Ticks of a span: zero below zero, else the span times the unit, without
// its fraction.
py::object TicksOf(py::object span, std::int64_t unit, bool floatZero) {
    // The kind of zero decides the type of the answer for a negative span: GetTicksSEC(-2) gives
    // 0.0, while GetTicksMS(-2) gives the integer 0. Spans from zero up always end as an integer.
    py::object zero = floatZero ? py::object(py::float_(0.0)) : py::object(py::int_(0));
    if (zeqkit::Lt(span, zero)) return zero;
    // The multiplication comes before the truncation, so fractions of a unit survive: 1.5 seconds
    // becomes 1500000000.0 and then 1500000000. Truncating first would give 1000000000. Integer
    // spans stay exact at any size, as the interpreter's integers do not overflow.
    PyObject* prod = PyNumber_Multiply(span.ptr(), py::int_(unit).ptr());
    if (!prod) throw py::error_already_set();
    PyObject* r = PyNumber_Long(prod);
    Py_DECREF(prod);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object GetTimestamp() {
    // The class datetime has the same name as its module, so this asks whether that module is
    // still listed in sys.modules. If it is not, a fixed text from the database is returned in
    // place of a time.
    const int has = PySequence_Contains(refs->sysModules.ptr(), refs->datetimeCls.attr("__name__").ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) return texts.Raw("eTimeTools_GetTimeStamp_FmrStr_01");
    // The local time of day of now, as datetime.now().isoformat() writes it
    // with milliseconds, without the date.
    const std::int64_t ns = WallNS();
    // Flooring keeps the remainder in the next line between 0 and 999999999, even before the
    // epoch. 1234567890 ns gives second 1 and 234 ms, and -1 ns gives second -1 and 999 ms.
    // Truncation would produce a negative millisecond count in the second case.
    const std::time_t sec = static_cast<std::time_t>(FloorDiv(ns, kTicksPerSecond));
    const long ms = static_cast<long>((ns - static_cast<std::int64_t>(sec) * kTicksPerSecond) / kTicksPerMSecond);
    // localtime_r fills the caller's own structure, so threads asking for the time at once do not
    // overwrite each other's result as they could with localtime.
    std::tm tm{};
    if (!localtime_r(&sec, &tm)) throw py::value_error("local time of day not available");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return py::str(buf);
}

// Folds the arguments into one number from left to right: each step hashes the text of the running
// value followed by the text of the next argument, so the order of arguments matters. The clock is
// mixed in last, which makes calls with equal arguments differ as the clock moves on. The
// interpreter also salts string hashes per process by default, so the numbers are no use as
// lasting keys.
py::object GetHash(py::args args) {
    auto hashOf = [](const py::object& a, const py::object& b) {
        py::str s = py::str(a) + py::str(b);
        const Py_hash_t h = PyObject_Hash(s.ptr());
        // The interpreter reserves -1 for a failed hash. The extra check for a pending error keeps
        // to the general calling convention and decides between throwing and carrying on.
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        return py::object(py::int_(static_cast<long long>(h)));
    };
    // Starts at 0, so with no arguments the loop is skipped and the result is the hash of "0"
    // joined with the clock text.
    py::object running = py::int_(0);
    for (py::handle a : args) running = hashOf(running, py::reinterpret_borrow<py::object>(a));
    py::str tail = py::str(py::int_(WallNS())) + py::str(CurTicksSEC());
    return hashOf(running, tail);
}

void DefineTimeTools(py::module_& m) {
    ClassBuilder b(m, "_TimeTools", py::tuple());
    b.Attr("SEC_PER_HOUR", kSecPerHour);
    b.Attr("SEC_PER_DAY", kSecPerDay);
    b.Attr("USEC_PER_SEC", kUsecPerSec);
    b.Attr("USEC_PER_MSEC", kUsecPerMsec);
    b.Attr("MSEC_PER_SEC", kMsecPerSec);
    b.Attr("TICKS_PER_SECOND", kTicksPerSecond);
    b.Attr("TICKS_PER_MSECOND", kTicksPerMSecond);
    b.Attr("TICKS_PER_USECOND", kTicksPerUSecond);
    b.Attr("TICKS_PER_NSECOND", kTicksPerNSecond);
    // The loop variable must be a reference. StaticOf passes its address on to a function object
    // that keeps it, and a copy would be gone after each round.
    for (PyMethodDef& d : kTickFns) b.Attr(d.ml_name, StaticOf(&d));
    b.Static("GetTicksMS", [](py::object timespanMS_) { return TicksOf(timespanMS_, kTicksPerMSecond, false); },
             py::arg("timespanMS_"));
    b.Static("GetTicksUS", [](py::object timespanUS_) { return TicksOf(timespanUS_, kTicksPerUSecond, false); },
             py::arg("timespanUS_"));
    b.Static("GetTicksNS", [](py::object timespanNS_) { return TicksOf(timespanNS_, kTicksPerNSecond, false); },
             py::arg("timespanNS_"));
    b.Static("GetTicksSEC", [](py::object timespanSec_) { return TicksOf(timespanSec_, kTicksPerSecond, true); },
             py::arg("timespanSec_"));
    // The flag is kept for its callers: the time of day always carries
    // milliseconds.
    b.Static("GetTimestamp", [](py::object) { return GetTimestamp(); }, py::arg("bMS_") = true);
    b.Static("GetHash", &GetHash);
    b.Build();
}

// --------------------------------------------------------------- time alert

constexpr const char* kAlSpan = "_TimeAlert__alertTimespanNS";
// Access by string from C++ does not get the name mangling that Python source gets inside a class
// body, so the mangled form is spelt out. Renaming the class or the slot means changing this
// constant as well.
constexpr const char* kAlTicks = "_TimeAlert__ticks";

void DefineTimeAlert(py::module_& m) {
    ClassBuilder b(m, "_TimeAlert", py::tuple());
    b.Slots({"__alertTimespanNS", "__ticks"});
    b.Method("__init__", [](py::handle self, py::object alertTimespanNS_) {
        // A period that is no integer of at least 1 is reported by the base
        // tools; the alert is built all the same.
        if (!IsInt(alertTimespanNS_)) refs->BaseTools.attr("_IsInstance")(alertTimespanNS_, StdAttr("builtins", "int"));
        // The type test comes first so that the comparison with 1 runs on integers only. Ordering
        // a string, for instance, against a number would raise an exception.
        if (!IsInt(alertTimespanNS_) || zeqkit::Lt(alertTimespanNS_, py::int_(1)))
            refs->BaseTools.attr("_CheckMinRange")(alertTimespanNS_, py::int_(1));
        // No start is taken here. The first period begins with the first call of _CheckAlert, so
        // time between construction and that call does not count.
        self.attr(kAlTicks) = py::none();
        self.attr(kAlSpan) = alertTimespanNS_;
    }, py::arg("self"), py::arg("alertTimespanNS_"));
    // The period is measured on the monotonic clock: its start is read by no
    // one else, and a change of the system clock must neither hold the alert
    // back nor fire it early.
    b.Method("_CheckAlert", [](py::handle self) {
        py::object start = Slot(self, kAlTicks);
        py::int_ now(MonotonicNS());
        // The first call only starts the period and answers false, however short the period is.
        if (start.is_none()) {
            self.attr(kAlTicks) = now;
            return false;
        }
        py::object diff = now - start;
        const bool elapsed = zeqkit::Compare(diff, Slot(self, kAlSpan), Py_GE);
        // The next period starts at the moment of this check and not at the time the alert was
        // due, so missed periods are not made up. With a span of 100 and a start of 0, a check at
        // 250 answers true once, and the next alert is due from 350 on.
        if (elapsed) self.attr(kAlTicks) = now;
        return elapsed;
    });
    b.Build();
}

// --------------------------------------------------------------- time parts

constexpr const char* kTpBTD = "_TimeParts__bTD";
constexpr const char* kTpDD = "_TimeParts__dd";
constexpr const char* kTpHH = "_TimeParts__hh";
constexpr const char* kTpMM = "_TimeParts__mm";
constexpr const char* kTpSS = "_TimeParts__ss";
constexpr const char* kTpMS = "_TimeParts__ms";

// The __bTD slot carries three states: None for an invalid object, false for a time of day and
// true for a span. Validity is judged by this slot alone, whatever the other parts hold.
bool TpValid(py::handle self) { return !Slot(self, kTpBTD).is_none(); }

py::object TimePartsToString(py::handle self) {
    py::object bTD = Slot(self, kTpBTD);
    if (bTD.is_none()) return py::none();
    py::object dd = Slot(self, kTpDD), hh = Slot(self, kTpHH), mm = Slot(self, kTpMM), ss = Slot(self, kTpSS),
               ms = Slot(self, kTpMS);
    // Days appear only when there is at least one. This form is returned as formatted, without the
    // shortening of leading zeros below.
    if (zeqkit::Compare(dd, py::int_(0), Py_GT)) return texts.Raw("eTimeParts_ToString_01").attr("format")(dd, hh, mm, ss, ms);
    std::string text = py::str(texts.Raw("eTimeParts_ToString_02").attr("format")(hh, mm, ss, ms));
    // Only spans are shortened; a time of day keeps all its fields. If the formatted text is
    // 00:00:05.120, the loop removes both leading groups and leaves 05.120, and the step after it
    // drops one more zero to give 5.120.
    if (Truth(bTD)) {
        while (text.rfind("00:", 0) == 0) text.erase(0, 3);
        const std::string dot = py::str(refs->CommonDefines.attr("_CHAR_SIGN_DOT"));
        const std::string colon = py::str(refs->CommonDefines.attr("_CHAR_SIGN_COLON"));
        // A leading zero is dropped only when another digit follows. 00.120 therefore becomes
        // 0.120 and stops there, so at least one digit remains in front of the dot or colon.
        if (text.size() >= 2 && text[0] == '0' && text.compare(1, dot.size(), dot) != 0 &&
            text.compare(1, colon.size(), colon) != 0)
            text.erase(0, 1);
    }
    return py::str(text);
}

// A value given to _Compare: a non-integer or a negative integer counts as 0.
py::object Normalised(py::object v) {
    // The test also catches None, the default of the comparison's parameters, so a part the caller
    // leaves out takes part in the comparison as 0 and is not skipped.
    if (!IsInt(v) || zeqkit::Lt(v, py::int_(0))) return py::int_(0);
    return v;
}

void DefineTimeParts(py::module_& m) {
    ClassBuilder b(m, "_TimeParts", py::make_tuple(refs->AbsSlotsObject));
    refs->TimeParts = b.handle();
    b.Slots({"__bTD", "__dd", "__hh", "__mm", "__ss", "__ms"});
    const auto none = py::none();
    b.Method("__init__", [](py::handle self, py::object timeDelta_, py::object dateTime_) {
        BaseInit(self);
        // Every slot gets None before any argument is looked at, so the refusal paths below leave
        // an object whose properties can still be read.
        for (const char* s : {kTpDD, kTpHH, kTpMM, kTpSS, kTpMS, kTpBTD}) self.attr(s) = py::none();
        // A given span takes precedence, and dateTime_ is then not even checked for its type. With
        // neither argument the object holds the current local time of day.
        if (timeDelta_.is_none()) {
            py::object dt = dateTime_;
            if (dt.is_none()) {
                dt = refs->datetimeCls.attr("now")();
            } else if (!IsInstance(dt, refs->datetimeCls)) {
                refs->report.Fatal("VFE_00041");
                CleanUpObj(self);
                return;
            }
            // A time of day has no day part. Storing 0 instead of None lets the comparison and the
            // text form treat both kinds of object alike.
            self.attr(kTpDD) = py::int_(0);
            self.attr(kTpHH) = dt.attr("hour");
            self.attr(kTpMM) = dt.attr("minute");
            self.attr(kTpSS) = dt.attr("second");
            self.attr(kTpMS) = dt.attr("microsecond").attr("__floordiv__")(1000);
            // The kind is stored last, so the object counts as valid only once all its parts are
            // in place. The span branch below follows the same order.
            self.attr(kTpBTD) = false;
            return;
        }
        if (!IsInstance(timeDelta_, refs->timedeltaCls)) {
            refs->report.Fatal("VFE_00042");
            CleanUpObj(self);
            return;
        }
        // The interpreter normalises a span so that seconds lie in 0 to 86399 and microseconds in
        // 0 to 999999; only the days can be negative. Plain C++ division is therefore enough for
        // the other parts. For 1 day, 3725 s and 250999 us, ss is 5 and minutes is 62, which gives
        // 1 h, 2 min, 5 s and 250 ms, with the remaining 999 us dropped.
        const long long days = timeDelta_.attr("days").cast<long long>();
        const long long secs = timeDelta_.attr("seconds").cast<long long>();
        const long long usecs = timeDelta_.attr("microseconds").cast<long long>();
        const long long ss = secs % 60;
        const long long minutes = (secs - ss) / 60;
        self.attr(kTpDD) = py::int_(days);
        self.attr(kTpHH) = py::int_(minutes / 60);
        self.attr(kTpMM) = py::int_(minutes % 60);
        self.attr(kTpSS) = py::int_(ss);
        self.attr(kTpMS) = py::int_(usecs / 1000);
        self.attr(kTpBTD) = true;
    }, py::arg("self"), py::arg("timeDelta_") = none, py::arg("dateTime_") = none);
    // An invalid object has no text; its string form is then the empty text.
    b.Method("__str__", [](py::handle self) -> py::object {
        py::object s = self.attr("_ToString")();
        return s.is_none() ? py::str("") : py::str(s);
    });
    b.Property("isValid", [](py::handle self) { return TpValid(self); });
    b.Property("isDateTime", [](py::handle self) {
        py::object k = Slot(self, kTpBTD);
        return !k.is_none() && !Truth(k);
    });
    b.Property("isTimeDelta", [](py::handle self) {
        py::object k = Slot(self, kTpBTD);
        return !k.is_none() && Truth(k);
    });
    // Starts with the milliseconds and stops at the first part above 0. A valid object can answer
    // false: a zero span does, and so does a time of day within the first millisecond after
    // midnight.
    b.Property("hasParts", [](py::handle self) {
        if (!TpValid(self)) return false;
        for (const char* s : {kTpMS, kTpSS, kTpMM, kTpHH, kTpDD})
            if (zeqkit::Compare(Slot(self, s), py::int_(0), Py_GT)) return true;
        return false;
    });
    b.Property("tpDD", [](py::handle self) { return Slot(self, kTpDD); });
    b.Property("tpHH", [](py::handle self) { return Slot(self, kTpHH); });
    b.Property("tpMM", [](py::handle self) { return Slot(self, kTpMM); });
    b.Property("tpSS", [](py::handle self) { return Slot(self, kTpSS); });
    b.Property("tpMS", [](py::handle self) { return Slot(self, kTpMS); });
    b.Method("_Compare", [](py::handle self, py::object dd_, py::object hh_, py::object mm_, py::object ss_,
                            py::object ms_) {
        // Hands over to the private method under its mangled name and by keyword, so the parameter
        // names of both methods have to stay the same.
        return self.attr("_TimeParts__Compare")(py::arg("dd_") = dd_, py::arg("hh_") = hh_, py::arg("mm_") = mm_,
                                               py::arg("ss_") = ss_, py::arg("ms_") = ms_);
    }, py::arg("self"), py::arg("dd_") = none, py::arg("hh_") = none, py::arg("mm_") = none, py::arg("ss_") = none,
       py::arg("ms_") = none);
    // The sign of (given time - own time), most significant part first; an
    // invalid object has no parts to compare with and answers None.
    b.Method("__Compare", [](py::handle self, py::object dd_, py::object hh_, py::object mm_, py::object ss_,
                             py::object ms_) -> py::object {
        if (!TpValid(self)) return py::none();
        // All given parts are normalised before the first comparison. With an own time of
        // 01:02:05.250, giving hours 1 and minutes 3 answers 1, because 3 is above 2. Giving hours
        // 1 and minutes 2 answers -1, because the omitted seconds count as 0 against 5.
        const std::pair<const char*, py::object> parts[] = {
            {kTpDD, Normalised(dd_)}, {kTpHH, Normalised(hh_)}, {kTpMM, Normalised(mm_)},
            {kTpSS, Normalised(ss_)}, {kTpMS, Normalised(ms_)}};
        for (const auto& [slot, given] : parts) {
            py::object own = Slot(self, slot);
            if (zeqkit::Compare(given, own, Py_GT)) return py::int_(1);
            if (zeqkit::Lt(given, own)) return py::int_(-1);
        }
        return py::int_(0);
    }, py::arg("self"), py::arg("dd_") = none, py::arg("hh_") = none, py::arg("mm_") = none, py::arg("ss_") = none,
       py::arg("ms_") = none);
    b.Method("_ToString", [](py::handle self) { return TimePartsToString(self); });
    b.Method("_CleanUp", [](py::handle self) {
        for (const char* s : {kTpDD, kTpHH, kTpMM, kTpSS, kTpMS, kTpBTD}) self.attr(s) = py::none();
    });
    b.Build();
}

// --------------------------------------------------------------- time delta

constexpr const char* kTdTd = "_TimeDelta__td";
constexpr const char* kTdTp = "_TimeDelta__tp";

// Total microseconds of an interpreter span, exact.
py::object TotalMicro(py::handle td) {
    // The sum is built from the interpreter's integers on purpose. The longest span it allows,
    // 999999999 days, is about 8.6e19 microseconds, which does not fit into 64 bits.
    py::object days = td.attr("days"), secs = td.attr("seconds"), us = td.attr("microseconds");
    return (days * py::int_(kSecPerDay) + secs) * py::int_(kUsecPerSec) + us;
}

// Passes the span alone. The offsets keep their default of 0, so the constructor takes it over
// unchanged.
py::object NewTimeDelta(py::object span) { return refs->TimeDelta.get()(py::arg("timeDelta_") = span); }

// The operand check of the arithmetic.
bool CheckArith(py::handle self, py::handle other, bool ignoreOther) {
    // An invalid left side is refused silently, while an unsuitable operand is reported. An
    // invalid _TimeDelta as operand fails both type tests below and so ends in that report too.
    if (!Truth(self.attr("isValid"))) return false;
    if (ignoreOther) return true;
    if (IsInstance(other, refs->TimeDelta.get()) && Truth(other.attr("isValid"))) return true;
    if (IsInstance(other, refs->timedeltaCls)) return true;
    refs->report.Fatal("VFE_00045");
    return false;
}

// Expects an operand that CheckArith has accepted. Anything that is not a _TimeDelta is passed
// through as it is, without a second check.
py::object OperandSpan(py::handle other) {
    if (IsInstance(other, refs->TimeDelta.get())) return other.attr("pyTimeDelta");
    return py::reinterpret_borrow<py::object>(other);
}

void DefineTimeDelta(py::module_& m) {
    ClassBuilder b(m, "_TimeDelta", py::make_tuple(refs->AbsSlotsObject));
    refs->TimeDelta = b.handle();
    b.Slots({"__td", "__tp"});
    const auto none = py::none();
    b.Method("__init__", [](py::handle self, py::object timeDelta_, py::object days_, py::object seconds_,
                            py::object microseconds_, py::object milliseconds_, py::object minutes_,
                            py::object hours_, py::object weeks_) {
        // The slots are set before the base constructor runs, so the object already reads as
        // invalid should anything look at it during that call.
        self.attr(kTdTd) = py::none();
        self.attr(kTdTp) = py::none();
        BaseInit(self);
        const py::object offsets[] = {days_, seconds_, microseconds_, milliseconds_, minutes_, hours_, weeks_};
        bool nonZeroOffset = false;
        // Every offset is checked for its type, even after a non-zero one has been found; only the
        // conversion to double is then skipped. Booleans pass, being integers to the interpreter.
        for (const py::object& off : offsets) {
            if (!IsInt(off) && !PyFloat_Check(off.ptr())) {
                refs->report.Fatal("VFE_00043");
                CleanUpObj(self);
                return;
            }
            if (!nonZeroOffset) {
                const double d = PyFloat_AsDouble(off.ptr());
                // -1.0 is both a legal offset and the error value of the conversion, so only a
                // pending exception tells them apart. An integer too large for a double ends here.
                if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                nonZeroOffset = d != 0.0;
            }
        }
        if (!timeDelta_.is_none() && !IsInstance(timeDelta_, refs->timedeltaCls)) {
            refs->report.Fatal("VFE_00044");
            CleanUpObj(self);
            return;
        }
        py::object offset = py::none();
        // The offset is built only when it is needed. Without timeDelta_ it is the whole value, so
        // a call with no arguments gives a valid zero span. With timeDelta_ it is added only if
        // some offset is non-zero: 2 s and milliseconds_ 500 give 2.5 s.
        if (timeDelta_.is_none() || nonZeroOffset)
            offset = refs->timedeltaCls(py::arg("days") = days_, py::arg("seconds") = seconds_,
                                     py::arg("microseconds") = microseconds_, py::arg("milliseconds") = milliseconds_,
                                     py::arg("minutes") = minutes_, py::arg("hours") = hours_,
                                     py::arg("weeks") = weeks_);
        py::object span = timeDelta_.is_none() ? offset : offset.is_none() ? timeDelta_ : timeDelta_ + offset;
        self.attr(kTdTd) = span;
        // The parts are computed once from the final span. They stay in step with it because the
        // methods here never change a stored span; arithmetic builds new objects, and _CleanUp
        // clears both slots together.
        self.attr(kTdTp) = refs->TimeParts.get()(span);
    }, py::arg("self"), py::arg("timeDelta_") = none, py::arg("days_") = 0, py::arg("seconds_") = 0,
       py::arg("microseconds_") = 0, py::arg("milliseconds_") = 0, py::arg("minutes_") = 0, py::arg("hours_") = 0,
       py::arg("weeks_") = 0);
    // An invalid time delta has no text; its string form is then the empty
    // text, as ToString gives it.
    b.Method("__str__", [](py::handle self) -> py::object {
        py::object s = self.attr("_ToString")();
        return s.is_none() ? py::str("") : py::str(s);
    });
    b.Method("__add__", [](py::handle self, py::object other_) -> py::object {
        // A refused operation answers None and not NotImplemented, so the interpreter does not go
        // on to try the operand's reflected method. Callers must test the result before they use
        // it.
        if (!CheckArith(self, other_, false)) return py::none();
        return NewTimeDelta(Slot(self, kTdTd) + OperandSpan(other_));
    }, py::arg("self"), py::arg("other_"));
    b.Method("__sub__", [](py::handle self, py::object other_) -> py::object {
        if (!CheckArith(self, other_, false)) return py::none();
        return NewTimeDelta(Slot(self, kTdTd) - OperandSpan(other_));
    }, py::arg("self"), py::arg("other_"));
    b.Method("__neg__", [](py::handle self) -> py::object {
        if (!CheckArith(self, py::none(), true)) return py::none();
        return NewTimeDelta(-Slot(self, kTdTd));
    });
    b.Method("__abs__", [](py::handle self) -> py::object {
        if (!CheckArith(self, py::none(), true)) return py::none();
        // The temporary returned by Slot lives until the end of the full expression, so the
        // pointer taken from it stays valid during the call.
        PyObject* a = PyNumber_Absolute(Slot(self, kTdTd).ptr());
        if (!a) throw py::error_already_set();
        return NewTimeDelta(py::reinterpret_steal<py::object>(a));
    });
    b.Property("isValid", [](py::handle self) { return !Slot(self, kTdTd).is_none(); });
    // Divides the exact microsecond total once and gives a float, so 1500000 us read as 1.5. It is
    // the only one of the three totals with a fraction.
    b.Property("totalSEC", [](py::handle self) -> py::object {
        py::object td = Slot(self, kTdTd);
        if (td.is_none()) return py::none();
        PyObject* r = PyNumber_TrueDivide(TotalMicro(td).ptr(), py::int_(kUsecPerSec).ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
    b.Property("totalMS", [](py::handle self) -> py::object {
        py::object td = Slot(self, kTdTd);
        if (td.is_none()) return py::none();
        // Floor division rounds downwards also below zero: 1999 us give 1, and -1 us gives -1.
        // Code that needs the exact span should read totalUS.
        PyObject* r = PyNumber_FloorDivide(TotalMicro(td).ptr(), py::int_(kUsecPerMsec).ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
    b.Property("totalUS", [](py::handle self) -> py::object {
        py::object td = Slot(self, kTdTd);
        return td.is_none() ? py::object(py::none()) : TotalMicro(td);
    });
    b.Property("timeParts", [](py::handle self) { return Slot(self, kTdTp); });
    b.Property("pyTimeDelta", [](py::handle self) { return Slot(self, kTdTd); });
    b.Method("_ToString", [](py::handle self) -> py::object {
        if (Slot(self, kTdTd).is_none()) return py::none();
        // The text is that of the stored parts object, so it follows the rules for spans there,
        // including the removal of leading zero groups.
        return py::str(Slot(self, kTdTp));
    });
    b.Method("_CleanUp", [](py::handle self) {
        // The parts object belongs to this time delta and is cleaned up with it, so a caller still
        // holding timeParts sees it turn invalid. The interpreter span handed out by pyTimeDelta
        // cannot be changed and stays usable.
        py::object tp = Slot(self, kTdTp);
        if (!tp.is_none()) CleanUpObj(tp);
        self.attr(kTdTp) = py::none();
        self.attr(kTdTd) = py::none();
    });
    // Reads the span without testing for None, unlike totalUS. It may be used on a valid object
    // only; otherwise the attribute access on None raises an exception.
    b.Property("__totalMicroSec", [](py::handle self) { return TotalMicro(Slot(self, kTdTd)); });
    b.Method("__CheckArithOperation", [](py::handle self, py::object other_, py::object bIgnoreOther_) {
        return CheckArith(self, other_, Truth(bIgnoreOther_));
    }, py::arg("self"), py::arg("other_"), py::arg("bIgnoreOther_") = false);
    b.Build();
}

// ---------------------------------------------------------------- stopwatch

constexpr const char* kSwSt = "_StopWatch__st";
constexpr const char* kSwSp = "_StopWatch__sp";
constexpr const char* kSwTd = "_StopWatch__td";

// A watch is valid exactly as long as it has a start, so the start slot serves as the flag and is
// never None on a running or stopped watch.
bool SwInvalid(py::handle self) { return Slot(self, kSwSt).is_none(); }

// Both kinds of stop end here and differ only in their reference. With a start of 1000, Stop(1500)
// gives 500 us, StopRelative(1700) then gives 200 us counted from the last stop, and Stop(2000)
// gives 1000 us counted from the start again. Answers None when refused.
py::object SwStop(py::handle self, py::object stop, bool relative) {
    if (SwInvalid(self)) return py::none();
    if (stop.is_none()) {
        stop = py::int_(CurTicksUS());
    } else if (!IsInt(stop)) {
        refs->report.Fatal("VFE_00050");
        return py::none();
    }
    py::object sp = Slot(self, kSwSp);
    // A relative stop with no earlier stop has nothing to refer to and is measured from the start.
    py::object ref = (relative && !sp.is_none()) ? sp : Slot(self, kSwSt);
    // Equal values are allowed and give a zero span. A refused stop returns before anything is
    // stored, so the previous stop and delta remain. As ticks come from the wall clock, a clock
    // set back can lead here even when the current time is used.
    if (zeqkit::Lt(stop, ref)) {
        refs->report.Fatal("VFE_00051");
        return py::none();
    }
    py::object td = Slot(self, kSwTd);
    // The watch owns the delta it returned last. Each accepted stop invalidates the one before, so
    // a caller who wants to keep a lap must copy its value before stopping again.
    if (!td.is_none()) CleanUpObj(td);
    self.attr(kSwSp) = stop;
    py::object delta = refs->TimeDelta.get()(py::arg("microseconds_") = stop - ref);
    self.attr(kSwTd) = delta;
    return delta;
}

void DefineStopWatch(py::module_& m) {
    ClassBuilder b(m, "_StopWatch", py::make_tuple(refs->AbsSlotsObject));
    refs->StopWatch = b.handle();
    b.Slots({"__st", "__sp", "__td"});
    const auto none = py::none();
    b.Method("__init__", [](py::handle self, py::object usTimeTicksStart_, py::object usTimeTicksStop_) {
        BaseInit(self);
        // The slots must hold None before the first refusal, because _CleanUp and SwInvalid both
        // read the start slot to tell whether there is anything to clear.
        self.attr(kSwSp) = py::none();
        self.attr(kSwSt) = py::none();
        self.attr(kSwTd) = py::none();
        // The stop argument is checked before the start is stored, so a wrong type never leaves a
        // watch that has begun to run.
        if (!usTimeTicksStop_.is_none() && !IsInt(usTimeTicksStop_)) {
            CleanUpObj(self);
            refs->report.Fatal("VFE_00046");
            return;
        }
        py::object start = usTimeTicksStart_;
        if (start.is_none()) {
            start = py::int_(CurTicksUS());
        } else if (!IsInt(start)) {
            CleanUpObj(self);
            refs->report.Fatal("VFE_00047");
            return;
        }
        self.attr(kSwSt) = start;
        // Here a refused stop makes the whole watch invalid, as with a stop that lies before the
        // start. The same refusal in a later call of Stop leaves the watch running.
        if (!usTimeTicksStop_.is_none() && SwStop(self, usTimeTicksStop_, false).is_none()) CleanUpObj(self);
    }, py::arg("self"), py::arg("usTimeTicksStart_") = none, py::arg("usTimeTicksStop_") = none);
    b.Property("isValid", [](py::handle self) { return !SwInvalid(self); });
    b.Property("startTimeTicksUS", [](py::handle self) { return Slot(self, kSwSt); });
    b.Property("stopTimeTicksUS", [](py::handle self) { return Slot(self, kSwSp); });
    b.Property("timeDelta", [](py::handle self) { return Slot(self, kSwTd); });
    b.Method("Stop", [](py::handle self, py::object usTimeTicksStop_) { return SwStop(self, usTimeTicksStop_, false); },
             py::arg("self"), py::arg("usTimeTicksStop_") = none);
    b.Method("StopRelative",
             [](py::handle self, py::object usTimeTicksStop_) { return SwStop(self, usTimeTicksStop_, true); },
             py::arg("self"), py::arg("usTimeTicksStop_") = none);
    b.Method("Restart", [](py::handle self, py::object usTimeTicksStart_, py::object usTimeTicksStop_) {
        // Restart cannot revive an invalid watch. A wrong argument type makes a valid one invalid
        // as well, since it is cleaned up before the report.
        if (SwInvalid(self)) return false;
        if (!usTimeTicksStop_.is_none() && !IsInt(usTimeTicksStop_)) {
            CleanUpObj(self);
            refs->report.Fatal("VFE_00048");
            return false;
        }
        py::object start = usTimeTicksStart_;
        if (start.is_none()) {
            start = py::int_(CurTicksUS());
        } else if (!IsInt(start)) {
            CleanUpObj(self);
            refs->report.Fatal("VFE_00049");
            return false;
        }
        // Both arguments have passed their type checks by now, so the old measurement can be given
        // up. Its delta is cleaned up, and copies of the reference held elsewhere become invalid
        // with it.
        py::object td = Slot(self, kSwTd);
        if (!td.is_none()) CleanUpObj(td);
        self.attr(kSwSp) = py::none();
        self.attr(kSwSt) = start;
        self.attr(kSwTd) = py::none();
        if (usTimeTicksStop_.is_none()) return true;
        SwStop(self, usTimeTicksStop_, false);
        // The delta slot was emptied above, so a value in it proves that the stop was accepted. If
        // the stop lies before the start, the answer is false, but the watch stays valid and runs
        // from the new start.
        return !Slot(self, kSwTd).is_none();
    }, py::arg("self"), py::arg("usTimeTicksStart_") = none, py::arg("usTimeTicksStop_") = none);
    b.Method("_ToString", [](py::handle self) -> py::object {
        if (SwInvalid(self)) return py::none();
        py::object text = texts.Raw("eStopWatch_ToString_01").attr("format")(Slot(self, kSwSt));
        py::object sp = Slot(self, kSwSp);
        // The stop and the span are added only after a stop. They are always stored together, so a
        // stop that is not None implies a delta to print.
        if (!sp.is_none()) text = text + texts.Raw("eStopWatch_ToString_02").attr("format")(sp, Slot(self, kSwTd));
        return text;
    });
    b.Method("_CleanUp", [](py::handle self) {
        if (SwInvalid(self)) return;
        py::object td = Slot(self, kSwTd);
        if (!td.is_none()) CleanUpObj(td);
        self.attr(kSwSp) = py::none();
        self.attr(kSwSt) = py::none();
        self.attr(kSwTd) = py::none();
    });
    b.Property("__isInvalid", [](py::handle self) { return SwInvalid(self); });
    b.Method("__Stop", [](py::handle self, py::object usTimeTicksStop_, py::object bRelative_) {
        return SwStop(self, usTimeTicksStop_, Truth(bRelative_));
    }, py::arg("self"), py::arg("usTimeTicksStop_"), py::arg("bRelative_"));
    b.Build();
}

// ------------------------------------------------------------ KPI log book
//
// The book is a dictionary from KPI id to its tick. Its operations are
// single dictionary operations (a first record uses setdefault, so that of
// two threads recording one id the first tick stays). The start-up book is
// built without any lock held (its construction runs Python code: the id
// check, the reports); only the store of the finished book is one
// compare-and-set, so that the process has exactly one and a book built by a
// thread that lost the race is cleaned up again.

constexpr const char* kKbLb = "_KpiLogBook__lb";
constexpr const char* kKbSid = "_KpiLogBook__sid";
constexpr const char* kKbSup = "_KpiLogBook__SUP_KPI";

// The start-up book once stored (a strong reference, kept for the life of
// the process); mirrored in the class attribute __SUP_KPI.
std::atomic<PyObject*> g_startupBook{nullptr};

py::object StartupBook() {
    // The acquire load pairs with the exchange in _CreateStartupKPI, so a thread that sees the
    // pointer also sees the finished book. While the pointer is null the class attribute answers,
    // and that is None from the class definition on.
    PyObject* b = g_startupBook.load(std::memory_order_acquire);
    if (b) return py::reinterpret_borrow<py::object>(b);
    return refs->KpiLogBook.attr(kKbSup);
}

bool IsKpiID(py::handle h) { return IsInstance(h, refs->FwEnum); }

// The recorded tick of an id, or a null object when the id is not recorded.
py::object Recorded(py::handle lb, py::handle id) {
    // PyDict_GetItemRef gives a strong reference, so the tick stays alive even if another thread
    // overwrites or clears the entry right afterwards. A missing id leaves v null, and stealing
    // null yields the null object that callers test for.
    PyObject* v = nullptr;
    if (PyDict_Check(lb.ptr())) {
        if (PyDict_GetItemRef(lb.ptr(), id.ptr(), &v) < 0) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    }
    const int has = PySequence_Contains(lb.ptr(), id.ptr());
    if (has < 0) throw py::error_already_set();
    return has ? py::object(lb[id]) : py::object();
}

py::object AddKPI(py::handle self, py::object eKPI_, py::object usTimeTicksKPI_, bool force) {
    py::object lb = Slot(self, kKbLb);
    // An invalid book refuses without a report, while a wrong id or tick type is reported. All of
    // these answer None, so None means that nothing was recorded.
    if (lb.is_none()) return py::none();
    if (!IsKpiID(eKPI_)) {
        refs->report.Fatal("VFE_00052");
        return py::none();
    }
    if (!force) {
        py::object existing = Recorded(lb, eKPI_);
        // An id already recorded keeps its tick, and that tick is returned. The new tick is not
        // looked at in this case, not even for its type.
        if (existing) return existing;
    }
    py::object tick = usTimeTicksKPI_;
    if (tick.is_none()) {
        tick = py::int_(CurTicksUS());
    } else if (!IsInt(tick)) {
        refs->report.Fatal("VFE_00053");
        return py::none();
    }
    // setdefault returns whatever the book holds afterwards. If two threads pass the check above
    // with ticks 100 and 105 and the first one stores 100, both get 100 back. Only a forced call
    // replaces an entry.
    if (!force) return lb.attr("setdefault")(eKPI_, tick);
    lb[eKPI_] = tick;
    return tick;
}

py::object GetKpiTimeDelta(py::handle self, py::object rhs, py::object lhs) {
    py::object lb = Slot(self, kKbLb);
    if (lb.is_none()) return py::none();
    // The type test guards the lookup, so an object that is no KPI id is never hashed or compared
    // against the keys. A wrong type and an unrecorded id end in the same report.
    py::object rhsTick = IsKpiID(rhs) ? Recorded(lb, rhs) : py::object();
    if (!rhsTick) {
        refs->report.Fatal("VFE_00054");
        return py::none();
    }
    py::object lhsTick;
    // Without a left side the span is measured from the id the book was started with.
    if (lhs.is_none()) {
        lhsTick = Recorded(lb, Slot(self, kKbSid));
    } else if (IsKpiID(lhs)) {
        lhsTick = Recorded(lb, lhs);
    }
    if (!lhsTick) {
        refs->report.Fatal("VFE_00055");
        return py::none();
    }
    // The two ticks are put in order first, because a stopwatch refuses a stop before its start.
    // With ticks 800 and 500 the result is 300 us whichever id is given first, so it does not tell
    // which event came earlier.
    const bool swap = zeqkit::Compare(lhsTick, rhsTick, Py_GT);
    py::object start = swap ? rhsTick : lhsTick;
    py::object stop = swap ? lhsTick : rhsTick;
    py::object sw = refs->StopWatch.get()(start, stop);
    if (!Truth(sw.attr("isValid"))) return py::none();
    // The new time delta takes over the interpreter span and not the watch's own delta. Cleaning
    // up the watch in the next line invalidates that delta, so the order of these two steps
    // matters.
    py::object td = refs->TimeDelta.get()(py::arg("timeDelta_") = sw.attr("timeDelta").attr("pyTimeDelta"));
    CleanUpObj(sw);
    return td;
}

py::object KpiReport(py::handle self) {
    py::object lb = Slot(self, kKbLb);
    const py::object cd = refs->CommonDefines;
    if (lb.is_none()) return cd.attr("_STR_EMPTY");
    py::object fmt = texts.Raw("eKpiLogBook_ToString_01") + cd.attr("_STR_TIME_UNIT_MS") + cd.attr("_CHAR_SIGN_LF") +
                     cd.attr("_CHAR_SIGN_TAB");
    // The items are copied into a list and sorted by tick, since forced overwrites can leave the
    // dictionary's order different from the order in time. Equal ticks keep their order in the
    // dictionary. Because of the sorting each pair below has its stop at or after its start, and
    // its watch gets a delta.
    py::list entries = refs->sorted(py::list(lb.attr("items")()), py::arg("key") = refs->itemgetter1);
    py::object report = cd.attr("_CHAR_SIGN_TAB");
    // Starting at 1 pairs each entry with the one before it and avoids computing size() - 1, which
    // would wrap around for an empty list. Ticks 1000, 4500 and 6000 give two entries of 3 ms and
    // 1 ms. With a single record only the leading tab remains, and rstrip removes it.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        py::object a = entries[i - 1], b = entries[i];
        py::object sw = refs->StopWatch.get()(a[py::int_(1)], b[py::int_(1)]);
        // Has to be read before the clean-up below, which takes the delta away from the watch.
        py::object ms = sw.attr("timeDelta").attr("totalMS");
        report = report + fmt.attr("format")(a[py::int_(0)].attr("compactName"), b[py::int_(0)].attr("compactName"), ms);
        CleanUpObj(sw);
    }
    return report.attr("rstrip")();
}

void DefineKpiLogBook(py::module_& m) {
    ClassBuilder b(m, "_KpiLogBook", py::make_tuple(refs->AbsSlotsObject));
    refs->KpiLogBook = b.handle();
    b.Slots({"__lb", "__sid"});
    b.Attr("__SUP_KPI", py::none());
    const auto none = py::none();
    b.Method("__init__", [](py::handle self, py::object eStartKPI_, py::object usTimeTicksStart_) {
        self.attr(kKbLb) = py::none();
        self.attr(kKbSid) = py::none();
        BaseInit(self);
        // The dictionary must exist before AddKPI is called, because a None in this slot marks the
        // book as invalid and the first record would be refused.
        self.attr(kKbLb) = py::dict();
        // The start id is stored only after its record has been accepted, so a valid book that has
        // finished construction always has an entry for its start id.
        if (self.attr("AddKPI")(eStartKPI_, usTimeTicksStart_).is_none()) CleanUpObj(self);
        else self.attr(kKbSid) = eStartKPI_;
    }, py::arg("self"), py::arg("eStartKPI_"), py::arg("usTimeTicksStart_") = none);
    b.Property("isValid", [](py::handle self) { return !Slot(self, kKbLb).is_none(); });
    b.Property("startKPI", [](py::handle self) -> py::object {
        if (Slot(self, kKbLb).is_none()) return py::none();
        return Slot(self, kKbSid);
    });
    b.Method("IsAddedKPI", [](py::handle self, py::object eKPI_) {
        py::object lb = Slot(self, kKbLb);
        // A wrong type simply answers false here. Asking is not treated as misuse, so nothing is
        // reported.
        if (lb.is_none() || !IsKpiID(eKPI_)) return false;
        return static_cast<bool>(Recorded(lb, eKPI_));
    }, py::arg("self"), py::arg("eKPI_"));
    b.Method("AddKPI", [](py::handle self, py::object eKPI_, py::object usTimeTicksKPI_, py::object bForceOverwrite_) {
        return AddKPI(self, eKPI_, usTimeTicksKPI_, Truth(bForceOverwrite_));
    }, py::arg("self"), py::arg("eKPI_"), py::arg("usTimeTicksKPI_") = none, py::arg("bForceOverwrite_") = false);
    b.Method("GetKpiTimeDelta", [](py::handle self, py::object rhsKPI_, py::object lhsKPI_) {
        return GetKpiTimeDelta(self, rhsKPI_, lhsKPI_);
    }, py::arg("self"), py::arg("rhsKPI_"), py::arg("lhsKPI_") = none);
    b.Static("_GetStartupKPI", []() { return StartupBook(); });
    b.Static("_CreateStartupKPI", [](py::object eStartKPI_) -> py::object {
        py::object current = StartupBook();
        // Once a start-up book exists, later calls return it and ignore the id they were given.
        if (!current.is_none()) return current;
        py::object cls = refs->KpiLogBook.get();
        py::object book = cls(eStartKPI_);
        if (!Truth(book.attr("isValid"))) {
            CleanUpObj(book);
            return py::none();
        }
        PyObject* expected = nullptr;
        // On failure the exchange writes the winner's pointer into expected, which is what gets
        // returned. The strong form is needed because a spurious failure would leave expected null
        // and throw away a book that had no rival.
        if (!g_startupBook.compare_exchange_strong(expected, book.ptr(), std::memory_order_acq_rel)) {
            // Another thread stored its book first: that one is the start-up book.
            CleanUpObj(book);
            return py::reinterpret_borrow<py::object>(expected);
        }
        // The count is raised only after the exchange has succeeded, so a losing book never
        // carries a surplus reference. Until then the local variable book keeps the object alive.
        // The pointer is not reset afterwards, so this reference is not given back.
        book.inc_ref();  // the reference held by g_startupBook
        cls.attr(kKbSup) = book;
        return book;
    }, py::arg("eStartKPI_"));
    b.Method("_ToString", [](py::handle self) { return KpiReport(self); });
    b.Method("_CleanUp", [](py::handle self) {
        py::object lb = Slot(self, kKbLb);
        if (lb.is_none()) return;
        // The entries are removed from the dictionary itself and not just dropped with the slot,
        // so any other holder of the same dictionary sees it empty too.
        lb.attr("clear")();
        self.attr(kKbLb) = py::none();
        self.attr(kKbSid) = py::none();
    });
    b.Property("__isInvalid", [](py::handle self) { return Slot(self, kKbLb).is_none(); });
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(timetools, m) {
    m.doc() = "Time tools: tick clock, time alert, time parts, time delta, stopwatch and KPI log book.";
    // Has to come first, as every assignment to refs below writes into the state it creates.
    refs.Create();
    // StaticOf reads this name while _TimeTools is being defined, so it must be set before the
    // Define calls.
    refs->modName = m.attr("__name__");
    py::object sys = py::module_::import("sys");
    m.attr("sys") = sys;
    refs->sysModules = sys.attr("modules");
    m.attr("time") = py::module_::import("time");
    py::object dt = py::module_::import("datetime");
    refs->datetimeCls = zeqkit::ImportFrom(m, "datetime", "datetime");
    refs->timedeltaCls = zeqkit::ImportFrom(m, "datetime", "timedelta");
    refs->vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = refs->vlogport;
    refs->BaseTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    refs->CommonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    refs->FwEnum = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwEnum");
    refs->AbsSlotsObject = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    refs->EFwErrorCode = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->ECoreTextID = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->CoreTDbEngine = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    refs->sorted = StdAttr("builtins", "sorted");
    // Picks the tick out of an (id, tick) pair, which makes it the sort key for the KPI report.
    refs->itemgetter1 = StdAttr("operator", "itemgetter")(1);

    // The Define calls follow the imports because base classes such as _AbsSlotsObject are read
    // from refs while a class is being defined. Among themselves the classes refer to each other
    // only when their methods run.
    DefineTimeTools(m);
    DefineTimeAlert(m);
    DefineTimeParts(m);
    DefineTimeDelta(m);
    DefineStopWatch(m);
    DefineKpiLogBook(m);
}
