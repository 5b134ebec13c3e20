// Log sinks: the outlets that redirected log lines are written to. Each sink
// keeps its own bounded buffer of log records (a deque with a maximum
// length); its owner hands it records with AddLR and writes them out with
// Flush, which answers the type of the last error or fatal record written.
//
// This module holds the sink base and the console sink. The console sink
// prints through the interpreter's standard output (sys.stdout), so that
// whatever the application installed there receives the lines.
//
// The sinks take no lock: their owners serialise every operation on one
// sink (the courier under its lock, the redirection service under its own).
// The courier prints every line of the console state through FlushOne of
// the function table published as _CAPI.
#include <zeqkit/fastcall.hpp>
#include <zeqkit/logrd_capi.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::Truth;
using zeqkit::Intern;
using zeqkit::Keep;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Ref;
using zeqkit::StdAttr;

namespace {

constexpr int kDefaultCapacity = 1000;

struct Globals {
    const zeqkit::logrd::LogItemApi* item = nullptr;
    PyObject* deque = nullptr;       // collections.deque
    PyObject* sys = nullptr;         // the sys module
    PyObject* sinkBase = nullptr;    // _LogSinkBase
    PyObject* consoleSink = nullptr; // _ConsoleSink
    PyObject* sStdout = nullptr;
    PyObject* sWrite = nullptr;
    PyObject* sCap = nullptr;  // _LogSinkBase__c
    PyObject* sBuf = nullptr;  // _LogSinkBase__d
    PyObject* sHL = nullptr;   // _ConsoleSink__bH
    PyObject* sFlushLR = nullptr;
    PyObject* sFlush = nullptr;
    PyObject* sColorText = nullptr;
    PyObject* sEmpty = nullptr;
    PyObject* sNewline = nullptr;
};
Globals g;

[[noreturn]] void Throw() { throw py::error_already_set(); }

py::object Steal(PyObject* p) {
    if (!p) Throw();
    return py::reinterpret_steal<py::object>(p);
}

py::object GetAttr(py::handle o, PyObject* name) { return Steal(PyObject_GetAttr(o.ptr(), name)); }

bool IsErrorType(py::handle t) {
    const int r = g.item->IsErrorType(t.ptr());
    if (r < 0) Throw();
    return r == 1;
}

// ----------------------------------------------------------- console output

// One line on the interpreter's standard output, as print() writes it: the
// text of msg followed by LF. A standard output of None writes nothing.
void PrintLine(py::handle msg) {
    PyObject* out = PyObject_GetAttr(g.sys, g.sStdout);
    if (!out) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) Throw();
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        Throw();
    }
    py::object file = py::reinterpret_steal<py::object>(out);
    if (file.is_none()) return;
    py::object text = Steal(PyObject_Str(msg.ptr()));
    // One write per line keeps lines whole when other writers share the stream.
    py::object line = Steal(PyUnicode_Concat(text.ptr(), g.sNewline));
    Ref res(PyObject_CallMethodOneArg(file.ptr(), g.sWrite, line.ptr()));
    if (!res) Throw();
}

// The text wrapped in the colour's escape sequence (and the reset sequence
// after it unless the colour is END or bAddEnd_ is false).
py::object ColorText(py::object txt_, py::object color_, py::object bAddEnd_) {
    py::object cc = color_.attr("code");
    if (cc.is_none()) return txt_;
    py::object res = Steal(PyObject_Format(cc.ptr(), g.sEmpty));
    res = Steal(PyUnicode_Concat(res.ptr(), Steal(PyObject_Format(txt_.ptr(), g.sEmpty)).ptr()));
    if (!Truth(color_.attr("isEnd")) && Truth(bAddEnd_))
        res = Steal(PyUnicode_Concat(res.ptr(), g.item->endSequence));
    return res;
}

