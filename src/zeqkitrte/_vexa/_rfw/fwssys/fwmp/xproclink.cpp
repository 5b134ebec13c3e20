// The process connection _XProcLink and the child-side target
// _XProcessTarget.
//
// A connection stands for one child process of the interpreter's
// multiprocessing, created by its agent: it owns the process object, the
// shared-memory token the child leaves its exit record in, the data-exchange
// record handed to the child, its state holder and its mutex. It registers
// at the injected process manager, starts the child, and learns of its end
// only when somebody asks (_GetPState, _TerminateProcess, _DetachFromFW):
// the exit evaluation reads the token or the exit status, stores the
// terminal state, notifies the agent once and the connection releases
// itself. The join looks at the agent's view whenever the child's sentinel
// (the read end multiprocessing keeps of the child's exit) fires, at the
// latest every 100 ms (a detach or a termination on another thread ends no
// child at once); once the sentinel fired, it looks every 100 ms.
//
// Start method: the process object comes from the context of the method the
// policy resolves (the application's fixed method, else the platform
// default, the forkserver on Linux), so the framework never fixes the
// process-wide method and never forks its multi-threaded process unless the
// application chose fork. Target and start arguments must therefore pickle.
//
// Close wait: a host process object is closed once its child has ended.
// Where the child is to end now (the clean-up, and the token road: a child
// that has delivered its exit record is exiting), the close waits for that
// on a duplicate of the child's sentinel, at most 300 ms, and ends the
// moment the child exits; the interpreter is detached meanwhile and a
// Ctrl-C is handled once the wait (bounded) is over.
//
// Reaper: a host process object dropped while its child still runs (a
// termination by command, a clean-up after the close wait, the token road)
// goes to the module's reaper instead of being forgotten. A reaper thread
// (daemon, started with the first entry, ending when the list is empty)
// waits on the sentinels of its entries and on its wake-up descriptor
// (posted by a new entry, a waiting pass and the exit), closes every entry
// whose process has ended the moment it ends, and kills (SIGKILL, once) a
// terminated child still running after its 5 s grace; entries without a
// deadline (detached children, children that delivered their result) are
// never killed. A waiting pass runs at the withdrawal of the process manager
// and at interpreter exit (before the interpreter joins its children): the
// children that delivered their result get one shared wait of at most 2 s
// for their exit, so that the framework's join does not report a child
// that is merely exiting as one still running; each terminated entry is
// joined within its remaining grace, killed, joined at most 1 s more,
// closed; one still alive is left with an urgent warning.
//
// State: the class field __pmi (None, the injected process manager, or the
// identity number of the withdrawn one) is a class attribute, read once per
// operation. The instance fields are private slots, each read and replaced
// whole. The reaper's list is guarded by a leaf lock; is_alive, kill, join
// and close run on entries taken out of the list, never under it.
//
// Locks: the agent's lock (held by the callers) before the connection's
// mutex __ma (a _Mutex, object rank) before the state holder's mutex; the
// reaper list's lock is a leaf. Under __ma run the start (for the
// forkserver a request to the server), the evaluation with its token poll
// (at most 100 ms of sleep), the agent's notification and, for a detach,
// the clean-up's close wait (at most 300 ms). The join sleeps without any
// lock. Not hot: per child and per agent query until the end is known.
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/timespan.hpp>
#include <zeqkit/capi/lockres.hpp>
#include <zeqkit/fdwait.hpp>
#include <zeqkit/interrupt.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ImportFrom;
using zeqkit::IsInstance;
using zeqkit::Truth;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kJoinStepMS = 100;       // the longest join step without the child's exit
constexpr long kTokenPollMS = 50;       // between token polls
constexpr long kCloseWaitMS = 300;      // close wait limit
constexpr long long kReapStepNS = 100'000'000;   // reaper wait with an entry it cannot watch
constexpr long long kReapIdleNS = 1'000'000'000; // longest reaper wait without a deadline
constexpr long kDeliveredWaitMS = 2000;  // waiting pass: the exit of children that delivered
constexpr long long kExitStatusNS = 200'000'000;  // after the sentinel: the exit status follows
constexpr double kReapGraceSec = 5.0;   // a terminated child's grace before SIGKILL
constexpr double kReapKillWaitSec = 1.0;  // wait after SIGKILL in the waiting pass
constexpr double kPassDrainSec = 2.0;   // wait for a running reaper pass to end

// Instance fields, in declaration order.
enum Field { kA, kN, kT, kU, kH, kAn, kDx, kMa, kSt, kFieldCount };

struct ReapEntry {
    py::object proc;
    std::optional<Clock::time_point> deadline;  // none: never killed
    bool killed = false;
    bool delivered = false;   // the child delivered its exit record: it is exiting
    zeqkit::OwnedFd sentinel; // a duplicate of the child's sentinel (invalid: not watchable)
};

struct Reaper {
    PyMutex lock{};                  // leaf: guards the fields below
    std::vector<ReapEntry> entries;
    bool threadRunning = false;
    bool hookSet = false;
    std::atomic<int> inPass{0};      // a reaper-thread pass holds entries taken out
    std::atomic<bool> hold{false};   // a waiting pass runs: the thread pauses
    std::atomic<bool> stopping{false};  // the interpreter exits: the thread ends
    py::object thread;               // the last reaper thread started (its starter's); under lock
    zeqkit::WakeFd wake;             // ends the reaper thread's wait: a new entry, a hold, the exit
    zeqkit::ChangePulse* passes = new zeqkit::ChangePulse();  // a pass ended, a hold was released
};

struct Refs {
    zeqkit::CodeReport report;
    zeqkit::TextDb texts;
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    py::object threading, sysExit;
    // Bound by the first child (late.hpp): multiprocessing, its context
    // module, the signature check of a target and the token class (which
    // loads multiprocessing.shared_memory); the module's load needs none.
    std::atomic<PyObject*> mp{nullptr}, mpContext{nullptr}, callableSig{nullptr}, tokenCls{nullptr}, atexit{nullptr};
    py::object ssshare, logport, vlogport, codes;
    py::object commonDefines, depInjCmd, mutexCls, taskTools, timeoutCls;
    py::object taskMgrCls;  // _TaskManager (its installed implementation answers the calling task)
    py::object iXProcConn, iXProcDelegate, iSvcProcMgr, lpClient;
    // Bound by the first child too: the launch policy, the token error ids,
    // the data-exchange records and the child's state record (the finalize
    // step, which injects the process manager at every start, needs none of
    // them).
    std::atomic<PyObject*> policy{nullptr}, errIds{nullptr}, dataExchange{nullptr}, exitData{nullptr},
        seedCls{nullptr}, epState{nullptr}, procStatus{nullptr};
    py::object pxsXcp, pxsPSXcp, pxsTSXcp;
    py::object tokenMgr, tokenGuide;
    py::object linkCls, targetCls;
    std::string f[kFieldCount];  // mangled instance field names, by Field
    std::string pmi, tgt;        // mangled class field, target slot
    Reaper reaper;
};
zeqkit::ModuleState<Refs> refs;

py::object LateMod(std::atomic<PyObject*>& slot, const char* name) {
    PyObject* m = zeqkit::LateModule(slot, name);
    if (!m) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(m);
}
py::object TokenClass() {
    return zeqkit::LateAttrObj(refs->tokenCls, "_rfw.fwssys.fwmp.pxs.pxstadmin", "_FwPxsToken");
}

constexpr const char* kPolicyModule = "_rfw.fwssys.fwmp.api.mplaunchpolicy";
constexpr const char* kConstsModule = "_rfw.fwssys.fwmp.pxs.pxsconsts";
constexpr const char* kXchgModule = "_rfw.fwssys.fwmp.pxs.pxsxchgdata";
py::object Policy() { return zeqkit::LateAttrObj(refs->policy, kPolicyModule, "_MPLaunchPolicy"); }
py::object ErrIds() { return zeqkit::LateAttrObj(refs->errIds, kConstsModule, "_EPxsTXErrorID"); }
py::object DataExchange() { return zeqkit::LateAttrObj(refs->dataExchange, kXchgModule, "_PxsDataExchange"); }
py::object ExitData() { return zeqkit::LateAttrObj(refs->exitData, kXchgModule, "_ChildProcExitData"); }
py::object SeedCls() { return zeqkit::LateAttrObj(refs->seedCls, kXchgModule, "_PxsSeed"); }
constexpr const char* kStatusModule = "_rfw.fwssys.fwmp.xprocstatus";
py::object EPState() { return zeqkit::LateAttrObj(refs->epState, kStatusModule, "_EPState"); }
py::object ProcStatus() { return zeqkit::LateAttrObj(refs->procStatus, kStatusModule, "_XProcStatus"); }

