// Callback-signature checks: decides by its signature alone (as the
// interpreter's inspect module reports it) whether a callable that user code
// hands to the framework can serve as a given kind of callback. The callable
// is never called.
//
// _EPredefinedCallableID names the kinds of callbacks; _CallableSignature is a
// real subclass of inspect.Signature (so that Signature.from_callable, called
// on it, builds instances of it) whose instances remember the kind they were
// created for, with the static checks the framework calls.
//
// Acceptance by kind:
//   - eDontCare: any plain function or bound method;
//   - set-up, run and tear-down executables are called without arguments:
//     accepted when none of their parameters is required (every parameter
//     has a default or is variadic);
//   - child-process targets receive the start arguments given by user code:
//     accepted whatever their parameters;
//   - message callbacks receive the message: at least one parameter, and
//     the parameter after it, when there is one, must be optional.
//
// The module keeps no state beyond what it binds once; a signature object
// lives for one check only. The interpreter's inspect module is imported by
// the first check (or the first read of _CallableSignature or of one of the
// module's _Py names), not while the module loads: a run whose tasks are
// all checked elsewhere never loads it.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>

namespace py = pybind11;
using zeqkit::Truth;
using zeqkit::ClassBuilder;
using zeqkit::StdAttr;

namespace {

struct KindDef {
    const char* name;
    const char* predicate;
};

// Definition order; values from 0 on.
constexpr KindDef kKinds[] = {
    {"eDontCare", "isDontCare"},
    {"eSetupXtbl", "isSetupExecutable"},
    {"eTearDownXtbl", "isTearDownExecutable"},
    {"eRunXtbl", "isRunExecutable"},
    {"eProcExtMsg", "isProcessExternalMessage"},
    {"eProcIntMsg", "isProcessInternalMessage"},
    {"eXProcessTgt", "isXProcessTarget"},
};
enum Kind : int { kDontCare, kSetup, kTearDown, kRun, kProcExtMsg, kProcIntMsg, kXProcessTgt };

struct Refs {
    py::object kinds;          // _EPredefinedCallableID
    // Bound on first use (late.hpp).
    std::atomic<PyObject*> signature{nullptr};   // inspect.Signature
    std::atomic<PyObject*> parameter{nullptr};   // inspect.Parameter
    std::atomic<PyObject*> isFunction{nullptr};  // inspect.isfunction
    std::atomic<PyObject*> isMethod{nullptr};    // inspect.ismethod
    std::atomic<PyObject*> cls{nullptr};         // _CallableSignature, built on first use
    PyObject* module = nullptr;                  // this module
    py::object logport;        // module logport
    py::object commonDefines;  // _CommonDefines
    py::object errorCodes;     // _EFwErrorCode
    py::object textIDs;        // _ECoreTextID
    py::object tdbEngine;      // _CoreTDbEngine
};
zeqkit::ModuleState<Refs> refs;

constexpr const char* kCid = "_CallableSignature__cid";

// The text database (see zeqkit/text.hpp).
zeqkit::TextDb texts;

int KindValue(py::handle kind) { return py::int_(py::reinterpret_borrow<py::object>(kind)).cast<int>(); }

// --------------------------------------------------------- classification

bool IsCallable(py::handle c) { return PyCallable_Check(c.ptr()) == 1; }

py::object Signature() { return zeqkit::LateAttrObj(refs->signature, "inspect", "Signature"); }
py::object Parameter() { return zeqkit::LateAttrObj(refs->parameter, "inspect", "Parameter"); }
py::object IsFunctionOf(py::handle c) { return zeqkit::LateAttrObj(refs->isFunction, "inspect", "isfunction")(c); }
py::object IsMethodOf(py::handle c) { return zeqkit::LateAttrObj(refs->isMethod, "inspect", "ismethod")(c); }

// _CallableSignature: the class the module shows under that name, built by
// its first read (LateNames below).
py::object SignatureClass() { return zeqkit::LateNameOf(refs->cls, refs->module, "_CallableSignature"); }

bool IsCallback(py::handle c, bool bCheckOnMethodOrFunc) {
    bool res = IsCallable(c);
    if (bCheckOnMethodOrFunc) res = Truth(IsMethodOf(c)) || Truth(IsFunctionOf(c));
    return res;
}

// ------------------------------------------------------------ parameters

py::list Parameters(py::handle sig) { return py::list(sig.attr("parameters").attr("values")()); }

bool IsParamOptional(py::handle param) {
    const py::object parameter = Parameter();
    if (!py::isinstance(param, parameter)) return false;
    py::object kind = param.attr("kind");
    if (kind.is(parameter.attr("VAR_POSITIONAL")) || kind.is(parameter.attr("VAR_KEYWORD"))) return true;
    return !param.attr("default").is(parameter.attr("empty"));
}

py::object GetParameter(py::handle sig, py::handle idx) {
    py::list params = Parameters(sig);
    const Py_ssize_t n = static_cast<Py_ssize_t>(params.size());
    // An index beyond the machine range is clamped, so that it lies outside
    // the parameters like any other index that is too large or too small.
    py::int_ value(py::reinterpret_borrow<py::object>(idx));
    const Py_ssize_t i = PyNumber_AsSsize_t(value.ptr(), nullptr);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0 || i >= n) return py::none();
    return params[static_cast<std::size_t>(i)];
}

