// What the framework thread and the framework task share of their start,
// stop and join operations and of the body of their own host thread.
//
// Both task kinds keep the same three locks: the API mutex (start decision,
// stop and cancel request, join pre-check), the task-state mutex _tstMtx
// (shared with the _TaskStatus) and the data mutex (shared with the task
// error, the error handler and the cease barrier). Order: the API mutex
// before _tstMtx or the data mutex; start, stop and join never hold the data
// mutex and _tstMtx together. Every hold is a scope guard; no lock of the
// task is held while its run goes on, while a synchronous start runs, while a
// join waits or while anything sleeps.
//
// A task kind describes itself by a TaskKind (its slot names, log prefix,
// report codes and synchronous start); each module that uses this code owns
// one TaskOps, built at its load. Compiled into each such module; keeps no
// state of its own.
#pragma once

#include <zeqkit/capi/lifeproxyclient.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace taskops {

namespace py = pybind11;

// A task kind: the mangled names of its slots and private members, its log
// prefix and the codes it reports.
struct TaskKind {
    const char* md;            // data mutex slot
    const char* ma;            // API mutex slot
    const char* s;             // start semaphore slot
    const char* startStopSem;  // the private property that reads the start semaphore slot
    const char* logPrefixText;
    const char* codeEnclSem;      // start of an enclosing task with a semaphore
    const char* codeOwnSem;       // start of an own-thread task without a binary semaphore
    const char* codeStartFailed;  // the host thread did not start
    const char* codeStopInStart;  // stop while the start handshake is pending
    const char* codeJoinTimed;    // join ended, run not over, with a time-out (an info line now, not the code)
    const char* codeJoinUntimed;  // the same without a time-out
    const char* codeBodyNotStarted;
    const char* codeBodyEnclosing;
    const char* codeBodyNoSem;
    void (*syncStart)(py::handle self);  // the synchronous start on an enclosed host thread
};

py::object Slot(py::handle self, const char* name);
void SetSlot(py::handle self, const char* name, py::handle v);
bool Is(py::handle obj, const char* attr);
bool IsInstance(py::handle obj, py::handle cls);
// Whether a host thread is alive; a failing liveness check counts as ended.
bool HostAlive(py::handle host);

// Runs a cleanup action on scope exit unless dismissed; a pending error is
// kept across it, and what the action raises is written as unraisable.
template <typename F>
class OnExit {
public:
    explicit OnExit(F f) : m_f(std::move(f)) {}
    ~OnExit() {
        if (!m_done) zeqkit::RunAside("task scope exit", m_f);
    }
    void Dismiss() { m_done = true; }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F m_f;
    bool m_done = false;
};

class TaskOps;

// Holds a _Mutex for a scope (zeqkit/mutexscope.hpp): given back on every
// way out (a pending error is kept across the give). Take answers whether
// the caller may go on with the locked code: a None mutex holds nothing and
// counts as held; a mutex cleaned up meanwhile refuses the take (false: the
// task was cleaned up, and the caller answers as for a cleaned-up task).
// An error of the take (an interrupt of its wait) is thrown.
class Hold {
public:
    Hold() = default;
    [[nodiscard]] bool Take(const TaskOps& ops, py::handle mtx);

private:
    zeqkit::MutexHold m_h;
};

// The start semaphore a host-thread body took out of its slot: given at most
// once, and on every way out of the body.
struct StartGiver {
    py::object sem;
    bool given = false;
    void Give() {
        if (given) return;
        given = true;
        sem.attr("Give")();
    }
};

class TaskOps {
public:
    TaskOps(py::module_& m, const TaskKind& kind);

    const TaskKind k;
    py::object vlogport, logport, svcsshare, codes;
    py::object taskTools, xphase, bookmark, eState, preCheck, taskActID, binSemCls, lockResGuard, timeoutCls,
        timeAlertCls, taskXSheet, zeqXcpRoot, iTaskException;
    mutable zeqkit::TextDb text;
    py::object absFwProfile, threadingThread, coreCallable, coreTaskError, taskErrorExt;
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    // The lifecycle-proxy client's table, bound by the first run that ends.
    mutable std::atomic<const zeqkit::capi::LifeProxyClientApi*> clientApi{nullptr};

    zeqkit::CodeReport report;
    void Report(bool fatal, const char* code) const { report(fatal, code); }
    py::object Text(const char* id) const { return text.Raw(id); }
    bool Invalid(py::handle self) const { return Slot(self, k.md).is_none(); }
    py::object St(const char* member) const { return eState.attr(member); }
    void RequestState(py::handle self, const char* member) const;
    // The task's log prefix: the kind's prefix text and the task name.
    py::object LogPrefix(py::handle self) const;

