// Task profile: the creation record of one framework task.
//
// It says which runnable the task drives, with which task rights, on which
// host thread (an existing one it encloses, started automatically or not,
// or a thread of its own), under which name, with which start arguments,
// start delay and resources mask, with the runnable's message queues (made
// here to match what the runnable provides) and an optional timer resource.
// Like the thread profile it keeps its whole state in the profile base
// (status and attribute dictionary) and reaches its setters through the
// class's attribute-handler list.
//
// A valid profile built around a runnable that has no profile yet hands
// itself to the runnable, so that the runnable can be started (and its task
// created) from it. The profile owns its queues, its argument copies and its
// timer resource, and releases them in its clean-up; it references the
// runnable and the enclosed host thread only.
//
// A profile is written only while it is constructed and frozen, on the
// constructing thread; afterwards it is read from any thread. The readers
// of the attributes are native and take each value in one step from the
// attribute dictionary, so a read racing the clean-up answers the value or
// None. Refusals are reported through the report port and recorded in the
// validation status; nothing raises.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fwprofile.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyapi.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Truth;
using namespace zeqkit::fwprofile;

namespace {

// The attribute keys, in the order of the handler list.
enum Key : int {
    kRbl, kRights, kBlock, kXqSize, kIntQ, kExtQ, kEncl, kAuto, kName, kArgs, kKwargs, kDelay, kResMask,
    kTimer, kTimerPrf, kTimerRes, kTaskID, kKeyCount
};

struct Refs : zeqkit::fwprofile::Bindings {
    py::object eTask;          // _AbsFwProfile._EProfileType.eTask
    py::object keys[kKeyCount];
    zeqkit::Slot ps, aa;       // status and attribute dictionary of the profile base
    ClassHandle cls;
};
zeqkit::ModuleState<Refs> refs;

// Modules reached at the first construction that needs them: the runnable
// core (it imports the task modules that import this one) and the message
// queue.
std::atomic<PyObject*> g_runnablecore{nullptr};
std::atomic<PyObject*> g_corequeue{nullptr};

constexpr const char* kClsName = "_CoreTaskProfile";

py::object Text(const char* id) { return refs->text.Raw(id); }
py::handle K(Key k) { return refs->keys[k]; }

// The class of a module reached late, or None when the module cannot be
// imported (yet).
py::object LateClass(std::atomic<PyObject*>& slot, const char* module, const char* name) {
    PyObject* m = zeqkit::LateModule(slot, module);
    if (!m) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(m).attr(name);
}
py::object AbsRunnable() {
    return LateClass(g_runnablecore, "_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable");
}
py::object CoreQueue() { return LateClass(g_corequeue, "_rfw.fwssys.fwmsg.disp.corequeue", "_CoreQueue"); }

bool Verdict(py::handle self, bool res) {
    if (!res) SetStatus(self, refs->eInvalid);
    return res;
}

// ------------------------------------------------------------ native readers

// Whether the profile is valid, decided on the status slot; a status that is
// none of the base's members is asked through the object.
int ValidNow(PyObject* self) {
    PyObject* st = refs->ps.Get(self);
    if (!st) {
        PyErr_Clear();
        return 0;
    }
    int valid;
    if (st == refs->eValid.ptr() || st == refs->eFrozen.ptr()) {
        valid = 1;
    } else if (st == Py_None || st == refs->eNone.ptr() || st == refs->eInvalid.ptr()) {
        valid = 0;
    } else {
        PyObject* v = PyObject_GetAttrString(self, "isValid");
        valid = v ? PyObject_IsTrue(v) : -1;
        Py_XDECREF(v);
    }
    Py_DECREF(st);
    return valid;
}

// A new reference to the value under key when the profile is valid and the
// key is present, else to None; null with an error set.
PyObject* Read(PyObject* self, Key k) {
    const int valid = ValidNow(self);
    if (valid < 0) return nullptr;
    if (!valid) Py_RETURN_NONE;
    PyObject* aa = refs->aa.Get(self);
    if (!aa) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    if (aa == Py_None) return aa;
    PyObject* v = nullptr;
    int r;
    if (PyDict_Check(aa)) {
        r = PyDict_GetItemRef(aa, K(k).ptr(), &v);
    } else {
        r = PySequence_Contains(aa, K(k).ptr());
        if (r == 1) {
            v = PyObject_GetItem(aa, K(k).ptr());
            if (!v) r = -1;
        }
    }
    Py_DECREF(aa);
    if (r < 0) return nullptr;
    return v ? v : Py_NewRef(Py_None);
}

PyObject* GetKey(PyObject* self, void* closure) {
    return Read(self, static_cast<Key>(reinterpret_cast<std::intptr_t>(closure)));
}

// True when the value under the key is present and not None (or, with
// closure bit 16 set, when it is True).
PyObject* GetPresent(PyObject* self, void* closure) {
    const auto c = reinterpret_cast<std::intptr_t>(closure);
    PyObject* v = Read(self, static_cast<Key>(c & 0xFF));
    if (!v) return nullptr;
    const bool r = (c & 0x10000) ? v == Py_True : v != Py_None;
    Py_DECREF(v);
    return zeqkit::Bool(r);
}

void* Closure(Key k, bool isTrue = false) {
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(k) | (isTrue ? 0x10000 : 0));
}