// ------------------------------------------------------------ field access

py::object Get(py::handle self, Field k) { return self.attr(refs->f[k].c_str()); }
void Set(py::handle self, Field k, py::handle v) { self.attr(refs->f[k].c_str()) = v; }
bool IsInvalid(py::handle self) { return Get(self, kMa).is_none(); }

py::object Pmi() { return refs->linkCls.attr(refs->pmi.c_str()); }
bool IsPmiSet(const py::object& pmi) { return IsInstance(pmi, refs->iSvcProcMgr); }
bool IsUnavailable(const py::object& pmi) { return pmi.is_none() || PyLong_Check(pmi.ptr()); }

py::object Text(const char* id) { return refs->texts.Raw(id); }
py::object Member(const py::object& cls, const char* n) { return cls.attr(n); }
long ValueOf(const py::object& member) { return py::cast<long>(member.attr(ZEQ_NAME("value"))); }

// A child's failure is no error of the framework task that reports it:
// that task's current user error is cleared at once, so that the failure of
// the next child is reported in full rather than as one ignored behind it.
// A user task that reports (its own join of a child) keeps the error.
void ClearReporterUserError() {
    py::object impl = zeqkit::LookUp(refs->taskMgrCls, ZEQ_NAME("_theTMgrImpl"));
    if (impl.is_none()) return;
    py::object task = impl.attr("_GetCurTask")();
    if (task.is_none()) return;
    py::object emblem = task.attr("taskEmblem");
    if (emblem.is_none() || Truth(emblem.attr("isDrivingXTask"))) return;
    py::object te = task.attr("taskError");
    if (!te.is_none() && Truth(te.attr("isUserError"))) te.attr("ClearError")();
}
void LogErrorEC(const char* code, py::handle msg) {
    refs->logport.attr("_LogErrorEC")(refs->codes.attr(code), msg);
    ClearReporterUserError();
}
void LogWarning(py::handle msg) { refs->logport.attr("_LogWarning")(msg); }
void LogUrgentWarning(py::handle msg) {
    refs->vlogport.attr("_LogUrgentWarning")(msg, py::arg("bForce_") = true);
}
void SleepMS(long ms) { refs->taskTools.attr("SleepMS")(ms); }

py::object ProcessPID(py::handle self) {
    if (IsInvalid(self)) return py::none();
    py::object h = Get(self, kH);
    return h.is_none() ? py::object(py::none()) : h.attr("pid");
}
py::object AliasName(py::handle self) { return IsInvalid(self) ? py::object(py::none()) : Get(self, kAn); }

// The process label: "alias:pid".
py::str Label(py::handle self) {
    return py::str("{}:{}").format(AliasName(self), ProcessPID(self));
}
py::str Prefix(const py::str& label) { return py::str(Text("eLogMsg_XProcLink_TID_002").attr("format")(label)); }

// ------------------------------------------------------------------ reaper

void ReaperLoop();
void WaitingPass();
void ExitPass();

// The reaper thread object, read and replaced under the reaper lock (the
// reference given back is released after the lock).
py::object ReaperThread() {
    zeqkit::PyMutexGuard g(refs->reaper.lock);
    return refs->reaper.thread;
}

// Joins a reaper thread that was started, bounded: one that ended returns
// at once. A join ends in its thread's exit, not merely its end.
void JoinReaperThread(const py::object& th) {
    if (!th || th.is_none() || th.attr("ident").is_none()) return;
    th.attr("join")(kPassDrainSec);
}

void StartReaperThread() {
    py::object th = refs->threading.attr("Thread")(py::arg("target") = zeqkit::Function("", &ReaperLoop),
                                                   py::arg("name") = "xproclink-reaper", py::arg("daemon") = true);
    th.attr("start")();
    py::object previous = th;
    {
        zeqkit::PyMutexGuard g(refs->reaper.lock);
        std::swap(previous, refs->reaper.thread);
    }
    // The thread before it found nothing left and ended (or is ending).
    JoinReaperThread(previous);
}

// ----------------------------------------------------------- child's exit

// A duplicate of the sentinel of a started host process; invalid for one
// never started or closed already.
zeqkit::OwnedFd DupSentinel(const py::object& proc) {
    py::object s;
    try {
        s = proc.attr("sentinel");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return zeqkit::OwnedFd();
    }
    if (!PyLong_Check(s.ptr())) return zeqkit::OwnedFd();
    return zeqkit::DupFd(py::cast<int>(s));
}

// Whether fd is ready now (the child has exited).
bool FdReady(const zeqkit::OwnedFd& fd) {
    const int f = fd.Get();
    return fd.Valid() && zeqkit::WaitReadable(&f, 1, 0, zeqkit::Signals::kDefer) == zeqkit::Acq::kOk;
}

// The end of a child whose sentinel fired. The system closes an exiting
// child's descriptors (the sentinel fires) a moment before its exit status
// can be collected, so is_alive() may still find it alive then: it is asked
// again after 1 ms pauses (detached), at most kExitStatusNS. (The process
// object's join would wait for the status without a bound, as would a
// child that closed its end of the sentinel and runs on.)
bool EndedAfterSentinel(const py::object& proc) {
    const auto end = Clock::now() + std::chrono::nanoseconds(kExitStatusNS);
    for (;;) {
        if (!Truth(proc.attr("is_alive")())) return true;
        if (Clock::now() >= end) return false;
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
}

// Waits at most ms for the exit of proc's child, on its sentinel, the
// interpreter detached and the signals deferred (a Ctrl-C is handled once
// the bounded wait is over). True when the child has ended.
bool AwaitExit(const py::object& proc, long ms) {
    zeqkit::OwnedFd fd = DupSentinel(proc);
    if (!fd.Valid()) return !Truth(proc.attr("is_alive")());
    const int f = fd.Get();
    if (zeqkit::WaitReadable(&f, 1, ms * 1'000'000LL, zeqkit::Signals::kDefer) != zeqkit::Acq::kOk) return false;
    return EndedAfterSentinel(proc);
}

// Whether the child of an entry has ended (its sentinel fired, or, for an
// entry without one, is_alive() says so). A sentinel that fired for a child
// that runs on is dropped: the entry is asked as one without.
bool EntryEnded(ReapEntry& e) {
    if (!e.sentinel.Valid()) return !Truth(e.proc.attr("is_alive")());
    if (!FdReady(e.sentinel)) return false;
    if (EndedAfterSentinel(e.proc)) return true;
    e.sentinel.Reset();
    return false;
}

// Hands a process object whose child may still run to the reaper; a
// deadline (seconds) makes it killed once past it. delivered: the child
// delivered its exit record and is exiting.
void Reap(py::object proc, std::optional<double> graceSec, bool delivered = false) {
    ReapEntry e;
    e.sentinel = DupSentinel(proc);
    e.proc = std::move(proc);
    e.delivered = delivered;
    if (graceSec)
        e.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*graceSec));
    bool start = false, hook = false;
    {
        zeqkit::PyMutexGuard g(refs->reaper.lock);
        refs->reaper.entries.push_back(std::move(e));
        if (!refs->reaper.threadRunning) refs->reaper.threadRunning = start = true;
        if (!refs->reaper.hookSet) refs->reaper.hookSet = hook = true;
    }
    refs->reaper.wake.Post();
    if (hook) LateMod(refs->atexit, "atexit").attr("register")(zeqkit::Function("", &ExitPass));
    if (start) {
        try {
            StartReaperThread();
        } catch (...) {
            zeqkit::PyMutexGuard g(refs->reaper.lock);
            refs->reaper.threadRunning = false;  // the next entry tries again; the exit pass reaps
            throw;
        }
    }
}

