// The message payload _CorePayload: a dictionary of parameters with a
// marshaling flag, the public payload interface (IPayload) of the
// framework's messages.
//
// A payload travels with a message, so its queries and its adding and
// look-up run per message: every member is a plain C function on the
// class's two private slots (the container and the flag), which are
// read-only from Python and written only here. A read takes its strong
// reference in the payload's critical section and a write exchanges the
// reference in it (slotaccess.hpp), and every member holds the reference it
// read for its whole use, so unguarded concurrent use (a detachment racing
// an addition, a clean-up racing a query) gives one answer or the other,
// never a freed object. Beyond those few instructions the payload takes no
// lock: what a race answers is up to the racing callers.
//
// The payload pickles with its message: its state is its two slots and the
// object base's clean-up mark, restored without the constructor.
//
// Cold and through the interpreter: the refusal report of the constructor,
// the text of the KeyError, the clean-up of the framework objects among the
// values.
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/corepayload.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::Bool;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

enum Field : int { kD = 0, kBS };
static_assert(kBS == zeqkit::capi::kCorePayloadFlagField, "the table names the flag by its index");

struct Refs {
    PyTypeObject* type = nullptr;  // _CorePayload
    zeqkit::SlotFields fields;
    zeqkit::SlotState state;            // the fields and their reduction, for the native table
    zeqkit::capi::CorePayloadApi api{};  // the native table, published at load
    zeqkit::ClassCall call;        // the class called natively
    PyObject* sCopy = nullptr;
    PyObject* sUpdate = nullptr;
    PyObject* sValues = nullptr;
    PyObject* sClear = nullptr;
    PyObject* sCleanUp = nullptr;
    PyObject* sCleanUpByOwner = nullptr;  // "CleanUpByOwnerRequest"
    PyObject* sMyPPass = nullptr;         // "_myPPass"
    PyObject* sIsMarshaling = nullptr;    // "isMarshalingRequired"
    PyObject* frameworkBases = nullptr;   // (_AbsObject, _AbsSlotsObject)
    PyObject* protectedBases = nullptr;   // (_ProtAbsObject, _ProtAbsSlotsObject)
    py::object logport;                   // module (its _LogErrorEC read at each report)
    py::object codes;                     // _EFwErrorCode
    zeqkit::TextDb texts;
};
zeqkit::ModuleState<Refs> refs;
zeqkit::CleanedUpFinalizer* const finalizer = new zeqkit::CleanedUpFinalizer;  // kept, see slotaccess.hpp
void Finalize(PyObject* self) { finalizer->Run(self); }
void Dealloc(PyObject* self) { finalizer->Dealloc(self); }

PyObject* Container(PyObject* self) { return refs->fields.Get(self, kD); }

// ---------------------------------------------------------------- dictionary access

// Whether key is a key of d: 1, 0, -1 with an error set.
int HasKey(PyObject* d, PyObject* key) {
    return PyDict_CheckExact(d) ? PyDict_Contains(d, key) : PySequence_Contains(d, key);
}
// The value stored under key (new reference), or null: with an error set
// when the look-up failed, without when the key is absent.
PyObject* ValueOf(PyObject* d, PyObject* key) {
    if (PyDict_CheckExact(d)) {
        PyObject* v = nullptr;
        return PyDict_GetItemRef(d, key, &v) < 0 ? nullptr : v;
    }
    const int has = PySequence_Contains(d, key);
    if (has <= 0) return nullptr;
    return PyObject_GetItem(d, key);
}
// A shallow copy made by the dictionary's own copy method.
PyObject* CopyOf(PyObject* d) {
    return PyDict_CheckExact(d) ? PyDict_Copy(d) : PyObject_CallMethodNoArgs(d, refs->sCopy);
}

// ---------------------------------------------------------------- construction

