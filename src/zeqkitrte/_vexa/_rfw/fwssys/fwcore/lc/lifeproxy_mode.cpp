// The lifecycle proxy, its API lock, operation mode and shutdown requests:
// the bounded take of the API lock, the mode words and their decoding, the
// screening of a shutdown request against the mode with its hand-over to the
// framework main task, the phase check and step, and the failure
// notification with its reply marks. No lock of the proxy is held while the
// guard relays a failure to the lifecycle manager, while the framework main
// task processes a shutdown action, or while a report is logged: those may
// call back into the proxy from this thread or another one.
#include "lifeproxy_int.hpp"

#include <zeqkit/names.hpp>

#include <chrono>

namespace lifeproxy {

// ------------------------------------------------------------ marks

unsigned long long ProxyState::PushMark(unsigned long me) {
    zeqkit::PyMutexGuard g(markMutex);
    const unsigned long long t = ++nextMark;
    marks[me].push_back(t);
    return t;
}

bool ProxyState::PopMark(unsigned long me) {
    zeqkit::PyMutexGuard g(markMutex);
    auto it = marks.find(me);
    if (it == marks.end() || it->second.empty()) return false;
    it->second.pop_back();
    if (it->second.empty()) marks.erase(it);
    return true;
}

bool ProxyState::DropMark(unsigned long me, unsigned long long t) {
    zeqkit::PyMutexGuard g(markMutex);
    auto it = marks.find(me);
    if (it == marks.end()) return false;
    auto& v = it->second;
    for (auto i = v.begin(); i != v.end(); ++i) {
        if (*i == t) {
            v.erase(i);
            if (v.empty()) marks.erase(it);
            return true;
        }
    }
    return false;
}

// ------------------------------------------------------------ API lock

namespace {

// The limit of a wait for the API lock, from the class attribute
// _LifeProxy__API_WAIT_LIMIT_SEC (its default when missing or not a number).
double ApiWaitLimit() {
    PyObject* v = nullptr;
    if (PyObject_GetOptionalAttr(refs->proxyCls.ptr(), refs->sApiWaitLimit, &v) < 0) PyErr_Clear();
    if (!v) return kApiWaitLimitS;
    const double s = v == Py_None ? kApiWaitLimitS : PyFloat_AsDouble(v);
    Py_DECREF(v);
    if (s == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return kApiWaitLimitS;
    }
    return s;
}

}  // namespace

// Waits in bounded steps that let a signal through. The holds are short (no
// call out of the proxy's reach runs under the API lock), so a wait that
// passes the limit meets a lock nobody gives back: it ends as the last
// resort, reported with VFE_00395 (the proxy's wait that gave up at its
// limit), and the operation answers as for an invalid proxy.
int TakeAPI(ProxyState* st) {
    if (Invalid(st)) return 0;
    const unsigned long me = zeqkit::ThreadKey();
    bool limited = false;
    std::chrono::steady_clock::time_point until{};
    for (;;) {
        if (st->apiLock.Acquire(me, kLockStepNS) == zeqkit::Acq::kOk) {
            if (st->IsValid()) return 1;
            st->apiLock.Release(me);  // a take after the clean-up does nothing
            return 0;
        }
        if (PyErr_Occurred()) return -1;  // the take was interrupted
        if (!st->IsValid()) return 0;
        if (PyErr_CheckSignals() < 0) return -1;
        const auto now = std::chrono::steady_clock::now();
        if (!limited) {
            limited = true;
            until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(ApiWaitLimit()));
        } else if (now >= until) {
            return refs->report.Report(true, "VFE_00395") < 0 ? -1 : 0;
        }
    }
}

void GiveAPI(ProxyState* st) { st->apiLock.Release(zeqkit::ThreadKey()); }