// Closes a process object of an ended child; what close() raises is dropped.
void CloseQuietly(const py::object& proc) {
    try {
        proc.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// One entry of a non-waiting pass: true when it stays.
bool ReapStep(ReapEntry& e) {
    if (EntryEnded(e)) {
        CloseQuietly(e.proc);
        return false;
    }
    if (e.deadline && !e.killed && Clock::now() >= *e.deadline) {
        e.proc.attr("kill")();
        e.killed = true;
    }
    return true;
}

void PutBack(std::vector<ReapEntry>& kept) {
    zeqkit::PyMutexGuard g(refs->reaper.lock);
    for (auto& e : kept) refs->reaper.entries.push_back(std::move(e));
}

// The reaper thread's wait after a pass over the entries it holds: until one
// of their children exits, the wake-up is posted, or the nearest kill
// deadline comes; bounded by kReapIdleNS (kReapStepNS while an entry has no
// sentinel to watch).
void AwaitReapEvent(const std::vector<ReapEntry>& kept) {
    std::vector<int> fds{refs->reaper.wake.Get()};
    long long ns = kReapIdleNS;
    const auto now = Clock::now();
    for (const auto& e : kept) {
        if (e.sentinel.Valid()) {
            fds.push_back(e.sentinel.Get());
        } else {
            ns = std::min(ns, kReapStepNS);
        }
        if (e.deadline && !e.killed) {
            const long long left = std::chrono::duration_cast<std::chrono::nanoseconds>(*e.deadline - now).count();
            ns = std::min(ns, std::max(left, 0LL));
        }
    }
    (void)zeqkit::WaitReadable(fds.data(), fds.size(), ns, zeqkit::Signals::kDefer);
}

void ReaperLoop() {
    Reaper& r = refs->reaper;
    for (;;) {
        // Taken back before the entries are taken: a post after it (a new
        // entry, a hold) ends the wait below.
        r.wake.Drain();
        std::vector<ReapEntry> work;
        const unsigned long long mark = r.passes->Mark();
        bool held = false;
        {
            zeqkit::PyMutexGuard g(r.lock);
            if (r.hold.load(std::memory_order_acquire)) {
                held = true;
            } else if (r.entries.empty() || r.stopping.load(std::memory_order_acquire)) {
                r.threadRunning = false;
                return;
            } else {
                r.inPass.fetch_add(1, std::memory_order_acq_rel);
                work.swap(r.entries);
            }
        }
        if (held) {
            // A waiting pass has the entries: its release pulses.
            (void)r.passes->PauseSince(mark, kReapIdleNS, zeqkit::Signals::kDefer);
            continue;
        }
        std::vector<ReapEntry> kept;
        for (auto& e : work) {
            try {
                if (ReapStep(e)) kept.push_back(std::move(e));
            } catch (py::error_already_set& err) {
                err.discard_as_unraisable("xproclink reaper");
                kept.push_back(std::move(e));
            }
        }
        work.clear();
        if (!kept.empty()) AwaitReapEvent(kept);
        PutBack(kept);
        r.inPass.fetch_sub(1, std::memory_order_acq_rel);
        r.passes->Pulse();
    }
}

// The waiting pass: the children that delivered their result get one shared
// wait for their exit, each ended one is closed, one still exiting then is
// kept; every terminated entry is joined within its remaining grace,
// killed, joined once more within a bound and closed; an entry still alive
// then is left with an urgent warning. Detached entries are closed when
// ended and otherwise kept (never killed).
void WaitingPass() {
    Reaper& r = refs->reaper;
    r.hold.store(true, std::memory_order_release);
    struct Release {
        ~Release() {
            refs->reaper.hold.store(false, std::memory_order_release);
            refs->reaper.passes->Pulse();
        }
    } release;
    r.wake.Post();  // a reaper thread waiting with entries taken out ends its wait
    const auto drainEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kPassDrainSec));
    for (;;) {
        const unsigned long long mark = r.passes->Mark();
        if (r.inPass.load(std::memory_order_acquire) == 0) break;
        const long long left = std::chrono::duration_cast<std::chrono::nanoseconds>(drainEnd - Clock::now()).count();
        if (left <= 0) break;
        (void)r.passes->PauseSince(mark, left, zeqkit::Signals::kDefer);
    }
    std::vector<ReapEntry> work;
    {
        zeqkit::PyMutexGuard g(r.lock);
        work.swap(r.entries);
    }
    std::vector<int> exiting;
    for (const auto& e : work)
        if (e.delivered && !e.deadline && e.sentinel.Valid()) exiting.push_back(e.sentinel.Get());
    if (!exiting.empty()) (void)zeqkit::WaitAllReadable(exiting, kDeliveredWaitMS * 1'000'000LL, zeqkit::Signals::kDefer);
    std::vector<ReapEntry> kept;
    for (auto& e : work) {
        if (!e.deadline) {
            if (EntryEnded(e)) {
                CloseQuietly(e.proc);
            } else {
                kept.push_back(std::move(e));
            }
            continue;
        }
        const double left = std::chrono::duration<double>(*e.deadline - Clock::now()).count();
        if (!e.killed) {
            e.proc.attr("join")(left > 0 ? left : 0.0);
            if (Truth(e.proc.attr("is_alive")())) e.proc.attr("kill")();
        }
        e.proc.attr("join")(kReapKillWaitSec);
        if (Truth(e.proc.attr("is_alive")())) {
            py::str label = py::str("{}:{}").format(e.proc.attr("name"), e.proc.attr("pid"));
            LogUrgentWarning(Prefix(label) + py::str(Text("eLogMsg_XProcLink_TID_014").attr("format")(
                                                 static_cast<long>((kReapGraceSec + kReapKillWaitSec) * 1000))));
        } else {
            CloseQuietly(e.proc);
        }
    }
    work.clear();
    PutBack(kept);
}

// After the withdrawal's waiting pass: with nothing left to reap, the reaper
// thread ends at its next wake-up; waiting for that (bounded) leaves no
// thread of the link behind once the framework has stopped. An entry handed
// over meanwhile keeps the thread running: the wait then ends at its bound.
void JoinIdleReaper() {
    py::object th;
    bool idle = false;
    {
        zeqkit::PyMutexGuard g(refs->reaper.lock);
        idle = refs->reaper.entries.empty();
        th = refs->reaper.thread;
    }
    if (idle) JoinReaperThread(th);
}

// A forked child inherits the parent's list and thread flags but no reaper
// thread, and the process objects there are the parent's: the child starts
// with an empty reaper (what it inherited is left alone, never released).
void ForgetReaperInChild() {
    Reaper& r = refs->reaper;
    r.lock = PyMutex{};
    new std::vector<ReapEntry>(std::move(r.entries));  // the parent's: kept, never touched
    r.entries.clear();
    r.thread.release();
    r.threadRunning = false;
    r.inPass.store(0);
    r.hold.store(false);
    r.stopping.store(false);
    r.wake.RenewInChild();
    r.passes = new zeqkit::ChangePulse();  // the parent's may be held: left alone
}

// The exit hook: the waiting pass, then the reaper thread ends before the
// interpreter finalises (a daemon thread still running native code then
// would be torn down under its frames).
void ExitPass() {
    WaitingPass();
    refs->reaper.stopping.store(true, std::memory_order_release);
    refs->reaper.wake.Post();
    JoinReaperThread(ReaperThread());
}

// --------------------------------------------------------- exit evaluation

std::pair<bool, py::object> FetchExitCode(const py::object& hproc) {
    const bool alive = Truth(hproc.attr("is_alive")());
    return {alive, alive ? py::object(py::none()) : hproc.attr("exitcode")};
}

