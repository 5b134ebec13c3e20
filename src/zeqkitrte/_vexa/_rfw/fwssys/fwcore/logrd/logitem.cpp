// Log record and colour codes: the unit that travels through log
// redirection (_LogItem), its record types (_ELRType), its colours with their
// terminal escape sequences (_EColorCode), and the interface of a record
// payload that is an object rather than a text (_IRDLogRP).
//
// One record is made for every printed line, so _LogItem is a native type
// with three slots and a fast constructor; the other log-redirection modules
// reach it through the function table published as _CAPI. Its slots are
// read and written inside the object's critical section, so concurrent
// readers never see a slot freed under them.
#include <zeqkit/enumonepass.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/capi/logrd.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <cstddef>

namespace py = pybind11;
using zeqkit::Intern;
using zeqkit::Keep;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Ref;
using zeqkit::StdAttr;

namespace {

// PyType_FromSpec splits this at the last dot, so "_LogItem" becomes the class name and the part
// before it becomes __module__. The whole path stays in tp_name, which the AttributeError messages
// below print.
constexpr const char* kItemTypeName = "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.logitem._LogItem";

// Objects fixed at load; they live as long as the interpreter.
struct Refs {
    // _ELRType members, in definition order, and the two error types.
    PyObject* lrFree = nullptr;
    PyObject* lrErr = nullptr;
    PyObject* lrFtl = nullptr;
    // Holds the strong references in kMembers order. lrFree, lrErr and lrFtl are plain aliases of
    // entries 0, 6 and 7 and own nothing themselves.
    PyObject* lrMembers[8] = {};
    // _EColorCode members.
    PyObject* cNone = nullptr;
    PyObject* cEnd = nullptr;
    PyObject* cGreen = nullptr;
    PyObject* cBlue = nullptr;
    PyObject* cRed = nullptr;
    PyObject* cYellow = nullptr;
    // Escape sequences.
    PyObject* seqEnd = nullptr;
    PyObject* seqGreen = nullptr;
    PyObject* seqBlue = nullptr;
    PyObject* seqRed = nullptr;
    PyObject* seqYellow = nullptr;
    // The class that ItemCleanUp tests payloads against to decide whether they have a _CleanUpLE
    // to call.
    PyObject* rpType = nullptr;  // _IRDLogRP
    PyTypeObject* itemType = nullptr;
    // Interned attribute names.
    PyObject* sIsError = nullptr;
    PyObject* sIsColor = nullptr;
    PyObject* sRecStr = nullptr;
    PyObject* sCleanUpLE = nullptr;
    PyObject* sRecToStr = nullptr;
    PyObject* sRecColor = nullptr;
    PyObject* sRecType = nullptr;
    PyObject* sCleanUp = nullptr;
    // PublishApi is handed the address of this member, not a copy, so the table has to stay where
    // it is and stay filled for as long as other modules may call through it.
    zeqkit::logrd::LogItemApi api{};  // the native table, published at load
};
zeqkit::ModuleState<Refs> refs;  // filled once by the init function (zeqkit/module.hpp)

// ------------------------------------------------------------ enumerations

void DefineRecordTypes(py::module_& m) {
    ClassBuilder b(m, "_ELRType", py::make_tuple(StdAttr("enum", "IntEnum")));
    // Position and value both matter. DefineRecordTypes picks LR_FREE, LR_ERR and LR_FTL by index
    // 0, 6 and 7, and isError compares values, so a new type has to be placed by severity, with
    // the indexes and the size of lrMembers adjusted to match.
    static constexpr std::pair<const char*, int> kMembers[] = {
        {"LR_FREE", 0}, {"LR_TRC", 10}, {"LR_DBG", 20}, {"LR_INF", 30},
        {"LR_KPI", 40}, {"LR_WNG", 50}, {"LR_ERR", 60}, {"LR_FTL", 70},
    };
    for (const auto& [name, value] : kMembers) b.Attr(name, py::int_(value));

    const ClassHandle cls = b.handle();
    // Builds a getter that is true for exactly one member. The member is looked up on the class
    // when the property is read, because it does not exist until Build has run. Identity is
    // enough, since an enum has one object per member.
    auto is = [cls](const char* memberName) {
        const py::handle member = zeqkit::Intern(memberName);
        return [cls, member](py::handle self) { return self.is(cls.get().attr(member)); };
    };
    b.Property("isFree", is("LR_FREE"));
    b.Property("isInfo", is("LR_INF"));
    b.Property("isWarning", is("LR_WNG"));
    // A threshold rather than an identity test: LR_ERR (60) and LR_FTL (70) satisfy 60 <= value,
    // while LR_WNG (50) does not. IsErrorType gives the same answers natively for the members.
    b.Property("isError", [cls](py::handle self) {
        return zeqkit::Le(cls.get().attr(ZEQ_NAME("LR_ERR")).attr(ZEQ_NAME("value")), py::reinterpret_borrow<py::object>(self).attr(ZEQ_NAME("value")));
    });
    b.Property("isFatal", is("LR_FTL"));
    // enum.unique makes the import fail with ValueError if two names share a value. An alias would
    // otherwise leave two lrMembers entries pointing at one object.
    py::object e = b.Build({StdAttr("enum", "unique")});

    int i = 0;
    for (const auto& [name, value] : kMembers) refs->lrMembers[i++] = Keep(e.attr(name));
    refs->lrFree = refs->lrMembers[0];
    refs->lrErr = refs->lrMembers[6];
    refs->lrFtl = refs->lrMembers[7];
}

void DefineColorCodes(py::module_& m) {
    ClassBuilder b(m, "_EColorCode", py::make_tuple(StdAttr("enum", "IntEnum")));
    // Defined first so that the automatic numbers continue from -1. With enum's usual counting END
    // becomes 0 and GREEN to YELLOW 1 to 4. isColor relies on END coming before the real colours.
    b.Attr("NONE", py::int_(-1));
    for (const char* name : {"END", "GREEN", "BLUE", "RED", "YELLOW"}) b.Auto(name);

    const ClassHandle cls = b.handle();
    auto is = [cls](const char* memberName) {
        const py::handle member = zeqkit::Intern(memberName);
        return [cls, member](py::handle self) { return self.is(cls.get().attr(member)); };
    };
    // True for members numbered above END, which leaves out both NONE and END. A new colour
    // therefore has to be added after END.
    b.Property("isColor", [cls](py::handle self) {
        return zeqkit::Lt(cls.get().attr(ZEQ_NAME("END")).attr(ZEQ_NAME("value")), py::reinterpret_borrow<py::object>(self).attr(ZEQ_NAME("value")));
    });
    b.Property("isEnd", is("END"));
    b.Property("isGreen", is("GREEN"));
    b.Property("isBlue", is("BLUE"));
    b.Property("isRed", is("RED"));
    b.Property("isYellow", is("YELLOW"));
    // Gives the escape sequence of the member. For NONE the result is the NONE member itself, not
    // a string, so a caller has to tell the two apart before joining it to text. END takes the
    // first branch, because isColor is false for it, and yields the reset sequence.
    b.Property("code", [cls](py::handle self) -> py::object {
        py::object res = cls.get().attr(ZEQ_NAME("NONE"));
        if (!py::bool_(self.attr(ZEQ_NAME("isColor")))) {
            if (py::bool_(self.attr(ZEQ_NAME("isEnd")))) res = py::reinterpret_borrow<py::object>(refs->seqEnd);
        } else if (py::bool_(self.attr(ZEQ_NAME("isGreen")))) {
            res = py::reinterpret_borrow<py::object>(refs->seqGreen);
        } else if (py::bool_(self.attr(ZEQ_NAME("isBlue")))) {
            res = py::reinterpret_borrow<py::object>(refs->seqBlue);
        } else if (py::bool_(self.attr(ZEQ_NAME("isRed")))) {
            res = py::reinterpret_borrow<py::object>(refs->seqRed);
        } else if (py::bool_(self.attr(ZEQ_NAME("isYellow")))) {
            res = py::reinterpret_borrow<py::object>(refs->seqYellow);
        }
        return res;
    });
    py::object e = b.Build({StdAttr("enum", "unique")});

    refs->cNone = Keep(e.attr(ZEQ_NAME("NONE")));
    refs->cEnd = Keep(e.attr(ZEQ_NAME("END")));
    refs->cGreen = Keep(e.attr(ZEQ_NAME("GREEN")));
    refs->cBlue = Keep(e.attr(ZEQ_NAME("BLUE")));
    refs->cRed = Keep(e.attr(ZEQ_NAME("RED")));
    refs->cYellow = Keep(e.attr(ZEQ_NAME("YELLOW")));
}

// ------------------------------------------------------- payload interface

void DefinePayloadInterface(py::module_& m) {
    // The defaults do nothing and return None, so an implementing class overrides what it needs.
    // Empty slots keep the interface from adding a __dict__ or fields to classes that derive from
    // it.
    ClassBuilder b(m, "_IRDLogRP", py::tuple());
    b.Slots({});
    b.EmptyInit();
    b.Property("_recStr", [](py::handle) { return py::none(); });
    b.Property("_logItem", [](py::handle) { return py::none(); });
    b.Method("_CleanUpLE", [](py::handle) {});
    refs->rpType = Keep(b.Build());
}

// ----------------------------------------------------------- the log record

struct LogItemObject {
    PyObject_HEAD
    PyObject* c;    // colour
    // In all three slots a null pointer means "unset" and raises AttributeError on reading,
    // whereas None means the record was emptied by a clean-up. ItemCleanUp depends on that
    // difference.
    PyObject* r;    // payload
    PyObject* t;    // record type
    // Set and reset only inside the object's critical section. While it is true, further clean-ups
    // of the same record return at once.
    bool cleaning;  // a clean-up is releasing the payload
};

// An unchecked cast: the caller must already know that the object is a _LogItem or an instance of
// a subclass.
LogItemObject* AsItem(PyObject* o) { return reinterpret_cast<LogItemObject*>(o); }

// Slot access: index 0 colour, 1 payload, 2 record type.
PyObject** Field(LogItemObject* o, std::size_t i) { return i == 0 ? &o->c : i == 1 ? &o->r : &o->t; }
// Indexed like Field. The names are what Python's private-name mangling makes of __c, __r and __t
// inside a class called _LogItem.
constexpr const char* kSlotNames[] = {"_LogItem__c", "_LogItem__r", "_LogItem__t"};

// The value of a slot, a new reference; an unset slot raises AttributeError
// as an unset interpreter slot does.
PyObject* GetSlot(PyObject* self, std::size_t i) {
    // The new reference is taken inside the section, so another thread cannot free the value
    // between the read and the increment. The error is raised after the section ends; leaving by
    // return between BEGIN and END would skip the unlock.
    PyObject* v = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    v = Py_XNewRef(*Field(AsItem(self), i));
    Py_END_CRITICAL_SECTION();
    if (!v) PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                         kSlotNames[i]);
    return v;
}

