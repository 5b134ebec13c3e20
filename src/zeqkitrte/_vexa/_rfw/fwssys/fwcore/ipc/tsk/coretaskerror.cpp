// The task error _CoreTaskError, the current-error record of one framework
// task, and its subclass _TaskErrorExtended for tasks that also listen to
// the errors of other tasks.
//
// The object holds at most one current error entry (_FaultLog or
// _FatalLog) and classifies it by the entry's error impact: a current entry
// whose impact was lowered elsewhere below eByUserError stops counting at the
// next read (reset rule), unless the lowering came from a failure-record
// linkage, which keeps a fatal entry in place. New own entries arrive from
// the error reporting path (_OnErrorNotification) and are handed to the
// task's error callback; a fatal current entry refuses new entries and clear
// requests.
//
// Locking: the data mutex of the task (re-entrant for its holder) guards the
// current entry. Only the reset rule, the classification, the decisions of
// the notification pre-check and the swap of the current entry run while it
// is held: reports, the warning, the callback, the impact update of a
// displaced entry and the clean-up of a cleared entry follow after it has
// been given back, so no lock of another component is ever taken under it.
// A take that fails (the task cleaned its mutex up) answers as for an
// invalid object. The error-free case is answered from one atomic read of
// the current-entry slot, without the mutex. Foreign entries are forwarded
// without the mutex, from strong references read once each.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>
#include <zeqkit/report.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

// Module-wide state, filled once by the module initialiser below. The class objects, enum members
// and interned names are kept for the life of the module, so the methods can use them as borrowed
// pointers without reference counting.
struct Refs {
    const zeqkit::lockres::BaseApi* api = nullptr;
    PyObject* cls = nullptr;          // _CoreTaskError
    PyObject* faultLog = nullptr;     // _FaultLog
    PyObject* emblemCls = nullptr;    // _TaskEmblem
    PyObject* callableCls = nullptr;  // _CoreCallable
    PyObject* mutexCls = nullptr;     // _Mutex
    PyObject* baseTools = nullptr;
    PyObject* logport = nullptr;      // module, its _LogWarning read at report time
    zeqkit::TextDb texts;
    PyObject* commonDefines = nullptr;
    PyObject* absInit = nullptr;
    // The two linkage members are held as objects, not numbers, because the reset rule and the
    // fatal classification compare an entry's impact with them by identity.
    PyObject* frc = nullptr;          // eNIByFrcLinkage
    PyObject* frcAbort = nullptr;     // eNIByFrcLinkageDueAbortCmd
    PyObject* precedence = nullptr;   // eNIByLogTypePrecedence
    long byUser = 0;                  // value of eByUserError
    PyObject* sErrorImpact = nullptr;
    PyObject* sHasErrorImpact = nullptr;
    PyObject* sHasNoErrorImpact = nullptr;
    PyObject* sIsUserError = nullptr;
    PyObject* sIsFatalError = nullptr;
    PyObject* sIsMyTaskError = nullptr;
    PyObject* sIsForeignTaskError = nullptr;
    PyObject* sDtaskUID = nullptr;
    PyObject* sDtaskName = nullptr;
    PyObject* sUniqueID = nullptr;
    PyObject* sShortMessage = nullptr;
    PyObject* sErrorCode = nullptr;
    PyObject* sUpdateImpact = nullptr;
    PyObject* sCleanUp = nullptr;
    PyObject* sToString = nullptr;
    PyObject* sIsValid = nullptr;
    PyObject* sForeignRight = nullptr;
    PyObject* sLogWarning = nullptr;
    // Accessors for the four instance slots: mutex, emblem, callback and current entry. None is
    // the empty state of each slot, and None in ma is what marks the whole object as invalid.
    zeqkit::Slot ma, tb, cbi, cee;
    zeqkit::CodeReport report;
};
zeqkit::ModuleState<Refs> refs;

py::handle H(PyObject* p) { return py::handle(p); }

// Reports (refs->report) never run while the mutex is held.

PyObject* Text(const char* id) { return refs->texts.Get(id); }

// Answers 1, 0 or -1 with a Python error set. Test for a negative value first: -1 is also true in
// a plain C++ condition, so `if (Flag(...))` alone would take a failure for a yes.
int Flag(PyObject* o, PyObject* name) {
    Ref v(PyObject_GetAttr(o, name));
    if (!v) return -1;
    return PyObject_IsTrue(v.get());
}
int CallFlag(PyObject* o, PyObject* name, PyObject* arg) {
    Ref v(PyObject_CallMethodOneArg(o, name, arg));
    if (!v) return -1;
    return PyObject_IsTrue(v.get());
}
int IsFaultLog(PyObject* o) { return PyObject_IsInstance(o, refs->faultLog); }

// ---- the locked section

using zeqkit::Under;

