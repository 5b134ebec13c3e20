// The framework's exception tree: the exception kinds, the exception root,
// the framework exception _ZeqException with its release-mode switch, the
// wrapped builtin exception _ZeqBaseException, the task exceptions that reach
// user code (_XTaskXcpImpl, _XTaskXcpBase) and the exception predicates.
//
// The classes are interpreter classes created through their real metaclass
// with Exception at the root, so they are raised and caught like any other
// exception, keep their fields in the instance dictionary and are subclassed
// in Python and by other modules (the exit exception of the logging
// interface, the logged exceptions, the die exception).
//
// Every public query reads the hooks by attribute look-up on the object, so
// that the hooks of a derived class take effect.
//
// Shared state: the class-wide release-mode switch of _ZeqException, one
// class attribute written whole by _DepInjection and read whole by
// _RaiseSystemExit, and the task-exception class of the front-end package
// once it has been found (one atomic pointer); nothing else is shared
// between threads.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::StdAttr;

namespace {

// ------------------------------------------------------------ exception kinds

struct KindDef {
    const char* name;
    int value;
};

// Other code in this file finds these members by name, so a name changed here must also change
// where it is looked up, for example in the table of wrapped types. Values from 100 up count as
// wrapped builtin kinds, so a new kind placed there joins that group without further code.
constexpr KindDef kKinds[] = {
    {"eVSystemExitException", 10},
    {"eDieException", 11},
    {"eLoggedException", 12},
    {"eInternalErrorException", 13},
    {"eXTaskException", 40},
    {"eXTaskDieException", 41},
    {"eBaseException", 100},
    {"eBaseExceptionAssertionErrorr", 101},
    {"eBaseExceptionAttributeError", 102},
    {"eBaseExceptionNameError", 103},
    {"eBaseExceptionOSError", 104},
    {"eBaseExceptionPermissionError", 105},
    {"eBaseExceptionSyntaxError", 106},
    {"eBaseExceptionSystemError", 107},
    {"eBaseExceptionSystemExit", 108},
    {"eBaseExceptionTypeError", 109},
    {"eBaseExceptionFileNotFoundError", 110},
    {"eBaseExceptionKeyboardInterrupt", 111},
    {"eBaseExceptionVSystemExit", 112},
};

// These repeat values of the table above. The kind tests compare numbers, not members, so the two
// must change together.
constexpr int kVSystemExit = 10;
constexpr int kDie = 11;
constexpr int kLogged = 12;
constexpr int kInternalError = 13;
constexpr int kXTask = 40;
constexpr int kXTaskDie = 41;
constexpr int kBase = 100;
constexpr int kBaseAttributeError = 102;
constexpr std::string_view kBaseName = "eBaseException";

// Needs a real kind: None has no "_value_" and the look-up would raise, so callers that may meet a
// cleaned-up exception test for None first.
int KindValue(py::handle kind) { return kind.attr("_value_").cast<int>(); }

// Name without its leading 'e'; the wrapped builtin kinds also drop the
// name of the plain wrapped kind ("eBaseExceptionTypeError" -> "TypeError").
py::str KindCompactName(py::handle kind) {
    const std::string name = py::str(kind.attr("_name_"));
    // The strict comparison keeps the plain wrapped kind out. Its value is exactly 100, so
    // "eBaseException" becomes "BaseException" below; with >= the whole name would be cut away and
    // an empty text returned.
    if (KindValue(kind) > kBase && name.size() >= kBaseName.size() && name.compare(0, kBaseName.size(), kBaseName) == 0)
        return py::str(name.substr(kBaseName.size()));
    // Cutting one character relies on every name in the table starting with "e":
    // "eXTaskDieException" gives "XTaskDieException".
    return py::str(name.substr(1));
}

// Builds the enumeration from the table and hangs the kind tests on its members, so code holding a
// kind asks the member itself instead of comparing numbers.
void DefineKinds(py::module_& m) {
    ClassBuilder b(m, "_EZeqXcpType", py::make_tuple(StdAttr("enum", "Enum")));
    for (const KindDef& k : kKinds) b.Attr(k.name, py::int_(k.value));
    b.Property("compactName", [](py::handle self) { return KindCompactName(self); });
    // Makes one getter per kind. The inner lambda copies the number, because it is called long
    // after this function has returned.
    auto is = [](int value) { return [value](py::handle self) { return KindValue(self) == value; }; };
    b.Property("_isXTaskException", is(kXTask));
    b.Property("_isXTaskDieException", is(kXTaskDie));
    b.Property("_isLogXcp", is(kLogged));
    b.Property("_isDieXcp", is(kDie));
    b.Property("_isInternalErrorXcp", is(kInternalError));
    b.Property("_isVSystemExitXcp", is(kVSystemExit));
    // A range test, unlike its neighbours: 100 to 112 answer true, the task kinds 40 and 41 answer
    // false.
    b.Property("_isBaseException", [](py::handle self) { return KindValue(self) >= kBase; });
    b.Property("_isBaseExceptionAtrributeError", is(kBaseAttributeError));
    // enum.unique rejects a class in which two names share a value. The tests above rely on that,
    // since they could not tell two such kinds apart.
    b.Build({StdAttr("enum", "unique")});
}

// ---------------------------------------------------------- exception root

void DefineRootBase(py::module_& m) {
    ClassBuilder b(m, "_ZeqXcpRootBase", py::make_tuple(py::handle(PyExc_Exception)));
    // The initialiser is fetched once and later called with an explicit self, so it runs
    // Exception's own version whatever a derived class overrides.
    py::object excInit = py::handle(PyExc_Exception).attr("__init__");
    // The message is the exception's only argument.
    b.Method(
        "__init__", [excInit](py::handle self, py::handle xcpMsg_) { excInit(self, xcpMsg_); }, py::arg("self"),
        py::arg("xcpMsg_") = py::none());
    // Neutral answers, so that these names can be read on any exception of the tree. None also
    // counts as false where _isDieXcp is tested.
    for (const char* q : {"_isDieXcp", "uniqueID", "message", "errorCode", "callstack", "traceback"})
        b.Property(q, [](py::handle) { return py::none(); });
    b.Build();
}

// Adds the four instance fields (kind, message, traceback, call stack) and the underscore hooks
// that read them. The public names are left to the derived classes.
void DefineRootImpl(py::module_& m) {
    py::object kinds = m.attr("_EZeqXcpType");
    py::object rootBase = m.attr("_ZeqXcpRootBase");
    ClassBuilder b(m, "_ZeqXcpRootImpl", py::make_tuple(rootBase));
    py::object baseInit = rootBase.attr("__init__");
    b.Method(
        "__init__",
        [kinds, baseInit](py::handle self, py::object eXcpType_, py::object xcpMsg_, py::object tb_, py::object cst_) {
            // Called with self alone, as the refusal paths of the derived classes do, this leaves
            // message, traceback and call stack None and the kind at eBaseException.
            self.attr("_tb") = tb_;
            self.attr("_cst") = cst_;
            self.attr("_xcpMsg") = xcpMsg_;
            // Anything but a kind falls back to the plain wrapped kind, unreported.
            self.attr("_eXcpType") = py::isinstance(eXcpType_, kinds) ? eXcpType_ : kinds.attr("eBaseException");
            // The message also goes to Exception, so args holds exactly one item, even when that
            // item is None.
            baseInit(self, xcpMsg_);
        },
        py::arg("self"), py::arg("eXcpType_") = py::none(), py::arg("xcpMsg_") = py::none(),
        py::arg("tb_") = py::none(), py::arg("cst_") = py::none());
    // The kind queries need a kind; a cleaned-up exception has none and
    // answers false, or None for its type name.
    auto kindQuery = [](const char* q) {
        // The name is kept as a bare pointer and read at each call, so only string literals may be
        // passed in.
        return [q](py::handle self) -> py::object {
            py::object kind = self.attr("_eXcpType");
            if (kind.is_none()) return py::bool_(false);
            return kind.attr(q);
        };
    };
    b.Property("_isXTaskException", [](py::handle self) -> py::object {
        py::object kind = self.attr("_eXcpType");
        if (kind.is_none()) return py::bool_(false);
        // Wider than the property of the same name on the kind: here both 40 and 41 count as task
        // exceptions, while the kind's own property is true for 40 alone.
        const int v = KindValue(kind);
        return py::bool_(v == kXTask || v == kXTaskDie);
    });
    b.Property("_isXTaskDieException", kindQuery("_isXTaskDieException"));
    b.Property("_message", [](py::handle self) { return self.attr("_xcpMsg"); });
    b.Property("_callstack", [](py::handle self) { return self.attr("_cst"); });
    b.Property("_traceback", [](py::handle self) { return self.attr("_tb"); });
    b.Property("_exceptionTypeName", [](py::handle self) -> py::object {
        py::object kind = self.attr("_eXcpType");
        if (kind.is_none()) return py::none();
        return kind.attr("compactName");
    });
    b.Property("_eExceptionType", [](py::handle self) { return self.attr("_eXcpType"); });
    b.Build();
}

// ------------------------------------------------------ framework exception

// The text database (see zeqkit/text.hpp).
zeqkit::TextDb texts;

// Defines the public face of framework exceptions. A public name forwards to an underscore hook
// looked up on the object, so a derived class changes behaviour by overriding the hook and leaves
// the public name alone.
void DefineZeqException(py::module_& m) {
    py::object kinds = m.attr("_EZeqXcpType");
    py::object rootImpl = m.attr("_ZeqXcpRootImpl");
    py::object baseExceptionType = py::reinterpret_borrow<py::object>(PyExc_BaseException);
    py::object rootInit = rootImpl.attr("__init__");

    ClassBuilder b(m, "_ZeqException", py::make_tuple(rootImpl));
    // Taken before the class is built. The lambdas below only copy the handle and resolve the
    // class when they are called, which is after Build.
    const ClassHandle cls = b.handle();
    // Mangled as Python does for private names: "__enclXcp" is stored as "_ZeqException__enclXcp".
    // The wrapped builtin exception writes the field under that full name, so renaming it means
    // changing both places.
    const std::string enclName = b.Mangle("__enclXcp");
    const std::string rmName = b.Mangle("__bRM");

    // Release mode is on from the moment the module is loaded.
    b.Attr("__bRM", py::bool_(true));

    auto raiseSystemExit = [cls, rmName](py::object msg_) {
        // In release mode this returns without raising. Callers must therefore put the object into
        // its final state before calling and must return themselves afterwards.
        if (py::bool_(cls.attr(rmName.c_str()))) return;
        py::object xcp = py::handle(PyExc_SystemExit)(msg_);
        // The interpreter's error has to be set first, because error_already_set picks up the
        // pending error when it is constructed.
        PyErr_SetObject(PyExc_SystemExit, xcp.ptr());
        throw py::error_already_set();
    };
    auto isZeqXcp = [cls](py::handle o) { return py::isinstance(o, cls.get()); };

    // Construction: the checks run in order; the first that fails leaves the
    // root with its defaults and reports through _RaiseSystemExit.
    b.Method(
        "__init__",
        [=](py::handle self, py::object eXcpType_, py::object xcpMsg_, py::object tb_, py::object enclXcp_) {
            // Set before any check, so that the field exists on every path. The getters read it
            // without a default and would raise on a refused object otherwise.
            self.attr(enclName.c_str()) = py::none();
            // With release mode on, the constructor ends normally after this and the caller holds
            // an object of kind eBaseException without message or traceback. With it off,
            // SystemExit leaves the constructor.
            auto fail = [&](const char* textId, auto&&... args) {
                rootInit(self);
                raiseSystemExit(texts.Str(textId).format(std::forward<decltype(args)>(args)...));
            };
            if (!py::isinstance(eXcpType_, kinds)) return fail("eLogMsg_ZeqException_TID_001", py::str(eXcpType_));
            py::object kindName = eXcpType_.attr("name");
            if (!xcpMsg_.is_none() && !py::isinstance<py::str>(xcpMsg_))
                return fail("eLogMsg_ZeqException_TID_002", kindName, py::str(xcpMsg_));
            if (!tb_.is_none() && !py::isinstance<py::str>(tb_))
                return fail("eLogMsg_ZeqException_TID_003", kindName, py::str(tb_));
            py::object msg = xcpMsg_;
            if (!enclXcp_.is_none()) {
                const bool zeq = isZeqXcp(enclXcp_);
                if (!zeq && !py::isinstance(enclXcp_, baseExceptionType))
                    return fail("eLogMsg_ZeqException_TID_004", kindName, py::str(enclXcp_));
                // A framework exception may be enclosed only if its kind is the logged one (12) or
                // eVSystemExitException (10); a die exception (11), for instance, is refused.
                // Exceptions from outside the framework pass without this test.
                if (zeq && !py::bool_(enclXcp_.attr("_isLogXcp")) && !py::bool_(enclXcp_.attr("_isVSystemExitXcp")))
                    return fail("eLogMsg_ZeqException_TID_005", kindName, py::str(enclXcp_));
                // Only a missing message is taken from the enclosed exception. An empty text was
                // given on purpose as far as this test goes, and is turned into "-" by the next
                // step.
                if (msg.is_none()) msg = zeq ? py::str(enclXcp_.attr("shortMessage")) : py::str(enclXcp_);
            }
            // Covers both a message that is still missing and an empty one. Enclosing ValueError()
            // without a message gives "" and then "-"; enclosing ValueError("x") gives "x".
            if (msg.is_none() || py::str(msg).equal(py::str(""))) msg = py::str("-");
            // Stored only once all checks have passed. _ZeqBaseException relies on this: it
            // compares the field with its own argument to learn whether the arguments were
            // accepted.
            self.attr(enclName.c_str()) = enclXcp_;
            rootInit(self, eXcpType_, msg, tb_);
        },
        py::arg("self"), py::arg("eXcpType_") = py::none(), py::arg("xcpMsg_") = py::none(),
        py::arg("tb_") = py::none(), py::arg("enclXcp_") = py::none());

    // The text conversion gives the text form; an exception without one (a
    // cleaned-up one, or one whose hook answers None) converts to the empty
    // text instead of failing the conversion.
    b.Method("__str__", [](py::handle self) -> py::str {
        // Without overrides the text travels from ToString to _ToString, message, _message and
        // finally the _xcpMsg field, so an override at any of these steps changes what str()
        // shows.
        py::object s = self.attr("ToString")();
        if (!py::isinstance<py::str>(s)) return py::str("");
        return s;
    });
    // Equality through the predefined equality method when the object has
    // one, else identity. Objects stay unhashable (no hash is defined).
    b.Method(
        "__eq__",
        [](py::handle self, py::object rhs_) -> py::object {
            // The name of the equality method comes from the text database, not from this code. An
            // object lacking a method of that name, or an empty name, leads to the identity
            // comparison.
            py::str name = texts.Str("ePreDefinedMethod_IsEqual");
            py::object method = py::none();
            if (py::len(name) > 0) method = py::getattr(self, name, py::none());
            if (method.is_none()) return py::bool_(self.is(rhs_));
            return method(rhs_);
        },
        py::arg("self"), py::arg("rhs_"));

    // Asks through the public xcpType rather than the field, so an overridden _eExceptionType hook
    // also decides these flags. Without a kind the answer is false.
    auto kindFlag = [](const char* q) {
        return [q](py::handle self) -> py::object {
            py::object kind = self.attr("xcpType");
            if (kind.is_none()) return py::bool_(false);
            return kind.attr(q);
        };
    };
    auto forward = [](const char* hook) { return [hook](py::handle self) { return self.attr(hook); }; };

    b.Property("isZeqBaseXcp", kindFlag("_isBaseException"));
    b.Property("isClone", forward("_isClone"));
    b.Property("uniqueID", forward("_uniqueID"));
    b.Property("dtaskUID", forward("_taskID"));
    b.Property("dtaskName", forward("_taskName"));
    b.Property("xcpTypeName", forward("_exceptionTypeName"));
    b.Property("xcpType", forward("_eExceptionType"));
    b.Property("message", forward("_message"));
    // Reads the field directly and not the _message hook, so it keeps giving the plain message
    // when a derived class overrides _message with a longer one.
    b.Property("shortMessage", forward("_xcpMsg"));
    b.Property("traceback", forward("_traceback"));
    b.Property("callstack", forward("_callstack"));
    // The code of the logged exception or fatal entry behind this one; none
    // for an exception without unique id.
    b.Property("errorCode", [](py::handle self) -> py::object {
        if (self.attr("uniqueID").is_none()) return py::none();
        // A logged exception takes the code from its fatal entry. A die exception asks the
        // exception it encloses, whose own errorCode then runs through this same getter.
        if (py::bool_(self.attr("_isLogXcp"))) {
            py::object fe = self.attr("_enclosedFatalEntry");
            return fe.is_none() ? py::object(py::none()) : fe.attr("errorCode");
        }
        if (py::bool_(self.attr("_isDieXcp"))) {
            py::object lx = self.attr("_enclosedLogXcp");
            return lx.is_none() ? py::object(py::none()) : lx.attr("errorCode");
        }
        return py::none();
    });
    b.Method("Clone", [](py::handle self) { return self.attr("_Clone")(); });
    b.Method("ToString", [](py::handle self) { return self.attr("_ToString")(); });
    b.Method("CleanUp", [](py::handle self) { self.attr("_CleanUp")(); });
    b.Static("_RaiseSystemExit", raiseSystemExit, py::arg("msg_"));
    // The command argument is ignored. The value is written to _ZeqException itself, so it applies
    // to the whole tree at once, and it is stored as given: only _RaiseSystemExit turns it into
    // true or false.
    b.Static(
        "_DepInjection",
        [cls, rmName](py::object, py::object bRelMode_) { cls.get().attr(rmName.c_str()) = bRelMode_; },
        py::arg("dinjCmd_"), py::arg("bRelMode_"));
    b.Property("_isLogXcp", kindFlag("_isLogXcp"));
    b.Property("_isDieXcp", kindFlag("_isDieXcp"));
    b.Property("_isInternalErrorXcp", kindFlag("_isInternalErrorXcp"));
    b.Property("_isVSystemExitXcp", kindFlag("_isVSystemExitXcp"));

    // Hooks with neutral answers.
    b.Property("_isClone", [](py::handle) { return false; });
    for (const char* hook : {"_uniqueID", "_taskID", "_taskName"}) b.Property(hook, [](py::handle) { return py::none(); });
    // Passes the question down the chain of enclosed exceptions until a class answers it with its
    // own override; a chain that ends without one gives None.
    b.Property("_enclosedFatalEntry", [](py::handle self) -> py::object {
        py::object lx = self.attr("_enclosedLogXcp");
        return lx.is_none() ? py::object(py::none()) : lx.attr("_enclosedFatalEntry");
    });
    // Forgets an enclosed framework exception once it has been cleaned up.
    b.Property("_enclosedXcp", [enclName, isZeqXcp](py::handle self) -> py::object {
        py::object e = self.attr(enclName.c_str());
        // A missing unique id is the sign of a cleaned-up exception. Reading this property can
        // therefore change the object: the reference is dropped here, and later reads find None.
        // Exceptions from outside the framework have no such id and are returned as they are.
        if (isZeqXcp(e) && e.attr("uniqueID").is_none()) {
            self.attr(enclName.c_str()) = py::none();
            return py::none();
        }
        return e;
    });
    b.Property("_enclosedLogXcp", [isZeqXcp](py::handle self) -> py::object {
        // Goes through _enclosedXcp, so a cleaned-up exception is forgotten here as well. Only the
        // class is tested, not the kind: an enclosed exception of kind eVSystemExitException is
        // returned too.
        py::object e = self.attr("_enclosedXcp");
        return isZeqXcp(e) ? e : py::object(py::none());
    });
    b.Property("_nestedLogXcp", [](py::handle) { return py::none(); });
    b.Method("_ToString", [](py::handle self) { return self.attr("message"); });
    b.Method("_CleanUp", [enclName, isZeqXcp](py::handle self) {
        // A missing kind marks an object that has been cleaned up already, which makes a second
        // call harmless.
        if (self.attr("_eXcpType").is_none()) return;
        py::object e = self.attr(enclName.c_str());
        // Calls the public method, so the enclosed exception runs its own _CleanUp override. This
        // must come before the reference is dropped at the end.
        if (isZeqXcp(e)) e.attr("CleanUp")();
        self.attr("_tb") = py::none();
        self.attr("_xcpMsg") = py::none();
        self.attr("_eXcpType") = py::none();
        self.attr(enclName.c_str()) = py::none();
    });
    b.Method("_Clone", [](py::handle) { return py::none(); });
    b.Method(
        "_SetEnclosedLogXcp",
        [enclName, isZeqXcp, raiseSystemExit](py::handle self, py::object enclXcp_) {
            // Can be set once only. The raw field is tested, not _enclosedXcp, so an enclosed
            // exception that was cleaned up still occupies the place until a read of that property
            // has dropped it.
            if (!self.attr(enclName.c_str()).is_none()) {
                raiseSystemExit(texts.Str("eLogMsg_ZeqException_TID_006").format(self.attr("ToString")()));
                return;
            }
            // Stricter than the constructor: only the logged kind is accepted here. In release
            // mode a refused argument leaves the object unchanged and is not reported.
            if (isZeqXcp(enclXcp_) && py::bool_(enclXcp_.attr("_isLogXcp"))) {
                self.attr(enclName.c_str()) = enclXcp_;
                return;
            }
            // The kind may be gone after a clean-up, so it is tested before its name is read for
            // the report.
            py::object kind = self.attr("_eXcpType");
            py::object kindName = kind.is_none() ? py::object(py::none()) : kind.attr("compactName");
            raiseSystemExit(texts.Str("eLogMsg_ZeqException_TID_007").format(kindName, py::str(enclXcp_)));
        },
        py::arg("self"), py::arg("enclXcp_"));
    b.Build();
}

// ------------------------------------------------- wrapped builtin exception

// The kind of a wrapped exception: the first type of the table that the
// caught exception is an instance of.
struct WrapKind {
    // A builtin exception type, held as a bare pointer without a reference of its own.
    PyObject* type;
    // Name of the matching member in the kind table, looked up when a match is found.
    const char* kind;
};

// Wraps a caught exception as a framework exception: the kind is derived from its type, the
// message from its text, and a unique id and task id are added. Both ids None means that the
// object is no valid wrap or has been cleaned up.
void DefineZeqBaseException(py::module_& m) {
    py::object kinds = m.attr("_EZeqXcpType");
    py::object zeqCls = m.attr("_ZeqException");
    py::object rootImpl = m.attr("_ZeqXcpRootImpl");
    py::object uniqueIDs = m.attr("_LogUniqueID");
    py::object commonDefines = m.attr("_CommonDefines");
    py::object zeqInit = zeqCls.attr("__init__");
    py::object zeqCleanUp = zeqCls.attr("_CleanUp");
    py::object rootInit = rootImpl.attr("__init__");
    py::object raiseSystemExit = zeqCls.attr("_RaiseSystemExit");

    ClassBuilder b(m, "_ZeqBaseException", py::make_tuple(zeqCls));
    const ClassHandle cls = b.handle();
    const std::string tidName = b.Mangle("__taskID");
    const std::string uidName = b.Mangle("__uniqueID");

    auto kindOf = [kinds, zeqCls](py::handle xcp) -> py::object {
        // The constructor lets framework exceptions through only if they are of kind
        // eVSystemExitException, so no further distinction is needed here.
        if (py::isinstance(xcp, zeqCls)) return kinds.attr("eBaseExceptionVSystemExit");
        // Order matters, because the first match wins. PermissionError and FileNotFoundError
        // derive from OSError and must stand before it; placed after it, they would be reported as
        // eBaseExceptionOSError.
        static const WrapKind table[] = {
            {PyExc_AssertionError, "eBaseExceptionAssertionErrorr"},
            {PyExc_AttributeError, "eBaseExceptionAttributeError"},
            {PyExc_PermissionError, "eBaseExceptionPermissionError"},
            {PyExc_NameError, "eBaseExceptionNameError"},
            {PyExc_FileNotFoundError, "eBaseExceptionFileNotFoundError"},
            {PyExc_OSError, "eBaseExceptionOSError"},
            {PyExc_SyntaxError, "eBaseExceptionSyntaxError"},
            {PyExc_SystemError, "eBaseExceptionSystemError"},
            {PyExc_SystemExit, "eBaseExceptionSystemExit"},
            {PyExc_TypeError, "eBaseExceptionTypeError"},
            {PyExc_KeyboardInterrupt, "eBaseExceptionKeyboardInterrupt"},
        };
        // Derived types match their base: an IndentationError gets the SyntaxError kind. A
        // ValueError matches no entry and falls through to eBaseException.
        for (const WrapKind& w : table)
            if (PyObject_TypeCheck(xcp.ptr(), reinterpret_cast<PyTypeObject*>(w.type))) return kinds.attr(w.kind);
        return kinds.attr("eBaseException");
    };

    // Construction: a refused argument leaves an invalid object without
    // kind, unique id and task id.
    b.Method(
        "__init__",
        [=](py::handle self, py::object baseXcp_, py::object tb_, py::object taskID_) {
            // Both id fields exist from the start, so the _uniqueID and _taskID hooks can be read
            // on a refused object as well.
            self.attr(tidName.c_str()) = py::none();
            self.attr(uidName.c_str()) = py::none();
            auto refuse = [&](const char* textId) {
                // The root initialiser sets the fallback kind, which is then removed to mark the
                // object as invalid. The enclosed field is written here because the constructor of
                // _ZeqException has not run on this path. All of it must precede the report, which
                // may raise.
                rootInit(self);
                self.attr("_eXcpType") = py::none();
                self.attr("_ZeqException__enclXcp") = py::none();
                raiseSystemExit(texts.Str(textId).format(py::str(baseXcp_)));
            };
            // A cleaned-up framework exception has no kind, answers false here and is refused too.
            if (py::isinstance(baseXcp_, zeqCls) && !py::bool_(baseXcp_.attr("_isVSystemExitXcp")))
                return refuse("eLogMsg_ZeqException_TID_008");
            // Accepts instances of anything derived from BaseException, KeyboardInterrupt and
            // SystemExit included. An exception class passed instead of an instance is refused.
            if (!PyExceptionInstance_Check(baseXcp_.ptr())) return refuse("eLogMsg_ZeqException_TID_009");
            self.attr(tidName.c_str()) = taskID_;
            // Requested after both checks, so an argument refused above uses up no id.
            self.attr(uidName.c_str()) = uniqueIDs.attr("_GetNextUniqueID")();
            // No message is passed, so the framework constructor derives it from the wrapped
            // exception, with "-" for an empty text.
            zeqInit(self, kindOf(baseXcp_), py::arg("tb_") = tb_, py::arg("enclXcp_") = baseXcp_);
            // The framework exception refused its arguments (a traceback
            // that is no text): it keeps the fallback kind, but holds no
            // wrapped exception and so is no valid wrap either.
            if (!py::object(self.attr("_ZeqException__enclXcp")).is(baseXcp_)) {
                self.attr(tidName.c_str()) = py::none();
                self.attr(uidName.c_str()) = py::none();
            }
        },
        py::arg("self"), py::arg("baseXcp_"), py::arg("tb_") = py::none(), py::arg("taskID_") = py::none());
    b.Property("_uniqueID", [uidName](py::handle self) { return self.attr(uidName.c_str()); });
    b.Property("_taskID", [tidName](py::handle self) { return self.attr(tidName.c_str()); });
    // Equal when kind, message, traceback and wrapped exception are equal;
    // unique and task ids are not compared. An object without kind (cleaned
    // up or invalid) equals only itself.
    b.Method(
        "_IsEqual",
        [](py::handle self, py::object rhs_) -> py::object {
            if (rhs_.is_none()) return py::bool_(false);
            // An object that has no xcpType attribute at all is treated like one without a kind,
            // so comparing with an unrelated object gives false instead of an error.
            if (py::getattr(rhs_, "xcpType", py::none()).is_none() || self.attr("xcpType").is_none())
                return py::bool_(self.is(rhs_));
            bool res = true;
            // All four values are compared even after a difference. Builtin exceptions compare by
            // identity, so two wraps of the same ValueError object can be equal, while wraps of
            // two separate ValueError("x") objects are not.
            for (const char* q : {"xcpType", "message", "traceback", "_enclosedXcp"}) {
                py::object a = self.attr(q);
                py::object c = rhs_.attr(q);
                // The comparison returns a new reference, or null when it raised. The reference is
                // released before the truth value is checked, so the error path does not leak it.
                PyObject* r = PyObject_RichCompare(a.ptr(), c.ptr(), Py_EQ);
                if (!r) throw py::error_already_set();
                const int t = PyObject_IsTrue(r);
                Py_DECREF(r);
                if (t < 0) throw py::error_already_set();
                res = res && t == 1;
            }
            return py::bool_(res);
        },
        py::arg("self"), py::arg("rhs_"));
    b.Method(
        "_SetTaskID",
        [tidName](py::handle self, py::object taskID_) {
            // The first task id stays: a later call changes nothing once an id is set.
            if (self.attr(tidName.c_str()).is_none()) self.attr(tidName.c_str()) = taskID_;
        },
        py::arg("self"), py::arg("taskID_"));
    b.Method("_Clone", [cls, tidName, uidName](py::handle self) -> py::object {
        // Covers cleaned-up and refused objects, which hold nothing that could be wrapped again.
        if (self.attr("xcpType").is_none() || self.attr(uidName.c_str()).is_none()) return py::none();
        // The clone wraps the same exception object, not a copy of it. If the enclosed exception
        // has been forgotten in the meantime, the constructor is given None and refuses it.
        py::object c = cls.get()(self.attr("_enclosedXcp"), py::arg("tb_") = self.attr("traceback"),
                                 py::arg("taskID_") = self.attr("dtaskUID"));
        // In release mode the constructor hands back an invalid object instead of raising, so the
        // result has to be checked here.
        if (c.attr("xcpType").is_none() || c.attr(uidName.c_str()).is_none()) {
            c.attr("CleanUp")();
            return py::none();
        }
        c.attr(tidName.c_str()) = self.attr("dtaskUID");
        // Replaces the id the constructor has just drawn, so that original and clone carry the
        // same one.
        c.attr(uidName.c_str()) = self.attr("uniqueID");
        return c;
    });
    b.Method("_ToString", [commonDefines](py::handle self) -> py::object {
        py::object encl = self.attr("_enclosedXcp");
        py::object kind = self.attr("xcpType");
        // Gives None for a cleaned-up object; __str__ turns that into an empty text.
        if (encl.is_none() && kind.is_none()) return py::none();
        py::str fmt10 = texts.Str("eMisc_Shared_FmtStr_010");
        py::object res = fmt10.format(self.attr("uniqueID"));
        py::object tid = self.attr("dtaskUID");
        if (!tid.is_none()) res = res + fmt10.format(tid);
        // The real type name is preferred, since it is more exact than the kind: a wrapped
        // ValueError shows "ValueError", although its kind would give "BaseException". Without an
        // enclosed exception the kind is certain to exist, because the test above has excluded the
        // case where both are missing.
        py::object typeName = encl.is_none() ? kind.attr("compactName")
                                             : py::handle(reinterpret_cast<PyObject*>(Py_TYPE(encl.ptr()))).attr("__name__");
        py::object tb = self.attr("traceback");
        if (tb.is_none()) tb = commonDefines.attr("_CHAR_SIGN_DASH");
        return res + texts.Str("eZeqException_ZeqBaseException_ToString_01").format(typeName, self.attr("message"), tb);
    });
    b.Method("_CleanUp", [tidName, uidName, zeqCleanUp](py::handle self) {
        // The unique id is the mark tested here, not the kind. Once it is cleared, an exception
        // enclosing this one forgets it at the next read of _enclosedXcp.
        if (self.attr(uidName.c_str()).is_none()) return;
        self.attr(tidName.c_str()) = py::none();
        self.attr(uidName.c_str()) = py::none();
        zeqCleanUp(self);
    });
    b.Build();
}

// ---------------------------------------------------------- task exceptions

void DefineXTaskExceptions(py::module_& m) {
    py::object kinds = m.attr("_EZeqXcpType");
    py::object rootBase = m.attr("_ZeqXcpRootBase");
    py::object rootImpl = m.attr("_ZeqXcpRootImpl");
    py::object errorCodes = m.attr("_LogErrorCode");
    py::object commonDefines = m.attr("_CommonDefines");
    py::object rootImplInit = rootImpl.attr("__init__");
    py::object rootBaseInit = rootBase.attr("__init__");
    py::object xtask = kinds.attr("eXTaskException");
    py::object xtaskDie = kinds.attr("eXTaskDieException");

    // Declared outside the blocks because the second class checks for and creates instances of the
    // first.
    ClassHandle implCls;
    {
        ClassBuilder b(m, "_XTaskXcpImpl", py::make_tuple(rootImpl));
        implCls = b.handle();
        const std::string uidName = b.Mangle("__uid");
        const std::string ecName = b.Mangle("__ec");
        b.Method(
            "__init__",
            [=](py::handle self, py::object uid_, py::object xm_, py::object ec_, py::object tb_, py::object cst_,
                py::object bDieXcp_, py::object clone_) {
                self.attr(ecName.c_str()) = py::none();
                self.attr(uidName.c_str()) = py::none();
                py::object kind, msg, ec, tb, cst, uid;
                // With clone_ given, the other arguments are ignored and everything is read from
                // that object. The names used are ones that a _ZeqException answers.
                if (clone_.is_none()) {
                    kind = py::bool_(bDieXcp_) ? xtaskDie : xtask;
                    uid = uid_, msg = xm_, ec = ec_, tb = tb_, cst = cst_;
                } else {
                    msg = clone_.attr("_message");
                    ec = clone_.attr("errorCode");
                    tb = clone_.attr("_traceback");
                    cst = clone_.attr("_callstack");
                    uid = clone_.attr("uniqueID");
                    // Only kind 41 stays a die exception. Any other kind, such as a logged
                    // exception (12), becomes the plain task kind 40.
                    kind = py::bool_(clone_.attr("_isXTaskDieException")) ? xtaskDie : xtask;
                }
                self.attr(ecName.c_str()) = ec;
                self.attr(uidName.c_str()) = uid;
                rootImplInit(self, kind, msg, tb, cst);
            },
            py::arg("self"), py::kw_only(), py::arg("uid_") = py::none(), py::arg("xm_") = py::none(),
            py::arg("ec_") = py::none(), py::arg("tb_") = py::none(), py::arg("cst_") = py::none(),
            py::arg("bDieXcp_") = false, py::arg("clone_") = py::none());
        // Concatenated as interpreter texts, so that any text (lone
        // surrogates of undecodable input included) passes unchanged.
        b.Method("__str__", [errorCodes](py::handle self) -> py::str {
            py::list parts;
            parts.append(texts.Str("eZeqException_XTaskExceptionBase_ToString_01").format(self.attr("_uniqueID")));
            py::object ec = self.attr("_errorCode");
            // None is tested first, so the error-code class is never asked about a missing code.
            // With a code of 7 that is not anonymous, "[7]" follows the formatted id; otherwise
            // the brackets are left out.
            if (!ec.is_none() && !py::bool_(errorCodes.attr("_IsAnonymousErrorCode")(ec))) {
                parts.append(py::str("["));
                parts.append(py::str(ec));
                parts.append(py::str("]"));
            }
            parts.append(py::str(" "));
            // A missing message appears as the text "None".
            parts.append(py::str(self.attr("_message")));
            py::object cst = self.attr("_callstack");
            // The call stack must be a text here, since rstrip is called on it to drop trailing
            // line breaks.
            if (!cst.is_none()) parts.append(py::str(texts.Str("eLogLine_ToString_01").format(cst.attr("rstrip")())));
            return py::str("").attr("join")(parts);
        });
        // An identity test is enough, because each enumeration member exists only once.
        b.Property("_isDieXcp", [xtaskDie](py::handle self) { return py::object(self.attr("_eXcpType")).is(xtaskDie); });
        b.Property("_uniqueID", [uidName](py::handle self) { return self.attr(uidName.c_str()); });
        b.Property("_errorCode", [ecName](py::handle self) { return self.attr(ecName.c_str()); });
        b.Build();
    }
    {
        ClassBuilder b(m, "_XTaskXcpBase", py::make_tuple(rootBase));
        const std::string xcpName = b.Mangle("__xcp");
        auto validate = [implCls](py::object xcp_) -> py::object {
            // Takes a ready data object as it is and turns anything else into one: "boom" becomes
            // a _XTaskXcpImpl with message "boom", kind eXTaskException and neither unique id nor
            // error code.
            if (py::isinstance(xcp_, implCls.get())) return xcp_;
            return implCls.get()(py::arg("xm_") = py::str(xcp_));
        };
        b.Method(
            "__init__",
            [=](py::handle self, py::object xcp_) {
                self.attr(xcpName.c_str()) = validate(xcp_);
                // No message is passed to Exception, so args holds only None. The text comes from
                // the carried object through __str__.
                rootBaseInit(self);
            },
            py::arg("self"), py::arg("xcp_"));
        b.Method("__str__", [xcpName](py::handle self) { return py::str(self.attr(xcpName.c_str())); });
        auto held = [xcpName](const char* q) {
            return [xcpName, q](py::handle self) -> py::object { return self.attr(xcpName.c_str()).attr(q); };
        };
        b.Property("_isDieXcp", held("_isDieXcp"));
        b.Property("uniqueID", held("_uniqueID"));
        // Answers with the framework's own text for none instead of None, unlike the neighbouring
        // queries, which pass None through.
        b.Property("message", [xcpName, commonDefines](py::handle self) -> py::object {
            py::object msg = self.attr(xcpName.c_str()).attr("_message");
            return msg.is_none() ? commonDefines.attr("_STR_NONE") : msg;
        });
        b.Property("errorCode", held("_errorCode"));
        b.Property("callstack", held("_callstack"));
        b.Property("traceback", held("_traceback"));
        b.Static("__Validate", validate, py::arg("xcp_"));
        b.Build();
    }
}

// ----------------------------------------------------- exception predicates

// The task-exception class of the front-end package; null until the package
// has been loaded (it is looked up again among the loaded modules).
std::atomic<PyObject*> g_taskXcpCls{nullptr};
// Only looked up among the loaded modules and never imported from here.
constexpr const char* kFrontEnd = "zeqkitrte.api";

py::object TaskExceptionClass(py::handle module) {
    // The cached class is returned with a new reference. The cache keeps its own and never gives
    // it up, so the pointer stays valid for all later calls.
    if (PyObject* c = g_taskXcpCls.load(std::memory_order_acquire)) return py::reinterpret_borrow<py::object>(c);
    py::object fe = py::module_::import("sys").attr("modules").attr("get")(kFrontEnd);
    if (fe.is_none()) return py::none();
    py::object c = py::getattr(fe, "ITaskException", py::none());
    // The package can be listed while it is still loading and lack the class. Nothing is cached
    // then, so the next call looks again.
    if (c.is_none()) return c;
    PyObject* expected = nullptr;
    // The extra reference belongs to the cache and has to be taken before the pointer becomes
    // visible to other threads.
    PyObject* mine = c.inc_ref().ptr();
    // If two threads get here together, one pointer wins. The loser gives back its reference and
    // returns the winner's class, which the failed exchange has left in expected.
    if (!g_taskXcpCls.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
        Py_DECREF(mine);
        return py::reinterpret_borrow<py::object>(expected);
    }
    // Replaces the None that was stored on the module if the package was not yet loaded at that
    // time.
    module.attr("ITaskException") = c;
    return c;
}

void DefinePredicates(py::module_& m) {
    py::object zeqCls = m.attr("_ZeqException");
    py::object xtaskBase = m.attr("_XTaskXcpBase");
    py::object commonDefines = m.attr("_CommonDefines");
    py::object module = m;
    auto hmeta = [module, commonDefines](py::handle xcp_) {
        // Until the front-end package is loaded, no object can be an instance of its class, so the
        // answer is false.
        py::object cls = TaskExceptionClass(module);
        if (cls.is_none() || !py::isinstance(xcp_, cls)) return false;
        py::object qn = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(xcp_.ptr()))).attr("__qualname__");
        // Takes the outermost name of the class: with a dot as separator, "A.B.C" is split once
        // into "A" and "B.C", and "A" is compared. A class nested inside the expected one
        // therefore matches as well.
        py::object first = qn.attr("split")(commonDefines.attr("_CHAR_SIGN_DOT"), 1)[py::int_(0)];
        return zeqkit::Eq(first, texts.Str("eLogMsg_ZeqException_TID_010"));
    };
    zeqkit::Def(m, "_HMETA", hmeta, py::arg("xcp_"));
    zeqkit::Def(m, "_IsLogXcp", [zeqCls](py::handle xx_) {
        // The class is tested first, so any object may be passed; _isLogXcp is read only where it
        // exists.
        return py::isinstance(xx_, zeqCls) && py::bool_(xx_.attr("_isLogXcp"));
    }, py::arg("xx_"));
    zeqkit::Def(m, "_IsXTXcp", [hmeta, xtaskBase](py::handle xx_) {
        return hmeta(xx_) || py::isinstance(xx_, xtaskBase);
    }, py::arg("xx_"));
    zeqkit::Def(m, "_IsXTDieXcp", [hmeta, xtaskBase](py::handle xx_) {
        // An exception recognised by _HMETA counts as a die exception without its _isDieXcp being
        // asked; only the other task exceptions are judged by that flag.
        if (hmeta(xx_)) return true;
        return py::isinstance(xx_, xtaskBase) && py::bool_(xx_.attr("_isDieXcp"));
    }, py::arg("xx_"));
}

}  // namespace

