// Task error handling: the error bin (_PcErrorBin), the foreign-error bin
// table (_PcFEBinTable) and the per-task fault handler (_PcFaultHandler) with
// its callback ids (_EPcFaultHandlerCBID).
//
// A fault handler is a base of every framework task and runnable. It keeps
// the task's own current error in its own bin and, for a task that listens
// to the errors of other tasks, one bin per failing foreign task in its bin
// table; its error processing tells the task's run engine how to go on.
//
// Locking: the own bin is guarded by the owner's data mutex (__ma, handed in
// at set-up), the bin table and its bins by a mutex of their own (__md). Both
// are re-entrant for their holder; the order is __ma before __md, and adding
// an error holds only one of them. Every take is scoped (given back on every
// exit, exceptions included). Refusals are reported by code through the
// direct logging and answered with a result value; nothing raises of its own.
#include <zeqkit/capi/lifeproxyclient.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/lockres.hpp>
#include <zeqkit/capi/pcfaulthandler.hpp>
#include <zeqkit/capi/runnable.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/slotaccess.hpp>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::IsInstance;
using zeqkit::StdAttr;
using zeqkit::Truth;

namespace {

struct Refs {
    py::object vlogport, logport, svcsshare;
    py::object codes;
    zeqkit::CodeReport report;
    zeqkit::TextDb texts;
    py::object faultLog, mutexCls, baseTools, proxyClient, slotsBase;
    py::object cmd;          // _EExecutionCmdID
    py::object impact;       // _EErrorImpact
    py::object strEmpty, dash;
    py::object binResult;    // _PcErrorBin._EErrBinOpResult
    py::object cbID;         // _EPcFaultHandlerCBID
    // the error bin and the foreign bin table: built on first request (an
    // error entry, a task that listens to foreign errors)
    zeqkit::LateHandle binCls, tableCls;
    py::object zeqRoot, zeqXcp, isXTXcp;  // _ZeqXcpRootBase, _ZeqException, _IsXTXcp
    const zeqkit::lockres::BaseApi* lockApi = nullptr;  // native take/give of a _Mutex
    std::atomic<PyObject*> emblemName{nullptr};         // name of the task-emblem accessor, once looked up
    // The emblem read of a task that is no runnable (a framework thread):
    // through the C getter its class holds under that name, while the class
    // still holds it; bound once the name is known (emblemBound set after).
    zeqkit::KeptGetter emblemGetter;
    std::atomic<bool> emblemBound{false};
    // The handler's slots __ma, __md, __b, __fb and their mangled names
    // (bound once the class is built).
    zeqkit::Slot hslot[4];
    // The lifecycle-proxy client's predicates, natively while the handler's
    // class keeps the client's own methods.
    const zeqkit::capi::LifeProxyClientApi* clientApi = nullptr;
    // The runnables' table once their module is loaded (after this one): a runnable whose class
    // keeps the base's members answers its emblem and abort state without attribute look-ups.
    zeqkit::LoadedApi<zeqkit::capi::RunnableApi> rbl{zeqkit::capi::kRunnableApiKey};
    // _EExecutionCmdID.__dict__["MapExecState2ExecCmdID"] at load, and the function it stands for.
    PyObject* mapRaw = nullptr;
    PyObject* mapFn = nullptr;
    PyObject* hname[4] = {};
    zeqkit::KeptOnClasses hkept;  // the four slots' descriptors, as the handler's class holds them
    zeqkit::capi::PcFaultHandlerApi api{};  // the native table, published at load
};
zeqkit::ModuleState<Refs> refs;

bool IsInt(py::handle o) { return PyLong_Check(o.ptr()); }
py::object Text(const char* id) { return refs->texts.Raw(id); }
py::object Result(const char* member) { return refs->binResult.attr(member); }

// Code under a bin's, table's or handler's mutex runs through
// zeqkit::UnderMutex with the answer of a cleaned-up object for a mutex that
// refused the take (its owner cleaned it up); a clean-up still runs then
// (every other user of the mutex is refused as well, so it runs alone).
using zeqkit::UnderMutex;
py::object NoneAnswer() { return py::none(); }
py::object InvalidAnswer() { return Result("eErrBinOpResultInvalidObject"); }

// ================================================================ error bin

constexpr const char* kBb = "_PcErrorBin__b";
constexpr const char* kBht = "_PcErrorBin__ht";
constexpr const char* kBbt = "_PcErrorBin__bt";
constexpr const char* kBma = "_PcErrorBin__ma";
constexpr const char* kBf = "_PcErrorBin__f";
constexpr const char* kBp = "_PcErrorBin__p";

bool BinValid(py::handle self) { return !self.attr(ZEQ_NAME(kBht)).is_none(); }
bool BinForeign(py::handle self) {
    py::object ht = self.attr(ZEQ_NAME(kBht));
    if (ht.is_none()) return false;
    return !zeqkit::Eq(ht, self.attr(ZEQ_NAME(kBbt)));
}

bool IsRegistrableEE(py::object ownerTID_, py::object ee_, py::object binTID_) {
    if (!IsInstance(ee_, refs->faultLog) || !IsInt(ee_.attr(ZEQ_NAME("uniqueID"))) || Truth(ee_.attr(ZEQ_NAME("isClone"))) ||
        Truth(ee_.attr(ZEQ_NAME("hasNoErrorImpact")))) {
        refs->report.Fatal("VFE_00507");
        return false;
    }
    if (binTID_.is_none()) binTID_ = ee_.attr(ZEQ_NAME("dtaskUID"));
    if (!IsInt(ownerTID_) || !IsInt(binTID_)) {
        refs->report.Fatal("VFE_00508");
        return false;
    }
    if (!zeqkit::Eq(ee_.attr(ZEQ_NAME("dtaskUID")), binTID_)) {
        refs->report.Fatal("VFE_00509");
        return false;
    }
    if (Truth(ee_.attr(ZEQ_NAME("IsForeignTaskError"))(ownerTID_)) && !Truth(ee_.attr(ZEQ_NAME("isPendingResolution")))) {
        refs->report.Fatal("VFE_00510");
        return false;
    }
    return true;
}

// Lets the current error go when it is resolved. Caller holds the bin's lock.
void CheckOnPendingResolution(py::handle self) {
    py::object b = self.attr(ZEQ_NAME(kBb));
    if (b.is_none()) return;
    if (Truth(b.attr(ZEQ_NAME("isInvalid")))) {
        self.attr(ZEQ_NAME(kBb)) = py::none();
        return;
    }
    if (Truth(b.attr(ZEQ_NAME("isPendingResolution"))) || Truth(b.attr(ZEQ_NAME("hasNoImpactByFrcLinkage")))) return;
    if (BinForeign(self)) {
        b.attr(ZEQ_NAME("_ForceCleanUp"))();
    } else {
        b.attr(ZEQ_NAME("CleanUp"))();
    }
    self.attr(ZEQ_NAME(kBb)) = py::none();
}

py::object SetCurrentError(py::handle self, py::object errorEntry_, bool bForce_) {
    if (!BinValid(self)) return Result("eErrBinOpResultInvalidObject");
    if (!IsRegistrableEE(self.attr(ZEQ_NAME(kBht)), errorEntry_, self.attr(ZEQ_NAME(kBbt)))) return Result("eErrBinOpResultImplError");
    // The entry is stored in the same critical section that found the bin
    // free: two writers never both find it free and one overwrite the other.
    // An entry it replaces goes by that one store, so a reader without the
    // lock finds the old entry or the new one, never an empty bin between.
    return UnderMutex(refs->lockApi, self.attr(ZEQ_NAME(kBma)), [&]() -> py::object {
        CheckOnPendingResolution(self);
        py::object cur = self.attr(ZEQ_NAME(kBb));
        if (!cur.is_none()) {
            if (zeqkit::Eq(cur.attr(ZEQ_NAME("uniqueID")), errorEntry_.attr(ZEQ_NAME("uniqueID"))))
                return Result("eErrBinOpResultDuplicateInsertion");
            if (!bForce_) return Result("eErrBinOpResultOverwriteError");
            cur.attr(ZEQ_NAME("CleanUp"))();
        }
        self.attr(ZEQ_NAME(kBb)) = errorEntry_;
        if (self.attr(ZEQ_NAME(kBf)).is_none() && Truth(errorEntry_.attr(ZEQ_NAME("isFatalError"))))
            self.attr(ZEQ_NAME(kBf)) = errorEntry_.attr(ZEQ_NAME("Clone"))();
        return Result("eErrBinOpResultEntryAdded");
    }, InvalidAnswer);
}

py::object CurrentError(py::handle self) {
    if (!BinValid(self)) return py::none();
    return UnderMutex(refs->lockApi, self.attr(ZEQ_NAME(kBma)), [&] {
        CheckOnPendingResolution(self);
        return self.attr(ZEQ_NAME(kBb));
    }, NoneAnswer);
}

// One line of the text form: the entry's unique id and run number.
py::object EntryLine(const char* textID, const py::object& e) {
    py::object xrn = e.attr(ZEQ_NAME("xrNumber"));
    if (xrn.is_none()) xrn = refs->dash;
    return Text("ePcErrorBin_ToString_07").attr(ZEQ_NAME("format"))(Text(textID).attr(ZEQ_NAME("format"))(e.attr(ZEQ_NAME("uniqueID")), xrn));
}

py::object BinToString(py::handle self) {
    if (!BinValid(self)) return py::none();
    return UnderMutex(refs->lockApi, self.attr(ZEQ_NAME(kBma)), [&]() -> py::object {
        CheckOnPendingResolution(self);
        py::object ht = self.attr(ZEQ_NAME(kBht)), bt = self.attr(ZEQ_NAME(kBbt));
        py::object txt = refs->strEmpty;
        if (!zeqkit::Eq(ht, bt)) txt = Text("ePcErrorBin_ToString_01").attr(ZEQ_NAME("format"))(ht);
        txt = txt + Text("ePcErrorBin_ToString_02").attr(ZEQ_NAME("format"))(bt);
        py::object p = self.attr(ZEQ_NAME(kBp));
        if (!p.is_none()) txt = txt + EntryLine("ePcErrorBin_ToString_03", p);
        py::object f = self.attr(ZEQ_NAME("firstFatalError"));
        if (!f.is_none()) txt = txt + EntryLine("ePcErrorBin_ToString_04", f);
        py::object b = self.attr(ZEQ_NAME(kBb));
        txt = txt + (b.is_none() ? Text("ePcErrorBin_ToString_06") : EntryLine("ePcErrorBin_ToString_05", b));
        return txt;
    }, NoneAnswer);
}

void BinCleanUp(py::handle self) {
    if (!BinValid(self)) return;
    py::object mtx = self.attr(ZEQ_NAME(kBma));
    auto cleanUp = [&] {
        const bool foreign = BinForeign(self);
        py::object b = self.attr(ZEQ_NAME(kBb));
        if (!b.is_none()) {
            if (foreign) {
                b.attr(ZEQ_NAME("_ForceCleanUp"))();
            } else {
                b.attr(ZEQ_NAME("CleanUp"))();
            }
        }
        for (const char* k : {kBf, kBp}) {
            py::object e = self.attr(k);
            if (!e.is_none()) e.attr(ZEQ_NAME("CleanUp"))();
        }
        for (const char* k : {kBb, kBf, kBp, kBbt, kBht, kBma}) self.attr(k) = py::none();
    };
    UnderMutex(refs->lockApi, mtx, cleanUp, cleanUp);
}

void DefineErrorBinResult(py::module_& m) {
    {
        ClassBuilder e(m, "_EErrBinOpResult", py::make_tuple(zeqkit::StdAttr("_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum")));
        e.Attr("eErrBinOpResultOverwriteError", py::int_(-4));
        for (const char* n : {"eErrBinOpResultDuplicateInsertion", "eErrBinOpResultInvalidObject",
                              "eErrBinOpResultImplError", "eErrBinOpResultSuccess", "eErrBinOpResultEntryAdded"})
            e.Auto(n);
        const ClassHandle ec = e.handle();
        e.Property("isErrBinOpResultSuccess", [ec](py::handle self) {
            return zeqkit::Lt(ec.attr("eErrBinOpResultImplError"), py::reinterpret_borrow<py::object>(self));
        });
        e.Property("isErrBinOpResultFailed", [](py::handle self) { return !Truth(self.attr(ZEQ_NAME("isErrBinOpResultSuccess"))); });
        e.Property("isErrBinOpResultDuplicateInsertionError",
                   [ec](py::handle self) { return self.is(ec.attr("eErrBinOpResultDuplicateInsertion")); });
        refs->binResult = e.Build({StdAttr("enum", "unique")});
        py::delattr(m, "_EErrBinOpResult");
        refs->binResult.attr(ZEQ_NAME("__qualname__")) = "_PcErrorBin._EErrBinOpResult";
    }
}

py::object MakeErrorBin(py::module_& m) {
    ClassBuilder b(zeqkit::LateNamespace(m), "_PcErrorBin", py::make_tuple(refs->slotsBase));
    b.Attr("_EErrBinOpResult", refs->binResult);
    b.Slots({"__b", "__ht", "__bt", "__ma", "__f", "__p"});
    b.Method(
        "__init__",
        [](py::handle self, py::object ownerTID_, py::object binTID_, py::object ma_, py::object errorEntry_) {
            for (const char* k : {kBb, kBf, kBp, kBbt, kBht, kBma}) self.attr(k) = py::none();
            refs->slotsBase.attr(ZEQ_NAME("__init__"))(self);
            if (!IsRegistrableEE(ownerTID_, errorEntry_, binTID_)) {
                self.attr(ZEQ_NAME("CleanUp"))();
                return;
            }
            // A mutex cleaned up meanwhile: the bin is refused as for a bad entry.
            const bool held = UnderMutex(refs->lockApi, ma_, [&] {
                self.attr(ZEQ_NAME(kBb)) = errorEntry_;
                self.attr(ZEQ_NAME(kBbt)) = binTID_;
                self.attr(ZEQ_NAME(kBht)) = ownerTID_;
                self.attr(ZEQ_NAME(kBma)) = ma_;
                return true;
            }, [] { return false; });
            if (!held) {
                self.attr(ZEQ_NAME("CleanUp"))();
                return;
            }
            if (Truth(errorEntry_.attr(ZEQ_NAME("isFatalError")))) {
                self.attr(ZEQ_NAME(kBf)) = errorEntry_.attr(ZEQ_NAME("Clone"))();
                self.attr(ZEQ_NAME(kBp)) = errorEntry_.attr(ZEQ_NAME("Clone"))();
            }
        },
        py::arg("self"), py::arg("ownerTID_"), py::arg("binTID_"), py::arg("ma_"), py::arg("errorEntry_"));
    b.Property("isForeignBin", [](py::handle self) { return BinForeign(self); });
    b.Property("ownerTaskID", [](py::handle self) { return self.attr(ZEQ_NAME(kBht)); });
    b.Property("binTaskID", [](py::handle self) { return self.attr(ZEQ_NAME(kBbt)); });
    b.Property("firstFatalError", [](py::handle self) -> py::object {
        if (!BinValid(self)) return py::none();
        return UnderMutex(refs->lockApi, self.attr(ZEQ_NAME(kBma)), [&] { return self.attr(ZEQ_NAME(kBf)); }, NoneAnswer);
    });
    b.Property("currentError", [](py::handle self) { return CurrentError(self); });
    b.Method("SetCurrentError", &SetCurrentError, py::arg("self"), py::arg("errorEntry_"), py::arg("bForce_") = false);
    b.Method("ClearCurError", [](py::handle self) {
        if (BinValid(self)) UnderMutex(refs->lockApi, self.attr(ZEQ_NAME(kBma)), [&] { CheckOnPendingResolution(self); }, [] {});
    });
    b.Static("_IsRegistrableEE", &IsRegistrableEE, py::arg("ownerTID_"), py::arg("ee_"), py::arg("binTID_") = py::none());
    b.Method("_ToString", [](py::handle self, py::args, py::kwargs) { return BinToString(self); });
    b.Method("_CleanUp", [](py::handle self) { BinCleanUp(self); });
    b.Method("__CheckOnPendingResolution", [](py::handle self) { CheckOnPendingResolution(self); });
    return b.Build();
}

// ========================================================= foreign bin table

constexpr const char* kTt = "_PcFEBinTable__t";
constexpr const char* kTht = "_PcFEBinTable__ht";
constexpr const char* kTma = "_PcFEBinTable__ma";

bool TableValid(py::handle self) { return !self.attr(ZEQ_NAME(kTht)).is_none(); }

py::int_ TableSize(py::handle self) {
    if (!TableValid(self)) return py::int_(0);
    return UnderMutex(refs->lockApi, self.attr(ZEQ_NAME(kTma)), [&] {
        py::object t = self.attr(ZEQ_NAME(kTt));
        return py::int_(t.is_none() ? 0 : py::len(t));
    }, [] { return py::int_(0); });
}

py::object AddForeignEntry(py::handle self, py::object fee_, bool bForce_) {
    py::object res;
    if (!TableValid(self)) {
        res = Result("eErrBinOpResultInvalidObject");
    } else if (!IsRegistrableEE(self.attr(ZEQ_NAME(kTht)), fee_, py::none())) {
        res = Result("eErrBinOpResultImplError");
    } else if (zeqkit::Eq(fee_.attr(ZEQ_NAME("dtaskUID")), self.attr(ZEQ_NAME(kTht)))) {
        refs->report.Fatal("VFE_00513");
        res = Result("eErrBinOpResultImplError");
    } else {
        const py::object binCls = refs->binCls.get();  // built outside the table's mutex
        res = UnderMutex(refs->lockApi, self.attr(ZEQ_NAME(kTma)), [&]() -> py::object {
            py::object t = self.attr(ZEQ_NAME(kTt));
            py::object uid = fee_.attr(ZEQ_NAME("dtaskUID"));
            py::object bin = py::none();
            if (!t.is_none() && t.contains(uid)) {
                bin = t[uid];
                if (CurrentError(bin).is_none()) {
                    t.attr(ZEQ_NAME("pop"))(uid);
                    bin.attr(ZEQ_NAME("CleanUp"))();
                    bin = py::none();
                }
            }
            if (!bin.is_none()) return SetCurrentError(bin, fee_, bForce_);
            py::object nb = binCls(self.attr(ZEQ_NAME(kTht)), uid, self.attr(ZEQ_NAME(kTma)), fee_);
            if (nb.attr(ZEQ_NAME("ownerTaskID")).is_none()) {
                nb.attr(ZEQ_NAME("CleanUp"))();
                return Result("eErrBinOpResultImplError");
            }
            if (t.is_none()) {
                t = py::dict();
                self.attr(ZEQ_NAME(kTt)) = t;
            }
            t[nb.attr(ZEQ_NAME("binTaskID"))] = nb;
            return Result("eErrBinOpResultEntryAdded");
        }, InvalidAnswer);
    }
    if (Truth(res.attr(ZEQ_NAME("isErrBinOpResultFailed")))) refs->report.Fatal("VFE_00514");
    return res;
}

py::object GetAllPending(py::handle self, bool bFatalErrorsOnly_) {
    if (!TableValid(self)) return py::none();
    return UnderMutex(refs->lockApi, self.attr(ZEQ_NAME(kTma)), [&]() -> py::object {
        py::object t = self.attr(ZEQ_NAME(kTt));
        if (t.is_none()) return py::none();
        py::list out;
        for (py::handle key : py::list(t)) {
            py::object bin = t[key];
            py::object e = CurrentError(bin);
            if (e.is_none()) {
                t.attr(ZEQ_NAME("pop"))(key);
                bin.attr(ZEQ_NAME("CleanUp"))();
            } else if (Truth(e.attr(ZEQ_NAME("isFatalError")))) {
                out.append(e);
            } else if (!bFatalErrorsOnly_ && Truth(e.attr(ZEQ_NAME("hasNoImpactByFrcLinkage")))) {
                out.append(e);
            }
        }
        if (py::len(out) == 0) return py::none();
        return out;
    }, NoneAnswer);
}

void TableCleanUp(py::handle self) {
    if (!TableValid(self)) return;
    auto cleanUp = [&] {
        py::object t = self.attr(ZEQ_NAME(kTt));
        if (!t.is_none()) {
            for (py::handle key : py::list(t)) t.attr(ZEQ_NAME("pop"))(key).attr(ZEQ_NAME("CleanUp"))();
            t.attr(ZEQ_NAME("clear"))();
            self.attr(ZEQ_NAME(kTt)) = py::none();
        }
        self.attr(ZEQ_NAME(kTht)) = py::none();
        self.attr(ZEQ_NAME(kTma)) = py::none();
    };
    UnderMutex(refs->lockApi, self.attr(ZEQ_NAME(kTma)), cleanUp, cleanUp);
}

py::object MakeBinTable(py::module_& m) {
    ClassBuilder b(zeqkit::LateNamespace(m), "_PcFEBinTable", py::make_tuple(refs->slotsBase));
    b.Slots({"__t", "__ht", "__ma"});
    b.Method(
        "__init__",
        [](py::handle self, py::object ownerTID_, py::object ma_) {
            for (const char* k : {kTt, kTht, kTma}) self.attr(k) = py::none();
            refs->slotsBase.attr(ZEQ_NAME("__init__"))(self);
            if (!IsInt(ownerTID_)) {
                self.attr(ZEQ_NAME("CleanUp"))();
                refs->report.Fatal("VFE_00511");
                return;
            }
            if (!IsInstance(ma_, refs->mutexCls)) {
                self.attr(ZEQ_NAME("CleanUp"))();
                refs->report.Fatal("VFE_00512");
                return;
            }
            self.attr(ZEQ_NAME(kTht)) = ownerTID_;
            self.attr(ZEQ_NAME(kTma)) = ma_;
        },
        py::arg("self"), py::arg("ownerTID_"), py::arg("ma_"));
    b.Property("ownerTaskID", [](py::handle self) { return self.attr(ZEQ_NAME(kTht)); });
    b.Property("feeBinTableSize", [](py::handle self) { return TableSize(self); });
    b.Property("isEmpty", [](py::handle self) { return TableSize(self).cast<long long>() == 0; });
    b.Method("AddForeginErrorEntry", &AddForeignEntry, py::arg("self"), py::arg("fee_"), py::arg("bForce_") = false);
    b.Method("GetAllPending", &GetAllPending, py::arg("self"), py::arg("bFatalErrorsOnly_") = true);
    b.Method("_ToString", [](py::handle self, py::args, py::kwargs) -> py::object {
        if (!TableValid(self)) return py::none();
        return Text("eMisc_Shared_FmtStr_030").attr(ZEQ_NAME("format"))(self.attr(ZEQ_NAME(kTht)), TableSize(self));
    });
    b.Method("_CleanUp", [](py::handle self) { TableCleanUp(self); });
    return b.Build();
}

// ============================================================ fault handler

constexpr const char* kHma = "_PcFaultHandler__ma";
constexpr const char* kHmd = "_PcFaultHandler__md";
constexpr const char* kHb = "_PcFaultHandler__b";
constexpr const char* kHfb = "_PcFaultHandler__fb";

py::object Accessor(py::handle self, const char* textID) {
    py::object name = Text(textID);
    if (!py::isinstance<py::str>(name)) return py::none();
    return py::getattr(self, name, py::none());
}

// The handler's field (kHma, kHmd, kHb or kHfb by index): its slot, read
// natively for an object whose class finds that slot under its name,
// through the attribute otherwise (a class that defines the name anew).
enum HField : int { kFMa = 0, kFMd, kFB, kFFb };
py::object Field(py::handle self, HField f) {
    const zeqkit::Slot& s = refs->hslot[f];
    if (refs->hkept.Kept(Py_TYPE(self.ptr()), f)) {
        PyObject* v = s.Get(self.ptr());
        if (!v) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    }
    return self.attr(refs->hname[f]);
}

// Whether objects of class t find all four slots of the handler under their
// names (their fields are then read natively).
bool SlotsKept(PyTypeObject* t) { return refs->hkept.KeptAll(t); }

// Fields of the handler read at once (one critical section of self, for
// the fields asked together) while its class keeps the four slots; each
// field through Field otherwise, at the moment it is asked for.
class HandlerFields {
public:
    // kept: SlotsKept of self's class, asked by the caller.
    HandlerFields(py::handle self, bool kept, std::initializer_list<HField> which) : m_self(self) {
        if (!kept) return;
        const zeqkit::Slot* s[4];
        int n = 0;
        for (HField f : which) s[n++] = &refs->hslot[f];
        PyObject* v[4] = {};
        zeqkit::Slot::GetMany(self.ptr(), s, v, n);
        n = 0;
        for (HField f : which) {
            m_v[f] = v[n++];
            m_asked[f] = true;
        }
        m_read = true;
    }
    ~HandlerFields() {
        for (PyObject* v : m_v) Py_XDECREF(v);
    }
    HandlerFields(const HandlerFields&) = delete;
    HandlerFields& operator=(const HandlerFields&) = delete;