// Swaps all three slots in one section, so no reader that takes the section meets a half-written
// slot. The old values are released only afterwards, because a finaliser may run arbitrary code,
// including code that uses this record again. The arguments stay owned by the caller.
void SetSlots(PyObject* self, PyObject* c, PyObject* r, PyObject* t) {
    LogItemObject* o = AsItem(self);
    PyObject *oc, *orr, *ot;
    Py_BEGIN_CRITICAL_SECTION(self);
    oc = o->c;
    orr = o->r;
    ot = o->t;
    o->c = Py_XNewRef(c);
    o->r = Py_XNewRef(r);
    o->t = Py_XNewRef(t);
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(oc);
    Py_XDECREF(orr);
    Py_XDECREF(ot);
}

// Builds a record without going through __new__ and __init__. None of the arguments may be null,
// and their types are not checked. Returns a new reference, or null with an exception set if
// allocation fails.
PyObject* NewItem(PyObject* rec, PyObject* color, PyObject* type) {
    PyObject* o = refs->itemType->tp_alloc(refs->itemType, 0);
    if (!o) return nullptr;
    // Not yet visible to any other thread.
    AsItem(o)->c = Py_NewRef(color);
    AsItem(o)->r = Py_NewRef(rec);
    AsItem(o)->t = Py_NewRef(type);
    return o;
}