// Runs body under the data mutex of a valid object (zeqkit/mutexscope.hpp):
// kRan when it ran; kUnheld when there is no mutex, the mutex refused the
// take (the task cleaned it up) or the object was cleaned up while the take
// waited; kError with an error set.
template <typename Body>
[[nodiscard]] Under UnderMa(PyObject* self, Body&& body) {
    // The strong reference keeps the mutex object alive through the wait and the release, even
    // though body may set the slot to None, as the detaching clean-up does.
    Ref ma(refs->ma.Get(self));
    if (!ma) return Under::kError;
    if (ma.get() == Py_None) return Under::kUnheld;
    bool valid = false;
    const Under r = zeqkit::WithMutex(refs->api, ma.get(), [&] {
        // The slot is read again once the mutex is held, because another thread may have run the
        // clean-up during the wait. Without this second look, body would store an entry in an
        // object that is already detached.
        if (refs->ma.IsNone(self)) return;  // cleaned up while waiting
        valid = true;
        body();
    });
    // The take succeeded but the object was gone, so body did not run. Callers then see the same
    // answer as for an object without a mutex.
    return r == Under::kRan && !valid ? Under::kUnheld : r;
}

// The impact's integer value; -1 for None; -2 with an exception set.
long ImpactValue(PyObject* impact) {
    if (impact == Py_None) return -1;
    const long v = PyLong_AsLong(impact);
    // PyLong_AsLong returns -1 both for the number -1 and for a failure, so only the pending
    // exception tells them apart.
    if (v == -1 && PyErr_Occurred()) return -2;
    return v;
}

// The reset rule; under the mutex. -1 on error.
int ResetCurrent(PyObject* self) {
    Ref cee(refs->cee.Get(self));
    if (!cee) return -1;
    if (cee.get() == Py_None) return 0;
    // The impact is read afresh from the entry at each call, since others may change it while the
    // entry sits in the slot. This is how a lowering made elsewhere takes effect here without any
    // message to this object.
    Ref impact(PyObject_GetAttr(cee.get(), refs->sErrorImpact));
    if (!impact) return -1;
    bool drop = impact.get() == Py_None;
    if (!drop) {
        const long v = ImpactValue(impact.get());
        if (v == -2) return -1;
        // If eByUserError were 5, an impact of 5 would stay and an impact of 4 would be dropped,
        // unless it is one of the two linkage members. The test is on identity, so a plain integer
        // equal to a linkage member's value does not protect the entry.
        drop = v < refs->byUser && impact.get() != refs->frc && impact.get() != refs->frcAbort;
    }
    // Only the slot is emptied. Unlike a clear request, the reset does not call CleanUp on the
    // entry it lets go.
    if (drop && refs->cee.Set(self, Py_None) < 0) return -1;
    return 0;
}

// The current entry after the reset rule (a strong reference, None when
// there is none); under the mutex. Null on error.
Ref Current(PyObject* self) {
    // A read can therefore change the object: a stale entry is dropped here and the slot then
    // yields None. Use this instead of reading the slot directly wherever a decision depends on
    // the current entry.
    if (ResetCurrent(self) < 0) return Ref();
    return Ref(refs->cee.Get(self));
}

// The fatal classification of an entry; -1 on error.
int IsFatal(PyObject* entry, bool withFrc) {
    // An entry is fatal only if its impact qualifies and its own isFatalError agrees. For a fatal
    // entry lowered by linkage, withFrc decides: the answer is 0 without it and 1 with it.
    // ClearImpl asks with it, so such an entry resists a clear request; the notification pre-check
    // asks without it, so the same entry does not refuse a new own one.
    if (entry == Py_None) return 0;
    Ref impact(PyObject_GetAttr(entry, refs->sErrorImpact));
    if (!impact) return -1;
    const long v = ImpactValue(impact.get());
    if (v == -2) return -1;
    bool res = v >= refs->byUser;
    if (!res && withFrc) res = impact.get() == refs->frc || impact.get() == refs->frcAbort;
    if (!res) return 0;
    return Flag(entry, refs->sIsFatalError);
}

// The user-error classification of an entry; -1 on error.
int IsUser(PyObject* entry) {
    if (entry == Py_None) return 0;
    const int has = Flag(entry, refs->sHasErrorImpact);
    // Passes both "no impact" (0) and a failure (-1) straight on, so isUserError is asked only of
    // an entry that has impact.
    if (has <= 0) return has;
    return Flag(entry, refs->sIsUserError);
}

// Runs f(current entry) under the mutex; `invalid` when the object is
// invalid or the take fails.
template <typename F>
PyObject* WithCurrent(PyObject* self, PyObject* invalid, F&& f) {
    // f must return a new reference, or null with an error set. If Current or f fails, res stays
    // empty and the release at the end hands null to the interpreter with that error. f runs with
    // the mutex held, so keep it to short reads of the entry.
    Ref res;
    const Under u = UnderMa(self, [&] {
        Ref cur = Current(self);
        if (cur) res = Ref(f(cur.get()));
    });
    if (u == Under::kUnheld) return Py_NewRef(invalid);
    return u == Under::kError ? nullptr : res.release();
}

// ---- queries