int Refuse(PyObject* self, PyObject* cont) {
    try {
        Ref done(PyObject_CallMethodNoArgs(self, refs->sCleanUp));
        if (!done) throw py::error_already_set();
        py::object text = refs->texts.Str("eLogMsg_Payload_TID_001").attr("format")(
            py::type::handle_of(cont).attr("__name__"));
        refs->logport.attr("_LogErrorEC")(refs->codes.attr("UE_00136"), text);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    }
    return -1;
}

// The constructor on its arguments (null: the default). 0, or -1 with an
// error set.
int Init(PyObject* self, PyObject* cont, PyObject* shallowArg, PyObject* skipArg) {
    const int shallow = shallowArg ? PyObject_IsTrue(shallowArg) : 1;
    if (shallow < 0) return -1;
    const int skip = skipArg ? PyObject_IsTrue(skipArg) : 0;
    if (skip < 0) return -1;
    // A payload is built once: a repeated call leaves the live one as it is.
    if (!refs->fields.MarkInitialised(self)) return 0;
    if (!cont) cont = Py_None;
    Ref d;
    if (cont == Py_None) {
        d = Ref(PyDict_New());
    } else if (PyDict_Check(cont)) {
        d = shallow ? Ref(CopyOf(cont)) : Ref::Borrow(cont);
    } else {
        return Refuse(self, cont);
    }
    if (!d) return -1;
    refs->fields.Put(self, kD, d.get());
    refs->fields.Put(self, kBS, skip ? Py_False : Py_True);
    return 0;
}

PyObject* PInit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("__init__", {"cont_", "bShallowCopy_", "bSkipSerDes_"}, 0, args, nargsf, kwnames, a))
        return nullptr;
    return Init(self, a[0], a[1], a[2]) < 0 ? nullptr : Py_NewRef(Py_None);
}

// _CorePayload(...): the instance allocated and PInit run on the arguments
// as they came.
PyObject* PCall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return refs->call.Call(cls, args, nargsf, kwnames, PInit);
}

// ---------------------------------------------------------------- queries

PyObject* GIsValid(PyObject*, PyObject* self) { return Bool(refs->fields.IsSet(self, kD)); }
PyObject* GIsMarshaling(PyObject*, PyObject* self) {
    // The flag is a bool, or None once cleaned up (never freed): as loaded.
    PyObject* flag = refs->fields.Ptr(self, kBS);
    if (flag == Py_True || flag == Py_False || flag == Py_None) return Py_NewRef(flag);
    return refs->fields.Get(self, kBS);
}
PyObject* GIsCustom(PyObject*, PyObject*) { Py_RETURN_FALSE; }
PyObject* GNumParameters(PyObject*, PyObject* self) {
    Ref d(Container(self));
    if (d.get() == Py_None) return PyLong_FromLong(0);
    const Py_ssize_t n = PyDict_CheckExact(d.get()) ? PyDict_Size(d.get()) : PyObject_Size(d.get());
    return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}
PyObject* GContainer(PyObject*, PyObject* self) { return Container(self); }

PyObject* Lookup(PyObject* self, PyObject* key, bool raise) {
    Ref d(Container(self));
    Ref v;
    if (d.get() != Py_None) {
        v = Ref(ValueOf(d.get(), key));
        if (!v && PyErr_Occurred()) return nullptr;
    }
    if ((!v || v.get() == Py_None) && raise) {
        try {
            py::object text = refs->texts.Str("eLogMsg_Payload_TID_002").attr("format")(py::handle(key));
            PyErr_SetObject(PyExc_KeyError, text.ptr());
        } catch (py::error_already_set& e) {
            e.restore();
        }
        return nullptr;
    }
    return v ? v.release() : Py_NewRef(Py_None);
}

PyObject* Add(PyObject* self, PyObject* key, PyObject* val, bool overwrite) {
    Ref d(Container(self));
    if (d.get() == Py_None) Py_RETURN_FALSE;
    if (!overwrite) {
        const int has = HasKey(d.get(), key);
        if (has < 0) return nullptr;
        if (has) Py_RETURN_FALSE;
    }
    if (PyObject_SetItem(d.get(), key, val) < 0) return nullptr;
    Py_RETURN_TRUE;
}

