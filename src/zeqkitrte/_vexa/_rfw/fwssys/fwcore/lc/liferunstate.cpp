// The lifecycle run-state holder _HCLZ: whether the lifecycle runs normally
// or has failed, whether coordinated shutdown runs or has stopped, and the
// current shutdown phase. One holder is registered per process; the lifecycle
// monitor writes it through _HMLZBC, everybody else reads it.
//
// Readers ask it on every queue push and pop, every send and every code-only
// report, from any thread and with any locks of their own held. So:
//   - the run-state bits are one atomic word; every query is one load and a
//     bit test, and a compound answer comes from that one load, hence from one
//     consistent state; no query waits for an update;
//   - the phase is an object reference read and replaced as a whole
//     (AtomicRef: read without a lock);
//   - an update runs under the holder's re-entrant lock, computes the new word
//     and publishes it with one store, so a reader never sees both lifecycle
//     bits nor neither shutdown bit during a stop. The lock is innermost:
//     nothing is called while it is held (an old phase is released after it);
//   - the queries are published in a native table (capi/liferunstate.hpp).
//
// The registration is a compare-and-set, so threads racing for the first
// holder all get one holder; a second holder is usable but not registered.
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/atomicref.hpp>
#include <zeqkit/capi/liferunstate.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace py = pybind11;
using zeqkit::Keep;
namespace rst = zeqkit::capi::rst;

namespace {

constexpr const char* kTypeName = "zeqkitrte._vexa._rfw.fwssys.fwcore.lc.liferunstate._HCLZ";

struct Holder {
    PyObject_HEAD
    std::atomic<std::uint32_t> bm;  // run-state bits (_HCLZK values)
    zeqkit::AtomicRef cph;          // current shutdown phase, or none
    // Serialises the updates. Rank 2, the innermost object lock of the tree:
    // its holder computes and stores the run-state word and exchanges the
    // phase (an AtomicRef swap); it calls nothing else and releases
    // nothing (the old phase goes after the lock is given back).
    zeqkit::ReentrantLock l;
};

struct Refs {
    PyTypeObject* type = nullptr;
    PyObject* flagCls = nullptr;   // _HCLZ._HCLZK
    PyObject* strEmpty = nullptr;  // _CommonDefines._STR_EMPTY
    PyObject* sSgltn = nullptr;    // "_HCLZ__sgltn"
    std::atomic<PyObject*> sgltn{nullptr};  // the registered holder, kept for good
    zeqkit::capi::LifeRunStateApi api{};  // the native table, published at load
};
zeqkit::ModuleState<Refs> refs;

Holder& H(PyObject* o) { return *reinterpret_cast<Holder*>(o); }
std::uint32_t Word(PyObject* o) { return H(o).bm.load(std::memory_order_acquire); }

// ------------------------------------------------------------ life of an object

PyObject* HolderNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    Holder& h = H(o);
    new (&h.bm) std::atomic<std::uint32_t>(0);
    new (&h.cph) zeqkit::AtomicRef();
    new (&h.l) zeqkit::ReentrantLock();
    return o;
}

// Construction: fields as new (done by HolderNew), then the registration
// when no holder is registered yet.
int HolderInit(PyObject* self, PyObject* args, PyObject* kwds) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwds && PyDict_GET_SIZE(kwds) != 0)) {
        PyErr_SetString(PyExc_TypeError, "_HCLZ() takes no arguments");
        return -1;
    }
    PyObject* expected = nullptr;
    if (refs->sgltn.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
        Py_INCREF(self);  // the registration lives as long as the process
        if (PyObject_SetAttr(reinterpret_cast<PyObject*>(refs->type), refs->sSgltn, self) < 0) return -1;
    }
    return 0;
}

void HolderDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    Holder& h = H(self);
    h.l.~ReentrantLock();
    h.cph.~AtomicRef();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// ------------------------------------------------------------ queries