PyObject* IsErrorFree(PyObject* self, void*) {
    // An empty slot can be answered at once because the reset rule could only empty it, never fill
    // it. A filled slot needs the locked path, since its entry may be due for a reset and then
    // also count as error-free.
    if (refs->ma.IsNone(self) || refs->cee.IsNone(self)) Py_RETURN_TRUE;
    return WithCurrent(self, Py_True, [](PyObject* cur) { return zeqkit::Bool(cur == Py_None); });
}
PyObject* IsUserErrorQ(PyObject* self, void*) {
    return WithCurrent(self, Py_False, [](PyObject* cur) -> PyObject* {
        const int r = IsUser(cur);
        return r < 0 ? nullptr : zeqkit::Bool(r == 1);
    });
}
// One body serves two properties; Frc is passed to IsFatal as withFrc. An invalid object answers
// False to both.
template <bool Frc>
PyObject* IsFatalQ(PyObject* self, void*) {
    return WithCurrent(self, Py_False, [](PyObject* cur) -> PyObject* {
        const int r = IsFatal(cur, Frc);
        return r < 0 ? nullptr : zeqkit::Bool(r == 1);
    });
}
// The template argument is a pointer to a member of Refs, not the name object itself, because the
// interned names exist only at run time while a template argument must be a constant. The name is
// looked up in refs on each call.
template <PyObject* Refs::*Name>
PyObject* EntryValue(PyObject* self, void*) {
    return WithCurrent(self, Py_None, [](PyObject* cur) -> PyObject* {
        if (cur == Py_None) Py_RETURN_NONE;
        return PyObject_GetAttr(cur, (*refs).*Name);
    });
}
PyObject* CurrentEntry(PyObject* self, void*) {
    return WithCurrent(self, Py_None, [](PyObject* cur) { return Py_NewRef(cur); });
}
// Emblem and mutex are handed out by a single slot read without the mutex. A caller may thus still
// hold either one after the clean-up has set the slot to None.
PyObject* GetEmblem(PyObject* self, void*) { return refs->tb.Get(self); }
PyObject* GetMutex(PyObject* self, void*) { return refs->ma.Get(self); }
// Takes no lock, so it can be used inside the locked sections as well as outside them. The emblem
// is read once into a strong reference, so a clean-up running alongside cannot remove it between
// the None test and the attribute read.
template <PyObject* Refs::*Name>
PyObject* EmblemValue(PyObject* self, void*) {
    Ref tb(refs->tb.Get(self));
    if (!tb) return nullptr;
    if (tb.get() == Py_None) Py_RETURN_NONE;
    return PyObject_GetAttr(tb.get(), (*refs).*Name);
}

PyObject* MsgPrefix(PyObject* self) {
    Ref prefix(Text("eCoreTaskError_MsgPrefix"));
    if (!prefix) return nullptr;
    Ref name(EmblemValue<&Refs::sDtaskName>(self, nullptr));
    if (!name) return nullptr;
    // Without an emblem, or with an emblem whose name is None, the prefix is returned exactly as
    // the text database gives it.
    if (name.get() == Py_None) return prefix.release();
    // The pybind11 calls below throw on failure, and a C++ exception must not leave a C getter and
    // enter the interpreter, so they run inside Guard.
    return zeqkit::Guard([&] {
        py::object fmt = py::reinterpret_steal<py::object>(Text("eMisc_Shared_FmtStr_010"));
        if (!fmt) throw py::error_already_set();
        // Trailing white space of the prefix is removed first so that the formatted name follows
        // it directly; the separator constant then closes the whole prefix.
        return py::object(py::str(H(prefix.get()).attr("rstrip")()) + py::str(fmt.attr("format")(H(name.get()))) +
                          py::str(H(refs->commonDefines).attr("_CHAR_SIGN_SPACE")));
    });
}
PyObject* GetMsgPrefix(PyObject* self, void*) { return MsgPrefix(self); }

