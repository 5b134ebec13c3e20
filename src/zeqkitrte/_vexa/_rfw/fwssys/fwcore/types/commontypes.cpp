// Common definitions: enumeration bases, the override marker, shared
// constants and limits, execution commands, dependency-injection commands,
// subsystem identifiers, version and system information.
//
// Everything defined here is immutable once the module is loaded (but for
// the front-end's version record, made once by the front-end and read anew
// at every call).
#include <zeqkit/enumonepass.hpp>
#include <zeqkit/capsule.hpp>
#include <zeqkit/classmaker.hpp>
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/runnable.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>

namespace py = pybind11;
using zeqkit::IsInstance;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Import;
using zeqkit::StdAttr;
using zeqkit::Eq;
using zeqkit::Le;
using zeqkit::Lt;
using zeqkit::AttrTruth;

namespace {

// ---------------------------------------------------------------- helpers


// The member's name without its first character; a flag value without a
// name cannot be shortened and raises the interpreter's type error.
py::object CompactName(py::handle self) {
    py::object name = self.attr("name");
    if (name.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
    return name[py::slice(1, std::nullopt, std::nullopt)];
}

// Lowest or highest set bit of a flag value, scanning upward from bit 0.
py::int_ GetBitPosition(py::handle intFlag, bool bRightMostBitPos) {
    py::object v = py::int_(py::reinterpret_borrow<py::object>(intFlag));
    {
        // A value of 64 bits at most, not negative: the same scan on the machine word.
        int overflow = 0;
        const long long small = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && small >= 0) {
            const auto bits = static_cast<unsigned long long>(small);
            if (bits == 0) return py::int_(-1);
            return py::int_(bRightMostBitPos ? __builtin_ctzll(bits) : 63 - __builtin_clzll(bits));
        }
    }
    const long long bitLen = v.attr("bit_length")().cast<long long>();
    long long result = -1;
    py::int_ one(1);
    for (long long i = 0; i < bitLen; ++i) {
        py::object bit = one.attr("__lshift__")(py::int_(i));
        if (py::bool_(v.attr("__and__")(bit))) {
            result = i;
            if (bRightMostBitPos) break;
        }
    }
    return py::int_(result);
}

// ------------------------------------------------------- enumeration bases

void DefineEnumBases(py::module_& m) {
    py::object pyEnum = StdAttr("enum", "Enum");
    py::object pyIntEnum = StdAttr("enum", "IntEnum");
    py::object pyIntFlag = StdAttr("enum", "IntFlag");

    // The number of members of the enumeration the query is reached through.
    auto enumsNum = [](py::object cls) { return py::len(cls); };

    {
        ClassBuilder b(m, "_FwEnum", py::make_tuple(pyEnum));
        b.Property("compactName", &CompactName);
        b.ClassMethod("GetEnumsNum", enumsNum);
        b.Build();
    }
    {
        ClassBuilder b(m, "_FwIntEnum", py::make_tuple(pyIntEnum));
        b.Property("compactName", &CompactName);
        b.ClassMethod("GetEnumsNum", enumsNum);
        b.Build();
    }
    {
        ClassBuilder b(m, "_FwIntFlag", py::make_tuple(pyIntFlag));
        b.Property("compactName", &CompactName);
        b.Property("leftMostBitPosition", [](py::handle self) { return GetBitPosition(self, false); });
        b.Property("rightMostBitPosition", [](py::handle self) { return GetBitPosition(self, true); });
        b.Static(
            "__GetBitPosition",
            [](py::handle intFlag_, py::handle bRightMostBitPos_) {
                return GetBitPosition(intFlag_, py::bool_(py::reinterpret_borrow<py::object>(bRightMostBitPos_)));
            },
            py::arg("intFlag_"), py::arg("bRightMostBitPos_"));
        py::object fwIntFlag = b.Build();

        ClassBuilder p(m, "_ERtePolicyBase", py::make_tuple(fwIntFlag));
        p.Build();
    }
}

// ---------------------------------------------------------- override marker

// The forwarding fallback of the marker, for an interpreter without
// typing.override.
py::object FallbackOverride() {
    return zeqkit::Function("override", [](py::object method_) -> py::object {
            // Read the name first: an argument without one fails the marking.
            const std::string name = py::str(method_.attr("__name__"));
            const char* fname = (!name.empty() && name[0] == '_') ? "_FwDecoFunc" : "FwDecoFunc";
            return zeqkit::AsMethod(zeqkit::Function(fname, [method_](py::args args_, py::kwargs kwargs_) { return method_(*args_, **kwargs_); }));
        }, py::arg("method_"));
}

// override on its first read: the interpreter's typing.override, or the
// fallback where typing has none.
py::object LateOverride(py::module_&) {
    try {
        return StdAttr("typing", "override");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return FallbackOverride();
}

// Marker chosen at load: the interpreter's own where it has both the lock
// query and typing.override, otherwise the forwarding fallback. Where typing
// is not loaded yet, the lock query is bound now and override on its first
// read (LateOverride): the modules that mark their methods at load do so as
// typing.override does (zeqkit::MarkOverride), so that loading the package
// loads no typing. Returns whether the interpreter's forms are in use.
bool DefineOverrideAndGilQuery(py::module_& m) {
    py::object gilQuery, marker;
    const bool typingLoaded = PyDict_Contains(PyImport_GetModuleDict(), py::str("typing").ptr()) == 1;
    try {
        gilQuery = StdAttr("sys", "_is_gil_enabled");
        if (typingLoaded) marker = StdAttr("typing", "override");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        gilQuery = py::object();
        marker = py::object();
    }

    if (gilQuery && (marker || !typingLoaded)) {
        if (marker) {
            m.attr("override") = marker;
        } else {
            static constexpr zeqkit::LateName kLate[] = {{"override", nullptr, nullptr, LateOverride}};
            zeqkit::LateNames(m, kLate);
        }
        py::object q = gilQuery;
        m.attr("_PyIsGilEnabled") =
            zeqkit::Function("_PyIsGilEnabled", [q]() { return q(); });
        return true;
    }

    m.attr("override") = FallbackOverride();
    m.attr("_PyIsGilEnabled") = zeqkit::Function("_PyIsGilEnabled", []() { return true; });
    return false;
}

// ------------------------------------------------- constants and limits

void DefineLimits(py::module_& m) {
    m.attr("_PY_MAX_SIZE") = StdAttr("sys", "maxsize");
    ClassBuilder b(m, "_Limits", py::tuple());
    py::object maxInt = m.attr("_PY_MAX_SIZE");
    b.Attr("MAX_INT", maxInt);
    b.Attr("MIN_INT", maxInt.attr("__neg__")().attr("__sub__")(py::int_(1)));
    b.Build();
}

void DefineCommonDefines(py::module_& m) {
    ClassBuilder b(m, "_CommonDefines", py::tuple());
    constexpr int kDashLong = 80;
    constexpr int kDashShort = 5;
    b.Attr("__SIZE__DASH_LINE_LONG", kDashLong);
    b.Attr("__SIZE__DASH_LINE_SHORT", kDashShort);
    py::list trueTexts, falseTexts;
    trueTexts.append("true");
    falseTexts.append("false");
    b.Attr("__VALID_BOOLEAN_TRUE_AS_STR", trueTexts);
    b.Attr("__VALID_BOOLEAN_FALSE_AS_STR", falseTexts);

    static constexpr std::pair<const char*, const char*> kChars[] = {
        {"_CHAR_SIGN_LF", "\n"},
        {"_CHAR_SIGN_CR", "\r"},
        {"_CHAR_SIGN_BAR", "|"},
        {"_CHAR_SIGN_DOT", "."},
        {"_CHAR_SIGN_TAB", "\t"},
        {"_CHAR_SIGN_DASH", "-"},
        {"_CHAR_SIGN_HASH", "#"},
        {"_CHAR_SIGN_COLON", ":"},
        {"_CHAR_SIGN_COMMA", ","},
        {"_CHAR_SIGN_SLASH", "/"},
        {"_CHAR_SIGN_SPACE", " "},
        {"_CHAR_SIGN_ESCAP", "\\"},
        {"_CHAR_SIGN_UNDERSCORE", "_"},
        {"_CHAR_SIGN_APOSTROPHE", "'"},
        {"_CHAR_SIGN_LEFT_BRACE", "{"},
        {"_CHAR_SIGN_RIGHT_BRACE", "}"},
        {"_CHAR_SIGN_LESS_THAN", "<"},
        {"_CHAR_SIGN_LARGER_THAN", ">"},
        {"_CHAR_SIGN_LEFT_PARANTHESIS", "("},
        {"_CHAR_SIGN_RIGHT_PARANTHESIS", ")"},
        {"_CHAR_SIGN_LEFT_SQUARED_BRACKET", "["},
        {"_CHAR_SIGN_RIGHT_SQUARED_BRACKET", "]"},
        {"_CHAR_SIGN_FILE_MODE_READ", "r"},
        {"_CHAR_SIGN_FILE_MODE_WRITE", "w"},
        {"_CHAR_SIGN_FILE_MODE_APPEND", "a"},
        {"_CHAR_SIGN_FILE_MODE_BINARY", "b"},
        {"_STR_NONE", "None"},
        {"_STR_EMPTY", ""},
        {"_STR_TIME_UNIT_MS", "ms"},
        {"_STR_ENCODING_UTF8", "utf-8"},
    };
    for (const auto& [name, value] : kChars) b.Attr(name, py::str(value));
    b.Attr("_DASH_LINE_LONG", py::str(std::string(kDashLong, '-')));
    b.Attr("_DASH_LINE_SHORT", py::str(std::string(kDashShort, '-')));

    ClassHandle self = b.handle();
    b.Static(
        "_StrToBool",
        [self](py::object str_, py::object bOneWayMatch_) -> py::object {
            const bool oneWay = py::bool_(bOneWayMatch_);
            py::object none_or_false = oneWay ? py::object(py::bool_(false)) : py::object(py::none());
            if (!py::isinstance<py::str>(str_)) return none_or_false;
            const py::object& cls = self.get();
            for (py::handle t : cls.attr("_CommonDefines__VALID_BOOLEAN_TRUE_AS_STR"))
                if (str_.equal(t)) return py::bool_(true);
            for (py::handle f : cls.attr("_CommonDefines__VALID_BOOLEAN_FALSE_AS_STR"))
                if (str_.equal(f)) return py::bool_(false);
            return none_or_false;
        },
        py::arg("str_"), py::arg("bOneWayMatch_") = false);
    b.Build();
}

void DefinePPVersion(py::module_& m) {
    ClassBuilder b(m, "_EPPVersion", py::make_tuple(StdAttr("enum", "Enum")));
    for (int i = 0; i <= 5; ++i) b.Attr("eVersion" + std::to_string(i), py::int_(i));
    b.Build({StdAttr("enum", "unique")});
}

// ------------------------------------------------------ execution commands

// What MapExecState2ExecCmdID reads: interned names and the command members.
struct MapRefs {
    PyObject *abort = nullptr, *stop = nullptr, *cancel = nullptr, *cont = nullptr;
    PyObject *sInvalid = nullptr, *sCeaseMode = nullptr, *sCeaseTLB = nullptr, *sEnding = nullptr,
             *sRunning = nullptr, *sAborting = nullptr, *sFailed = nullptr, *sCanceling = nullptr;
    void Load(const py::object& cls) {  // kept for the life of the interpreter
        abort = zeqkit::Keep(cls.attr("eAbortOrFailed"));
        stop = zeqkit::Keep(cls.attr("eStopOrNOK"));
        cancel = zeqkit::Keep(cls.attr("eCancelOrNOK"));
        cont = zeqkit::Keep(cls.attr("eContinueOrOK"));
        sInvalid = zeqkit::Intern("_isInvalid");
        sCeaseMode = zeqkit::Intern("_isInLcCeaseMode");
        sCeaseTLB = zeqkit::Intern("_lcCeaseTLB");
        sEnding = zeqkit::Intern("_isEndingCease");
        sRunning = zeqkit::Intern("isRunning");
        sAborting = zeqkit::Intern("isAborting");
        sFailed = zeqkit::Intern("isFailed");
        sCanceling = zeqkit::Intern("isCanceling");
    }
    // The runnables' native table once their module is loaded (it loads
    // after this one): a runnable whose class keeps the base's members
    // answers the first three questions without an attribute look-up.
    zeqkit::LoadedApi<zeqkit::capi::RunnableApi> rbl{zeqkit::capi::kRunnableApiKey};
};
MapRefs mapRefs;  // filled once at load, then only read

// Truth of x.<name>, natively through the runnables' table for member m of
// a runnable whose class keeps the base's own member; 1, 0, -1 with an error.
template <typename Native>
int StateTruth(const zeqkit::capi::RunnableApi* api, PyObject* x, int m, PyObject* name, Native native) {
    if (api && zeqkit::capi::Inherits(api, Py_TYPE(x), m)) return native();
    return AttrTruth(x, name);
}


// MapExecState2ExecCmdID(xinst_): the command that the execution state of
// an executable instance calls for.
PyObject* MapExecState2ExecCmdID(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("MapExecState2ExecCmdID", {"xinst_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    PyObject* x = a[0];
    MapRefs& r = mapRefs;
    if (x == Py_None) return Py_NewRef(r.abort);
    namespace rm = zeqkit::capi::rblmember;
    const zeqkit::capi::RunnableApi* api = r.rbl.Get();
    int t = StateTruth(api, x, rm::kIsInvalid, r.sInvalid, [&] { return api->IsInvalid(x); });
    if (t) return t < 0 ? nullptr : Py_NewRef(r.abort);
    if ((t = StateTruth(api, x, rm::kInLcCeaseMode, r.sCeaseMode, [&] { return api->InLcCeaseMode(x); })) < 0)
        return nullptr;
    if (t) {
        PyObject* tlb = PyObject_GetAttr(x, r.sCeaseTLB);
        if (!tlb) return nullptr;
        const int ending = tlb == Py_None ? 0 : AttrTruth(tlb, r.sEnding);
        Py_DECREF(tlb);
        if (ending < 0) return nullptr;
        return Py_NewRef(ending ? r.abort : r.stop);
    }
    t = StateTruth(api, x, rm::kIsRunning, r.sRunning, [&] { return api->TaskQuery(x, zeqkit::capi::tpred::kRunning); });
    if (t != 0) return t < 0 ? nullptr : Py_NewRef(r.cont);
    if ((t = AttrTruth(x, r.sAborting)) != 0) return t < 0 ? nullptr : Py_NewRef(r.abort);
    if ((t = AttrTruth(x, r.sFailed)) != 0) return t < 0 ? nullptr : Py_NewRef(r.abort);
    if ((t = AttrTruth(x, r.sCanceling)) != 0) return t < 0 ? nullptr : Py_NewRef(r.cancel);
    return Py_NewRef(r.stop);
}

void DefineExecutionCmdID(py::module_& m) {
    ClassBuilder b(m, "_EExecutionCmdID", py::make_tuple(StdAttr("enum", "IntEnum")));
    b.Attr("eAbortOrFailed", py::int_(-1));
    b.Auto("eCancelOrNOK");
    b.Auto("eStopOrNOK");
    b.Auto("eContinueOrOK");

    const ClassHandle cls = b.handle();
    auto is = [cls](const char* member) {
        return [cls, member](py::handle self) { return self.is(cls.attr(member)); };
    };
    b.Property("compactName", &CompactName);
    b.Property("isContinue", is("eContinueOrOK"));
    b.Property("isCancel", is("eCancelOrNOK"));
    b.Property("isStop", is("eStopOrNOK"));
    b.Property("isAbort", is("eAbortOrFailed"));
    b.Property("isOK", [](py::handle self) { return self.attr("isContinue"); });
    b.Property("isNOK", [](py::handle self) -> py::object {
        py::object r = self.attr("isStop");
        if (py::bool_(r)) return r;
        return self.attr("isCancel");
    });

    auto member = [cls](const char* name) { return [cls, name]() { return cls.attr(name); }; };
    b.Static("Continue", member("eContinueOrOK"));
    b.Static("Stop", member("eStopOrNOK"));
    b.Static("Cancel", member("eCancelOrNOK"));
    b.Static("Abort", member("eAbortOrFailed"));
    b.Static("OK", [cls]() { return cls.attr("Continue")(); });
    b.Static("NOK", [cls]() { return cls.attr("Stop")(); });

    py::object intEnum = StdAttr("enum", "IntEnum");
    b.Static(
        "ConvertFrom",
        [cls, intEnum](py::object xcmd_) -> py::object {
            const py::object& c = cls.get();
            if (!IsInstance(xcmd_, intEnum)) {
                if (py::isinstance<py::bool_>(xcmd_))
                    return xcmd_.is(py::bool_(true)) ? c.attr("eContinueOrOK") : c.attr("eStopOrNOK");
                return c.attr("eAbortOrFailed");
            }
            if (IsInstance(xcmd_, c)) return xcmd_;
            py::object v = xcmd_.attr("value");
            py::object lo = c.attr("eAbortOrFailed").attr("value");
            py::object hi = c.attr("eContinueOrOK").attr("value");
            if (Le(lo, v) && Le(v, hi)) return c(v);
            return c.attr("eAbortOrFailed");
        },
        py::arg("xcmd_"));
    // Asked once per cycle and per message by every run driver: a plain
    // fast-call function over interned names and the members (resolved once
    // the class exists).
    static PyMethodDef mapDef = {"MapExecState2ExecCmdID", ZEQ_FASTCALL(MapExecState2ExecCmdID),
                                 METH_FASTCALL | METH_KEYWORDS, nullptr};
    b.CStatic(mapDef);
    py::object built = b.Build({StdAttr("enum", "unique")});
    mapRefs.Load(built);
}

// ----------------------------- dependency injection and subsystem identifiers

void DefineDepInjAndSubSys(py::module_& m) {
    py::object fwIntEnum = m.attr("_FwIntEnum");
    py::object unique = StdAttr("enum", "unique");
    {
        ClassBuilder b(m, "_EDepInjCmd", py::make_tuple(fwIntEnum));
        b.Attr("eDontCare", py::int_(0));
        b.Auto("eInject");
        b.Auto("eReInject");
        b.Auto("eDeInject");
        b.Auto("eFinalize");
        const ClassHandle cls = b.handle();
        auto is = [cls](const char* member) {
            return [cls, member](py::handle self) { return self.is(cls.attr(member)); };
        };
        b.Property("isInject", is("eInject"));
        b.Property("isReInject", is("eReInject"));
        b.Property("isDeInject", is("eDeInject"));
        b.Property("isFinalize", is("eFinalize"));
        b.Build({unique});
    }
    {
        ClassBuilder b(m, "_ESubSysID", py::make_tuple(fwIntEnum));
        b.Attr("eCore", py::int_(100));
        b.Auto("eLogging");
        b.Auto("eIPC");
        b.Auto("eSupervisor");
        b.Attr("eErrH", py::int_(200));
        b.Attr("eTmr", py::int_(300));
        b.Attr("eMsg", py::int_(400));
        b.Attr("eMP", py::int_(500));
        const ClassHandle cls = b.handle();
        auto is = [cls](const char* member) {
            return [cls, member](py::handle self) { return self.is(cls.attr(member)); };
        };
        b.Property("_isSupervisor", is("eSupervisor"));
        b.Property("_isIPC", is("eIPC"));
        b.Property("_isLogging", is("eLogging"));
        b.Property("_isTmr", is("eTmr"));
        b.Property("_isMsg", is("eMsg"));
        b.Property("_isMP", is("eMP"));
        b.Property("_isTLSubsystem", [cls](py::handle self) -> py::object {
            if (self.is(cls.attr("eCore")) || self.is(cls.attr("eErrH"))) return py::bool_(true);
            for (const char* p : {"_isTmr", "_isMsg", "_isMP"}) {
                py::object r = self.attr(p);
                if (py::bool_(r)) return r;
            }
            return py::bool_(false);
        });
        b.Property("_isPublicSubsystem", [](py::handle self) -> py::object {
            for (const char* p : {"_isMsg", "_isMP", "_isTmr"}) {
                py::object r = self.attr(p);
                if (py::bool_(r)) return r;
            }
            return py::bool_(false);
        });
        b.Property("_isCoreMember", [cls](py::handle self) {
            py::object v = py::reinterpret_borrow<py::object>(self).attr("value");
            return Lt(cls.attr("eCore").attr("value"), v) && Lt(v, cls.attr("eErrH").attr("value"));
        });
        b.Static("_GetCoreMembersCount", [cls]() {
            return cls.attr("eSupervisor").attr("value").attr("__sub__")(cls.attr("eCore").attr("value"));
        });
        b.Build({unique});
    }
}

// -------------------------------------------------------------- versions

py::str VersionText(py::object r, bool bShort, bool bSkipPrefix, py::object dash) {
    if (r.is_none()) return dash;
    auto text = [](py::handle item) { return std::string(py::str(item)); };
    std::string s = text(r[py::int_(0)]) + "." + text(r[py::int_(1)]);
    if (!bSkipPrefix) s = "v" + s;
    if (!bShort) {
        py::object patch = r[py::int_(2)];
        if (!patch.is_none()) s += "." + text(patch);
    }
    const std::size_t n = py::len(r);
    if (n > 3) {
        py::object stage = r[py::int_(3)];
        if (!stage.is_none()) {
            s += text(stage);
            if (n > 4) {
                py::object seq = r[py::int_(4)];
                if (!seq.is_none()) s += text(seq);
            }
        }
    }
    return py::str(s);
}

// Whether the front-end's version is recorded; the record is made once,
// under the lock (rank 2: it writes the class attribute, which runs no code
// of the application).
zeqkit::RankedPyMutex feVersionLock{zeqkit::LockRank::kObject, "front-end version record lock"};
bool feVersionRecorded = false;

void DefineFwVersion(py::module_& m) {
    ClassBuilder b(m, "_FwVersion", py::tuple());
    b.Attr("__VER_RAW_INFO_FE", py::none());
    b.Attr("__VER_RAW_INFO_RTE", py::make_tuple(1, 0, py::none()));
    const ClassHandle cls = b.handle();
    py::object commonDefines = m.attr("_CommonDefines");
    auto getVInfo = [commonDefines](py::object rawInfo_, py::object bShort_, py::object bSkipPrefix_) {
        return VersionText(rawInfo_, py::bool_(bShort_), py::bool_(bSkipPrefix_),
                           commonDefines.attr("_CHAR_SIGN_DASH"));
    };
    b.Static("__GetVInfo", getVInfo, py::arg("rawInfo_"), py::arg("bShort_") = false,
             py::arg("bSkipPrefix_") = false);
    auto reader = [cls, getVInfo](const char* record) {
        return [cls, getVInfo, record](py::object bShort_, py::object bSkipPrefix_) {
            return getVInfo(cls.attr(record), bShort_, bSkipPrefix_);
        };
    };
    b.Static("_GetFeVersionInfo", reader("_FwVersion__VER_RAW_INFO_FE"), py::arg("bShort_") = false,
             py::arg("bSkipPrefix_") = false);
    b.Static("_GetRteVersionInfo", reader("_FwVersion__VER_RAW_INFO_RTE"), py::arg("bShort_") = false,
             py::arg("bSkipPrefix_") = false);
    // The front-end records its version once, when it sends its first
    // request: the record is checked (it must make a version text) and kept
    // as a tuple; the first record of the process stays, a later one is
    // refused. Answers whether this call made the record.
    b.Static("_RecordFeVersion", [cls, getVInfo](py::object rawInfo_) {
        py::tuple rec(rawInfo_);
        getVInfo(rec, py::bool_(false), py::bool_(false));  // raises on a malformed record
        zeqkit::PyMutexGuard hold(feVersionLock);
        if (feVersionRecorded) return false;
        py::setattr(cls.get(), "_FwVersion__VER_RAW_INFO_FE", rec);
        feVersionRecorded = true;
        return true;
    }, py::arg("rawInfo_"));
    b.Build();
}

// ------------------------------------------------------- system information

// The interpreter's platform module, imported by the first query that asks
// it (none of this module's load needs it).
std::atomic<PyObject*> platformModule{nullptr};
py::object Platform() {
    PyObject* p = zeqkit::LateModule(platformModule, "platform");
    if (!p) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(p);
}

// The interpreter's re module, imported by the first platform test that
// needs it (none of this module's load needs it).
std::atomic<PyObject*> reModule{nullptr};
py::object Re() {
    PyObject* r = zeqkit::LateModule(reModule, "re");
    if (!r) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(r);
}

// platform.system(), without loading platform where the interpreter has
// os.uname (every POSIX system): there platform.system() is the uname's
// sysname unless that is empty or one of the names platform rewrites.
py::object SystemName(const py::object& osUname) {
    if (!osUname.is_none()) {
        py::str name = osUname().attr("sysname");
        const std::string s = name;
        if (!s.empty() && s != "Microsoft" && s != "Windows" && s != "Java" && s != "OpenVMS") return name;
    }
    return Platform().attr("system")();
}

// The answer of re.match("^" + name + "$", system, re.IGNORECASE) where it
// needs no regular expression: a name of ASCII letters and digits against
// an ASCII system name (equal but for the case of letters, the system name
// perhaps with one closing newline, which "$" lets through). -1 where the
// expression must decide.
// Letters and digits, and case, by ASCII alone (the C library's follow its
// locale: in a Turkish one "I" does not fold to "i").
bool AsciiAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

int PlainPlatformMatch(const py::object& name, const py::object& system) {
    if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_CheckExact(system.ptr())) return -1;
    if (!PyUnicode_IS_ASCII(name.ptr()) || !PyUnicode_IS_ASCII(system.ptr())) return -1;
    const auto* n = static_cast<const unsigned char*>(PyUnicode_DATA(name.ptr()));
    const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(system.ptr()));
    const Py_ssize_t nl = PyUnicode_GET_LENGTH(name.ptr());
    Py_ssize_t sl = PyUnicode_GET_LENGTH(system.ptr());
    for (Py_ssize_t i = 0; i < nl; ++i)
        if (!AsciiAlnum(n[i])) return -1;
    if (sl > 0 && s[sl - 1] == '\n') --sl;
    if (sl != nl) return 0;
    for (Py_ssize_t i = 0; i < nl; ++i)
        if (AsciiLower(n[i]) != AsciiLower(s[i])) return 0;
    return 1;
}

void DefineSystemInfo(py::module_& m) {
    // multiprocessing.cpu_count without loading multiprocessing (and with it
    // pickle, socket, subprocess, ...) at this module's load: the count of
    // os.cpu_count, NotImplementedError where it is unknown.
    py::object osCpuCount = StdAttr("os", "cpu_count");
    m.attr("_PyCpuCount") = zeqkit::Function("_PyCpuCount", [osCpuCount]() -> py::object {
            py::object n = osCpuCount();
            if (n.is_none()) {
                PyErr_SetString(PyExc_NotImplementedError, "cannot determine number of cpus");
                throw py::error_already_set();
            }
            return n;
        });

    ClassBuilder b(m, "_SystemInfo", py::tuple());
    b.Slots({});
    b.EmptyInit();
    const ClassHandle cls = b.handle();
    py::object sys = Import("sys");
    py::object osUname = py::getattr(Import("os"), "uname", py::none());
    // Module-level names are looked up at every call.
    py::object mod = py::reinterpret_borrow<py::object>(m);

    b.Static("_IsBigEndian", [sys]() { return Eq(sys.attr("byteorder"), py::str("big")); });
    b.Static("_IsLittleEndian", [sys]() { return Eq(sys.attr("byteorder"), py::str("little")); });
    b.Static(
        "__IsPlatform",
        [osUname](py::object platformName_) {
            py::object pattern = py::str("^{}$").format(platformName_);
            py::object system = SystemName(osUname);
            const int plain = PlainPlatformMatch(platformName_, system);
            if (plain >= 0) return plain == 1;
            py::object re = Re();
            py::object rx = re.attr("compile")(pattern, re.attr("RegexFlag").attr("IGNORECASE"));
            return !rx.attr("match")(system).is_none();
        },
        py::arg("platformName_"));
    auto isPlatform = [cls](const char* name) {
        return [cls, name]() { return cls.attr("_SystemInfo__IsPlatform")(name); };
    };
    b.Static("_IsPlatformLinux", isPlatform("Linux"));
    b.Static("_IsPlatformMacOS", isPlatform("Darwin"));
    b.Static("_IsPlatformWindows", isPlatform("Windows"));
    b.Static("_IsGilDisabled", [mod]() { return !py::bool_(mod.attr("_PyIsGilEnabled")()); });

    // Version test. The at-least mode compares (major, minor) as a pair, so
    // that a later major version counts as newer whatever its minor.
    b.Static(
        "_IsPythonVersionCompatible",
        [sys](py::object verMajor_, py::object verMinor_, py::object bExactMatch_) {
            if (!py::isinstance<py::int_>(verMajor_)) return false;
            if (!verMinor_.is_none() && !py::isinstance<py::int_>(verMinor_)) return false;
            py::object vi = sys.attr("version_info");
            py::object major = vi.attr("major");
            py::object minor = vi.attr("minor");
            if (py::bool_(bExactMatch_)) {
                if (!Eq(major, verMajor_)) return false;
                return verMinor_.is_none() || Eq(minor, verMinor_);
            }
            if (Lt(major, verMajor_)) return false;
            if (verMinor_.is_none() || Lt(verMajor_, major)) return true;
            return Le(verMinor_, minor);
        },
        py::arg("verMajor_"), py::arg("verMinor_") = py::none(), py::arg("bExactMatch_") = false);
    b.Static("_IsPyVersionSupported", [cls]() { return cls.attr("_IsPythonVersionCompatible")(3, 11); });
    // Free-threaded builds: from 3.13, the first free-threaded interpreter
    // (the one the package is built for and runs on).
    b.Static("_IsPyVersionSupportedFTPython",
             [cls]() { return cls.attr("_IsPythonVersionCompatible")(3, 13); });
    b.Static("_IsPyVersionSupportedOfficialFTPython", [cls, sys]() {
        py::object vi = sys.attr("version_info");
        if (!py::bool_(cls.attr("_IsPyVersionSupportedFTPython")())) return false;
        if (Eq(vi.attr("micro"), py::int_(0)) && !Eq(vi.attr("releaselevel"), py::str("final")))
            return false;
        return true;
    });
    b.Static("_GetPythonVer", []() { return Platform().attr("python_version")(); });
    b.Static("_GetPythonVerInfo", [cls, sys]() {
        py::object vi = sys.attr("version_info");
        return py::make_tuple(cls.attr("_GetPythonVer")(), vi.attr("major"), vi.attr("minor"));
    });
    b.Static("_GetPlatform", [osUname]() { return SystemName(osUname); });
    b.Static("_GetCpuCoresCount", [mod]() -> py::object {
        try {
            return mod.attr("_PyCpuCount")();
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_NotImplementedError)) return py::int_(0);
            throw;
        }
    });
    b.Build();
}

