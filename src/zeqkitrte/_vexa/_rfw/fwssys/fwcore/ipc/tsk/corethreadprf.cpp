// Thread profile: the creation record of one framework thread.
//
// It says what the thread runs (the user-task connection of the XTask it
// drives, or a callable target with its arguments), which existing host
// thread it encloses and whether that one is started automatically, the task
// name, the task rights and, once frozen, the task id. The record keeps its
// whole state in the profile base (status and attribute dictionary); the
// class only adds the attribute keys, the setters reached through the
// class's attribute-handler list, the queries, freezing and the clean-up.
//
// A profile is written only while its framework thread is constructed, on
// the constructing thread, and is frozen before the host thread starts; it
// is only read afterwards and holds no lock. Refusals are reported through
// the report port and recorded in the validation status; nothing raises.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fwprofile.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::Truth;
using namespace zeqkit::fwprofile;

namespace {

// Everything here is filled once while the module loads; members used below but not declared here,
// such as text, report, fwProfile or rightFlag, come from Bindings and are there once Bind has
// run.
struct Refs : zeqkit::fwprofile::Bindings {
    py::object eThread;        // _AbsFwProfile._EProfileType.eThread
    py::object coreCallable;   // _CoreCallable
    py::object iUTaskConn, iUTAgent;
    // pyList and pyDict serve twice: as the type an argument is checked against and as the
    // callable that copies it in SetParams.
    py::object pyList, pyDict, pyBool;
    // Attribute keys.
    py::object kConn, kTarget, kEncl, kAuto, kName, kRights, kArgs, kKwargs, kTaskID;
    // Set by DefineProfile before the class is built; RegisterHandlers reads it much later, when
    // the handler list is needed.
    ClassHandle cls;
};
zeqkit::ModuleState<Refs> refs;

// Names the class and is also the name the handler list is registered under in the profile base,
// so both uses go through this constant.
constexpr const char* kClsName = "_CoreThreadProfile";

py::object Text(const char* id) { return refs->text.Raw(id); }

// Passes bThrowx_, unlike the direct _IsInstance calls for the auto-start flag and in SetParams.
bool CheckedInstance(py::handle obj, py::handle cls) {
    return Truth(refs->baseTools.attr("_IsInstance")(obj, cls, py::arg("bThrowx_") = true));
}

// ------------------------------------------------------------ validation

bool ValidateUTaskConn(py::object enclHThrd_, py::object utConn_) {
    // Nothing given counts as acceptable here. A caller that needs a host thread has to check for
    // it itself, as SetEnclosedPyThread does before it comes here.
    if (enclHThrd_.is_none() && utConn_.is_none()) return true;
    if (!enclHThrd_.is_none() && !CheckedInstance(enclHThrd_, refs->pyThread)) return false;
    // A host thread may be enclosed without a connection; the agent rules below then have nothing
    // to apply to.
    if (utConn_.is_none()) return true;
    if (!CheckedInstance(utConn_, refs->iUTaskConn)) return false;
    py::object agent = utConn_.attr("_utAgent");
    if (agent.is_none()) {
        refs->report.Fatal("FE_00354");
        return false;
    }
    if (!PlainInstance(agent, refs->iUTAgent)) {
        refs->report.Fatal("FE_00356");
        return false;
    }
    if (!Truth(agent.attr("isAttachedToFW"))) {
        refs->report.Fatal("FE_00355");
        return false;
    }
    py::object cfg = agent.attr("taskConfig");
    // One enabled queue, external or internal, is enough for a refusal.
    if (Truth(cfg.attr("isExternalQueueEnabled")) || Truth(cfg.attr("isInternalQueueEnabled"))) {
        refs->report.Fatal("FE_00357");
        return false;
    }
    // The negation binds tighter than the comparison, so this compares "a host thread is given"
    // with "the task is synchronous" and refuses when they differ. A host thread with a task that
    // is not synchronous gives true != false, hence FE_00358; so does a synchronous task without a
    // host thread.
    if (!enclHThrd_.is_none() != Truth(cfg.attr("isSyncTask"))) {
        refs->report.Fatal("FE_00358");
        return false;
    }
    return true;
}

// The codes of one driving setter.
struct DrivingCodes {
    // Reported in addition to one of the two codes below, not in place of it.
    const char* frozen;
    const char* alreadyValid;
    const char* alreadyInvalid;
    const char* rights;
};

// Step 1 of every driving setter: only a fresh profile is accepted.
bool StatusGate(py::handle self, const DrivingCodes& c) {
    // eNone is the state before any driving setter has run. Since each successful driving setter
    // leaves eValid and each refusal eInvalid, a profile accepts one driving setter in its life.
    if (Status(self).is(refs->eNone)) return true;
    if (IsFrozen(self)) refs->report.Fatal(c.frozen);
    if (IsValid(self)) {
        // A second driving call spoils a valid profile instead of being ignored. SetXTaskConn
        // followed by SetThreadTarget, for example, reports FE_00340 and leaves the profile
        // invalid, so a host thread and its connection must be passed together to
        // SetEnclosedPyThread.
        SetStatus(self, refs->eInvalid);
        refs->report.Fatal(c.alreadyValid);
    } else {
        refs->report.Fatal(c.alreadyInvalid);
    }
    return false;
}

// Step 3: a given name must be a non-empty text; answers the stripped name
// through name (None when none was given).
bool CheckName(py::object taskName_, py::object& name) {
    // Set before any return, so that after this call the caller holds a real None and not an empty
    // py::object, on which is_none() would answer false.
    name = py::none();
    if (taskName_.is_none()) return true;
    // The text is judged as if stripped: a name of blanks alone is refused, while " worker "
    // passes and is stored as "worker".
    const bool ok = Truth(refs->baseTools.attr("_IsNonEmptyString")(taskName_, py::arg("bStripBefore_") = true,
                                                                 py::arg("bThrowx_") = true));
    if (ok) name = taskName_.attr("strip")();
    return ok;
}

// The rights rule of the setters that drive an XTask: a core or client
// mask that carries the XTask right.
bool XTaskRights(py::handle mask, const char* code) {
    // Either kind of mask will do; the XTask right is then asked of the mask itself. Both failures
    // are reported with the same code.
    bool ok = Truth(refs->rightFlag.attr("_IsValidCoreTaskRightMask")(mask)) ||
              Truth(refs->rightFlag.attr("_IsValidClientTaskRightMask")(mask));
    if (ok) ok = Truth(py::reinterpret_borrow<py::object>(mask).attr("hasXTaskTaskRight"));
    if (!ok) refs->report.Fatal(code);
    return ok;
}

// The general rule for a mask. Setters apply it first and follow it with their narrower rule, so
// the setter's own rights code is reported just for masks that pass here.
bool GeneralRights(py::handle mask) { return Truth(refs->rightFlag.attr("_IsValidTaskRightMask")(mask)); }

py::object ClientDefault() { return refs->rightFlag.attr("_ClientTaskRightDefaultMask")(); }
py::object AddXTask(py::handle mask) { return refs->rightFlag.attr("_AddXTaskTaskRight")(mask); }

// Records a refusal only. On success the status is left alone, because the caller still has to
// store its values before it marks the profile valid.
bool Verdict(py::handle self, bool res) {
    if (!res) SetStatus(self, refs->eInvalid);
    return res;
}

// Last steps of the connection and target setters: store the driving value,
// a given name and the mask on success, and answer the validity.
bool Finish(py::handle self, bool res, py::handle key, py::handle value, py::handle name, py::handle mask) {
    // The name is looked at only on success. After an early refusal CheckName has not run and name
    // is still an empty object, so it must not be used outside this branch.
    if (Verdict(self, res)) {
        Store(self, key, value);
        if (!name.is_none()) Store(self, refs->kName, name);
        Store(self, refs->kRights, mask);
        // Marked valid after the stores, so an exception in one of them does not leave a
        // half-filled profile that claims to be valid.
        SetStatus(self, refs->eValid);
    }
    return IsValid(self);
}

bool SetXTaskConn(py::handle self, py::object utaskConn_, py::object taskName_, py::object trMask_) {
    static const DrivingCodes c{"FE_00335", "FE_00336", "FE_00337", "FE_00338"};
    if (!StatusGate(self, c)) return false;
    // Passing None for the host thread means that a connection whose task is synchronous is
    // refused with FE_00358; such a task has to come in through SetEnclosedPyThread.
    bool res = ValidateUTaskConn(py::none(), utaskConn_);
    py::object name;
    if (res) res = CheckName(taskName_, name);
    py::object mask = trMask_;
    if (res) {
        // A given mask is never completed: if it lacks the XTask right it is refused. Only the
        // default mask gets that right added.
        if (!trMask_.is_none()) res = GeneralRights(trMask_) && XTaskRights(trMask_, c.rights);
        else mask = AddXTask(ClientDefault());
    }
    return Finish(self, res, refs->kConn, utaskConn_, name, mask);
}

bool SetThreadTarget(py::handle self, py::object thrdTgtCIF_, py::object taskName_, py::object trMask_) {
    static const DrivingCodes c{"FE_00339", "FE_00340", "FE_00341", "FE_00342"};
    if (!StatusGate(self, c)) return false;
    bool res = CheckedInstance(thrdTgtCIF_, refs->coreCallable);
    // The type is checked first, as isValid is read from the callable itself.
    if (res) res = Truth(thrdTgtCIF_.attr("isValid"));
    py::object name;
    if (res) res = CheckName(taskName_, name);
    py::object mask = trMask_;
    if (res) {
        if (!trMask_.is_none()) {
            res = GeneralRights(trMask_);
            if (res) {
                // Narrower than XTaskRights: a core mask is not enough for a callable target, and
                // no XTask right is asked for, since no XTask is driven.
                res = Truth(refs->rightFlag.attr("_IsValidClientTaskRightMask")(trMask_));
                if (!res) refs->report.Fatal(c.rights);
            }
        } else {
            mask = ClientDefault();
        }
    }
    return Finish(self, res, refs->kTarget, thrdTgtCIF_, name, mask);
}

bool SetEnclosedPyThread(py::handle self, py::object enclHThrd_, py::object utaskConn_, py::object taskName_,
                         py::object trMask_, py::object bASEnclHThrd_) {
    static const DrivingCodes c{"FE_00343", "FE_00344", "FE_00345", "FE_00346"};
    if (!StatusGate(self, c)) return false;
    // A missing host thread is refused by the host-thread type check.
    bool res = enclHThrd_.is_none() ? CheckedInstance(enclHThrd_, refs->pyThread)
                                    : ValidateUTaskConn(enclHThrd_, utaskConn_);
    py::object name;
    if (res) {
        res = CheckName(taskName_, name);
        // Without a given name the profile takes over the host thread's own name, as it is: it is
        // neither stripped nor checked.
        if (res && name.is_none()) name = enclHThrd_.attr("name");
    }
    py::object mask = trMask_;
    if (res) {
        if (!trMask_.is_none()) {
            res = GeneralRights(trMask_);
            // The XTask right matters only when a connection comes along; a host thread enclosed
            // on its own needs just a valid mask.
            if (res && !utaskConn_.is_none()) res = XTaskRights(trMask_, c.rights);
        } else {
            // The default starts from eClientTask here, not from ClientDefault as in the other two
            // setters, and gains the XTask right only with a connection.
            mask = refs->rightFlag.attr("eClientTask");
            if (!utaskConn_.is_none()) mask = AddXTask(mask);
        }
    }
    py::object autoStart = bASEnclHThrd_;
    if (res) {
        // Not given means no automatic start. Anything given must be a bool; another type refuses
        // the whole profile, with no conversion by truth value.
        if (autoStart.is_none()) autoStart = py::bool_(false);
        else res = Truth(refs->baseTools.attr("_IsInstance")(autoStart, refs->pyBool));
    }
    // Does not go through Finish, as more values are stored: the connection is optional, while the
    // name is stored without a test because it falls back to the host thread's name above.
    if (Verdict(self, res)) {
        if (!utaskConn_.is_none()) Store(self, refs->kConn, utaskConn_);
        Store(self, refs->kEncl, enclHThrd_);
        Store(self, refs->kAuto, autoStart);
        Store(self, refs->kRights, mask);
        SetStatus(self, refs->eValid);
        Store(self, refs->kName, name);
    }
    return IsValid(self);
}

// SetArgs and SetKwargs.
bool SetParams(py::handle self, py::object value, py::handle type, py::handle key, const char* query,
               const char* frozen, const char* notValid, const char* alreadySet) {
    // Parameters can be added only to a profile that is already valid and not yet frozen, so a
    // driving setter has to come first.
    if (!zeqkit::fwprofile::ValidAndOpen(self, refs->report, frozen, notValid)) return false;
    bool res = Truth(refs->baseTools.attr("_IsInstance")(value, type));
    // Parameters are set once. A second SetArgs reports FE_00349 and, through Verdict, turns the
    // so far valid profile invalid.
    if (res && !self.attr(query).is_none()) {
        refs->report.Fatal(alreadySet);
        res = false;
    }
    if (Verdict(self, res)) {
        // Calling the type makes a new list or dict, so the caller's later additions or removals
        // do not reach the record, and the clean-up works on the record's own container. The copy
        // is shallow: the elements are shared.
        Store(self, key, type(value));
        SetStatus(self, refs->eValid);
    }
    return IsValid(self);
}

// ------------------------------------------------------------ handler list

bool RegisterHandlers() {
    py::object cls = refs->cls.get();
    auto entry = [&](py::handle key, const char* setter, std::initializer_list<py::handle> opt) {
        return zeqkit::fwprofile::HandlerEntry(refs->handlerEntry, cls, key, setter, opt);
    };
    py::list handlers;
    // Validate walks the entries in this order, so the driving setters must stand before SetArgs
    // and SetKwargs, which refuse a profile that is not valid yet. The optional keys must follow
    // the setter's parameters after the first value: connection, name, rights, auto-start.
    handlers.append(entry(refs->kEncl, "SetEnclosedPyThread", {refs->kConn, refs->kName, refs->kRights, refs->kAuto}));
    handlers.append(entry(refs->kConn, "SetXTaskConn", {refs->kName, refs->kRights}));
    handlers.append(entry(refs->kTarget, "SetThreadTarget", {refs->kName, refs->kRights}));
    handlers.append(entry(refs->kArgs, "SetArgs", {}));
    handlers.append(entry(refs->kKwargs, "SetKwargs", {}));
    return Truth(refs->fwProfile.attr("_SetProfileHandlersList")(kClsName, handlers));
}

// Turns the attribute dictionary into setter calls. It answers nothing: the setters leave the
// outcome in the validation status, where Construct reads it.
void Validate(py::handle self, py::object dictAttrs_) {
    py::object handlers = self.attr("_GetProfileHandlersList")();
    if (handlers.is_none()) {
        refs->report.Fatal("FE_00353");
        return;
    }
    // The driving setters accept only a fresh profile, so any other status is refused once here.
    if (!Status(self).is(refs->eNone)) {
        refs->report.Fatal("FE_00716");
        return;
    }
    if (dictAttrs_.is_none() || py::len(dictAttrs_) == 0) return;
    const bool hasEncl = Contains(dictAttrs_, refs->kEncl);
    for (py::handle e : handlers) {
        py::object key = e.attr("attrName");
        if (!Contains(dictAttrs_, key)) continue;
        // With a host thread present, the connection already travels as an optional argument of
        // SetEnclosedPyThread. Calling SetXTaskConn as well would fail at StatusGate and make the
        // profile invalid.
        if (hasEncl && zeqkit::Eq(key, refs->kConn)) continue;
        py::object value = dictAttrs_[key];
        py::object optNames = e.attr("optAttrsNames");
        py::list call;
        // The handler is called with the profile as an explicit first argument, followed by the
        // value and the optional ones.
        call.append(self);
        call.append(value);
        if (!optNames.is_none()) {
            // Absent optional attributes become None, which keeps the positions right. A
            // dictionary with host thread t and name "w" ends as SetEnclosedPyThread(self, t,
            // None, "w", None, None).
            for (py::handle k : optNames) call.append(Contains(dictAttrs_, k) ? py::object(dictAttrs_[k]) : py::none());
        }
        e.attr("handler")(*py::tuple(call));
    }
}

// Guards the one-time registration of the handler list
// (fwprofile::EnsureHandlers). Rank 1 (the creation lock of the handler
// list): its holder asks the profile base for the list, builds the handler
// entries and registers them there; it takes no other lock of this module
// and reports nothing.
zeqkit::ReentrantLock g_handlersGuard{zeqkit::LockRank::kCreation, "thread profile handler list lock"};

// ------------------------------------------------------------ constructor

// The checks made before anything is stored; false leads to the invalid
// ending.
bool GatherAttrs(py::handle self, py::dict& d, py::object tpAttrs_) {
    // Comes first because Validate gives up with FE_00353 when there is no handler list.
    if (!zeqkit::fwprofile::EnsureHandlers(self, g_handlersGuard, RegisterHandlers)) return false;
    if (!tpAttrs_.is_none()) {
        if (!CheckedInstance(tpAttrs_, refs->pyDict)) return false;
        for (auto item : py::reinterpret_borrow<py::dict>(tpAttrs_)) {
            // None means "not given", as for the constructor's own arguments, so it neither
            // overrides nor collides with one of them.
            if (item.second.is_none()) continue;
            // An attribute given both ways is refused, even if the two values are equal; neither
            // source takes precedence. d may be partly filled by then, which does no harm because
            // Construct passes it on only after success.
            if (d.contains(item.first)) {
                refs->report.Fatal("FE_00328");
                return false;
            }
            d[item.first] = item.second;
        }
    }
    auto valueOf = [&d](py::handle k) { return d.contains(k) ? py::object(d[k]) : py::object(py::none()); };
    py::object rights = valueOf(refs->kRights);
    if (!rights.is_none() && !GeneralRights(rights)) {
        refs->report.Fatal("FE_00329");
        return false;
    }
    py::object target = valueOf(refs->kTarget);
    if (!target.is_none()) {
        if (!CheckedInstance(target, refs->coreCallable)) return false;
        if (!Truth(target.attr("isValid"))) return false;
        // A target excludes both a connection and a host thread. Without this test Validate would
        // run two driving setters and the second would fail with a less telling code.
        if (!valueOf(refs->kConn).is_none() || !valueOf(refs->kEncl).is_none()) {
            refs->report.Fatal("FE_00330");
            return false;
        }
    }
    return true;
}

void Construct(py::handle self, py::object utaskConn_, py::object taskName_, py::object enclHThrd_,
               py::object bASEnclHThrd_, py::object thrdTgtCIF_, py::object args_, py::object kwargs_,
               py::object tpAttrs_) {
    refs->objectBase.attr("__init__")(self);
    py::dict d;
    const std::pair<py::handle, py::handle> plain[] = {
        {refs->kConn, utaskConn_}, {refs->kName, taskName_}, {refs->kEncl, enclHThrd_}, {refs->kAuto, bASEnclHThrd_},
        {refs->kTarget, thrdTgtCIF_}, {refs->kArgs, args_}, {refs->kKwargs, kwargs_}};
    // Only given arguments enter the dictionary, so that "contains" means "given" in GatherAttrs
    // and Validate.
    for (const auto& [k, v] : plain)
        if (!v.is_none()) d[k] = v;
    const bool gathered = GatherAttrs(self, d, tpAttrs_);
    // After a failed check the base gets no attributes and the invalid status, so the object still
    // exists and can be asked for its validity.
    zeqkit::fwprofile::InitBase(self, refs->fwProfile, refs->eThread, refs->eInvalid, gathered ? &d : nullptr);
    // Logged when the checks passed but the profile still did not become valid; a failure in
    // GatherAttrs does not reach this message.
    if (gathered && !IsValid(self))
        refs->rlogport.attr("_LogErrorEC")(refs->codes.attr("UE_00098"), Text("eLogMsg_ThreadProfile_TID_004"));
    d.clear();
}

// ------------------------------------------------------------ freezing

bool Freeze(py::handle self, py::object thrdID_, py::object thrdName_) {
    if (!zeqkit::fwprofile::ValidAndOpen(self, refs->report, "FE_00331", "FE_00332")) return false;
    const bool encl = !Attr(self, refs->kEncl).is_none();
    const bool target = !Attr(self, refs->kTarget).is_none();
    py::object conn = Attr(self, refs->kConn);
    // The agent is asked again at freezing time: a connection that has no agent by now counts as
    // no connection, and the profile then needs a target.
    const bool agent = !conn.is_none() && !conn.attr("_utAgent").is_none();
    // Exactly one way of driving must remain. A host thread or a connection with an agent rules
    // out a target; with neither, a target is required. An attribute set with none of the three
    // gives false and ends in FE_00333.
    const bool accepted = encl ? !target : (agent ? !target : target);
    if (!accepted) {
        SetStatus(self, refs->eInvalid);
        refs->report.Fatal("FE_00333");
        return false;
    }
    py::object stored = Attr(self, refs->kName);
    // The stored name is only mentioned in a warning, even if it equals the new one; the name
    // passed in replaces it below.
    if (!stored.is_none())
        refs->rlogport.attr("_LogWarning")(Text("eLogMsg_ThreadProfile_TID_008").attr("format")(stored));
    // The parameter defaults to None for the signature's sake only: freezing without a name fails
    // and makes the profile invalid.
    if (thrdName_.is_none()) {
        refs->report.Fatal("FE_00334");
        SetStatus(self, refs->eInvalid);
        return false;
    }
    Store(self, refs->kTaskID, thrdID_);
    Store(self, refs->kName, thrdName_);
    // Fills the gaps before the record is frozen, so that readers of args and kwargs then find
    // containers instead of None.
    if (Attr(self, refs->kArgs).is_none()) Store(self, refs->kArgs, py::list());
    if (Attr(self, refs->kKwargs).is_none()) Store(self, refs->kKwargs, py::dict());
    // Called on the base class with self passed explicitly, because Freeze on the instance would
    // find this override again and recurse.
    const bool ok = Truth(refs->fwProfile.attr("Freeze")(self));
    if (!ok) refs->report.Fatal("FE_00715");
    return ok;
}

void CleanUpProfile(py::handle self) {
    // The parameter containers go first, while the attributes are still in place; the base's
    // clean-up follows, again called through the base class.
    for (py::handle key : {refs->kArgs, refs->kKwargs}) zeqkit::fwprofile::DropAndEmpty(self, key);
    refs->fwProfile.attr("_CleanUp")(self);
}

// ------------------------------------------------------------ class

void DefineProfile(py::module_& m, py::handle override_) {
    ClassBuilder b(m, kClsName, py::make_tuple(refs->fwProfile));
    // Taken before Build so that code running later can reach the class through refs.
    refs->cls = b.handle();
    // No slots of its own: the state lives entirely in the profile base.
    b.Slots({});
    b.Attr("_ATTR_KEY_XTASK_CONN", refs->kConn);
    b.Attr("_ATTR_KEY_THREAD_TARGET", refs->kTarget);
    b.Attr("_ATTR_KEY_ENCLOSED_PYTHREAD", refs->kEncl);
    b.Attr("_ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD", refs->kAuto);
    b.Attr("_ATTR_KEY_TASK_NAME", refs->kName);
    b.Attr("_ATTR_KEY_TASK_RIGHTS", refs->kRights);
    b.Attr("_ATTR_KEY_ARGS", refs->kArgs);
    b.Attr("_ATTR_KEY_KWARGS", refs->kKwargs);
    b.Attr("__ATTR_KEY_TASK_ID", refs->kTaskID);

    auto overriding = [&b, override_](const char* name, py::object fn) {
        b.Attr(name, override_(zeqkit::AsMethod(fn)));
    };
    b.Method("__init__", &Construct, py::arg("self"), py::arg("utaskConn_") = py::none(),
             py::arg("taskName_") = py::none(), py::arg("enclHThrd_") = py::none(),
             py::arg("bASEnclHThrd_") = py::none(), py::arg("thrdTgtCIF_") = py::none(),
             py::arg("args_") = py::none(), py::arg("kwargs_") = py::none(), py::arg("tpAttrs_") = py::none());

    // The key is captured as an owned reference, so it lives as long as the getter. The getter
    // answers None for an attribute that was not set and does not look at the validity.
    auto attrQuery = [&b](const char* name, py::handle key) {
        py::object k = py::reinterpret_borrow<py::object>(key);
        b.Property(name, [k](py::handle self) { return Attr(self, k); });
    };
    // Unlike the plain attribute queries, this one also demands a valid profile.
    b.Property("isEnclosingPyThread", [](py::handle self) {
        return IsValid(self) && !Attr(self, refs->kEncl).is_none();
    });
    b.Property("isEnclosingStartupThread", [](py::handle self) {
        // Asked first so that IsStartupThread is never called with None.
        if (!Truth(self.attr("isEnclosingPyThread"))) return false;
        return Truth(refs->taskTools.attr("IsStartupThread")(Attr(self, refs->kEncl)));
    });
    attrQuery("isAutoStartEnclHThrdEnabled", refs->kAuto);
    attrQuery("dtaskUID", refs->kTaskID);
    attrQuery("dtaskName", refs->kName);
    attrQuery("taskRightsMask", refs->kRights);
    attrQuery("threadTarget", refs->kTarget);
    attrQuery("utConn", refs->kConn);
    attrQuery("enclosedPyThread", refs->kEncl);
    attrQuery("args", refs->kArgs);
    attrQuery("kwargs", refs->kKwargs);

    overriding("Freeze", zeqkit::Function("Freeze", &Freeze, py::arg("self"), py::arg("thrdID_") = 0,
                                          py::arg("thrdName_") = py::none()));
    b.Method("SetXTaskConn", &SetXTaskConn, py::arg("self"), py::arg("utaskConn_"), py::arg("taskName_") = py::none(),
             py::arg("trMask_") = py::none());
    b.Method("SetThreadTarget", &SetThreadTarget, py::arg("self"), py::arg("thrdTgtCIF_"),
             py::arg("taskName_") = py::none(), py::arg("trMask_") = py::none());
    b.Method("SetEnclosedPyThread", &SetEnclosedPyThread, py::arg("self"), py::arg("enclHThrd_"),
             py::arg("utaskConn_") = py::none(), py::arg("taskName_") = py::none(), py::arg("trMask_") = py::none(),
             py::arg("bASEnclHThrd_") = py::none());
    b.Method("SetArgs", [](py::handle self, py::object args_) {
        return SetParams(self, args_, refs->pyList, refs->kArgs, "args", "FE_00347", "FE_00348", "FE_00349");
    }, py::arg("self"), py::arg("args_"));
    b.Method("SetKwargs", [](py::handle self, py::object kwargs_) {
        return SetParams(self, kwargs_, refs->pyDict, refs->kKwargs, "kwargs", "FE_00350", "FE_00351", "FE_00352");
    }, py::arg("self"), py::arg("kwargs_"));
    {
        // Built by hand, as the finished property has to pass through override_. It tells whether
        // a connection is stored, whatever the validity.
        py::object getter = zeqkit::Function("_isDrivingXTaskTaskProfile",
                                             [](py::handle self) { return !Attr(self, refs->kConn).is_none(); });
        b.Attr("_isDrivingXTaskTaskProfile", override_(zeqkit::StdAttr("builtins", "property")(getter)));
    }
    // Uses the type of the actual object, so a subclass shows its own name.
    overriding("_ToString", zeqkit::Function("_ToString", [](py::handle self) {
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
    }));
    overriding("_CleanUp", zeqkit::Function("_CleanUp", &CleanUpProfile));
    overriding("_Validate", zeqkit::Function("_Validate", &Validate, py::arg("self"), py::arg("dictAttrs_")));
    b.Static("__ValidateUTaskConn", &ValidateUTaskConn, py::arg("enclHThrd_") = py::none(),
             py::arg("utConn_") = py::none());
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(corethreadprf, m) {
    m.doc() = "Thread profile: the creation record of a framework thread.";
    // The order matters: Create makes the state, Bind fills the shared members, and the lines
    // after it already read fwProfile and text.
    refs.Create();
    refs->Bind(m);
    using zeqkit::ImportFrom;
    refs->iUTaskConn = ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IUTaskConn");
    refs->iUTAgent = ImportFrom(m, "_rfw.fwssys.assys.ifs.ifxthread", "_IUTAgent");
    refs->coreCallable = ImportFrom(m, "_rfw.fwssys.fwcore.base.corecallable", "_CoreCallable");
    refs->pyList = zeqkit::StdAttr("builtins", "list");
    refs->pyDict = zeqkit::StdAttr("builtins", "dict");
    refs->pyBool = zeqkit::StdAttr("builtins", "bool");
    refs->eThread = refs->fwProfile.attr("_EProfileType").attr("eThread");
    refs->kConn = refs->text.AtLoad("eThrdP_AN_ATTR_KEY_UTASK_CONN");
    refs->kTarget = refs->text.AtLoad("eThrdP_AN_ATTR_KEY_THREAD_TARGET");
    // These keys are taken from the profile base, not defined anew, so both classes address the
    // same attributes; the connection and target keys above are loaded from the text table.
    refs->kEncl = refs->fwProfile.attr("_ATTR_KEY_ENCLOSED_PYTHREAD");
    refs->kAuto = refs->fwProfile.attr("_ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD");
    refs->kName = refs->fwProfile.attr("_ATTR_KEY_TASK_NAME");
    refs->kRights = refs->fwProfile.attr("_ATTR_KEY_TASK_RIGHTS");
    refs->kArgs = refs->fwProfile.attr("_ATTR_KEY_ARGS");
    refs->kKwargs = refs->fwProfile.attr("_ATTR_KEY_KWARGS");
    refs->kTaskID = refs->fwProfile.attr("_ATTR_KEY_TASK_ID");
    // Must come last: the class publishes the keys as attributes and its getters capture them
    // while it is being defined, so a key filled later would not reach them.
    DefineProfile(m, refs->override_);
}
