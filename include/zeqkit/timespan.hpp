// The longest time span the public API accepts for a frequency, a processing
// time or a time-out, the test of a value a user passed as one, and what a
// join makes of the time-out it was passed.
//
// A user's time value is an int (milliseconds) or a float (seconds). The
// framework turns it into nanoseconds and adds it to clock readings, so a
// value beyond kMaxTimeSpanMS (10^12 ms, about 31 years) is refused where the
// user hands it over, never overflowed downstream; NaN and the infinities
// are refused the same way. What is no number at all (a str, None) is left
// to the caller's own type check. Keeps no state.
#pragma once
#include <Python.h>

#include <cmath>

namespace zeqkit {

inline constexpr long long kMaxTimeSpanMS = 1000000000000LL;

// True when v is a float that is not finite or whose milliseconds lie beyond
// kMaxTimeSpanMS, or an int (bool aside) beyond it. A negative finite value
// is not out of range here: callers refuse it with their own "must not be
// negative" answer. Never raises.
inline bool IsTimeSpanOutOfRange(PyObject* v) {
    if (PyFloat_Check(v)) {
        const double ms = PyFloat_AS_DOUBLE(v) * 1000.0;
        return !std::isfinite(ms) || ms > static_cast<double>(kMaxTimeSpanMS);
    }
    if (!PyLong_Check(v) || PyBool_Check(v)) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    return overflow > 0 || n > kMaxTimeSpanMS;
}

// A time-out a user passed to a join, as the join takes it.
enum class TimeoutArg {
    kNone,        // None: no limit
    kMS,          // an int (bool aside) of milliseconds
    kSec,         // a float of seconds
    kOutOfRange,  // a number IsTimeSpanOutOfRange refuses
    kNegative,    // a negative number
    kOther,       // anything else (a time-out object is the caller's to recognise)
    kError,       // the comparison of an int subclass raised (the error is set)
};

inline TimeoutArg ClassifyTimeoutArg(PyObject* v) {
    if (v == Py_None) return TimeoutArg::kNone;
    if (IsTimeSpanOutOfRange(v)) return TimeoutArg::kOutOfRange;
    if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v) < 0.0 ? TimeoutArg::kNegative : TimeoutArg::kSec;
    if (!PyLong_Check(v) || PyBool_Check(v)) return TimeoutArg::kOther;
    PyObject* zero = PyLong_FromLong(0);
    if (!zero) return TimeoutArg::kError;
    const int negative = PyObject_RichCompareBool(v, zero, Py_LT);
    Py_DECREF(zero);
    if (negative < 0) return TimeoutArg::kError;
    return negative ? TimeoutArg::kNegative : TimeoutArg::kMS;
}

// The time-out object of class timeoutCls for v taken as kind (kMS or kSec):
// timeoutCls.CreateTimeoutMS(v) or timeoutCls.CreateTimeoutSec(v). A new
// reference, or null with the error set.
inline PyObject* NewTimeoutOf(PyObject* timeoutCls, TimeoutArg kind, PyObject* v) {
    return PyObject_CallMethod(timeoutCls, kind == TimeoutArg::kSec ? "CreateTimeoutSec" : "CreateTimeoutMS", "O", v);
}

}  // namespace zeqkit
