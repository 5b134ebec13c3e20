// The dispatch registry and what it is made of: the process's message
// cluster map (_MsgClusterMap), the receiving end of a registration
// (_DispatchTarget), one registration with the message matching rules
// (_DispatchRegCard) and the registry of registrations (_DispatchRegistry).
//
// Hot paths, plain C:
//   - the registry's per-message look-up (_GetAllDispatchTargets): it takes
//     no registry lock. Writers (insertion, erasure, drop, clean-up) work
//     under the registry's _Mutex and, before they give it back, publish a
//     new immutable card map in the slot __t (a capsule; the slot write is
//     the interpreter's own, so a reader gets the old or the new map, never a
//     freed one). A card map holds its cards in map order with what a match
//     reads of them (the filter's fields and classification, the agent, the
//     callback's identity), each held strongly for the map's life, and an
//     index of the cards by their filter's receiver. A query takes the
//     current map with one reference and walks it: a header with a concrete
//     receiver that is no broadcast can match only the cards of that
//     receiver and those with a don't-care receiver, so only their union is
//     walked, in map order. A card cleaned up while a query runs answers as
//     invalid (its target's agent or its filter reads None). Each sending
//     thread keeps its own copy of the map it read (threadcopy.hpp), checked
//     against a generation that every store of a map bumps: a query of an
//     unchanged registry takes no lock and writes nothing other senders read.
//   - the card's match (IsMatchingMsg): the header is resolved once into a
//     native record (the framework header through the native table of
//     coremessagehdr, any other header through its properties by interned
//     names), the filter through the native table of dispsieve;
//   - the cluster map's membership test (IsClusterMember).
// Cold and free to go through the interpreter: constructions, reports,
// equality and hash, the cluster map's other operations.
//
// Locks, in the order they are taken:
//   - the registry's _Mutex (object lock, rank 2; slot __ma), taken natively
//     by the writers and _regSize for their map work; what runs under it:
//     the card, target and filter operations, the agents' and callbacks'
//     validity reads, the clean-ups, the cluster map's update. Never taken by
//     the query.
//   - the cluster map's lock (leaf, rank 3; g_clusters.lock): held for the
//     existence test, the store and the take-out of the cluster table only
//     (native vector work; no interpreter call, no reference given back under
//     it).
// Filters, targets and cards take no lock of their own.
#include "dispdirectory.hpp"
#include <zeqkit/compactint.hpp>
#include <zeqkit/extmodule.hpp>