    void RecordRuntimeIDs(py::handle self) const;
    void SetFinalState(py::handle self) const;
    void EndRunOnException(py::handle self, py::error_already_set& e) const;
    void ReleaseLockResources(py::handle taskID) const;
    py::object StartStopSem(py::handle self) const;

    // The body of an own host thread: the guards, the start semaphore taken
    // out of its slot, the runtime ids, then run(self, giver); an escaping
    // exception is reported once and fails the run; the task's lock resources
    // are released under the id read at entry.
    template <typename Run>
    void RunBody(py::handle self, Run run) const {
        if (!Is(self, "isStarted")) {
            Report(true, k.codeBodyNotStarted);
            return;
        }
        if (Is(self, "isEnclosingPyThread")) {
            Report(true, k.codeBodyEnclosing);
            return;
        }
        StartGiver giver{self.attr(k.startStopSem)};
        SetSlot(self, k.s, py::none());
        if (giver.sem.is_none()) {
            Report(true, k.codeBodyNoSem);
            return;
        }
        // Read once: a clean-up racing with the run must not lose the key
        // under which the task's lock resources are released.
        const py::object taskID = self.attr("dtaskUID");
        // The body's exception boundary (zeqkit::Guard): whatever escapes
        // the run, an interpreter error or any other C++ exception (which
        // becomes one), ends it as failed.
        PyObject* ran = zeqkit::Guard([&] {
            OnExit giveOnExit([&]() { giver.Give(); });
            RecordRuntimeIDs(self);
            run(self, giver);
            return py::none();
        });
        if (ran) {
            Py_DECREF(ran);
        } else {
            py::error_already_set e;
            EndRunOnException(self, e);
        }
        ReleaseLockResources(taskID);
    }

    // What both kinds of task build alike at construction, so that they
    // cannot drift apart.
    //
    // BuildFrame: the task name (the prefix text and the id, or the
    // profile's own name when auto-generated names are off), the profile
    // frozen under id and name, and the host thread: the enclosed one (with
    // its native id where supported) or a new thread object that runs
    // bodyTarget. False when the profile refused to freeze.
    struct Frame {
        py::object name, host, nid = py::none();
    };
    bool BuildFrame(py::handle prf, py::handle taskID, const char* prefix, py::handle bodyTarget, Frame& f) const;
    // MakeTaskError: the task's error object. It notifies every accepted
    // entry through notifier (the task's or its runnable's bound
    // _OnTENotification, wrapped in a _CoreCallable; None: no callback, for
    // a thread that only runs a plain callable) and is the extended kind
    // when the emblem grants the foreign-error-listener right. False when
    // the callback or the error object came out invalid; cb and err hold
    // what was made, for the refusal's clean-up.
    bool MakeTaskError(py::handle md, py::handle badge, py::handle notifier, py::object& cb, py::object& err) const;

    // What a refused construction does last: cleans up what it made (in the
    // order given), empties the own slots, runs the abstract task's clean-up
    // and marks the task cleaned up; the task is then invalid.
    void CleanUpOnCtorFailure(py::handle self, std::initializer_list<py::handle> made,
                              std::initializer_list<const char*> slots, const py::object& absCoreTask) const;

    bool StartTask(py::handle self, py::object semStart_, py::object tskOpPCheck_, py::object curTask_) const;
    bool StopTask(py::handle self, py::object bCancel_, py::object tskOpPCheck_, py::object curTask_) const;
    bool JoinTask(py::handle self, py::object timeout_, py::object tskOpPCheck_, py::object curTask_) const;

private:
    bool CsdsRunning(py::handle self) const;
    // The final state, or a clean-up that has begun: only an ended task is
    // cleaned up by another thread (the monitor's aging), at any point of an
    // operation, and its clean-up empties the state after it dropped the host
    // thread and before the data mutex.
    bool RunEnded(py::handle self) const {
        return Is(self, "isTerminated") || Invalid(self) || self.attr("dHThrd").is_none();
    }
    // Joins the own host thread of a task whose run has ended, bounded (the
    // final state comes just before the thread's last steps): the thread is
    // joined, not merely ended. Never the caller's own thread, one not yet
    // started or an enclosed one (encl: the task encloses its host).
    void JoinEndedHost(py::handle host, bool encl) const;
};

// Adds _StartTask, _StopTask and _JoinTask, marked as replacing the base's,
// to a task class. The stop semaphore is neither kept nor given: no caller
// waits on it.
void AddStartStopJoin(zeqkit::ClassBuilder& b, const TaskOps& ops, const py::object& override_);

}  // namespace taskops
