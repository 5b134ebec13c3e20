// Callback sets of callback-based tasks: the callback kinds _EXCallbackID,
// the single task callback _XCallback (kind, wrapper of the user's callable,
// generic flag) and the callback set _XCbEntry, built and validated once in
// its constructor from up to five single callables or one phased instance
// (or class) whose methods serve as the callbacks.
//
// Objects that validate in their constructor never fail: a refused set
// reports its cause once (a task-level user error naming the task's class)
// and stays invalid; an invalid set or callback answers every query with
// its fixed fallback. Signatures are inspected only while a set is
// validated, never on a call.
//
// The fields of both classes are slots written only here (zeqkit::SlotFields):
// by the constructor and by the clean-up, every read takes a strong
// reference, so a call racing a clean-up either calls the user's callable or
// answers None.
//
// Hot path: the call of an _XCallback (every cycle and every message of a
// callback task). It is a native function of the class (the class's call
// slot and its __call__ descriptor): one validity read, then the user's
// callable called with the arguments as they are, reached through the
// wrapper's own target slot when the wrapper is a _CoreCallable. The agents
// of callback tasks reach it, and the set's generic flag, through the
// module's native table (capi/xcbentry.hpp).
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/xcbentry.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <stdexcept>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

// Callback kinds, by value.
enum Kind : int { kSetup = 0, kRun = 1, kTeardown = 2, kProcExtMsg = 3, kProcIntMsg = 4, kKinds = 5 };
constexpr const char* kKindNames[kKinds] = {"eSetup", "eRun", "eTeardown", "eProcExtMsg", "eProcIntMsg"};
constexpr const char* kKindQueries[kKinds] = {"isSetup", "isRun", "isTeardown", "isProcExtMsg", "isProcIntMsg"};

// Build order: run, set-up, tear-down, external message, internal message.
struct BuildRow {
    Kind kind;
    const char* paramId;   // the text naming the constructor parameter
    const char* methodId;  // the text naming the method of a phased instance
};
constexpr BuildRow kBuild[kKinds] = {
    {kRun, "eLogMsg_XRCTAgent_CB_PARAM_NAME_001", "eLogMsg_XRCTAgent_CB_NAME_RUN"},
    {kSetup, "eLogMsg_XRCTAgent_CB_PARAM_NAME_002", "eLogMsg_XRCTAgent_CB_NAME_SETUP"},
    {kTeardown, "eLogMsg_XRCTAgent_CB_PARAM_NAME_003", "eLogMsg_XRCTAgent_CB_NAME_TEARDOWN"},
    {kProcExtMsg, "eLogMsg_XRCTAgent_CB_PARAM_NAME_004", "eEUTaskApiID_ProcessExternalMessage"},
    {kProcIntMsg, "eLogMsg_XRCTAgent_CB_PARAM_NAME_005", "eEUTaskApiID_ProcessInternalMessage"},
};
constexpr const char* kPhasedParamId = "eLogMsg_XRCTAgent_CB_PARAM_NAME_006";

enum CbField { fId = 0, fCbif = 1, fBG = 2 };
enum SetField { fA = 0, fI = 1 };

struct Refs {
    py::object cbIdEnum, cbCls, setCls, coreCallable, absInit;
    // Bound on first use (late.hpp): the signature checks and inspect.isclass
    // are needed by the first callback set only.
    std::atomic<PyObject*> callableSig{nullptr}, isClass{nullptr};
    py::object vlogport, logport, errCodes, commonDefines;
    PyObject* kinds[kKinds] = {};  // the members of _EXCallbackID
    PyTypeObject* coreCallableType = nullptr;
    zeqkit::Slot wrapperTarget;  // _CoreCallable's target slot
    zeqkit::SlotFields cb, set;
    zeqkit::TextDb text;
    py::list baseClassNames;
    PyObject* sCallbackName = nullptr;
    PyObject* sIsGeneric = nullptr;
    PyObject* sCleanUp = nullptr;
    zeqkit::capi::XcbEntryApi api{};
};
zeqkit::ModuleState<Refs> refs;

py::object Steal(PyObject* p) { return zeqkit::Own(p); }
py::object Text(const char* id) { return refs->text.Str(id); }
py::object Code(const char* name) { return refs->errCodes.attr(name); }

// A task-level user error: the code and the text of id formatted with args.
template <typename... A>
void ReportUE(const char* code, const char* id, A&&... args) {
    py::object msg = Text(id).attr("format")(std::forward<A>(args)...);
    refs->logport.attr("_XLogErrorEC")(Code(code), msg);
}
void ReportFatal(const char* code) { refs->vlogport.attr("_LogOEC")(py::bool_(true), Code(code)); }

