// The request record of the front-end and its kinds: every public call of
// the front-end that needs the framework becomes one _ApiRequest (its kind,
// positional arguments, keyword arguments and, for the joins, an output
// list) handed to the API executor of the gateway.
//
// _EApiReqKind is a plain enumeration (not an integer one): == between
// members is identity and a member equals nothing but itself. Each member
// answers its name (_hpKN, interned) and whether it is one of the five kinds
// the executor serves from the registry's first group (_hpP).
//
// _ApiRequest is a native record with exactly four fields, built once per
// public call through a fast-call constructor. Its fields are read and
// written inside the record's critical section. The executor reads records
// of this exact type, and the kinds' positions, through the table published
// as _CAPI (capi/apireq.hpp).
//
// The module imports nothing of the run-time environment.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/apireq.hpp>
#include <zeqkit/enumbuild.hpp>
#include <zeqkit/enumonepass.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::capi::ApiRequestFields;
using zeqkit::capi::kApiReqKindCount;

namespace {

// The kinds in definition order; the first five form the first group.
constexpr const char* kKindNames[kApiReqKindCount] = {
    "eCreatePayload", "eSendMessage", "eBroadcastMessage", "eGetDefaultRunPhaseFrequencyMS",
    "eGetDefaultRunPhaseMaxProcessingTimeMS",
    "eStartZeqFW", "eStopZeqFW", "eJoinZeqFW", "eJoinTasks", "eJoinProcesses", "eTerminateProcesses",
    "eIsCurTaskErrorFree", "eIsCurTaskFatalErrorFree", "eGetCurTaskError", "eClearCurTaskError",
    "eSetCurTaskError", "eSetCurTaskErrorEC", "eSetCurTaskFatalError", "eSetCurTaskFatalErrorEC",
    "eIsFwAvailable", "eIsLcFailureFree", "eIsTaskRunning", "eIsFTPythonVersion", "eGetLcFailure",
    "eGetZeqkitFeVersion", "eGetZeqkitRteVersion", "eGetPythonVersion", "eGetPlatform",
    "eGetAvailableCpuCoresCount",
    "eLogTrace", "eLogDebug", "eLogInfo", "eLogWarning", "eLogError", "eLogErrorEC", "eLogFatal", "eLogFatalEC",
    "eLoggedException", "eLoggedExceptionEC",
    "eRtePolicyGetConfig", "eRtePolicyConfigure",
    "eIsCurrentStartMethod", "eGetSystemDefaultStartMethodID", "eIsValidStartMethodName",
    "eGetDefinedStartMethdsNameList", "eGetCurrentStartMethodID", "eGetCurrentStartMethodName",
    "eMapStartMethodToID", "eCurrentProcessStartMethodAsString",
    "eGetCTask", "eCreateRCTA", "eCreatePA",
};
constexpr int kGroupOneCount = 5;

// Open-addressed table from member object to position, filled at load and
// read-only afterwards (the members live as long as their class).
constexpr std::size_t kHashSize = 128;  // a power of two, over twice the members

struct Refs {
    PyTypeObject* requestType = nullptr;
    PyObject* kindType = nullptr;
    PyObject* emptyKwargs = nullptr;  // the shared read-only empty mapping
    PyObject* emptyArgs = nullptr;    // ()
    std::array<PyObject*, kApiReqKindCount> members{};
    std::array<PyObject*, kApiReqKindCount> names{};  // interned member names
    std::array<PyObject*, kHashSize> hashKeys{};
    std::array<std::int8_t, kHashSize> hashPos{};
};
zeqkit::ModuleState<Refs> refs;

std::size_t HashOf(PyObject* p) {
    auto v = reinterpret_cast<std::uintptr_t>(p) >> 4;
    v *= static_cast<std::uintptr_t>(0x9E3779B97F4A7C15ull);
    return static_cast<std::size_t>(v >> (sizeof(std::uintptr_t) * 8 - 7)) & (kHashSize - 1);
}

int KindIndex(PyObject* kind) {
    for (std::size_t h = HashOf(kind);; h = (h + 1) & (kHashSize - 1)) {
        PyObject* k = refs->hashKeys[h];
        if (k == kind) return refs->hashPos[h];
        if (!k) return -1;
    }
}

// ---------------------------------------------------------- the kinds

// _hpKN and _hpP of a member (self is always a member: the enumeration
// makes no other instances).
PyObject* KindName(PyObject*, PyObject* self) {
    const int i = KindIndex(self);
    if (i < 0) return PyErr_Format(PyExc_TypeError, "not a request kind: %R", self);
    return Py_NewRef(refs->names[static_cast<std::size_t>(i)]);
}
PyObject* KindIsGroupOne(PyObject*, PyObject* self) {
    const int i = KindIndex(self);
    if (i < 0) return PyErr_Format(PyExc_TypeError, "not a request kind: %R", self);
    return PyBool_FromLong(i < kGroupOneCount);
}

PyMethodDef kKindName = {"_hpKN", KindName, METH_O, "The kind's name."};
PyMethodDef kKindIsGroupOne = {"_hpP", KindIsGroupOne, METH_O,
                               "True for the five kinds served from the registry's first group."};

void DefineKinds(py::module_& m) {
    ClassBuilder b(m, "_EApiReqKind", py::make_tuple(zeqkit::StdAttr("enum", "Enum")));
    b.Doc("The kinds of the requests that the front-end hands to the API executor.");
    b.CProperty(kKindName);
    b.CProperty(kKindIsGroupOne);
    zeqkit::EnumMembers members;
    members.Reserve(kApiReqKindCount);
    for (int i = 0; i < kApiReqKindCount; ++i) members.Add(kKindNames[i], py::int_(i));
    py::object cls = zeqkit::BuildEnum(b, members);
    refs->kindType = zeqkit::Keep(cls);
    for (std::size_t i = 0; i < kApiReqKindCount; ++i) {
        py::object member = cls.attr(kKindNames[i]);
        refs->members[i] = zeqkit::Keep(member);
        refs->names[i] = zeqkit::Intern(kKindNames[i]);
        std::size_t h = HashOf(member.ptr());
        while (refs->hashKeys[h]) h = (h + 1) & (kHashSize - 1);
        refs->hashKeys[h] = member.ptr();
        refs->hashPos[h] = static_cast<std::int8_t>(i);
    }
}

// ---------------------------------------------------------- the record

struct RequestObject {
    PyObject_HEAD
    PyObject* f[4];  // _hpK, _hpA, _hpA2, _hpA3: never null while the record lives
};
RequestObject* AsRequest(PyObject* o) { return reinterpret_cast<RequestObject*>(o); }

PyObject* NewRequest(PyObject* kind, PyObject* args, PyObject* kwargs, PyObject* out) {
    PyTypeObject* t = refs->requestType;
    PyObject* o = t->tp_alloc(t, 0);
    if (!o) return nullptr;
    RequestObject* r = AsRequest(o);
    r->f[0] = Py_NewRef(kind);
    r->f[1] = Py_NewRef(args ? args : refs->emptyArgs);
    r->f[2] = Py_NewRef(kwargs && kwargs != Py_None ? kwargs : refs->emptyKwargs);
    r->f[3] = Py_NewRef(out ? out : Py_None);
    return o;
}

PyObject* BindAndMake(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[4];
    if (!zeqkit::BindArgs("_ApiRequest", {"kind_", "args_", "kwargs_", "out_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    return NewRequest(a[0], a[1], a[2], a[3]);
}

// The class is final, so its calls always come here.
PyObject* RequestVectorcall(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return BindAndMake(args, static_cast<Py_ssize_t>(nargsf), kwnames);
}

// _ApiRequest.__new__(_ApiRequest, ...): the generic protocol, same binding.
PyObject* RequestNew(PyTypeObject*, PyObject* args, PyObject* kwds) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    if (nargs + nkw > 4) return PyErr_Format(PyExc_TypeError, "_ApiRequest() takes at most 4 arguments");
    PyObject* stack[4];
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    zeqkit::Ref names;
    if (nkw) {
        names = zeqkit::Ref(PyTuple_New(nkw));
        if (!names) return nullptr;
        Py_ssize_t pos = 0, j = 0;
        PyObject *k, *v;
        while (PyDict_Next(kwds, &pos, &k, &v)) {
            PyTuple_SET_ITEM(names.get(), j, Py_NewRef(k));
            stack[nargs + j++] = v;
        }
    }
    return BindAndMake(stack, nargs, names.get());
}

void RequestFields(PyObject* rec, ApiRequestFields* out) {
    RequestObject* r = AsRequest(rec);
    Py_BEGIN_CRITICAL_SECTION(rec);
    out->kind = Py_NewRef(r->f[0]);
    out->args = Py_NewRef(r->f[1]);
    out->kwargs = Py_NewRef(r->f[2]);
    out->out = Py_NewRef(r->f[3]);
    Py_END_CRITICAL_SECTION();
}

PyObject* FieldGet(PyObject* self, void* closure) {
    const auto i = reinterpret_cast<std::size_t>(closure);
    PyObject* v;
    Py_BEGIN_CRITICAL_SECTION(self);
    v = Py_NewRef(AsRequest(self)->f[i]);
    Py_END_CRITICAL_SECTION();
    return v;
}

int FieldSet(PyObject* self, PyObject* value, void* closure) {
    const auto i = reinterpret_cast<std::size_t>(closure);
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "the fields of a request record cannot be deleted");
        return -1;
    }
    PyObject* old;
    Py_BEGIN_CRITICAL_SECTION(self);
    old = AsRequest(self)->f[i];
    AsRequest(self)->f[i] = Py_NewRef(value);
    Py_END_CRITICAL_SECTION();
    Py_DECREF(old);
    return 0;
}

int RequestTraverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (PyObject* f : AsRequest(self)->f) Py_VISIT(f);
    return 0;
}