// Takes the host process out of the connection and closes it once ended;
// one still alive goes to the reaper (with the grace of a terminated child
// when graceSec is given). wait: the close wait, which ends as soon as the
// child exits (its sentinel), at most kCloseWaitMS. delivered: the child
// delivered its exit record (the reaper knows it as exiting).
std::pair<bool, py::object> CloseHostProc(py::handle self, bool wait, std::optional<double> graceSec = std::nullopt,
                                          bool delivered = false) {
    if (IsInvalid(self)) return {false, py::none()};
    py::object hp = Get(self, kH);
    if (hp.is_none()) return {false, py::none()};
    Set(self, kH, py::none());
    std::pair<bool, py::object> s;
    try {
        s = FetchExitCode(hp);
        if (wait && s.first) {
            (void)AwaitExit(hp, kCloseWaitMS);
            s = FetchExitCode(hp);
        }
    } catch (...) {
        // Not forgotten: the reaper takes it.
        zeqkit::RunAside("xproclink close wait", [&] { Reap(hp, graceSec, delivered); });
        throw;
    }
    if (!s.first) {
        CloseQuietly(hp);
    } else {
        Reap(hp, graceSec, delivered);
    }
    return s;
}

// Token readiness: one poll while the host is alive, else up to three.
py::object PollToken(py::handle self) {
    py::object dontCare = Member(ErrIds(), "eDontCare");
    py::object t = Get(self, kT);
    if (t.is_none()) return dontCare;  // the token road failed after taking it: the host decides
    py::object h = Get(self, kH);
    const bool alive = !h.is_none() && Truth(h.attr("is_alive")());
    const int allowed = alive ? 1 : 3;
    for (int poll = 1;; ++poll) {
        py::object r = t.attr("_IsReadyToLoad")();
        if (!Truth(r.attr(ZEQ_NAME("_isDontCare"))) || poll >= allowed) return r;
        SleepMS(kTokenPollMS);
    }
}

// Token read: the payload, a _PxsException (returned or raised) included.
py::object ReadToken(py::handle self, const py::str& prefix) {
    py::object t = Get(self, kT);
    if (t.is_none()) return py::none();
    try {
        py::object p = t.attr("_ReadUnlink")();
        if (p.is_none() || IsInstance(p, ExitData()) || IsInstance(p, refs->pxsXcp)) return p;
        py::object tname = py::type::of(p).attr("__name__");
        py::object msg = prefix + py::str(Text("eLogMsg_XProcLink_TID_016").attr("format")(tname));
        return refs->pxsPSXcp(py::arg("msg_") = msg,
                              py::arg("code_") = Member(ErrIds(), "eUnexpectedTokenPayload").attr("value"));
    } catch (py::error_already_set& e) {
        if (!e.matches(refs->pxsXcp.ptr())) throw;
        return e.value();
    }
}

py::object Evaluate(py::handle self, py::object errID, bool byCmd) {
    py::object st = Get(self, kSt);
    py::object dontCare = Member(ErrIds(), "eDontCare");
    py::object h = Get(self, kH);
    std::pair<bool, py::object> smp = h.is_none() ? std::pair<bool, py::object>{false, py::none()} : FetchExitCode(h);
    bool alive = smp.first;
    py::object xc = smp.second;
    const bool ended = byCmd || !alive;
    py::object sd = py::none();
    py::object fin = py::none();
    const py::str prefix = Prefix(Label(self));

    if (byCmd) {
        errID = dontCare;
        st.attr("_UnsetHostProcess")();
        auto c = CloseHostProc(self, false, kReapGraceSec);
        alive = c.first;
        xc = c.second;
        if (alive) {
            LogUrgentWarning(prefix + py::str(Text("eLogMsg_XProcLink_TID_014").attr("format")(kCloseWaitMS)));
        } else {
            LogWarning(prefix + py::str(Text("eLogMsg_XProcLink_TID_015")));
        }
    }

    if (!errID.is(dontCare) && !Truth(errID.attr(ZEQ_NAME("_isDontCare")))) {
        fin = Member(EPState(), "ePFailed");
        if (Truth(errID.attr(ZEQ_NAME("_isLowLevelTokenError")))) {
            xc = errID.attr("value");
            LogErrorEC("UE_00249", prefix + py::str(Text("eLogMsg_XProcLink_TID_017")));
        } else {
            py::object payload = ReadToken(self, prefix);
            py::object dx = Get(self, kDx);
            if (!dx.is_none()) dx.attr("_CleanUp")();
            Set(self, kDx, py::none());
            Set(self, kT, py::none());
            if (!Get(self, kH).is_none()) {
                // The child delivered its exit record and is exiting: the
                // close waits for its exit (bounded), so that an evaluation
                // ending here ends with the child.
                st.attr("_UnsetHostProcess")();
                xc = CloseHostProc(self, true, std::nullopt, true).second;
            }
            if (IsInstance(payload, refs->pxsXcp)) {
                xc = payload.attr("code");
                if (IsInstance(payload, refs->pxsPSXcp)) {
                    LogErrorEC("UE_00115", prefix + py::str(Text("eLogMsg_XProcLink_TID_008").attr("format")(py::str(payload))));
                } else {
                    LogErrorEC("UE_00254", prefix + py::str(Text("eLogMsg_XProcLink_TID_020").attr("format")(py::str(payload))));
                    // The child's own report of its failure (a result over the
                    // size limit, say) reaches the parent as its exception.
                    if (IsInstance(payload, refs->pxsTSXcp)) sd = payload;
                }
            } else if (payload.is_none()) {
                if (xc.is_none()) xc = Member(ErrIds(), "eWriteRteToken").attr("value");
                LogErrorEC("UE_00253", prefix + py::str(Text("eLogMsg_XProcLink_TID_019")));
            } else {
                sd = payload.attr("exitData");
                xc = payload.attr("exitCode");
                if (IsInstance(sd, refs->pxsTSXcp)) {
                    xc = sd.attr("code");
                    LogErrorEC("UE_00255", prefix + py::str(Text("eLogMsg_XProcLink_TID_006").attr("format")(py::str(sd))));
                } else if (!Truth(payload.attr("isProcessSucceeded"))) {
                    LogErrorEC("UE_00116", prefix + py::str(Text("eLogMsg_XProcLink_TID_007").attr("format")(
                                                        xc, payload.attr("errorID").attr("compactName"))));
                } else {
                    fin = Member(EPState(), "ePDone");
                }
            }
        }
    } else if (ended) {
        const long minusTerm = -static_cast<long>(SIGTERM);
        py::str txt;
        bool isZero = false, isMinusTerm = false;
        if (!PyLong_Check(xc.ptr())) {
            py::object inv = Member(ErrIds(), "eInvalidExitCodeByHostProc").attr("value");
            txt = py::str(Text("eLogMsg_XProcLink_TID_010").attr("format")(py::str(xc), inv));
            xc = inv;
        } else {
            const long v = py::cast<long>(xc);
            isZero = v == 0;
            isMinusTerm = v == minusTerm;
            py::object arg = isMinusTerm ? ErrIds().attr("_FromInt2Str")(xc) : xc;
            txt = py::str(Text("eLogMsg_XProcLink_TID_011").attr("format")(arg));
        }
        const py::object msg = prefix + txt;
        if (isZero) {
            fin = Member(EPState(), byCmd ? "ePTermByCmd" : "ePDone");
            LogWarning(msg);
        } else if (byCmd || isMinusTerm) {
            fin = Member(EPState(), "ePTermByCmd");
            LogWarning(msg);
        } else {
            fin = Member(EPState(), "ePFailed");
            LogErrorEC("UE_00247", msg);
        }
    } else {
        fin = st.attr("GetPStateID")();
    }

    if (!fin.is_none()) {
        if (!fin.is(st.attr("GetPStateID")())) st.attr("SetGetPStateID")(fin);
        py::object a = Get(self, kA);
        if (Truth(fin.attr("isPTerminated")) && !a.is_none()) a.attr("_OnPTerminated")(fin, xc, sd);
    }
    return fin;
}