py::str Join(const py::list& parts) {
    return py::reinterpret_borrow<py::str>(refs->commonDefines.attr("_CHAR_SIGN_SPACE")).attr("join")(parts);
}

// ------------------------------------------------------------ _XCallback

bool CbValid(PyObject* self) { return refs->cb.IsSet(self, fId); }

// What a call of the callback calls: the wrapper's target when the wrapper
// is a _CoreCallable (its own call forwards there; a cleaned-up wrapper
// holds None), any other wrapper itself; None for an invalid callback. A
// new reference, or null with an exception set.
PyObject* CallTarget(PyObject* self) {
    if (!CbValid(self)) return Py_NewRef(Py_None);
    Ref cbif(refs->cb.Get(self, fCbif));
    if (Py_TYPE(cbif.get()) == refs->coreCallableType) return refs->wrapperTarget.GetOrNone(cbif.get());
    return cbif.release();
}

// The call: one validity read, then the user's callable with the arguments
// as they are.
PyObject* CallbackCall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    Ref target(CallTarget(self));
    if (!target) return nullptr;
    if (target.get() == Py_None) Py_RETURN_NONE;
    return PyObject_Vectorcall(target.get(), args, nargsf, kwnames);
}

PyObject* CallbackCallMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return CallbackCall(self, args, static_cast<std::size_t>(nargs), kwnames);
}

// The class's call slot: the same without looking __call__ up.
PyObject* CallbackTpCall(PyObject* self, PyObject* args, PyObject* kwargs) {
    Ref target(CallTarget(self));
    if (!target) return nullptr;
    if (target.get() == Py_None) Py_RETURN_NONE;
    return PyObject_Call(target.get(), args, kwargs);
}

enum CbQuery { cqValid = 0, cqId, cqGeneric, cqName, cqSource, cqSpec, cqFunction, cqKind0 };
constexpr const char* kWrapperMembers[] = {"callbackName", "ifsoruce", "ifSpecType", "_callbackFunction"};
PyObject* g_wrapperNames[4] = {};

PyObject* CallbackGet(PyObject* self, void* closure) {
    const auto q = static_cast<int>(reinterpret_cast<intptr_t>(closure));
    if (q == cqId) return refs->cb.Get(self, fId);
    const bool valid = CbValid(self);
    if (q == cqValid) return zeqkit::Bool(valid);
    if (q == cqGeneric) return valid ? refs->cb.Get(self, fBG) : zeqkit::Bool(false);
    if (q >= cqKind0) {
        if (!valid) return zeqkit::Bool(false);
        Ref id(refs->cb.Get(self, fId));
        const int k = q - cqKind0;
        if (Py_TYPE(id.get()) == Py_TYPE(refs->kinds[k])) return zeqkit::Bool(id.get() == refs->kinds[k]);
        return PyObject_GetAttrString(id.get(), kKindQueries[k]);
    }
    if (!valid) Py_RETURN_NONE;
    Ref cbif(refs->cb.Get(self, fCbif));
    if (cbif.get() == Py_None) Py_RETURN_NONE;
    return PyObject_GetAttr(cbif.get(), g_wrapperNames[q - cqName]);
}

