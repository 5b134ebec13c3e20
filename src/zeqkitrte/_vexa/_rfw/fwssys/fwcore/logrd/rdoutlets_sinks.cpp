// The concrete log sinks: the console, file and TCP sinks on the native
// sink base, with their fields kept in the native object.
#include "rdoutlets_int.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>

namespace rdoutlets {

using zeqkit::ClassBuilder;
using zeqkit::Keep;

// ------------------------------------------------------ the concrete sinks

// Fields exposed under their private names; the index travels as closure.
PyObject* GetFieldAttr(PyObject* self, void* closure) {
    return GetField(self, static_cast<Field>(reinterpret_cast<std::intptr_t>(closure)));
}
int SetFieldAttr(PyObject* self, PyObject* v, void* closure) {
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete a sink's field");
        return -1;
    }
    SetField(self, static_cast<Field>(reinterpret_cast<std::intptr_t>(closure)), v);
    return 0;
}
// The file sink's logger, with its bound info kept beside it. The info is
// looked up before the sink lock is taken (leaf); the old values are
// released after it.
int SetLoggerAttr(PyObject* self, PyObject* v, void*) {
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete a sink's field");
        return -1;
    }
    Ref info;
    if (v != Py_None) {
        info = Ref(PyObject_GetAttr(v, refs->sInfo));
        if (!info) PyErr_Clear();  // looked up again when a record is written
    }
    PyObject *oldL, *oldI;
    {
        zeqkit::PyMutexGuard lock(S(self)->lock);
        SinkObject* s = S(self);
        oldL = s->f[kLogger];
        oldI = s->f[kLoggerInfo];
        s->f[kLogger] = Py_NewRef(v);
        s->f[kLoggerInfo] = info.release();
    }
    Py_XDECREF(oldL);
    Py_XDECREF(oldI);
    return 0;
}

// Whether v may be the TCP sink's endpoint: None, a _TCPEndpoint, or an
// object with every member the sink uses of one. 0, or -1 with the error set
// (a TypeError for anything else).
int CheckEndpoint(PyObject* v) {
    if (v == Py_None) return 0;
    PyObject* endpointType = zeqkit::LateAttr(refs->endpointType, "_rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint", "_TCPEndpoint");
    if (!endpointType) return -1;
    const int isEndpoint = PyObject_IsInstance(v, endpointType);
    if (isEndpoint != 0) return isEndpoint < 0 ? -1 : 0;
    for (PyObject* name : refs->endpointMembers) {
        const int has = PyObject_HasAttrWithError(v, name);
        if (has < 0) return -1;
        if (!has) {
            PyErr_Format(PyExc_TypeError,
                         "a TCP sink takes a TCP endpoint (a _TCPEndpoint, or an object with its members "
                         "_isConnected, _Send, _Close, _CleanUp, _ip, _port, _peerIP and _peerPort) or None, "
                         "not %s",
                         Py_TYPE(v)->tp_name);
            return -1;
        }
    }
    return 0;
}

// The TCP sink's endpoint field: only what CheckEndpoint takes.
int SetEndpointAttr(PyObject* self, PyObject* v, void* closure) {
    if (v && CheckEndpoint(v) < 0) return -1;
    return SetFieldAttr(self, v, closure);
}

PyGetSetDef kConsoleFields[] = {
    {"_ConsoleSink__bH", GetFieldAttr, SetFieldAttr, nullptr, reinterpret_cast<void*>(kHL)},
};
PyGetSetDef kFileFields[] = {
    {"_FileSink__l", GetFieldAttr, SetLoggerAttr, nullptr, reinterpret_cast<void*>(kLogger)},
};
PyGetSetDef kTcpFields[] = {
    {"_TCPSink__s", GetFieldAttr, SetEndpointAttr, nullptr, reinterpret_cast<void*>(kEndpoint)},
    {"_TCPSink__t", GetFieldAttr, SetFieldAttr, nullptr, reinterpret_cast<void*>(kTerminator)},
};

template <std::size_t N>
void AddFields(const py::object& cls, PyGetSetDef (&defs)[N]) {
    for (PyGetSetDef& d : defs) zeqkit::AddGetSet(cls, &d);
}