ZEQKIT_MODULE(zeqexception, m) {
    m.doc() = "The framework's exception tree: exception kinds, root, framework, wrapped builtin and task exceptions.";
    // The names stored on the module from here on are read back by the Define functions below, so
    // these imports have to come first.
    py::object e = py::module_::import("enum");
    m.attr("Enum") = e.attr("Enum");
    m.attr("unique") = e.attr("unique");
    py::object lc = py::module_::import("_rfw.fwssys.fwcore.logging.logconsts");
    m.attr("_LogErrorCode") = lc.attr("_LogErrorCode");
    m.attr("_LogUniqueID") = lc.attr("_LogUniqueID");
    py::object ct = py::module_::import("_rfw.fwssys.fwcore.types.commontypes");
    m.attr("_CommonDefines") = ct.attr("_CommonDefines");
    m.attr("_EDepInjCmd") = ct.attr("_EDepInjCmd");
    py::object tdb = py::module_::import("_rfw.fwtdb.coretdbengine");
    m.attr("_ECoreTextID") = tdb.attr("_ECoreTextID");
    m.attr("_CoreTDbEngine") = tdb.attr("_CoreTDbEngine");
    // The task-exception interface of the front-end package, when that
    // package is loaded already; the predicates look for it again among the
    // loaded modules. Loading it from here would be an import cycle: the
    // front-end is loaded by the system's modules as they load.
    m.attr("ITaskException") = TaskExceptionClass(m);
    // The order is fixed by the look-ups: each function fetches its base classes and the kinds
    // from the module, where an earlier call must already have put them.
    DefineKinds(m);
    DefineRootBase(m);
    DefineRootImpl(m);
    DefineZeqException(m);
    DefineZeqBaseException(m);
    DefineXTaskExceptions(m);
    DefinePredicates(m);
}