#define ZEQ_CQ(q) reinterpret_cast<void*>(static_cast<intptr_t>(q))
PyGetSetDef g_cbGetSets[] = {
    {"isValid", CallbackGet, nullptr, "Whether the callback has a kind.", ZEQ_CQ(cqValid)},
    {"callbackID", CallbackGet, nullptr, "The callback's kind (_EXCallbackID), or None.", ZEQ_CQ(cqId)},
    {"isGeneric", CallbackGet, nullptr, "Whether the callback belongs to a generic set.", ZEQ_CQ(cqGeneric)},
    {"callbackName", CallbackGet, nullptr, "The wrapper's callback name, or None.", ZEQ_CQ(cqName)},
    {"ifsoruce", CallbackGet, nullptr, "The object the callable comes from, or None.", ZEQ_CQ(cqSource)},
    {"ifSpecType", CallbackGet, nullptr, "How the callable was specified, or None.", ZEQ_CQ(cqSpec)},
    {"_callbackFunction", CallbackGet, nullptr, "The function whose parameters are counted, or None.",
     ZEQ_CQ(cqFunction)},
    {"isSetup", CallbackGet, nullptr, "A set-up callback.", ZEQ_CQ(int(cqKind0) + int(kSetup))},
    {"isRun", CallbackGet, nullptr, "A run callback.", ZEQ_CQ(int(cqKind0) + int(kRun))},
    {"isTeardown", CallbackGet, nullptr, "A tear-down callback.", ZEQ_CQ(int(cqKind0) + int(kTeardown))},
    {"isProcExtMsg", CallbackGet, nullptr, "An external-message callback.", ZEQ_CQ(int(cqKind0) + int(kProcExtMsg))},
    {"isProcIntMsg", CallbackGet, nullptr, "An internal-message callback.", ZEQ_CQ(int(cqKind0) + int(kProcIntMsg))},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_cbMethods[] = {
    {"__call__", ZEQ_FASTCALL(CallbackCallMethod), METH_FASTCALL | METH_KEYWORDS,
     "Calls the user's callable with the arguments given and answers its result; None when invalid."},
    {nullptr, nullptr, 0, nullptr},
};

// The instance's vector-call entry (its hidden slot "__vc", see
// DefineCallback): set once by the constructor, before the callback is
// shared. Until then a call takes the class's call slot.
Py_ssize_t g_vcOffset = 0;
void EnableVectorcall(PyObject* self) {
    auto* entry = reinterpret_cast<std::atomic<vectorcallfunc>*>(reinterpret_cast<char*>(self) + g_vcOffset);
    entry->store(CallbackCall, std::memory_order_release);
}

py::object CbAttr(py::handle self, int q) { return Steal(CallbackGet(self.ptr(), ZEQ_CQ(q))); }

void CallbackInit(py::handle self, py::handle id_, py::handle cbif_, py::handle bGeneric_) {
    PyObject* s = self.ptr();
    if (refs->cb.Ptr(s, fBG)) return;  // a repeated __init__ keeps the callback it has
    EnableVectorcall(s);
    refs->absInit(self);
    refs->cb.Put(s, fBG, bGeneric_.ptr());
    refs->cb.Put(s, fId, id_.ptr());
    refs->cb.Put(s, fCbif, cbif_.ptr());
}

bool CheckCallbackSignature(py::handle self, py::handle rctClassName_) {
    if (!CbValid(self.ptr())) return false;
    py::object cbif = Steal(refs->cb.Get(self.ptr(), fCbif));
    py::object fn = cbif.attr("_callbackFunction");
    if (!PyCallable_Check(fn.ptr())) {
        ReportFatal("VFE_00567");
        return false;
    }
    py::object name = cbif.attr("callbackName");
    if (!zeqkit::Truth(cbif.attr("isSpecifiedByFunction")) &&
        !zeqkit::Truth(cbif.attr("isSpecifiedByCallableInstance")) &&
        !zeqkit::Truth(cbif.attr("isSpecifiedByInstanceMethod"))) {
        ReportUE("UE_00227", "eLogMsg_XCbEntry_TID_012", rctClassName_, name);
        return false;
    }
    const bool generic = zeqkit::Truth(CbAttr(self, cqGeneric));
    py::object id = Steal(refs->cb.Get(self.ptr(), fId));
    int minCount = 0;
    bool tail = false;
    if (zeqkit::Eq(id, py::handle(refs->kinds[kTeardown]))) {
        minCount = generic ? 1 : 0;
    } else if (zeqkit::Lt(id, py::handle(refs->kinds[kTeardown]))) {
        minCount = generic ? 1 : -1;
        tail = true;
    } else {
        minCount = generic ? 2 : 1;
    }
    py::object res = zeqkit::LateAttrObj(refs->callableSig, "_rfw.fwssys.fwcore.base.sigprobe", "_CallableSignature")
                         .attr("CheckSignatureParamsCount")(fn, minCount, tail, false);
    if (zeqkit::Truth(res)) return true;
    py::object msg = minCount < 1 ? Text("eLogMsg_XCbEntry_TID_015").attr("format")(rctClassName_, name, name)
                                  : Text("eLogMsg_XCbEntry_TID_013").attr("format")(rctClassName_, name, minCount, name);
    if (generic) msg = msg + Text("eLogMsg_XCbEntry_TID_014");
    refs->logport.attr("_XLogErrorEC")(Code("UE_00228"), msg);
    return false;
}

py::object CallbackToString(py::handle self) {
    if (!CbValid(self.ptr())) return py::none();
    py::object middle = zeqkit::Truth(CbAttr(self, cqGeneric)) ? Text("eXCbEntry_XCallback_ToString_001")
                                                               : refs->commonDefines.attr("_STR_EMPTY");
    py::object id = CbAttr(self, cqId);
    return Text("eXCbEntry_XCallback_ToString_002").attr("format")(middle, id.attr("compactName"), CbAttr(self, cqName));
}

void CallbackCleanUp(py::handle self) {
    py::object cbif = Steal(refs->cb.Get(self.ptr(), fCbif));
    if (!cbif.is_none()) cbif.attr("CleanUp")();
    refs->cb.Put(self.ptr(), fBG, Py_None);
    refs->cb.Put(self.ptr(), fId, Py_None);
    refs->cb.Put(self.ptr(), fCbif, Py_None);
}

void DefineCallback(py::module_& m, const py::object& absSlots) {
    ClassBuilder b(m, "_XCallback", py::make_tuple(absSlots));
    b.Doc("One task callback: its kind, the wrapper of the user's callable and the generic flag.");
    b.Slots({"__id", "__cbif", "__bG", "__vc"});
    b.Method("__init__", [](py::handle self, py::handle id_, py::handle cbif_, py::handle bGeneric_) {
        CallbackInit(self, id_, cbif_, bGeneric_);
    }, py::arg("self"), py::arg("id_"), py::arg("cbif_"), py::arg("bGeneric_"));
    b.Method("CheckCallbackSignature", [](py::handle self, py::handle rctClassName_) {
        return CheckCallbackSignature(self, rctClassName_);
    }, py::arg("self"), py::arg("rctClassName_"));
    b.Method("_ToString", [](py::handle self) { return CallbackToString(self); });
    b.Method("_CleanUp", [](py::handle self) { CallbackCleanUp(self); });
    py::object cls = b.Build();
    refs->cb.Bind(cls.ptr(), "_XCallback", {"__id", "__cbif", "__bG"});
    zeqkit::AddGetSets(cls, g_cbGetSets);
    zeqkit::AddMethods(cls, g_cbMethods);
    // The call without the interpreter's generic call machinery: the slot
    // "__vc" holds the instance's vector-call entry (a plain pointer: its
    // member is turned into a non-object member, so the collector and the
    // deallocation never take it for a reference, and its descriptor is
    // removed), the class announces it, and the class's call slot serves
    // the calls with a tuple. A subclass gets the interpreter's generic
    // slot, which finds the __call__ descriptor above.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    {
        py::object d = zeqkit::GetAttr(cls, py::str("_XCallback__vc"));
        if (!PyObject_TypeCheck(d.ptr(), &PyMemberDescr_Type)) throw std::runtime_error("_XCallback: no slot __vc");
        PyMemberDef* def = reinterpret_cast<PyMemberDescrObject*>(d.ptr())->d_member;
        static_assert(sizeof(vectorcallfunc) == sizeof(Py_ssize_t));
        def->type = Py_T_PYSSIZET;
        def->flags |= Py_READONLY;
        g_vcOffset = def->offset;
        if (PyObject_DelAttrString(cls.ptr(), "_XCallback__vc") < 0) throw py::error_already_set();
    }
    type->tp_call = CallbackTpCall;
    type->tp_vectorcall_offset = g_vcOffset;
    type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    PyType_Modified(type);
    refs->cbCls = cls;
}

