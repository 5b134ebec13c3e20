// Start options of a framework start: the option identifiers
// _EFwStartOptionID, the option record _FwStartOptionSpec, and
// _SvcOptionsImpl, which checks and normalises the option words of a start
// call, parses them with a class-wide argument parser and answers the
// start-up configuration's questions (the two level words, the three
// log-line switches, the start preamble, the silent framework level).
//
// The option table (option words, defaults, help texts and choices, all
// texts of the text database) and the shared parser with its usage text are
// class-wide: built once, by the first construction with a valid start-up
// policy, never rebuilt or reset.
//
// Threads: objects are built on the start-up path, but two threads may
// construct at once (tests, a second start). The build of the table and the
// parser, and every parse, run under the module's creation lock, so the
// shared parser (which keeps its error state from one parse to the next)
// serves one construction at a time. The holder runs argparse code only:
// the texts are fetched before the lock is taken and the reports are made
// after it is given back, so no other lock is taken under it.
//
// Cold code (start-up only); argparse is loaded with the parser's module on
// the first build, not while this module loads.
//
// A construction with no option words (the dependency manager's probe, and
// every start without start options) has the parser's answer without
// building the parser: the defaults of the option table, stored as argparse
// stores them (one attribute per option, named after its option word, in
// table order). That holds only while the parse is known to give exactly
// that: the option words are plain long options, the actions are argparse's
// own three, and the parser's module still shows its own parser class (no
// one has read or replaced it). The parser is then built later, on the first
// read of the shared parser or its usage text (through either class
// member), or by the first construction that has option words to parse. The shared parser and its usage text are kept
// natively and answered by the two class members (descriptors that are never
// replaced, None until the build), so the build writes nothing into the
// class. A deferred build is the one that construction would have made: the
// parser's module's own classes and the usage text's width of that moment.
#include <zeqkit/capi/coreargparser.hpp>
#include <zeqkit/classvalue.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;