// The setter column is null throughout, so Python code that assigns to one of these attributes
// gets an AttributeError. The last row of nulls ends the table.
PyGetSetDef kGetSets[] = {
    {"isErrorFree", IsErrorFree, nullptr, "No current error (or an invalid object).", nullptr},
    {"isUserError", IsUserErrorQ, nullptr, "The current entry is a user error.", nullptr},
    {"isFatalError", IsFatalQ<false>, nullptr, "The current entry is a fatal error with impact.", nullptr},
    {"isNoImpactFatalErrorByFrcLinkage", IsFatalQ<true>, nullptr,
     "The current entry is fatal, with impact or lowered by failure-record linkage.", nullptr},
    {"taskEmblem", GetEmblem, nullptr, "The task's emblem, or None.", nullptr},
    {"dtaskUID", EmblemValue<&Refs::sDtaskUID>, nullptr, "The task id, or None.", nullptr},
    {"dtaskName", EmblemValue<&Refs::sDtaskName>, nullptr, "The task name, or None.", nullptr},
    {"currentErrorUniqueID", EntryValue<&Refs::sUniqueID>, nullptr, "The current entry's unique id, or None.",
     nullptr},
    {"currentErrorShortMessage", EntryValue<&Refs::sShortMessage>, nullptr,
     "The current entry's short message, or None.", nullptr},
    {"currentErrorCode", EntryValue<&Refs::sErrorCode>, nullptr, "The current entry's error code, or None.",
     nullptr},
    {"_apiMutex", GetMutex, nullptr, "The task's data mutex, or None.", nullptr},
    {"_currentErrorEntry", CurrentEntry, nullptr, "The current entry after the reset rule, or None.", nullptr},
    {"_CoreTaskError__msgPrefix", GetMsgPrefix, nullptr, "The prefix of the text form.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- clearing

// The clear rule. Decided under the mutex (when there is one to take);
// the warning and the entry's clean-up follow after it. 1 True, 0 False,
// -1 on error.
int ClearImpl(PyObject* self, bool onCleanup, bool detachAll) {
    // These references are declared outside the decision so that they outlive the locked section:
    // the decision only fills them, and the code after the mutex has been given back acts on them.
    Ref warnTid, warnUid, toClean;
    // Having no current entry counts as a successful clear, so the result changes only when a
    // fatal entry is found.
    int result = 1;
    auto decide = [&]() -> int {
        Ref cur = Current(self);
        if (!cur) return -1;
        if (cur.get() != Py_None) {
            const int fatal = IsFatal(cur.get(), true);
            if (fatal < 0) return -1;
            if (fatal) {
                result = 0;
                if (onCleanup) {
                    // On clean-up the fatal entry leaves the slot, but it is not put in toClean,
                    // so its own CleanUp is not called from here. The result remains 0.
                    if (refs->cee.Set(self, Py_None) < 0) return -1;
                } else {
                    // The ids for the warning are collected while the entry and the emblem still
                    // belong together. Formatting and logging them waits until the mutex is free.
                    warnTid = Ref(EmblemValue<&Refs::sDtaskUID>(self, nullptr));
                    warnUid = Ref(PyObject_GetAttr(cur.get(), refs->sUniqueID));
                    if (!warnTid || !warnUid) return -1;
                }
            } else {
                // The slot is emptied before the entry is moved out, so a failing Set leaves the
                // entry current and nothing is cleaned up. The moved reference keeps the entry
                // alive until its CleanUp call below.
                if (refs->cee.Set(self, Py_None) < 0) return -1;
                toClean = std::move(cur);
            }
        }
        // The mutex slot is emptied while that mutex is still held. A thread waiting for it then
        // finds None in the second check of UnderMa and backs off. If an earlier step failed, this
        // line is not reached and the object stays attached.
        if (detachAll && (refs->ma.Set(self, Py_None) < 0 || refs->tb.Set(self, Py_None) < 0)) return -1;
        return 0;
    };
    int rc = 0;
    // Two results come back: the switch value tells whether the section ran, and rc tells whether
    // the decision in it succeeded. Both have to be checked.
    switch (UnderMa(self, [&] { rc = decide(); })) {
        case Under::kError:
            return -1;
        case Under::kUnheld:
            // No mutex guards the entry any more: a clear request is refused,
            // the clean-up decides without it.
            if (!onCleanup) return 0;
            // The kUnheld answer means the body was not run, so the decision is still made only
            // once. The detach must happen here too, or the emblem would stay set and a later
            // clean-up would start over.
            rc = decide();
            break;
        case Under::kRan:
            break;
    }
    if (rc < 0) return -1;
    // Set only on the refused, non-clean-up path. The test is for a held reference, so a task id
    // of None still leads to a warning.
    if (warnTid) {
        Ref text(Text("eLogMsg_CoreTaskError_TID_001"));
        if (!text) return -1;
        Ref msg(PyObject_CallMethod(text.get(), "format", "OO", warnTid.get(), warnUid.get()));
        if (!msg) return -1;
        Ref fn(PyObject_GetAttr(refs->logport, refs->sLogWarning));
        if (!fn || !Ref(PyObject_CallOneArg(fn.get(), msg.get()))) return -1;
    }
    // Runs last, when the slot is already empty. If the entry's CleanUp raises, the caller gets
    // the error, but the entry is no longer current.
    if (toClean && !Ref(PyObject_CallMethodNoArgs(toClean.get(), refs->sCleanUp))) return -1;
    return result;
}

PyObject* ClearError(PyObject* self, PyObject*) {
    // An invalid object is answered before any lock is tried. A clean-up that slips in after this
    // test is still caught, because ClearImpl refuses a clear request when it cannot hold the
    // mutex.
    if (refs->ma.IsNone(self)) Py_RETURN_FALSE;
    const int r = ClearImpl(self, false, false);
    return r < 0 ? nullptr : zeqkit::Bool(r == 1);
}

PyObject* CleanUpHook(PyObject* self, PyObject*) {
    // The emblem serves as the "still attached" mark: ClearImpl sets it to None at the end, so a
    // second clean-up returns here. So does the clean-up of an object whose construction was
    // refused, since its slots were never filled.
    if (refs->tb.IsNone(self)) Py_RETURN_NONE;
    Ref cb(refs->cbi.Get(self));
    if (!cb) return nullptr;
    if (cb.get() != Py_None) {
        // The callback is cleaned up first and without the mutex. If that raises, the method stops
        // with mutex, emblem and current entry still in place, so the clean-up can be called
        // again.
        if (!Ref(PyObject_CallMethodNoArgs(cb.get(), refs->sCleanUp))) return nullptr;
        if (refs->cbi.Set(self, Py_None) < 0) return nullptr;
    }
    // Only a failure matters here. A result of 0 means that a fatal entry was dropped, which is no
    // reason to stop a clean-up.
    if (ClearImpl(self, true, true) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---- notifications

// The decisions of the pre-check: the code of the refusal, or null when the
// entry passes. Sets *err on error.
const char* PreCheckDecision(PyObject* self, PyObject* entry, bool own, PyObject* tid, PyObject* emblem,
                             bool underLock, bool* err) {
    *err = false;
    // The type test comes first because the later tests use attributes of a fault log. A failure
    // sets *err and returns null, the same pointer that means "passes", so callers must look at
    // err before they look at the code.
    const int isLog = IsFaultLog(entry);
    if (isLog < 0) return (*err = true), nullptr;
    if (!isLog) return "VFE_00257";
    const int noImpact = Flag(entry, refs->sHasNoErrorImpact);
    if (noImpact < 0) return (*err = true), nullptr;
    if (noImpact) return "VFE_00258";
    // An own entry must not belong to another task and must not meet a fatal current entry. For
    // example, a new own entry that arrives while a fatal one with impact is current ends with
    // VFE_00260.
    if (own) {
        const int foreign = CallFlag(entry, refs->sIsForeignTaskError, tid);
        if (foreign < 0) return (*err = true), nullptr;
        if (foreign) return "VFE_00259";
        int fatal;
        if (underLock) {
            // The caller holds the mutex, so the current entry is read directly and the answer
            // stays true until the caller gives the mutex back.
            Ref cur = Current(self);
            if (!cur) return (*err = true), nullptr;
            fatal = IsFatal(cur.get(), false);
        } else {
            // Without the mutex the question goes through the property, which takes it for the
            // moment of the read. The answer may be outdated on return, and an invalid object
            // counts as not fatal.
            Ref r(IsFatalQ<false>(self, nullptr));
            fatal = r ? (r.get() == Py_True) : -1;
        }
        if (fatal < 0) return (*err = true), nullptr;
        if (fatal) return "VFE_00260";
        return nullptr;
    }
    // A foreign entry is judged only by its origin and by the listening right on the emblem. The
    // current entry plays no part, so even a task with a fatal error still passes foreign entries
    // on.
    const int mine = CallFlag(entry, refs->sIsMyTaskError, tid);
    if (mine < 0) return (*err = true), nullptr;
    if (mine) return "VFE_00261";
    int right = 0;
    // Without an emblem the right stays 0, so the entry is refused with VFE_00262.
    if (emblem != Py_None) {
        right = Flag(emblem, refs->sForeignRight);
        if (right < 0) return (*err = true), nullptr;
    }
    if (!right) return "VFE_00262";
    return nullptr;
}

// Calls the callback with the entry; every exception counts as False.
PyObject* CallCallback(PyObject* cb, PyObject* entry) {
    if (cb == Py_None) Py_RETURN_FALSE;
    PyObject* r = PyObject_CallOneArg(cb, entry);
    if (!r) {
        PyErr_Clear();
        Py_RETURN_FALSE;
    }
    // The callback's result is returned as it is, not converted to a bool.
    return r;
}

// Handles an own entry in two stages. Under the mutex the entry is checked and made current, and
// the old entry and the callback are picked up. After the mutex is free, a refusal is reported, or
// the old entry is updated and the callback is called. The callback can therefore use this object
// freely, and other threads can too while it runs.
PyObject* OwnNotification(PyObject* self, PyObject* entry) {
    const char* refusal = nullptr;
    Ref displaced, cb;
    // The locked body cannot return a value, so an early exit leaves ok false, which means that a
    // Python error is pending. A refusal is a regular outcome and sets ok to true.
    bool ok = false;
    const Under u = UnderMa(self, [&] {
        Ref tid(EmblemValue<&Refs::sDtaskUID>(self, nullptr));
        Ref emblem(refs->tb.Get(self));
        if (!tid || !emblem) return;
        bool err = false;
        // Check and swap share one locked section. Were the mutex given back between them, another
        // thread could make a fatal entry current and this one would overwrite it.
        refusal = PreCheckDecision(self, entry, true, tid.get(), emblem.get(), true, &err);
        if (err) return;
        if (!refusal) {
            Ref cur = Current(self);
            if (!cur) return;
            const int user = IsUser(cur.get());
            if (user < 0) return;
            // Only a displaced user error is kept for the impact update below. Any other old entry
            // is simply replaced in the slot.
            if (user) displaced = std::move(cur);
            if (refs->cee.Set(self, entry) < 0) return;
            // Read in the same section as the swap and held as a strong reference, so the call
            // below still has its target if a clean-up empties the slot meanwhile.
            cb = Ref(refs->cbi.Get(self));
            if (!cb) return;
        }
        ok = true;
    });
    if (u == Under::kUnheld) Py_RETURN_FALSE;
    if (u == Under::kError || !ok) return nullptr;
    if (refusal) {
        if (refs->report.Report(true, refusal) < 0) return nullptr;
        Py_RETURN_FALSE;
    }
    // The old entry gets its lowered impact before the callback learns of the new one. If this
    // update raises, the new entry is already current but the callback is not called.
    if (displaced && !Ref(PyObject_CallMethodOneArg(displaced.get(), refs->sUpdateImpact, refs->precedence))) return nullptr;
    return CallCallback(cb.get(), entry);
}

PyObject* OnErrorNotification(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_OnErrorNotification", {"errLog_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    if (refs->ma.IsNone(self)) Py_RETURN_FALSE;
    return OwnNotification(self, a[0]);
}

// Replaces the base method in the subclass and splits by origin: the task's own entries take the
// same path as in the base, while foreign ones go to the callback without ever becoming current.
PyObject* OnErrorNotificationExt(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_OnErrorNotification", {"errLog_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    PyObject* entry = a[0];
    const int isLog = IsFaultLog(entry);
    if (isLog < 0) return nullptr;
    // An object that is not a fault log gets a silent False here, whereas the base method reports
    // VFE_00257 for it.
    if (!isLog || refs->ma.IsNone(self)) Py_RETURN_FALSE;
    // One read each of the emblem, the task id and the callback.
    Ref emblem(refs->tb.Get(self));
    if (!emblem) return nullptr;
    Ref tid = emblem.get() == Py_None ? Ref::Borrow(Py_None) : Ref(PyObject_GetAttr(emblem.get(), refs->sDtaskUID));
    Ref cb(refs->cbi.Get(self));
    if (!tid || !cb) return nullptr;
    const int mine = CallFlag(entry, refs->sIsMyTaskError, tid.get());
    if (mine < 0) return nullptr;
    if (mine) {
        // IsMyTaskError above may run Python code, during which the object can be cleaned up, so
        // validity is tested again. OwnNotification then reads the emblem and the callback itself,
        // under the mutex.
        if (refs->ma.IsNone(self)) Py_RETURN_FALSE;
        return OwnNotification(self, entry);
    }
    bool err = false;
    // Decides with the emblem and task id read above, so both the right and the origin are judged
    // against the same emblem even if a clean-up runs alongside.
    const char* refusal = PreCheckDecision(self, entry, false, tid.get(), emblem.get(), false, &err);
    if (err) return nullptr;
    if (refusal) {
        if (refs->report.Report(true, refusal) < 0) return nullptr;
        Py_RETURN_FALSE;
    }
    return CallCallback(cb.get(), entry);
}

PyObject* PreCheckNotification(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_PreCheckNotification", {"errLog_", "bOwnError_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    bool own = true;
    // An omitted second argument leaves a null pointer here, and the entry is then treated as an
    // own one.
    if (a[1]) {
        const int b = PyObject_IsTrue(a[1]);
        if (b < 0) return nullptr;
        own = b == 1;
    }
    Ref emblem(refs->tb.Get(self));
    if (!emblem) return nullptr;
    Ref tid = emblem.get() == Py_None ? Ref::Borrow(Py_None) : Ref(PyObject_GetAttr(emblem.get(), refs->sDtaskUID));
    if (!tid) return nullptr;
    bool err = false;
    // A True from here promises nothing for later: the state may change as soon as it is returned,
    // which is why OwnNotification decides again under the mutex. A refusal is reported even when
    // the caller only wanted to ask.
    const char* refusal = PreCheckDecision(self, a[0], own, tid.get(), emblem.get(), false, &err);
    if (err) return nullptr;
    if (refusal) {
        if (refs->report.Report(true, refusal) < 0) return nullptr;
        Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

// Goes straight to the callback: no pre-check is made and the current entry is neither read nor
// changed.
PyObject* CallOnTaskErrorIF(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!zeqkit::BindArgs("_CallOnTaskErrorIF", {"errLog_", "bForeignError_"}, 1, args, nargsf, kwnames, a))
        return nullptr;
    Ref cb(refs->cbi.Get(self));
    if (!cb) return nullptr;
    return CallCallback(cb.get(), a[0]);
}

PyObject* ToStringHook(PyObject* self, PyObject*) {
    Ref entry;
    // Only fetching the entry needs the mutex. The strong reference lets the text be built
    // afterwards, so the entry's ToString runs without it.
    const Under u = UnderMa(self, [&] { entry = Current(self); });
    if (u == Under::kUnheld) Py_RETURN_NONE;
    if (u == Under::kError || !entry) return nullptr;
    // The emblem is read after the mutex has been given back. If a clean-up came in between, the
    // text simply has the prefix without a task name.
    Ref prefix(MsgPrefix(self));
    if (!prefix) return nullptr;
    Ref body;
    if (entry.get() == Py_None) {
        body = Ref(PyObject_GetAttrString(refs->commonDefines, "_STR_NONE"));
    } else {
        body = Ref(PyObject_CallMethodNoArgs(entry.get(), refs->sToString));
    }
    if (!body) return nullptr;
    return PyNumber_Add(prefix.get(), body.get());
}

PyMethodDef kMethods[] = {
    {"ClearError", ClearError, METH_NOARGS,
     "Clears a current error that is not fatal; False when a fatal error stays (or for an invalid object)."},
    {"_ToString", ToStringHook, METH_NOARGS, "The text form, or None for an invalid object."},
    {"_CleanUp", CleanUpHook, METH_NOARGS, "Cleans the callback up, lets the current entry go, drops mutex and emblem."},
    {"_OnErrorNotification", ZEQ_FASTCALL(OnErrorNotification), METH_FASTCALL | METH_KEYWORDS,
     "_OnErrorNotification(errLog_): makes a new own entry current and hands it to the callback."},
    {"_PreCheckNotification", ZEQ_FASTCALL(PreCheckNotification), METH_FASTCALL | METH_KEYWORDS,
     "_PreCheckNotification(errLog_, bOwnError_=True): whether a notification may proceed (refusals reported)."},
    {"_CallOnTaskErrorIF", ZEQ_FASTCALL(CallOnTaskErrorIF), METH_FASTCALL | METH_KEYWORDS,
     "_CallOnTaskErrorIF(errLog_, bForeignError_=False): the callback's result, False without one or on error."},
    {nullptr, nullptr, 0, nullptr},
};
// Holds just the one method that differs. Normal attribute lookup finds it on the subclass first,
// and the rest is inherited from the base table.
PyMethodDef kExtMethods[] = {
    {"_OnErrorNotification", ZEQ_FASTCALL(OnErrorNotificationExt), METH_FASTCALL | METH_KEYWORDS,
     "_OnErrorNotification(errLog_): own entries as the base does; foreign entries go to the callback only."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- construction (once per task)

void Init(py::handle self, py::handle ma_, py::handle taskEmblem_, py::handle teCBIF_) {
    PyObject* s = self.ptr();
    if (!Ref(PyObject_CallOneArg(refs->absInit, s))) throw py::error_already_set();
    // All slots are set to None before anything is checked, so an object whose construction fails
    // can still be queried and cleaned up, and answers as an invalid one.
    for (const zeqkit::Slot* sl : {&refs->ma, &refs->tb, &refs->cbi, &refs->cee})
        if (sl->Set(s, Py_None) < 0) throw py::error_already_set();
    auto checked = [](py::handle o, PyObject* cls) {
        return zeqkit::Truth(H(refs->baseTools).attr("_IsInstance")(o, H(cls), py::arg("bThrowx_") = true));
    };
    bool ok = checked(ma_, refs->mutexCls) && checked(taskEmblem_, refs->emblemCls);
    // A given callback must be of the callable class and valid, otherwise VFE_00256 is reported. A
    // missing callback is accepted unless the emblem carries the foreign listening right: such a
    // task would have nowhere to deliver foreign entries, hence VFE_00255.
    if (ok && !teCBIF_.is_none()) {
        const int isCb = PyObject_IsInstance(teCBIF_.ptr(), refs->callableCls);
        if (isCb < 0) throw py::error_already_set();
        if (!isCb || !zeqkit::Truth(teCBIF_.attr("isValid"))) {
            refs->report.Fatal("VFE_00256");
            ok = false;
        }
    } else if (ok && zeqkit::Truth(taskEmblem_.attr("hasForeignErrorListnerTaskRight"))) {
        refs->report.Fatal("VFE_00255");
        ok = false;
    }
    if (!ok) {
        // If the refusal has not raised, the constructor ends normally and leaves an object with
        // empty slots. Callers can recognise it by `_apiMutex` being None.
        self.attr("CleanUp")();
        return;
    }
    // The arguments are stored only after all checks have passed, so a refused object never holds
    // a mutex, an emblem or a callback.
    if (refs->ma.Set(s, ma_.ptr()) < 0 || refs->tb.Set(s, taskEmblem_.ptr()) < 0 || refs->cbi.Set(s, teCBIF_.ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace

ZEQKIT_MODULE(coretaskerror, m) {
    // Must come first, since the assignments through refs below need the state to exist.
    refs.Create();
    m.doc() = "The task error: current-error record of a framework task.";
    py::object absSlots = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    py::object vlogport = py::module_::import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = vlogport;
    py::object faultLog = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.logs.faultlog", "_FaultLog");
    py::object baseTools = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.basetools", "_BaseTools");
    py::object logport = py::module_::import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = logport;
    py::object commonDefines = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes", "_CommonDefines");
    py::object emblemCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskemblem", "_TaskEmblem");
    py::module_ tdb = py::module_::import("_rfw.fwtdb.coretdbengine");
    m.attr("_ECoreTextID") = tdb.attr("_ECoreTextID");
    m.attr("_CoreTDbEngine") = tdb.attr("_CoreTDbEngine");
    py::object mutexCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    py::object impacts = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.logging.logconsts", "_EErrorImpact");
    py::object callableCls = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.base.corecallable", "_CoreCallable");

    refs->api = zeqkit::ImportLockResApi();
    if (!refs->api) throw py::error_already_set();
    refs->faultLog = zeqkit::Keep(faultLog);
    refs->emblemCls = zeqkit::Keep(emblemCls);
    refs->callableCls = zeqkit::Keep(callableCls);
    refs->mutexCls = zeqkit::Keep(mutexCls);
    refs->baseTools = zeqkit::Keep(baseTools);
    refs->logport = zeqkit::Keep(logport);
    refs->texts.Load();
    refs->commonDefines = zeqkit::Keep(commonDefines);
    // Taken from the class's own __dict__, so it is the plain function that Init can call with
    // self as its argument. A class that did not define its own __init__ would fail here with a
    // KeyError.
    refs->absInit = zeqkit::Keep(absSlots.attr("__dict__")["__init__"]);
    refs->frc = zeqkit::Keep(impacts.attr("eNIByFrcLinkage"));
    refs->frcAbort = zeqkit::Keep(impacts.attr("eNIByFrcLinkageDueAbortCmd"));
    refs->precedence = zeqkit::Keep(impacts.attr("eNIByLogTypePrecedence"));
    refs->byUser = impacts.attr("eByUserError").attr("value").cast<long>();
    // The identity tests on the linkage members need two distinct objects, and the reset exception
    // makes sense only for an impact below the user-error value. If the enum no longer fits this,
    // the import fails instead of entries being classified wrongly later.
    if (refs->frc == refs->frcAbort || impacts.attr("eNIByFrcLinkage").attr("value").cast<long>() >= refs->byUser)
        throw std::runtime_error("logconsts: unexpected error impacts");
    refs->sErrorImpact = zeqkit::Intern("errorImpact");
    refs->sHasErrorImpact = zeqkit::Intern("hasErrorImpact");
    refs->sHasNoErrorImpact = zeqkit::Intern("hasNoErrorImpact");
    refs->sIsUserError = zeqkit::Intern("isUserError");
    refs->sIsFatalError = zeqkit::Intern("isFatalError");
    refs->sIsMyTaskError = zeqkit::Intern("IsMyTaskError");
    refs->sIsForeignTaskError = zeqkit::Intern("IsForeignTaskError");
    refs->sDtaskUID = zeqkit::Intern("dtaskUID");
    refs->sDtaskName = zeqkit::Intern("dtaskName");
    refs->sUniqueID = zeqkit::Intern("uniqueID");
    refs->sShortMessage = zeqkit::Intern("shortMessage");
    refs->sErrorCode = zeqkit::Intern("errorCode");
    refs->sUpdateImpact = zeqkit::Intern("_UpdateErrorImpact");
    refs->sCleanUp = zeqkit::Intern("CleanUp");
    refs->sToString = zeqkit::Intern("ToString");
    refs->sIsValid = zeqkit::Intern("isValid");
    refs->sForeignRight = zeqkit::Intern("hasForeignErrorListnerTaskRight");
    refs->sLogWarning = zeqkit::Intern("_LogWarning");

    const py::handle none = py::none();
    py::object cls;
    {
        ClassBuilder b(m, "_CoreTaskError", py::make_tuple(absSlots));
        // Python mangles names with two leading underscores: `__ma` in class `_CoreTaskError`
        // becomes `_CoreTaskError__ma`. The Bind calls below therefore use the long form, and
        // renaming the class or a slot means changing both places.
        b.Slots({"__ma", "__tb", "__cbi", "__cee"});
        b.Method("__init__", &Init, py::arg("self"), py::arg("ma_"), py::arg("taskEmblem_"), py::arg("teCBIF_") = none);
        cls = b.Build();
        refs->cls = zeqkit::Keep(cls);
        // Binding has to wait until the class is built, because the slot descriptors exist only
        // from then on. The subclass adds no slots, so the same accessors serve its instances.
        refs->ma.Bind(refs->cls, "_CoreTaskError__ma");
        refs->tb.Bind(refs->cls, "_CoreTaskError__tb");
        refs->cbi.Bind(refs->cls, "_CoreTaskError__cbi");
        refs->cee.Bind(refs->cls, "_CoreTaskError__cee");
        zeqkit::AddGetSets(refs->cls, kGetSets);
        zeqkit::AddMethods(refs->cls, kMethods);
    }
    {
        ClassBuilder b(m, "_TaskErrorExtended", py::make_tuple(cls));
        b.Slots({});
        // Forwards to the same Init, so both classes apply identical construction checks. The
        // subclass differs only in the notification method added below.
        b.Method("__init__", [](py::handle self, py::handle ma_, py::handle taskEmblem_, py::handle teCBIF_) {
            Init(self, ma_, taskEmblem_, teCBIF_);
        }, py::arg("self"), py::arg("ma_"), py::arg("taskEmblem_"), py::arg("teCBIF_") = none);
        py::object ext = b.Build();
        zeqkit::AddMethods(ext.ptr(), kExtMethods);
    }
}