PyObject* Answer(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

PyObject* QLcNormal(PyObject* self, PyObject*) { return Answer(zeqkit::capi::RstLcNormal(Word(self))); }
PyObject* QLcFailure(PyObject* self, PyObject*) { return Answer(zeqkit::capi::RstLcFailure(Word(self))); }
PyObject* QCsdsRunning(PyObject* self, PyObject*) { return Answer(zeqkit::capi::RstCsdsRunning(Word(self))); }
PyObject* QCsdsStopped(PyObject* self, PyObject*) { return Answer(zeqkit::capi::RstCsdsStopped(Word(self))); }
PyObject* QEngaged(PyObject* self, PyObject*) { return Answer(zeqkit::capi::RstShutdownEngaged(Word(self))); }
PyObject* QPhase(PyObject* self, PyObject*) { return zeqkit::OrNone(zeqkit::Ref(H(self).cph.Load()).get()); }

PyObject* GetHolder(PyObject*, PyObject*) {
    PyObject* s = refs->sgltn.load(std::memory_order_acquire);
    if (s) return Py_NewRef(s);
    zeqkit::Ref fresh(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(refs->type)));
    if (!fresh) return nullptr;
    // The registered one: this one, or the one another thread registered first.
    s = refs->sgltn.load(std::memory_order_acquire);
    return Py_NewRef(s ? s : fresh.get());
}

PyObject* ToStringEmpty(PyObject*, PyObject* = nullptr) { return Py_NewRef(refs->strEmpty); }
PyObject* StrSlot(PyObject* self) { return ToStringEmpty(self); }

// ------------------------------------------------------------ update

// The four steps, on the word as the previous step left it.
std::uint32_t Fold(std::uint32_t w, bool bFailure, bool bEnabled, bool bStopped) {
    if (bFailure) {
        w = (w & ~rst::kLcNormal) | rst::kLcFailure;
    } else if (!(w & rst::kLcFailure)) {
        w |= rst::kLcNormal;
    }
    if (bEnabled && !(w & rst::kCsdsStopped)) w |= rst::kCsdsRunning;
    if (bStopped && (w & rst::kCsdsRunning)) w = (w & ~rst::kCsdsRunning) | rst::kCsdsStopped;
    return w;
}

PyObject* Update(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[4];
    if (!zeqkit::BindArgs("_HMLZBC", {"bFailure_", "bCsdsEnabled_", "bCsdsStopped_", "sdPhase_"}, 0, args, nargsf,
                          kwnames, a)) {
        return nullptr;
    }
    // Truth values first: they may call back into the interpreter.
    const int f = zeqkit::ArgTruth(a[0]), e = zeqkit::ArgTruth(a[1]), s = zeqkit::ArgTruth(a[2]);
    if (f < 0 || e < 0 || s < 0) return nullptr;
    PyObject* phase = a[3] && a[3] != Py_None ? a[3] : nullptr;

    Holder& h = H(self);
    PyObject* oldPhase = nullptr;
    {
        zeqkit::ReentrantGuard g(h.l);
        const std::uint32_t w = h.bm.load(std::memory_order_relaxed);
        const std::uint32_t nw = Fold(w, f != 0, e != 0, s != 0);
        if (nw != w) h.bm.store(nw, std::memory_order_release);
        if (phase) oldPhase = h.cph.Exchange(phase);
    }
    Py_XDECREF(oldPhase);
    Py_RETURN_NONE;
}

// ------------------------------------------------------------ fields, read-only

PyObject* GetMask(PyObject* self, void*) {
    return PyObject_CallOneArg(refs->flagCls, zeqkit::Ref(PyLong_FromUnsignedLong(Word(self))).get());
}
PyObject* GetPhaseField(PyObject* self, void*) { return QPhase(self, nullptr); }

// ------------------------------------------------------------ native table

std::uint32_t ApiStateWord(PyObject* holder) { return Word(holder); }
PyObject* ApiPhase(PyObject* holder) { return QPhase(holder, nullptr); }

// ------------------------------------------------------------ type