// ------------------------------------------------------------ _XCbEntry

py::object SetList(py::handle self) { return Steal(refs->set.Get(self.ptr(), fA)); }
bool SetValid(PyObject* self) { return refs->set.IsSet(self, fA); }

// The callback of kind k in the set, or None.
py::object CallbackOf(const py::object& lst, int k) {
    if (lst.is_none()) return py::none();
    for (py::handle cb : py::reinterpret_borrow<py::list>(lst)) {
        if (CbAttr(cb, cqId).ptr() == refs->kinds[k]) return py::reinterpret_borrow<py::object>(cb);
    }
    return py::none();
}

py::object GetCallback(py::handle self, py::handle cid_) {
    py::object lst = SetList(self);
    if (lst.is_none()) return py::none();
    if (!zeqkit::IsInstance(cid_, refs->cbIdEnum)) {
        ReportFatal("VFE_00566");
        return py::none();
    }
    for (py::handle cb : py::reinterpret_borrow<py::list>(lst)) {
        if (zeqkit::Eq(py::handle(cb.attr("callbackID")), cid_)) return py::reinterpret_borrow<py::object>(cb);
    }
    return py::none();
}

int SetIsGeneric(PyObject* self) {
    Ref lst(refs->set.Get(self, fA));
    if (lst.get() == Py_None || !PyList_Check(lst.get())) return 0;
    Ref first(PyList_GetItemRef(lst.get(), 0));
    if (!first) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (Py_TYPE(first.get()) == reinterpret_cast<PyTypeObject*>(refs->cbCls.ptr())) {
        if (!CbValid(first.get())) return 0;
        Ref bg(refs->cb.Get(first.get(), fBG));
        return PyObject_IsTrue(bg.get());
    }
    return zeqkit::AttrTruth(first.get(), refs->sIsGeneric);
}

