// TCP endpoints of the TCP log sink: IPv4 stream sockets of the standard
// library's socket module.
//
//   _IpAddress           (ip, port) named pair
//   _TCPEndpoint         one socket, its local address and, for an accepted
//                        connection, the peer's; sends one text line at a time
//   _TCPHostSocket       makes its own socket and binds it
//   _TCPListenerSocket   listens and accepts one peer per _Listen call
//
// Nothing here logs or raises an error of its own: outcomes are return
// values, or exception objects handed back to (or collected for) the caller.
// The one exception is a caller's mistake: an endpoint made from a socket
// that is no IPv4 stream socket (it has no (ip, port) addresses) is refused
// with a ValueError.
// Nothing here opens an outgoing connection and nothing is read from a peer.
//
// Sending is all or nothing from the caller's view: a line is handed to the
// connection as a whole (sendall) and the answer is True only when every
// byte was taken. A connected endpoint never blocks its sender for ever: a
// connection without a time-out of its own gets the send time-out
// _DEFAULT_SEND_TIMEOUT, and a send that runs into it fails. A closed
// connection no longer counts as connected. Clean-up closes the socket at
// once, so a bound port is free again when _CleanUp returns.
//
// Listening on every interface (0.0.0.0) is possible when asked for; the
// choice of address is the caller's.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>

namespace py = pybind11;
using zeqkit::IsInstance;
using zeqkit::Truth;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;

