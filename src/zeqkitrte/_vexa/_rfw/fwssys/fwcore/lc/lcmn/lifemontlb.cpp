// Lifecycle time-limit barriers: the cease states a task passes during a
// coordinated shutdown and the gates that are opened for it.
//
// So far the module holds the two value types whole and the dynamic and the
// cease record as declared classes (name, base and fields); their behaviour
// comes with the lifecycle monitor.
//
// Both enumerations are immutable once the module is loaded; nothing here
// takes a lock.
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <optional>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::StdAttr;

namespace {

// Property getter: whether the value equals the named member of the class.
auto IsMember(const ClassHandle& cls, const char* member) {
    return [cls, member](py::handle self) {
        return zeqkit::Eq(py::reinterpret_borrow<py::object>(self), cls.attr(member));
    };
}

void DefineCeaseState(py::module_& m, const py::object& fwIntEnum) {
    ClassBuilder b(m, "_ELcCeaseTLBState", py::make_tuple(fwIntEnum));
    b.Attr("eNone", py::int_(0));
    b.Attr("eEndingCease", py::int_(85490));
    b.Attr("eRFTPrepareCeasing", py::int_(85491));
    b.Attr("eEnterCeasing", py::int_(85492));
    b.Attr("ePreShutdownPhase", py::int_(85493));
    b.Attr("eShutdownPhase", py::int_(85494));
    b.Attr("eDeceased", py::int_(85495));

    const ClassHandle cls = b.handle();
    auto is = [cls](const char* member) { return IsMember(cls, member); };
    b.Property("_isNone", is("eNone"));
    b.Property("_isPrepareCeasing", is("eRFTPrepareCeasing"));
    b.Property("_isEnterCeasing", is("eEnterCeasing"));
    b.Property("_isCeasing", [cls](py::handle self) {
        const py::object v = py::reinterpret_borrow<py::object>(self);
        return zeqkit::Lt(cls.attr("eEnterCeasing"), v) && zeqkit::Lt(v, cls.attr("eDeceased"));
    });
    b.Property("_isDeceased", is("eDeceased"));
    b.Property("_isEndingCease", is("eEndingCease"));
    b.Build({StdAttr("enum", "unique")});
}

void DefineGateFlag(py::module_& m, const py::object& fwIntFlag, const py::object& bitMask) {
    ClassBuilder b(m, "_ELcCeaseGateFlag", py::make_tuple(fwIntFlag));
    b.Attr("ebfNone", py::int_(0));
    b.Attr("ebfCeasingGate", py::int_(1));
    b.Attr("ebfPreShutdownGate", py::int_(2));
    b.Attr("ebfShutdownGate", py::int_(4));

    const ClassHandle cls = b.handle();
    // The member prefix "ebf" is cut; a value without a name raises the
    // interpreter's type error, as the base's form does.
    b.Property("compactName", [](py::handle self) {
        py::object name = self.attr("name");
        if (name.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
        return name[py::slice(3, std::nullopt, std::nullopt)];
    });
    auto is = [cls](const char* member) { return IsMember(cls, member); };
    b.Property("_isNone", is("ebfNone"));
    b.Property("_isCeasingGate", is("ebfCeasingGate"));
    b.Property("_isPreShutdownGate", is("ebfPreShutdownGate"));

    auto isSet = [cls, bitMask](const char* gate) {
        return [cls, bitMask, gate](py::object eLcCeaseGateBitMask_) {
            return bitMask.attr("IsEnumBitFlagSet")(eLcCeaseGateBitMask_, cls.attr(gate));
        };
    };
    b.Static("_IsCeasingGateSet", isSet("ebfCeasingGate"), py::arg("eLcCeaseGateBitMask_"));
    b.Static("_IsPreShutdownGateSet", isSet("ebfPreShutdownGate"), py::arg("eLcCeaseGateBitMask_"));
    b.Static("_IsShutdownGateSet", isSet("ebfShutdownGate"), py::arg("eLcCeaseGateBitMask_"));
    b.Static(
        "AddLcCeaseGateFlag",
        [bitMask](py::object eLcCeaseGateBitMask_, py::object eLcCeaseGateBitFlag_) {
            return bitMask.attr("AddEnumBitFlag")(eLcCeaseGateBitMask_, eLcCeaseGateBitFlag_);
        },
        py::arg("eLcCeaseGateBitMask_"), py::arg("eLcCeaseGateBitFlag_"));
    b.Build({StdAttr("enum", "unique")});
}

}  // namespace

PYBIND11_MODULE(lifemontlb, m, py::mod_gil_not_used()) {
    m.doc() = "Lifecycle time-limit barriers: cease states, cease-gate flags and the task records.";
    py::object ct = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes");
    py::object ct2 = zeqkit::Import("_rfw.fwssys.fwcore.types.commontypes2");
    const py::object fwIntEnum = ct.attr("_FwIntEnum");
    const py::object fwIntFlag = ct.attr("_FwIntFlag");
    const py::object slotsBase = ct2.attr("_AbsSlotsObject");
    const py::object bitMask = ct2.attr("_EBitMask");
    m.attr("_FwIntEnum") = fwIntEnum;
    m.attr("_FwIntFlag") = fwIntFlag;
    m.attr("_AbsSlotsObject") = slotsBase;
    m.attr("_EBitMask") = bitMask;

    DefineCeaseState(m, fwIntEnum);
    DefineGateFlag(m, fwIntFlag, bitMask);
    {
        ClassBuilder b(m, "_LcDynamicTLB", py::make_tuple(slotsBase));
        b.Slots({"__st", "__bC", "__ut", "__tst", "__xph", "__xrn"});
        b.Attr("__sgltn", py::none());
        b.Attr("_dtlb", py::none());
        b.Build();
    }
    {
        ClassBuilder b(m, "_LcCeaseTLB", py::make_tuple(slotsBase));
        b.Slots({"__ut", "__tst", "__md", "__cst", "__cac", "__cgf"});
        b.Attr("__sgltn", py::none());
        b.Build();
    }
}