// Returns 1, 0 or -1 with an exception set. Known members are settled by identity without running
// Python code: LR_FTL gives 1 at the first test, LR_WNG gives 0 from the loop. Any other object is
// asked for its isError attribute, so a plain int 60 ends in AttributeError and -1.
int IsErrorType(PyObject* t) {
    if (t == refs->lrErr || t == refs->lrFtl) return 1;
    for (PyObject* mbr : refs->lrMembers)
        if (t == mbr) return 0;
    Ref v(PyObject_GetAttr(t, refs->sIsError));
    if (!v) return -1;
    return PyObject_IsTrue(v.get());
}

// Returns a borrowed reference. Null means "no colour sequence" and is not an error: no exception
// is set. END also gives null here, unlike in the code property, which is why the table carries
// endSequence separately.
PyObject* ColorSequence(PyObject* c) {
    if (c == refs->cGreen) return refs->seqGreen;
    if (c == refs->cBlue) return refs->seqBlue;
    if (c == refs->cRed) return refs->seqRed;
    if (c == refs->cYellow) return refs->seqYellow;
    return nullptr;
}

// Same three-way result as IsErrorType. The native colours and the two non-colours are settled by
// identity; only a foreign object has its isColor attribute read, which may run Python code and
// fail.
int IsColor(PyObject* c) {
    if (ColorSequence(c)) return 1;
    if (c == refs->cNone || c == refs->cEnd) return 0;
    Ref v(PyObject_GetAttr(c, refs->sIsColor));
    if (!v) return -1;
    return PyObject_IsTrue(v.get());
}