namespace {

constexpr const char* kAo = "_SvcOptionsImpl__ao";
constexpr const char* kPns = "_SvcOptionsImpl__pns";
constexpr const char* kNameTable = "_SvcOptionsImpl__ALL_OPT_NAME_TABLE";
constexpr const char* kSpecTable = "_SvcOptionsImpl__ALL_OPT_SPEC_TABLE";
constexpr const char* kUnsupported = "_SvcOptionsImpl__ALL_OPT_UNSUPPORTED";
constexpr const char* kUsage = "_SvcOptionsImpl__USAGE";
constexpr const char* kParser = "_SvcOptionsImpl__PARSER";

constexpr std::size_t kOptions = 6;

// The options in identifier order: member, option word, help text, default
// (a text identifier for the two levels, null for the switches: false),
// destination of the parsed value.
struct OptionDef {
    const char* member;
    const char* nameID;
    const char* helpID;
    const char* defaultID;
    const char* dest;
};
constexpr OptionDef kOptionDefs[kOptions] = {
    {"eUserLogLevel", "eSvcOptionsImpl_ArgSpec_Name_UserLogLevel", "eSvcOptionsImpl_ArgSpec_Help_UserLogLevel",
     "eMisc_LogLevel_Info", "log_level"},
    {"eFwLogLevel", "eSvcOptionsImpl_ArgSpec_Name_FwLogLevel", "eSvcOptionsImpl_ArgSpec_Help_FwLogLevel",
     "eMisc_LogLevel_Error", "fw_log_level"},
    {"eDisableLogTimestamp", "eSvcOptionsImpl_ArgSpec_Name_DisableLogTimestamp",
     "eSvcOptionsImpl_ArgSpec_Help_DisableLogTimestamp", nullptr, "disable_log_timestamp"},
    {"eDisableLogHighlighting", "eSvcOptionsImpl_ArgSpec_Name_DisableLogHighlighting",
     "eSvcOptionsImpl_ArgSpec_Help_DisableLogHighlighting", nullptr, "disable_log_highlighting"},
    {"eDisableLogCallstack", "eSvcOptionsImpl_ArgSpec_Name_DisableLogCallstack",
     "eSvcOptionsImpl_ArgSpec_Help_DisableLogCallstack", nullptr, "disable_log_callstack"},
    {"eSuppressStartPreamble", "eSvcOptionsImpl_ArgSpec_Name_SuppressStartPreamble",
     "eSvcOptionsImpl_ArgSpec_Help_SuppressStartPreamble", nullptr, "suppress_start_preamble"},
};
// Which options have choices, and the text that lists them.
constexpr const char* kChoicesIDs[2] = {"eSvcOptionsImpl_ArgSpec_Choices_UserLogLevel",
                                        "eSvcOptionsImpl_ArgSpec_Choices_FwLogLevel"};

struct Refs {
    py::object protBase;     // _ProtAbsSlotsObject
    py::object policyCls;    // _CoreStartupPolicy
    py::object logLevel;     // _ELogLevel
    py::object vlogport;     // module (functions read at each report)
    zeqkit::LcFailureRegistry failures;  // _LcFailure
    zeqkit::CodeReport report;
    py::object errorCodes;   // _EFwErrorCode
    py::object textIDs;      // _ECoreTextID
    py::object strEmpty, hash, dash, space;  // _CommonDefines texts
    zeqkit::TextDb texts;
    ClassHandle optionID;    // _EFwStartOptionID
    ClassHandle specCls;     // _FwStartOptionSpec
    ClassHandle cls;         // _SvcOptionsImpl
};
zeqkit::ModuleState<Refs> refs;

// The argument parser's module, imported on the first parser build.
std::atomic<PyObject*> g_argParserModule{nullptr};
// Its native table (its own parser and result classes), read with it.
zeqkit::LateApi<zeqkit::capi::CoreArgParserApi> g_argParserApi{zeqkit::capi::kCoreArgParserApiKey};

// Set by a construction that answered without the parser (see the head of
// the file); the next read of __PARSER or __USAGE builds it, and any build
// of the parser clears it.
std::atomic<bool> g_parserPending{false};
// The shared parser and its usage text, kept for the process once built
// (answered by the class members __PARSER and __USAGE, whose type is
// created by the module's init function).
std::atomic<PyObject*> g_parser{nullptr};
std::atomic<PyObject*> g_usage{nullptr};
PyObject* g_valueType = nullptr;
// The usage text's width taken by the first construction that answered
// without the parser (kept for the process; its build lays the usage out at
// that width), and the width the formatter takes while that build runs on
// this thread.
std::atomic<PyObject*> g_keptWidth{nullptr};
thread_local PyObject* t_buildWidth = nullptr;

// Serialises the build of the option table and the shared parser, and every
// parse with that parser. Rank 1 (the creation lock of this module's
// class-wide state); its holder runs the argument parser's code and reads
// and writes the class-wide members, nothing else: no report, no text
// request, no other lock.
zeqkit::ReentrantLock g_createLock{zeqkit::LockRank::kCreation, "start options creation lock"};

// How long a construction waits for another one to leave the creation lock,
// in steps that let Ctrl-C through.
constexpr long long kCreateWaitNs = 60LL * 1000 * 1000 * 1000;
constexpr long long kCreateStepNs = 50LL * 1000 * 1000;

class CreationHold {
public:
    CreationHold() : m_me(zeqkit::ThreadKey()) {
        const auto until = zeqkit::Clock::now() + std::chrono::nanoseconds(kCreateWaitNs);
        for (;;) {
            switch (g_createLock.Acquire(m_me, kCreateStepNs)) {
                case zeqkit::Acq::kOk:
                    return;
                case zeqkit::Acq::kTimedOut:
                    break;
                default:  // the lock is never closed; any other outcome is a failed take
                    if (PyErr_Occurred()) throw py::error_already_set();
                    throw std::runtime_error("start options: the creation lock could not be taken");
            }
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
            if (zeqkit::Clock::now() >= until)
                throw std::runtime_error("start options: another construction holds the creation lock for too long");
        }
    }
    ~CreationHold() { (void)g_createLock.Release(m_me); }
    CreationHold(const CreationHold&) = delete;
    CreationHold& operator=(const CreationHold&) = delete;

private:
    unsigned long m_me;
};

// The texts a construction may need, fetched before the creation lock is taken.
struct Texts {
    py::object prog, store, storeTrue, storeFalse;
    py::object tid092, tid093, tid094, tid096, tid097, tid098;
    py::object names[kOptions], helps[kOptions], defaults[kOptions], choices[2];
};

Texts FetchTexts() {
    zeqkit::TextDb& t = refs->texts;
    Texts x;
    x.prog = t.Raw("eSvcOptionsImpl_ParserProgName");
    x.store = t.Raw("eMisc_PyParserArgAction_Store");
    x.storeTrue = t.Raw("eMisc_PyParserArgAction_StoreTrue");
    x.storeFalse = t.Raw("eMisc_PyParserArgAction_StoreFalse");
    x.tid092 = t.Raw("eLogMsg_SvcOptionsImpl_TID_092");
    x.tid093 = t.Raw("eLogMsg_SvcOptionsImpl_TID_093");
    x.tid094 = t.Raw("eLogMsg_SvcOptionsImpl_TID_094");
    x.tid096 = t.Raw("eLogMsg_SvcOptionsImpl_TID_096");
    x.tid097 = t.Raw("eLogMsg_SvcOptionsImpl_TID_097");
    x.tid098 = t.Raw("eLogMsg_SvcOptionsImpl_TID_098");
    for (std::size_t k = 0; k < kOptions; ++k) {
        const OptionDef& d = kOptionDefs[k];
        x.names[k] = t.Raw(d.nameID);
        x.helps[k] = t.Raw(d.helpID);
        // A default given by text identifier is replaced by its text; the
        // switches default to false.
        x.defaults[k] = d.defaultID ? t.Raw(d.defaultID) : py::object(py::bool_(false));
    }
    for (std::size_t k = 0; k < 2; ++k) x.choices[k] = t.Raw(kChoicesIDs[k]);
    return x;
}

// Reports of one construction, made in order once the creation lock is
// given back.
struct Reports {
    struct Item {
        bool setupFailure;  // recorded as the lifecycle's set-up failure, then printed code-only
        const char* code;
        py::object msg;
    };
    std::vector<Item> items;