py::object EntryIsGenericObject(py::handle self) {
    py::object lst = SetList(self);
    if (lst.is_none() || py::len(lst) == 0) return py::bool_(false);
    return py::reinterpret_borrow<py::list>(lst)[0].attr("isGeneric");
}

// Whether callback_ is a method of one of the front-end phased interface
// classes themselves (not overridden by the user's class).
bool HelperA(py::handle callback_) {
    if (callback_.is_none()) return false;
    py::object qn = zeqkit::LookUp(callback_, ZEQ_NAME("__qualname__"));
    if (!PyUnicode_Check(qn.ptr())) return false;
    py::object first = qn.attr("split")(refs->commonDefines.attr("_CHAR_SIGN_DOT"))[py::int_(0)];
    for (py::handle n : refs->baseClassNames) {
        if (zeqkit::Eq(first, n)) return true;
    }
    return false;
}

// The check of what was given: (error, the six inputs) or (True, six Nones).
py::tuple HelperB(py::handle rctCName_, py::handle cbR_, py::handle cbS_, py::handle cbT_, py::handle cbProcXMsg_,
                  py::handle cbProcIMsg_, py::handle cbXFInst_) {
    const std::array<py::handle, 5> singles{cbR_, cbS_, cbT_, cbProcXMsg_, cbProcIMsg_};
    const auto none = py::none();
    const py::tuple refused = py::make_tuple(true, none, none, none, none, none, none);
    bool anySingle = false;
    for (py::handle c : singles) anySingle = anySingle || !c.is_none();
    if (!anySingle && cbXFInst_.is_none()) {
        ReportUE("UE_00229", "eLogMsg_XCbEntry_TID_001", rctCName_);
        return refused;
    }
    if (cbXFInst_.is_none() || !anySingle) return py::make_tuple(false, cbR_, cbS_, cbT_, cbProcXMsg_, cbProcIMsg_, cbXFInst_);
    py::list names;
    for (std::size_t i = 0; i < singles.size(); ++i) {
        if (!singles[i].is_none()) names.append(Text(kBuild[i].paramId));
    }
    ReportUE("UE_00219", "eLogMsg_XCbEntry_TID_005", rctCName_, Text(kPhasedParamId), Join(names));
    return refused;
}

void CleanUpAll(const py::list& lst) {
    for (py::handle cb : lst) cb.attr("CleanUp")();
    lst.attr("clear")();
}

py::object NewCallback(int k, const py::object& wrapper, py::handle bGeneric) {
    return refs->cbCls(py::handle(refs->kinds[k]), wrapper, bGeneric);
}

