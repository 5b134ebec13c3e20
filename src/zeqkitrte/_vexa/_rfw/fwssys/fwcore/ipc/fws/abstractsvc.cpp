// Framework services: the base _AbsFwService of every framework service
// runnable, with its class-level service table (the nested _CFwsEntry and
// _CFwsTable) and the table's static facade.
//
// A service derives its id (_EFwsID) from its runnable type, registers
// itself in the table when it is constructed and leaves it when it is
// cleaned up. The IPC deputy defines the table at a lifecycle scope step
// (_DepInjection with a list of ids) and removes it again.
//
// The table is native: one array of five entries (one per service id, in id
// order), built completely and then published through an atomic pointer;
// each entry's instance is an atomic reference. Look-ups take no lock of the
// table (the entry's reference is copied without a lock). Definition, removal, registration and clearing are
// serialised by one leaf mutex, g_tableLock, held only for the native steps
// (no interpreter code, nothing that logs; released references are let go
// after it is given back). Registration is one compare-and-set on the entry,
// and a service verifies it by asking whether the entry now holds this very
// instance, so two services of different ids may register at the same time.
// A removed table is unpublished before its entries are cleared, and is
// kept (a few dozen bytes per removal) so that a reader that loaded the
// pointer before the removal never reads freed memory.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/atomicref.hpp>
#include <zeqkit/capi/abstractsvc.hpp>
#include <zeqkit/capi/svcsshare.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/sharedfn.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>
#include <vector>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::ImportFrom;
using zeqkit::Truth;