    void UserError(const char* code, py::object msg) { items.push_back({false, code, std::move(msg)}); }
    void SetupFailure(const char* code) { items.push_back({true, code, py::none()}); }

    void Emit() {
        for (const Item& it : items) {
            if (it.setupFailure) {
                refs->failures.SetupFailure(it.code);
                refs->report.Fatal(it.code);
            } else {
                refs->vlogport.attr("_XLogErrorEC")(refs->errorCodes.attr(it.code), it.msg);
            }
        }
        items.clear();
    }
};

py::object ClsAttr(const char* name) { return refs->cls.get().attr(name); }
void SetClsAttr(const char* name, py::handle v) { refs->cls.get().attr(name) = v; }

std::atomic<PyObject*>& KeptSlot(const char* name) { return std::string_view(name) == kParser ? g_parser : g_usage; }

// The class's own member name where it is one of the two descriptors of the
// kept parser and usage (never the program's replacement of it).
bool HoldsKept(const char* name, PyObject** raw) {
    PyObject* d = PyType_GetDict(reinterpret_cast<PyTypeObject*>(refs->cls.get().ptr()));
    const int has = PyDict_GetItemStringRef(d, name, raw);
    Py_DECREF(d);
    if (has < 0) throw py::error_already_set();
    return has > 0 && Py_IS_TYPE(*raw, reinterpret_cast<PyTypeObject*>(g_valueType));
}

// A class member as the class holds it: for __PARSER and __USAGE while the
// class holds their descriptors, the kept value or none (reading it does
// not build the parser).
py::object StoredClsAttr(const char* name) {
    PyObject* raw = nullptr;
    const bool kept = HoldsKept(name, &raw);
    if (!raw) return ClsAttr(name);  // not the class's own: as the class answers (or raises)
    py::object v = py::reinterpret_steal<py::object>(raw);
    if (!kept) return v;
    PyObject* k = KeptSlot(name).load(std::memory_order_acquire);
    return k ? py::reinterpret_borrow<py::object>(k) : py::object(py::none());
}

// Stores the built parser or usage: natively while the class holds the
// member's descriptor, else into the class (the program's member replaced).
void StoreClsAttr(const char* name, py::handle v) {
    PyObject* raw = nullptr;
    const bool kept = HoldsKept(name, &raw);
    Py_XDECREF(raw);
    if (kept) {
        (void)zeqkit::KeepFirst(KeptSlot(name), py::reinterpret_borrow<py::object>(v));
    } else {
        SetClsAttr(name, v);
    }
}

// ---------------------------------------------------------------- the table
// (called with the creation lock held)

// The add step: one record under its option value; none without a name table.
py::object AddOption(const Texts& x, std::size_t k, bool bSupported, Reports& rep) {
    py::object nameTable = ClsAttr(kNameTable);
    if (nameTable.is_none()) {
        rep.SetupFailure("FE_LCSF_007");
        return py::none();
    }
    py::object value = refs->optionID.attr(kOptionDefs[k].member).attr("value");
    py::object spec = refs->specCls.get()(nameTable[value], x.defaults[k], x.helps[k], bSupported);
    py::object table = ClsAttr(kSpecTable);
    if (table.is_none()) {
        table = py::dict();
        SetClsAttr(kSpecTable, table);
    }
    table[value] = spec;
    return table;
}

py::object GetOptionsSpecTable(const Texts& x, py::handle startupPolicy, Reports& rep) {
    py::object table = ClsAttr(kSpecTable);
    if (!table.is_none()) return table;
    if (!zeqkit::IsInstance(startupPolicy, refs->policyCls) || !zeqkit::Truth(startupPolicy.attr("isValid"))) {
        rep.SetupFailure("FE_LCSF_009");
        return py::none();
    }
    py::dict names;
    for (std::size_t k = 0; k < kOptions; ++k) names[refs->optionID.attr(kOptionDefs[k].member).attr("value")] = x.names[k];
    SetClsAttr(kNameTable, names);
    for (std::size_t k = 0; k < kOptions; ++k) {
        table = AddOption(x, k, true, rep);
        if (table.is_none()) return table;
    }
    for (std::size_t k = 0; k < 2; ++k) {
        py::object spec = table[refs->optionID.attr(kOptionDefs[k].member).attr("value")];
        spec.attr("optionChoices") = x.choices[k].attr("split")();
    }
    py::list unsupported;
    for (py::handle spec : py::reinterpret_borrow<py::dict>(table).attr("values")()) {
        if (!zeqkit::Truth(spec.attr("isSupported"))) unsupported.append(spec.attr("optionName"));
    }
    SetClsAttr(kUnsupported, py::len(unsupported) ? py::object(unsupported) : py::object(py::none()));
    return table;
}

// ---------------------------------------------------------------- the parser
// (called with the creation lock held)

py::object HelpFormatterClass();

py::object BuildParser(const Texts& x, Reports& rep) {
    py::object parser = StoredClsAttr(kParser);
    if (!parser.is_none()) return parser;
    g_parserPending.store(false, std::memory_order_release);
    // The build a construction without option words left to later: made as
    // it would have been made then.
    PyObject* keptWidth = g_keptWidth.load(std::memory_order_acquire);
    struct BuildWidth {
        explicit BuildWidth(PyObject* w) { t_buildWidth = w; }
        ~BuildWidth() { t_buildWidth = nullptr; }
    } buildWidth{keptWidth};
    if (x.prog.is_none()) {
        rep.SetupFailure("FE_LCSF_006");
        return py::none();
    }
    py::list descriptions;
    for (py::handle spec : ClsAttr(kSpecTable).attr("values")()) {
        py::object dflt = spec.attr("optionDefault");
        py::dict kw;
        if (dflt.ptr() == Py_False) {
            kw["action"] = x.storeTrue;
        } else if (dflt.ptr() == Py_True) {
            kw["action"] = x.storeFalse;
        } else {
            kw["action"] = x.store;
        }
        kw["default"] = dflt;
        kw["help"] = spec.attr("optionHelp");
        py::object choices = spec.attr("optionChoices");
        if (!choices.is_none()) kw["choices"] = choices;
        descriptions.append(py::make_tuple(spec.attr("optionName"), kw));
    }
    // Imported (and the class built) before the creation lock was taken
    // (ImportArgParser below).
    py::object parserCls = keptWidth ? py::reinterpret_borrow<py::object>(g_argParserApi.IfBound()->ParserClass())
                                     : py::handle(g_argParserModule.load(std::memory_order_acquire)).attr("_CoreArgParser");
    py::object created = parserCls(x.prog, py::arg("argumentDefault_") = py::none(),
                                                               py::arg("bAddHelp_") = false,
                                                               py::arg("bExitOnError_") = false,
                                                               py::arg("formatterClass_") = HelpFormatterClass());
    if (!zeqkit::Truth(created.attr("isErrorFree"))) {
        rep.SetupFailure("FE_LCSF_008");
        return py::none();
    }
    for (py::handle d : descriptions) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(d);
        created.attr("AddArgument")(t[0], **py::reinterpret_borrow<py::dict>(t[1]));
    }
    py::object usage = created.attr("GetUsage")();
    py::object unsupported = ClsAttr(kUnsupported);
    if (!unsupported.is_none()) usage = x.tid094.attr("format")(usage, refs->space.attr("join")(unsupported));
    StoreClsAttr(kUsage, usage);
    StoreClsAttr(kParser, created);
    return created;
}