// The validation: builds the callbacks, checks them and stores the set.
void HelperC(py::handle self, py::handle rctCName_, const std::array<py::object, 6>& given, bool bMCase_,
             bool bBlockingExtQ_, py::handle bGenericParam_, bool bIQueueEnabled_) {
    // 1. A usable class name for every message.
    py::object cname = py::reinterpret_borrow<py::object>(rctCName_);
    if (!PyUnicode_Check(cname.ptr()) || py::len(cname.attr("strip")()) == 0) cname = Text("eLogMsg_XCbEntry_TID_018");
    // 2. A blocking external queue makes the task a message task.
    const bool msgCase = bMCase_ || bBlockingExtQ_;
    // 3. Pre-check.
    py::tuple pc = HelperB(cname, given[0], given[1], given[2], given[3], given[4], given[5]);
    if (zeqkit::Truth(pc[0])) return;
    std::array<py::object, 5> singles;
    for (int i = 0; i < 5; ++i) singles[i] = pc[i + 1];
    py::object xf = pc[6];
    // 4. A phased class is instantiated.
    const bool phased = !xf.is_none();
    py::object inst = py::none();
    if (phased && zeqkit::Truth(zeqkit::LateAttrObj(refs->isClass, "inspect", "isclass")(xf))) {
        try {
            inst = xf();
        } catch (py::error_already_set& e) {
            py::object text = py::str(e.value());
            ReportUE("UE_00225", "eLogMsg_XCbEntry_TID_004", cname, xf.attr("__name__"), text);
            return;
        }
    } else if (phased) {
        inst = xf;
    }
    // 5.-7. The callbacks, in build order.
    py::list lst;
    py::object rejected = py::none();
    const py::object createInstance = refs->coreCallable.attr("CreateInstance");
    if (phased) {
        for (const BuildRow& row : kBuild) {
            py::object w = createInstance(inst, py::arg("methodName_") = Text(row.methodId), py::arg("bWarn_") = false);
            if (w.is_none()) continue;
            if (HelperA(w.attr("_callbackFunction"))) {
                w.attr("CleanUp")();
                continue;
            }
            lst.append(NewCallback(row.kind, w, bGenericParam_));
        }
    } else {
        for (int i = 0; i < kKinds; ++i) {
            if (singles[i].is_none()) continue;
            py::object w = createInstance(singles[i], py::arg("methodName_") = py::none(), py::arg("bWarn_") = false);
            if (w.is_none()) {
                rejected = Text(kBuild[i].paramId);
                break;
            }
            lst.append(NewCallback(kBuild[i].kind, w, bGenericParam_));
        }
    }
    // 8. A single callable that cannot be wrapped refuses the set, whether
    // callbacks were built before it or not: they are cleaned up again.
    if (!rejected.is_none()) {
        CleanUpAll(lst);
        ReportUE("UE_00220", "eLogMsg_XCbEntry_TID_006", cname, rejected);
        return;
    }
    if (py::len(lst) == 0) {
        py::list names;
        for (const BuildRow& row : kBuild) {
            if (row.kind == kProcIntMsg && !bIQueueEnabled_) continue;
            names.append(Text(row.methodId));
        }
        ReportUE("UE_00230", "eLogMsg_XCbEntry_TID_016", cname, Text(kPhasedParamId), Join(names));
        return;
    }
    // 9. Store.
    refs->set.Put(self.ptr(), fA, lst.ptr());
    refs->set.Put(self.ptr(), fI, inst.ptr());
    auto drop = [&] {
        refs->set.Put(self.ptr(), fA, Py_None);
        refs->set.Put(self.ptr(), fI, Py_None);
    };
    // 10. No function serves two callbacks.
    py::list seen;
    for (py::handle cb : lst) {
        py::object fn = cb.attr("_callbackFunction");
        if (seen.contains(fn)) {
            drop();
            py::object shown = cb.attr("callbackName");
            if (zeqkit::Truth(cb.attr("ifSpecType").attr("isSpecifiedByCallableInstance"))) {
                py::object srcCls = py::type::handle_of(cb.attr("ifsoruce")).attr("__name__");
                shown = Text("eMisc_Shared_FmtStr_029").attr("format")(srcCls, shown);
            }
            ReportUE("UE_00226", "eLogMsg_XCbEntry_TID_011", cname, shown);
            break;
        }
        seen.append(fn);
    }
    // 11. Signatures.
    if (SetValid(self.ptr())) {
        for (py::handle cb : lst) {
            if (!zeqkit::Truth(cb.attr("CheckCallbackSignature")(cname))) {
                drop();
                break;
            }
        }
    }
    // 12. Roll back.
    if (!SetValid(self.ptr())) {
        CleanUpAll(lst);
        return;
    }
    // 13.-14. The combination of callbacks and message settings.
    const py::object run = CallbackOf(lst, kRun), ext = CallbackOf(lst, kProcExtMsg), intl = CallbackOf(lst, kProcIntMsg);
    auto refuse = [&](const char* code, const char* id, const py::object& arg) {
        ReportUE(code, id, cname, arg);
        self.attr("CleanUp")();
    };
    auto textList = [](std::initializer_list<const char*> ids) {
        py::list l;
        for (const char* id : ids) l.append(Text(id));
        return Join(l);
    };
    if (msgCase) {
        if (!intl.is_none() && !bIQueueEnabled_) {
            refuse("UE_00221", "eLogMsg_XCbEntry_TID_008", intl.attr("callbackName"));
            return;
        }
        if (ext.is_none() && intl.is_none()) {
            py::list l;
            if (bIQueueEnabled_) l.append(Text("eLogMsg_XRCTAgent_CB_PARAM_NAME_005"));
            l.append(Text("eLogMsg_XRCTAgent_CB_PARAM_NAME_004"));
            l.append(Text(kPhasedParamId));
            refuse("UE_00233", "eLogMsg_XCbEntry_TID_019", Join(l));
            return;
        }
        if (bBlockingExtQ_) {
            if (ext.is_none()) {
                refuse("UE_00222", "eLogMsg_XCbEntry_TID_009",
                       textList({"eLogMsg_XRCTAgent_CB_PARAM_NAME_004", kPhasedParamId}));
                return;
            }
            if (!run.is_none()) {
                py::list l;
                l.append(run.attr("callbackName"));
                l.append(ext.attr("callbackName"));
                refuse("UE_00223", "eLogMsg_XCbEntry_TID_010", Join(l));
                return;
            }
        }
    } else if (!ext.is_none() || !intl.is_none()) {
        py::list l;
        if (!ext.is_none()) l.append(ext.attr("callbackName"));
        if (!intl.is_none()) l.append(intl.attr("callbackName"));
        refuse("UE_00234", "eLogMsg_XCbEntry_TID_003", Join(l));
        return;
    }
    if (!(msgCase && bBlockingExtQ_) && run.is_none()) {
        refuse("UE_00231", "eLogMsg_XCbEntry_TID_017", textList({"eLogMsg_XRCTAgent_CB_PARAM_NAME_004", kPhasedParamId}));
        return;
    }
}