// ------------------------------------------------------------ setters

// The runnable drives the task; the rights go with it. Only a fresh profile
// takes a runnable.
bool SetRunnable(py::handle self, py::object rbl_, py::object trMask_) {
    if (!Status(self).is(refs->eNone)) {
        if (IsFrozen(self)) {
            refs->report.Fatal("FE_00290");
            return false;
        }
        SetStatus(self, refs->eInvalid);
        refs->report.Fatal("FE_00291");
        return false;
    }
    py::object arCls = AbsRunnable();
    bool res = !arCls.is_none() && PlainInstance(rbl_, arCls);
    py::object type = res ? py::object(rbl_.attr("_rblType")) : py::object(py::none());
    res = res && !type.is_none() && !Truth(rbl_.attr("_isInvalid"));
    if (!res) refs->report.Fatal("FE_00293");
    py::object mask = trMask_;
    if (res) {
        if (trMask_.is_none()) {
            mask = refs->rightFlag.attr("_CoreTaskRightDefaultMask")();
        } else {
            res = Truth(refs->rightFlag.attr("_IsValidCoreTaskRightMask")(trMask_)) ||
                  (Truth(type.attr("isXTaskRunnable")) &&
                   Truth(refs->rightFlag.attr("_IsValidClientTaskRightMask")(trMask_)));
            if (!res) refs->report.Fatal("FE_00294");
        }
    }
    if (Verdict(self, res)) {
        Store(self, K(kRbl), rbl_);
        Store(self, K(kRights), mask);
        SetStatus(self, refs->eValid);
    }
    return IsValid(self);
}

// Value checks of the further attributes; false reports nothing.
using Check = bool (*)(py::handle);
bool AnyValue(py::handle) { return true; }
bool IsBool(py::handle v) { return PyBool_Check(v.ptr()); }
bool NonNegativeInt(py::handle v) {
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return false;
    return PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GE) == 1;
}
bool QueueSize(py::handle v) {
    return NonNegativeInt(v) && PyObject_RichCompareBool(v.ptr(), py::int_(1).ptr(), Py_NE) == 1;
}
bool IsSequence(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }
bool IsMapping(py::handle v) { return PyDict_Check(v.ptr()); }
bool IsQueue(py::handle v) {
    py::object q = CoreQueue();
    return !q.is_none() && PlainInstance(v, q);
}
bool HasCleanUp(py::handle v) {
    py::object c = zeqkit::LookUp(v, py::str("CleanUp"));
    return !c.is_none() && PyCallable_Check(c.ptr());
}
bool IsHostThread(py::handle v) { return PlainInstance(v, refs->pyThread); }

