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
#include <string>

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

// ------------------------------------------------------------ life-sign alarm status
//
// _TlbAlarmStatus: the alarm counter, overshoot (ms), change flag and the
// number of updates since the last flagged change of one task's life sign.
// Only its monitor record updates it (under the monitor's data mutex); the
// fields are interpreter slots, each read and replaced as a whole, so other
// readers see a value before or after an update.
void DefineAlarmStatus(py::module_& m, const py::object& slotsBase) {
    ClassBuilder b(m, "_TlbAlarmStatus", py::make_tuple(slotsBase));
    b.Slots({"__c", "__bC", "__d", "__cff"});
    // A change of a positive overshoot counts; the switch from 0 does not.
    b.Attr("__bIVFLC", true);
    const std::string c = b.Mangle("__c"), bc = b.Mangle("__bC"), d = b.Mangle("__d"), cff = b.Mangle("__cff");
    auto get = [](py::handle self, const std::string& n) { return py::getattr(self, n.c_str(), py::none()); };
    auto set = [](py::handle self, const std::string& n, py::handle v) { py::setattr(self, n.c_str(), v); };
    b.Method("__init__", [=](py::handle self) {
        set(self, c, py::int_(0));
        set(self, d, py::int_(0));
        set(self, bc, py::bool_(false));
        set(self, cff, py::int_(0));
        slotsBase.attr("__init__")(self);
    });
    b.Property("_isLSAlarmON", [=](py::handle self) {
        py::object v = get(self, d);
        return !v.is_none() && zeqkit::Lt(py::int_(0), v);
    });
    b.Property("_isLSAlarmOFF", [=](py::handle self) {
        py::object v = get(self, d);
        return !v.is_none() && zeqkit::Lt(v, py::int_(1));
    });
    b.Property("_isLSAlarmChanged", [=](py::handle self) {
        py::object v = get(self, bc);
        return !v.is_none() && zeqkit::Truth(v);
    });
    b.Property("_lsAlarmCounter", [=](py::handle self) { return get(self, c); });
    b.Property("_lsAlarmToggleCounter", [=](py::handle self) { return get(self, cff); });
    b.Method(
        "_UpdateLSA",
        [=](py::handle self, py::object ctrLSA_, py::object diffLSA_) {
            bool changed = false;
            if (!zeqkit::Eq(ctrLSA_, get(self, c))) set(self, c, ctrLSA_);
            py::object old = get(self, d);
            if (!zeqkit::Eq(diffLSA_, old)) {
                changed = !zeqkit::Eq(old, py::int_(0));
                set(self, d, diffLSA_);
            }
            set(self, bc, py::bool_(changed));
            py::object n = get(self, cff);
            set(self, cff, changed ? py::object(py::int_(0)) : py::object(n + py::int_(1)));
        },
        py::arg("self"), py::arg("ctrLSA_"), py::arg("diffLSA_"), py::pos_only());
    b.Method("_CleanUp", [=](py::handle self) {
        for (const std::string* n : {&c, &d, &bc, &cff}) set(self, *n, py::none());
    });
    b.Build();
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
    DefineAlarmStatus(m, slotsBase);
}