// The evaluation of the child's state (the caller holds __ma).
py::object GetPStateNoLock(py::handle self, bool byCmd) {
    py::object st = Get(self, kSt);
    if (st.is_none()) return py::none();
    py::object cur = st.attr("GetPStateID")();
    if (cur.is_none() || !Truth(cur.attr("isPStarted")) || Truth(cur.attr("isPTerminated"))) return cur;
    if (Get(self, kN).is_none()) {
        py::object h = Get(self, kH);
        if (!h.is_none()) Set(self, kN, h.attr("name"));
    }
    return Evaluate(self, PollToken(self), byCmd);
}

// ------------------------------------------------------------ the mutex

template <typename F>
py::object UnderMa(const py::object& mx, F&& body) {
    return zeqkit::UnderMutex(refs->lockApi, mx, std::forward<F>(body), [] { return py::object(py::none()); });
}

// The release after an operation: own clean-up without the mutex, the
// managed clean-up, then the mutex taken at the start.
void Release(py::handle self, const py::object& mx) {
    self.attr("_CleanUp")(py::arg("bSkipMtx_") = true);
    self.attr(ZEQ_NAME("CleanUp"))();
    mx.attr(ZEQ_NAME("CleanUp"))();
}

// ------------------------------------------------------------ construction

void ReleaseTokenAndRecord(py::object& token, py::object& dx) {
    if (!dx.is_none()) {
        py::object d = std::move(dx);
        dx = py::none();
        d.attr("_CleanUp")();
    }
    if (!token.is_none()) {
        py::object t = std::move(token);
        token = py::none();
        t.attr("_CloseUnlink")();
    }
}

void Construct(py::handle self, py::object xpa_, py::object target_, py::object aliasn_, py::object pname_,
               py::object maxSDSize_) {
    for (Field k : {kA, kN, kT, kU, kH, kAn, kDx, kMa, kSt}) Set(self, k, py::none());
    refs->lpClient.attr("__init__")(self);
    refs->iXProcConn.attr("__init__")(self);
    if (IsUnavailable(Pmi())) return;

    auto cleanUp = [&] { self.attr(ZEQ_NAME("CleanUp"))(); };
    if (Truth(Policy().attr("_IsStartMethodChanged")())) {
        cleanUp();
        LogErrorEC("UE_00113", Text("eLogMsg_XProcLink_TID_001"));
        return;
    }
    if (!IsInstance(xpa_, refs->iXProcDelegate)) {
        cleanUp();
        return;
    }
    if (!aliasn_.is_none()) {
        if (!Truth(refs->taskTools.attr("IsValidAliasName")(aliasn_))) {
            LogErrorEC("UE_00248", Text("eLogMsg_XProcLink_TID_013").attr("format")(py::str(aliasn_)));
            cleanUp();
            return;
        }
        aliasn_ = aliasn_.attr("strip")();
    }
    if (!pname_.is_none()) {
        if (!PyUnicode_Check(pname_.ptr()) || py::len(pname_.attr("strip")()) == 0) {
            LogErrorEC("UE_00246", Text("eLogMsg_XProcLink_TID_004").attr("format")(py::str(pname_)));
            cleanUp();
            return;
        }
        pname_ = pname_.attr("strip")();
    }
    if (!Truth(zeqkit::LateAttrObj(refs->callableSig, "_rfw.fwssys.fwcore.base.sigprobe", "_CallableSignature")
                   .attr("IsSignatureMatchingXProcessTargetCallback")(target_))) {
        cleanUp();
        return;
    }
    py::tuple sized = py::tuple(refs->tokenMgr.attr("CheckSuppliedDataSize")(maxSDSize_));
    py::object size = sized[0];
    if (!sized[1].is_none()) {
        cleanUp();
        LogErrorEC("UE_00252", sized[1]);
        return;
    }
    py::tuple ids = py::tuple(refs->taskTools.attr("GetNextProcessID")());
    py::object uid = ids[0], index = ids[1];
    py::object token = py::none();
    try {
        token = refs->tokenMgr.attr("CreateToken")(uid, py::arg("maxSDSize_") = size);
    } catch (py::error_already_set& e) {
        if (!e.matches(refs->pxsPSXcp.ptr())) throw;
        py::object msg = e.value().attr("message");
        LogErrorEC("UE_00251", msg);
        cleanUp();
        return;
    }

    // From here on an exception releases the token and the record before it
    // passes on, and a refusal releases them before it reports.
    py::object dx = py::none();
    try {
        py::object seed = SeedCls().attr("CheckCreateMasterSeed")();
        dx = DataExchange()(seed, token.attr("_tokenName"), size, refs->tokenMgr.attr("IsXcpTrackingDisabled")());
        if (!Truth(dx.attr("isValid"))) {
            ReleaseTokenAndRecord(token, dx);
            cleanUp();
            refs->logport.attr("_LogFatalEC")(refs->codes.attr("FE_00047"), Text("eLogMsg_XProcLink_TID_003"));
            return;
        }
        py::object alias;
        const py::str idx = py::str(index);
        if (aliasn_.is_none()) {
            alias = py::str(Text("eMisc_TNPrefix_Process")) + idx;
        } else if (Truth(aliasn_.attr("endswith")(refs->commonDefines.attr("_CHAR_SIGN_UNDERSCORE")))) {
            alias = py::str(aliasn_) + idx;
        } else {
            alias = aliasn_;
        }
        py::object tgt = refs->targetCls(target_);
        py::object smID = Policy().attr("_GetCurrentStartMethodID")();
        if (smID.is_none()) smID = Policy().attr("_GetSystemDefaultStartMethodID")();
        py::object ctx = LateMod(refs->mp, "multiprocessing").attr("get_context")(smID.attr("compactName"));
        py::object proc = ctx.attr("Process")(py::arg("target") = tgt, py::arg("name") = pname_,
                                              py::arg("args") = py::make_tuple(dx), py::arg("daemon") = false);
        // The alias travels with the process object: the framework's join
        // names a child that outlives it by it.
        proc.attr("_xprocAlias") = alias;
        if (!PyBytes_Check(proc.attr("authkey").ptr())) {
            ReleaseTokenAndRecord(token, dx);
            cleanUp();
            LogErrorEC("UE_00250", Text("eLogMsg_XProcLink_TID_018").attr("format")(pname_.is_none() ? alias : pname_));
            return;
        }
        Set(self, kA, xpa_);
        Set(self, kU, py::reinterpret_steal<py::object>(PyNumber_Negative(uid.ptr())));
        Set(self, kMa, refs->mutexCls());
        py::object pmi = Pmi();
        if (IsPmiSet(pmi)) {
            pmi.attr("_AddProcess")(self, Get(self, kU));
            if (!Truth(self.attr("_PcIsLifeProxySet")())) {
                ReleaseTokenAndRecord(token, dx);
                cleanUp();
                return;
            }
        }
        Set(self, kH, proc);
        Set(self, kN, proc.attr("name"));
        Set(self, kT, token);
        Set(self, kDx, dx);
        Set(self, kAn, alias);
        Set(self, kSt, ProcStatus()(py::arg("hostProc_") = proc));
    } catch (...) {
        // What the connection does not hold yet is released here; the
        // clean-up releases the rest.
        if (Get(self, kT).is_none()) {
            zeqkit::RunAside("xproclink construction", [&] { ReleaseTokenAndRecord(token, dx); });
        }
        zeqkit::RunAside("xproclink construction", [&] { self.attr(ZEQ_NAME("CleanUp"))(); });
        throw;
    }
}

// --------------------------------------------------------------- operations

py::object GetPState(py::handle self) {
    py::object mx = Get(self, kMa);
    if (mx.is_none()) return py::none();
    if (!Truth(self.attr("_PcIsLifeProxyModeNormal")())) return py::none();
    py::object state = UnderMa(mx, [&] { return GetPStateNoLock(self, false); });
    if (!state.is_none() && Truth(state.attr("isPTerminated"))) Release(self, mx);
    return state;
}

