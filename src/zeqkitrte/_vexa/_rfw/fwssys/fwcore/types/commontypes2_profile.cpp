// The object model, profile base (_AbsFwProfile).
#include "commontypes2_int.hpp"

namespace ct2 {

// Builds _AbsFwProfile, the base class that keeps a profile's kind, validation status and
// attribute dictionary, together with its nested enumerations and handler entry class. A
// dictionary on the base class maps short class names to handler lists, and
// _SetProfileHandlersList accepts one list for each name. The constructor fills the three slots
// and then calls _Validate, which runs the handlers of the attributes it was given. A class's
// handlers must therefore be registered before its first instance is validated, or the status
// becomes eInvalid. ProfileValidate does not set eValid itself, and Freeze refuses a profile that
// is not yet valid.
constexpr const char* kPt = "_AbsFwProfile__pt";
// These names are spelled as Python's private-name mangling leaves them (__ps in _AbsFwProfile
// becomes _AbsFwProfile__ps), because attribute access from C++ does no mangling.
constexpr const char* kPs = "_AbsFwProfile__ps";
constexpr const char* kAa = "_AbsFwProfile__aa";
constexpr const char* kRegistry = "_AbsFwProfile__dictProfileHandlersList";

// Reads the dictionary from the base class itself, so all derived profiles share one registry.
py::object Registry() { return refs->AbsFwProfile.attr(kRegistry); }

// The registered handler list of a class name, or None.
py::object HandlersOf(py::handle className) {
    py::object reg = Registry();
    PyObject* v = nullptr;
    if (PyDict_Check(reg.ptr())) {
        // A single lookup returns a strong reference, which steal takes over. A missing key leaves
        // v null without an error and becomes None; a negative result means that a Python error is
        // set.
        if (PyDict_GetItemRef(reg.ptr(), className.ptr(), &v) < 0) throw py::error_already_set();
        return v ? py::reinterpret_steal<py::object>(v) : py::object(py::none());
    }
    // For a registry that is not a dict, the key is tested first, so an absent name gives None and
    // not a lookup error.
    const int has = PySequence_Contains(reg.ptr(), className.ptr());
    if (has < 0) throw py::error_already_set();
    return has ? py::object(reg[className]) : py::object(py::none());
}

// The name carries no module, so classes of the same name in different modules share one registry
// entry. A subclass has its own name and does not find its parent's list.
py::object ShortClassName(py::handle self) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
}

