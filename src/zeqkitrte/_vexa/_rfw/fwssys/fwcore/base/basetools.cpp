// Base tools: the static namespace class _BaseTools with the type, attribute
// and range checks and the path, string and conversion helpers with which
// framework code validates its inputs.
//
// A check answers a plain value (True/False, an attribute value or None, a
// count or -1) and raises nothing of its own; a failure is reported through
// the logging interface (logport) when the caller's flag asks for it, and
// such a report may itself end in an exception raised by the logging
// interface, which passes to the caller unchanged, as does every exception
// the interpreter raises while a check compares, looks up or tests.
//
// The operations are called on nearly every path of the framework, so they
// are plain fast-call functions; a check that passes makes no text look-up
// and builds no message. The module keeps no mutable state: it only holds the
// objects it imported at load.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace py = pybind11;
using zeqkit::LookUp;
using zeqkit::Truth;
using zeqkit::Guard;
using zeqkit::BindArgs;
using zeqkit::ClassBuilder;

namespace {

// Objects imported at load, kept for the life of the interpreter.
struct Refs {
    py::object logport;        // module logport (its functions are read at report time)
    py::object commonDefines;  // _CommonDefines
    py::object errorCodes;     // _EFwErrorCode
    py::object textIDs;        // _ECoreTextID
    py::object tdbEngine;      // _CoreTDbEngine
    py::object os;             // module os
    py::object osPath;         // module os.path
    py::object module;         // this module: its datetime is read when a stamp is taken
    py::object modName;
};
zeqkit::ModuleState<Refs> refs;

bool IsStr(py::handle h) { return PyUnicode_Check(h.ptr()); }

// len(obj): an error of the length query passes to the caller.
Py_ssize_t Len(py::handle h) {
    const Py_ssize_t n = PyObject_Size(h.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object Bool(bool b) { return py::bool_(b); }

// Optional flag argument: its truth value, or the default when not given.
bool Flag(PyObject* a, bool dflt) { return a ? Truth(a) : dflt; }
py::handle Arg(PyObject* a) { return a ? py::handle(a) : py::handle(Py_None); }

// ------------------------------------------------------------- reports

// The text database (see zeqkit/text.hpp).
zeqkit::TextDb texts;

template <typename... A>
py::object Message(const char* id, A&&... args) {
    py::object t = texts.Raw(id);
    if constexpr (sizeof...(A) == 0) return t;
    else return t.attr("format")(std::forward<A>(args)...);
}

// A report through a function of logport: (code, message); its answer is ignored.
void Report(const char* fn, const char* code, py::object msg) {
    refs->logport.attr(fn)(refs->errorCodes.attr(code), msg);
}

py::str TypeName(py::handle obj) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__");
}

// ----------------------------------------------------------- the checks

// The element at i of a list that another thread may shrink meanwhile; an
// empty object past its end.
py::object ListItem(py::handle list, Py_ssize_t i) {
    PyObject* item = PyList_GetItemRef(list.ptr(), i);
    if (!item) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(item);
}

bool IsInstance(py::handle obj, py::handle cls, bool bThrowx) {
    auto test = [&](py::handle cand) {
        // A candidate that is not a class is reported, whatever the flag
        // says, and still handed to the instance test.
        if (!PyType_Check(cand.ptr())) Report("_LogBadUseEC", "FE_00102", Message("eLogMsg_Util_TID_002", py::str(cand)));
        const int r = PyObject_IsInstance(obj.ptr(), cand.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    const bool isList = PyList_Check(cls.ptr());
    if (isList) {
        if (PyList_GET_SIZE(cls.ptr()) == 0) Report("_LogBadUseEC", "FE_00101", Message("eLogMsg_Util_TID_001"));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cls.ptr()); ++i) {
            py::object cand = ListItem(cls, i);
            if (!cand) break;
            if (test(cand)) return true;
        }
    } else if (test(cls)) {
        return true;
    }
    if (!bThrowx) return false;
    py::object expected;
    if (isList) {
        // Element by element: a name look-up may run code that changes the list.
        py::list names;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cls.ptr()); ++i) {
            py::object e = ListItem(cls, i);
            if (!e) break;
            names.append(e.attr("__name__"));
        }
        py::object joined = texts.Raw("eMisc_Shared_FmtStr_015").attr("join")(names).attr("strip")();
        py::object cd = refs->commonDefines;
        expected = py::str(cd.attr("_CHAR_SIGN_LEFT_SQUARED_BRACKET")) + py::str(joined) +
                   py::str(cd.attr("_CHAR_SIGN_RIGHT_SQUARED_BRACKET"));
    } else {
        expected = cls.attr("__name__");
    }
    Report("_LogBadUseEC", "FE_00103", Message("eLogMsg_Util_TID_003", TypeName(obj), expected));
    return false;
}