    // Field f; an empty slot raises as its read through Field does.
    py::object Get(HField f) const {
        if (!m_read || !m_asked[f]) return Field(m_self, f);
        if (!m_v[f]) {
            refs->hslot[f].Missing(m_self.ptr());
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(m_v[f]);
    }

private:
    py::handle m_self;
    PyObject* m_v[4] = {};
    bool m_asked[4] = {};
    bool m_read = false;
};

py::object EmblemOfSetUp(py::handle self);

py::object MyTaskEmblem(py::handle self) {
    if (Field(self, kFMa).is_none()) return py::none();
    return EmblemOfSetUp(self);
}

// The task emblem of a handler that is set up (its __ma read as not None).
py::object EmblemOfSetUp(py::handle self) {
    // The accessor's name is a fixed text: looked up once, then kept interned.
    PyObject* name = refs->emblemName.load(std::memory_order_acquire);
    if (!name) {
        py::object t = Text("ePreDefinedMethod_TaskEmblem");
        if (!py::isinstance<py::str>(t)) return py::none();
        PyObject* s = Py_NewRef(t.ptr());
        PyUnicode_InternInPlace(&s);
        PyObject* expected = nullptr;
        if (refs->emblemName.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) {
            refs->emblemGetter.Bind(s);
            refs->emblemBound.store(true, std::memory_order_release);
        } else {
            Py_DECREF(s);
        }
        name = refs->emblemName.load(std::memory_order_acquire);
    }
    namespace rm = zeqkit::capi::rblmember;
    const zeqkit::capi::RunnableApi* api = refs->rbl.Get();
    if (api && name == api->names[rm::kTaskEmblem] && zeqkit::capi::Inherits(api, Py_TYPE(self.ptr()), rm::kTaskEmblem)) {
        PyObject* e = api->TaskEmblem(self.ptr());
        if (e) return py::reinterpret_steal<py::object>(e);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();  // as getattr with a default
        return py::none();
    }
    if (refs->emblemBound.load(std::memory_order_acquire)) {
        PyObject* e = refs->emblemGetter.Get(self.ptr());
        if (e) return py::reinterpret_steal<py::object>(e);
        PyErr_Clear();  // as the read by name below, getattr with a default
        return py::none();
    }
    return py::getattr(self, name, py::none());
}

// Whether EmblemOfSetUp answers None: inside an open step of a runnable
// whose task answers natively, from the task's slot without a reference to
// the emblem (the task's other threads keep writing its count).
bool EmblemNoneOfSetUp(py::handle self) {
    namespace rm = zeqkit::capi::rblmember;
    PyObject* name = refs->emblemName.load(std::memory_order_acquire);
    const zeqkit::capi::RunnableApi* api = refs->rbl.Get();
    if (name && api && name == api->names[rm::kTaskEmblem] && zeqkit::capi::Inherits(api, Py_TYPE(self.ptr()), rm::kTaskEmblem)) {
        const int none = api->TaskEmblemNone(self.ptr());
        if (none >= 0) return none == 1;
    }
    return EmblemOfSetUp(self).is_none();
}

// self.isAborting: natively for a runnable whose class keeps the base's
// isAborting and the _isAborting it reads, through the attribute otherwise.
bool IsAborting(py::handle self) {
    namespace rm = zeqkit::capi::rblmember;
    const zeqkit::capi::RunnableApi* api = refs->rbl.Get();
    PyTypeObject* t = Py_TYPE(self.ptr());
    if (api && zeqkit::capi::Inherits(api, t, rm::kIsAborting) && zeqkit::capi::Inherits(api, t, rm::kOwnIsAborting)) {
        const int r = api->TaskQuery(self.ptr(), zeqkit::capi::tpred::kAborting);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return Truth(self.attr(ZEQ_NAME("isAborting")));
}

py::object MyUniqueName(py::handle self) {
    py::object e = MyTaskEmblem(self);
    if (e.is_none()) return py::reinterpret_steal<py::object>(PyType_GetName(Py_TYPE(self.ptr())));
    return e.attr(ZEQ_NAME("dtaskName"));
}

// self.name(arg) as a method call.
py::object CallOneArg(py::handle self, py::handle name, py::handle arg) {
    PyObject* r = PyObject_CallMethodOneArg(self.ptr(), name.ptr(), arg.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The lifecycle-proxy client's predicate m of self.
bool ClientIs(py::handle self, int m) {
    const int t = zeqkit::capi::Ask(refs->clientApi, self.ptr(), m);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// The three client predicates of one error processing: natively, after one
// answer for their three members, while self's class keeps all of them;
// each as ClientIs decides it otherwise.
class ClientReads {
public:
    explicit ClientReads(py::handle self) : m_self(self) {
        namespace lpc = zeqkit::capi::lpcmember;
        constexpr unsigned long long kAll =
            (1ull << lpc::kIsLifeProxySet) | (1ull << lpc::kHasLcAnyFailureState) | (1ull << lpc::kIsLifeProxyModeShutdown);
        m_kept = refs->clientApi->kept->KeptEvery(Py_TYPE(self.ptr()), kAll);
    }
    // Whether the three are read natively (no code of the class runs for them).
    bool Native() const { return m_kept; }
    bool Is(int m) const {
        if (!m_kept) return ClientIs(m_self, m);
        const int t = refs->clientApi->Is(m_self.ptr(), m);
        if (t < 0) throw py::error_already_set();
        return t == 1;
    }

private:
    py::handle m_self;
    bool m_kept = false;
};

// The command of the execution state: asked on every step. While the command class still holds
// the static method it held at load (and its metaclass defines no such name), the function is
// called directly; otherwise through the class by its name.
zeqkit::KeptAbsence mapMeta;  // the command class's metaclass lacks the name
py::object MappedCommand(py::handle self) {
    PyObject* name = ZEQ_NAME("MapExecState2ExecCmdID").ptr();
    auto* cls = reinterpret_cast<PyTypeObject*>(refs->cmd.ptr());
    if (_PyType_Lookup(cls, name) == refs->mapRaw && mapMeta.Lacks(Py_TYPE(cls), name)) {  // compared only
        PyObject* arg = self.ptr();
        PyObject* r = PyObject_Vectorcall(refs->mapFn, &arg, 1, nullptr);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    return CallOneArg(refs->cmd, name, self);
}

void SetUpPcEH(py::handle self, py::object ma_) {
    if (!self.attr(ZEQ_NAME(kHma)).is_none()) {
        refs->report.Fatal("VFE_00498");  // a second set-up changes nothing
        return;
    }
    if (!Truth(refs->baseTools.attr(ZEQ_NAME("_IsInstance"))(ma_, refs->mutexCls, py::arg("bThrowx_") = true))) return;
    py::object xrn = Accessor(self, "ePreDefinedMethod_XRNumber");
    py::object emblem = Accessor(self, "ePreDefinedMethod_TaskEmblem");
    py::object terr = Accessor(self, "ePreDefinedMethod_TaskError");
    if (emblem.is_none()) return refs->report.Fatal("VFE_00499");
    if (terr.is_none()) return refs->report.Fatal("VFE_00500");
    if (xrn.is_none()) return refs->report.Fatal("VFE_00501");
    py::object md = py::none(), fb = py::none();
    if (Truth(emblem.attr(ZEQ_NAME("hasForeignErrorListnerTaskRight")))) {
        md = refs->mutexCls();
        fb = refs->tableCls.get()(emblem.attr(ZEQ_NAME("dtaskUID")), md);
        if (fb.attr(ZEQ_NAME("ownerTaskID")).is_none()) {
            fb.attr(ZEQ_NAME("CleanUp"))();
            md.attr(ZEQ_NAME("CleanUp"))();
            return;
        }
    }
    self.attr(ZEQ_NAME(kHfb)) = fb;
    self.attr(ZEQ_NAME(kHmd)) = md;
    self.attr(ZEQ_NAME(kHma)) = ma_;
}

py::object CurOwnError(py::handle self) {
    py::object ma = self.attr(ZEQ_NAME(kHma));
    if (ma.is_none()) return py::none();
    return UnderMutex(refs->lockApi, ma, [&]() -> py::object {
        py::object b = self.attr(ZEQ_NAME(kHb));
        if (b.is_none()) return py::none();
        py::object e = CurrentError(b);
        if (!e.is_none() && Truth(e.attr(ZEQ_NAME("hasNoImpactByFrcLinkage")))) return py::none();
        return e;
    }, NoneAnswer);
}

// Own entry, under __ma; binCls: the error bin's class, got before __ma.
py::object SetOwnErrorEntry(py::handle self, py::object entry, bool bForce, const py::object& binCls) {
    if (Truth(entry.attr(ZEQ_NAME("isInvalid")))) return Result("eErrBinOpResultInvalidObject");
    py::object b = self.attr(ZEQ_NAME(kHb));
    if (b.is_none()) {
        py::object uid = entry.attr(ZEQ_NAME("dtaskUID"));
        py::object nb = binCls(uid, uid, self.attr(ZEQ_NAME(kHma)), entry);
        if (CurrentError(nb).is_none()) {
            nb.attr(ZEQ_NAME("CleanUp"))();
            return Result("eErrBinOpResultInvalidObject");
        }
        self.attr(ZEQ_NAME(kHb)) = nb;
        return Result("eErrBinOpResultSuccess");
    }
    return SetCurrentError(b, entry, bForce);
}

bool IsForeignEntry(py::handle self, const py::object& entry) {
    return Truth(entry.attr(ZEQ_NAME("IsForeignTaskError"))(MyTaskEmblem(self).attr(ZEQ_NAME("dtaskUID"))));
}

// Books a keyboard interrupt met while an entry was added. Nothing leaves
// _AddError: when the booking fails itself (the entry's text raises), that is
// reported by code instead.
void BookInterrupt(py::handle self, const py::object& entry) {
    try {
        py::object detail = Text("eLogMsg_PcFaultHandler_TID_002")
                                .attr(ZEQ_NAME("format"))(entry.attr(ZEQ_NAME("uniqueID")), entry.attr(ZEQ_NAME("shortMessage")));
        py::object emblem = MyTaskEmblem(self);
        py::object name = emblem.is_none() ? py::object(py::none()) : emblem.attr(ZEQ_NAME("dtaskName"));
        refs->svcsshare.attr(ZEQ_NAME("_BookKBI"))(Text("eMisc_Shared_KeyboardInterrupt").attr(ZEQ_NAME("format"))(name, detail));
    } catch (py::error_already_set&) {
        refs->report.Fatal("VFE_00968");
    } catch (const std::exception&) {
        refs->report.Fatal("VFE_00968");
    }
}

bool AddError(py::handle self, py::object euEEntry_) {
    try {
        py::object res;
        py::object ma = self.attr(ZEQ_NAME(kHma));
        if (ma.is_none()) {
            res = Result("eErrBinOpResultInvalidObject");
        } else if (!IsInstance(euEEntry_, refs->faultLog)) {
            res = Result("eErrBinOpResultImplError");
        } else if (Truth(euEEntry_.attr(ZEQ_NAME("isInvalid"))) || Truth(euEEntry_.attr(ZEQ_NAME("hasNoErrorImpact")))) {
            res = Result("eErrBinOpResultSuccess");
        } else if (self.attr(ZEQ_NAME(kHmd)).is_none() && IsForeignEntry(self, euEEntry_)) {
            // A foreign entry for a task that does not listen to foreign errors.
            refs->report.Fatal("VFE_00968");
            return false;
        } else if (Truth(euEEntry_.attr(ZEQ_NAME("IsForeignTaskError"))(MyTaskEmblem(self).attr(ZEQ_NAME("dtaskUID"))))) {
            res = UnderMutex(refs->lockApi, self.attr(ZEQ_NAME(kHmd)), [&]() -> py::object {
                py::object fb = self.attr(ZEQ_NAME(kHfb));
                if (fb.is_none()) {
                    refs->report.Fatal("VFE_00502");
                    return Result("eErrBinOpResultImplError");
                }
                return AddForeignEntry(fb, euEEntry_, false);
            }, InvalidAnswer);
        } else {
            const py::object binCls = refs->binCls.get();  // built outside __ma
            res = UnderMutex(refs->lockApi, ma, [&] { return SetOwnErrorEntry(self, euEEntry_, false, binCls); },
                             InvalidAnswer);
        }
        return Truth(res.attr(ZEQ_NAME("isErrBinOpResultSuccess"))) || Truth(res.attr(ZEQ_NAME("isErrBinOpResultDuplicateInsertionError")));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            BookInterrupt(self, euEEntry_);
        } else {
            refs->report.Fatal("VFE_00968");
        }
        return false;
    } catch (const std::exception&) {
        refs->report.Fatal("VFE_00968");
        return false;
    }
}

py::object Callback(py::handle self, const char* id, const char* kw, py::object arg) {
    return self.attr(ZEQ_NAME("_ProcErrorHandlerCallback"))(refs->cbID.attr(id), py::arg(kw) = arg);
}

// The foreign fatal error comparison of the pending list with the stored one.
py::object CompareForeign(py::handle self, py::object pending) {
    self.attr(ZEQ_NAME("_UpdateSFFEsPS"))();
    py::object stored = self.attr(ZEQ_NAME("_GetStoredFFEsList"))();
    const std::size_t n = py::len(stored);
    if (pending.is_none()) {
        if (n > 0) {
            stored.attr(ZEQ_NAME("clear"))();
            return Callback(self, "eProcessObservedForeignFatalErrors", "lstFFE_", py::none());
        }
        return MappedCommand(self);
    }
    if (n > 0) {
        bool same = n == py::len(pending);
        if (same) {
            for (py::handle s : stored) {
                if (!Truth(s.attr(ZEQ_NAME("isPendingResolution")))) {
                    same = false;
                    break;
                }
                bool found = false;
                py::object uid = s.attr(ZEQ_NAME("uniqueID"));
                for (py::handle p : pending) {
                    if (zeqkit::Eq(py::reinterpret_borrow<py::object>(p).attr(ZEQ_NAME("uniqueID")), uid)) {
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    same = false;
                    break;
                }
            }
            if (same) return MappedCommand(self);
        }
        stored.attr(ZEQ_NAME("clear"))();
    }
    return Callback(self, "eProcessObservedForeignFatalErrors", "lstFFE_", pending);
}

using OwnReads = zeqkit::capi::PcFaultHandlerApi::OwnReads;

// The execution-state command and isAborting, through the caller's reads
// when it gives them.
py::object Mapped(py::handle self, const OwnReads* reads) {
    if (!reads) return MappedCommand(self);
    PyObject* r = reads->mapped(reads->ctx);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
bool AbortingOf(py::handle self, const OwnReads* reads) {
    if (!reads) return IsAborting(self);
    const int a = reads->aborting(reads->ctx);
    if (a < 0) throw py::error_already_set();
    return a != 0;
}

// What the checks of a step that come before its errors decide on.
enum class Verdict { kErrors, kMapped, kAbort };

// The abort callback of a step whose task cannot go on: reported, with a new
// implementation-error entry. Runs under __ma.
py::object AbortCallback(py::handle self) {
    py::object name = MyUniqueName(self);
    refs->report.Fatal("VFE_00488");
    py::object msg = Text("eLogMsg_PcFaultHandler_TID_001").attr(ZEQ_NAME("format"))(name);
    py::object entry = refs->logport.attr(ZEQ_NAME("_CreateLogImplErrorEC"))(refs->codes.attr(ZEQ_NAME("FE_00025")), msg);
    return Callback(self, "eAbortTaskDueToUnexpectedCall", "curFE_", entry);
}

// The checks of a step that come before its errors: the abort callback, the
// execution-state command while the lifecycle reports a failure, or on with
// the errors. maNow: __ma as read for this step (re-read here for a class
// that does not keep the slots); emblem: the task's emblem, for the caller.
// orMapped: the caller takes kErrors and kMapped alike (the lifecycle's
// failure state, which tells them apart, is then asked only of a client
// class whose predicates are not the client's own). emblem null: only
// whether the emblem is None is asked.
Verdict StateChecks(py::handle self, bool slotsKept, py::handle maNow, const OwnReads* reads, py::object* emblem,
                    bool orMapped = false) {
    bool invalidBadge;
    if (emblem) {
        *emblem = !slotsKept ? MyTaskEmblem(self) : maNow.is_none() ? py::object(py::none()) : EmblemOfSetUp(self);
        invalidBadge = emblem->is_none();
    } else {
        invalidBadge = !slotsKept ? MyTaskEmblem(self).is_none() : maNow.is_none() || EmblemNoneOfSetUp(self);
    }
    py::object maRead;
    if (!slotsKept) maNow = maRead = Field(self, kFMa);
    const bool aborting = maNow.is_none() || AbortingOf(self, reads);
    // The client's predicates, once per step of every run driver: natively
    // while the class keeps the client's own methods, by name otherwise.
    namespace lpc = zeqkit::capi::lpcmember;
    const ClientReads client(self);
    const bool invalidPxy = !client.Is(lpc::kIsLifeProxySet);
    const bool someLcFailure = !(orMapped && client.Native()) && client.Is(lpc::kHasLcAnyFailureState);
    const bool pxyUnavailable = client.Is(lpc::kIsLifeProxyModeShutdown);
    if (invalidBadge || invalidPxy || aborting || pxyUnavailable) return Verdict::kAbort;
    return someLcFailure ? Verdict::kMapped : Verdict::kErrors;
}

// Whether the step may skip __ma and the error look-up: the handler holds no
// error for it to find. Its own bin's current entry is the marker: the one
// store that makes an own error visible (SetCurrentError, under the bin's
// lock) sets it, and only a take of the errors clears it; an empty bin, or
// none, is what the locked look-up reads as no own error. A listener of
// foreign errors (a bin table) always goes the locked way, and so does a
// data mutex that is not a native mutex in use (its take could be refused,
// which answers Abort) or a bin of a class other than the error bin's.
// A writer that stores an entry after this read is seen on the next step,
// exactly as one that takes __ma just after the locked look-up gave it back.
// fields: __fb and __b as the step read them with __ma (one section of self).
// Whether ma is a native mutex in use (its take cannot be refused); reads
// its native state only.
bool NativeMutexInUse(PyObject* ma) {
    if (!PyObject_TypeCheck(ma, refs->lockApi->baseType)) return false;
    const zeqkit::lockres::BaseState& st = zeqkit::lockres::St(ma);
    return st.hooks && st.valid.load(std::memory_order_acquire) && !st.cleanedUp.load(std::memory_order_acquire);
}

bool NoErrorHeld(const HandlerFields& fields, const py::object& ma) {
    if (!NativeMutexInUse(ma.ptr())) return false;
    if (!fields.Get(kFFb).is_none()) return false;
    py::object b = fields.Get(kFB);
    if (b.is_none()) return true;
    PyObject* binCls = refs->binCls.IfBuilt();
    if (!binCls || Py_TYPE(b.ptr()) != reinterpret_cast<PyTypeObject*>(binCls)) return false;
    return b.attr(ZEQ_NAME(kBb)).is_none();
}

// What the three fields of a handler whose class keeps the slots tell of
// a step before anything else is read: __ma is None (the step aborts), the
// handler has neither a bin nor a bin table while __ma is a native mutex in
// use (no error held, see NoErrorHeld), or anything else, which the full
// reads decide. Read in one section of self, without a reference to the
// fields (the mutex's count, which other threads change too, stays as it is).
enum class FirstLook { kNoMutex, kNoneHeld, kAsk };
FirstLook LookFirst(py::handle self) {
    static const zeqkit::Slot* const fields[] = {&refs->hslot[kFMa], &refs->hslot[kFFb], &refs->hslot[kFB]};
    return static_cast<FirstLook>(zeqkit::Slot::ReadMany(self.ptr(), fields, 3, [](PyObject* const* v) {
        if (!v[0] || !v[1] || !v[2]) return static_cast<int>(FirstLook::kAsk);  // an empty slot raises below
        if (v[0] == Py_None) return static_cast<int>(FirstLook::kNoMutex);
        const bool none = v[1] == Py_None && v[2] == Py_None && NativeMutexInUse(v[0]);
        return static_cast<int>(none ? FirstLook::kNoneHeld : FirstLook::kAsk);
    }));
}

// The abort callback under __ma as it is now (Abort when it is gone).
py::object AbortUnderMutex(py::handle self, py::handle ma) {
    return UnderMutex(refs->lockApi, py::reinterpret_borrow<py::object>(ma), [&] { return AbortCallback(self); },
                      [] { return refs->cmd.attr(ZEQ_NAME("Abort"))(); });
}

// The answer of a step whose handler holds no error (FirstLook::kNoneHeld),
// as below for no error held: the mapped command unless the state checks
// abort. With kept (reads with mappedKept), a kept command mappedKept
// answers comes borrowed in *kept, and nothing is returned.
py::object NoneHeldAnswer(py::handle self, const OwnReads* reads, PyObject** kept) {
    if (StateChecks(self, true, Py_True, reads, nullptr, true) != Verdict::kAbort) {
        if (kept) {
            if ((*kept = reads->mappedKept(reads->ctx))) return py::object();
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return Mapped(self, reads);
    }
    // __ma is read again only for the callback. A clean-up that lands
    // between the first look and this read makes the step abort
    // unreported, as one before the first read does on the full path.
    py::object ma = Field(self, kFMa);
    if (ma.is_none()) return refs->cmd.attr(ZEQ_NAME("Abort"))();
    return AbortUnderMutex(self, ma);
}

py::object ProcErrorsOf(py::handle self, bool bCheckForFEOnly_, const OwnReads* reads) {
    const bool kept = SlotsKept(Py_TYPE(self.ptr()));
    if (kept) {
        const FirstLook look = LookFirst(self);
        if (look == FirstLook::kNoMutex) return refs->cmd.attr(ZEQ_NAME("Abort"))();
        if (look == FirstLook::kNoneHeld) return NoneHeldAnswer(self, reads, nullptr);
    }
    // While the class keeps the slots, __ma and the two fields the test for
    // no error reads come in one section of self.
    const HandlerFields first(self, kept, {kFMa, kFFb, kFB});
    py::object ma = first.Get(kFMa);
    if (ma.is_none()) return refs->cmd.attr(ZEQ_NAME("Abort"))();
    if (kept && NoErrorHeld(first, ma)) {
        // The task state is read without __ma here as under it (the run
        // drivers read it before the call and hand those reads in); the
        // abort callback still runs under __ma.
        if (StateChecks(self, true, ma, reads, nullptr, true) != Verdict::kAbort) return Mapped(self, reads);
        return AbortUnderMutex(self, ma);
    }
    return UnderMutex(refs->lockApi, ma, [&]() -> py::object {
        // __ma as it is now (a clean-up may have run meanwhile): one read for
        // the emblem and the abort test while the class keeps the slots.
        const bool slotsKept = SlotsKept(Py_TYPE(self.ptr()));
        py::object emblem;
        switch (StateChecks(self, slotsKept, Field(self, kFMa), reads, &emblem)) {
            case Verdict::kAbort: return AbortCallback(self);
            case Verdict::kMapped: return Mapped(self, reads);
            case Verdict::kErrors: break;
        }

        // pending snapshot
        py::object pending = py::none();
        const HandlerFields fields(self, slotsKept, {kFFb, kFMd, kFB});
        py::object fb = fields.Get(kFFb);
        if (!fb.is_none()) pending = UnderMutex(refs->lockApi, fields.Get(kFMd), [&] { return GetAllPending(fb, true); }, NoneAnswer);
        py::object b = fields.Get(kFB);
        const bool emptyEeBin = b.is_none() || CurrentError(b).is_none();
        const bool allEmpty = emptyEeBin && (pending.is_none() || py::len(pending) == 0);
        if (allEmpty) return Mapped(self, reads);

        if (!emptyEeBin && !bCheckForFEOnly_) {
            py::object cur = CurrentError(b);
            // The entry was dropped between the two reads: nothing left to decide on.
            if (cur.is_none()) return Mapped(self, reads);
            py::object imp = cur.attr(ZEQ_NAME("errorImpact"));
            if (!imp.is_none() && zeqkit::Lt(refs->impact.attr(ZEQ_NAME("eByUserError")).attr(ZEQ_NAME("value")), imp.attr(ZEQ_NAME("value")))) {
                const char* id = Truth(emblem.attr(ZEQ_NAME("isCoreMain"))) ? "eProcessCoreMainLcFailure" : "eAbortTaskDueToLcFailure";
                return Callback(self, id, "curFE_", cur);
            }
            b.attr(ZEQ_NAME("ClearCurError"))();
            return Mapped(self, reads);
        }
        if (!Truth(emblem.attr(ZEQ_NAME("hasForeignErrorListnerTaskRight")))) {
            refs->report.Fatal("VFE_00489");
            return refs->cmd.attr(ZEQ_NAME("Abort"))();
        }
        if (self.attr(ZEQ_NAME("_GetStoredFFEsList"))().is_none()) {
            refs->report.Fatal("VFE_00490");
            return refs->cmd.attr(ZEQ_NAME("Abort"))();
        }
        bool procList = !pending.is_none();
        if (!procList) procList = py::len(self.attr(ZEQ_NAME("_GetStoredFFEsList"))()) > 0;
        if (!procList) return Mapped(self, reads);
        return CompareForeign(self, pending);
    }, [] { return refs->cmd.attr(ZEQ_NAME("Abort"))(); });
}

py::object ProcErrors(py::handle self, bool bCheckForFEOnly_) { return ProcErrorsOf(self, bCheckForFEOnly_, nullptr); }

py::object HandlerToString(py::handle self) {
    py::object ma = self.attr(ZEQ_NAME(kHma));
    if (ma.is_none()) return py::none();
    return UnderMutex(refs->lockApi, ma, [&]() -> py::object {
        py::object b = self.attr(ZEQ_NAME(kHb));
        py::object own = b.is_none() ? refs->dash : b.attr(ZEQ_NAME("ToString"))();
        py::object emblem = MyTaskEmblem(self);
        py::object name = emblem.is_none() ? py::object(py::none()) : emblem.attr(ZEQ_NAME("dtaskName"));
        py::object txt = Text("ePcFaultHandler_ToString_01").attr(ZEQ_NAME("format"))(name, own);
        py::object fb = self.attr(ZEQ_NAME(kHfb));
        if (!fb.is_none()) txt = txt + Text("ePcFaultHandler_ToString_02").attr(ZEQ_NAME("format"))(fb.attr(ZEQ_NAME("ToString"))());
        return txt;
    }, NoneAnswer);
}

void HandlerCleanUp(py::handle self) {
    refs->proxyClient.attr(ZEQ_NAME("_CleanUp"))(self);
    if (self.attr(ZEQ_NAME(kHma)).is_none()) return;
    for (const char* k : {kHfb, kHmd, kHb}) {
        py::object o = self.attr(k);
        if (!o.is_none()) {
            o.attr(ZEQ_NAME("CleanUp"))();
            self.attr(k) = py::none();
        }
    }
    self.attr(ZEQ_NAME(kHma)) = py::none();
}

// _ProcUnhandledXcp(xcp_): settles what an exception that escaped the task's
// code means for the task's error state. A wrapped builtin exception becomes
// a new fatal error of the task (True); for a log, die or user-task exception
// only the agreement with the task's current own error is checked, and every
// disagreement is reported by code (False). Raises nothing of its own.
bool ProcUnhandledXcp(py::handle self, py::object xcp_) {
    if (self.attr(ZEQ_NAME(kHma)).is_none()) return false;
    // The public task exception is a user-task exception without being a
    // framework exception: it is told first, so that it is settled like one.
    const bool userXcp = Truth(refs->isXTXcp(xcp_));
    if (!userXcp && !IsInstance(xcp_, refs->zeqRoot)) {
        refs->report.Fatal("VFE_00491");
        return false;
    }
    py::object fwXcp = (!userXcp && IsInstance(xcp_, refs->zeqXcp)) ? xcp_ : py::object(py::none());
    bool wrapped = false;
    if (!userXcp) {
        if (fwXcp.is_none()) {
            refs->report.Fatal("VFE_00492");
            return false;
        }
        wrapped = Truth(fwXcp.attr(ZEQ_NAME("isZeqBaseXcp")));
        if (!wrapped && !Truth(fwXcp.attr(ZEQ_NAME("_isLogXcp"))) && !Truth(fwXcp.attr(ZEQ_NAME("_isDieXcp")))) {
            refs->report.Fatal("VFE_00493");
            return false;
        }
    }
    py::object errID;
    if (userXcp) {
        py::object entry = refs->logport.attr(ZEQ_NAME("_GetCurrentXTaskErrorEntry"))(xcp_.attr(ZEQ_NAME("uniqueID")));
        if (entry.is_none()) {
            refs->report.Fatal("VFE_00494");
            return false;
        }
        errID = entry.attr(ZEQ_NAME("uniqueID"));
    } else {
        errID = fwXcp.attr(ZEQ_NAME("uniqueID"));
    }
    if (wrapped) {
        refs->logport.attr(ZEQ_NAME("_LogUnhandledZeqBaseXcpEC"))(refs->codes.attr(ZEQ_NAME("FE_00018")), fwXcp);
        return true;
    }
    py::object cur = CurOwnError(self);
    if (!fwXcp.is_none()) {
        py::object emblem = MyTaskEmblem(self);
        py::object mine = emblem.is_none() ? py::object(py::none()) : emblem.attr(ZEQ_NAME("dtaskUID"));
        if (!zeqkit::Eq(fwXcp.attr(ZEQ_NAME("dtaskUID")), mine)) {
            refs->report.Fatal("VFE_00495");
            return false;
        }
    }
    if (cur.is_none()) {
        refs->report.Fatal("VFE_00496");
        return false;
    }
    if (zeqkit::Eq(cur.attr(ZEQ_NAME("uniqueID")), errID) || Truth(cur.attr(ZEQ_NAME("isFatalError")))) return false;
    refs->report.Fatal("VFE_00497");
    return false;
}

void DefineFaultHandler(py::module_& m) {
    ClassBuilder b(m, "_PcFaultHandler", py::make_tuple(refs->proxyClient));
    b.Slots({"__ma", "__md", "__b", "__fb"});
    // A repeated initialisation (bases initialised explicitly and by a
    // chaining interface constructor) keeps what the first one set.
    b.Method("__init__", [](py::handle self) {
        if (!py::hasattr(self, kHma))
            for (const char* k : {kHma, kHmd, kHb, kHfb}) self.attr(k) = py::none();
        refs->proxyClient.attr(ZEQ_NAME("__init__"))(self);
    });
    b.Method(
        "_ProcErrorHandlerCallback",
        [](py::handle, py::object, py::object, py::object) {
            refs->report.Fatal("VFE_00487");
            return refs->cmd.attr(ZEQ_NAME("Abort"))();
        },
        py::arg("self"), py::arg("cbID_"), py::arg("curFE_") = py::none(), py::arg("lstFFE_") = py::none());
    b.Property("_isForeignErrorListener", [](py::handle self) -> py::object {
        if (self.attr(ZEQ_NAME(kHma)).is_none()) return py::none();
        py::object e = MyTaskEmblem(self);
        if (e.is_none()) return py::bool_(false);
        return e.attr(ZEQ_NAME("hasForeignErrorListnerTaskRight"));
    });
    b.Property("_curOwnError", &CurOwnError);
    b.Method("_AddError", &AddError, py::arg("self"), py::arg("euEEntry_"));
    b.Method("_ProcErrors", &ProcErrors, py::arg("self"), py::arg("bCheckForFEOnly_") = false);
    b.Method("_SetUpPcEH", &SetUpPcEH, py::arg("self"), py::arg("ma_"));
    b.Method("_ProcUnhandledXcp", &ProcUnhandledXcp, py::arg("self"), py::arg("xcp_"));
    b.Method("_ToString", [](py::handle self, py::args, py::kwargs) { return HandlerToString(self); });
    b.Method("_CleanUp", &HandlerCleanUp);
    b.Property("__myTaskEmblem", &MyTaskEmblem);
    b.Property("__myUniqueName", &MyUniqueName);
    b.Method("__SetOwnErrorEntry", [](py::handle self, py::object ownErrorEntry_, bool bForceOperation_) {
        return SetOwnErrorEntry(self, ownErrorEntry_, bForceOperation_, refs->binCls.get());
    }, py::arg("self"), py::arg("ownErrorEntry_"), py::arg("bForceOperation_") = false);
    py::object cls = b.Build();
    const char* names[] = {kHma, kHmd, kHb, kHfb};
    for (int i = 0; i < 4; ++i) {
        refs->hname[i] = zeqkit::Intern(names[i]);
        refs->hslot[i].Bind(cls.ptr(), names[i]);
    }
    refs->hkept.Bind(reinterpret_cast<PyTypeObject*>(cls.ptr()), names, 4);
}

}  // namespace

namespace {

PyObject* NativeProcErrors(PyObject* self, int bCheckForFEOnly) {
    return zeqkit::Guard([&] { return ProcErrors(self, bCheckForFEOnly != 0); });
}
PyObject* NativeProcErrorsWith(PyObject* self, int bCheckForFEOnly, const OwnReads* reads) {
    return zeqkit::Guard([&] { return ProcErrorsOf(self, bCheckForFEOnly != 0, reads); });
}
PyObject* NativeProcErrorsKept(PyObject* self, int bCheckForFEOnly, const OwnReads* reads, int* owned) {
    *owned = 1;
    if (!reads || !reads->mappedKept) return NativeProcErrorsWith(self, bCheckForFEOnly, reads);
    PyObject* kept = nullptr;
    PyObject* r = nullptr;
    const int st = zeqkit::GuardStatus([&] {
        if (SlotsKept(Py_TYPE(self)) && LookFirst(self) == FirstLook::kNoneHeld) {
            py::object a = NoneHeldAnswer(self, reads, &kept);
            r = kept ? kept : a.release().ptr();
        } else {
            r = ProcErrorsOf(self, bCheckForFEOnly != 0, reads).release().ptr();
        }
    });
    if (st < 0) return nullptr;
    if (kept) *owned = 0;
    return r;
}

// ================================================== failures in processing
//
// The failures task threads are processing (see capi/pcfaulthandler.hpp),
// for a stop request to wait for. One board per process, kept by this
// library for its whole life (a task thread may end its processing while
// the interpreter finalises): counts only, so the wait's condition reads
// atomics and the calling thread's own counts.
struct FailureBoard {
    std::atomic<long long> busy{0};  // failures in processing, of every thread
    // How long a stop waits for them at most (_SetFailureSettleLimit).
    std::atomic<long long> limitNs{5'000'000'000LL};
    zeqkit::WaitCore settled;  // the stops' wait, woken at each end of a processing
};
FailureBoard failures;
// Of failures.busy, those of the calling thread, and its bookings that its
// next mark takes over.
thread_local long long t_failuresMine = 0;
thread_local long long t_failuresBooked = 0;

void MarkFailure() {
    if (t_failuresBooked > 0) {
        --t_failuresBooked;
        return;
    }
    ++t_failuresMine;
    failures.busy.fetch_add(1, std::memory_order_seq_cst);
}
void BookFailure() {
    ++t_failuresBooked;
    ++t_failuresMine;
    failures.busy.fetch_add(1, std::memory_order_seq_cst);
}
void UnmarkFailure() {
    if (t_failuresMine == 0) return;
    --t_failuresMine;
    failures.busy.fetch_sub(1, std::memory_order_seq_cst);
    failures.settled.WakeAfterStore(true);
}
int WaitFailures(double atLeast) {
    const long long ns = std::max(static_cast<long long>(atLeast * 1e9), failures.limitNs.load(std::memory_order_relaxed));
    const long long mine = t_failuresMine;
    auto through = [mine] { return failures.busy.load(std::memory_order_seq_cst) <= mine; };
    if (through()) return 1;
    switch (failures.settled.Wait(ns, through, zeqkit::Signals::kHandle, 0)) {
        case zeqkit::Acq::kOk: return 1;
        case zeqkit::Acq::kInterrupted: return -1;
        default: break;
    }
    const long long left = failures.busy.load(std::memory_order_seq_cst) - mine;
    if (left <= 0) return 1;  // the last one ended just after the bound
    try {
        refs->logport.attr(ZEQ_NAME("_LogUrgentWarning"))(Text("eLogMsg_PcFaultHandler_TID_003")
                                                         .attr(ZEQ_NAME("format"))(left, static_cast<double>(ns) / 1e9));
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
    return 0;
}

// _SetFailureSettleLimit(seconds_): how long a stop waits at most for the
// failures in processing (a test shortens it); answers the previous limit.
double SetFailureSettleLimit(double seconds) {
    if (!(seconds >= 0.0 && seconds <= 3600.0)) throw py::value_error("seconds_ must be within [0, 3600]");
    const long long was = failures.limitNs.exchange(static_cast<long long>(seconds * 1e9), std::memory_order_relaxed);
    return static_cast<double>(was) / 1e9;
}

// Publishes the table once the handler class is built.
void PublishApi(py::module_& m) {
    py::object cls = m.attr("_PcFaultHandler");
    refs->api.version = zeqkit::capi::kPcFaultHandlerApiVersion;
    refs->api.ProcErrors = &NativeProcErrors;
    refs->api.ProcErrorsWith = &NativeProcErrorsWith;
    refs->api.ProcErrorsKept = &NativeProcErrorsKept;
    refs->api.MarkFailure = &MarkFailure;
    refs->api.UnmarkFailure = &UnmarkFailure;
    refs->api.BookFailure = &BookFailure;
    refs->api.WaitFailures = &WaitFailures;
    refs->api.handlerType = reinterpret_cast<PyTypeObject*>(cls.release().ptr());  // kept for the interpreter's life
    // A strong reference taken by the look-up itself, kept for the
    // interpreter's life: the readers compare what their own look-up finds
    // with it, and an object that stays alive never lends its address to
    // another one.
    refs->api.procErrors = _PyType_LookupRef(refs->api.handlerType, ZEQ_NAME("_ProcErrors").ptr());
    if (!refs->api.procErrors) throw std::runtime_error("_PcFaultHandler has no _ProcErrors");
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::capi::kPcFaultHandlerApiName) < 0) throw py::error_already_set();
}

}  // namespace

ZEQKIT_MODULE(pcfaulthandler, m) {
    m.doc() = "Task error handling: error bins, the foreign-error bin table and the fault handler.";
    refs.Create();
    refs->slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    refs->codes = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    refs->vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    refs->logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr(ZEQ_NAME("vlogport")) = refs->vlogport;
    m.attr(ZEQ_NAME("logport")) = refs->logport;
    {
        py::object zx = zeqkit::Import("_rfw.fwssys.fwerrh.logs.zeqexception");
        refs->zeqRoot = zx.attr(ZEQ_NAME("_ZeqXcpRootBase"));
        refs->zeqXcp = zx.attr(ZEQ_NAME("_ZeqException"));
        refs->isXTXcp = zx.attr(ZEQ_NAME("_IsXTXcp"));
    }
    refs->faultLog = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FaultLog");
    refs->baseTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    py::object commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    refs->strEmpty = commonDefines.attr(ZEQ_NAME("_STR_EMPTY"));
    refs->dash = commonDefines.attr(ZEQ_NAME("_CHAR_SIGN_DASH"));
    refs->cmd = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_EExecutionCmdID");
    refs->mapRaw = _PyType_LookupRef(reinterpret_cast<PyTypeObject*>(refs->cmd.ptr()),
                                     ZEQ_NAME("MapExecState2ExecCmdID").ptr());  // kept
    if (!refs->mapRaw) throw std::runtime_error("_EExecutionCmdID has no MapExecState2ExecCmdID");
    refs->mapFn = zeqkit::Keep(refs->cmd.attr("MapExecState2ExecCmdID"));
    refs->impact = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_EErrorImpact");
    refs->texts.Load();
    refs->svcsshare = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    m.attr(ZEQ_NAME("_ssshare")) = refs->svcsshare;
    refs->mutexCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    zeqkit::Import("_rfw.fwssys.fwcore.lc.lifedefines");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskemblem", "_TaskEmblem");
    refs->proxyClient = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxyclient", "_LifeProxyClient");
    refs->clientApi = zeqkit::capi::ImportLifeProxyClientApi();
    if (!refs->clientApi) throw py::error_already_set();

    {
        ClassBuilder b(m, "_EPcFaultHandlerCBID", py::make_tuple(StdAttr("_rfw.fwssys.fwcore.types.commontypes", "_FwIntEnum")));
        b.Attr("eAbortTaskDueToUnexpectedCall", py::int_(3041));
        b.Attr("eProcessCoreMainLcFailure", py::int_(3052));
        b.Attr("eProcessObservedForeignFatalErrors", py::int_(3061));
        b.Attr("eAbortTaskDueToLcFailure", py::int_(3071));
        refs->cbID = b.Build({StdAttr("enum", "unique")});
    }
    refs->lockApi = zeqkit::ImportLockResApi();
    if (!refs->lockApi) throw py::error_already_set();
    DefineErrorBinResult(m);
    static constexpr zeqkit::LateName kLate[] = {{"_PcErrorBin", nullptr, nullptr, MakeErrorBin},
                                                {"_PcFEBinTable", nullptr, nullptr, MakeBinTable}};
    const zeqkit::LateNamesOf* late = zeqkit::LateNames(m, kLate);
    refs->binCls = zeqkit::LateHandle(late, "_PcErrorBin");
    refs->tableCls = zeqkit::LateHandle(late, "_PcFEBinTable");
    DefineFaultHandler(m);
    zeqkit::Def(m, "_SetFailureSettleLimit", &SetFailureSettleLimit, py::arg("seconds_"));
    PublishApi(m);
}
