// The argument parser of the start options: _CoreArgParser specialises the
// standard library's argparse.ArgumentParser so that a parse error is counted
// and kept in the parser instead of ending the process, and _ParsedNamespace
// is the plain object that receives the parsed values.
//
// The parser is built and used on the start-up path only (the start options
// build one shared parser and parse with it under their own creation lock),
// so everything here is cold and written with the binding library. The
// parser class derives from argparse's class, so it is built on its first
// read (the module-level __getattr__), which imports argparse: loading the
// module imports neither argparse nor gettext.
#include <zeqkit/capi/coreargparser.hpp>
#include <zeqkit/cfunction.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;

namespace {

constexpr const char* kC = "_CoreArgParser__c";
constexpr const char* kM = "_CoreArgParser__m";
constexpr const char* kBX = "_CoreArgParser__bX";

struct Refs {
    py::object argumentError;  // argparse.ArgumentError (set by the parser class's build)
    py::object helpFormatter;  // argparse.HelpFormatter (likewise)
    py::object gettext;        // gettext.gettext (likewise)
    py::object sys;            // module sys (stderr and exit read at each use)
    py::object systemInfo;     // _SystemInfo
    py::object override_;      // the override marker
    ClassHandle nsCls;         // _ParsedNamespace
};
zeqkit::ModuleState<Refs> refs;

// The module's own parser class (its late entry), set by the init function.
zeqkit::LateHandle g_parserCls;

void CountError(py::handle self, py::object message) {
    self.attr(kC) = py::int_(py::int_(self.attr(kC)) + py::int_(1));
    self.attr(kM) = std::move(message);
}

void DefineNamespace(py::module_& m) {
    ClassBuilder b(m, "_ParsedNamespace", py::tuple());
    b.Doc("Receives the values the argument parser stores, one attribute per argument.");
    b.EmptyInit();
    b.Build();
    refs->nsCls.set(m.attr("_ParsedNamespace"));
}

// The parser class, built once on the first read of the module's
// _CoreArgParser (LateNames).
py::object MakeParser(py::module_& m) {
    py::object argparse = zeqkit::Import("argparse");
    refs->argumentError = argparse.attr("ArgumentError");
    refs->helpFormatter = argparse.attr("HelpFormatter");
    refs->gettext = zeqkit::StdAttr("gettext", "gettext");
    const py::object& override_ = refs->override_;
    py::object base = argparse.attr("ArgumentParser");
    ClassBuilder b(zeqkit::LateNamespace(m), "_CoreArgParser", py::make_tuple(base));
    b.Slots({"__c", "__m", "__bX"});
    b.Doc("Argument parser that records parse errors instead of ending the process.");
    const ClassHandle cls = b.handle();

    b.Method(
        "__init__",
        [cls](py::handle self, py::object prog_, py::object usage_, py::object description_, py::object epilog_,
              py::object parents_, py::object formatterClass_, py::object prefixChars_,
              py::object fromfilePrefixChars_, py::object argumentDefault_, py::object conflictHandler_,
              py::object bAddHelp_, py::object bAllowAbbrev_, py::object bExitOnError_) {
            self.attr(kC) = py::int_(0);
            self.attr(kM) = py::none();
            self.attr(kBX) = bExitOnError_;
            py::dict kw;
            kw["prog"] = prog_;
            kw["usage"] = usage_;
            kw["description"] = description_;
            kw["epilog"] = epilog_;
            kw["parents"] = parents_;
            kw["formatter_class"] = formatterClass_;
            kw["prefix_chars"] = prefixChars_;
            kw["fromfile_prefix_chars"] = fromfilePrefixChars_;
            kw["argument_default"] = argumentDefault_;
            kw["conflict_handler"] = conflictHandler_;
            kw["add_help"] = bAddHelp_;
            kw["allow_abbrev"] = bAllowAbbrev_;
            if (zeqkit::Truth(refs->systemInfo.attr("_IsPythonVersionCompatible")(3, 9))) {
                kw["exit_on_error"] = bExitOnError_;
            }
            py::object super = zeqkit::StdAttr("builtins", "super")(cls.get(), self);
            super.attr("__init__")(**kw);
        },
        py::arg("self"), py::arg("prog_") = py::none(), py::arg("usage_") = py::none(),
        py::arg("description_") = py::none(), py::arg("epilog_") = py::none(), py::arg("parents_") = py::list(),
        py::arg("formatterClass_") = refs->helpFormatter, py::arg("prefixChars_") = "-",
        py::arg("fromfilePrefixChars_") = py::none(), py::arg("argumentDefault_") = py::none(),
        py::arg("conflictHandler_") = "error", py::arg("bAddHelp_") = false, py::arg("bAllowAbbrev_") = false,
        py::arg("bExitOnError_") = false);

    b.Property("errorMessage", [](py::handle self) { return self.attr(kM); });
    b.Property("isErrorFree", [](py::handle self) {
        return py::bool_(zeqkit::Lt(self.attr(kC), py::int_(1)));
    });
    b.Method("AddArgument", [](py::handle self, py::args args_, py::kwargs kwargs_) {
        self.attr("add_argument")(*args_, **kwargs_);
    });
    b.Method(
        "Parse",
        [](py::handle self, py::object args_, py::object namespace_) {
            py::object target = namespace_.is_none() ? refs->nsCls.get()() : namespace_;
            try {
                target = self.attr("parse_args")(py::arg("args") = args_, py::arg("namespace") = target);
            } catch (py::error_already_set& e) {
                if (!e.matches(refs->argumentError)) throw;
                py::object text = py::str(e.value());
                CountError(self, text);
            }
            return target;
        },
        py::arg("self"), py::arg("args_") = py::none(), py::arg("namespace_") = py::none());
    b.Method("GetUsage", [](py::handle self) { return self.attr("format_usage")(); });
    b.Method("GetHelp", [](py::handle self) { return self.attr("format_help")(); });
    b.Method("ClearError", [](py::handle self) {
        self.attr(kC) = py::int_(0);
        self.attr(kM) = py::none();
    });

    py::object error = zeqkit::Function("error", [](py::handle self, py::object message) {
            py::dict fill;
            fill["prog"] = self.attr("prog");
            fill["message"] = message;
            py::object fmt = refs->gettext(py::str("%(prog)s: error: %(message)s\n"));
            py::object text = py::reinterpret_steal<py::object>(PyNumber_Remainder(fmt.ptr(), fill.ptr()));
            if (!text) throw py::error_already_set();
            CountError(self, text);
            if (zeqkit::Truth(self.attr(kBX))) {
                self.attr("print_usage")(refs->sys.attr("stderr"));
                self.attr("exit")(2, self.attr(kM));
                return;
            }
            PyErr_SetObject(PyExc_Exception, self.attr(kM).ptr());
            throw py::error_already_set();
        }, py::arg("self"), py::arg("message"));
    b.Attr("error", override_(zeqkit::AsMethod(error)));

    py::object exit = zeqkit::Function("exit", [](py::handle self, py::object status, py::object message) {
            if (zeqkit::Truth(message)) self.attr("_print_message")(message, refs->sys.attr("stderr"));
            if (zeqkit::Truth(self.attr(kBX))) refs->sys.attr("exit")(status);
        }, py::arg("self"), py::arg("status") = 0, py::arg("message") = py::none());
    b.Attr("exit", override_(zeqkit::AsMethod(exit)));

    return b.Build();
}

PyObject* ParserClassRef() {
    try {
        return g_parserCls.get().ptr();  // kept by the late entry for the process
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* NamespaceClassRef() { return refs->nsCls.get().ptr(); }

zeqkit::capi::CoreArgParserApi g_api = {zeqkit::capi::kCoreArgParserApiVersion, &ParserClassRef, &NamespaceClassRef};

}  // namespace

ZEQKIT_MODULE(coreargparser, m) {
    m.doc() = "Argument parser of the start options.";
    Refs& r = refs.Create();
    r.sys = zeqkit::Import("sys");
    py::module_ ct = py::module_::import("_rfw.fwssys.fwcore.types.commontypes");
    r.systemInfo = ct.attr("_SystemInfo");
    r.override_ = zeqkit::OverrideMarker();

    DefineNamespace(m);
    static constexpr zeqkit::LateName kLate[] = {{"_CoreArgParser", nullptr, nullptr, MakeParser}};
    g_parserCls = zeqkit::LateHandle(zeqkit::LateNames(m, kLate), "_CoreArgParser");
    if (zeqkit::PublishApi(m.ptr(), &g_api, zeqkit::capi::kCoreArgParserApiName) < 0) throw py::error_already_set();
}