py::object GetAttribute(py::handle obj, py::handle name, bool bThrowx) {
    if (obj.is_none() || name.is_none() || !IsStr(name)) {
        if (bThrowx) Report("_LogBadUseEC", "FE_00104", Message("eLogMsg_Util_TID_004", obj, name));
        return py::none();
    }
    py::object v = LookUp(obj, name);
    if (v.is_none()) {
        if (bThrowx) Report("_LogBadUseEC", "FE_00105", Message("eLogMsg_Util_TID_005", TypeName(obj), name));
        return py::none();
    }
    return v;
}

py::object GetNumAttributes(py::handle obj, py::handle names, bool bThrowx) {
    if (obj.is_none() || !PyList_Check(names.ptr())) {
        if (bThrowx)
            Report("_LogBadUseEC", "FE_00106", Message("eLogMsg_Util_TID_006", TypeName(obj), TypeName(names)));
        return py::int_(-1);
    }
    long count = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        py::object n = ListItem(names, i);
        if (!n) break;
        if (!IsStr(n)) continue;
        if (!LookUp(obj, n).is_none()) ++count;
    }
    return py::int_(count);
}

bool Cmp(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return Truth(py::reinterpret_steal<py::object>(r));
}

bool CheckRange(py::handle v, py::handle lo, py::handle hi, bool bThrowx) {
    if (v.is_none() || lo.is_none() || hi.is_none()) {
        if (bThrowx) Report("_LogBadUseEC", "FE_00108", Message("eLogMsg_Util_TID_008", v, lo, hi));
        return false;
    }
    // Both comparisons are made on every call.
    const bool below = Cmp(v, lo, Py_LT);
    const bool above = Cmp(v, hi, Py_GT);
    if (below || above) {
        if (bThrowx) Report("_LogBadUseEC", "FE_00109", Message("eLogMsg_Util_TID_009", v, lo, hi));
        return false;
    }
    return true;
}

bool CheckMinRange(py::handle v, py::handle lo, bool bThrowx) {
    if (v.is_none() || lo.is_none()) {
        if (bThrowx) Report("_LogBadUseEC", "FE_00110", Message("eLogMsg_Util_TID_010", v, lo));
        return false;
    }
    if (Cmp(v, lo, Py_LT)) {
        if (bThrowx) Report("_LogBadUseEC", "FE_00111", Message("eLogMsg_Util_TID_011", v, lo));
        return false;
    }
    return true;
}

bool CheckMaxRange(py::handle v, py::handle hi, bool bThrowx) {
    if (v.is_none() || hi.is_none()) {
        if (bThrowx) Report("_LogBadUseEC", "FE_00112", Message("eLogMsg_Util_TID_012", v, hi));
        return false;
    }
    if (Cmp(v, hi, Py_GT)) {
        if (bThrowx) Report("_LogBadUseEC", "FE_00113", Message("eLogMsg_Util_TID_013", v, hi));
        return false;
    }
    return true;
}

// ------------------------------------------------- path helpers

bool MkDir(py::handle path, bool ignoreExists, bool bThrowx) {
    if (!IsInstance(path, py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)), bThrowx)) return false;
    // Without tolerance an existing directory is refused before anything is
    // tried; with it, the creation itself tolerates the directory (exist-ok
    // form), so one created by another thread or process in the meantime is
    // no failure either.
    if (!ignoreExists && Truth(refs->osPath.attr("isdir")(path))) {
        if (bThrowx) Report("_LogBadUseEC", "FE_00078", Message("eLogMsg_FSUtil_TID_001", path));
        return false;
    }
    try {
        if (ignoreExists) refs->os.attr("makedirs")(path, py::arg("exist_ok") = true);
        else refs->os.attr("makedirs")(path);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (!bThrowx) return false;
        py::object xcp = e.value();
        // The report reads the traceback of the exception being handled.
        zeqkit::HandledExceptionScope handled(xcp.ptr());
        py::object tb = refs->logport.attr("_GetFormattedTraceback")();
        refs->logport.attr("_LogSysExceptionEC")(refs->errorCodes.attr("FE_00011"),
                                                 Message("eLogMsg_FSUtil_TID_002", path, py::str(xcp)), xcp, tb);
        return false;
    }
}