PyObject* ItemRecToStr(PyObject* self) {
    Ref r(GetSlot(self, 1));
    if (!r) return nullptr;
    // Subclasses of str count as text too and are returned unchanged. Any other payload must
    // supply _recStr, whose value is passed on unchecked. After a clean-up the payload is None,
    // which has no _recStr, so the call raises AttributeError.
    if (PyUnicode_Check(r.get())) return r.release();
    return PyObject_GetAttr(r.get(), refs->sRecStr);
}

// Empties the record. A payload that is an _IRDLogRP is released first,
// unless the record is of an error type: error entries stay with whoever
// keeps them. If that release raises, the record keeps its values.
int ItemCleanUp(PyObject* self) {
    // Works in three steps: claim the record under the lock, release the payload without it, then
    // empty the slots under the lock again. The middle step calls Python code, which must not run
    // inside the section.
    LogItemObject* o = AsItem(self);
    PyObject *r = nullptr, *t = nullptr;
    bool unset = false, skip = false;
    Py_BEGIN_CRITICAL_SECTION(self);
    if (!o->r) {
        unset = true;
    } else if (o->r == Py_None || o->cleaning) {
        // Either the record is already empty or a clean-up is under way. A _CleanUpLE that calls
        // back into _CleanUp on the same record therefore returns here instead of recursing. A
        // result of 0 by this path does not mean that the slots are already None.
        skip = true;
    } else {
        // Own references keep the payload and the type alive while the lock is released and other
        // code may replace the slots.
        r = Py_NewRef(o->r);
        t = Py_XNewRef(o->t);
        o->cleaning = true;
    }
    Py_END_CRITICAL_SECTION();
    if (unset) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                     kSlotNames[1]);
        return -1;
    }
    if (skip) return 0;
    // Hands the two references to owners, so that every exit below releases them.
    Ref rr(r), tt(t);

    // Gives up the claim and leaves the pending exception for the caller. Without the reset, all
    // later clean-ups of this record would be skipped.
    auto fail = [&]() {
        Py_BEGIN_CRITICAL_SECTION(self);
        o->cleaning = false;
        Py_END_CRITICAL_SECTION();
        return -1;
    };
    if (!t) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                     kSlotNames[2]);
        return fail();
    }
    const int isErr = IsErrorType(t);
    if (isErr < 0) return fail();
    // The exact-str test spares ordinary text records the isinstance call, which can run Python
    // code. Payloads that are neither text nor an _IRDLogRP are just dropped below.
    if (!isErr && !PyUnicode_CheckExact(r)) {
        const int isRP = PyObject_IsInstance(r, refs->rpType);
        if (isRP < 0) return fail();
        if (isRP) {
            Ref res(PyObject_CallMethodNoArgs(r, refs->sCleanUpLE));
            if (!res) return fail();
        }
    }
    // The slots are read afresh rather than reusing r and t, because _CleanUpLE may have replaced
    // them. What is released is what the record holds now.
    PyObject *oc, *orr, *ot;
    Py_BEGIN_CRITICAL_SECTION(self);
    oc = o->c;
    orr = o->r;
    ot = o->t;
    o->c = Py_None;
    o->r = Py_None;
    o->t = Py_None;
    // Reset in the same section that stores None, so another clean-up finds either the claim or an
    // empty record, not a filled record that it would release a second time.
    o->cleaning = false;
    Py_END_CRITICAL_SECTION();
    // Dropped outside the critical section: a payload's finaliser may run.
    Py_XDECREF(oc);
    Py_XDECREF(orr);
    Py_XDECREF(ot);
    return 0;
}