// A method of a concrete sink marked as an override.
template <typename F>
py::object Override(const char* name, F&& fn) {
    py::object f = zeqkit::Function(name, std::forward<F>(fn));
    return py::reinterpret_borrow<py::object>(refs->override)(zeqkit::AsMethod(f));
}

void InitBase(py::handle self) {
    PyObject* empty = PyTuple_New(0);
    if (!empty) throw py::error_already_set();
    const int r = SinkInit(self.ptr(), empty, nullptr);
    Py_DECREF(empty);
    if (r < 0) throw py::error_already_set();
}

py::object Checked(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// _FlushLR of the concrete sinks, callable on their own: one record.
py::object FlushLROne(py::handle self, py::handle rec, Kind k) {
    Rec r;
    if (!RecOf(rec.ptr(), r)) throw py::error_already_set();
    FlushCtx ctx;
    const int w = WriteRec(self.ptr(), k, r, rec.ptr(), ctx);
    Release(r);
    if (w < 0) throw py::error_already_set();
    return py::bool_(w > 0);
}

py::object DefineConcrete(py::module_& m, const char* name, std::initializer_list<const char*> slots,
                          const std::function<void(ClassBuilder&)>& fill) {
    ClassBuilder b(m, name, py::make_tuple(py::handle(reinterpret_cast<PyObject*>(refs->baseType))));
    b.Slots({});
    fill(b);
    py::object cls = b.Build();
    py::list l;
    for (const char* s : slots) l.append(s);
    cls.attr("__slots__") = py::tuple(l);
    return cls;
}

void DefineConsoleSink(py::module_& m) {
    py::object cls = DefineConcrete(m, "_ConsoleSink", {"__bH"}, [](ClassBuilder& b) {
        b.Method(
            "__init__",
            [](py::handle self, py::object bHLEnabled_) {
                InitBase(self);
                SetField(self.ptr(), kHL, bHLEnabled_.ptr());
            },
            py::arg("self"), py::arg("bHLEnabled_") = true);
        b.Property("isHighLightingEnabled", [](py::handle self) { return Checked(GetField(self.ptr(), kHL)); });
        b.Attr("_FlushLR", Override("_FlushLR", [](py::handle self, py::handle logRec_) {
                   return FlushLROne(self, logRec_, Kind::kConsole);
               }));
        b.Attr("_CleanUp", Override("_CleanUp", [](py::handle self) {
                   if (!zeqkit::Truth(self.attr(py::handle(refs->sIsValidSink)))) return;
                   SetField(self.ptr(), kHL, Py_None);
                   BaseCleanUp(self.ptr());
               }));
    });
    AddFields(cls, kConsoleFields);
    refs->consoleType = reinterpret_cast<PyTypeObject*>(Keep(cls));
}

bool FileValid(py::handle self) {
    if (!IsValid(self.ptr())) return false;
    return !Checked(GetField(self.ptr(), kLogger)).is_none();
}

void DefineFileSink(py::module_& m) {
    py::object cls = DefineConcrete(m, "_FileSink", {"__l"}, [](ClassBuilder& b) {
        b.Method(
            "__init__",
            [](py::handle self, py::object pyLogger_) {
                InitBase(self);
                if (SetLoggerAttr(self.ptr(), pyLogger_.ptr(), nullptr) < 0) throw py::error_already_set();
            },
            py::arg("self"), py::arg("pyLogger_"));
        b.Property("isValidSink", [](py::handle self) {
            if (Py_TYPE(self.ptr()) == refs->fileType) return FileValid(self);
            if (!zeqkit::Truth(Checked(PyObject_CallMethodNoArgs(self.ptr(), refs->sIsValidSinkFn)))) return false;
            return !Checked(GetField(self.ptr(), kLogger)).is_none();
        });
        b.Attr("_FlushLR", Override("_FlushLR", [](py::handle self, py::handle logRec_) -> py::object {
                   if (!zeqkit::Truth(self.attr(py::handle(refs->sIsValidSink)))) return py::bool_(false);
                   return FlushLROne(self, logRec_, Kind::kFile);
               }));
        b.Attr("_CleanUp", Override("_CleanUp", [](py::handle self) {
                   if (!zeqkit::Truth(self.attr(py::handle(refs->sIsValidSink)))) return;
                   if (SetLoggerAttr(self.ptr(), Py_None, nullptr) < 0) throw py::error_already_set();
                   BaseCleanUp(self.ptr());
               }));
    });
    AddFields(cls, kFileFields);
    refs->fileType = reinterpret_cast<PyTypeObject*>(Keep(cls));
}

// The endpoint's property while the sink is active, else None.
py::object PeerField(py::handle self, const char* name) {
    if (!zeqkit::Truth(self.attr("isActiveSink"))) return py::none();
    return Checked(GetField(self.ptr(), kEndpoint)).attr(name);
}

void DefineTcpSink(py::module_& m) {
    py::object cls = DefineConcrete(m, "_TCPSink", {"__s", "__t"}, [](ClassBuilder& b) {
        b.Method(
            "__init__",
            [](py::handle self, py::object terminator_) {
                InitBase(self);
                SetField(self.ptr(), kEndpoint, Py_None);
                SetField(self.ptr(), kTerminator, terminator_.ptr());
            },
            py::arg("self"), py::arg("terminator_") = py::none());
        b.Property("isActiveSink", [](py::handle self) -> py::object {
            if (!zeqkit::Truth(self.attr(py::handle(refs->sIsValidSink)))) return py::bool_(false);
            py::object ep = Checked(GetField(self.ptr(), kEndpoint));
            if (ep.is_none()) return py::bool_(false);
            return ep.attr(py::handle(refs->sIsConnected));
        });
        b.Attr("_FlushLR", Override("_FlushLR", [](py::handle self, py::handle logRec_) -> py::object {
                   // A subclass answers for its activity through its own property.
                   if (Py_TYPE(self.ptr()) != refs->tcpType && !zeqkit::Truth(self.attr("isActiveSink")))
                       return py::bool_(false);
                   return FlushLROne(self, logRec_, Kind::kTcp);
               }));
        // Releases the endpoint held (closing it) and holds the one given,
        // its socket bounded by the line bound. Anything but an endpoint (or
        // None) is refused before the held one is touched.
        b.Method(
            "_SetSocket",
            [](py::handle self, py::object socket_) {
                if (CheckEndpoint(socket_.ptr()) < 0) throw py::error_already_set();
                py::object old = Checked(GetField(self.ptr(), kEndpoint));
                if (!old.is_none()) Checked(PyObject_CallMethodNoArgs(old.ptr(), refs->sCleanUp));
                if (!socket_.is_none()) BoundSocket(socket_.ptr(), refs->lineBound);
                SetField(self.ptr(), kEndpoint, socket_.ptr());
            },
            py::arg("self"), py::arg("socket_"));
        b.Property("_ip", [](py::handle self) { return PeerField(self, "_ip"); });
        b.Property("_port", [](py::handle self) { return PeerField(self, "_port"); });
        b.Property("_peerIP", [](py::handle self) { return PeerField(self, "_peerIP"); });
        b.Property("_peerPort", [](py::handle self) { return PeerField(self, "_peerPort"); });
        // The sink is cleaned up first; the endpoint's own clean-up comes
        // last, and its failure passes on with the sink already clean.
        b.Attr("_CleanUp", Override("_CleanUp", [](py::handle self) {
                   if (!zeqkit::Truth(self.attr(py::handle(refs->sIsValidSink)))) return;
                   py::object ep = Checked(GetField(self.ptr(), kEndpoint));
                   if (!ep.is_none()) {
                       SetField(self.ptr(), kEndpoint, Py_None);
                       SetField(self.ptr(), kTerminator, Py_None);
                   }
                   BaseCleanUp(self.ptr());
                   if (!ep.is_none()) Checked(PyObject_CallMethodNoArgs(ep.ptr(), refs->sCleanUp));
               }));
    });
    AddFields(cls, kTcpFields);
    refs->tcpType = reinterpret_cast<PyTypeObject*>(Keep(cls));
}

}  // namespace rdoutlets