// "zeqkit_log__" + local time of day HH_MM_SS_mmm + ".txt".
py::object DefaultLogFileName() {
    py::str iso = refs->module.attr("datetime").attr("now")().attr("isoformat")(py::arg("timespec") = "milliseconds");
    py::object stamp = iso.attr("split")("T", 1)[py::int_(1)];
    stamp = stamp.attr("replace")(":", "_").attr("replace")(".", "_");
    return py::str("zeqkit_log__") + py::str(stamp) + py::str(".txt");
}

py::object GetLogFilePath(py::handle filePath) {
    py::object osPath = refs->osPath;
    py::object path;
    if (filePath.is_none()) {
        path = refs->os.attr("getcwd")();
    } else {
        path = osPath.attr("normpath")(filePath);
        if (!Truth(osPath.attr("isabs")(path))) path = osPath.attr("join")(refs->os.attr("getcwd")(), path);
    }
    if (Truth(osPath.attr("isdir")(path))) path = osPath.attr("normpath")(osPath.attr("join")(path, DefaultLogFileName()));
    return path;
}

py::object GetIndex(py::handle alist, py::handle item) {
    if (!PyList_Check(alist.ptr())) return py::int_(-1);
    try {
        return alist.attr("index")(item);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::int_(-1);
    }
}

py::object GetMaxLen(py::handle seq) {
    py::object items;
    if (PyDict_Check(seq.ptr())) items = seq.attr("keys")();
    else if (PyList_Check(seq.ptr())) items = py::reinterpret_borrow<py::object>(seq);
    else return py::int_(0);
    bool any = false;
    Py_ssize_t best = 0;
    for (py::handle e : items) {
        const Py_ssize_t n = Len(e);
        if (!any || n > best) best = n;
        any = true;
    }
    if (!any) throw py::value_error("max() iterable argument is empty");
    return py::int_(best);
}

// ------------------------------------------------ string helpers

bool IsNonEmptyString(py::handle obj, bool bStripBefore, bool bThrowx) {
    if (!IsStr(obj)) {
        if (bThrowx) Report("_LogFatalEC", "FE_00032", Message("eLogMsg_StrUtil_TID_001", TypeName(obj)));
        return false;
    }
    py::object s = py::reinterpret_borrow<py::object>(obj);
    if (bStripBefore) s = s.attr("strip")();
    const bool res = Len(s) != 0;
    if (!res && bThrowx) Report("_LogFatalEC", "FE_00034", Message("eLogMsg_StrUtil_TID_003"));
    return res;
}

bool IsIdentifier(py::handle str, bool bThrowx) {
    bool res = false;
    if (IsStr(str)) {
        const int r = PyUnicode_IsIdentifier(str.ptr());
        if (r < 0) throw py::error_already_set();
        res = r == 1;
    }
    if (!res && bThrowx) Report("_LogBadUseEC", "FE_00089", Message("eLogMsg_StrUtil_TID_004", str));
    return res;
}

bool ToBool(py::handle str, bool bThrowx) {
    py::object b = refs->commonDefines.attr("_StrToBool")(str);
    if (b.is_none()) {
        if (bThrowx) Report("_LogBadUseEC", "FE_00090", Message("eLogMsg_StrUtil_TID_006", str));
        return false;
    }
    return Truth(b);
}

py::object DeCapialize(py::handle str, bool bThrowx) {
    if (!IsInstance(str, py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)), bThrowx)) return py::none();
    py::object s = py::reinterpret_borrow<py::object>(str);
    const Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return s;
    py::object first = py::reinterpret_steal<py::object>(PyUnicode_Substring(s.ptr(), 0, 1));
    if (!first) throw py::error_already_set();
    if (Truth(first.attr("islower")())) return s;
    py::object res = first.attr("lower")();
    if (n > 1) {
        py::object rest = py::reinterpret_steal<py::object>(PyUnicode_Substring(s.ptr(), 1, n));
        if (!rest) throw py::error_already_set();
        res = py::str(res) + py::str(rest);
    }
    return res;
}

py::object ReplaceSubstring(py::handle astr, py::handle old, py::handle repl, py::handle count) {
    py::object res = py::none();
    const bool valid = IsStr(astr) && IsStr(old) && (repl.is_none() || IsStr(repl)) && PyLong_Check(count.ptr()) &&
                       Len(astr) > 0 && Len(old) > 0;
    if (valid) {
        if (Cmp(count, py::int_(1), Py_LT)) {
            res = py::reinterpret_borrow<py::object>(astr);
        } else {
            py::object newText = repl.is_none() ? refs->commonDefines.attr("_STR_EMPTY")
                                                : py::reinterpret_borrow<py::object>(repl);
            res = astr.attr("replace")(old, newText, count);
        }
    }
    if (res.is_none())
        Report("_LogBadUseEC", "FE_00091",
               Message("eLogMsg_StrUtil_TID_005", py::str(astr), py::str(old), py::str(repl), py::str(count)));
    return res;
}