namespace {

constexpr int kNumIds = 5;
constexpr long kFirstId = 3750;  // eSvcMain; the ids follow in value order
constexpr int kDispIdx = 2;      // eSvcDisp
constexpr int kPMgrIdx = 3;      // eSvcProcMgr

struct Refs {
    zeqkit::CodeReport report;  // code-only reports
    py::object fwsID, rblType, runnable, taskXSheet, baseTools, slotsBase, codes, vlogport;
    PyObject* ids[kNumIds] = {};  // the _EFwsID members, in value order (kept by fwsID)
    const zeqkit::capi::SvcSShareApi* share = nullptr;
    ClassHandle cls;  // _AbsFwService
    std::string sidSlot;
};
zeqkit::ModuleState<Refs> refs;

struct Table {
    bool defined[kNumIds] = {};
    int numDefined = 0;
    zeqkit::AtomicRef inst[kNumIds];
};

// The current table, null while none is defined; written under g_tableLock.
std::atomic<Table*> g_table{nullptr};
std::atomic<unsigned long long> g_generation{0};
// Leaf: the publishing and unpublishing of the table and every write to an
// entry. Nothing under it calls into the interpreter.
PyMutex g_tableLock{};

void Report(const char* code) { refs->report.Fatal(code); }

int IndexOf(PyObject* o) {
    for (int i = 0; i < kNumIds; ++i)
        if (refs->ids[i] == o) return i;
    return -1;
}

// The validity check of every request by id. bWarnOnly: 1 (true), 0
// (false), -1 (None). True answers the index.
bool IsValidRequest(PyObject* sid, int bWarnOnly, int& idx) {
    idx = IndexOf(sid);
    if (idx < 0) {
        Report("VFE_00155");
        return false;
    }
    const Table* t = g_table.load(std::memory_order_acquire);
    if (!t) return false;
    if (t->defined[idx]) return true;
    if (bWarnOnly == 0) Report("VFE_00156");
    return false;
}

// The registered instance of a defined id (new reference), or null.
PyObject* InstanceAt(int idx) {
    Table* t = g_table.load(std::memory_order_acquire);
    return t && t->defined[idx] ? t->inst[idx].Load() : nullptr;
}

bool IsDefined(PyObject* sid, bool bWarn) {
    int idx;
    return IsValidRequest(sid, bWarn ? 1 : -1, idx);
}

py::object GetInstance(PyObject* sid) {
    int idx;
    if (!IsValidRequest(sid, -1, idx)) return py::none();
    PyObject* p = InstanceAt(idx);
    return p ? py::reinterpret_steal<py::object>(p) : py::none();
}

bool IsActive(PyObject* sid) {
    int idx;
    if (!IsValidRequest(sid, 1, idx)) return false;
    PyObject* p = InstanceAt(idx);
    Py_XDECREF(p);
    return p != nullptr;
}

long GetSize(bool bActiveOnly) {
    const Table* t = g_table.load(std::memory_order_acquire);
    if (!t) return 0;
    if (!bActiveOnly) return t->numDefined;
    long n = 0;
    for (int i = 0; i < kNumIds; ++i)
        if (t->defined[i] && t->inst[i].IsSet()) ++n;
    return n;
}

// Whether the entry of the id at idx holds exactly obj.
bool Holds(int idx, PyObject* obj) {
    const Table* t = g_table.load(std::memory_order_acquire);
    return t && t->defined[idx] && t->inst[idx].Is(obj);
}

void SetFwsInst(py::handle sid, py::handle fwc) {
    int idx;
    if (!IsValidRequest(sid.ptr(), -1, idx)) return;
    if (idx == kDispIdx && refs->share->IsSubsysMsgDisabled()) return Report("VFE_00957");
    if (idx == kPMgrIdx && refs->share->IsSubsysMPDisabled()) return Report("VFE_00958");
    if (!fwc.is_none() && !zeqkit::IsInstance(fwc, refs->cls.get())) return Report("VFE_00151");
    if (fwc.is_none()) {
        PyObject* old = nullptr;
        {
            zeqkit::PyMutexGuard g(g_tableLock);
            Table* t = g_table.load(std::memory_order_acquire);
            if (t && t->defined[idx]) old = t->inst[idx].Exchange(nullptr);
        }
        Py_XDECREF(old);
        return;
    }
    bool stored = false, gone = false;
    {
        zeqkit::PyMutexGuard g(g_tableLock);
        Table* t = g_table.load(std::memory_order_acquire);
        if (!t || !t->defined[idx])
            gone = true;  // removed meanwhile: refused silently, as without a table
        else
            stored = t->inst[idx].SetIfEmpty(fwc.ptr());
    }
    if (!stored && !gone) Report("VFE_00152");
}

void InitTable(py::handle lst) {
    if (g_table.load(std::memory_order_acquire)) return;
    auto* t = new Table();
    bool bad = false;
    auto add = [t](int idx) {
        if (!t->defined[idx]) ++t->numDefined;
        t->defined[idx] = true;
    };
    if (lst.is_none()) {
        for (int i = 0; i < kNumIds; ++i) add(i);
    } else {
        for (py::handle item : py::iter(lst)) {
            const int idx = IndexOf(item.ptr());
            if (idx < 0) {
                bad = true;
                break;
            }
            add(idx);
        }
    }
    bool published = false;
    {
        zeqkit::PyMutexGuard g(g_tableLock);
        Table* none = nullptr;
        published = g_table.compare_exchange_strong(none, t, std::memory_order_acq_rel);
        if (published) g_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    if (!published) {
        delete t;  // never visible to anyone
        return;
    }
    if (bad) Report("VFE_00153");
}

void CleanUpTable() {
    PyObject* released[kNumIds] = {};
    {
        zeqkit::PyMutexGuard g(g_tableLock);
        Table* t = g_table.exchange(nullptr, std::memory_order_acq_rel);
        if (!t) return;
        g_generation.fetch_add(1, std::memory_order_acq_rel);
        for (int i = 0; i < kNumIds; ++i) released[i] = t->inst[i].Exchange(nullptr);
        // t stays allocated: readers may still hold the pointer.
    }
    for (PyObject* p : released) Py_XDECREF(p);
}

// ------------------------------------------------------------ native entry points

PyObject* FnGetFwsInstance(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_GetFwsInstance", {"fwSID_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    // The cheap case first: a defined, active id.
    const int idx = IndexOf(a[0]);
    if (idx >= 0) {
        if (PyObject* p = InstanceAt(idx)) return p;
        Py_RETURN_NONE;
    }
    return zeqkit::Guard([&] { return GetInstance(a[0]); });
}

PyObject* FnIsActiveFws(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("IsActiveFws", {"fwSID_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return zeqkit::Guard([&] { return py::bool_(IsActive(a[0])); });
}

PyMethodDef kGetFwsInstance = {"_GetFwsInstance", ZEQ_FASTCALL(FnGetFwsInstance), METH_FASTCALL | METH_KEYWORDS,
                               "The service registered for a service id, or None."};
PyMethodDef kIsActiveFws = {"IsActiveFws", ZEQ_FASTCALL(FnIsActiveFws), METH_FASTCALL | METH_KEYWORDS,
                            "Whether a service id is defined and its service registered."};
PyMethodDef kIsActiveFwsTbl = {"_IsActiveFws", ZEQ_FASTCALL(FnIsActiveFws), METH_FASTCALL | METH_KEYWORDS,
                               "Whether a service id is defined and its service registered."};

PyObject* CapiGetFwsInstance(PyObject* sid) {
    PyObject* args[1] = {sid};
    return FnGetFwsInstance(nullptr, args, 1, nullptr);
}
int CapiIsActiveFws(PyObject* sid) {
    PyObject* r = zeqkit::Guard([&] { return py::bool_(IsActive(sid)); });
    if (!r) return -1;
    const int v = r == Py_True;
    Py_DECREF(r);
    return v;
}
unsigned long long CapiGeneration() { return g_generation.load(std::memory_order_acquire); }

zeqkit::capi::AbsFwServiceApi kApi = {zeqkit::capi::kAbsFwServiceApiVersion, &CapiGetFwsInstance, &CapiIsActiveFws,
                                      &CapiGeneration};

void PutShared(py::module_& m, ClassBuilder& b, PyMethodDef& def) {
    PyObject* sm = zeqkit::NewSharedStaticMethod(m.ptr(), def);
    if (!sm) throw py::error_already_set();
    b.Attr(def.ml_name, py::reinterpret_steal<py::object>(sm));
}

// ------------------------------------------------------------ nested classes

py::object DefineEntry(py::module_& m) {
    ClassBuilder b(m, "_CFwsEntry", py::tuple());
    b.Doc("One entry of the service table: a service id and the service registered for it.");
    const std::string sid = b.Mangle("__sid"), inst = b.Mangle("__i");
    b.Slots({sid.c_str(), inst.c_str()});
    b.Method(
        "__init__",
        [sid, inst](py::handle self, py::handle fwSID_) {
            self.attr(inst.c_str()) = py::none();
            self.attr(sid.c_str()) = fwSID_;
        },
        py::arg("self"), py::arg("fwSID_"));
    b.Property("fwsInst", [inst](py::handle self) { return self.attr(inst.c_str()); });
    b.Method("SetInst", [inst](py::handle self, py::handle inst_) { self.attr(inst.c_str()) = inst_; },
             py::arg("self"), py::arg("inst_"));
    b.Method(
        "CleanUp",
        [sid, inst](py::handle self) {
            self.attr(inst.c_str()) = py::none();
            self.attr(sid.c_str()) = py::none();
        },
        py::arg("self"));
    py::object cls = b.Build();
    py::delattr(m, "_CFwsEntry");
    return cls;
}

py::object DefineTable(py::module_& m) {
    ClassBuilder b(m, "_CFwsTable", py::tuple());
    b.Doc("The class-level service table: which service ids are defined, and which services are registered.");
    b.Method("__init__", [](py::handle) {}, py::arg("self"));
    b.Static(
        "_IsDefinedFws", [](py::handle fwSID_, py::handle bWarn_) { return IsDefined(fwSID_.ptr(), Truth(bWarn_)); },
        py::arg("fwSID_"), py::arg("bWarn_") = false);
    PutShared(m, b, kIsActiveFwsTbl);
    b.Static(
        "_GetSize", [](py::handle bActiveOnly) { return GetSize(Truth(bActiveOnly)); }, py::arg("bActiveOnly") = true);
    b.Static("_SetFwsInst", &SetFwsInst, py::arg("fwSID_"), py::arg("fwc_"));
    PutShared(m, b, kGetFwsInstance);
    b.Static("_CleanUpTable", &CleanUpTable);
    b.Static("_InitTable", &InitTable, py::arg("lstFwcIDs_") = py::none());
    b.Static(
        "__IsValidRequest",
        [](py::handle fwSID_, py::handle bWarnOnly_) {
            int idx;
            return IsValidRequest(fwSID_.ptr(), bWarnOnly_.is_none() ? -1 : Truth(bWarnOnly_) ? 1 : 0, idx);
        },
        py::arg("fwSID_"), py::arg("bWarnOnly_") = py::none());
    py::object cls = b.Build();
    py::delattr(m, "_CFwsTable");
    return cls;
}

// ------------------------------------------------------------ the service base

void Construct(py::handle self, py::object rblType_, py::object rblXM_, py::object runLogAlert_, py::object txCard_) {
    const char* sidSlot = refs->sidSlot.c_str();
    self.attr(sidSlot) = py::none();
    refs->slotsBase.attr("__init__")(self);
    // The runnable's fields read None (no runnable type) until its
    // constructor accepts one, also when construction stops before it runs.
    refs->runnable.attr("__init__")(self, py::arg("doSkipSetup_") = true);
    auto fail = [&](const char* code) {
        Report(code);
        self.attr(ZEQ_NAME("CleanUp"))();
    };

    py::object names = refs->cls.get().attr("GetMCApiMNL")();
    py::object num = refs->baseTools.attr("_GetNumAttributes")(self, names, true);
    if (!num.equal(py::int_(py::len(names)))) return fail("VFE_00157");

    // A framework runnable type with a service id (the generic eFwRbl has none).
    if (!zeqkit::IsInstance(rblType_, refs->rblType) || !Truth(rblType_.attr(ZEQ_NAME("isFwRunnable"))))
        return fail("VFE_00158");
    const long value = rblType_.attr("value").cast<long>();
    if (value < kFirstId || value >= kFirstId + kNumIds) return fail("VFE_00158");
    const int idx = static_cast<int>(value - kFirstId);

    const bool ownCard = txCard_.is_none();
    py::object card = ownCard ? refs->taskXSheet() : txCard_;
    refs->runnable.attr("__init__")(self, py::arg("rblType_") = rblType_, py::arg("utaskConn_") = py::none(),
                                    py::arg("rblXM_") = rblXM_, py::arg("runLogAlert_") = runLogAlert_,
                                    py::arg("txCard_") = card);
    if (ownCard) card.attr(ZEQ_NAME("CleanUp"))();
    if (self.attr(ZEQ_NAME("_rblType")).is_none()) return fail("VFE_00159");

    py::handle sid = refs->ids[idx];
    SetFwsInst(sid, self);
    if (!Holds(idx, self.ptr())) return fail("VFE_00160");
    self.attr(sidSlot) = sid;
}

void CleanUpService(py::handle self) {
    if (self.attr(ZEQ_NAME("_rblType")).is_none()) return;
    const char* sidSlot = refs->sidSlot.c_str();
    py::object sid = self.attr(sidSlot);
    self.attr(sidSlot) = py::none();
    SetFwsInst(sid, py::none());  // an unset id is refused by the table (reported), and the clean-up goes on
    refs->runnable.attr("_CleanUp")(self);
}

void DefineService(py::module_& m) {
    py::object entryCls = DefineEntry(m);
    py::object tableCls = DefineTable(m);

    ClassBuilder b(m, "_AbsFwService", py::make_tuple(refs->runnable));
    b.Doc("Base of every framework service: its service id, its registration in the service table, its text form.");
    refs->sidSlot = b.Mangle("__sid");
    b.Slots({refs->sidSlot.c_str()});
    b.Attr("__mcamn", py::none());
    b.Attr("_CFwsEntry", entryCls);
    b.Attr("_CFwsTable", tableCls);
    entryCls.attr("__qualname__") = py::str("_AbsFwService._CFwsEntry");
    tableCls.attr("__qualname__") = py::str("_AbsFwService._CFwsTable");

    b.Method("__init__", &Construct, py::arg("self"), py::arg("rblType_"), py::arg("rblXM_") = py::none(),
             py::arg("runLogAlert_") = py::none(), py::arg("txCard_") = py::none());
    b.Static(
        "IsDefinedFws", [](py::handle fwSID_, py::handle bWarn_) { return IsDefined(fwSID_.ptr(), Truth(bWarn_)); },
        py::arg("fwSID_"), py::arg("bWarn_") = false);
    PutShared(m, b, kIsActiveFws);
    b.Static("GetDefinedFwsNum", []() { return GetSize(false); });
    const std::string sidSlot = refs->sidSlot;
    b.Property("_fwSID", [sidSlot](py::handle self) { return self.attr(sidSlot.c_str()); });
    PutShared(m, b, kGetFwsInstance);
    const std::string mcamn = b.Mangle("__mcamn");
    b.Static("_GetMCApiMNL", [mcamn]() {
        py::list res;
        py::object base = refs->runnable.attr("_GetMCApiMNL")();
        if (!base.is_none())
            for (py::handle n : base) res.append(n);
        py::object own = refs->cls.get().attr(mcamn.c_str());
        if (!own.is_none())
            for (py::handle n : own) res.append(n);
        return res;
    });
    b.Static(
        "_ClsDepInjection",
        [](py::handle dinjCmd_, py::handle fwSID_, py::handle lstFwcIDs_) -> py::object {
            if (Truth(dinjCmd_.attr("isDeInject"))) {
                CleanUpTable();
                return py::none();
            }
            if (!fwSID_.is_none()) return GetInstance(fwSID_.ptr());
            if (!lstFwcIDs_.is_none()) InitTable(lstFwcIDs_);
            return py::none();
        },
        py::arg("dinjCmd_"), py::arg("fwSID_") = py::none(), py::arg("lstFwcIDs_") = py::none());
    b.Method(
        "_ToString",
        [](py::handle self, py::handle bVerbose_, py::object annex_) -> py::object {
            py::object txt =
                refs->runnable.attr("_ToString")(self, py::arg("bCompact_") = py::bool_(!Truth(bVerbose_)));
            if (txt.is_none() || annex_.is_none()) return txt;
            return txt + annex_;
        },
        py::arg("self"), py::arg("bVerbose_") = false, py::arg("annex_") = py::none());
    b.Method("_CleanUp", &CleanUpService, py::arg("self"));
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(abstractsvc, m) {
    m.doc() = "Base of the framework services and their class-level service table.";
    refs.Create();
    const char* tt = "_rfw.fwssys.fwcore.ipc.tsk.tasktools";
    refs->runnable = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable");
    refs->rblType = ImportFrom(m, tt, "_ERblType");
    refs->fwsID = ImportFrom(m, tt, "_EFwsID");
    refs->taskXSheet = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet");
    refs->baseTools = ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    ImportFrom(m, "_rfw.fwssys.fwcore.base.timetools", "_TimeAlert");
    refs->slotsBase = ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EDepInjCmd");
    refs->codes = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = refs->vlogport;
    ImportFrom(m, "_rfw.fwssys.assys.svcsshare", "_SvcSShare");
    refs->share = zeqkit::capi::ImportSvcSShareApi();
    if (!refs->share) throw py::error_already_set();
    int i = 0;
    for (py::handle member : refs->fwsID) {
        if (i >= kNumIds || member.attr("value").cast<long>() != kFirstId + i)
            throw std::runtime_error("abstractsvc: unexpected service ids");
        refs->ids[i++] = member.ptr();
    }
    DefineService(m);
    refs->cls.set(m.attr("_AbsFwService"));
    if (zeqkit::PublishApi(m.ptr(), &kApi, zeqkit::capi::kAbsFwServiceApiName) < 0) throw py::error_already_set();
}