// Acceptance rule of the kind the signature was created for.
bool CheckSignatureOf(py::handle sig) {
    py::object cid = sig.attr(kCid);
    if (cid.is_none()) return false;
    const int kind = KindValue(cid);
    if (kind == kDontCare) return true;
    py::list params = Parameters(sig);
    const std::size_t n = params.size();
    const std::size_t r = (kind == kProcExtMsg || kind == kProcIntMsg) ? 1 : 0;
    if (n < r) return false;
    switch (kind) {
        case kXProcessTgt:
            return true;
        case kSetup:
        case kRun:
        case kTearDown:
            // Called without arguments: no parameter may be required.
            for (py::handle p : params)
                if (!IsParamOptional(p)) return false;
            return true;
        default:
            return n == r || IsParamOptional(params[r]);
    }
}

bool CheckSignatureParamsCountOf(py::handle sig, py::handle minCount, py::handle bIgnoreTail) {
    py::int_ zero(0);
    if (zeqkit::Lt(py::reinterpret_borrow<py::object>(minCount), zero)) return true;
    py::list params = Parameters(sig);
    py::int_ n(params.size());
    if (zeqkit::Lt(n, py::reinterpret_borrow<py::object>(minCount))) return false;
    if (Truth(bIgnoreTail)) return true;
    if (zeqkit::Eq(n, py::reinterpret_borrow<py::object>(minCount))) return true;
    return IsParamOptional(GetParameter(sig, minCount));
}

// ------------------------------------------------------- tagged signature

py::object CreateInstance(py::handle callableID, py::handle c, bool bCheckOnMethodOrFunc) {
    if (!IsCallback(c, bCheckOnMethodOrFunc)) return py::none();
    const py::object cls = SignatureClass();
    py::object sig = cls.attr("from_callable")(c);
    if (!py::isinstance(sig, cls)) return py::none();
    sig.attr(kCid) = callableID;
    return sig;
}

void DoLogError(py::handle callableID, py::handle c, bool bCheckOnMethodOrFunc) {
    py::object text = py::str(c);
    py::object msg;
    const int kind = KindValue(callableID);
    if (kind == kDontCare || !IsCallback(c, bCheckOnMethodOrFunc)) {
        msg = texts.Raw("eLogMsg_CallableSignature_TID_006").attr("format")(text);
    } else {
        const char* ctx = nullptr;
        const char* expected = nullptr;
        switch (kind) {
            case kSetup: ctx = "eLogMsg_CallableSignature_TID_001"; expected = "eLogMsg_CallableSignature_TID_010"; break;
            case kTearDown: ctx = "eLogMsg_CallableSignature_TID_002"; expected = "eLogMsg_CallableSignature_TID_009"; break;
            case kRun: ctx = "eLogMsg_CallableSignature_TID_003"; expected = "eLogMsg_CallableSignature_TID_010"; break;
            case kProcExtMsg: ctx = "eLogMsg_CallableSignature_TID_004"; expected = "eLogMsg_CallableSignature_TID_011"; break;
            case kProcIntMsg: ctx = "eLogMsg_CallableSignature_TID_005"; expected = "eLogMsg_CallableSignature_TID_011"; break;
            case kXProcessTgt: ctx = "eLogMsg_CallableSignature_TID_012"; expected = "eLogMsg_CallableSignature_TID_013"; break;
            default: break;
        }
        py::object empty = refs->commonDefines.attr("_STR_EMPTY");
        py::object ctxText = ctx ? texts.Raw(ctx) : empty;
        py::object expText = expected ? texts.Raw(expected) : empty;
        py::object typeText = texts.Raw(Truth(IsMethodOf(c)) ? "eLogMsg_CallableSignature_TID_007"
                                                         : "eLogMsg_CallableSignature_TID_008");
        msg = texts.Raw("eLogMsg_CallableSignature_TID_014").attr("format")(typeText, ctxText, text, expText);
    }
    refs->logport.attr("_LogErrorEC")(refs->errorCodes.attr("UE_00034"), msg);
}