// _FlushLR of the console sink: prints the record, coloured when the sink
// highlights and the record's colour is a colour. An AttributeError of the
// write is ignored; the record always counts as written.
bool ConsoleFlushLR(py::handle self, py::handle logRec_) {
    py::object msg = Steal(g.item->RecToStr(logRec_.ptr()));
    if (Truth(GetAttr(self, g.sHL))) {
        py::object color = Steal(g.item->RecColor(logRec_.ptr()));
        const int isColor = g.item->IsColor(color.ptr());
        if (isColor < 0) Throw();
        if (isColor) {
            if (PyObject* seq = g.item->ColorSequence(color.ptr())) {
                py::object s = Steal(PyUnicode_Concat(seq, Steal(PyObject_Format(msg.ptr(), g.sEmpty)).ptr()));
                msg = Steal(PyUnicode_Concat(s.ptr(), g.item->endSequence));
            } else {
                msg = GetAttr(self, g.sColorText)(msg, color);
            }
        }
    }
    try {
        PrintLine(msg);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    return true;
}

// The sink's own writer: the console sink's natively when the sink is
// exactly a console sink, otherwise whatever _FlushLR the sink's class has.
bool CallFlushLR(py::handle self, py::handle rec) {
    if (Py_IS_TYPE(self.ptr(), reinterpret_cast<PyTypeObject*>(g.consoleSink))) return ConsoleFlushLR(self, rec);
    return Truth(GetAttr(self, g.sFlushLR)(rec));
}

// -------------------------------------------------------------- sink base

bool IsInvalid(py::handle self) { return GetAttr(self, g.sBuf).is_none(); }

void BaseInit(py::handle self, py::object capacity_) {
    self.attr(py::handle(g.sCap)) = capacity_;
    self.attr(py::handle(g.sBuf)) = py::reinterpret_borrow<py::object>(g.deque)(py::arg("maxlen") = capacity_);
}

void BaseCleanUp(py::handle self) {
    py::object d = GetAttr(self, g.sBuf);
    if (d.is_none()) return;
    d.attr("clear")();
    self.attr(py::handle(g.sBuf)) = py::none();
    self.attr(py::handle(g.sCap)) = py::none();
}

void AddLR(py::handle self, py::handle logRec_) {
    py::object d = GetAttr(self, g.sBuf);
    if (d.is_none()) return;
    py::object text = Steal(g.item->RecToStr(logRec_.ptr()));
    py::object color = Steal(g.item->RecColor(logRec_.ptr()));
    py::object type = Steal(g.item->RecType(logRec_.ptr()));
    py::object copy = Steal(g.item->New(text.ptr(), color.ptr(), type.ptr()));
    d.attr("append")(copy);
}

py::object Flush(py::handle self, py::object backlog_) {
    py::object res = py::reinterpret_borrow<py::object>(g.item->typeFree);
    py::object d = GetAttr(self, g.sBuf);
    if (d.is_none()) return res;
    if (backlog_.is_none()) {
        // Take the buffer: later records go into the emptied one.
        backlog_ = Steal(PySequence_List(d.ptr()));
        d.attr("clear")();
    }
    if (PyList_Check(backlog_.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(backlog_.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object r = Steal(PySequence_GetItem(backlog_.ptr(), i));
            py::object rt = Steal(g.item->RecType(r.ptr()));
            if (IsErrorType(rt)) res = rt;
            if (!CallFlushLR(self, r)) {
                // Keep the failed record and all later ones for a later flush.
                py::object rest = Steal(PySequence_GetSlice(backlog_.ptr(), i, PY_SSIZE_T_MAX));
                self.attr(py::handle(g.sBuf)) =
                    py::reinterpret_borrow<py::object>(g.deque)(rest, py::arg("maxlen") = GetAttr(self, g.sCap));
                return res;
            }
        }
        return res;
    }
    CallFlushLR(self, backlog_);
    py::object rt = Steal(g.item->RecType(backlog_.ptr()));
    if (IsErrorType(rt)) res = rt;
    return res;
}

void DefineSinkBase(py::module_& m) {
    ClassBuilder b(m, "_LogSinkBase", py::tuple());
    b.Slots({"__c", "__d"});
    b.Method("__init__", &BaseInit, py::arg("self"), py::arg("capacity_") = kDefaultCapacity);
    b.Property("isValidSink", [](py::handle self) { return self.attr("_IsValidSink")(); });
    b.Property("isActiveSink", [](py::handle self) { return self.attr("_IsValidSink")(); });
    b.Property("isHighLightingEnabled", [](py::handle) { return false; });
    b.Method("_IsValidSink", [](py::handle self) { return !IsInvalid(self); });
    b.Method("_FlushLR", [](py::handle, py::handle) { return false; }, py::arg("self"), py::arg("logRec_"));
    b.Method("_CleanUp", &BaseCleanUp);
    b.Property("capacity", [](py::handle self) { return GetAttr(self, g.sCap); });
    b.Method("AddLR", &AddLR, py::arg("self"), py::arg("logRec_"));
    b.Method("Flush", &Flush, py::arg("self"), py::arg("backlog_") = py::none());
    b.Static("_ColorText", &ColorText, py::arg("txt_"), py::arg("color_"), py::arg("bAddEnd_") = true);
    b.Property("__isInvalid", [](py::handle self) { return IsInvalid(self); });
    g.sinkBase = Keep(b.Build());
}

// ----------------------------------------------------------- console sink

// A method marked as an override.
py::object Override(py::module_& m, py::cpp_function fn) {
    return m.attr("override")(zeqkit::AsMethod(fn));
}

void DefineConsoleSink(py::module_& m) {
    ClassBuilder b(m, "_ConsoleSink", py::make_tuple(py::handle(g.sinkBase)));
    b.Slots({"__bH"});
    b.Method(
        "__init__",
        [](py::handle self, py::object bHLEnabled_) {
            py::reinterpret_borrow<py::object>(g.sinkBase).attr("__init__")(self);
            self.attr(py::handle(g.sHL)) = bHLEnabled_;
        },
        py::arg("self"), py::arg("bHLEnabled_") = true);
    b.Property("isHighLightingEnabled", [](py::handle self) { return GetAttr(self, g.sHL); });
    b.Attr("_FlushLR", Override(m, py::cpp_function(&ConsoleFlushLR, py::name("_FlushLR"), py::arg("self"),
                                                    py::arg("logRec_"))));
    b.Attr("_CleanUp", Override(m, py::cpp_function(
                                       [](py::handle self) {
                                           if (!Truth(self.attr("isValidSink"))) return;
                                           self.attr(py::handle(g.sHL)) = py::none();
                                           BaseCleanUp(self);
                                       },
                                       py::name("_CleanUp"))));
    g.consoleSink = Keep(b.Build());
}

// --------------------------------------------------- native function table

// Flush of one record on a sink, result dropped.
int FlushOne(PyObject* sink, PyObject* rec) {
    try {
        py::handle self(sink), r(rec);
        if (Py_IS_TYPE(sink, reinterpret_cast<PyTypeObject*>(g.consoleSink))) {
            if (IsInvalid(self)) return 0;
            ConsoleFlushLR(self, r);
            IsErrorType(Steal(g.item->RecType(rec)));
            return 0;
        }
        GetAttr(self, g.sFlush)(r);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

zeqkit::logrd::OutletsApi g_api{};

void PublishApi(py::module_& m) {
    g_api.version = zeqkit::logrd::kOutletsApiVersion;
    g_api.consoleSinkType = g.consoleSink;
    g_api.FlushOne = FlushOne;
    zeqkit::logrd::PublishApi(m.ptr(), &g_api, zeqkit::logrd::kOutletsApiName);
}

}  // namespace

PYBIND11_MODULE(rdoutlets, m, py::mod_gil_not_used()) {
    m.doc() = "Log sinks of log redirection: the sink base and the console sink.";
    g.sStdout = Intern("stdout");
    g.sWrite = Intern("write");
    g.sCap = Intern("_LogSinkBase__c");
    g.sBuf = Intern("_LogSinkBase__d");
    g.sHL = Intern("_ConsoleSink__bH");
    g.sFlushLR = Intern("_FlushLR");
    g.sFlush = Intern("Flush");
    g.sColorText = Intern("_ColorText");
    g.sEmpty = Intern("");
    g.sNewline = Intern("\n");
    g.sys = Keep(py::module_::import("sys"));
    g.deque = Keep(StdAttr("collections", "deque"));

    py::module_ item = py::module_::import("_rfw.fwssys.fwcore.logrd.logitem");
    g.item = zeqkit::logrd::ImportApi<zeqkit::logrd::LogItemApi>(
        "_rfw.fwssys.fwcore.logrd.logitem", zeqkit::logrd::kLogItemApiName, zeqkit::logrd::kLogItemApiVersion);
    if (!g.item) throw py::error_already_set();
    m.attr("_ELRType") = item.attr("_ELRType");
    m.attr("_EColorCode") = item.attr("_EColorCode");
    m.attr("_LogItem") = item.attr("_LogItem");
    m.attr("override") = py::module_::import("_rfw.fwssys.fwcore.types.commontypes").attr("override");

    DefineSinkBase(m);
    DefineConsoleSink(m);
    PublishApi(m);
}
