// The object model, owner-protected objects (_ProtAbsObject, _ProtAbsSlotsObject).
#include "commontypes2_int.hpp"

namespace ct2 {

// Builds a class on base whose instances hold an owner pass and a ban on plain clean-up. The
// lambdas keep refusalCode as a bare pointer, so the string must outlive the class.
void DefineProtected(py::module_& m, const char* name, py::handle base, const char* refusalCode) {
    ClassBuilder b(m, name, py::make_tuple(base));
    const std::string cls(name);
    const std::string pName = b.Mangle("__p");
    const std::string bcName = b.Mangle("__bBC");
    const bool slotted = base.is(refs->AbsSlotsObject.get());
    if (slotted) b.Slots({"__p", "__bBC"});
    py::object baseObj = py::reinterpret_borrow<py::object>(base);

    b.Method("__init__", [pName, bcName, baseObj, refusalCode](py::handle self, py::object ppass_,
                                                              py::object bBanCleanup_) {
        PyObject* mark = nullptr;
        const int init = Mark(self.ptr(), &mark);
        if (init < 0) throw py::error_already_set();
        if (init == 1) {
            // Mark handed over a reference, which is released here; __init__ then ends with
            // neither field touched.
            Py_DECREF(mark);
            return;
        }
        // Both fields are None before ObjInit runs, so an object refused below holds no pass and
        // no ban.
        self.attr(pName.c_str()) = py::none();
        self.attr(bcName.c_str()) = py::none();
        if (ObjInit(self.ptr()) < 0) throw py::error_already_set();
        // Subclasses of int pass this check too, so True is accepted as a pass.
        if (!PyLong_Check(ppass_.ptr())) {
            // The base's own clean-up, past the ban: the object ends cleaned up
            // without pass and ban; the report follows the clean-up.
            if (CleanUpImpl(self.ptr(), nullptr) < 0) throw py::error_already_set();
            refs->reportV.Fatal(refusalCode);
            return;
        }
        self.attr(pName.c_str()) = ppass_;
        self.attr(bcName.c_str()) = bBanCleanup_;
    }, py::arg("self"), py::arg("ppass_"), py::arg("bBanCleanup_") = true);

    b.Method("CleanUp", [bcName](py::handle self) {
        // The ban defaults to True, so unless the creator passes a false value, CleanUp returns
        // silently and the owner request is the way to clean up.
        if (Truth(LookUp(self, py::str(bcName)))) return;
        if (LookUp(self, py::handle(hookNames.cleanUpStd)).is_none()) return;
        if (CleanUpImpl(self.ptr(), nullptr) < 0) throw py::error_already_set();
    });
    b.Method("CleanUpByOwnerRequest", [pName, bcName](py::handle self, py::object ppass_) {
        py::object stored = LookUp(self, py::str(pName));
        if (stored.is_none()) return;
        // Compared by value: with 42 stored, another int 42 cleans up, while 41 returns without a
        // report.
        if (!ppass_.equal(stored)) return;
        if (CleanUpImpl(self.ptr(), hookNames.cleanUpProt) < 0) throw py::error_already_set();
        // Cleared only after the clean-up succeeded: if it throws, the pass stays and the owner
        // can ask again. Once cleared, a repeated request returns at the None test.
        self.attr(pName.c_str()) = py::none();
        self.attr(bcName.c_str()) = py::none();
    }, py::arg("self"), py::arg("ppass_"));
    b.Property("_isCUB", [bcName](py::handle self) { return LookUp(self, py::str(bcName)); });
    b.Property("_myPPass", [pName](py::handle self) { return LookUp(self, py::str(pName)); });
    b.Build();
}

}  // namespace ct2