PyObject* Merge(PyObject* self, PyObject* params, bool shallow, bool overwrite) {
    Ref d(Container(self));
    if (d.get() == Py_None || !PyDict_Check(params)) Py_RETURN_FALSE;
    const Py_ssize_t n = PyObject_Size(params);
    if (n < 0) return nullptr;
    if (n == 0) Py_RETURN_FALSE;
    if (!overwrite) {  // all or nothing
        Ref keys(PySequence_List(params));
        if (!keys) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            const int has = HasKey(d.get(), PyList_GET_ITEM(keys.get(), i));
            if (has < 0) return nullptr;
            if (has) Py_RETURN_FALSE;
        }
    }
    Ref source(shallow ? CopyOf(params) : Py_NewRef(params));
    if (!source) return nullptr;
    if (PyDict_CheckExact(d.get())) {
        if (PyDict_Update(d.get(), source.get()) < 0) return nullptr;
    } else {
        Ref r(PyObject_CallMethodOneArg(d.get(), refs->sUpdate, source.get()));
        if (!r) return nullptr;
    }
    Py_RETURN_TRUE;
}

// ---------------------------------------------------------------- the methods

// A truth argument: absent counts as the default.
int TruthOr(PyObject* o, int dflt) { return o ? PyObject_IsTrue(o) : dflt; }

#define ZEQ_ONE_KEY(fname, body)                                                                  \
    PyObject* fname(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) { \
        PyObject* a[1];                                                                           \
        if (!zeqkit::BindArgs(#fname, {"paramkey_"}, 1, args, nargsf, kwnames, a)) return nullptr; \
        return body;                                                                              \
    }
ZEQ_ONE_KEY(IsIncludingParameter, [&]() -> PyObject* {
    Ref d(Container(self));
    if (d.get() == Py_None) Py_RETURN_FALSE;
    const int has = HasKey(d.get(), a[0]);
    return has < 0 ? nullptr : Bool(has == 1);
}())
ZEQ_ONE_KEY(GetParameter, Lookup(self, a[0], false))
ZEQ_ONE_KEY(GetParameterRaiseException, Lookup(self, a[0], true))
#undef ZEQ_ONE_KEY

PyObject* PrivGetParameter(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("__GetParameter", {"paramkey_", "bRaiseExceptionOnKeyNotFound_"}, 1, args, nargsf, kwnames,
                          a))
        return nullptr;
    const int raise = TruthOr(a[1], 0);
    return raise < 0 ? nullptr : Lookup(self, a[0], raise == 1);
}

template <bool Overwrite>
PyObject* AddParameter(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs(Overwrite ? "AddParameter" : "AddParameterNoOverwrite", {"paramkey_", "paramval_"}, 2, args,
                          nargsf, kwnames, a))
        return nullptr;
    return Add(self, a[0], a[1], Overwrite);
}
PyObject* PrivAddParameter(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("__AddParameter", {"paramkey_", "paramval_", "bOverwrite_"}, 2, args, nargsf, kwnames, a))
        return nullptr;
    const int overwrite = TruthOr(a[2], 1);
    return overwrite < 0 ? nullptr : Add(self, a[0], a[1], overwrite == 1);
}