// --- type slots

PyObject* ItemNew(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }

// Serves subclasses and explicit __init__ calls. Calling it on a filled record replaces all three
// values, with omitted ones going back to NONE and LR_FREE. The parsed pointers are borrowed, and
// SetSlots takes its own references.
int ItemInit(PyObject* self, PyObject* args, PyObject* kwds) {
    static char* kwlist[] = {const_cast<char*>("rec_"), const_cast<char*>("color_"), const_cast<char*>("logType_"),
                             nullptr};
    PyObject* rec = nullptr;
    PyObject* color = refs->cNone;
    PyObject* type = refs->lrFree;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OO:_LogItem", kwlist, &rec, &color, &type)) return -1;
    SetSlots(self, color, rec, type);
    return 0;
}

// Calls of the class itself skip the generic construction protocol.
PyObject* ItemVectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    // For any other class the arguments are repacked and sent through type's ordinary call, so
    // that its own __new__ and __init__ are honoured.
    if (callable != reinterpret_cast<PyObject*>(refs->itemType)) {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        Ref tuple(PyTuple_New(nargs));
        if (!tuple) return nullptr;
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
        Ref kw;
        if (kwnames && PyTuple_GET_SIZE(kwnames)) {
            kw = Ref(PyDict_New());
            if (!kw) return nullptr;
            // Keyword values follow the positional ones in args. With one positional argument and
            // kwnames ("color_",), the colour is args[1].
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j)
                if (PyDict_SetItem(kw.get(), PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) return nullptr;
        }
        return PyType_Type.tp_call(callable, tuple.get(), kw.get());
    }
    PyObject* a[3];
    if (!zeqkit::BindArgs("_LogItem", {"rec_", "color_", "logType_"}, 1, args, static_cast<Py_ssize_t>(nargsf),
                          kwnames, a))
        return nullptr;
    // Only rec_ is required; an optional argument left out arrives as null. _LogItem("x") thus
    // gets the colour NONE and the type LR_FREE.
    return NewItem(a[0], a[1] ? a[1] : refs->cNone, a[2] ? a[2] : refs->lrFree);
}

int ItemTraverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to their type, so the collector has to be told
    // about it to find cycles that pass through the class.
    Py_VISIT(Py_TYPE(self));
    LogItemObject* o = AsItem(self);
    Py_VISIT(o->c);
    Py_VISIT(o->r);
    Py_VISIT(o->t);
    return 0;
}