bool CheckSignature(py::handle callableID, py::handle c, bool bDoLogOnError) {
    py::object sig = CreateInstance(callableID, c, true);
    const bool res = !sig.is_none() && CheckSignatureOf(sig);
    if (!res && bDoLogOnError) DoLogError(callableID, c, true);
    return res;
}

bool CheckSignatureParamsCount(py::handle c, py::handle minCount, py::handle bIgnoreTail, bool bDoLogOnError) {
    py::object dontCare = refs->kinds.attr("eDontCare");
    py::object sig = CreateInstance(dontCare, c, false);
    const bool res = !sig.is_none() && CheckSignatureParamsCountOf(sig, minCount, bIgnoreTail);
    if (!res && bDoLogOnError) DoLogError(dontCare, c, false);
    return res;
}

// ------------------------------------------------------------ the classes

void DefineKinds(py::module_& m) {
    ClassBuilder b(m, "_EPredefinedCallableID", py::make_tuple(StdAttr("enum", "IntEnum")));
    int value = 0;
    for (const KindDef& k : kKinds) b.Attr(k.name, py::int_(value++));
    b.Property("compactName", [](py::handle self) {
        const std::string name = py::str(self.attr("_name_"));
        return py::str(name.substr(1));
    });
    value = 0;
    for (const KindDef& k : kKinds) {
        const int v = value++;
        b.Property(k.predicate, [v](py::handle self) { return KindValue(self) == v; });
    }
    refs->kinds = b.Build({StdAttr("enum", "unique")});
}