namespace {

constexpr const char* kFullName = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint";
constexpr int kMaxPort = 0xFFFF;
constexpr double kSendTimeout = 5.0;

struct Refs {
    py::object ipAddress;
    py::object NOLE, CRLF, CR, LF, UTF8;
    ClassHandle endpoint, hostSocket, listener;
};
zeqkit::ModuleState<Refs> refs;

// IPv4Address of the standard library's ipaddress module: only the making of
// a host socket needs it (a cold path), so the module is imported by the
// first call that does, or by the first read of the module attribute of that
// name, once.
std::atomic<PyObject*> g_ipaddress{nullptr};

py::object IPv4Address() {
    PyObject* mod = zeqkit::LateModule(g_ipaddress, "ipaddress");
    if (!mod) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(mod).attr("IPv4Address");
}

// The interpreter's socket module and the names of it the endpoints use:
// bound by the first endpoint, host socket or listener (or the first read
// of one of the module's socket names), not while the module loads, so that
// loading it loads no socket machinery.
struct SocketNames {
    py::object cls, AF_INET, SOCK_STREAM, SOL_SOCKET, SO_REUSEADDR, SHUT_RDWR;
};
std::atomic<SocketNames*> g_socket{nullptr};  // never freed once kept

const SocketNames& Sock() {
    if (SocketNames* s = g_socket.load(std::memory_order_acquire)) return *s;
    py::module_ mod = py::module_::import("socket");
    auto* made = new SocketNames{mod.attr("socket"),     mod.attr("AF_INET"),      mod.attr("SOCK_STREAM"),
                                 mod.attr("SOL_SOCKET"), mod.attr("SO_REUSEADDR"), mod.attr("SHUT_RDWR")};
    SocketNames* expected = nullptr;
    if (g_socket.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *expected;
}

// Slot names of _TCPEndpoint.
constexpr const char* kS = "_TCPEndpoint__s";
constexpr const char* kHP = "_TCPEndpoint__hp";
constexpr const char* kRP = "_TCPEndpoint__rp";


// Runs f; an error of the kind Exception is handed to onError (or dropped),
// anything else passes on.
template <typename F, typename E>
bool Attempt(F&& f, E&& onError) {
    try {
        f();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        onError(e.value());
        return false;
    }
}

py::object Sock(py::handle self) { return self.attr(kS); }
bool IsInvalid(py::handle self) { return Sock(self).is_none(); }

bool IsClosed(const py::object& sock) { return py::int_(sock.attr("fileno")()).cast<long long>() == -1; }

bool IsConnected(py::handle self) {
    py::object s = Sock(self);
    return !s.is_none() && !self.attr(kRP).is_none() && !IsClosed(s);
}

py::object Field(py::handle self, const char* slot, const char* field) {
    py::object v = self.attr(slot);
    return v.is_none() ? py::object(py::none()) : v.attr(field);
}

// ------------------------------------------------------------ _TCPEndpoint

void EndpointInit(py::handle self, py::object pySock, py::object rpeer) {
    py::object s = IsInstance(pySock, Sock().cls) ? pySock : py::object(py::none());
    self.attr(kS) = py::none();
    self.attr(kHP) = py::none();
    self.attr(kRP) = py::none();
    if (s.is_none()) return;
    py::object family = s.attr("family"), type = s.attr("type");
    if (!zeqkit::Eq(family, Sock().AF_INET) || !zeqkit::Eq(type, Sock().SOCK_STREAM)) {
        PyErr_SetObject(PyExc_ValueError,
                        py::str("_TCPEndpoint takes an IPv4 stream socket (AF_INET, SOCK_STREAM), not a socket of {}, {}")
                            .format(py::getattr(family, "name", family), py::getattr(type, "name", type))
                            .ptr());
        throw py::error_already_set();
    }
    self.attr(kS) = s;
    py::tuple name = s.attr("getsockname")();
    self.attr(kHP) = refs->ipAddress(name[0], name[1]);
    self.attr(kRP) = rpeer;
    // A connection without a time-out of its own gets the send time-out.
    if (!rpeer.is_none() && s.attr("gettimeout")().is_none()) s.attr("settimeout")(self.attr("_DEFAULT_SEND_TIMEOUT"));
}

py::object Send(py::handle self, py::object msg, py::object terminator) {
    if (!PyUnicode_Check(msg.ptr())) return py::bool_(false);
    if (!Truth(self.attr("_isConnected"))) return py::bool_(false);
    py::object term = PyUnicode_Check(terminator.ptr()) ? terminator : refs->NOLE;
    py::str text = msg;
    if (py::len(term) > 0 && !Truth(text.attr("endswith")(term))) {
        if (zeqkit::Eq(term, refs->CRLF) && (Truth(text.attr("endswith")(refs->LF)) || Truth(text.attr("endswith")(refs->CR))))
            text = py::str(text[py::slice(0, static_cast<Py_ssize_t>(py::len(text)) - 1, 1)]);
        text = py::str(text.attr("__add__")(term));
    }
    bool sent = false;
    Attempt(
        [&] {
            py::bytes data = text.attr("encode")(refs->UTF8);
            if (py::len(data) == 0) return;
            Sock(self).attr("sendall")(data);
            sent = true;
        },
        [](py::handle) {});
    return py::bool_(sent);
}

void Close(py::handle self, py::object bShutdown) {
    if (!IsConnected(self)) return;
    py::object s = Sock(self);
    if (Truth(bShutdown)) Attempt([&] { s.attr("shutdown")(Sock().SHUT_RDWR); }, [](py::handle) {});
    s.attr("close")();
}

void CleanUp(py::handle self) {
    if (IsInvalid(self)) return;
    self.attr("_Close")();
    py::object s = Sock(self);
    self.attr(kS) = py::none();
    self.attr(kHP) = py::none();
    self.attr(kRP) = py::none();
    s.attr("close")();
}

py::object Blocking(py::handle self, int which) {
    py::object s = Sock(self);
    if (s.is_none()) return py::bool_(false);
    switch (which) {
        case 0: return py::bool_(Truth(s.attr("getblocking")()));
        case 1: return py::bool_(!Truth(s.attr("getblocking")()));
        case 2: return py::bool_(s.attr("gettimeout")().is_none());
        default: {
            py::object t = s.attr("gettimeout")();
            return py::bool_(!t.is_none() && zeqkit::Compare(t, py::int_(0), Py_GT));
        }
    }
}

void DefineEndpoint(py::module_& m) {
    ClassBuilder b(m, "_TCPEndpoint", py::tuple());
    refs->endpoint = b.handle();
    b.Slots({"_TCPEndpoint__s", "_TCPEndpoint__hp", "_TCPEndpoint__rp"});
    b.Attr("__NOLE", refs->NOLE);
    b.Attr("__CRLF", refs->CRLF);
    b.Attr("_DEFAULT_SEND_TIMEOUT", py::float_(kSendTimeout));
    b.Method("__init__", &EndpointInit, py::arg("self"), py::arg("pySock_"), py::arg("rpeer_") = py::none());
    b.Method("__str__", [](py::handle self) { return self.attr("_ToString")(); });
    b.Property("_isValid", [](py::handle self) { return !Truth(self.attr("_TCPEndpoint__isInvalid")); });
    const ClassHandle host = refs->hostSocket, listener = refs->listener;
    b.Property("_isHostSocket", [host](py::handle self) { return IsInstance(self, host.get()); });
    b.Property("_isListenerSocket", [listener](py::handle self) { return IsInstance(self, listener.get()); });
    b.Property("_isConnected", [](py::handle self) { return IsConnected(self); });
    b.Property("_isBlocking", [](py::handle self) { return Blocking(self, 0); });
    b.Property("_isNonBlocking", [](py::handle self) { return Blocking(self, 1); });
    b.Property("_isInfiniteBlocking", [](py::handle self) { return Blocking(self, 2); });
    b.Property("_isTimeoutBlocking", [](py::handle self) { return Blocking(self, 3); });
    b.Property("_ip", [](py::handle self) { return Field(self, kHP, "ip"); });
    b.Property("_port", [](py::handle self) { return Field(self, kHP, "port"); });
    b.Property("_peerIP", [](py::handle self) { return Field(self, kRP, "ip"); });
    b.Property("_peerPort", [](py::handle self) { return Field(self, kRP, "port"); });
    b.Property("_timeout", [](py::handle self) {
        py::object s = Sock(self);
        return s.is_none() ? py::object(py::none()) : s.attr("gettimeout")();
    });
    b.Property("_socket", [](py::handle self) { return Sock(self); });
    b.Method("_Send", &Send, py::arg("self"), py::arg("msg_"), py::arg("terminator_") = py::none());
    b.Method("_Close", &Close, py::arg("self"), py::arg("bShutdown_") = true);
    b.Method("_CleanUp", &CleanUp);
    b.Method("_ToString", [](py::handle) { return refs->NOLE; });
    b.Property("__isInvalid", [](py::handle self) { return IsInvalid(self); });
    b.Build();
}

// ---------------------------------------------------------- _TCPHostSocket

void HostInit(py::handle self, py::object ip, py::object port, py::object timeout, py::object xenvl) {
    py::object sock = py::none();
    Attempt(
        [&] {
            IPv4Address()(ip);
            sock = Sock().cls(Sock().AF_INET, Sock().SOCK_STREAM);
            sock.attr("setsockopt")(Sock().SOL_SOCKET, Sock().SO_REUSEADDR, 1);
            sock.attr("bind")(py::make_tuple(ip, port));
            if (!timeout.is_none()) sock.attr("settimeout")(timeout);
        },
        [&](py::handle err) {
            if (!sock.is_none()) {
                py::object s = sock;
                sock = py::none();
                Attempt([&] { s.attr("close")(); }, [](py::handle) {});
            }
            if (PyList_Check(xenvl.ptr())) {
                if (PyList_Append(xenvl.ptr(), err.ptr()) < 0) throw py::error_already_set();
            }
        });
    refs->endpoint.attr("__init__")(self, sock);
}

void DefineHostSocket(py::module_& m) {
    ClassBuilder b(m, "_TCPHostSocket", py::make_tuple(refs->endpoint.get()));
    b.Slots({});
    b.Method("__init__", &HostInit, py::arg("self"), py::arg("ip_"), py::arg("port_"), py::arg("timeout_") = py::none(),
             py::arg("xenvl_") = py::none());
    b.Property("_hostSocket", [](py::handle self) { return self.attr("_socket"); });
    b.Method("_CleanUp", [](py::handle self) { refs->endpoint.attr("_CleanUp")(self); });
    refs->hostSocket.set(b.Build());
}

// ------------------------------------------------------ _TCPListenerSocket

py::object Listen(py::handle self, py::object backlog) {
    if (!Truth(self.attr("_isValid"))) return py::none();
    py::object hs = self.attr("_hostSocket");
    hs.attr("listen")(backlog);
    py::object accepted = py::none();
    Attempt([&] { accepted = hs.attr("accept")(); }, [](py::handle) {});
    if (accepted.is_none()) return py::none();
    py::tuple pair = accepted;
    py::object conn = pair[0];
    py::tuple addr = pair[1];
    try {
        return refs->endpoint.get()(conn, refs->ipAddress(addr[0], addr[1]));
    } catch (...) {
        Attempt([&] { conn.attr("close")(); }, [](py::handle) {});
        throw;
    }
}

py::object CheckListenerParams(py::object ip, py::object port, py::object timeout) {
    const bool isInt = PyLong_Check(port.ptr());
    if (!isInt || !zeqkit::Compare(port, py::int_(0), Py_GT) || !zeqkit::Compare(port, py::int_(kMaxPort), Py_LE)) {
        py::str text = py::str("Invalid port number ") + py::str(port) +
                       py::str(", expecting positive integer number <= ") + py::str(py::int_(kMaxPort)) + py::str(".");
        return py::module_::import("builtins").attr("ValueError")(text);
    }
    py::list errs;
    py::object trial = refs->listener.get()(py::arg("ip_") = ip, py::arg("port_") = port, py::arg("timeout_") = timeout,
                                         py::arg("xenvl_") = errs);
    if (Truth(trial.attr("_isValid"))) trial.attr("_CleanUp")();
    return py::len(errs) ? py::object(errs[0]) : py::object(py::none());
}

void DefineListener(py::module_& m) {
    ClassBuilder b(m, "_TCPListenerSocket", py::make_tuple(refs->hostSocket.get()));
    b.Slots({});
    b.Attr("_DEFAULT_LISTENER_TIMEOUT", py::float_(0.05));
    b.Method("__init__",
             [](py::handle self, py::object ip, py::object port, py::object timeout, py::object xenvl) {
                 refs->hostSocket.attr("__init__")(self, py::arg("ip_") = ip, py::arg("port_") = port,
                                                py::arg("timeout_") = timeout, py::arg("xenvl_") = xenvl);
             },
             py::arg("self"), py::arg("ip_"), py::arg("port_"), py::arg("timeout_") = py::none(),
             py::arg("xenvl_") = py::none());
    b.Static("_CheckListenerParams", &CheckListenerParams, py::arg("ip_"), py::arg("port_"),
             py::arg("timeout_") = py::none());
    b.Method("_Listen", &Listen, py::arg("self"), py::arg("backlog_") = 1);
    b.Method("_CleanUp", [](py::handle self) { refs->hostSocket.attr("_CleanUp")(self); });
    refs->listener.set(b.Build());
}

}  // namespace

ZEQKIT_MODULE(tcpendpoint, m) {
    m.doc() = "TCP endpoints: host socket, listener and connected endpoint.";
    refs.Create();
    // The socket names and IPv4Address, answered on first read.
    static constexpr zeqkit::LateName kLate[] = {
        {"_PySocket", "socket", "socket", nullptr},
        {"AF_INET", "socket", "AF_INET", nullptr},
        {"SOCK_STREAM", "socket", "SOCK_STREAM", nullptr},
        {"SOL_SOCKET", "socket", "SOL_SOCKET", nullptr},
        {"SO_REUSEADDR", "socket", "SO_REUSEADDR", nullptr},
        {"SHUT_RDWR", "socket", "SHUT_RDWR", nullptr},
        {"IPv4Address", "ipaddress", "IPv4Address", nullptr},
    };
    zeqkit::LateNames(m, kLate);

    py::object cd = py::module_::import("_rfw.fwssys.fwcore.types.commontypes").attr("_CommonDefines");
    m.attr("_CommonDefines") = cd;
    refs->NOLE = cd.attr("_STR_EMPTY");
    refs->CR = cd.attr("_CHAR_SIGN_CR");
    refs->LF = cd.attr("_CHAR_SIGN_LF");
    refs->CRLF = refs->CR.attr("__add__")(refs->LF);
    refs->UTF8 = cd.attr("_STR_ENCODING_UTF8");

    refs->ipAddress = py::module_::import("collections")
                       .attr("namedtuple")("_IpAddress", py::make_tuple("ip", "port"), py::arg("module") = kFullName);
    m.attr("_IpAddress") = refs->ipAddress;

    DefineEndpoint(m);
    DefineHostSocket(m);
    DefineListener(m);
}
