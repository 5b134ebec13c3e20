// The object model: the object bases with managed clean-up (_AbsObject,
// _AbsSlotsObject and their common logic _AOCommon), the owner-protected
// objects (_ProtAbsObject, _ProtAbsSlotsObject), the profile base
// (_AbsFwProfile), the atomic integer (_AtomicInteger), the bit-mask helpers
// (_EBitMask) and the serialiser (_SerDes).
//
// Nearly every class of the system derives from the object bases, in C++ and
// in Python, so they are interpreter classes created through their real
// metaclass: a derived class adds its own __slots__ (the slot of
// _AbsSlotsObject holds _bCleanedUp; private members keep their mangled
// names, on which the pickled state of derived objects depends), and every
// hook (_CleanUp, _CleanUpByOwnerRequest, _ToString, ToString, CleanUp,
// _ClsDepInjection) is looked up on the object or class at the moment of the
// call, so that overrides win. Their frequent operations are method
// descriptors written against the interpreter's C API.
//
// Imports: at load only the common definitions, the error codes, the text
// database and the outside report port rlogport, which imports nothing of
// the package; the serialiser binds pickle's C core (the module `pickle` is
// given on its first read). The logging modules and the base tools are imported on first
// use: they pull in the log-redirection courier and the run-time
// configuration, which derive their classes from this module.
#include "commontypes2_int.hpp"
#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>

namespace ct2 {

zeqkit::ModuleState<Refs> refs;
Names hookNames;
zeqkit::TextDb texts;

using zeqkit::LateModule;
std::atomic<PyObject*> g_logport{nullptr};
std::atomic<PyObject*> g_basetools{nullptr};

py::object Module(std::atomic<PyObject*>& slot, const char* name) {
    PyObject* m = LateModule(slot, name);
    if (!m) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(m);
}
py::object LogPort() { return Module(g_logport, kModLogPort); }
py::object BaseTools() { return Module(g_basetools, kModBaseTools).attr("_BaseTools"); }

CachedText g_txtValue{"eMisc_Value"};
CachedText g_txtName{"eMisc_Name"};
CachedText g_txtFmt006{"eMisc_Shared_FmtStr_006"};
CachedText g_txtFmt011{"eMisc_Shared_FmtStr_011"};

// Reporting type check: a plain instance test; only when it fails the base
// tools are asked, so that they report the bad use (their answer is then
// False as well).
bool CheckInstance(py::handle obj, py::handle cls) {
    if (PyList_Check(cls.ptr())) {
        for (py::handle c : py::reinterpret_borrow<py::list>(cls))
            if (IsInstance(obj, c)) return true;
    } else if (IsInstance(obj, cls)) {
        return true;
    }
    return Truth(BaseTools().attr("_IsInstance")(obj, cls, py::arg("bThrowx_") = true));
}

}  // namespace ct2

using namespace ct2;

ZEQKIT_MODULE(commontypes2, m) {
    m.doc() = "The object model: object bases with managed clean-up, owner-protected objects, profile base, "
              "atomic integer, bit-mask helpers and serialiser.";
    refs.Create();
    CreateMarkLocks();
    refs->CommonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    refs->FwIntEnum = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum");
    refs->EPPVersion = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EPPVersion");
    refs->EFwErrorCode = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->CoreTDbEngine = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    refs->ECoreTextID = zeqkit::ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    refs->rlogport = py::module_::import("_rfwpia.rlogport");
    m.attr("rlogport") = refs->rlogport;
    refs->reportR.SetPort(refs->rlogport.ptr());
    m.attr("_PyRLock") = StdAttr("threading", "RLock");
    refs->IntFlag = StdAttr("enum", "IntFlag");
    refs->flagAnd = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(refs->IntFlag.ptr()), zeqkit::Intern("__and__"));
    if (!refs->flagAnd) throw std::runtime_error("IntFlag has no __and__");
    Py_INCREF(refs->flagAnd);
    refs->pyInt = StdAttr("builtins", "int");
    refs->pyList = StdAttr("builtins", "list");
    static constexpr zeqkit::LateName kLate[] = {{"pickle", "pickle", nullptr, nullptr}};
    zeqkit::LateNames(m, kLate);
    py::object pickle = zeqkit::PickleFunctions();
    refs->pickleDumps = pickle.attr("dumps");
    refs->pickleLoads = pickle.attr("loads");
    refs->pickleDump = pickle.attr("dump");
    refs->pickleLoad = pickle.attr("load");
    refs->osPathDirname = StdAttr("os.path", "dirname");
    refs->builtinOpen = StdAttr("builtins", "open");

    DefineObjectBases(m);
    DefineProtected(m, "_ProtAbsObject", refs->AbsObject.get(), "VFE_00485");
    DefineProtected(m, "_ProtAbsSlotsObject", refs->AbsSlotsObject.get(), "VFE_00486");
    DefineProfile(m);
    DefineAtomicInteger(m);
    DefineBitMask(m);
    DefineSerDes(m);
}