PyObject* EnumClassesMadeNatively(PyObject*, PyObject*) {
    return PyLong_FromSsize_t(zeqkit::EnumClassMaker::MadeNatively());
}

PyObject* ClassesMadeNatively(PyObject*, PyObject*) {
    return PyLong_FromSsize_t(zeqkit::PlainClassMaker::MadeNatively());
}

// The table the other libraries make their enumerations and plain classes
// through.
const zeqkit::capi::EnumBuildApi kClassBuildTable{zeqkit::capi::kEnumBuildApiVersion, &zeqkit::BuildEnumEntry,
                                                  &zeqkit::MakePlainClassEntry};

// This library's own plain classes are made by the same code, registered
// before its module is initialised.
[[maybe_unused]] const bool plainClassMakerRegistered =
    (zeqkit::detail::plainClassMaker = &zeqkit::MakePlainClassEntry, true);

}  // namespace

ZEQKIT_MODULE(commontypes, m) {
    m.doc() = "Common definitions of the run-time environment.";
    // the other libraries make their enumerations and plain classes through this table
    if (zeqkit::PublishApi(m.ptr(), const_cast<zeqkit::capi::EnumBuildApi*>(&kClassBuildTable),
                           zeqkit::capi::kEnumBuildApiName) < 0)
        throw py::error_already_set();
    // how many enumeration classes this library (its own and, through the
    // table, the other libraries') made natively, not through the metaclass
    static PyMethodDef madeDefs[] = {
        {"_EnumClassesMadeNatively", EnumClassesMadeNatively, METH_NOARGS,
         "How many enumeration classes were made natively."},
        {"_ClassesMadeNatively", ClassesMadeNatively, METH_NOARGS,
         "How many plain classes this library made natively (its own and the other libraries')."},
        {nullptr, nullptr, 0, nullptr}};
    if (PyModule_AddFunctions(m.ptr(), madeDefs) < 0) throw py::error_already_set();
    DefineOverrideAndGilQuery(m);
    DefineLimits(m);
    DefineEnumBases(m);
    DefineExecutionCmdID(m);
    DefineDepInjAndSubSys(m);
    DefineCommonDefines(m);
    DefinePPVersion(m);
    DefineFwVersion(m);
    DefineSystemInfo(m);
}