// ------------------------------------------------ fast-call entries

#define ZEQ_ENTRY(fname, pyname, nreq, ...)                                                             \
    PyObject* fname##Entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {           \
        PyObject* a[4];                                                                                \
        if (!BindArgs(pyname, {__VA_ARGS__}, nreq, args, nargsf, kwnames, a)) return nullptr;          \
        return Guard([&]() -> py::object { return fname##Body(a); });                                  \
    }

py::object TypeNameBody(PyObject** a) { return TypeName(a[0]); }
py::object IsInstanceBody(PyObject** a) { return Bool(IsInstance(a[0], a[1], Flag(a[2], true))); }
py::object GetAttributeBody(PyObject** a) { return GetAttribute(a[0], a[1], Flag(a[2], true)); }
py::object GetNumAttributesBody(PyObject** a) { return GetNumAttributes(a[0], a[1], Flag(a[2], true)); }
py::object CheckRangeBody(PyObject** a) { return Bool(CheckRange(a[0], a[1], a[2], Flag(a[3], true))); }
py::object CheckMinRangeBody(PyObject** a) { return Bool(CheckMinRange(a[0], a[1], Flag(a[2], true))); }
py::object CheckMaxRangeBody(PyObject** a) { return Bool(CheckMaxRange(a[0], a[1], Flag(a[2], true))); }
py::object MkDirBody(PyObject** a) { return Bool(MkDir(a[0], Flag(a[1], true), Flag(a[2], true))); }
py::object GetLogFilePathBody(PyObject** a) { return GetLogFilePath(Arg(a[0])); }
py::object GetIndexBody(PyObject** a) { return GetIndex(a[0], a[1]); }
py::object GetMaxLenBody(PyObject** a) { return GetMaxLen(a[0]); }
py::object IsNonEmptyStringBody(PyObject** a) { return Bool(IsNonEmptyString(a[0], Flag(a[1], true), Flag(a[2], false))); }
py::object IsIdentifierBody(PyObject** a) { return Bool(IsIdentifier(a[0], Flag(a[1], false))); }
py::object ToBoolBody(PyObject** a) { return Bool(ToBool(a[0], Flag(a[1], false))); }
py::object DeCapializeBody(PyObject** a) { return DeCapialize(a[0], Flag(a[1], false)); }
py::object ReplaceSubstringBody(PyObject** a) {
    py::object one = py::int_(1);
    return ReplaceSubstring(a[0], a[1], a[2], a[3] ? py::handle(a[3]) : py::handle(one));
}

ZEQ_ENTRY(TypeName, "_TypeName", 1, "obj_")
ZEQ_ENTRY(IsInstance, "_IsInstance", 2, "obj_", "class_", "bThrowx_")
ZEQ_ENTRY(GetAttribute, "_GetAttribute", 2, "obj_", "attrname_", "bThrowx_")
ZEQ_ENTRY(GetNumAttributes, "_GetNumAttributes", 2, "obj_", "attrNames_", "bThrowx_")
ZEQ_ENTRY(CheckRange, "_CheckRange", 3, "value_", "minrange_", "maxrange_", "bThrowx_")
ZEQ_ENTRY(CheckMinRange, "_CheckMinRange", 2, "value_", "minrange_", "bThrowx_")
ZEQ_ENTRY(CheckMaxRange, "_CheckMaxRange", 2, "value_", "maxrange_", "bThrowx_")
ZEQ_ENTRY(MkDir, "_MkDir", 1, "dirPath_", "ignoreExists_", "bThrowx_")
ZEQ_ENTRY(GetLogFilePath, "_GetLogFilePath", 0, "filePath_")
ZEQ_ENTRY(GetIndex, "_GetIndex", 2, "alist_", "item_")
ZEQ_ENTRY(GetMaxLen, "_GetMaxLen", 1, "sequence_")
ZEQ_ENTRY(IsNonEmptyString, "_IsNonEmptyString", 1, "obj_", "bStripBefore_", "bThrowx_")
ZEQ_ENTRY(IsIdentifier, "_IsIdentifier", 1, "str_", "bThrowx_")
ZEQ_ENTRY(ToBool, "_ToBool", 1, "str_", "bThrowx_")
ZEQ_ENTRY(DeCapialize, "_DeCapialize", 1, "str_", "bThrowx_")
ZEQ_ENTRY(ReplaceSubstring, "_ReplaceSubstring", 3, "astr_", "substrOld_", "substrNew_", "count_")
#undef ZEQ_ENTRY

#define ZEQ_DEF(f, name, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL | METH_KEYWORDS, doc}

// In the order of the class body: the checks, then the helpers.
PyMethodDef kOps[] = {
    ZEQ_DEF(TypeNameEntry, "_TypeName", "_TypeName(obj_): name of the type of obj_."),
    ZEQ_DEF(IsInstanceEntry, "_IsInstance", "_IsInstance(obj_, class_, bThrowx_=True): instance test against a class or a list of classes."),
    ZEQ_DEF(GetAttributeEntry, "_GetAttribute", "_GetAttribute(obj_, attrname_, bThrowx_=True): attribute value, or None."),
    ZEQ_DEF(GetNumAttributesEntry, "_GetNumAttributes", "_GetNumAttributes(obj_, attrNames_, bThrowx_=True): number of named attributes that are not None, or -1."),
    ZEQ_DEF(CheckRangeEntry, "_CheckRange", "_CheckRange(value_, minrange_, maxrange_, bThrowx_=True): value inside the closed range."),
    ZEQ_DEF(CheckMinRangeEntry, "_CheckMinRange", "_CheckMinRange(value_, minrange_, bThrowx_=True): value not below the minimum."),
    ZEQ_DEF(CheckMaxRangeEntry, "_CheckMaxRange", "_CheckMaxRange(value_, maxrange_, bThrowx_=True): value not above the maximum."),
    ZEQ_DEF(MkDirEntry, "_MkDir", "_MkDir(dirPath_, ignoreExists_=True, bThrowx_=True): creates a directory with its parents."),
    ZEQ_DEF(GetLogFilePathEntry, "_GetLogFilePath", "_GetLogFilePath(filePath_=None): absolute path of the log file."),
    ZEQ_DEF(GetIndexEntry, "_GetIndex", "_GetIndex(alist_, item_): index of the first equal element of a list, or -1."),
    ZEQ_DEF(GetMaxLenEntry, "_GetMaxLen", "_GetMaxLen(sequence_): greatest length among the keys of a dict or the elements of a list, else 0."),
    ZEQ_DEF(IsNonEmptyStringEntry, "_IsNonEmptyString", "_IsNonEmptyString(obj_, bStripBefore_=True, bThrowx_=False)."),
    ZEQ_DEF(IsIdentifierEntry, "_IsIdentifier", "_IsIdentifier(str_, bThrowx_=False)."),
    ZEQ_DEF(ToBoolEntry, "_ToBool", "_ToBool(str_, bThrowx_=False): True for 'true', False otherwise."),
    ZEQ_DEF(DeCapializeEntry, "_DeCapialize", "_DeCapialize(str_, bThrowx_=False): first character lower-cased."),
    ZEQ_DEF(ReplaceSubstringEntry, "_ReplaceSubstring", "_ReplaceSubstring(astr_, substrOld_, substrNew_, count_=1)."),
};
#undef ZEQ_DEF

py::object StaticOf(PyMethodDef* def) {
    PyObject* f = PyCFunction_NewEx(def, nullptr, refs->modName.ptr());
    if (!f) throw py::error_already_set();
    PyObject* s = PyStaticMethod_New(f);
    Py_DECREF(f);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

}  // namespace

ZEQKIT_MODULE(basetools, m) {
    m.doc() = "Base tools: type, attribute and range checks, path, string and conversion helpers.";
    refs.Create();
    refs->module = m;
    refs->modName = m.attr("__name__");
    // The imports of the module, in order.
    refs->os = py::module_::import("os");
    m.attr("os") = refs->os;
    refs->osPath = refs->os.attr("path");
    // inspect and datetime.datetime: answered on first read (a log file name
    // is the only user of the latter).
    static constexpr zeqkit::LateName kLate[] = {{"inspect", "inspect", nullptr, nullptr},
                                                 {"datetime", "datetime", "datetime", nullptr}};
    zeqkit::LateNames(m, kLate);
    refs->logport = py::module_::import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = refs->logport;
    refs->commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    refs->errorCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->textIDs = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->tdbEngine = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");

    ClassBuilder b(m, "_BaseTools", py::tuple());
    b.Attr("__slots__", py::list());
    for (PyMethodDef& def : kOps) b.Attr(def.ml_name, StaticOf(&def));
    b.Build();
}