namespace dispdir {

zeqkit::ModuleState<Refs> refs;

PyObject* Member(int i) { return refs->msg->members[i]; }


// A very fatal code-only report (vlogport's _LogOEC, looked up at the report).
void CodeOnlyFatal(const char* code) { refs->report.Fatal(code); }

// Equality of two identifiers: identity, then the values of two integers
// that are exact ints or enumeration members, else the interpreter's ==.
// 1, 0, -1 with an error set.
bool PlainInt(PyObject* x) {
    if (PyLong_CheckExact(x)) return true;
    if (!PyLong_Check(x)) return false;
    return PyObject_TypeCheck(reinterpret_cast<PyObject*>(Py_TYPE(x)), reinterpret_cast<PyTypeObject*>(refs->enumMeta));
}
// Ends the sending thread's one answer per receiver of a dispatch (the
// runnables' send scope): called before anything that can run application
// code while a look-up runs. Each end is counted by the thread that ends
// it: a look-up that finds its thread's count unchanged since an operating
// check knows that nothing of the kind ran on its thread since.
constinit thread_local unsigned long g_forgets = 0;
void SendForget() {
    ++g_forgets;
    if (const zeqkit::capi::RunnableApi* t = refs->rbl.Get()) t->SendForget();
}
// The calling thread's count, its address found once per call.
const unsigned long& Forgets() { return g_forgets; }

int IdEq(PyObject* a, PyObject* b) {
    if (a == b) return 1;
    if (PlainInt(a) && PlainInt(b)) {
        int oa = 0, ob = 0;
        const long long va = PyLong_AsLongLongAndOverflow(a, &oa);
        const long long vb = PyLong_AsLongLongAndOverflow(b, &ob);
        if (!oa && !ob) return va == vb;
        PyErr_Clear();
    }
    SendForget();  // the comparison may run application code
    return PyObject_RichCompareBool(a, b, Py_EQ);
}

// =================================================================== cluster map

// The cluster table: absent (null) until the first cluster is created.
// A cluster ID is looked up by its integer value (an integer and an
// enumeration member of the same value address one entry): the value itself
// when it fits 64 bits, else the exact integer. An entry holds its key, its
// cluster and the cluster's label list (the cluster's own list, which it
// extends in place) strongly; a table taken out is released after the unlock.
struct ClusterEntry {
    PyObject* key;      // the exact integer
    PyObject* cluster;
    PyObject* labels;
    long long value;
    bool small;         // value holds the key
};
struct ClusterTable {
    PyMutex lock{};  // leaf (rank 3): vector work and native integer comparisons only
    std::vector<ClusterEntry>* entries = nullptr;
};
ClusterTable g_clusters;

// The integer value of an identifier, when it is one of 64 bits.
bool IntValue(PyObject* id, long long& out) {
    if (Py_ssize_t v = 0; zeqkit::CompactInt(id, v)) {  // the common case, inline
        out = v;
        return true;
    }
    if (!PlainInt(id)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(id, &overflow);
    if (overflow || (out == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// A validated cluster ID as the table compares it.
struct ClusterKey {
    Ref exact;  // set only for a value beyond 64 bits
    long long value = 0;
    bool small = false;
    // 0, or -1 with an error set.
    int Of(PyObject* clr) {
        small = IntValue(clr, value);
        if (small) return 0;
        exact = Ref(PyNumber_Index(clr));
        return exact ? 0 : -1;
    }
    // Called under the table's lock: native integer work only.
    bool Matches(const ClusterEntry& e) const {
        if (small || e.small) return small && e.small && value == e.value;
        return PyObject_RichCompareBool(e.key, exact.get(), Py_EQ) == 1;
    }
};

// The stored cluster of key and its label list (new references), or false.
bool FindCluster(const ClusterKey& key, Ref* cluster, Ref* labels) {
    PyObject *c = nullptr, *l = nullptr;
    PyMutex_Lock(&g_clusters.lock);
    if (g_clusters.entries)
        for (const ClusterEntry& e : *g_clusters.entries)
            if (key.Matches(e)) {
                c = Py_NewRef(e.cluster);
                l = Py_NewRef(e.labels);
                break;
            }
    PyMutex_Unlock(&g_clusters.lock);
    if (cluster) *cluster = Ref(c);
    else Py_XDECREF(c);
    if (labels) *labels = Ref(l);
    else Py_XDECREF(l);
    return c != nullptr;
}

// Stores cluster (with its label list) under key unless one is stored
// meanwhile; answers the stored cluster (a new reference: cluster itself
// when stored), or null with an error set.
PyObject* StoreCluster(const ClusterKey& key, PyObject* cluster) {
    Ref labels(ZEQ_ATTR(cluster, "labels"));
    if (!labels) return nullptr;
    Ref exact(key.small ? PyLong_FromLongLong(key.value) : Py_NewRef(key.exact.get()));
    if (!exact) return nullptr;
    ClusterEntry entry{exact.get(), Py_NewRef(cluster), labels.get(), key.value, key.small};
    auto* fresh = new std::vector<ClusterEntry>();  // allocated before the lock, taken when the table is absent
    fresh->reserve(1);
    PyObject* result = nullptr;
    bool stored = false;
    PyMutex_Lock(&g_clusters.lock);
    if (g_clusters.entries)
        for (const ClusterEntry& e : *g_clusters.entries)
            if (key.Matches(e)) {
                result = Py_NewRef(e.cluster);
                break;
            }
    if (!result) {
        if (!g_clusters.entries) std::swap(g_clusters.entries, fresh);
        g_clusters.entries->push_back(entry);
        result = Py_NewRef(cluster);
        stored = true;
    }
    PyMutex_Unlock(&g_clusters.lock);
    delete fresh;
    if (stored) {
        exact.release();  // the entry holds the key and the list now
        labels.release();
    } else {
        Py_DECREF(entry.cluster);
    }
    return result;
}

// The stored clusters with their label lists, in map order.
std::vector<std::pair<Ref, Ref>> AllClusters() {
    std::vector<std::pair<PyObject*, PyObject*>> got;
    PyMutex_Lock(&g_clusters.lock);
    if (g_clusters.entries)
        for (const ClusterEntry& e : *g_clusters.entries) got.emplace_back(Py_NewRef(e.cluster), Py_NewRef(e.labels));
    PyMutex_Unlock(&g_clusters.lock);
    std::vector<std::pair<Ref, Ref>> out;
    for (auto& [c, l] : got) out.emplace_back(Ref(c), Ref(l));
    return out;
}

void ClusterReport(const char* code, const char* tid, const std::vector<py::object>& args) {
    py::object fmt = refs->texts.Str(tid).attr("format");
    py::tuple t(args.size());
    std::size_t i = 0;
    for (const py::object& a : args) t[i++] = a;
    refs->logport.attr("_LogErrorEC")(refs->codes.attr(code), fmt(*t));
}
py::object Stringize(py::handle id) {
    PyObject* s = refs->msg->StringizeID(id.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// Whether the label, or each label of a list, is in a cluster's label
// list: 1, 0, -1 with an error set.
int HoldsLabels(PyObject* labels, PyObject* lbl) {
    if (PyList_Check(lbl)) {
        Ref items(PySequence_List(lbl));
        if (!items) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            const int in = PySequence_Contains(labels, PyList_GET_ITEM(items.get(), i));
            if (in <= 0) return in;
        }
        return 1;
    }
    return PySequence_Contains(labels, lbl);
}

// Reports through logport; 0, or -1 with an error set.
int Report(const char* code, const char* tid, std::initializer_list<PyObject*> ids) {
    try {
        std::vector<py::object> args;
        for (PyObject* id : ids) args.push_back(Stringize(id));
        ClusterReport(code, tid, args);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    }
    return -1;
}

// The look-up of IsDefinedCluster: 1 with the cluster (and its labels) when
// defined, 0 (reported unless ignoreUndefined), -1 with an error set.
int Defined(PyObject* clr, bool ignoreUndefined, Ref* cluster, Ref* labels) {
    const int ok = refs->msg->IsValidClusterID(clr, 0);
    if (ok <= 0) return ok;
    ClusterKey key;
    if (key.Of(clr) < 0) return -1;
    if (FindCluster(key, cluster, labels)) return 1;
    if (!ignoreUndefined && Report("UE_00123", "eLogMsg_MsgClusterMap_TID_001", {clr}) < 0) return -1;
    return 0;
}
int IsDefined(PyObject* clr, bool ignoreUndefined) { return Defined(clr, ignoreUndefined, nullptr, nullptr); }

// IsClusterMember: 1, 0, -1 with an error set. With the defaults (no list,
// no report) it is the membership test of the card's match: one look-up,
// one scan of the label list.
int IsMember(PyObject* clr, PyObject* lbl, bool allowList, bool reportError) {
    Ref labels;
    int ok = Defined(clr, !reportError, nullptr, &labels);
    if (ok <= 0) return ok;
    if ((ok = refs->msg->IsValidLabelID(lbl, allowList ? 1 : 0, clr)) <= 0) return ok;
    const int in = HoldsLabels(labels.get(), lbl);
    if (in != 0) return in;
    if (reportError && Report("UE_00125", "eLogMsg_MsgClusterMap_TID_005", {lbl, clr}) < 0) return -1;
    return 0;
}

PyObject* MapIsClusterMember(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[4];
    if (!zeqkit::BindArgs("IsClusterMember", {"clrID_", "lblID_", "bAllowAsListOfLabels_", "bReportError_"}, 2, args,
                          nargsf, kwnames, a))
        return nullptr;
    const int allow = zeqkit::ArgTruth(a[2]);
    const int report = zeqkit::ArgTruth(a[3]);
    if (allow < 0 || report < 0) return nullptr;
    const int r = IsMember(a[0], a[1], allow, report);
    return r < 0 ? nullptr : Bool(r == 1);
}
PyMethodDef kIsClusterMember = {"IsClusterMember", ZEQ_FASTCALL(MapIsClusterMember), METH_FASTCALL | METH_KEYWORDS,
                                "IsClusterMember(clrID_, lblID_, bAllowAsListOfLabels_=False, bReportError_=False)"};

py::object UpdateCluster(py::object clr, py::object lbl, bool allowList, bool ignoreDontCare) {
    auto ok = [](int r) {
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    if (!ok(refs->msg->IsValidClusterID(clr.ptr(), 0))) return py::none();
    if (clr.ptr() == Member(mid::kCDontCare)) {
        if (!ignoreDontCare) ClusterReport("UE_00127", "eLogMsg_MsgClusterMap_TID_003", {});
        return py::none();
    }
    if (!ok(refs->msg->IsValidLabelID(lbl.ptr(), allowList ? 1 : 0, clr.ptr()))) return py::none();
    if (PyList_Check(lbl.ptr())) {
        for (py::handle l : py::list(lbl))
            if (l.ptr() == Member(mid::kLDontCare)) {
                if (!ignoreDontCare) ClusterReport("UE_00129", "eLogMsg_MsgClusterMap_TID_004", {Stringize(clr)});
                return py::none();
            }
    } else if (lbl.ptr() == Member(mid::kLDontCare)) {
        if (!ignoreDontCare) ClusterReport("UE_00130", "eLogMsg_MsgClusterMap_TID_004", {Stringize(clr)});
        return py::none();
    }
    ClusterKey key;
    if (key.Of(clr.ptr()) < 0) throw py::error_already_set();
    auto extend = [&](const py::object& cluster) -> py::object {
        if (zeqkit::Truth(cluster.attr("IsMember")(lbl))) return cluster;
        if (zeqkit::Truth(cluster.attr("UpdateCluster")(lbl))) return cluster;
        ClusterReport("UE_00131", "eLogMsg_MsgClusterMap_TID_002", {Stringize(clr), py::str(lbl)});
        return py::none();
    };
    Ref found;
    if (FindCluster(key, &found, nullptr)) return extend(py::reinterpret_steal<py::object>(found.release()));
    // A new cluster: built outside any lock, stored unless another caller
    // stored the same cluster meanwhile, whose cluster is then extended.
    py::object fresh = refs->clusterCls(clr, lbl);
    if (!zeqkit::Truth(fresh.attr("isValid"))) {
        fresh.attr("CleanUp")();
        return py::none();
    }
    PyObject* kept = StoreCluster(key, fresh.ptr());
    if (!kept) throw py::error_already_set();
    py::object stored = py::reinterpret_steal<py::object>(kept);
    if (stored.is(fresh)) return fresh;
    fresh.attr("CleanUp")();
    return extend(stored);
}

py::object GetAllClusters(py::object lbl, bool allowList) {
    const int ok = refs->msg->IsValidLabelID(lbl.ptr(), allowList ? 1 : 0, nullptr);
    if (ok < 0) throw py::error_already_set();
    if (!ok) return py::none();
    py::list found;
    for (const auto& [c, labels] : AllClusters()) {
        const int in = HoldsLabels(labels.get(), lbl.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) found.append(py::reinterpret_borrow<py::object>(c.get()));
    }
    return found.empty() ? py::object(py::none()) : py::object(found);
}

void DepInjectClusters(py::object dinjCmd_) {
    if (!zeqkit::Truth(dinjCmd_.attr("isDeInject"))) return;
    if (zeqkit::Truth(refs->share.attr("_IsSubsysMsgDisabled")())) return;
    PyMutex_Lock(&g_clusters.lock);
    std::vector<ClusterEntry>* taken = g_clusters.entries;
    g_clusters.entries = nullptr;
    PyMutex_Unlock(&g_clusters.lock);
    if (!taken) return;
    std::unique_ptr<std::vector<ClusterEntry>> hold(taken);
    struct Release {
        std::vector<ClusterEntry>* v;
        ~Release() {
            for (ClusterEntry& e : *v) {
                Py_DECREF(e.key);
                Py_DECREF(e.cluster);
                Py_DECREF(e.labels);
            }
        }
    } release{taken};
    for (ClusterEntry& e : *taken) py::handle(e.cluster).attr("CleanUp")();
}

void DefineClusterMap(py::module_& m) {
    ClassBuilder b(m, "_MsgClusterMap", py::tuple());
    b.Doc("The process's message clusters and their labels.");
    b.Attr("__slots__", py::tuple());
    b.EmptyInit();
    b.Static("IsDefinedCluster", [](py::object clrID_, py::object bIgnoreUndefined_) {
        const int r = IsDefined(clrID_.ptr(), zeqkit::Truth(bIgnoreUndefined_));
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }, py::arg("clrID_"), py::arg("bIgnoreUndefined_") = false);
    // Per card per message: a function of the module's table (no shared count).
    PyObject* member = zeqkit::NewSharedStaticMethod(m.ptr(), kIsClusterMember);
    if (!member) throw py::error_already_set();
    b.Attr("IsClusterMember", py::reinterpret_steal<py::object>(member));
    b.Static("GetCluster", [](py::object clrID_) -> py::object {
        Ref c;
        const int r = Defined(clrID_.ptr(), false, &c, nullptr);
        if (r < 0) throw py::error_already_set();
        return r ? py::reinterpret_steal<py::object>(c.release()) : py::object(py::none());
    }, py::arg("clrID_"));
    b.Static("GetAllClusters", [](py::object lblID_, py::object bAllowAsListOfLabels_) {
        return GetAllClusters(lblID_, zeqkit::Truth(bAllowAsListOfLabels_));
    }, py::arg("lblID_"), py::arg("bAllowAsListOfLabels_") = false);
    b.Static("UpdateCluster", [](py::object clrID_, py::object lblID_, py::object bAllowAsListOfLabels_,
                                 py::object bIgnoreDontCare_) {
        return UpdateCluster(clrID_, lblID_, zeqkit::Truth(bAllowAsListOfLabels_), zeqkit::Truth(bIgnoreDontCare_));
    }, py::arg("clrID_"), py::arg("lblID_"), py::arg("bAllowAsListOfLabels_") = false,
       py::arg("bIgnoreDontCare_") = false);
    b.Static("_DepInjection", [](py::object dinjCmd_) { DepInjectClusters(dinjCmd_); }, py::arg("dinjCmd_"));
    refs->clusterMapCls = zeqkit::Keep(b.Build());
}

// =================================================================== target

// Whether agent (and callback, when not None) pass the check: the type
// tests, then the agent's _isOperating, then the callback's isValid.
// typeTests false: the stored values, taken as they are. 1, 0, -1.
// agent._isOperating: natively for an agent whose class keeps the
// runnables' own member. 1, 0, -1 with an error set.
int AgentOperating(PyObject* agent, zeqkit::capi::SendState* send) {
    const zeqkit::capi::RunnableApi* t = refs->rbl.Get();
    if (t && zeqkit::capi::Inherits(t, Py_TYPE(agent), zeqkit::capi::rblmember::kIsOperating))
        return t->IsOperating(agent, send);
    SendForget();
    return ZEQ_TRUTH(agent, "_isOperating");
}

int CheckTarget(PyObject* agent, PyObject* callback, bool typeTests, zeqkit::capi::SendState* send) {
    if (agent == Py_None) return 0;
    if (typeTests) {
        int ok = PyObject_IsInstance(agent, refs->agentCls);
        if (ok > 0 && callback != Py_None) ok = PyObject_IsInstance(callback, refs->callableCls);
        if (ok <= 0) return ok;
    }
    const int op = AgentOperating(agent, send);
    if (op <= 0) return op;
    if (callback == Py_None) return 1;
    SendForget();
    return ZEQ_TRUTH(callback, "isValid");
}
int TargetValid(PyObject* t) {
    Ref a(refs->tA.GetOrNone(t));
    if (!a) return -1;
    if (a.get() == Py_None) return 0;
    Ref c(refs->tC.GetOrNone(t));
    if (!c) return -1;
    return CheckTarget(a.get(), c.get(), false);
}

// The callback identity of a target (references kept in hold).
CbIdentity TargetIdentity(PyObject* t, Ref& holdCb, Ref& holdKey) {
    holdKey = Ref(refs->tK.GetOrNone(t));
    if (holdKey && PyTuple_Check(holdKey.get())) {
        PyObject* k = holdKey.get();
        return {PyTuple_GET_ITEM(k, 0), PyTuple_GET_SIZE(k) > 1 ? PyTuple_GET_ITEM(k, 1) : nullptr};
    }
    PyErr_Clear();
    holdCb = Ref(refs->tC.GetOrNone(t));
    if (!holdCb || holdCb.get() == Py_None) {
        PyErr_Clear();
        return {};
    }
    return {holdCb.get(), nullptr};
}

// hash(id(o)), as the interpreter gives it.
Py_hash_t IdHash(const void* o) {
    return zeqkit::IntHash(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(o)));
}
Py_hash_t TargetHash(PyObject* t) {
    Ref hc, hk;
    const CbIdentity id = TargetIdentity(t, hc, hk);
    if (id.a) {
        std::uint64_t h = static_cast<std::uint64_t>(IdHash(id.a));
        if (id.b) h += static_cast<std::uint64_t>(IdHash(id.b));
        return static_cast<Py_hash_t>(h);
    }
    Ref a(refs->tA.GetOrNone(t));
    if (!a) PyErr_Clear();
    return IdHash(a && a.get() != Py_None ? a.get() : t);
}

// Equality of two targets: 1, 0, -1.
int TargetEqual(PyObject* t, PyObject* o) {
    if (!PyObject_TypeCheck(o, refs->targetType)) return 0;
    int v = TargetValid(t);
    if (v <= 0) return v;
    if ((v = TargetValid(o)) <= 0) return v;
    Ref a1(refs->tA.GetOrNone(t)), a2(refs->tA.GetOrNone(o));
    if (!a1 || !a2) return -1;
    if (a1.get() != a2.get()) return 0;
    Ref c1, k1, c2, k2;
    return TargetIdentity(t, c1, k1) == TargetIdentity(o, c2, k2);
}

PyObject* TgtIsValid(PyObject* self, void*) {
    const int r = TargetValid(self);
    return r < 0 ? nullptr : Bool(r == 1);
}
PyGetSetDef kTargetGetSets[] = {
    {"isValid", TgtIsValid, nullptr, "Asked afresh: the agent operates and the callback, if any, is valid.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyObject* TgtHash(PyObject* self, PyObject*) { return PyLong_FromSsize_t(TargetHash(self)); }
PyMethodDef kTargetMethods[] = {
    {"__eq__", zeqkit::EqMethod<TargetEqual>, METH_O, "Equal: both valid, the same agent and the same callback (or none)."},
    {"__ne__", zeqkit::NeMethod<TargetEqual>, METH_O, "The negation of equality."},
    {"__hash__", TgtHash, METH_NOARGS, "The identity hash of the callback, else of the agent."},
    {nullptr, nullptr, 0, nullptr},
};

void DefineTarget(py::module_& m, const py::object& slotsBase) {
    ClassBuilder b(m, "_DispatchTarget", py::make_tuple(slotsBase));
    b.Doc("The receiving end of a registration: an agent, optionally with a callback.");
    b.Slots({"__a", "__c", "__bA", "__k"});
    b.Method("__init__", [slotsBase](py::handle self, py::object agent_, py::object callback_,
                                     py::object bAutoDestroy_) {
        if (!zeqkit::LookUp(self, ZEQ_NAME("_DispatchTarget__a")).is_none()) return;  // a live target stays
        for (zeqkit::Slot* s : {&refs->tA, &refs->tC, &refs->tBA, &refs->tK})
            if (s->Set(self.ptr(), Py_None) < 0) throw py::error_already_set();
        slotsBase.attr("__init__")(self);
        const int ok = CheckTarget(agent_.ptr(), callback_.ptr(), true);
        if (ok < 0) throw py::error_already_set();
        if (!ok) {
            self.attr("CleanUp")();
            CodeOnlyFatal("VFE_00528");
            return;
        }
        if (refs->tC.Set(self.ptr(), callback_.ptr()) < 0 || refs->tBA.Set(self.ptr(), bAutoDestroy_.ptr()) < 0 ||
            refs->tA.Set(self.ptr(), agent_.ptr()) < 0)
            throw py::error_already_set();
    }, py::arg("self"), py::arg("agent_"), py::arg("callback_") = py::none(), py::arg("bAutoDestroy_") = false);
    b.Attr("isValid", py::none());
    b.Property("_isCallbackDispatch", [](py::handle self) {
        const int v = TargetValid(self.ptr());
        if (v < 0) throw py::error_already_set();
        return v == 1 && !zeqkit::LookUp(self, ZEQ_NAME("_DispatchTarget__c")).is_none();
    });
    b.Property("_dispatchAgent", [](py::handle self) { return zeqkit::LookUp(self, ZEQ_NAME("_DispatchTarget__a")); });
    b.Property("_dispatchCallback",
               [](py::handle self) { return zeqkit::LookUp(self, ZEQ_NAME("_DispatchTarget__c")); });
    b.Method("_IsSameAgent", [](py::handle self, py::object other_, py::object bSkipPreCheck_) {
        if (!zeqkit::Truth(bSkipPreCheck_)) {
            if (!PyObject_TypeCheck(other_.ptr(), refs->targetType)) return false;
            int v = TargetValid(self.ptr());
            if (v > 0) v = TargetValid(other_.ptr());
            if (v < 0) throw py::error_already_set();
            if (!v) return false;
        }
        return zeqkit::LookUp(self, ZEQ_NAME("_DispatchTarget__a")).is(zeqkit::LookUp(other_, ZEQ_NAME("_DispatchTarget__a")));
    }, py::arg("self"), py::arg("other_"), py::arg("bSkipPreCheck_") = false);
    for (const char* n : {"__eq__", "__ne__", "__hash__"}) b.Attr(n, py::none());
    b.Method("_ToString", [](py::handle self) -> py::object {
        const int v = TargetValid(self.ptr());
        if (v < 0) throw py::error_already_set();
        if (!v) return py::none();
        return zeqkit::LookUp(self, ZEQ_NAME("_DispatchTarget__a")).attr("_agentName");
    });
    b.Method("_CleanUp", [](py::handle self) {
        py::object agent = zeqkit::LookUp(self, ZEQ_NAME("_DispatchTarget__a"));
        if (agent.is_none()) return;
        py::object cb = zeqkit::LookUp(self, ZEQ_NAME("_DispatchTarget__c"));
        if (zeqkit::Truth(zeqkit::LookUp(self, ZEQ_NAME("_DispatchTarget__bA"))) && !cb.is_none()) cb.attr("CleanUp")();
        // The agent first: a reader that finds it gone reads the target as invalid.
        for (zeqkit::Slot* s : {&refs->tA, &refs->tC, &refs->tBA, &refs->tK})
            if (s->Set(self.ptr(), Py_None) < 0) throw py::error_already_set();
    });
    b.Method("__IsValid", [](py::handle self, py::object agent_, py::object callback_) {
        int r;
        if (agent_.is_none()) {
            r = TargetValid(self.ptr());
        } else {
            r = CheckTarget(agent_.ptr(), callback_.ptr(), true);
        }
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }, py::arg("self"), py::arg("agent_") = py::none(), py::arg("callback_") = py::none());
    py::object cls = b.Build();
    refs->targetType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    zeqkit::AddGetSets(cls.ptr(), kTargetGetSets);
    zeqkit::AddMethods(cls.ptr(), kTargetMethods);
    refs->tA.Bind(cls.ptr(), "_DispatchTarget__a");
    refs->tC.Bind(cls.ptr(), "_DispatchTarget__c");
    refs->tBA.Bind(cls.ptr(), "_DispatchTarget__bA");
    refs->tK.Bind(cls.ptr(), "_DispatchTarget__k");
    for (const char* n : {"_DispatchTarget__a", "_DispatchTarget__c", "_DispatchTarget__bA", "_DispatchTarget__k"})
        zeqkit::MakeSlotReadOnly(cls.ptr(), n);
}

}  // namespace dispdir

using namespace dispdir;

ZEQKIT_MODULE(dispdirectory, m) {
    m.doc() = "The message cluster map and the dispatch registry.";
    Refs& r = refs.Create();
    // Imports, by the names rooted at _rfw.
    m.attr("_PyOrderedDict") = zeqkit::StdAttr("collections", "OrderedDict");
    m.attr("IntEnum") = zeqkit::StdAttr("enum", "IntEnum");
    r.enumMeta = zeqkit::Keep(zeqkit::StdAttr("enum", "EnumType"));
    r.share = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    m.attr("_ssshare") = r.share;
    r.agentCls = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.assys.ifs.ifdispdelegate", "_IDispAgent"));
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("vlogport") = r.vlogport;
    m.attr("logport") = r.logport;
    r.callableCls = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.corecallable", "_CoreCallable"));
    r.mutexCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    r.lockApi = zeqkit::ImportLockResApi();
    if (!r.lockApi) throw py::error_already_set();
    r.strEmpty = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines").attr("_STR_EMPTY");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EDepInjCmd");
    const py::object slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    for (const char* n : {"_EMessageCluster", "_EMessageLabel", "_MessageCluster", "_SubsysMsgUtil"})
        zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", n);
    r.clusterCls = m.attr("_MessageCluster");
    r.hdrIface = zeqkit::Keep(zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.msg", "_ICoreMessageHeader"));
    {
        static const char* const dc[3] = {"isDontCareCluster", "isDontCareLabel", "isDontCareReceiver"};
        r.dcTests.Bind(reinterpret_cast<PyTypeObject*>(r.hdrIface), dc, 3);
    }
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwmsg.disp.dispsieve", "_DispatchFilter");
    r.codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    r.texts.Load();
    m.attr("_ECoreTextID") = r.texts.Ids();
    m.attr("_CoreTDbEngine") = r.texts.Engine();

    r.msg = zeqkit::capi::ImportMsgConstsApi();
    r.sieve = zeqkit::capi::ImportDispSieveApi();
    if (!r.msg || !r.sieve) throw py::error_already_set();
    r.dontCare = zeqkit::Keep(zeqkit::StdAttr("zeqkitrte.api", "EXmsgPredefinedID").attr("DontCare"));
    // The card's class switches: taken once, now.
    r.anonymous = zeqkit::Truth(r.share.attr("_IsAnonymousAddressingEnabled")());
    r.selfBroadcast = zeqkit::Truth(r.share.attr("_IsSelfExternalMessagingEnabled")());

    DefineClusterMap(m);
    DefineTarget(m, slotsBase);
    DefineCard(m, slotsBase);
    DefineRegistry(m, slotsBase);
}
