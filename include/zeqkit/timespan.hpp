// The longest time span the public API accepts for a frequency, a processing
// time or a time-out, and the test of a value a user passed as one.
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

}  // namespace zeqkit