bool TakeOrInvalid(ProxyState* st) {
    const int t = TakeAPI(st);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// ------------------------------------------------------------ mode

namespace {

int ModeOfFlag(int flag) {
    switch (flag) {
        case kBfNormal: return kModeNormal;
        case kBfPreShutdown: return kModePreShutdown;
        case kBfShutdown: return kModeShutdown;
        default: return kModeIdle;
    }
}

// Holds the mode lock for a scope; ok() when taken.
class ModeHold {
public:
    explicit ModeHold(ProxyState* st) : m_st(st), m_me(zeqkit::ThreadKey()) {
        m_ok = m_st->modeLock.Acquire(m_me, -1) == zeqkit::Acq::kOk;
    }
    ~ModeHold() {
        if (m_ok) m_st->modeLock.Release(m_me);
    }
    ModeHold(const ModeHold&) = delete;
    ModeHold& operator=(const ModeHold&) = delete;
    bool ok() const { return m_ok; }

private:
    ProxyState* m_st;
    unsigned long m_me;
    bool m_ok = false;
};

}  // namespace

void UpdateMode(ProxyState* st, int flag) {
    if (!st->modeLive) return;
    if (flag < kBfNormal) return;
    ModeHold hold(st);
    if (!hold.ok()) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    int mm = st->modeMask.load(std::memory_order_relaxed);
    bool changed = false;
    if (flag > kBfNormal) {
        if (mm & kBfNormal) mm &= ~kBfNormal, changed = true;
        if (flag == kBfShutdown && (mm & kBfPreShutdown)) mm &= ~kBfPreShutdown, changed = true;
    }
    if (!(mm & flag)) mm |= flag, changed = true;
    if (!changed) return;
    st->modeMask.store(mm, std::memory_order_release);
    const int next = ModeOfFlag(flag);
    if (st->modeId.load(std::memory_order_relaxed) != next) st->modeId.store(next, std::memory_order_release);
    // The waits for the mode (the main service's start) end with it.
    refs->taskToolsApi->PulseLcChange();
}

// The mask is one atomic word: one load decodes it, no lock is needed.
DecodedMode DecodeMode(ProxyState* st) {
    DecodedMode d;
    if (!st->modeLive) return d;
    const int mm = st->modeMask.load(std::memory_order_acquire);
    const bool n = mm & kBfNormal, s = mm & kBfShutdown, p = mm & kBfPreShutdown;
    if (n && (p || s))
        d.bad = "VFE_00402";
    else if (!n && !p && !s && mm != 0)
        d.bad = "VFE_00403";
    else if (!n && p && s)
        d.bad = "VFE_00404";
    if (d.bad) return d;
    d.normal = n, d.pre = p, d.shutdown = s;
    return d;
}

PyObject* ModeMember(int id) { return Py_NewRef(refs->modes[id + 2]); }

PyObject* ModeOf(ProxyState* st) {
    auto member = [](int id) { return refs->modes[id + 2]; };
    if (Invalid(st)) return member(kModeIdle);
    const int dummy = MonDummy(st);
    if (dummy < 0) return nullptr;
    int id = st->modeId.load(std::memory_order_acquire);
    if (dummy) return member(id);
    // Only an idle or normal mode can turn into the cease mode, and only
    // while coordinated shutdown is on: everything else needs no lock.
    if (id != kModeIdle && id != kModeNormal) return member(id);
    const int csds = MonCsdsEnabled(st);
    if (csds < 0) return nullptr;
    if (!csds) return member(id);
    ModeHold hold(st);
    if (!hold.ok()) return PyErr_Occurred() ? nullptr : member(id);
    id = st->modeId.load(std::memory_order_acquire);
    if (id > kModeCease && id < kModePreShutdown) {
        const int on = MonCsdsEnabled(st);
        if (on < 0) return nullptr;
        if (on) st->modeId.store(id = kModeCease, std::memory_order_release);
    }
    return member(id);
}

// ------------------------------------------------------------ shutdown requests

namespace {

bool IsReq(py::handle h, PyObject* member) { return h.ptr() == member; }
long long ValueOf(py::handle h) { return h.attr(refs->sValue).cast<long long>(); }

// Whether a request (a failure counts as pre-shutdown) is a later phase than
// the monitor's. Called under the API lock; a report it calls for is left in
// *report for the caller to log once the lock is given back.
bool PhaseAhead(ProxyState* st, py::object sd, const char** report) {
    if (IsReq(sd, refs->sdFailure)) sd = py::reinterpret_borrow<py::object>(refs->sdPre);
    py::object ph = py::reinterpret_steal<py::object>(MonPhase(st));
    if (!ph) throw py::error_already_set();
    if (ph.is_none()) return true;
    if (ValueOf(sd) < ValueOf(ph)) {
        const int on = MonCsdsEnabled(st);
        if (on < 0) throw py::error_already_set();
        if (on) *report = "VFE_00995";
        return false;
    }
    return !zeqkit::Eq(sd, ph);
}

// What the screening of a request against the mode decided.
struct Screening {
    bool handOn = false;
    const char* report = nullptr;
};

// Screens a request against the decoded mode.
Screening Screen(const DecodedMode& mode, py::handle sd) {
    Screening r;
    if (!mode.ok()) {
        r.report = mode.bad;
        return r;
    }
    const bool n = mode.normal, p = mode.pre, s = mode.shutdown;
    const bool isShutdown = IsReq(sd, refs->sdShutdown), isPre = IsReq(sd, refs->sdPre);
    const bool idle = !n && !p && !s;
    bool ignore = false, bad = false;
    const bool preDueToSetupFailure = idle && isPre;
    if (n || preDueToSetupFailure) {
        bad = isShutdown;
    } else if (idle) {
        ignore = bad = true;
    } else if (IsReq(sd, refs->sdFailure)) {
        ignore = true;
    } else if (isPre) {
        // A repeated pre-shutdown: dropped in pre-shutdown mode, a bad
        // action once the shutdown is under way.
        if (p)
            ignore = true;
        else
            bad = true;
    } else if (s) {
        ignore = true;
    }
    if (ignore || bad) {
        if (bad) r.report = "VFE_00392";
        return r;
    }
    if (!preDueToSetupFailure) {
        if (n) {
            if (isShutdown) {
                r.report = "VFE_00393";
                return r;
            }
        } else if (!isShutdown) {
            r.report = "VFE_00394";
            return r;
        }
    }
    r.handOn = true;
    return r;
}

}  // namespace

// The shutdown request: screened against the mode under the API lock, then,
// with the lock given back, handed to the framework main task (whose
// processing may call back into the proxy, from this thread or another).
// A reply to a failure notification of this thread takes away the
// notification's mark (so that no missing reply is reported); it is screened
// like any other request.
py::object OnProcSDRequest(py::handle self, py::object sd, py::object cid, py::object frc, py::object atask,
                           py::object reply) {
    StateRef st = StateOf(self.ptr());
    if (!st) return py::bool_(false);
    if (zeqkit::Truth(reply)) st->PopMark(zeqkit::ThreadKey());
    if (!st.Valid()) return py::bool_(false);
    if (IsReq(sd, refs->sdFailure) && cid.is_none()) {
        refs->report(true, "VFE_00391");
        return py::bool_(false);
    }
    Screening scr;
    {
        if (!TakeOrInvalid(st.p)) return py::bool_(false);
        ApiHold hold(st.p, 1);
        scr = Screen(DecodeMode(st.p), sd);
    }
    if (scr.report) refs->report(true, scr.report);
    if (!scr.handOn) return py::bool_(false);
    // Hand-over to the framework main task, only while the monitor is a
    // placeholder or the coordinated shutdown is to be driven by the main
    // runnable (whose run has not ended before it: an ended run drives
    // nothing, and its error processing is over).
    const int dummy = MonDummy(st.p);
    if (dummy < 0) throw py::error_already_set();
    if (!dummy) {
        const int byMR = MonCsdsByMR(st.p);
        if (byMR < 0) throw py::error_already_set();
        if (!byMR || MonMainRunOver(st.p)) return py::bool_(false);
    }
    return st->coreMain.attr(refs->sProcShutdownAction)(sd, py::arg("failedCompID_") = cid,
                                                        py::arg("frcError_") = frc, py::arg("atask_") = atask);
}

bool CheckSDRequest(ProxyState* st, py::object sd) {
    if (Invalid(st)) return false;
    const char* report = nullptr;
    bool ahead = false;
    {
        if (!TakeOrInvalid(st)) return false;
        ApiHold hold(st, 1);
        ahead = PhaseAhead(st, std::move(sd), &report);
    }
    if (report) refs->report(true, report);
    return ahead;
}

// The phase step: under the API lock, the monitor's phase moves on when the
// request is a later phase, and the mode gains the request's bit. The
// monitor's phase setter runs under the lock (the monitor's own lock comes
// later in the order).
void CheckSetCurSDPhase(ProxyState* st, py::object sd) {
    if (Invalid(st)) return;
    const char* report = nullptr;
    {
        if (!TakeOrInvalid(st)) return;
        ApiHold hold(st, 1);
        if (IsReq(sd, refs->sdFailure)) sd = py::reinterpret_borrow<py::object>(refs->sdPre);
        const int flag = IsReq(sd, refs->sdPre) ? kBfPreShutdown : kBfShutdown;
        if (PhaseAhead(st, sd, &report)) st->monitor.attr(refs->sHMDivCD)(sd);
        UpdateMode(st, flag);
    }
    if (report) refs->report(true, report);
}

// The failure notification. The guard records the failure and relays it to
// the lifecycle manager with no lock of the proxy held: the manager replies
// (a shutdown request) on this thread or on any other. With coordinated
// shutdown off the notification leaves a mark on its thread that a reply on
// this thread takes away; a mark still there when the guard has answered
// true means no reply came here: reported (VFE_00385). The guard answering
// false (nothing recorded) or raising wants no reply.
// The answer is the guard's: 1 when it recorded the failure, 0 when not
// (nothing to record, or an invalid proxy), -1 with an exception set.
int NotifyLcFailureRecorded(ProxyState* st, PyObject* const* a) {
    if (Invalid(st)) return 0;
    int r = PyObject_IsInstance(a[0], refs->lcCompID.ptr());
    if (r < 0) return -1;
    if (!r) return refs->report.Report(true, "VFE_00390") < 0 ? -1 : 0;
    const int csds = MonCsdsEnabled(st);
    if (csds < 0) return -1;
    const unsigned long me = zeqkit::ThreadKey();
    unsigned long long mark = 0;
    if (!csds) mark = st->PushMark(me);
    if (Invalid(st)) {
        if (mark) st->DropMark(me, mark);
        return 0;
    }
    PyObject* argv[5] = {a[0], a[1], a[2] ? a[2] : Py_None, csds ? Py_True : Py_False};
    Ref res(PyObject_Vectorcall(st->guardSetFailure.ptr(), argv, 2, refs->kwFailure));
    const bool noReply = mark && st->DropMark(me, mark);
    if (!res) return -1;
    r = PyObject_IsTrue(res.get());
    if (r < 0) return -1;
    if (noReply && r && refs->report.Report(true, "VFE_00385") < 0) return -1;
    return r;
}

// The proxy operation: the same, answering None.
PyObject* NotifyLcFailure(ProxyState* st, PyObject* const* a) {
    return NotifyLcFailureRecorded(st, a) < 0 ? nullptr : Py_NewRef(Py_None);
}

}  // namespace lifeproxy
