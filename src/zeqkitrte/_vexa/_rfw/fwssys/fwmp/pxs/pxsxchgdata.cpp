// Records that cross the boundary between a parent process and its child:
// the exit record _ChildProcExitData that the child leaves in its token and
// the parent reads back, and the data-exchange record _PxsDataExchange that
// the parent hands to a child as its start argument and the child attaches
// to once.
//
// Both are plain slotted classes without serialisation hooks of their own:
// they travel pickled and are rebuilt under this module's path and their
// qualified names (the nested state enumeration included). Nothing here
// loads bytes. Each process works on its own records; nothing here is shared
// between threads.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ImportFrom;

namespace {

// Builds two Python classes at module load from C++ lambdas that capture the slot names and enum
// members they need. In the child, the exit record starts with neutral defaults and is filled
// through its setters once the target has ended; the parent then reads the outcome back. The
// exchange record is governed by its state slot: None means unusable, eInit accepts start
// arguments, and eAttachedToChild marks a record already taken up. Its order of use is
// construction, _SetPStartArgs in the parent, AttchToChildProcess in the child, then _CleanUp,
// which returns it to None.
void DefineExitData(py::module_& m) {
    py::object errIds = ImportFrom(m, "_rfw.fwssys.fwmp.pxs.pxsconsts", "_EPxsTXErrorID");
    py::object strEmpty = m.attr("_CommonDefines").attr("_STR_EMPTY");
    py::object dontCare = errIds.attr("eDontCare");

    ClassBuilder b(m, "_ChildProcExitData", py::make_tuple());
    b.Doc("Exit record of a child process: exit code, exit data and the exchange error id.");
    const std::string xc = b.Mangle("__xc"), xd = b.Mangle("__xd"), ei = b.Mangle("__ei");
    // Default pickling restores these slots directly, without running __init__ or the property
    // setters, so the type checks below do not apply to a record that arrives from the other
    // process.
    b.Slots({xc.c_str(), xd.c_str(), ei.c_str()});

    b.Method(
        "__init__",
        [xc, xd, ei, dontCare](py::handle self) {
            self.attr(xc.c_str()) = py::int_(0);
            self.attr(xd.c_str()) = py::none();
            self.attr(ei.c_str()) = dontCare;
        },
        py::arg("self"));
    b.Method("__str__", [strEmpty](py::handle) { return strEmpty; });
    b.Property("isProcessSucceeded", [ei](py::handle self) { return self.attr(ei.c_str()).attr("_isSuccess"); });
    // A value of the wrong type is ignored, unreported.
    b.Property(
        "exitCode", [xc](py::handle self) { return self.attr(xc.c_str()); },
        [xc](py::handle self, py::handle xc_) {
            // PyLong_Check also accepts int subclasses, so True or an IntEnum member is stored,
            // while None or a string leaves the previous code in place.
            if (PyLong_Check(xc_.ptr())) self.attr(xc.c_str()) = xc_;
        },
        py::arg("self"), py::arg("xc_"));
    b.Property(
        "exitData", [xd](py::handle self) { return self.attr(xd.c_str()); },
        [xd](py::handle self, py::handle xd_) { self.attr(xd.c_str()) = xd_; }, py::arg("self"), py::arg("xd_"));
    b.Property(
        "errorID", [ei](py::handle self) { return self.attr(ei.c_str()); },
        [ei, errIds](py::handle self, py::handle errID_) {
            // Only a member of the error enumeration gets in, because isProcessSucceeded reads
            // _isSuccess from whatever is stored here.
            if (zeqkit::IsInstance(errID_, errIds)) self.attr(ei.c_str()) = errID_;
        },
        py::arg("self"), py::arg("errID_"));
    b.Build();
}

zeqkit::TextDb texts;

void DefineDataExchange(py::module_& m) {
    py::object errIds = ImportFrom(m, "_rfw.fwssys.fwmp.pxs.pxsconsts", "_EPxsTXErrorID");
    py::object seedCls = ImportFrom(m, "_rfw.fwssys.fwmp.pxs.pxsconsts", "_PxsSeed");
    py::object pxsException = ImportFrom(m, "_rfw.fwssys.fwmp.pxs.pxsfaults", "_PxsException");
    py::object strEmpty = m.attr("_CommonDefines").attr("_STR_EMPTY");
    py::object attachCode = errIds.attr("eAttchToChildProcess").attr("value");

    // The state enumeration, nested: reachable by its qualified name only.
    py::object stateCls;
    {
        ClassBuilder e(m, "_ERteDataState", py::make_tuple(zeqkit::StdAttr("enum", "IntEnum")));
        e.Doc("State of a data-exchange record.");
        e.Attr("eInit", py::int_(20));
        e.Attr("eAttachedToChild", py::int_(21));
        e.Property("compactName", [](py::handle self) {
            const std::string name = py::str(self.attr("_name_"));
            // Drops the leading "e" of the member name: eInit gives "Init".
            return py::str(name.substr(1));
        });
        stateCls = e.Build({zeqkit::StdAttr("enum", "unique")});
        py::delattr(m, "_ERteDataState");
        // Pickle finds a class by module and qualified name. The module attribute was just
        // deleted, so without this name, and the class attribute set on _PxsDataExchange below,
        // the stored state could not be pickled.
        stateCls.attr("__qualname__") = py::str("_PxsDataExchange._ERteDataState");
    }
    // Enum members are singletons, also after unpickling, so the methods below can compare states
    // by identity in either process.
    py::object eInit = stateCls.attr("eInit"), eAttached = stateCls.attr("eAttachedToChild");

    ClassBuilder b(m, "_PxsDataExchange", py::make_tuple());
    b.Doc("Data-exchange record of a child process: lineage seed, token name, size limit, tracking flag, start arguments.");
    struct Names {
        std::string st, bX, a, k, t, c, p, mx;
    };
    // The closures below copy these names, since the methods outlive this function's frame. The
    // last slot is mangled from __m although its member is called mx.
    const Names n{b.Mangle("__st"), b.Mangle("__bX"), b.Mangle("__a"), b.Mangle("__k"),
                  b.Mangle("__t"),  b.Mangle("__c"),  b.Mangle("__p"), b.Mangle("__m")};
    b.Slots({n.st.c_str(), n.bX.c_str(), n.a.c_str(), n.k.c_str(), n.t.c_str(), n.c.c_str(), n.p.c_str(),
             n.mx.c_str()});
    b.Attr("_ERteDataState", stateCls);

    // Assigns None to each slot rather than deleting it, so later reads yield None instead of
    // raising AttributeError. It can be repeated without harm.
    auto clear = [n](py::handle self) {
        for (const std::string* s : {&n.st, &n.bX, &n.a, &n.k, &n.t, &n.c, &n.p, &n.mx})
            self.attr(s->c_str()) = py::none();
    };
    // An attached record still counts as valid; only a refused construction or a clean-up makes
    // this false.
    auto valid = [n](py::handle self) { return !self.attr(n.st.c_str()).is_none(); };
    auto getter = [](const std::string& slot) { return [slot](py::handle self) { return self.attr(slot.c_str()); }; };

    b.Method(
        "__init__",
        [=](py::handle self, py::handle rteSeed_, py::handle rteTokenName_, py::handle maxSDSize_,
            py::handle bXcpTracking_) {
            clear(self);
            // A wrong seed type raises nothing: the record stays all None, and the creator has to
            // check isValid, as Construct in the connection does.
            if (!zeqkit::IsInstance(rteSeed_, seedCls)) return;
            self.attr(n.c.c_str()) = rteSeed_;
            self.attr(n.mx.c_str()) = maxSDSize_;
            self.attr(n.t.c_str()) = rteTokenName_;
            self.attr(n.bX.c_str()) = bXcpTracking_;
            // Set last, so that a failed assignment above leaves the record invalid rather than
            // half filled.
            self.attr(n.st.c_str()) = eInit;
        },
        py::arg("self"), py::arg("rteSeed_"), py::arg("rteTokenName_"), py::arg("maxSDSize_"),
        py::arg("bXcpTracking_"));
    b.Method(
        "__str__",
        [=](py::handle self) -> py::str {
            py::object st = self.attr(n.st.c_str());
            if (st.is_none()) return strEmpty;
            const std::string clsName = py::str(py::type::of(self).attr("__name__"));
            // Skips the class name's leading underscore, giving "PxsDataExchange"; the guard is
            // there because substr(1) on an empty string would throw.
            py::str prefix = texts.Str("eLogMsg_PxsDataExchange_TID_003")
                                 .format(clsName.substr(clsName.empty() ? 0 : 1), st.attr("compactName"));
            py::str child = py::str(self.attr(n.c.c_str()));
            if (st.is(eInit)) {
                py::object a = self.attr(n.a.c_str()), k = self.attr(n.k.c_str());
                // Before attachment the text shows argument counts: 0 and 0 until _SetPStartArgs
                // has run, 2 and 1 after a call with two positional arguments and one keyword.
                return texts.Str("eLogMsg_PxsDataExchange_TID_004")
                    .format(prefix, child, a.is_none() ? 0 : py::len(a), k.is_none() ? 0 : py::len(k));
            }
            return texts.Str("eLogMsg_PxsDataExchange_TID_005").format(prefix, child, py::str(self.attr(n.p.c_str())));
        },
        py::arg("self"));
    b.Property("isValid", valid);
    // Yields False rather than None for an invalid record, so callers get a usable flag.
    b.Property("isXcpTrackingEnabled",
               [=](py::handle self) -> py::object { return valid(self) ? self.attr(n.bX.c_str()) : py::bool_(false); });
    b.Property("childRteSeed", getter(n.c));
    b.Property("rteTokenName", getter(n.t));
    b.Property("childProcessStartArgs", getter(n.a));
    b.Property("childProcessStartKwargs", getter(n.k));
    b.Property("childProcessMaxSDSize", getter(n.mx));
    b.Method(
        "AttchToChildProcess",
        [=](py::handle self) {
            py::object st = self.attr(n.st.c_str());
            if (st.is_none()) return;
            if (!st.is(eInit)) {
                py::str msg = texts.Str("eLogMsg_PxsDataExchange_TID_001").format(py::str(self));
                // The Python error must be pending before the throw, because error_already_set
                // picks it up in its constructor.
                PyErr_SetObject(pxsException.ptr(), pxsException(py::arg("msg_") = msg, py::arg("code_") = attachCode).ptr());
                throw py::error_already_set();
            }
            // Runs before the state changes: if the cloning raises, the record remains in eInit.
            // The result is kept for __str__, which shows it once attached.
            py::object parentCopy = self.attr(n.c.c_str()).attr("CloneAndUpdateChild")();
            self.attr(n.st.c_str()) = eAttached;
            self.attr(n.p.c_str()) = parentCopy;
        },
        py::arg("self"));
    b.Method(
        "_SetPStartArgs",
        [=](py::handle self, py::args args_, py::kwargs kwargs_) {
            // Refuses an invalid or attached record with False, and _StartProcess then starts
            // nothing. Repeated calls in eInit replace the earlier arguments. They must be set
            // before the process starts, since later changes in the parent do not reach the
            // child's record.
            if (!py::object(self.attr(n.st.c_str())).is(eInit)) return false;
            self.attr(n.a.c_str()) = py::tuple(args_);
            self.attr(n.k.c_str()) = py::dict(kwargs_);
            return true;
        },
        py::arg("self"));
    // Also drops the start arguments and the seed, so RunTarget calls this only after its last use
    // of them.
    b.Method("_CleanUp", [clear](py::handle self) { clear(self); }, py::arg("self"));
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(pxsxchgdata, m) {
    m.doc() = "Records exchanged between a parent process and its child.";
    // Must come first: both definitions read _CommonDefines from the module's attributes.
    ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    DefineExitData(m);
    DefineDataExchange(m);
}