// The gate of every further attribute: the profile is valid, not frozen,
// and the attribute is not stored yet.
bool FurtherGate(py::handle self, Key k) {
    if (!zeqkit::fwprofile::ValidAndOpen(self, refs->report, "FE_00290", "FE_00292")) return false;
    if (!Attr(self, K(k)).is_none()) {
        SetStatus(self, refs->eInvalid);
        refs->report.Fatal("FE_00296");
        return false;
    }
    return true;
}

// One further attribute: stored as given, or as made by convert.
bool SetFurther(py::handle self, Key k, py::object value, Check check, const char* code,
                py::object (*convert)(py::handle) = nullptr) {
    if (!FurtherGate(self, k)) return false;
    const bool res = check(value);
    if (!res) refs->report.Fatal(code);
    if (Verdict(self, res)) Store(self, K(k), convert ? convert(value) : value);
    return IsValid(self);
}

py::object Owned(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
py::object ListCopy(py::handle v) { return Owned(PySequence_List(v.ptr())); }
py::object DictCopy(py::handle v) { return Owned(PyDict_Copy(v.ptr())); }
py::object Stripped(py::handle v) { return v.attr("strip")(); }
bool NonEmptyText(py::handle v) {
    return PyUnicode_Check(v.ptr()) && py::len(py::reinterpret_borrow<py::object>(v).attr("strip")()) > 0;
}

bool SetEnclosedPyThread(py::handle self, py::object enclHThrd_, py::object bASEnclHThrd_) {
    if (!FurtherGate(self, kEncl)) return false;
    const bool res = IsHostThread(enclHThrd_) && (bASEnclHThrd_.is_none() || IsBool(bASEnclHThrd_));
    if (!res) refs->report.Fatal("FE_00295");
    if (Verdict(self, res)) {
        Store(self, K(kEncl), enclHThrd_);
        Store(self, K(kAuto), bASEnclHThrd_.is_none() ? py::bool_(false) : bASEnclHThrd_);
    }
    return IsValid(self);
}

// ------------------------------------------------------------ handler list

bool RegisterHandlers() {
    py::object cls = refs->cls.get();
    auto entry = [&](Key k, const char* setter, std::initializer_list<py::handle> opt) {
        return zeqkit::fwprofile::HandlerEntry(refs->handlerEntry, cls, K(k), setter, opt);
    };
    py::list handlers;
    handlers.append(entry(kRbl, "_SetRunnable", {K(kRights)}));
    handlers.append(entry(kBlock, "_SetOnSizeBlockingXQueue", {}));
    handlers.append(entry(kXqSize, "_SetExternalQueueSize", {}));
    handlers.append(entry(kIntQ, "_SetInternalQueue", {}));
    handlers.append(entry(kExtQ, "_SetExternalQueue", {}));
    handlers.append(entry(kEncl, "_SetEnclosedPyThread", {K(kAuto)}));
    handlers.append(entry(kName, "_SetTaskName", {}));
    handlers.append(entry(kArgs, "_SetArgs", {}));
    handlers.append(entry(kKwargs, "_SetKwargs", {}));
    handlers.append(entry(kDelay, "_SetDelayedStartTimeSpan", {}));
    handlers.append(entry(kResMask, "_SetResourcesMask", {}));
    handlers.append(entry(kTimer, "_SetTimer", {}));
    handlers.append(entry(kTimerPrf, "_SetTimerProfile", {}));
    handlers.append(entry(kTimerRes, "_SetTimerResource", {}));
    return Truth(refs->fwProfile.attr("_SetProfileHandlersList")(kClsName, handlers));
}

// Guards the one-time registration of the handler list
// (fwprofile::EnsureHandlers). Rank 1 (the creation lock of the handler
// list): its holder asks the profile base for the list, builds the handler
// entries and registers them there; it takes no other lock of this module
// and reports nothing.
zeqkit::ReentrantLock g_handlersGuard{zeqkit::LockRank::kCreation, "task profile handler list lock"};

// ------------------------------------------------------------ constructor

// Merges tpAttrs_ into the working dictionary; a key given by an argument
// too must name the same object.
bool MergeAttrs(py::dict& d, py::object tpAttrs_) {
    if (tpAttrs_.is_none()) return true;
    if (!Truth(refs->baseTools.attr("_IsInstance")(tpAttrs_, zeqkit::StdAttr("builtins", "dict"),
                                                    py::arg("bThrowx_") = true)))
        return false;
    for (auto item : py::reinterpret_borrow<py::dict>(tpAttrs_)) {
        if (item.second.is_none()) continue;
        if (d.contains(item.first) && !py::object(d[item.first]).is(item.second)) {
            refs->report.Fatal("FE_00289");
            return false;
        }
        d[item.first] = item.second;
    }
    return true;
}

// One queue of the runnable: a ready-made one is taken over, else one is
// made with make(); a queue the runnable does not use is refused.
bool CompleteQueue(py::handle self, Key k, bool used, const std::function<py::object()>& make) {
    py::object given = Attr(self, K(k));
    if (!used) {
        if (given.is_none()) return true;
        refs->report.Fatal("FE_00298");
        return false;
    }
    if (!given.is_none()) return true;
    py::object q = make();
    if (q.is_none()) {
        refs->report.Fatal("FE_00297");
        return false;
    }
    Store(self, K(k), q);
    return true;
}

// After validation: the default argument copies and the queues matched to
// the runnable.
bool Complete(py::handle self) {
    if (Attr(self, K(kArgs)).is_none()) Store(self, K(kArgs), py::list());
    if (Attr(self, K(kKwargs)).is_none()) Store(self, K(kKwargs), py::dict());
    py::object rbl = Attr(self, K(kRbl));
    const bool iq = Truth(rbl.attr("_isProvidingInternalQueue"));
    const bool xq = Truth(rbl.attr("_isProvidingExternalQueue"));
    bool ok = CompleteQueue(self, kIntQ, iq, [] {
        py::object q = CoreQueue();
        return q.is_none() ? q : py::object(q.attr("CreateInstance")());
    });
    ok = ok && CompleteQueue(self, kExtQ, xq, [self] {
        py::object q = CoreQueue();
        if (q.is_none()) return q;
        const bool blocking = Attr(self, K(kBlock)).ptr() == Py_True;
        py::object size = Attr(self, K(kXqSize));
        if (blocking) {
            if (size.is_none()) size = q.attr("GetFiniteQueueDefaultSize")();
            return py::object(q.attr("CreateInstanceBlockingOnSize")(py::arg("maxSize_") = size));
        }
        return py::object(q.attr("CreateInstance")(py::arg("maxSize_") = size));
    });
    return Verdict(self, ok);
}

// A runnable without a profile gets this one.
bool HandToRunnable(py::handle self) {
    py::object rbl = Attr(self, K(kRbl));
    if (Truth(rbl.attr("_isAttachedToFW"))) return true;
    rbl.attr("_RblSetTaskProfile")(self);
    if (Truth(rbl.attr("_isAttachedToFW"))) return true;
    refs->report.Fatal("FE_00299");
    return Verdict(self, false);
}

void Construct(py::handle self, py::object rbl_, py::object tpAttrs_, py::object taskName_, py::object enclHThrd_,
               py::object bASEnclHThrd_, py::object rmask_, py::object delayedStartMS_, py::object args_,
               py::object kwargs_) {
    refs->objectBase.attr("__init__")(self);
    py::dict d;
    const std::pair<Key, py::handle> plain[] = {
        {kRbl, rbl_},       {kName, taskName_},     {kEncl, enclHThrd_}, {kAuto, bASEnclHThrd_},
        {kResMask, rmask_}, {kDelay, delayedStartMS_}, {kArgs, args_},   {kKwargs, kwargs_}};
    for (const auto& [k, v] : plain)
        if (!v.is_none()) d[K(k)] = v;
    const bool gathered = zeqkit::fwprofile::EnsureHandlers(self, g_handlersGuard, RegisterHandlers) &&
                          MergeAttrs(d, tpAttrs_);
    zeqkit::fwprofile::InitBase(self, refs->fwProfile, refs->eTask, refs->eInvalid, gathered ? &d : nullptr);
    if (gathered) {
        if (IsValid(self) && Complete(self)) HandToRunnable(self);
        if (!IsValid(self))
            refs->rlogport.attr("_LogErrorEC")(refs->codes.attr("UE_00124"), Text("eLogMsg_TaskProfile_TID_011"));
    }
    d.clear();
}

// ------------------------------------------------------------ freezing, clean-up

bool Freeze(py::handle self, py::object taskID_, py::object taskName_) {
    if (!zeqkit::fwprofile::ValidAndOpen(self, refs->report, "FE_00300", "FE_00301")) return false;
    if (!taskID_.is_none()) Store(self, K(kTaskID), taskID_);
    if (!taskName_.is_none()) Store(self, K(kName), taskName_);
    const bool ok = Truth(refs->fwProfile.attr("Freeze")(self));
    if (!ok) refs->report.Fatal("FE_00302");
    return ok;
}

// Takes the value under key out of the attribute dictionary in one step, so
// that of two clean-ups only one gets it.
py::object TakeOut(py::handle self, Key k) {
    py::object aa = self.attr("profileAttributes");
    if (aa.is_none()) return py::none();
    return aa.attr("pop")(K(k), py::none());
}

void CleanUpProfile(py::handle self) {
    // A runnable this profile was handed to, and that was never bound to a
    // task, forgets it again.
    py::object rbl = TakeOut(self, kRbl);
    if (!rbl.is_none() && rbl.attr("_dTask").is_none() && !Truth(rbl.attr("_isInvalid")) &&
        py::object(rbl.attr("_AbsRunnable__dtaskProfile")).is(self))
        rbl.attr("_RblSetTaskProfile")(py::none());
    for (Key k : {kIntQ, kExtQ, kTimerRes}) {
        py::object owned = TakeOut(self, k);
        if (!owned.is_none()) owned.attr("CleanUp")();
    }
    for (Key k : {kArgs, kKwargs}) zeqkit::fwprofile::DropAndEmpty(self, K(k));
    refs->fwProfile.attr("_CleanUp")(self);
}

// ------------------------------------------------------------ class

PyGetSetDef g_getsets[] = {
    {"runnable", GetKey, nullptr, "the runnable the task drives", Closure(kRbl)},
    {"taskRightsMask", GetKey, nullptr, "the task rights", Closure(kRights)},
    {"dtaskName", GetKey, nullptr, "the task name", Closure(kName)},
    {"dtaskUID", GetKey, nullptr, "the task id, once frozen", Closure(kTaskID)},
    {"enclosedPyThread", GetKey, nullptr, "the enclosed host thread", Closure(kEncl)},
    {"isAutoStartEnclHThrdEnabled", GetKey, nullptr, "automatic start of the enclosed host thread",
     Closure(kAuto)},
    {"args", GetKey, nullptr, "the start arguments", Closure(kArgs)},
    {"kwargs", GetKey, nullptr, "the start keyword arguments", Closure(kKwargs)},
    {"internalQueue", GetKey, nullptr, "the internal queue", Closure(kIntQ)},
    {"externalQueue", GetKey, nullptr, "the external queue", Closure(kExtQ)},
    {"externalQueueSize", GetKey, nullptr, "the external queue's size as given", Closure(kXqSize)},
    {"delayedStartTimeSpanMS", GetKey, nullptr, "the start delay in ms", Closure(kDelay)},
    {"resourcesMask", GetKey, nullptr, "the resources mask", Closure(kResMask)},
    {"timer", GetKey, nullptr, "the timer", Closure(kTimer)},
    {"timerProfile", GetKey, nullptr, "the timer profile", Closure(kTimerPrf)},
    {"timerResource", GetKey, nullptr, "the timer resource", Closure(kTimerRes)},
    {"isEnclosingPyThread", GetPresent, nullptr, "encloses a host thread", Closure(kEncl)},
    {"isInternalQueueEnabled", GetPresent, nullptr, "has an internal queue", Closure(kIntQ)},
    {"isExternalQueueEnabled", GetPresent, nullptr, "has an external queue", Closure(kExtQ)},
    {"isOnSizeBlockingXQueue", GetPresent, nullptr, "the external queue blocks when full", Closure(kBlock, true)},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

template <Key k>
void FurtherSetter(ClassBuilder& b, const char* name, Check check, const char* code,
                   py::object (*convert)(py::handle) = nullptr) {
    b.Method(name, [check, code, convert](py::handle self, py::object v) {
        return SetFurther(self, k, v, check, code, convert);
    }, py::arg("self"), py::arg("value_"));
}

void DefineProfile(py::module_& m, py::handle override_) {
    ClassBuilder b(m, kClsName, py::make_tuple(refs->fwProfile));
    refs->cls = b.handle();
    b.Slots({});
    const std::pair<const char*, Key> own[] = {
        {"_ATTR_KEY_RUNNABLE", kRbl},           {"_ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE", kBlock},
        {"_ATTR_KEY_EXTERNAL_QUEUE_SIZE", kXqSize}, {"_ATTR_KEY_INT_QUEUE", kIntQ},
        {"_ATTR_KEY_EXT_QUEUE", kExtQ},         {"_ATTR_KEY_DELAYED_START_TIME_SPAN", kDelay},
        {"_ATTR_KEY_RESOURCES_MASK", kResMask}, {"_ATTR_KEY_TIMER", kTimer},
        {"_ATTR_KEY_TIMER_PROFILE", kTimerPrf}, {"_ATTR_KEY_TIMER_RESOURCE", kTimerRes}};
    for (const auto& [name, k] : own) b.Attr(name, K(k));

    auto overriding = [&b, override_](const char* name, py::object fn) {
        b.Attr(name, override_(zeqkit::AsMethod(fn)));
    };
    const py::object none = py::none();
    b.Method("__init__", &Construct, py::arg("self"), py::arg("rbl_") = none, py::arg("tpAttrs_") = none,
             py::arg("taskName_") = none, py::arg("enclHThrd_") = none, py::arg("bASEnclHThrd_") = none,
             py::arg("rmask_") = none, py::arg("delayedStartMS_") = none, py::arg("args_") = none,
             py::arg("kwargs_") = none);

    b.Property("isEnclosingStartupThread", [](py::handle self) {
        py::object t = Attr(self, K(kEncl));
        return !t.is_none() && Truth(refs->taskTools.attr("IsStartupThread")(t));
    });
    overriding("Freeze", zeqkit::Function("Freeze", &Freeze, py::arg("self"),
                                          py::arg("taskID_") = py::none(), py::arg("taskName_") = py::none()));

    b.Method("_SetRunnable", &SetRunnable, py::arg("self"), py::arg("rbl_"), py::arg("trMask_") = py::none());
    FurtherSetter<kBlock>(b, "_SetOnSizeBlockingXQueue", IsBool, "FE_00295");
    FurtherSetter<kXqSize>(b, "_SetExternalQueueSize", QueueSize, "FE_00295");
    FurtherSetter<kIntQ>(b, "_SetInternalQueue", IsQueue, "FE_00298");
    FurtherSetter<kExtQ>(b, "_SetExternalQueue", IsQueue, "FE_00298");
    b.Method("_SetEnclosedPyThread", &SetEnclosedPyThread, py::arg("self"), py::arg("enclHThrd_"),
             py::arg("bASEnclHThrd_") = py::none());
    FurtherSetter<kName>(b, "_SetTaskName", NonEmptyText, "FE_00295", Stripped);
    FurtherSetter<kArgs>(b, "_SetArgs", IsSequence, "FE_00295", ListCopy);
    FurtherSetter<kKwargs>(b, "_SetKwargs", IsMapping, "FE_00295", DictCopy);
    FurtherSetter<kDelay>(b, "_SetDelayedStartTimeSpan", NonNegativeInt, "FE_00295");
    FurtherSetter<kResMask>(b, "_SetResourcesMask", NonNegativeInt, "FE_00295");
    FurtherSetter<kTimer>(b, "_SetTimer", AnyValue, "FE_00295");
    FurtherSetter<kTimerPrf>(b, "_SetTimerProfile", AnyValue, "FE_00295");
    FurtherSetter<kTimerRes>(b, "_SetTimerResource", HasCleanUp, "FE_00295");
    {
        py::object getter = zeqkit::Function("_isDrivingXTaskTaskProfile", [](py::handle self) {
            py::object rbl = Attr(self, K(kRbl));
            if (rbl.is_none()) return false;
            py::object t = rbl.attr("_rblType");
            return !t.is_none() && Truth(t.attr("isXTaskRunnable"));
        });
        b.Attr("_isDrivingXTaskTaskProfile", override_(zeqkit::StdAttr("builtins", "property")(getter)));
    }
    overriding("_CleanUp", zeqkit::Function("_CleanUp", &CleanUpProfile));
    py::object cls = b.Build();
    zeqkit::AddGetSets(cls.ptr(), g_getsets);
}

}  // namespace

ZEQKIT_MODULE(coretaskprf, m) {
    m.doc() = "Task profile: the creation record of a framework task.";
    refs.Create();
    refs->Bind(m);
    refs->eTask = refs->fwProfile.attr("_EProfileType").attr("eTask");
    refs->ps.Bind(refs->fwProfile.ptr(), "_AbsFwProfile__ps");
    refs->aa.Bind(refs->fwProfile.ptr(), "_AbsFwProfile__aa");
    const std::pair<Key, const char*> ownKeys[] = {
        {kRbl, "eFwTP_AN_ATTR_KEY_RUNNABLE"},
        {kBlock, "eFwTP_AN_ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE"},
        {kXqSize, "eFwTP_AN_ATTR_KEY_EXTERNAL_QUEUE_SIZE"},
        {kIntQ, "eFwTP_AN_ATTR_KEY_INT_QUEUE"},
        {kExtQ, "eFwTP_AN_ATTR_KEY_EXT_QUEUE"},
        {kDelay, "eFwTP_AN_ATTR_KEY_DELAYED_START_TIME_SPAN"},
        {kResMask, "eFwTP_AN_ATTR_KEY_RESOURCES_MASK"},
        {kTimer, "eFwTP_AN_ATTR_KEY_TIMER"},
        {kTimerPrf, "eFwTP_AN_ATTR_KEY_TIMER_PROFILE"},
        {kTimerRes, "eFwTP_AN_ATTR_KEY_TIMER_RESOURCE"}};
    for (const auto& [k, id] : ownKeys) refs->keys[k] = refs->text.AtLoad(id);
    const std::pair<Key, const char*> baseKeys[] = {
        {kRights, "_ATTR_KEY_TASK_RIGHTS"}, {kEncl, "_ATTR_KEY_ENCLOSED_PYTHREAD"},
        {kAuto, "_ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD"}, {kName, "_ATTR_KEY_TASK_NAME"},
        {kArgs, "_ATTR_KEY_ARGS"}, {kKwargs, "_ATTR_KEY_KWARGS"}, {kTaskID, "_ATTR_KEY_TASK_ID"}};
    for (const auto& [k, name] : baseKeys) refs->keys[k] = refs->fwProfile.attr(name);
    DefineProfile(m, refs->override_);
}