// Py_CLEAR nulls each slot before releasing its value, so code run by a finaliser sees an unset
// slot rather than a dangling pointer. ItemDealloc uses this as well.
int ItemClear(PyObject* self) {
    LogItemObject* o = AsItem(self);
    Py_CLEAR(o->c);
    Py_CLEAR(o->r);
    Py_CLEAR(o->t);
    return 0;
}

// Untracking comes first, so that the collector does not visit a half-cleared object. The type is
// saved beforehand and released last, because self is gone after tp_free and tp_free is read from
// the type.
void ItemDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    ItemClear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* SlotGet(PyObject* self, void* closure) { return GetSlot(self, reinterpret_cast<std::size_t>(closure)); }

// A null value means del. Deleting a set slot makes it unset; deleting an unset one raises
// AttributeError and changes nothing. The closure carries the slot index, as in SlotGet.
int SlotSet(PyObject* self, PyObject* value, void* closure) {
    const std::size_t i = reinterpret_cast<std::size_t>(closure);
    LogItemObject* o = AsItem(self);
    PyObject* old = nullptr;
    bool wasUnset = false;
    Py_BEGIN_CRITICAL_SECTION(self);
    old = *Field(o, i);
    wasUnset = old == nullptr;
    if (!(value == nullptr && wasUnset)) *Field(o, i) = Py_XNewRef(value);
    Py_END_CRITICAL_SECTION();
    if (value == nullptr && wasUnset) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                     kSlotNames[i]);
        return -1;
    }
    Py_XDECREF(old);
    return 0;
}

PyObject* GetRecType(PyObject* self, void*) { return GetSlot(self, 2); }
PyObject* GetRecColor(PyObject* self, void*) { return GetSlot(self, 0); }
PyObject* GetRecToStr(PyObject* self, void*) { return ItemRecToStr(self); }
PyObject* GetRecItem(PyObject* self, void*) { return GetSlot(self, 1); }

