// The lifecycle monitor's helper classes: the state flag _ELcMonStateFlag,
// the task summary _TlbSummary and the aging list _LcMonGC of ended user
// tasks with its items _LcMonGCItem.
#include "lifemonimpl_int.hpp"

#include <cstdint>

namespace lifemonimpl {

// ------------------------------------------------------------ _ELcMonStateFlag

py::object BuildStateFlag(py::module_& m, py::object fwIntFlag, py::object bitMask) {
    ClassBuilder b(m, "_ELcMonStateFlag", py::make_tuple(fwIntFlag));
    const char* names[] = {"ebfIdle", "ebfCoordSDByMR", "ebfCoordSDMode", "ebfCoordSDRunning",
                           "ebfCeasingGate", "ebfPreShutdownGate", "ebfShutdownGate"};
    // The position in names fixes the bit: index 0 is the zero member, index 1 gets 1, index 3
    // gets 4 and index 6 gets 32. Reordering the names would change the stored flag words.
    for (int i = 0; i < 7; ++i) b.Attr(names[i], i == 0 ? 0 : (1 << (i - 1)));
    py::object baseCompact = fwIntFlag.attr("compactName");
    // Runs the base property's getter on the member and cuts the first two characters of its
    // result.
    b.Property("compactName", [baseCompact](py::handle self) -> py::object {
        py::object name = baseCompact.attr("fget")(self);
        return Own(PySequence_GetSlice(name.ptr(), 2, PY_SSIZE_T_MAX));
    });
    zeqkit::ClassHandle h = b.handle();
    auto isSet = [bitMask](py::object mask, py::object flag) {
        return bitMask.attr("IsEnumBitFlagSet")(mask, flag);
    };
    // Idle has no bit of its own, so it is tested by comparing the whole mask with zero; one set
    // bit is enough to end it.
    b.Static("_IsCsdsIdle", [](py::object mask) { return py::bool_(py::int_(mask).equal(py::int_(0))); },
             py::arg("eLcMonBitMask_"));
    struct Test {
        const char* name;
        const char* flag;
    };
    for (Test t : {Test{"_IsCsdsByMR", "ebfCoordSDByMR"}, Test{"_IsCsdsEnabled", "ebfCoordSDMode"},
                   Test{"_IsCsdsRunning", "ebfCoordSDRunning"}, Test{"_IsCsdsGatePreShutdown", "ebfPreShutdownGate"},
                   Test{"_IsCsdsGateShutdown", "ebfShutdownGate"}}) {
        // Each lambda owns a copy of the member name and looks the member up when called, because
        // the class is built only after these tests are registered.
        std::string flag = t.flag;
        b.Static(t.name, [isSet, h, flag](py::object mask) { return isSet(mask, h.attr(flag.c_str())); },
                 py::arg("eLcMonBitMask_"));
    }
    b.Static("AddLcMonBitFlag", [bitMask](py::object mask, py::object flag) {
        return bitMask.attr("AddEnumBitFlag")(mask, flag);
    }, py::arg("eLcMonBitMask_"), py::arg("eLcMonBitFlag_"));
    b.Static("RemoveLcMonBitFlag", [bitMask](py::object mask, py::object flag) {
        return bitMask.attr("RemoveEnumBitFlag")(mask, flag);
    }, py::arg("eLcMonBitMask_"), py::arg("eLcMonBitFlag_"));
    b.Static("IsLcMonBitFlagSet", isSet, py::arg("eLcMonBitMask_"), py::arg("eLcMonBitFlag_"));
    py::object cls = b.Build();
    // The class presents itself as nested in the monitor type, and its module-level name is taken
    // away again, so callers get it through the returned object.
    cls.attr("__qualname__") = "_LcMonitorImpl._ELcMonStateFlag";
    py::delattr(m, "_ELcMonStateFlag");
    return cls;
}

// ------------------------------------------------------------ _TlbSummary

py::object BuildSummary(py::module_& m) {
    ClassBuilder b(m, "_TlbSummary", py::tuple());
    // Python stores private slots under mangled names, so the code below has to spell them out:
    // "__c" is reached as "_TlbSummary__c".
    b.Slots({"__c", "__rl", "__nt", "__nrt", "__nxt", "__nrxt"});
    b.Method("__init__", [](py::handle self) {
        self.attr("_TlbSummary__c") = 0;
        self.attr("_TlbSummary__rl") = py::none();
        SetSummaryCounts(self, 0, 0, 0, 0);
    });
    b.Property("unchangedCounter", [](py::handle self) { return self.attr("_TlbSummary__c"); });
    struct Field {
        const char* prop;
        const char* slot;
    };
    for (Field f : {Field{"numTasks", "_TlbSummary__nt"}, Field{"numXTasks", "_TlbSummary__nxt"},
                    Field{"numRunningTasks", "_TlbSummary__nrt"}, Field{"numRunningXTasks", "_TlbSummary__nrxt"},
                    Field{"lifeSignAlarmReport", "_TlbSummary__rl"}}) {
        std::string slot = f.slot;
        b.Property(f.prop, [slot](py::handle self) { return self.attr(slot.c_str()); },
                   [slot](py::handle self, py::object val_) { self.attr(slot.c_str()) = val_; }, py::arg("self"),
                   py::arg("val_"));
    }
    // Computed at each read from the two stored counts, so it cannot drift from them: 7 tasks of
    // which 3 are X tasks give 4.
    b.Property("numCoreTasks", [](py::handle self) {
        return Sub(self.attr("_TlbSummary__nt"), self.attr("_TlbSummary__nxt"));
    });
    b.Property("numRunningCoreTasks", [](py::handle self) {
        return Sub(self.attr("_TlbSummary__nrt"), self.attr("_TlbSummary__nrxt"));
    });
    static const char* kCounts[] = {"_TlbSummary__nt", "_TlbSummary__nxt", "_TlbSummary__nrt", "_TlbSummary__nrxt"};
    // Only the four task counts decide equality. The unchanged counter and the alarm report stay
    // out, so two summaries with different reports can still be equal.
    auto differs = [](py::handle self, py::handle rhs_) {
        for (const char* n : kCounts) {
            if (!Eq(self.attr(n), rhs_.attr(n))) return true;
        }
        return false;
    };
    b.Method("__ne__", [differs](py::handle self, py::handle rhs_) { return differs(self, rhs_); }, py::arg("self"),
             py::arg("rhs_"));
    b.Method("__eq__", [differs](py::handle self, py::handle rhs_) { return !differs(self, rhs_); }, py::arg("self"),
             py::arg("rhs_"));
    // Counts how many updates in a row brought the same numbers. On a fresh summary, a first
    // update with 5 tasks copies the counts and leaves the counter at 0; two more with the same
    // counts take it to 1 and 2, and a differing one resets it to 0. The alarm report of rhs_ is
    // not taken over.
    b.Method("_Update", [differs](py::handle self, py::handle rhs_) {
        if (differs(self, rhs_)) {
            self.attr("_TlbSummary__c") = 0;
            for (const char* n : kCounts) self.attr(n) = rhs_.attr(n);
        } else {
            self.attr("_TlbSummary__c") = Add(self.attr("_TlbSummary__c"), py::int_(1));
        }
    }, py::arg("self"), py::arg("rhs_"));
    return b.Build();
}

// ------------------------------------------------------------ _LcMonGCItem, _LcMonGC

py::object BuildGCItem(py::module_& m) {
    ClassBuilder b(m, "_LcMonGCItem", py::tuple());
    b.Slots({"__a", "__i"});
    b.Method("__init__", [](py::handle self, py::object item_) {
        self.attr("_LcMonGCItem__a") = 0;
        self.attr("_LcMonGCItem__i") = item_;
    }, py::arg("self"), py::arg("item_"));
    b.Property("item", [](py::handle self) { return self.attr("_LcMonGCItem__i"); });
    // The ID is the object's address. It stays unique while the item lives, because the item's
    // slot holds a reference and the address cannot be reused.
    b.Property("itemID", [](py::handle self) { return py::int_(reinterpret_cast<std::uintptr_t>(
                                                   self.attr("_LcMonGCItem__i").ptr())); });
    b.Property("itemAge", [](py::handle self) { return self.attr("_LcMonGCItem__a"); });
    b.Method("IncAge", [](py::handle self) {
        self.attr("_LcMonGCItem__a") = Add(self.attr("_LcMonGCItem__a"), py::int_(1));
    });
    // Equality goes by the held object's address, not by the item itself. The list's remove in
    // AgeItems relies on this to find its entry.
    b.Method("__eq__", [](py::handle self, py::handle rhs_) {
        return Eq(self.attr("itemID"), rhs_.attr("itemID"));
    }, py::arg("self"), py::arg("rhs_"));
    return b.Build();
}

py::object AddGCItem(py::handle gc, py::handle item_, py::handle allIDs_) {
    // An object whose address is in allIDs_ is not added again and the answer is None; otherwise
    // the new item is returned. The caller's ID collection is only read here, not extended.
    py::object id = py::int_(reinterpret_cast<std::uintptr_t>(item_.ptr()));
    if (PySequence_Contains(allIDs_.ptr(), id.ptr()) == 1) return py::none();
    py::object it = refs->gcItemCls(item_);
    gc.attr("_LcMonGC__ai").attr("append")(it);
    return it;
}

// One aging step: the items' bookkeeping; answers the objects whose items
// aged out, in list order, for the caller to clean up.
py::object AgeItems(py::handle gc, py::handle items_) {
    py::object ai = gc.attr("_LcMonGC__ai");
    py::list out;
    // After CleanUp the slot holds None, and an aging step then does nothing and answers an empty
    // list.
    if (ai.is_none()) return out;
    // The IDs are taken before anything is added, so an object already on the list is recognised.
    // Passing it again neither adds a second item nor resets its age.
    py::list snapshot;
    for (py::handle it : ai) snapshot.append(it.attr("itemID"));
    py::list fresh;
    for (py::handle o : py::iter(items_)) {
        py::object it = AddGCItem(gc, o, snapshot);
        if (!it.is_none()) fresh.append(it);
    }
    // Items added in this step are left out, so they keep age 0 until the next one. The separate
    // list also lets the loop below remove entries from ai without disturbing the iteration.
    py::list old;
    for (py::handle it : ai) {
        bool isFresh = false;
        for (py::handle f : fresh) {
            if (f.is(it)) {
                isFresh = true;
                break;
            }
        }
        if (!isFresh) old.append(it);
    }
    for (py::handle it : old) {
        it.attr("IncAge")();
        // The limit must be exceeded, not just reached. With kMaxItemAge 10, an object added in
        // step 1 has age 10 after step 11 and is released in step 12, when its age becomes 11.
        if (py::cast<long long>(it.attr("itemAge")) > kMaxItemAge) {
            ai.attr("remove")(it);
            out.append(it.attr("item"));
        }
    }
    return out;
}

py::object BuildGC(py::module_& m) {
    ClassBuilder b(m, "_LcMonGC", py::tuple());
    b.Slots({"__ai"});
    // Published for Python readers only: AgeItems compares with the C++ constant, so changing this
    // attribute has no effect on aging.
    b.Attr("__MAX_ITEM_AGE", kMaxItemAge);
    b.Method("__init__", [](py::handle self) { self.attr("_LcMonGC__ai") = py::list(); });
    b.Method("CleanUpItems", [](py::handle self, py::object items_) {
        // The aging step is complete before the first CleanUp call, so the released objects are
        // already off the list when their own code runs.
        for (py::handle o : AgeItems(self, items_)) GetAttr(o, refs->sCleanUp)();
    }, py::arg("self"), py::arg("items_"));
    b.Method("_AddItem", [](py::handle self, py::object item_, py::object allIDs_) {
        return AddGCItem(self, item_, allIDs_);
    }, py::arg("self"), py::arg("item_"), py::arg("allIDs_"));
    b.Method("CleanUp", [](py::handle self) {
        py::object ai = self.attr("_LcMonGC__ai");
        // A second call finds None and returns. The held objects are only dropped from the list;
        // their own CleanUp is not called here.
        if (ai.is_none()) return;
        ai.attr("clear")();
        self.attr("_LcMonGC__ai") = py::none();
    });
    return b.Build();
}

}  // namespace lifemonimpl
