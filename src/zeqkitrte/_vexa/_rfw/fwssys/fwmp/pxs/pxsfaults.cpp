// Exceptions of a child-process start and of the parent-to-child exchange:
// the base _PxsException and its two sides, _PxsPSException (parent: creates,
// reads and removes the token) and _PxsTSException (child: opens and writes
// the token; its pickled form travels to the parent inside the token).
//
// Room for an exception inside a token is limited, so every exception keeps
// its pickled size within a budget: it shortens its message, and replaces its
// cause by a shortened text of it when the cause object would not fit.
// Without a usable budget the exception stays empty.
//
// The fields are ordinary instance attributes (no slots) under their mangled
// names, so that the interpreter's standard pickling of exceptions carries
// them. Shared state: the class-wide budget, one class attribute written
// whole by _DepInjection and read whole by each construction.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::ImportFrom;

namespace {

constexpr long kReserve = 256;    // taken off the budget before message and cause are fitted
constexpr long kMsgRoom = 512;    // room of the message when a cause is given
constexpr Py_ssize_t kCut = 32;   // characters cut off a text per shortening pass

zeqkit::TextDb texts;

Py_ssize_t PickledSize(const py::object& dumps, py::handle obj) { return py::len(dumps(obj)); }

// Shortens str_ until its pickled size is within room: each pass cuts 32
// characters (or, for a text shorter than that, keeps its first 2n-32) and
// appends the three dots. A text that cannot be pickled is replaced by the
// type name and a fixed note first (only a cause's text is given a type
// name). Answers the text and its pickled size. A room smaller than the
// pickled three dots can never be met; callers keep such rooms away (the
// shortening still stops once the text no longer gets shorter, so that a
// caller's mistake cannot turn into an endless loop).
std::pair<py::str, Py_ssize_t> FitText(const py::object& dumps, py::str str_, Py_ssize_t room, py::handle typeName,
                                       const py::str& dots, const py::str& space) {
    py::str text = std::move(str_);
    for (;;) {
        Py_ssize_t size;
        try {
            size = PickledSize(dumps, text);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            text = py::str(py::str(typeName) + space + texts.Str("eLogMsg_PxsException_TID_016"));
            size = PickledSize(dumps, text);
        }
        if (size <= room) return {text, size};
        const Py_ssize_t n = py::len(text);
        const Py_ssize_t k = n - kCut >= 0 ? n - kCut : std::max<Py_ssize_t>(0, 2 * n - kCut);
        py::str shorter = py::str(text[py::slice(0, k, 1)]) + dots;
        if (static_cast<Py_ssize_t>(py::len(shorter)) >= n) return {text, size};
        text = std::move(shorter);
    }
}

struct Fields {
    std::string code, msg, rsn, rsnt, maxXps;
};

void DefineBase(py::module_& m, const py::object& dumps, const Fields& f) {
    py::object commonDefines = m.attr("_CommonDefines");
    const py::str dot = commonDefines.attr("_CHAR_SIGN_DOT");
    const py::str dots = py::str(dot + dot + dot);
    const py::str space = commonDefines.attr("_CHAR_SIGN_SPACE");
    const py::object dash = commonDefines.attr("_CHAR_SIGN_DASH");
    py::object excInit = py::handle(PyExc_Exception).attr("__init__");
    py::object baseExc = py::reinterpret_borrow<py::object>(PyExc_BaseException);
    const Py_ssize_t dotsSize = PickledSize(dumps, dots);

    ClassBuilder b(m, "_PxsException", py::make_tuple(py::handle(PyExc_Exception)));
    b.Doc("Exception of a child-process start or of the exchange with a child; size-limited when pickled.");
    const ClassHandle cls = b.handle();
    b.Attr("__MAX_XPS", py::none());

    b.Method(
        "__init__",
        [=](py::handle self, py::object msg_, py::object code_, py::object xcp_, py::object maxXPS_) {
            for (const std::string* n : {&f.msg, &f.rsn, &f.rsnt, &f.code}) self.attr(n->c_str()) = py::none();
            const py::object budget = maxXPS_.is_none() ? cls.attr(f.maxXps.c_str()) : maxXPS_;
            [&] {
                if (!PyLong_Check(budget.ptr())) return;
                int overflow = 0;
                long maxSize = PyLong_AsLongAndOverflow(budget.ptr(), &overflow);
                if (maxSize == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (overflow) maxSize = overflow > 0 ? PY_SSIZE_T_MAX / 2 : 0;
                if (maxSize <= 0) return;
                const bool bCause = zeqkit::IsInstance(xcp_, baseExc);
                maxSize -= kReserve;
                Py_ssize_t msgRoom = bCause ? kMsgRoom : maxSize;
                if (maxSize <= 0 || msgRoom > maxSize) return;
                if (PyLong_Check(code_.ptr())) self.attr(f.code.c_str()) = code_;
                py::str msg = texts.Str("eLogMsg_PxsException_TID_001");
                if (PyUnicode_Check(msg_.ptr())) {
                    py::str stripped = msg_.attr("strip")();
                    if (py::len(stripped) > 0) msg = stripped;
                }
                // A message room below the smallest shortened text leaves the
                // exception empty, as an unusable budget does.
                if (msgRoom < dotsSize) {
                    self.attr(f.code.c_str()) = py::none();
                    return;
                }
                auto [fitted, msgSize] = FitText(dumps, msg, msgRoom, py::none(), dots, space);
                self.attr(f.msg.c_str()) = fitted;
                const Py_ssize_t rsnRoom = maxSize - msgSize;
                if (!bCause || rsnRoom <= 0) return;
                py::object xcpType = py::type::of(xcp_);
                if (PickledSize(dumps, xcp_) <= rsnRoom) {
                    self.attr(f.rsn.c_str()) = xcp_;
                    self.attr(f.rsnt.c_str()) = xcpType;
                    return;
                }
                // The cause does not fit: its shortened text, when the room
                // can take one at all; else no cause is recorded.
                if (rsnRoom < dotsSize) return;
                self.attr(f.rsn.c_str()) =
                    FitText(dumps, py::str(xcp_), rsnRoom, xcpType.attr("__name__"), dots, space).first;
                self.attr(f.rsnt.c_str()) = xcpType;
            }();
            excInit(self, py::type::of(self).attr("__name__"));
        },
        py::arg("self"), py::arg("msg_") = py::none(), py::arg("code_") = py::none(), py::arg("xcp_") = py::none(),
        py::arg("maxXPS_") = py::none());
    b.Method(
        "__str__",
        [f, dash](py::handle self) {
            py::object code = self.attr(f.code.c_str());
            const std::string clsName = py::str(py::type::of(self).attr("__name__"));
            py::str res = texts.Str("eLogMsg_PxsException_TID_002")
                              .format(clsName.substr(clsName.empty() ? 0 : 1), code.is_none() ? dash : code,
                                      self.attr(f.msg.c_str()));
            py::object rsnt = self.attr(f.rsnt.c_str());
            if (!rsnt.is_none())
                res = py::str(res + texts.Str("eLogMsg_PxsException_TID_003")
                                        .format(rsnt.attr("__name__"), self.attr(f.rsn.c_str())));
            return res;
        },
        py::arg("self"));
    b.Property("isCausedByException", [f](py::handle self) { return !self.attr(f.rsnt.c_str()).is_none(); });
    b.Property("message", [f](py::handle self) { return self.attr(f.msg.c_str()); });
    b.Property(
        "code", [f](py::handle self) { return self.attr(f.code.c_str()); },
        [f](py::handle self, py::handle code_) { self.attr(f.code.c_str()) = code_; }, py::arg("self"),
        py::arg("code_"));
    b.Property("reason", [f](py::handle self) { return self.attr(f.rsn.c_str()); });
    b.Property("reasonType", [f](py::handle self) { return self.attr(f.rsnt.c_str()); });
    b.Static(
        "_DepInjection", [cls, f](py::handle maxXPS_) { cls.get().attr(f.maxXps.c_str()) = maxXPS_; },
        py::arg("maxXPS_"));
    b.Method(
        "_Serialize",
        [dumps](py::handle self) -> py::object {
            try {
                return dumps(self);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return py::none();
            }
        },
        py::arg("self"));
    b.Build();
}

void DefineSides(py::module_& m) {
    py::object base = m.attr("_PxsException");
    py::object baseInit = base.attr("__init__");
    {
        ClassBuilder b(m, "_PxsPSException", py::make_tuple(base));
        b.Doc("Parent-side exception: always sized by the class-wide budget.");
        b.Method(
            "__init__",
            [baseInit](py::handle self, py::object msg_, py::object code_, py::object xcp_) {
                baseInit(self, py::arg("msg_") = msg_, py::arg("code_") = code_, py::arg("xcp_") = xcp_,
                         py::arg("maxXPS_") = py::none());
            },
            py::arg("self"), py::arg("msg_") = py::none(), py::arg("code_") = py::none(),
            py::arg("xcp_") = py::none());
        b.Build();
    }
    {
        ClassBuilder b(m, "_PxsTSException", py::make_tuple(base));
        b.Doc("Child-side exception: sized by the budget given, or the class-wide one.");
        b.Method(
            "__init__",
            [baseInit](py::handle self, py::object msg_, py::object code_, py::object xcp_, py::object maxXPS_) {
                baseInit(self, py::arg("msg_") = msg_, py::arg("code_") = code_, py::arg("xcp_") = xcp_,
                         py::arg("maxXPS_") = maxXPS_);
            },
            py::arg("self"), py::arg("msg_") = py::none(), py::arg("code_") = py::none(),
            py::arg("xcp_") = py::none(), py::arg("maxXPS_") = py::none());
        b.Build();
    }
}

}  // namespace

ZEQKIT_MODULE(pxsfaults, m) {
    m.doc() = "Exceptions of a child-process start and of the exchange with a child.";
    static constexpr zeqkit::LateName kLate[] = {{"_PyPickle", "pickle", nullptr, nullptr}};
    zeqkit::LateNames(m, kLate);
    py::object pickle = zeqkit::PickleFunctions();
    m.attr("PickleError") = pickle.attr("PickleError");
    ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    const Fields f{"_PxsException__code", "_PxsException__msg", "_PxsException__rsn", "_PxsException__rsnt",
                   "_PxsException__MAX_XPS"};
    DefineBase(m, pickle.attr("dumps"), f);
    DefineSides(m);
}