// Parses the words with the shared parser; none when that yields no result.
py::object ParseWords(const Texts& x, const py::list& words, Reports& rep) {
    py::object parser = StoredClsAttr(kParser);
    if (parser.is_none() || !zeqkit::Truth(parser.attr("isErrorFree"))) return py::none();
    py::object result = py::none();
    PyObject* pendingBase = nullptr;  // an exception not derived from Exception, raised again at the end
    try {
        result = parser.attr("Parse")(words);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) {
            rep.UserError("UE_00190", x.tid092.attr("format")(e.value()));
        } else {
            e.restore();
            pendingBase = PyErr_GetRaisedException();
        }
    }
    py::object optText = py::len(words) ? py::object(refs->space.attr("join")(words)) : refs->dash;
    bool ok = !result.is_none() && zeqkit::Truth(parser.attr("isErrorFree"));
    if (!ok) {
        py::object usage = ClsAttr(kUsage);
        py::object msg;
        if (zeqkit::Truth(parser.attr("isErrorFree"))) {
            msg = x.tid093.attr("format")(optText, usage);
        } else {
            msg = x.tid096.attr("format")(optText, parser.attr("errorMessage"), usage);
            parser.attr("ClearError")();
        }
        rep.UserError("UE_00191", msg);
        result = py::none();
    }
    if (pendingBase) {
        PyErr_SetRaisedException(pendingBase);
        throw py::error_already_set();
    }
    return result;
}