template <bool Overwrite>
PyObject* UpdateContainer(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs(Overwrite ? "UpdateContainer" : "UpdateContainerNoOverwrite",
                          {"dictParams_", "bShallowCopy_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    const int shallow = TruthOr(a[1], 1);
    return shallow < 0 ? nullptr : Merge(self, a[0], shallow == 1, Overwrite);
}
PyObject* PrivUpdateContainer(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[3];
    if (!zeqkit::BindArgs("__UpdateContainer", {"dictParams_", "bShallowCopy_", "bOverwrite_"}, 1, args, nargsf,
                          kwnames, a))
        return nullptr;
    const int shallow = TruthOr(a[1], 1);
    if (shallow < 0) return nullptr;
    const int overwrite = TruthOr(a[2], 1);
    return overwrite < 0 ? nullptr : Merge(self, a[0], shallow == 1, overwrite == 1);
}

PyObject* DetachContainer(PyObject* self, PyObject*) {
    PyObject* old = refs->fields.Exchange(self, kD, Py_None);
    return old ? old : Py_NewRef(Py_None);
}

// Whether the payload's own marshaling flag is set (a derived class may
// answer it its own way): 1, 0, -1 with an error set.
int MarshalingRequired(PyObject* self) {
    Ref flag(Py_TYPE(self) == refs->type ? refs->fields.Get(self, kBS) : PyObject_GetAttr(self, refs->sIsMarshaling));
    return flag ? PyObject_IsTrue(flag.get()) : -1;
}

// Cleans up one value that is a framework object (an owner-protected one
// through its own owner pass); leaves any other value alone.
int CleanUpValue(PyObject* v) {
    const int fw = PyObject_IsInstance(v, refs->frameworkBases);
    if (fw <= 0) return fw;
    const int prot = PyObject_IsInstance(v, refs->protectedBases);
    if (prot < 0) return -1;
    Ref r;
    if (prot) {
        Ref pass(PyObject_GetAttr(v, refs->sMyPPass));
        if (!pass) return -1;
        r = Ref(PyObject_CallMethodOneArg(v, refs->sCleanUpByOwner, pass.get()));
    } else {
        r = Ref(PyObject_CallMethodNoArgs(v, refs->sCleanUp));
    }
    return r ? 0 : -1;
}

PyObject* PCleanUp(PyObject* self, PyObject*) {
    if (refs->fields.Ptr(self, kD) == Py_None) Py_RETURN_NONE;  // detached or cleaned up before
    Ref d(Container(self));
    if (d.get() == Py_None) Py_RETURN_NONE;
    const int marshal = MarshalingRequired(self);
    if (marshal < 0) return nullptr;
    if (marshal) {
        Ref values(PyObject_CallMethodNoArgs(d.get(), refs->sValues));
        if (!values) return nullptr;
        Ref seq(PySequence_List(values.get()));
        if (!seq) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i)
            if (CleanUpValue(PyList_GET_ITEM(seq.get(), i)) < 0) return nullptr;
        Ref r(PyObject_CallMethodNoArgs(d.get(), refs->sClear));
        if (!r) return nullptr;
    }
    refs->fields.Put(self, kD, Py_None);
    refs->fields.Put(self, kBS, Py_None);
    Py_RETURN_NONE;
}

PyObject* PToString(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* CustomSerializePayload(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("CustomSerializePayload", {"payload_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    Py_RETURN_NONE;
}
PyObject* CustomDeserializePayload(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("CustomDeserializePayload", {"dump_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* PReduce(PyObject* self, PyObject*) { return refs->fields.Reduce(self); }
PyObject* PSetState(PyObject* self, PyObject* state) {
    return refs->fields.SetState(self, state) < 0 ? nullptr : Py_NewRef(Py_None);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef kMethods[] = {
    {"__init__", ZEQ_FASTCALL(PInit), kFast, "__init__(cont_=None, bShallowCopy_=True, bSkipSerDes_=False)"},
    {"IsIncludingParameter", ZEQ_FASTCALL(IsIncludingParameter), kFast, "Whether paramkey_ is a parameter."},
    {"GetParameter", ZEQ_FASTCALL(GetParameter), kFast, "The value of paramkey_, or None."},
    {"DetachContainer", DetachContainer, METH_NOARGS, "Hands the container out; the payload is left without one."},
    {"GetParameterRaiseException", ZEQ_FASTCALL(GetParameterRaiseException), kFast,
     "The value of paramkey_; KeyError when there is none."},
    {"AddParameter", ZEQ_FASTCALL(AddParameter<true>), kFast, "Stores a parameter, replacing an existing one."},
    {"AddParameterNoOverwrite", ZEQ_FASTCALL(AddParameter<false>), kFast, "Stores a parameter not yet present."},
    {"UpdateContainer", ZEQ_FASTCALL(UpdateContainer<true>), kFast, "Merges a dictionary of parameters."},
    {"UpdateContainerNoOverwrite", ZEQ_FASTCALL(UpdateContainer<false>), kFast,
     "Merges a dictionary none of whose keys is present yet."},
    {"_CleanUp", PCleanUp, METH_NOARGS, "Releases the container (and the framework objects in it when marshaled)."},
    {"_ToString", PToString, METH_NOARGS, "None: a payload has no text of its own."},
    {"_CorePayload__GetParameter", ZEQ_FASTCALL(PrivGetParameter), kFast, nullptr},
    {"_CorePayload__AddParameter", ZEQ_FASTCALL(PrivAddParameter), kFast, nullptr},
    {"_CorePayload__UpdateContainer", ZEQ_FASTCALL(PrivUpdateContainer), kFast, nullptr},
    {"__reduce__", PReduce, METH_NOARGS, "Pickling: the container, the flag and the clean-up mark."},
    {"__setstate__", PSetState, METH_O, "Restores a pickled payload."},
    {nullptr, nullptr, 0, nullptr},
};

// The interface's properties, each with this class's getter.
PyMethodDef kGetters[] = {
    {"isValidPayload", GIsValid, METH_O, nullptr},
    {"isMarshalingRequired", GIsMarshaling, METH_O, nullptr},
    {"isCustomMarshalingRequired", GIsCustom, METH_O, nullptr},
    {"numParameters", GNumParameters, METH_O, nullptr},
};
PyMethodDef kContainer = {"container", GContainer, METH_O, nullptr};
PyMethodDef kStatics[] = {
    {"CustomSerializePayload", ZEQ_FASTCALL(CustomSerializePayload), kFast,
     "A hook of a payload that marshals itself; None here."},
    {"CustomDeserializePayload", ZEQ_FASTCALL(CustomDeserializePayload), kFast,
     "A hook of a payload that marshals itself; None here."},
};

py::object CFunction(py::module_& m, PyMethodDef& def) {
    PyObject* f = PyCFunction_NewEx(&def, nullptr, m.attr("__name__").ptr());
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

void DefinePayload(py::module_& m, const py::object& slotsBase, const py::object& ipayload,
                   const py::object& override) {
    ClassBuilder b(m, "_CorePayload", py::make_tuple(slotsBase, ipayload));
    b.Doc("A message payload: a dictionary of parameters and a marshaling flag.");
    b.Slots({"__d", "__bS"});
    // The members in their order; the C members replace the placeholders.
    b.Attr("__init__", py::none());
    for (PyMethodDef& def : kStatics) b.CStatic(def);
    for (PyMethodDef& def : kGetters)
        b.Attr(def.ml_name, ipayload.attr(def.ml_name).attr("getter")(CFunction(m, def)));
    for (const char* n : {"IsIncludingParameter", "GetParameter", "DetachContainer"}) b.Attr(n, py::none());
    b.CProperty(kContainer);
    for (const char* n : {"GetParameterRaiseException", "AddParameter", "AddParameterNoOverwrite", "UpdateContainer",
                          "UpdateContainerNoOverwrite", "_CleanUp", "_ToString"})
        b.Attr(n, py::none());
    for (const char* n : {"__GetParameter", "__AddParameter", "__UpdateContainer"}) b.Attr(n, py::none());
    py::object cls = b.Build();
    refs->type = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    zeqkit::AddMethods(cls.ptr(), kMethods);
    // The interface's marker on the three methods it declares.
    for (const char* n : {"IsIncludingParameter", "GetParameter", "DetachContainer"}) {
        py::object marked = override(cls.attr("__dict__")[n]);
        cls.attr(n) = marked;
    }
    refs->fields.Bind(cls.ptr(), "_CorePayload", {"__d", "__bS"}, slotsBase.ptr());
    finalizer->Install(reinterpret_cast<PyTypeObject*>(cls.ptr()), refs->fields.MarkOffset(), Finalize, Dealloc);
    refs->call.Install(refs->type, PCall);
    refs->state.Bind(refs->type, refs->fields);
}

}  // namespace

ZEQKIT_MODULE(corepayload, m) {
    m.doc() = "The message payload.";
    Refs& r = refs.Create();
    const py::object ipayload = zeqkit::ImportFrom(m, "zeqkitrte.api", "IPayload");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = r.logport;
    const py::object override = zeqkit::OverrideMarker();
    zeqkit::LateOverrideName(m);
    const char* ct2 = "_rfw.fwssys.fwcore.types.commontypes2";
    const py::object absObject = zeqkit::ImportFrom(m, ct2, "_AbsObject");
    const py::object slotsBase = zeqkit::ImportFrom(m, ct2, "_AbsSlotsObject");
    const py::object protObject = zeqkit::ImportFrom(m, ct2, "_ProtAbsObject");
    const py::object protSlots = zeqkit::ImportFrom(m, ct2, "_ProtAbsSlotsObject");
    r.frameworkBases = zeqkit::Keep(py::make_tuple(absObject, slotsBase));
    r.protectedBases = zeqkit::Keep(py::make_tuple(protObject, protSlots));
    r.codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.texts.Load();
    m.attr("_ECoreTextID") = r.texts.Ids();
    m.attr("_CoreTDbEngine") = r.texts.Engine();
    r.sCopy = zeqkit::Intern("copy");
    r.sUpdate = zeqkit::Intern("update");
    r.sValues = zeqkit::Intern("values");
    r.sClear = zeqkit::Intern("clear");
    r.sCleanUp = zeqkit::Intern("CleanUp");
    r.sCleanUpByOwner = zeqkit::Intern("CleanUpByOwnerRequest");
    r.sMyPPass = zeqkit::Intern("_myPPass");
    r.sIsMarshaling = zeqkit::Intern("isMarshalingRequired");
    DefinePayload(m, slotsBase, ipayload, override);
    r.api.version = zeqkit::capi::kCorePayloadApiVersion;
    r.api.payloadType = r.type;
    r.api.state = &r.state;
    r.api.KeepsOwnCall = [](PyTypeObject* cls) { return refs->call.Keeps(cls); };
    r.api.Create = [](PyObject* cont, PyObject* skip) -> PyObject* {
        // No dictionary or an exact one, and a bool flag: the container is
        // made before the payload exists, so no code the copy runs (a key's
        // __eq__) can reach it, and the payload's fields are stored straight
        // with nothing run between its allocation and them.
        const bool plain = PyBool_Check(skip) && (cont == Py_None || PyDict_CheckExact(cont));
        Ref d(plain ? (cont == Py_None ? PyDict_New() : PyDict_Copy(cont)) : nullptr);
        if (plain && !d) return nullptr;
        Ref self(refs->type->tp_alloc(refs->type, 0));
        if (!self) return nullptr;
        if (!plain) return Init(self.get(), cont, nullptr, skip) < 0 ? nullptr : self.release();
        refs->fields.MarkFresh(self.get());
        refs->fields.PutFresh(self.get(), kD, d.get());
        refs->fields.PutFresh(self.get(), kBS, skip == Py_True ? Py_False : Py_True);
        return self.release();
    };
    r.api.ReadMarshaling = GIsMarshaling;
    if (zeqkit::PublishApi(m.ptr(), &r.api, zeqkit::capi::kCorePayloadApiName) < 0) throw py::error_already_set();
}