PyMethodDef kMethods[] = {
    {"_HMLZAA", QLcNormal, METH_NOARGS, "Whether the lifecycle runs normally."},
    {"_HMLZAB", QLcFailure, METH_NOARGS, "Whether the lifecycle has failed."},
    {"_HMLZAC", QEngaged, METH_NOARGS, "Whether shutdown is engaged (coordinated shutdown running or over)."},
    {"_HMLZAG", QEngaged, METH_NOARGS, "Whether coordinated shutdown runs or has stopped."},
    {"_HMLZAH", QCsdsRunning, METH_NOARGS, "Whether coordinated shutdown runs."},
    {"_HMLZAJ", QCsdsStopped, METH_NOARGS, "Whether coordinated shutdown has stopped."},
    {"_HMLZAK", QPhase, METH_NOARGS, "The current shutdown phase, or None."},
    {"_HMLZBA", GetHolder, METH_NOARGS | METH_STATIC, "The registered holder; the first call creates it."},
    {"_HMLZBB", QCsdsRunning, METH_NOARGS, "Whether coordinated shutdown runs."},
    {"_HMLZBC", ZEQ_FASTCALL(Update), METH_FASTCALL | METH_KEYWORDS,
     "_HMLZBC(bFailure_=False, bCsdsEnabled_=False, bCsdsStopped_=False, sdPhase_=None)\n"
     "Folds lifecycle and coordinated-shutdown events into the run state."},
    {"_HCLZ__ToString", ToStringEmpty, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"_HCLZ__bm", GetMask, nullptr, "The run-state bits.", nullptr},
    {"_HCLZ__cph", GetPhaseField, nullptr, "The current shutdown phase, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("The lifecycle run-state holder.")},
    {Py_tp_new, reinterpret_cast<void*>(HolderNew)},
    {Py_tp_init, reinterpret_cast<void*>(HolderInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(HolderDealloc)},
    {Py_tp_str, reinterpret_cast<void*>(StrSlot)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {kTypeName, static_cast<int>(sizeof(Holder)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                     kSlots};

// The flag enumeration of the run-state bits, nested in the holder.
py::object BuildFlags(py::module_& m) {
    zeqkit::ClassBuilder b(m, "_HCLZK", py::make_tuple(zeqkit::StdAttr("enum", "IntFlag")));
    b.Attr("eRStIdle", 0);
    b.Attr("eRStLcNormal", static_cast<int>(rst::kLcNormal));
    b.Attr("eRStLcFailure", static_cast<int>(rst::kLcFailure));
    b.Attr("eRStCsdsRnunning", static_cast<int>(rst::kCsdsRunning));
    b.Attr("eRStCsdsStopped", static_cast<int>(rst::kCsdsStopped));
    py::object cls = zeqkit::StdAttr("enum", "unique")(b.Build());
    cls.attr("__qualname__") = "_HCLZ._HCLZK";
    py::delattr(m, "_HCLZK");
    return cls;
}

}  // namespace

ZEQKIT_MODULE(liferunstate, m) {
    m.doc() = "The lifecycle run-state holder.";
    Refs& r = refs.Create();
    py::module_::import("_rfw.fwssys.fwcore.ipc.tsk.tasktools");
    py::module_::import("_rfw.fwssys.fwcore.types.commontypes2");
    py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    py::object commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    py::object override = zeqkit::OverrideMarker();
    zeqkit::LateOverrideName(m);
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxydefines", "_ELcSDRequest");
    py::object base = zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifliferunstate", "_HCSLZ");

    r.strEmpty = Keep(commonDefines.attr("_STR_EMPTY"));
    r.sSgltn = zeqkit::Intern("_HCLZ__sgltn");

    py::tuple bases = py::make_tuple(base);
    PyObject* t = PyType_FromModuleAndSpec(m.ptr(), &kSpec, bases.ptr());
    if (!t) throw py::error_already_set();
    r.type = reinterpret_cast<PyTypeObject*>(t);
    py::object cls = py::reinterpret_borrow<py::object>(t);
    cls.attr("__qualname__") = "_HCLZ";

    py::object flags = BuildFlags(m);
    r.flagCls = Keep(flags);
    cls.attr("_HCLZK") = flags;
    cls.attr("_HCLZ__sgltn") = py::none();

    // The queries that override the interface's, marked as such.
    for (const char* n : {"_HMLZAA", "_HMLZAB", "_HMLZAC", "_HMLZAG", "_HMLZAH", "_HMLZAJ"}) {
        cls.attr(n) = override(cls.attr("__dict__")[n]);
    }

    refs->api.version = zeqkit::capi::kLifeRunStateApiVersion;
    refs->api.StateWord = &ApiStateWord;
    refs->api.Phase = &ApiPhase;
    refs->api.holderType = r.type;
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::capi::kLifeRunStateApiName) < 0) throw py::error_already_set();
    m.attr("_HCLZ") = cls;
}