// The option words: stripped, up to the first word that begins with "#";
// none (after a report) when the options are not a list of texts.
py::object Normalise(const Texts& x, py::handle startOptions, Reports& rep) {
    py::list words;
    if (startOptions.is_none()) return words;
    if (!PyList_Check(startOptions.ptr())) {
        py::object typeName = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(startOptions.ptr()))).attr("__name__");
        rep.UserError("UE_00188", x.tid097.attr("format")(typeName));
        return py::none();
    }
    py::list given = py::reinterpret_borrow<py::list>(startOptions);
    for (py::handle e : given) {
        if (!PyUnicode_Check(e.ptr()) || py::len(e.attr("strip")()) == 0) {
            rep.UserError("UE_00189", x.tid098.attr("format")(given));
            return py::none();
        }
        py::object w = e.attr("strip")();
        if (zeqkit::Truth(w.attr("startswith")(refs->hash))) break;
        words.append(w);
    }
    return words;
}

// ---------------------------------------------------------------- classes

void DefineOptionID(py::module_& m, const py::object& fwIntEnum) {
    ClassBuilder b(m, "_EFwStartOptionID", py::make_tuple(fwIntEnum));
    for (std::size_t k = 0; k < kOptions; ++k) b.Attr(kOptionDefs[k].member, py::int_(k));
    refs->optionID.set(b.Build({zeqkit::StdAttr("enum", "unique")}));
}

void DefineSpec(py::module_& m) {
    ClassBuilder b(m, "_FwStartOptionSpec", py::tuple());
    b.Slots({"__n", "__h", "__d", "__bS", "__c"});
    b.Doc("Description of one start option: word, help text, default, support flag and choices.");
    b.Method(
        "__init__",
        [](py::handle self, py::object name_, py::object default_, py::object help_, py::object bSupported_) {
            self.attr("_FwStartOptionSpec__n") = name_;
            self.attr("_FwStartOptionSpec__h") = help_;
            self.attr("_FwStartOptionSpec__d") = default_;
            self.attr("_FwStartOptionSpec__bS") = bSupported_;
            self.attr("_FwStartOptionSpec__c") = py::none();
        },
        py::arg("self"), py::arg("name_"), py::arg("default_"), py::arg("help_"), py::arg("bSupported_") = true);
    b.Property(
        "isSupported", [](py::handle self) { return self.attr("_FwStartOptionSpec__bS"); },
        [](py::handle self, py::object v) { self.attr("_FwStartOptionSpec__bS") = v; }, py::arg("self"),
        py::arg("bSupported_"));
    b.Property("optionName", [](py::handle self) { return self.attr("_FwStartOptionSpec__n"); });
    b.Property("optionHelp", [](py::handle self) { return self.attr("_FwStartOptionSpec__h"); });
    b.Property("optionDefault", [](py::handle self) { return self.attr("_FwStartOptionSpec__d"); });
    b.Property(
        "optionChoices", [](py::handle self) { return self.attr("_FwStartOptionSpec__c"); },
        [](py::handle self, py::object v) { self.attr("_FwStartOptionSpec__c") = v; }, py::arg("self"),
        py::arg("choices_"));
    refs->specCls.set(b.Build());
}

bool IsInvalid(py::handle self) { return self.attr(kPns).is_none(); }

py::object Parsed(py::handle self, const char* dest) { return self.attr(kPns).attr(dest); }

py::object FwLogLevelWord(py::handle self) { return IsInvalid(self) ? py::object(py::none()) : Parsed(self, "fw_log_level"); }

bool IsFwLogLevelEnabled(py::handle self, py::handle level) {
    py::object decoded = refs->logLevel.attr("Decode")(FwLogLevelWord(self));
    if (decoded.is_none()) return false;
    return zeqkit::Truth(decoded.attr("IsEnclosing")(level));
}

bool IsSilentFwLogLevel(py::handle self) {
    if (IsInvalid(self)) return false;
    return !IsFwLogLevelEnabled(self, refs->logLevel.attr("eWarning"));
}

// ---------------------------------------------------------- help formatter