PyObject* MethCleanUp(PyObject* self, PyObject*) {
    if (ItemCleanUp(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The three mangled names can be written and deleted, with their slot index in the closure. The
// remaining entries have no setter, so assigning to them raises AttributeError.
PyGetSetDef kItemGetSet[] = {
    {"_LogItem__c", SlotGet, SlotSet, nullptr, reinterpret_cast<void*>(std::size_t{0})},
    {"_LogItem__r", SlotGet, SlotSet, nullptr, reinterpret_cast<void*>(std::size_t{1})},
    {"_LogItem__t", SlotGet, SlotSet, nullptr, reinterpret_cast<void*>(std::size_t{2})},
    {"_recType", GetRecType, nullptr, "The record type.", nullptr},
    {"_recColor", GetRecColor, nullptr, "The colour.", nullptr},
    {"_recToStr", GetRecToStr, nullptr, "The text of the record.", nullptr},
    {"_recItem", GetRecItem, nullptr, "The payload as stored.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kItemMethods[] = {
    {"_CleanUp", MethCleanUp, METH_NOARGS, "Empties the record."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kItemSlots[] = {
    {Py_tp_doc, const_cast<char*>("One log record: a payload (a text or a payload object), a colour and a record type.")},
    {Py_tp_new, reinterpret_cast<void*>(ItemNew)},
    {Py_tp_init, reinterpret_cast<void*>(ItemInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ItemDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ItemTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ItemClear)},
    {Py_tp_getset, kItemGetSet},
    {Py_tp_methods, kItemMethods},
    {0, nullptr},
};

// The type takes part in garbage collection because a payload object may refer back to its record.
// It is not marked immutable, which lets DefineLogItem assign __slots__ on it.
PyType_Spec kItemSpec = {
    kItemTypeName,
    static_cast<int>(sizeof(LogItemObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    kItemSlots,
};

void DefineLogItem(py::module_& m) {
    PyObject* t = PyType_FromSpec(&kItemSpec);
    if (!t) throw py::error_already_set();
    // Keeps the reference returned by PyType_FromSpec; cls below takes its own.
    refs->itemType = reinterpret_cast<PyTypeObject*>(t);
    refs->itemType->tp_vectorcall = ItemVectorcall;
    py::object cls = py::reinterpret_borrow<py::object>(t);
    // Informative only. The type is already built, so this creates no descriptors; storage and
    // access come from LogItemObject and kItemGetSet.
    cls.attr("__slots__") = py::make_tuple("__c", "__r", "__t");
    m.attr("_LogItem") = cls;
}

// --------------------------------------------------- native function table

PyObject* ApiRecToStr(PyObject* rec) {
    // An exact type test on purpose: a subclass may override the property, so it goes through
    // normal attribute lookup. The same split is used in the three functions that follow.
    if (Py_IS_TYPE(rec, refs->itemType)) return ItemRecToStr(rec);
    return PyObject_GetAttr(rec, refs->sRecToStr);
}
PyObject* ApiRecColor(PyObject* rec) {
    if (Py_IS_TYPE(rec, refs->itemType)) return GetSlot(rec, 0);
    return PyObject_GetAttr(rec, refs->sRecColor);
}
PyObject* ApiRecType(PyObject* rec) {
    if (Py_IS_TYPE(rec, refs->itemType)) return GetSlot(rec, 2);
    return PyObject_GetAttr(rec, refs->sRecType);
}
int ApiCleanUp(PyObject* rec) {
    if (Py_IS_TYPE(rec, refs->itemType)) return ItemCleanUp(rec);
    // The method's return value is dropped; only success (0) or a raised exception (-1) is
    // reported.
    Ref res(PyObject_CallMethodNoArgs(rec, refs->sCleanUp));
    return res ? 0 : -1;
}


// Runs after the Define functions, since it copies pointers they set; called earlier, it would
// publish nulls. The object pointers in the table are borrowed from refs, and PublishApi comes
// last so that the table is complete once others can find it.
void PublishTable(py::module_& m) {
    refs->api.version = zeqkit::logrd::kLogItemApiVersion;
    refs->api.itemType = refs->itemType;
    refs->api.rpType = refs->rpType;
    refs->api.New = NewItem;
    refs->api.RecToStr = ApiRecToStr;
    refs->api.RecColor = ApiRecColor;
    refs->api.RecType = ApiRecType;
    refs->api.CleanUp = ApiCleanUp;
    refs->api.IsErrorType = IsErrorType;
    refs->api.IsColor = IsColor;
    refs->api.ColorSequence = ColorSequence;
    refs->api.endSequence = refs->seqEnd;
    refs->api.colorNone = refs->cNone;
    refs->api.typeFree = refs->lrFree;
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::logrd::kLogItemApiName) < 0) throw py::error_already_set();
}

}  // namespace

ZEQKIT_MODULE(logitem, m) {
    m.doc() = "Log record and colour codes of log redirection.";
    // Has to precede every use of refs->, including the interning below.
    refs.Create();
    refs->sIsError = Intern("isError");
    refs->sIsColor = Intern("isColor");
    refs->sRecStr = Intern("_recStr");
    refs->sCleanUpLE = Intern("_CleanUpLE");
    refs->sRecToStr = Intern("_recToStr");
    refs->sRecColor = Intern("_recColor");
    refs->sRecType = Intern("_recType");
    refs->sCleanUp = Intern("_CleanUp");
    refs->seqEnd = Intern("\x1b[0m");
    refs->seqGreen = Intern("\x1b[32m");
    refs->seqBlue = Intern("\x1b[34m");
    refs->seqRed = Intern("\x1b[31m");
    refs->seqYellow = Intern("\x1b[33m");
    DefineRecordTypes(m);
    DefineColorCodes(m);
    DefinePayloadInterface(m);
    // Needs refs->cNone and refs->lrFree from the enum definitions before a record can be
    // constructed, because they are the default arguments.
    DefineLogItem(m);
    PublishTable(m);
}