// Starts the host process without fixing the process-wide start method:
// the interpreter's start of a forkserver or spawn child asks for the
// process-wide method without allow_none (its preparation data), which
// fixes its default as a side effect. When nothing was fixed before the
// start, that side effect is undone, so the policy's observation stays true
// and the application stays free to fix a method later; the policy is told
// of the start, so that a fetch on another thread meanwhile does not record
// the passing default as fixed. (An application fixing the method on
// another thread during this very start would be undone as well; fixing it
// while children start is not supported.)
void StartUnfixed(const py::object& h) {
    py::object ctx = LateMod(refs->mpContext, "multiprocessing.context").attr("_default_context");
    if (!ctx.attr("_actual_context").is_none()) {
        h.attr("start")();
        return;
    }
    Policy().attr("_MPLaunchPolicy__EnterUnfixedStart")();
    struct Leave {
        py::object ctx;
        ~Leave() {
            zeqkit::RunAside("xproclink start", [&] {
                ctx.attr("_actual_context") = py::none();
                Policy().attr("_MPLaunchPolicy__LeaveUnfixedStart")();
            });
        }
    } leave{ctx};
    h.attr("start")();
}

py::object StartProcess(py::handle self, py::args args_, py::kwargs kwargs_) {
    py::object mx = Get(self, kMa);
    if (mx.is_none()) return py::bool_(false);
    py::object st = Get(self, kSt);
    py::object cur = st.is_none() ? py::object(py::none()) : st.attr("GetPStateID")();
    if (cur.is_none() || Truth(cur.attr("isPStarted"))) return py::bool_(false);
    py::object pmi = Pmi();  // read once: a withdrawal meanwhile refuses the start below
    if (!IsPmiSet(pmi)) return py::bool_(false);
    bool release = false;
    py::object res = UnderMa(mx, [&]() -> py::object {
        py::object dx = Get(self, kDx);
        if (!Truth(dx.attr("_SetPStartArgs")(*args_, **kwargs_))) return py::bool_(false);
        if (!Truth(self.attr("_PcIsLifeProxySet")())) {
            if (!Pmi().is(pmi)) return py::bool_(false);
            pmi.attr("_AddProcess")(self, Get(self, kU));
            if (!Truth(self.attr("_PcIsLifeProxySet")())) {
                release = true;
                return py::bool_(false);
            }
            if (!Truth(self.attr("_PcIsLifeProxyModeNormal")())) {
                refs->logport.attr("_LogInfo")(Text("eLogMsg_SvcProcMgr_TID_003").attr("format")(Label(self)));
                return py::bool_(false);
            }
        }
        py::object h = Get(self, kH);
        StartUnfixed(h);
        Set(self, kN, h.attr("name"));
        st.attr("SetGetPStateID")(Member(EPState(), "ePRunning"));
        return py::bool_(true);
    });
    if (release) Release(self, mx);
    return res.is_none() ? py::object(py::bool_(false)) : res;
}

// Ctrl-C reaches only the main thread: only a join there books it.
bool IsMainThread() {
    py::object ident = refs->threading.attr("main_thread")().attr("ident");
    return !ident.is_none() && py::cast<unsigned long>(ident) == PyThread_get_thread_ident();
}

