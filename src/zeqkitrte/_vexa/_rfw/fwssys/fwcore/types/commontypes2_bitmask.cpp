// The object model, bit-mask helpers (_EBitMask).
#include "commontypes2_int.hpp"

#include <zeqkit/names.hpp>

namespace ct2 {

// Builds the class _EBitMask, whose static methods test, add and remove bits in IntFlag masks and
// in plain integer masks, or split an integer mask into its single bits. Flags may come alone or
// as a list; AsFlagList makes both a list and passes an existing one through without copying it.
// The enumeration methods share IsEnumBitFlagSet and ChangeEnumMask, and the integer methods that
// change a mask share ChangeIntegerMask. A value of the wrong type is answered with False or None,
// while a failing Python call is thrown as error_already_set. The refs entries must be filled
// before DefineBitMask runs.
py::list AsFlagList(py::handle flags) {
    if (PyList_Check(flags.ptr())) return py::reinterpret_borrow<py::list>(flags);
    py::list l;
    l.append(flags);
    return l;
}

// Compares the exact types, so members of two different IntFlag enumerations do not match although
// both pass the IntFlag instance test.
bool SameClass(py::handle a, py::handle b) { return Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()); }

// Whether an integer (or a flag) is not _EBitMask.eNone's 0.
bool IsNonZero(py::handle v) {
    py::object value = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!value) throw py::error_already_set();
    return Truth(value);
}

// Whether mask & flag is not 0, for two flags: the values' bits natively
// while the mask's class keeps the enumeration's own __and__ (which builds
// a flag of exactly those bits), else through the operator.
bool FlagsMeet(py::handle mask, py::handle flag) {
    PyObject* own = _PyType_Lookup(Py_TYPE(mask.ptr()), ZEQ_NAME("__and__").ptr());
    // The identity test sends an enumeration that overrides __and__ down the operator path, so its
    // own result still counts.
    if (own && own == refs->flagAnd) {
        py::object a = py::reinterpret_steal<py::object>(PyNumber_Index(mask.ptr()));
        if (!a) throw py::error_already_set();
        py::object b = py::reinterpret_steal<py::object>(PyNumber_Index(flag.ptr()));
        if (!b) throw py::error_already_set();
        // Works on the index values, so no flag object is built: 6 & 2 gives 2, which is true.
        py::object both = py::reinterpret_steal<py::object>(PyNumber_And(a.ptr(), b.ptr()));
        if (!both) throw py::error_already_set();
        return Truth(both);
    }
    return IsNonZero(py::reinterpret_borrow<py::object>(mask) & py::reinterpret_borrow<py::object>(flag));
}

// With any unset every flag must meet the mask, with any set one is enough. For mask 6 and flags
// [2, 8], 2 meets and 8 does not, so the answer is false without any and true with it. Meeting
// means sharing at least one bit: a combined flag 6 meets mask 2. An empty list falls through to
// !any.
bool IsEnumBitFlagSet(py::object mask, py::object flags, bool check, bool any) {
    if (!CheckInstance(mask, refs->IntFlag)) return false;
    // 1: the answer is true, 0: false, -1: the next flag decides.
    auto one = [&](py::handle f) -> int {
        // Runs before the instance test, so with check on a value that is no flag is reported as a
        // mismatch too. The 0 ends the whole question, even in any mode where a later flag might
        // have met the mask.
        if (check && !SameClass(f, mask)) {
            refs->reportR.Fatal("FE_00424");
            return 0;
        }
        if (!CheckInstance(f, refs->IntFlag)) return 0;
        const bool set = FlagsMeet(mask, f);
        if (any && set) return 1;
        if (!any && !set) return 0;
        return -1;
    };
    // A single flag is asked without a list made for it: the question is
    // asked on starting tasks' own threads, where the list would take an
    // allocator page of its own.
    if (!PyList_Check(flags.ptr())) {
        const int r = one(flags);
        // An undecided -1 means "set" when all are asked for and "not set" when any is asked for,
        // so !any is right for both.
        return r >= 0 ? r == 1 : !any;
    }
    for (py::handle f : AsFlagList(flags)) {
        const int r = one(f);
        if (r >= 0) return r == 1;
    }
    return !any;
}

// Adding (or removing) flags of an enumeration mask; None on refusal.
py::object ChangeEnumMask(py::object mask, py::object flags, bool check, bool add) {
    // Each step binds a new value to the local mask, so the caller gets either the full result or
    // None, and a refusal halfway drops the earlier steps.
    if (!CheckInstance(mask, refs->IntFlag)) return py::none();
    for (py::handle f : AsFlagList(flags)) {
        if (!CheckInstance(f, refs->IntFlag)) return py::none();
        if (check && !SameClass(f, mask)) {
            refs->reportR.Fatal(add ? "FE_00425" : "FE_00426");
            return py::none();
        }
        py::object flag = py::reinterpret_borrow<py::object>(f);
        // Removing clears just the flag's bits: 7 & ~2 gives 5. A bit that is not set stays unset,
        // where a toggle would switch it on.
        mask = add ? py::object(mask | flag) : py::object(mask & ~flag);
    }
    return mask;
}