int RequestClear(PyObject* self) {
    // Only the collector clears a record, when nothing else can reach it; a
    // cleared field reads None.
    for (PyObject*& f : AsRequest(self)->f) {
        PyObject* old = f;
        f = Py_NewRef(Py_None);
        Py_DECREF(old);
    }
    return 0;
}

void RequestDealloc(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    for (PyObject*& f : AsRequest(self)->f) Py_CLEAR(f);
    t->tp_free(self);
    Py_DECREF(t);
}

PyGetSetDef kRequestGetSet[] = {
    {"_hpK", FieldGet, FieldSet, "The request kind.", reinterpret_cast<void*>(std::size_t{0})},
    {"_hpA", FieldGet, FieldSet, "The positional arguments of the target operation.",
     reinterpret_cast<void*>(std::size_t{1})},
    {"_hpA2", FieldGet, FieldSet, "The keyword arguments of the target operation.",
     reinterpret_cast<void*>(std::size_t{2})},
    {"_hpA3", FieldGet, FieldSet, "The output list of the join requests.", reinterpret_cast<void*>(std::size_t{3})},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kRequestSlots[] = {
    {Py_tp_doc, const_cast<char*>("_ApiRequest(kind_, args_=(), kwargs_=None, out_=None): one public call of the "
                                  "front-end as the API executor serves it.")},
    {Py_tp_new, reinterpret_cast<void*>(RequestNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(RequestDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(RequestTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(RequestClear)},
    {Py_tp_getset, kRequestGetSet},
    {0, nullptr},
};

PyType_Spec kRequestSpec = {
    "zeqkitrte.api._apireq._ApiRequest",
    static_cast<int>(sizeof(RequestObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    kRequestSlots,
};

void DefineRequest(py::module_& m) {
    PyObject* t = PyType_FromModuleAndSpec(m.ptr(), &kRequestSpec, nullptr);
    if (!t) throw py::error_already_set();
    refs->requestType = reinterpret_cast<PyTypeObject*>(t);
    refs->requestType->tp_vectorcall = RequestVectorcall;
    m.attr("_ApiRequest") = py::reinterpret_borrow<py::object>(t);
}

zeqkit::capi::ApiReqApi kApi = {
    zeqkit::capi::kApiReqApiVersion, nullptr, nullptr, nullptr, KindIndex, RequestFields,
};

}  // namespace

ZEQKIT_MODULE(_apireq, m) {
    refs.Create();
    m.doc() = "The request record of the front-end (_ApiRequest) and the request kinds (_EApiReqKind).";
    refs->emptyArgs = zeqkit::Keep(py::tuple());
    refs->emptyKwargs = zeqkit::Keep(zeqkit::StdAttr("types", "MappingProxyType")(py::dict()));
    DefineKinds(m);
    DefineRequest(m);
    kApi.requestType = refs->requestType;
    kApi.kindType = refs->kindType;
    kApi.emptyKwargs = refs->emptyKwargs;
    if (zeqkit::PublishApi(m.ptr(), &kApi, zeqkit::capi::kApiReqApiName) < 0) throw py::error_already_set();
}