py::object JoinProcess(py::handle self, py::object timeout_) {
    if (IsInvalid(self)) return py::bool_(false);
    if (!Truth(self.attr("_PcIsLifeProxyModeNormal")())) return py::bool_(false);
    py::object a = Get(self, kA);
    if (a.is_none() || !Truth(a.attr("_isAttachedToFW"))) return py::bool_(false);
    if (!Truth(a.attr("_isStarted")) || Truth(a.attr("_isTerminated"))) return py::bool_(true);
    long limit = 0;
    if (!timeout_.is_none()) {
        // The join convention of tasks and processes alike: an int is
        // milliseconds, a float seconds.
        py::object to = zeqkit::IsTimeSpanOutOfRange(timeout_.ptr())
                            ? py::object(py::none())
                            : py::object(refs->timeoutCls.attr("CreateTimeout")(timeout_));
        if (to.is_none()) {
            // Not silently: no time-out can be made of the value.
            LogErrorEC("UE_00016", Text("eLogMsg_XProcLink_TID_024").attr("format")(py::repr(timeout_),
                                                                                     py::int_(zeqkit::kMaxTimeSpanMS)));
            return py::bool_(false);
        }
        limit = py::cast<long>(to.attr("toMSec"));
    }
    const auto until = Clock::now() + std::chrono::milliseconds(limit);
    const py::str label = Label(self);
    const py::str prefix = Prefix(label);
    // The child's exit ends a step at once: the join waits on a duplicate of
    // its sentinel. The host is read without the connection's mutex (the
    // join holds no lock): should an evaluation on another thread close the
    // host meanwhile, the duplicate may be of a descriptor number reused
    // since, which costs no more than one early look, or steps of
    // kJoinStepMS as without a sentinel.
    zeqkit::OwnedFd exitFd;
    {
        py::object h = Get(self, kH);
        if (!h.is_none()) exitFd = DupSentinel(h);
    }
    for (;;) {
        try {
            py::object ag = Get(self, kA);
            if (ag.is_none() || Truth(ag.attr("_isTerminated"))) return py::bool_(true);
            if (!Truth(ag.attr("_isAttachedToFW"))) return py::bool_(false);
            long long stepNS = kJoinStepMS * 1'000'000LL;
            if (limit > 0) {
                const long long left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
                if (left <= 0) return py::bool_(false);
                stepNS = std::min(stepNS, left);
            }
            if (exitFd.Valid()) {
                const int f = exitFd.Get();
                const zeqkit::Acq a = zeqkit::WaitReadable(&f, 1, stepNS, zeqkit::Signals::kHandle);
                if (a == zeqkit::Acq::kInterrupted) throw py::error_already_set();
                if (a == zeqkit::Acq::kOk) exitFd.Reset();  // the child ended: the next look finds its end
            } else {
                SleepMS(static_cast<long>((stepNS + 999'999) / 1'000'000));  // whole ms, rounded up
            }
            if (limit > 0 && Clock::now() >= until) return py::bool_(false);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt) && IsMainThread()) {
                // Booked, the framework's stop requested (it ends the child
                // processes), and raised again to the caller.
                py::object msg = Text("eMisc_Shared_KeyboardInterrupt")
                                     .attr("format")(prefix, Text("eLogMsg_XProcLink_TID_012").attr("format")(label));
                refs->ssshare.attr("_BookKBI")(msg);
                zeqkit::RequestStopOnInterrupt();
                throw;
            } else {
                py::str xtxt = py::str(e.value());
                LogUrgentWarning(Text("eLogMsg_XProcLink_TID_023").attr("format")(label, xtxt));
                refs->report.Fatal("VFE_00969");
            }
            return py::bool_(false);
        }
    }
}

py::object TerminateProcess(py::handle self) {
    py::object mx = Get(self, kMa);
    if (mx.is_none()) return py::bool_(false);
    bool refused = false, ended = false;
    py::object state = UnderMa(mx, [&]() -> py::object {
        py::object st = Get(self, kSt);
        py::object cur = st.is_none() ? py::object(py::none()) : st.attr("GetPStateID")();
        if (cur.is_none() || !Truth(cur.attr("isPStarted"))) {
            refused = true;
            return py::none();
        }
        if (Truth(cur.attr("isPTerminated"))) {
            ended = true;  // nothing sent
            return cur;
        }
        Get(self, kH).attr("terminate")();
        return GetPStateNoLock(self, true);
    });
    if (refused) return py::bool_(false);
    if (ended) return py::bool_(true);
    if (state.is_none()) return py::bool_(false);  // the mutex was cleaned up meanwhile
    if (Truth(state.attr("isPTerminated"))) Release(self, mx);
    return py::bool_(true);
}

py::object DetachFromFW(py::handle self) {
    py::object mx = Get(self, kMa);
    if (mx.is_none()) return py::none();
    py::object state = UnderMa(mx, [&] {
        Set(self, kA, py::none());
        py::object s = GetPStateNoLock(self, false);
        self.attr("_CleanUp")(py::arg("bSkipMtx_") = true);
        return s;
    });
    self.attr(ZEQ_NAME("CleanUp"))();
    mx.attr(ZEQ_NAME("CleanUp"))();
    return state;
}

void CleanUpHook(py::handle self, py::handle bSkipMtx_) {
    if (!IsInvalid(self)) {
        if (!Get(self, kH).is_none()) CloseHostProc(self, true);
        py::object mx = Get(self, kMa);
        Set(self, kMa, py::none());
        if (!Truth(bSkipMtx_)) mx.attr(ZEQ_NAME("CleanUp"))();
        py::object t = Get(self, kT), dx = Get(self, kDx), st = Get(self, kSt);
        if (!t.is_none()) t.attr("_CloseUnlink")();
        if (!dx.is_none()) dx.attr("_CleanUp")();
        if (!st.is_none()) st.attr(ZEQ_NAME("CleanUp"))();
        for (Field k : {kA, kN, kT, kU, kH, kAn, kDx, kSt}) Set(self, k, py::none());
    }
    refs->iXProcConn.attr("_CleanUp")(self);
    refs->lpClient.attr("_CleanUp")(self);
}

// ------------------------------------------------------------ injection

py::int_ AccessKey() { return py::int_(py::hash(py::str(refs->linkCls.attr("__init__")))); }

py::object ClsDepInjection(py::object dinjCmd_, py::object ak_, py::object pmi_) {
    if (!zeqkit::Eq(ak_, AccessKey())) {
        refs->report.Fatal("VFE_00953");
        refs->report.Fatal("VFE_00955");
        return py::bool_(false);
    }
    py::object pmi = Pmi();
    if (Truth(dinjCmd_.attr("isDeInject"))) {
        if (!IsPmiSet(pmi)) {
            refs->report.Fatal("VFE_00955");
            return py::bool_(false);
        }
        refs->linkCls.attr(refs->pmi.c_str()) = py::int_(reinterpret_cast<std::uintptr_t>(pmi.ptr()));
        WaitingPass();
        JoinIdleReaper();
        return py::bool_(true);
    }
    if (!pmi.is_none() || pmi_.is_none()) {
        refs->report.Fatal("VFE_00955");
        return py::bool_(false);
    }
    refs->linkCls.attr(refs->pmi.c_str()) = pmi_;
    return py::bool_(true);
}

// ------------------------------------------------------------ the target

[[noreturn]] void ExitChild(py::object errID, py::object token, py::object rec, py::object guide, py::object maxSD) {
    py::object status = errID.attr("value");
    if (!token.is_none() && !rec.is_none() && !guide.is_none() && !maxSD.is_none()) {
        py::object fail = token.attr("_WriteClose")(rec, guide, maxSD);
        if (!fail.is_none()) status = fail.attr("code");
    }
    refs->sysExit(status);
    throw py::error_already_set();  // sys.exit always raises
}

py::object SelectGuide(bool tracking) {
    py::object guide = TokenClass().attr("_GetTokenGuide")();
    if (guide.is_none() || Truth(guide.attr("_isTrackingProcessXcp")) != tracking)
        guide = refs->tokenGuide(!tracking, py::arg("bForce_") = true);
    return guide;
}

py::object RunTarget(py::handle self, py::object rteDX_) {
    auto err = [](const char* n) { return Member(ErrIds(), n); };
    py::object none = py::none();
    py::object t = self.attr(refs->tgt.c_str());
    if (t.is_none()) ExitChild(err("eInvalidXprocessTarget"), none, none, none, none);
    if (!IsInstance(rteDX_, DataExchange()) || !Truth(rteDX_.attr("isValid")))
        ExitChild(err("eInvalidDXParam"), none, none, none, none);
    py::object token;
    try {
        rteDX_.attr("AttchToChildProcess")();
        token = refs->tokenMgr.attr("OpenToken")(rteDX_.attr("rteTokenName"));
    } catch (py::error_already_set& e) {
        if (!e.matches(refs->pxsTSXcp.ptr())) throw;
        py::object code = e.value().attr("code");
        ExitChild(ErrIds().attr("_FromInt")(code, err("eOpenRteToken")), none, none, none, none);
    }
    py::object xc = py::int_(0), xd = py::none();
    py::object maxSD = rteDX_.attr("childProcessMaxSDSize");
    py::object guide = SelectGuide(Truth(rteDX_.attr("isXcpTrackingEnabled")));
    py::object rec = ExitData()();
    const bool tracking = Truth(guide.attr("_isTrackingProcessXcp"));
    py::object maxXPS = guide.attr("_maxXcpPayloadSize");
    py::object outcome;
    auto report = [&](const py::object& msg, long code, py::handle xcp) {
        if (!tracking) return py::object(py::none());
        if (xcp)
            return refs->pxsTSXcp(py::arg("msg_") = msg, py::arg("code_") = code, py::arg("xcp_") = xcp,
                                  py::arg("maxXPS_") = maxXPS);
        return refs->pxsTSXcp(py::arg("msg_") = msg, py::arg("code_") = code, py::arg("maxXPS_") = maxXPS);
    };
    try {
        py::tuple args = py::tuple(rteDX_.attr("childProcessStartArgs"));
        py::dict kwargs = py::dict(rteDX_.attr("childProcessStartKwargs"));
        py::object res = t(*args, **kwargs);
        if (IsInstance(res, refs->pxsTSXcp)) {
            py::object msg = Text("eLogMsg_XProcessTarget_TID_002").attr("format")(rteDX_.attr("childRteSeed"), py::str(res));
            outcome = err("eDisallowedSuppliedDataType");
            xd = report(msg, ValueOf(outcome), py::handle());
        } else {
            outcome = err("eSuccess");
            xd = res;
        }
    } catch (py::error_already_set& e) {
        py::object x = e.value();
        py::object seed = rteDX_.attr("childRteSeed");
        if (e.matches(PyExc_SystemExit)) {
            py::object msg = Text("eLogMsg_XProcessTarget_TID_001").attr("format")(py::type::of(x).attr("__name__"), seed.attr("seed"));
            py::object code = x.attr("code");
            xc = PyLong_Check(code.ptr()) ? code : py::object(py::int_(0));
            outcome = err("eSysExitXcpByChildProcess");
            if (tracking) xd = report(msg, ValueOf(outcome), x);
        } else if (IsInstance(x, refs->pxsTSXcp)) {
            py::object msg = Text("eLogMsg_XProcessTarget_TID_003").attr("format")(seed, py::str(x));
            outcome = err("eDisallowedXcpDataType");
            xc = outcome.attr("value");
            if (tracking) xd = report(msg, ValueOf(outcome), py::handle());
        } else {
            py::object msg = Text("eLogMsg_XProcessTarget_TID_001").attr("format")(py::type::of(x).attr("__name__"), seed.attr("seed"));
            outcome = err("eOtherXcpByChildProcess");
            xc = outcome.attr("value");
            if (tracking) xd = report(msg, ValueOf(outcome), x);
        }
    }
    rec.attr("errorID") = outcome;
    rec.attr("exitCode") = xc;
    rec.attr("exitData") = xd;
    rteDX_.attr("_CleanUp")();
    ExitChild(outcome, token, rec, guide, maxSD);
}

void DefineTarget(py::module_& m) {
    ClassBuilder b(m, "_XProcessTarget", py::make_tuple());
    b.Doc("The callable a child process runs: the user's function, its outcome written to the token.");
    refs->tgt = b.Mangle("__t");
    b.Slots({refs->tgt.c_str()});
    b.Method("__init__", [](py::handle self, py::object hpTarget_) { self.attr(refs->tgt.c_str()) = hpTarget_; },
             py::arg("self"), py::arg("hpTarget_"));
    b.Property("isValid", [](py::handle self) { return !self.attr(refs->tgt.c_str()).is_none(); });
    b.Method(
        "__call__", [](py::handle self, py::object rteDX_, py::args, py::kwargs) { return RunTarget(self, rteDX_); },
        py::arg("self"), py::arg("rteDX_"));
    refs->targetCls = b.Build();
}

void DefineLink(py::module_& m) {
    ClassBuilder b(m, "_XProcLink", py::make_tuple(refs->lpClient, refs->iXProcConn));
    b.Doc("The connection to one child process: start, join, terminate, detach and exit evaluation.");
    const char* order[kFieldCount] = {"__a", "__n", "__t", "__u", "__h", "__an", "__dx", "__ma", "__st"};
    for (int k = 0; k < kFieldCount; ++k) refs->f[k] = b.Mangle(order[k]);
    b.Slots({refs->f[kU].c_str(), refs->f[kN].c_str(), refs->f[kAn].c_str(), refs->f[kH].c_str(),
             refs->f[kSt].c_str(), refs->f[kMa].c_str(), refs->f[kDx].c_str(), refs->f[kT].c_str(),
             refs->f[kA].c_str()});
    refs->pmi = b.Mangle("__pmi");
    b.Attr("__pmi", py::none());
    b.Method("__init__", &Construct, py::arg("self"), py::arg("xpa_"), py::arg("target_"),
             py::arg("aliasn_") = py::none(), py::arg("pname_") = py::none(), py::arg("maxSDSize_") = py::none());
    b.Property("isValid", [](py::handle self) { return !IsInvalid(self); });
    b.Property("_xprocessAgent", [](py::handle self) { return Get(self, kA); });
    b.Property("_processPID", &ProcessPID);
    b.Property("_processName", [](py::handle self) { return IsInvalid(self) ? py::object(py::none()) : Get(self, kN); });
    b.Property("_processAliasName", &AliasName);
    b.Property("_xprocessUID", [](py::handle self) -> py::object {
        if (IsInvalid(self)) return py::none();
        py::object u = Get(self, kU);
        if (u.is_none() || zeqkit::Lt(u, py::int_(0))) return py::int_(0);
        return u;
    });
    b.Method("_ConfirmPUID", [](py::handle self) {
        if (IsInvalid(self)) return;
        py::object u = Get(self, kU);
        if (!u.is_none()) Set(self, kU, py::reinterpret_steal<py::object>(PyNumber_Negative(u.ptr())));
    }, py::arg("self"));
    b.Method("_ToString", [](py::handle self, py::args, py::kwargs) -> py::object {
        if (IsInvalid(self)) return py::none();
        return Text("eXProcLink_ToString_01").attr("format")(Get(self, kAn), Get(self, kN), py::str(Get(self, kDx)));
    });
    b.Static("_IsAvailable", [] { return !IsUnavailable(Pmi()); });
    b.Static("_ClsDepInjection", &ClsDepInjection, py::arg("dinjCmd_"), py::arg("ak_"), py::arg("pmi_") = py::none());
    b.Static("__IsPMISet", [] { return IsPmiSet(Pmi()); });
    b.Static("__IsUnAvailable", [] { return IsUnavailable(Pmi()); });
    b.Property("__isInvalid", [](py::handle self) { return IsInvalid(self); });
    b.Property("__pmiInst", [](py::handle) -> py::object {
        py::object pmi = Pmi();
        return IsPmiSet(pmi) ? pmi : py::object(py::none());
    });
    b.Method("_GetPState", &GetPState, py::arg("self"));
    b.Method("_StartProcess", &StartProcess, py::arg("self"));
    b.Method("_JoinProcess", &JoinProcess, py::arg("self"), py::arg("timeout_") = py::none());
    b.Method("_TerminateProcess", &TerminateProcess, py::arg("self"));
    b.Method("_DetachFromFW", &DetachFromFW, py::arg("self"));
    b.Method("_CleanUp", &CleanUpHook, py::arg("self"), py::arg("bSkipMtx_") = false);
    b.Static("__FetchExitCode", [](py::object hproc_) {
        auto s = FetchExitCode(hproc_);
        return py::make_tuple(s.first, s.second);
    }, py::arg("hproc_"));
    b.Method("__CloseHostProc", [](py::handle self, py::handle bWait_) {
        auto s = CloseHostProc(self, Truth(bWait_));
        return py::make_tuple(s.first, s.second);
    }, py::arg("self"), py::arg("bWait_") = true);
    b.Method("__GetPState", [](py::handle self, py::handle bTermByCmd_) {
        return GetPStateNoLock(self, Truth(bTermByCmd_));
    }, py::arg("self"), py::arg("bTermByCmd_") = false);
    refs->linkCls = b.Build();
}

}  // namespace