// The integer counterpart of ChangeEnumMask, with no class match to check. Adding [2, 8] to 5
// gives 7, then 15; removing [1, 8] from 5 gives 4, and 8 changes nothing. An empty list returns
// the mask itself.
py::object ChangeIntegerMask(py::object mask, py::object flags, bool add) {
    if (!CheckInstance(mask, refs->pyInt)) return py::none();
    for (py::handle f : AsFlagList(flags)) {
        if (!CheckInstance(f, refs->pyInt)) return py::none();
        py::object flag = py::reinterpret_borrow<py::object>(f);
        mask = add ? py::object(mask | flag) : py::object(mask & ~flag);
    }
    return mask;
}

void DefineBitMask(py::module_& m) {
    ClassBuilder b(m, "_EBitMask", py::make_tuple(refs->IntFlag));
    refs->EBitMask = b.handle();
    b.Attr("eNone", py::int_(0));
    b.Static("GetIntegerBitFlagsList", [](py::object iBitMask_) -> py::object {
        py::list classes;
        classes.append(refs->pyInt);
        classes.append(refs->IntFlag);
        if (!CheckInstance(iBitMask_, classes)) return py::none();
        // Takes the plain value out of a flag, so the bit tests below work on integers and not on
        // enumeration members.
        py::object mask = IsInstance(iBitMask_, refs->IntFlag) ? py::object(iBitMask_.attr("value")) : iBitMask_;
        py::list out;
        if (IsNonZero(mask)) {
            // Bounds the loop at the highest set bit. Mask 10 has a bit length of 4, so 1, 2, 4
            // and 8 are tried and [2, 8] comes back.
            const long long bits = mask.attr("bit_length")().cast<long long>();
            py::int_ one(1);
            for (long long p = 0; p < bits; ++p) {
                // Shifts a Python integer, which has no fixed width, so positions from 64 upwards
                // work as well.
                py::object bit = one.attr("__lshift__")(py::int_(p));
                if (IsNonZero(bit & mask)) out.append(bit);
            }
        }
        return out;
    }, py::arg("iBitMask_"));
    b.Static("IsEnumBitFlagSet", [](py::object eBitMask_, py::object eBitFlags_, py::object bCheckTypeMatch_,
                                    py::object bAny_) {
        return IsEnumBitFlagSet(eBitMask_, eBitFlags_, Truth(bCheckTypeMatch_), Truth(bAny_));
    }, py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true, py::arg("bAny_") = false);
    b.Static("IsAnyEnumBitFlagSet", [](py::object eBitMask_, py::object eBitFlags_, py::object bCheckTypeMatch_) {
        return IsEnumBitFlagSet(eBitMask_, eBitFlags_, Truth(bCheckTypeMatch_), true);
    }, py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true);
    b.Static("IsIntegerBitFlagSet", [](py::object iBitMask_, py::object iBitFlags_) {
        if (!CheckInstance(iBitMask_, refs->pyInt)) return false;
        // Asks for all flags: an empty list gives true and a flag of 0 gives false. One shared bit
        // is enough for each flag, so 3 passes against mask 6.
        for (py::handle f : AsFlagList(iBitFlags_)) {
            if (!CheckInstance(f, refs->pyInt)) return false;
            if (!IsNonZero(iBitMask_ & py::reinterpret_borrow<py::object>(f))) return false;
        }
        return true;
    }, py::arg("iBitMask_"), py::arg("iBitFlags_"));
    b.Static("AddEnumBitFlag", [](py::object eBitMask_, py::object eBitFlags_, py::object bCheckTypeMatch_) {
        return ChangeEnumMask(eBitMask_, eBitFlags_, Truth(bCheckTypeMatch_), true);
    }, py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true);
    b.Static("AddIntegerBitFlag", [](py::object iBitMask_, py::object iBitFlags_) {
        return ChangeIntegerMask(iBitMask_, iBitFlags_, true);
    }, py::arg("iBitMask_"), py::arg("iBitFlags_"));
    b.Static("RemoveEnumBitFlag", [](py::object eBitMask_, py::object eBitFlags_, py::object bCheckTypeMatch_) {
        return ChangeEnumMask(eBitMask_, eBitFlags_, Truth(bCheckTypeMatch_), false);
    }, py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true);
    b.Static("RemoveIntegerBitFlag", [](py::object iBitMask_, py::object iBitFlags_) {
        return ChangeIntegerMask(iBitMask_, iBitFlags_, false);
    }, py::arg("iBitMask_"), py::arg("iBitFlags_"));
    b.Build({StdAttr("enum", "unique")});
}

}  // namespace ct2