// The width argparse's own formatter takes when given none (the answer of
// shutil.get_terminal_size: a positive COLUMNS, else the columns of the
// terminal of sys.__stdout__, else 80), less 2. Read without shutil, which
// would load its archive modules into every start.
py::object DefaultHelpWidth() {
    py::object columns = py::int_(0);
    py::object os = zeqkit::Import("os");
    py::object text = os.attr("environ").attr("get")("COLUMNS");
    if (!text.is_none()) {
        try {
            columns = zeqkit::StdAttr("builtins", "int")(text);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    if (!zeqkit::Lt(py::int_(0), columns)) {
        py::object size;
        try {
            py::object out = zeqkit::StdAttr("sys", "__stdout__");
            size = os.attr("get_terminal_size")(out.attr("fileno")()).attr("columns");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
            size = py::int_(80);
        }
        columns = zeqkit::Truth(size) ? size : py::object(py::int_(80));
    }
    PyObject* width = PyNumber_Subtract(columns.ptr(), py::int_(2).ptr());
    if (!width) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(width);
}

// The help formatter of the shared parser: argparse's HelpFormatter with the
// same default width, taken by DefaultHelpWidth. Built on the first parser
// build (argparse is loaded by then) and kept for the process.
std::atomic<PyObject*> g_helpFormatter{nullptr};

py::object HelpFormatterClass() {
    PyObject* kept = g_helpFormatter.load(std::memory_order_acquire);
    if (kept) return py::reinterpret_borrow<py::object>(kept);
    py::object base = zeqkit::StdAttr("argparse", "HelpFormatter");
    py::module_ m = py::module_::import(py::str(refs->cls.get().attr("__module__")).cast<std::string>().c_str());
    ClassBuilder b(zeqkit::LateNamespace(m), "_StartOptionsHelpFormatter", py::make_tuple(base));
    b.Doc("The help formatter of the start options' parser.");
    b.Method(
        "__init__",
        [base](py::handle self, py::object prog, py::object indentIncrement, py::object maxHelpPosition,
               py::object width) {
            if (width.is_none())
                width = t_buildWidth ? py::reinterpret_borrow<py::object>(t_buildWidth) : DefaultHelpWidth();
            base.attr("__init__")(self, prog, indentIncrement, maxHelpPosition, width);
        },
        py::arg("self"), py::arg("prog"), py::arg("indent_increment") = 2, py::arg("max_help_position") = 24,
        py::arg("width") = py::none());
    return zeqkit::KeepFirst(g_helpFormatter, b.Build());
}

// Construction; answers whether the object is set up (else it gives up).
// The argument parser's module, its parser class (built on the class's
// first read) and the formatter: imported and built on the first parser
// build, before the creation lock is taken.
py::handle ArgParserModule() {
    PyObject* mod = zeqkit::LateModule(g_argParserModule, zeqkit::capi::kCoreArgParserModule);
    if (!mod || !g_argParserApi.Get()) throw py::error_already_set();
    return mod;
}

// The parser class the build will take: the module's own once a
// construction answered without the parser, else what the module shows.
void ImportArgParser() {
    py::handle mod = ArgParserModule();
    if (g_keptWidth.load(std::memory_order_acquire)) {
        if (!g_argParserApi.IfBound()->ParserClass()) throw py::error_already_set();
    } else {
        (void)mod.attr("_CoreArgParser");
    }
    HelpFormatterClass();
}

// ------------------------------------------------ the answer without parser

// Whether the option words are none or an empty list (of the list type
// itself, whose length and walk are the interpreter's own).
bool NoWords(py::handle startOptions) {
    return startOptions.is_none() || (PyList_CheckExact(startOptions.ptr()) && PyList_GET_SIZE(startOptions.ptr()) == 0);
}

bool IsText(py::handle v, const char* text) {
    return PyUnicode_CheckExact(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// What argparse would name the value of option word w: "--fw-log-level"
// gives "fw_log_level". None where w is not a plain long option ("--"
// followed by letters, digits and inner dashes), the only form answered
// without the parser.
py::object PlainDest(py::handle w) {
    if (!PyUnicode_CheckExact(w.ptr())) return py::none();
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(w.ptr(), &n);
    if (!u) throw py::error_already_set();
    if (n < 3 || u[0] != '-' || u[1] != '-' || u[2] == '-' || u[n - 1] == '-') return py::none();
    std::string dest;
    for (Py_ssize_t i = 2; i < n; ++i) {
        const char c = u[i];
        if (c == '-') {
            dest.push_back('_');
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            dest.push_back(c);
        } else {
            return py::none();
        }
    }
    return py::str(dest);
}

// Whether a construction may answer without building the parser (taken
// before the creation lock): no option words, a program name, argparse's
// own action names, plain distinct option words, and the parser's module
// still without its parser class in its namespace (not read, not replaced).
bool AnswerWithoutParser(const Texts& x, py::handle startOptions) {
    if (!NoWords(startOptions) || x.prog.is_none()) return false;
    if (!IsText(x.store, "store") || !IsText(x.storeTrue, "store_true") || !IsText(x.storeFalse, "store_false"))
        return false;
    py::handle mod = ArgParserModule();
    PyObject* cls = nullptr;
    const int has = PyDict_GetItemStringRef(PyModule_GetDict(mod.ptr()), "_CoreArgParser", &cls);
    Py_XDECREF(cls);
    if (has < 0) throw py::error_already_set();
    return has == 0;
}

// The parse result of no option words, as argparse gives it: a new
// _ParsedNamespace holding each option's default under its destination, in
// table order. None where a record of the table is not of the plain form or
// two share a destination (then the parser decides). Called with the
// creation lock held; runs no code of the program's but the records' reads.
py::object DefaultsResult() {
    py::object table = ClsAttr(kSpecTable);
    if (!PyDict_CheckExact(table.ptr())) return py::none();
    py::object ns = py::handle(g_argParserApi.IfBound()->NamespaceClass())();
    py::dict seen;
    for (py::handle spec : py::reinterpret_borrow<py::dict>(table).attr("values")()) {
        py::object dest = PlainDest(spec.attr("optionName"));
        if (dest.is_none() || seen.contains(dest)) return py::none();
        seen[dest] = py::none();
        ns.attr(dest) = spec.attr("optionDefault");
    }
    return ns;
}

// Builds the parser that a construction left to later (the first read of
// __PARSER or __USAGE while it is pending); its failures are reported as
// the construction would have reported them.
void BuildPendingParser() {
    const Texts x = FetchTexts();
    ImportArgParser();
    Reports rep;
    {
        CreationHold hold;
        if (g_parserPending.load(std::memory_order_acquire)) (void)BuildParser(x, rep);
    }
    rep.Emit();
}

// The answer of __PARSER and __USAGE: a read builds the pending parser and
// answers the kept value; none before the build.
PyObject* AnswerKept(const void* slot) {
    return zeqkit::Guard([&]() -> PyObject* {
        if (g_parserPending.load(std::memory_order_acquire)) BuildPendingParser();
        PyObject* v = static_cast<const std::atomic<PyObject*>*>(slot)->load(std::memory_order_acquire);
        return Py_NewRef(v ? v : Py_None);
    });
}

py::object NewKeptAttr(std::atomic<PyObject*>& slot) {
    PyObject* a = zeqkit::NewClassValue(g_valueType, &AnswerKept, &slot);
    if (!a) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(a);
}

bool Construct(py::handle self, py::handle startupPolicy, py::handle startOptions, Reports& rep) {
    const Texts x = FetchTexts();
    bool withoutParser = StoredClsAttr(kParser).is_none() && AnswerWithoutParser(x, startOptions);
    // The usage text's width of this moment, for the build left to later.
    py::object width = withoutParser && !g_keptWidth.load(std::memory_order_acquire) ? DefaultHelpWidth() : py::object();
    for (;;) {
        if (StoredClsAttr(kParser).is_none() && !withoutParser) ImportArgParser();
        CreationHold hold;
        if (StoredClsAttr(kParser).is_none()) {
            if (GetOptionsSpecTable(x, startupPolicy, rep).is_none()) return false;
            if (withoutParser) {
                py::object result = DefaultsResult();
                // A table the parser must judge: the lock is given back, the
                // parser's module loaded, and the step taken again.
                if (result.is_none()) {
                    withoutParser = false;
                    continue;
                }
                if (width) (void)zeqkit::KeepFirst(g_keptWidth, width);
                g_parserPending.store(true, std::memory_order_release);
                self.attr(kAo) = py::list();
                self.attr(kPns) = result;
                return true;
            }
            if (BuildParser(x, rep).is_none()) return false;
        }
        py::object words = Normalise(x, startOptions, rep);
        if (words.is_none()) return false;
        py::object result = ParseWords(x, py::reinterpret_borrow<py::list>(words), rep);
        if (result.is_none()) return false;
        self.attr(kAo) = words;
        self.attr(kPns) = result;
        return true;
    }
}

void DefineOptions(py::module_& m) {
    ClassBuilder b(m, "_SvcOptionsImpl", py::make_tuple(refs->protBase));
    b.Doc("Start options of one framework start, parsed and validated.");
    b.Slots({"__ao", "__pns"});
    for (const char* n : {"__ALL_OPT_NAME_TABLE", "__ALL_OPT_SPEC_TABLE", "__ALL_OPT_UNSUPPORTED"}) b.Attr(n, py::none());
    b.Attr("__USAGE", NewKeptAttr(g_usage));
    b.Attr("__PARSER", NewKeptAttr(g_parser));
    refs->cls = b.handle();

    b.Method(
        "__init__",
        [](py::handle self, py::object ppass_, py::object startupPolicy_, py::object startOptions_) {
            // A repeated construction leaves the live object as it is.
            if (!zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")).is_none()) return;
            self.attr(kAo) = py::none();
            self.attr(kPns) = py::none();
            refs->protBase.attr("__init__")(self, ppass_);
            if (zeqkit::Truth(zeqkit::LookUp(self, ZEQ_NAME("_bCleanedUp")))) return;  // refused pass
            Reports rep;
            bool ok = false;
            try {
                ok = Construct(self, startupPolicy_, startOptions_, rep);
            } catch (py::error_already_set& e) {
                // An exception that is not an Exception leaves the parse; the
                // reports made so far still go out first.
                e.restore();
                {
                    zeqkit::PendingException pending;
                    try {
                        rep.Emit();
                    } catch (py::error_already_set& e2) {
                        e2.discard_as_unraisable("start options report");
                    }
                }
                throw py::error_already_set();
            }
            rep.Emit();
            if (!ok) self.attr("CleanUpByOwnerRequest")(ppass_);
        },
        py::arg("self"), py::arg("ppass_"), py::arg("startupPolicy_"), py::arg("startOptions_"));
    b.Static("_GetUsage", []() { return ClsAttr(kUsage); });
    b.Static("_GetUnsupportedOptionsNameList", []() { return ClsAttr(kUnsupported); });
    b.Property("_isValid", [](py::handle self) { return !IsInvalid(self); });
    auto parsedFlag = [](const char* dest) {
        return [dest](py::handle self) -> py::object {
            return IsInvalid(self) ? py::object(py::bool_(false)) : Parsed(self, dest);
        };
    };
    b.Property("_isLogTimestampDisabled", parsedFlag("disable_log_timestamp"));
    b.Property("_isLogHighlightingDisabled", parsedFlag("disable_log_highlighting"));
    b.Property("_isLogCallstackDisabled", parsedFlag("disable_log_callstack"));
    b.Property("_isSuppressStartPreambleEnabled", [](py::handle self) -> py::object {
        if (IsInvalid(self)) return py::bool_(false);
        if (IsSilentFwLogLevel(self)) return py::bool_(true);
        return Parsed(self, "suppress_start_preamble");
    });
    b.Property("_isUserSuppressFwWarningsEnabled", [](py::handle) { return false; });
    b.Property("_userLogLevel", [](py::handle self) -> py::object {
        return IsInvalid(self) ? py::object(py::none()) : Parsed(self, "log_level");
    });
    b.Property("_fwLogLevel", [](py::handle self) { return FwLogLevelWord(self); });
    b.Property("_isReleaseModeEnabled", [](py::handle) { return true; });
    b.Property("_fwStartOptionsList", [](py::handle self) { return self.attr(kAo); });
    b.Method("_IsSilentFwLogLevel", [](py::handle self) { return IsSilentFwLogLevel(self); });
    b.Method(
        "_IsFwLogLevelEnabled", [](py::handle self, py::object loglevl_) { return IsFwLogLevelEnabled(self, loglevl_); },
        py::arg("self"), py::arg("loglevl_"));
    b.Method("_ToString", [](py::handle self) -> py::object {
        return IsInvalid(self) ? py::object(py::none()) : refs->strEmpty;
    });
    b.Method("_CleanUpByOwnerRequest", [](py::handle self) {
        py::object ao = self.attr(kAo);
        if (!ao.is_none()) ao.attr("clear")();
        self.attr(kAo) = py::none();
        self.attr(kPns) = py::none();
    });
    b.Property("__isInvalid", [](py::handle self) { return IsInvalid(self); });
    b.Static(
        "__GetOptionSpec",
        [](py::object optID_) -> py::object {
            py::object table = refs->cls.get().attr("_SvcOptionsImpl__GetOptionsSpecTable")();
            if (table.is_none()) return py::none();
            py::object key = optID_.attr("value");
            if (!table.contains(key)) return py::none();
            return table[key];
        },
        py::arg("optID_"));
    b.Static(
        "__GetOptionsSpecTable",
        [](py::object startupPolicy_) {
            const Texts x = FetchTexts();
            Reports rep;
            py::object table;
            {
                CreationHold hold;
                table = GetOptionsSpecTable(x, startupPolicy_, rep);
            }
            rep.Emit();
            return table;
        },
        py::arg("startupPolicy_") = py::none());
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(svcoptionsimpl, m) {
    m.doc() = "Start options of the framework.";
    Refs& r = refs.Create();
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = r.vlogport;
    const py::object fwIntEnum = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum");
    py::object cd = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    r.strEmpty = cd.attr("_STR_EMPTY");
    r.hash = cd.attr("_CHAR_SIGN_HASH");
    r.dash = cd.attr("_CHAR_SIGN_DASH");
    r.space = cd.attr("_CHAR_SIGN_SPACE");
    r.protBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_ProtAbsSlotsObject");
    r.errorCodes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.texts.Load();
    m.attr("_CoreTDbEngine") = r.texts.Engine();
    r.textIDs = r.texts.Ids();
    m.attr("_ECoreTextID") = r.textIDs;
    r.logLevel = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_ELogLevel");
    r.failures.Bind(zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifexstate", "_LcFailure"), r.errorCodes);
    r.policyCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.config.corestartuppolicy", "_CoreStartupPolicy");

    g_valueType = zeqkit::NewClassValueType(m.ptr(), "zeqkitrte._vexa._rfw.fwssys.fwcore.config.svcoptionsimpl._ClassValue");
    if (!g_valueType) throw py::error_already_set();

    DefineOptionID(m, fwIntEnum);
    DefineSpec(m);
    DefineOptions(m);
}