ZEQKIT_MODULE(xproclink, m) {
    m.doc() = "The connection to a child process and the target the child runs.";
    Refs& r = refs.Create();
    static constexpr zeqkit::LateName kLate[] = {
        {"multiprocessing", "multiprocessing", nullptr, nullptr},
        {"_PyProcess", "multiprocessing", "Process", nullptr},
        {"_CallableSignature", "_rfw.fwssys.fwcore.base.sigprobe", "_CallableSignature", nullptr},
        {"_FwPxsToken", "_rfw.fwssys.fwmp.pxs.pxstadmin", "_FwPxsToken", nullptr},
        {"_MPLaunchPolicy", kPolicyModule, "_MPLaunchPolicy", nullptr},
        {"_EPxsTXErrorID", kConstsModule, "_EPxsTXErrorID", nullptr},
        {"_PxsDataExchange", kXchgModule, "_PxsDataExchange", nullptr},
        {"_ChildProcExitData", kXchgModule, "_ChildProcExitData", nullptr},
        {"_PxsSeed", kXchgModule, "_PxsSeed", nullptr},
        {"_EPState", kStatusModule, "_EPState", nullptr},
        {"_XProcStatus", kStatusModule, "_XProcStatus", nullptr},
    };
    zeqkit::LateNames(m, kLate);
    r.sysExit = zeqkit::StdAttr("sys", "exit");
    m.attr("_PySysExit") = r.sysExit;
    r.threading = zeqkit::Import("threading");
    r.ssshare = zeqkit::Import("_rfw.fwssys.assys.svcsshare");
    m.attr("_ssshare") = r.ssshare;
    r.logport = zeqkit::Import("_rfw.fwssys.fwcore.logging.logport");
    m.attr("logport") = r.logport;
    r.vlogport = zeqkit::Import("_rfw.fwssys.fwcore.logging.vlogport");
    m.attr("vlogport") = r.vlogport;
    r.codes = ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
    ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    r.texts.Load();
    const char* ct = "_rfw.fwssys.fwcore.types.commontypes";
    r.commonDefines = ImportFrom(m, ct, "_CommonDefines");
    r.depInjCmd = ImportFrom(m, ct, "_EDepInjCmd");
    r.mutexCls = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.ipcp.lockres", "_Mutex");
    r.taskTools = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_TaskTools");
    r.taskMgrCls = ImportFrom(m, "_rfw.fwssys.fwcore.ipc.tsk.taskadmin", "_TaskManager");
    r.timeoutCls = ImportFrom(m, "_rfw.fwssys.fwcore.base.waitlimit", "_Timeout");
    const char* ifx = "_rfw.fwssys.assys.ifs.ifxproc";
    r.iXProcConn = ImportFrom(m, ifx, "_IXProcConn");
    r.iXProcDelegate = ImportFrom(m, ifx, "_IXProcDelegate");
    r.iSvcProcMgr = ImportFrom(m, ifx, "_ISvcProcMgr");
    r.lpClient = ImportFrom(m, "_rfw.fwssys.fwcore.lc.lifeproxyclient", "_LifeProxyClient");
    const char* xf = "_rfw.fwssys.fwmp.pxs.pxsfaults";
    r.pxsXcp = ImportFrom(m, xf, "_PxsException");
    r.pxsPSXcp = ImportFrom(m, xf, "_PxsPSException");
    r.pxsTSXcp = ImportFrom(m, xf, "_PxsTSException");
    const char* ta = "_rfw.fwssys.fwmp.pxs.pxstadmin";
    r.tokenMgr = zeqkit::Import(ta).attr("_FwPxsTokenMgr");
    m.attr("_PxsTAdmin") = r.tokenMgr;
    r.tokenGuide = ImportFrom(m, ta, "_PxsTokenGuide");
    r.lockApi = zeqkit::ImportLockResApi();
    if (!r.lockApi) throw py::error_already_set();
    zeqkit::Import("os").attr("register_at_fork")(py::arg("after_in_child") = zeqkit::Function("", &ForgetReaperInChild));
    DefineLink(m);
    DefineTarget(m);
}