// Built by the first read of the module's _CallableSignature; the class is
// stored by that read (late.hpp), so ClassBuilder stores it into a stand-in.
py::object MakeSignature(py::module_& m) {
    const py::object signature = Signature();
    ClassBuilder b(zeqkit::LateNamespace(m), "_CallableSignature", py::make_tuple(signature));
    b.Slots({kCid});
    py::object baseInit = signature.attr("__init__");
    py::object empty = signature.attr("empty");
    b.Method(
        "__init__",
        [baseInit](py::handle self, py::object parameters, py::object return_annotation,
                   py::object validate) {
            self.attr(kCid) = py::none();
            baseInit(self, parameters, py::arg("return_annotation") = return_annotation,
                     py::arg("__validate_parameters__") = validate);
        },
        py::arg("self"), py::arg("parameters") = py::none(), py::kw_only(), py::arg("return_annotation") = empty,
        py::arg("__validate_parameters__") = true);
    py::object baseStr = signature.attr("__str__");
    b.Method("__str__", [baseStr](py::handle self) -> py::object {
        py::object cid = self.attr(kCid);
        if (cid.is_none()) return py::none();
        return texts.Raw("eCallableSignature_ToString_01").attr("format")(cid.attr("compactName"), baseStr(self));
    });
    b.Static(
        "IsCallback", [](py::handle c, py::handle flag) { return IsCallback(c, Truth(flag)); }, py::arg("callable_"),
        py::arg("bCheckOnMethodOrFunc_") = true);
    b.Static(
        "IsFunction", [](py::handle c) { return IsCallable(c) && Truth(IsFunctionOf(c)); }, py::arg("callable_"));
    b.Static(
        "IsInstanceMethod", [](py::handle c) { return IsCallable(c) && Truth(IsMethodOf(c)); },
        py::arg("callable_"));
    const std::pair<const char*, const char*> matchers[] = {
        {"IsSignatureMatchingRunExecutableCallback", "eRunXtbl"},
        {"IsSignatureMatchingSetupExecutableCallback", "eSetupXtbl"},
        {"IsSignatureMatchingTearDownExecutableCallback", "eTearDownXtbl"},
        {"IsSignatureMatchingProcessExternalMessageCallback", "eProcExtMsg"},
        {"IsSignatureMatchingProcessInternalMessageCallback", "eProcIntMsg"},
        {"IsSignatureMatchingXProcessTargetCallback", "eXProcessTgt"},
    };
    for (const auto& [name, kind] : matchers) {
        py::object member = refs->kinds.attr(kind);
        b.Static(
            name, [member](py::handle c, py::handle bDoLog) { return CheckSignature(member, c, Truth(bDoLog)); },
            py::arg("callable_"), py::arg("bDoLogOnError_") = true);
    }
    b.Static(
        "CheckSignature",
        [](py::handle callableID, py::handle c, py::handle bDoLog) { return CheckSignature(callableID, c, Truth(bDoLog)); },
        py::arg("callableID_"), py::arg("callable_"), py::arg("bDoLogOnError_") = true);
    b.Static(
        "CheckSignatureParamsCount",
        [](py::handle c, py::handle minCount, py::handle bIgnoreTail, py::handle bDoLog) {
            return CheckSignatureParamsCount(c, minCount, bIgnoreTail, Truth(bDoLog));
        },
        py::arg("callable_"), py::arg("minPosParamsCount_"), py::arg("bIgnoreTail_"),
        py::arg("bDoLogOnError_") = false);
    b.Property("callableID", [](py::handle self) { return self.attr(kCid); });
    b.Static("__IsParamOptional", [](py::handle p) { return IsParamOptional(p); }, py::arg("param_"));
    b.Static(
        "__CreateInstance",
        [](py::handle callableID, py::handle c, py::handle flag) { return CreateInstance(callableID, c, Truth(flag)); },
        py::arg("callableID_"), py::arg("callable_"), py::arg("bCheckOnMethodOrFunc_") = true);
    b.Static(
        "__DoLogError",
        [](py::handle callableID, py::handle c, py::handle flag) { DoLogError(callableID, c, Truth(flag)); },
        py::arg("callableID_"), py::arg("callable_"), py::arg("bCheckOnMethodOrFunc_") = true);
    b.Method(
        "__GetParameter", [](py::handle self, py::handle idx) { return GetParameter(self, idx); }, py::arg("self"),
        py::arg("idx_"));
    b.Method("__CheckSignature", [](py::handle self) { return CheckSignatureOf(self); });
    b.Method(
        "__CheckSignatureParamsCount",
        [](py::handle self, py::handle minCount, py::handle bIgnoreTail) {
            return CheckSignatureParamsCountOf(self, minCount, bIgnoreTail);
        },
        py::arg("self"), py::arg("minPosParamsCount_"), py::arg("bIgnoreTail_"));
    return b.Build();
}

}  // namespace

ZEQKIT_MODULE(sigprobe, m) {
    m.doc() = "Callback-signature checks.";
    refs.Create();
    py::object e = py::module_::import("enum");
    m.attr("IntEnum") = e.attr("IntEnum");
    m.attr("auto") = e.attr("auto");
    m.attr("unique") = e.attr("unique");
    refs->module = m.ptr();
    static constexpr zeqkit::LateName kLate[] = {
        {"_PyIsFunction", "inspect", "isfunction", nullptr},
        {"_PyIsMethod", "inspect", "ismethod", nullptr},
        {"_PyParameter", "inspect", "Parameter", nullptr},
        {"_PySignature", "inspect", "Signature", nullptr},
        {"_CallableSignature", nullptr, nullptr, MakeSignature},
    };
    zeqkit::LateNames(m, kLate);
    refs->logport = py::module_::import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = refs->logport;
    refs->commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    refs->errorCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->textIDs = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->tdbEngine = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    DefineKinds(m);
}