void EntryInit(py::handle self, py::handle rctClassName_, py::object cbRun_, py::object cbSetup_,
               py::object cbTeardown_, py::object cbProcExtMsg_, py::object cbProcIntMsg_, py::object cbPhXFInst_,
               py::handle bMsgCase_, py::handle bBlockingExtQ_, py::handle bGenericParam_,
               py::handle bIQueueEnabled_) {
    if (refs->set.Ptr(self.ptr(), fA)) return;  // a repeated __init__ keeps the set it has
    refs->absInit(self);
    refs->set.Put(self.ptr(), fA, Py_None);
    refs->set.Put(self.ptr(), fI, Py_None);
    HelperC(self, rctClassName_, {cbRun_, cbSetup_, cbTeardown_, cbProcExtMsg_, cbProcIntMsg_, cbPhXFInst_},
            zeqkit::Truth(bMsgCase_), zeqkit::Truth(bBlockingExtQ_), bGenericParam_, zeqkit::Truth(bIQueueEnabled_));
}

py::object EntryToString(py::handle self) {
    py::object lst = SetList(self);
    if (lst.is_none()) return py::none();
    py::list parts;
    for (py::handle cb : py::reinterpret_borrow<py::list>(lst)) parts.append(cb.attr("ToString")());
    py::object joined = refs->commonDefines.attr("_STR_EMPTY").attr("join")(parts);
    py::str generic = py::str(py::bool_(zeqkit::Truth(EntryIsGenericObject(self))));
    return Text("eXCbEntry_ToString_001").attr("format")(generic, py::len(lst), joined);
}

void EntryCleanUp(py::handle self) {
    py::object lst = SetList(self);
    if (!lst.is_none()) {
        for (py::handle cb : py::reinterpret_borrow<py::list>(lst)) cb.attr("CleanUp")();
        lst.attr("clear")();
        refs->set.Put(self.ptr(), fA, Py_None);
    }
    refs->set.Put(self.ptr(), fI, Py_None);
}

void DefineEntry(py::module_& m, const py::object& absSlots) {
    ClassBuilder b(m, "_XCbEntry", py::make_tuple(absSlots));
    b.Doc("The validated callback set of one callback-based task.");
    b.Slots({"__a", "__i"});
    b.Attr("__lstBaseClassNames", refs->baseClassNames);
    const auto none = py::none();
    b.Method("__init__", &EntryInit, py::arg("self"), py::arg("rctClassName_"), py::arg("cbRun_") = none,
             py::arg("cbSetup_") = none, py::arg("cbTeardown_") = none, py::arg("cbProcExtMsg_") = none,
             py::arg("cbProcIntMsg_") = none, py::arg("cbPhXFInst_") = none, py::arg("bMsgCase_") = false,
             py::arg("bBlockingExtQ_") = false, py::arg("bGenericParam_") = false,
             py::arg("bIQueueEnabled_") = false);
    b.Method("__str__", [](py::handle self) -> py::object {
        py::object t = self.attr("_ToString")();
        return t.is_none() ? py::str("") : t;
    });
    b.Property("isValid", [](py::handle self) { return SetValid(self.ptr()); });
    b.Property("isGeneric", [](py::handle self) { return EntryIsGenericObject(self); });
    b.Property("numCallbacks", [](py::handle self) -> std::size_t {
        py::object lst = SetList(self);
        return lst.is_none() ? 0 : py::len(lst);
    });
    b.Property("runCallback", [](py::handle self) { return GetCallback(self, refs->kinds[kRun]); });
    b.Property("setupCallback", [](py::handle self) { return GetCallback(self, refs->kinds[kSetup]); });
    b.Property("teardownCallback", [](py::handle self) { return GetCallback(self, refs->kinds[kTeardown]); });
    b.Property("procExtMsgCallback", [](py::handle self) { return GetCallback(self, refs->kinds[kProcExtMsg]); });
    b.Property("procIntMsgCallback", [](py::handle self) { return GetCallback(self, refs->kinds[kProcIntMsg]); });
    b.Property("phasedXFInst", [](py::handle self) -> py::object {
        return SetValid(self.ptr()) ? Steal(refs->set.Get(self.ptr(), fI)) : py::none();
    });
    b.Property("__isInvalid", [](py::handle self) { return !SetValid(self.ptr()); });
    b.Method("__GetCallback", [](py::handle self, py::handle cid_) { return GetCallback(self, cid_); },
             py::arg("self"), py::arg("cid_"));
    b.Static("__HelperA", [](py::handle callback_) { return HelperA(callback_); }, py::arg("callback_"));
    b.Static("__HelperB", &HelperB, py::arg("rctCName_"), py::arg("cbR_"), py::arg("cbS_"), py::arg("cbT_"),
             py::arg("cbProcXMsg_"), py::arg("cbProcIMsg_"), py::arg("cbXFInst_"));
    b.Method("_ToString", [](py::handle self) { return EntryToString(self); });
    b.Method("_CleanUp", [](py::handle self) { EntryCleanUp(self); });
    py::object cls = b.Build();
    refs->set.Bind(cls.ptr(), "_XCbEntry", {"__a", "__i"});
    refs->setCls = cls;
}