// Walks the registered entries, not the given dictionary: handlers run in registration order, and
// an attribute without an entry is passed over silently.
void ProfileValidate(py::handle self, py::object dictAttrs_) {
    py::object vs = refs->EValidationStatus.get();
    // Called through the instance, so a derived class can supply its handlers by overriding the
    // method.
    if (self.attr("_GetProfileHandlersList")().is_none()) {
        self.attr(kPs) = vs.attr("eInvalid");
        refs->reportR.Fatal("FE_00419");
        return;
    }
    // Validation starts from eNone only, so validating again after the status has moved on makes
    // the profile eInvalid. The test is by identity: a plain 0 stored as status would not pass.
    if (!self.attr(kPs).is(vs.attr("eNone"))) {
        self.attr(kPs) = vs.attr("eInvalid");
        refs->reportR.Fatal("FE_00827");
        return;
    }
    // Without attributes no handler runs and the status stays eNone.
    if (dictAttrs_.is_none() || py::len(dictAttrs_) == 0) return;
    py::object handlers = self.attr("_GetProfileHandlersList")();
    auto contains = [](py::handle d, py::handle k) {
        const int r = PySequence_Contains(d.ptr(), k.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    for (py::handle entry : handlers) {
        py::object key = entry.attr("attrName");
        if (!contains(dictAttrs_, key)) continue;
        py::object value = dictAttrs_[key];
        py::object optNames = entry.attr("optAttrsNames");
        py::list optValues;
        if (!optNames.is_none()) {
            // A missing optional attribute is passed as None to keep the positions fixed. For
            // attribute a with optional names (b, c) and the dictionary {a: 1, c: 3}, the handler
            // gets (self, 1, None, 3).
            for (py::handle k : optNames) optValues.append(contains(dictAttrs_, k) ? py::object(dictAttrs_[k]) : py::none());
        }
        py::object handler = entry.attr("handler");
        if (py::len(optValues) == 0) {
            handler(self, value);
        } else {
            py::list all;
            all.append(self);
            all.append(value);
            for (py::handle v : optValues) all.append(v);
            handler(*py::tuple(all));
        }
    }
}

void DefineProfile(py::module_& m) {
    py::object unique = StdAttr("enum", "unique");
    py::object property = StdAttr("builtins", "property");

    // Nested enumerations and the handler entry: created first, then placed
    // into the profile base's namespace under their qualified names.
    auto nestedEnum = [&](const char* name, std::initializer_list<std::pair<const char*, int>> members) {
        ClassBuilder b(m, name, py::make_tuple(refs->FwIntEnum));
        b.Attr("__qualname__", py::str(std::string("_AbsFwProfile.") + name));
        for (const auto& [n, v] : members) b.Attr(n, py::int_(v));
        py::object cls = b.Build({unique});
        // The class stays alive through cls; only its name in the module goes, as it is to be
        // reached through the profile base.
        py::delattr(m, name);
        return cls;
    };
    py::object eProfileType = nestedEnum("_EProfileType", {{"eTimer", 0}, {"eTask", 1}, {"eThread", 2}});
    // The order of the values matters: isValid asks for a value of at least eValid, so eFrozen
    // must stay above it and eInvalid below.
    py::object eValidationStatus =
        nestedEnum("_EValidationStatus", {{"eNone", 0}, {"eInvalid", 1}, {"eValid", 2}, {"eFrozen", 3}});
    refs->EProfileType.set(eProfileType);
    refs->EValidationStatus.set(eValidationStatus);

    py::object handlerCls;
    {
        ClassBuilder b(m, "_ProfileAttributeHandler", py::tuple());
        b.Attr("__qualname__", py::str("_AbsFwProfile._ProfileAttributeHandler"));
        b.Slots({"__h", "__n", "__an"});
        b.Method("__init__", [](py::handle self, py::object attrName_, py::object handler_, py::object opt_) {
            self.attr("_ProfileAttributeHandler__n") = attrName_;
            self.attr("_ProfileAttributeHandler__h") = handler_;
            self.attr("_ProfileAttributeHandler__an") = opt_;
        }, py::arg("self"), py::arg("attrName_"), py::arg("handler_"), py::arg("optionaAttrsNames_") = py::none());
        b.Property("handler", [](py::handle self) { return self.attr("_ProfileAttributeHandler__h"); });
        b.Property("attrName", [](py::handle self) { return self.attr("_ProfileAttributeHandler__n"); });
        b.Property("optAttrsNames", [](py::handle self) { return self.attr("_ProfileAttributeHandler__an"); });
        handlerCls = b.Build();
        py::delattr(m, "_ProfileAttributeHandler");
    }

    ClassBuilder b(m, "_AbsFwProfile", py::make_tuple(refs->AbsSlotsObject.get()));
    refs->AbsFwProfile = b.handle();
    b.Slots({"__pt", "__ps", "__aa"});
    b.Attr("_EProfileType", eProfileType);
    b.Attr("_EValidationStatus", eValidationStatus);
    b.Attr("_ProfileAttributeHandler", handlerCls);
    b.Attr("__dictProfileHandlersList", py::dict());
    // Each key becomes a class attribute holding a text read at load, for example _ATTR_KEY_ARGS
    // from the text id eAbsFwP_AN_ATTR_KEY_ARGS.
    for (const char* key : {"ARGS", "AUTO_START_ENCLOSED_PYTHREAD", "ENCLOSED_PYTHREAD", "KWARGS", "TASK_NAME",
                            "TASK_RIGHTS", "TASK_ID"}) {
        b.Attr(std::string("_ATTR_KEY_") + key, texts.AtLoad((std::string("eAbsFwP_AN_ATTR_KEY_") + key).c_str()));
    }

    b.Method("__init__", [](py::handle self, py::object ptype_, py::object profileAttrs_) {
        if (ObjInit(self.ptr()) < 0) throw py::error_already_set();
        // All three slots get a value before the kind is checked, so a profile refused below can
        // still be read: its kind is None and its status eNone, hence not valid.
        self.attr(kPt) = py::none();
        self.attr(kAa) = py::dict();
        self.attr(kPs) = refs->EValidationStatus.attr("eNone");
        if (!IsInstance(ptype_, refs->EProfileType.get())) {
            refs->reportR.Fatal("FE_00416");
            return;
        }
        self.attr(kPt) = ptype_;
        // Goes through the attribute, so a derived class's own _Validate is the one that runs.
        self.attr("_Validate")(profileAttrs_);
    }, py::arg("self"), py::arg("ptype_"), py::arg("profileAttrs_") = py::none());

    auto status = [](py::handle self) { return LookUp(self, py::str(kPs)); };
    auto kind = [](py::handle self) { return LookUp(self, py::str(kPt)); };
    b.Property("isValid", [status](py::handle self) {
        py::object s = status(self);
        // The status is None after _CleanUp; the profile then counts as not valid instead of
        // failing on the value lookup.
        if (s.is_none()) return false;
        // True for eValid (2) and eFrozen (3), false for eNone (0) and eInvalid (1), so freezing
        // keeps a profile valid.
        return zeqkit::Compare(s.attr("value"), refs->EValidationStatus.attr("eValid").attr("value"), Py_GE);
    });
    b.Property("isFrozen", [status](py::handle self) {
        py::object s = status(self);
        return !s.is_none() && s.equal(refs->EValidationStatus.attr("eFrozen"));
    });
    auto kindIs = [kind](const char* member) {
        // Captures by value because the getter outlives this function; member points to a string
        // literal, which lives as long as the program.
        return [kind, member](py::handle self) {
            py::object k = kind(self);
            return !k.is_none() && k.equal(refs->EProfileType.attr(member));
        };
    };
    b.Property("isTimerProfile", kindIs("eTimer"));
    b.Property("isTaskProfile", kindIs("eTask"));
    b.Property("isThreadProfile", kindIs("eThread"));
    b.Property("isDrivingXTaskTaskProfile", [](py::handle self) { return self.attr("_isDrivingXTaskTaskProfile"); });
    auto rwProperty = [&](const char* name, const char* slot) {
        py::object getter = zeqkit::Function(name, [slot](py::handle self) { return LookUp(self, py::str(slot)); });
        // Stores the value unchecked, so whoever sets profileStatus must pass a member of
        // _EValidationStatus: isValid reads its value attribute.
        py::object setter = zeqkit::Function(name, [slot](py::handle self, py::object val_) { self.attr(slot) = val_; },
                                py::arg("self"), py::arg("val_"));
        b.Attr(name, property(getter, setter));
    };
    rwProperty("profileStatus", kPs);
    rwProperty("profileAttributes", kAa);
    b.Property("internalQueue", [](py::handle) { return py::none(); });
    b.Property("externalQueue", [](py::handle) { return py::none(); });

    b.Method("Freeze", [](py::handle self, py::args, py::kwargs) {
        if (!Truth(self.attr("isValid"))) {
            refs->reportR.Fatal("FE_00417");
            return false;
        }
        // Freezing a frozen profile writes nothing and still returns true.
        if (!Truth(self.attr("isFrozen"))) self.attr(kPs) = refs->EValidationStatus.attr("eFrozen");
        return true;
    });
    b.Static("_IsAutoGeneratedTaskNameEnabled", []() { return true; });
    b.Static("_SetProfileHandlersList", [](py::object className_, py::object profileHandlersList_) {
        if (!CheckInstance(profileHandlersList_, refs->pyList)) return false;
        // Check and store in one step, so that concurrent first instances of
        // a class register one list.
        py::object reg = Registry();
        // Refuses a name that already has a list, even when the same list is given again.
        if (!HandlersOf(className_).is_none()) {
            refs->reportR.Fatal("FE_00826");
            return false;
        }
        py::object stored = reg.attr("setdefault")(className_, profileHandlersList_);
        // If another thread registered the name after the test above, setdefault hands back that
        // thread's list, and the identity test turns this call into a refusal.
        if (!stored.is(profileHandlersList_)) {
            refs->reportR.Fatal("FE_00826");
            return false;
        }
        return true;
    }, py::arg("className_"), py::arg("profileHandlersList_"));
    b.Static("_CheckMutuallyExclusiveAttrs", [](py::object dictAttrs_, py::object mutuallyExclusiveAttrs_) {
        if (py::len(dictAttrs_) == 0 || py::len(mutuallyExclusiveAttrs_) == 0) return true;
        int count = 0;
        for (py::handle k : mutuallyExclusiveAttrs_) {
            const int r = PySequence_Contains(dictAttrs_.ptr(), k.ptr());
            if (r < 0) throw py::error_already_set();
            count += r;
        }
        // None or one of the exclusive attributes is fine. With (a, b, c) exclusive and a and c
        // given, the count is 2 and the answer false.
        const bool ok = count < 2;
        if (!ok) refs->reportR.Fatal("FE_00418");
        return ok;
    }, py::arg("dictAttrs_"), py::arg("mutuallyExclusiveAttrs_"));
    b.Property("_isDrivingXTaskTaskProfile", [](py::handle) { return false; });
    b.Method("_ToString", [](py::handle self) { return ShortClassName(self); });
    b.Method("_CleanUp", [](py::handle self) {
        py::object aa = LookUp(self, py::str(kAa));
        // A None dictionary marks a profile already cleaned up, so a second call does nothing.
        if (aa.is_none()) return;
        // Empties the dictionary in place, so a caller still holding it from profileAttributes
        // sees it empty too.
        aa.attr("clear")();
        self.attr(kAa) = py::none();
        self.attr(kPs) = py::none();
        self.attr(kPt) = py::none();
    });
    b.Method("_GetProfileHandlersList", [](py::handle self) { return HandlersOf(ShortClassName(self)); });
    b.Method("_GetProfileAttr", [](py::handle self, py::object attrName_, py::object bIgnoreStatus_) -> py::object {
        // While the status is eNone, as it is when validation starts, a handler has to pass
        // bIgnoreStatus_ to read an attribute.
        if (!Truth(self.attr("isValid")) && !Truth(bIgnoreStatus_)) return py::none();
        py::object aa = LookUp(self, py::str(kAa));
        if (aa.is_none()) return py::none();
        const int has = PySequence_Contains(aa.ptr(), attrName_.ptr());
        if (has < 0) throw py::error_already_set();
        // An absent attribute and one stored as None look the same to the caller.
        return has ? py::object(aa[attrName_]) : py::object(py::none());
    }, py::arg("self"), py::arg("attrName_"), py::arg("bIgnoreStatus_") = false);
    b.Method("_Validate", [](py::handle self, py::object dictAttrs_) { ProfileValidate(self, dictAttrs_); },
             py::arg("self"), py::arg("dictAttrs_"));
    // Takes the class name directly, whereas _GetProfileHandlersList derives it from the
    // instance's type.
    b.Static("__GetProfileHandlersList", [](py::object className_) { return HandlersOf(className_); },
             py::arg("className_"));
    b.Build();
}

}  // namespace ct2