void DefineKinds(py::module_& m, const py::object& fwIntEnum, const py::object& unique) {
    ClassBuilder b(m, "_EXCallbackID", py::make_tuple(fwIntEnum));
    for (int k = 0; k < kKinds; ++k) b.Attr(kKindNames[k], py::int_(k));
    for (int k = 0; k < kKinds; ++k) {
        b.EnumProperty(kKindQueries[k], [k](py::object self) { return self.ptr() == refs->kinds[k]; });
    }
    py::object e = b.Build({unique});
    refs->cbIdEnum = e;
    for (int k = 0; k < kKinds; ++k) refs->kinds[k] = zeqkit::Keep(e.attr(kKindNames[k]));
}

}  // namespace

ZEQKIT_MODULE(xcbentry, m) {
    m.doc() = "Callback kinds, task callbacks and the callback sets of callback-based tasks.";
    Refs& r = refs.Create();
    const py::object enumMod = zeqkit::Import("enum");
    m.attr("auto") = enumMod.attr("auto");
    const py::object unique = enumMod.attr("unique");
    m.attr("unique") = unique;
    static constexpr zeqkit::LateName kLate[] = {
        {"_PyIsClass", "inspect", "isclass", nullptr},
        {"_CallableSignature", "_rfw.fwssys.fwcore.base.sigprobe", "_CallableSignature", nullptr},
    };
    zeqkit::LateNames(m, kLate);
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("vlogport") = r.vlogport;
    m.attr("logport") = r.logport;
    r.coreCallable = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.corecallable", "_CoreCallable");
    r.coreCallableType = reinterpret_cast<PyTypeObject*>(r.coreCallable.ptr());
    r.wrapperTarget.Bind(r.coreCallable.ptr(), "_CoreCallable__t");
    r.commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    const py::object fwIntEnum = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum");
    const py::object absSlots = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    r.absInit = absSlots.attr("__dict__")["__init__"];
    r.errCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.text.Load();
    m.attr("_CoreTDbEngine") = r.text.Engine();
    m.attr("_ECoreTextID") = r.text.Ids();
    r.baseClassNames.append(zeqkit::TextDb::AsStr(r.text.AtLoad("eLogMsg_XRCTAgent_PhXF_IF_CLASS")));
    r.baseClassNames.append(zeqkit::TextDb::AsStr(r.text.AtLoad("eLogMsg_XRCTAgent_PhXF_REF_IF_CLASS")));
    for (int i = 0; i < 4; ++i) g_wrapperNames[i] = zeqkit::Intern(kWrapperMembers[i]);
    r.sCallbackName = g_wrapperNames[0];
    r.sIsGeneric = zeqkit::Intern("isGeneric");
    r.sCleanUp = zeqkit::Intern("CleanUp");

    DefineKinds(m, fwIntEnum, unique);
    DefineCallback(m, absSlots);
    DefineEntry(m, absSlots);

    r.api = {zeqkit::capi::kXcbEntryApiVersion, reinterpret_cast<PyTypeObject*>(r.cbCls.ptr()),
             reinterpret_cast<PyTypeObject*>(r.setCls.ptr()), CallbackCall, SetIsGeneric};
    if (zeqkit::PublishApi(m.ptr(), &r.api, zeqkit::capi::kXcbEntryApiName) < 0) throw py::error_already_set();
}
