"""The framework queue in its users: the task profile makes real queues for
a runnable that provides message queues, and a framework task created and
started through the task manager takes the messages its senders push into
its external queue and processes every one."""
import threading

import pytest

import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
from _rfw.fwssys.assys import svcsshare as ss
from _rfw.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile as P
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
import _rfw.fwssys.fwcore.ipc.tsk.tasktools as tt
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwmsg.disp.corequeue import _CoreQueue as Q

import rbldoubles as d
from rbldoubles import dispatcher_attrs, reports  # noqa: F401  (fixtures)
import taskharness as th

BLOCK, SIZE = P._ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE, P._ATTR_KEY_EXTERNAL_QUEUE_SIZE
WAIT = _Timeout(30_000_000_000)


def rbl(apis):
    bodies = {"R": ("_RunExecutable", lambda self: True),
              "XM": ("_ProcessExternalMsg", lambda self, msg_, callback_=None: True),
              "IM": ("_ProcessInternalMsg", lambda self, msg_, callback_=None: True)}
    return type("Rbl", (rc._AbsRunnable,), {bodies[a][0]: bodies[a][1] for a in apis.split()})()


def form(q):
    return None if q is None else (q.capacity, q.isBlockingOnQueueSize)


@pytest.mark.parametrize("apis,attrs,want", [
    ("R XM IM", {}, ((0, False), (0, False))),
    ("R XM", {BLOCK: True}, (None, (200, True))),
    ("R XM", {BLOCK: True, SIZE: 50}, (None, (50, True))),
    ("R XM", {SIZE: 20}, (None, (20, False))),
    ("R IM", {}, ((0, False), None)),
])
def test_profile_gives_the_runnable_real_queues(apis, attrs, want):
    r = rbl(apis)
    p = P(rbl_=r, tpAttrs_=attrs)
    iq, xq = p.internalQueue, p.externalQueue
    assert p.isValid and r._isAttachedToFW and r._iqueue is iq and r._xqueue is xq
    assert all(type(q) is Q for q in (iq, xq) if q is not None)
    assert (form(iq), form(xq)) == want
    p.CleanUp()
    assert all(q.capacity is None and q.PushNowait(1) is False for q in (iq, xq) if q is not None)
    r.CleanUp()


def test_profile_takes_a_ready_made_queue_over():
    given = Q.CreateInstance(maxSize_=7)
    r = rbl("R XM")
    p = P(rbl_=r, tpAttrs_={P._ATTR_KEY_EXT_QUEUE: given})
    assert p.isValid and p.externalQueue is given and r._xqueue is given
    p.CleanUp()
    assert given.capacity is None
    r.CleanUp()


class Sink(rc._AbsRunnable):
    """Records the unique ids of the external messages it processes."""

    def __init__(self, expected):
        rc._AbsRunnable.__init__(self)
        self.seen, self.expected = [], expected
        self.done = threading.Event()
        self._xcard.runPhaseFreqMS = 2

    def _ProcessExternalMsg(self, msg_, callback_=None):
        self.seen.append(msg_.uniqueID)
        if len(self.seen) >= self.expected:
            self.done.set()
        return True


@pytest.fixture
def task_manager(dispatcher_attrs):
    rc._AbsRunnable._ARBackLogLine._FwDispInst = d.Dispatcher()
    tm, _ = th.install()
    yield tm
    th.uninstall(tm)


@pytest.mark.parametrize("attrs", [{}, {BLOCK: True, SIZE: 16}])
def test_framework_task_processes_every_message_of_several_senders(task_manager, monkeypatch, attrs):
    senders, per = 4, 1500
    r = Sink(senders * per)
    t = _TaskManager._theTMgrImpl._CreateTask(rbl_=r, tpAttrs_=attrs, bStart_=True)
    assert t is not None and type(r._xqueue) is Q and r._xqueue.isBlockingOnQueueSize is bool(attrs)
    # The runnable reaches its queue natively: the per-message members are
    # never looked up.
    def boom(*a, **k):
        raise AssertionError("looked up")
    for n in ("PushNowait", "PopNowait", "PopBlockingQueue"):
        monkeypatch.setattr(Q, n, boom)
    for n in ("qsize", "capacity"):
        monkeypatch.setattr(Q, n, property(boom))
    refused = []

    def send(k):
        n = 0
        for i in range(per):
            m = d.Message(uid=k * 100_000 + i + 1)
            while r._PushMessage(m, b"d") is not d.X_CONTINUE:  # a bounded queue may be full
                n += 1
                threading.Event().wait(0.001)
        refused.append(n)

    ts = [threading.Thread(target=send, args=(k,)) for k in range(senders)]
    for x in ts:
        x.start()
    for x in ts:
        x.join(60)
    try:
        assert not any(x.is_alive() for x in ts)
        assert r.done.wait(60), len(r.seen)
        assert sorted(r.seen) == sorted(k * 100_000 + i + 1 for k in range(senders) for i in range(per))
        for k in range(senders):
            mine = [u for u in r.seen if u // 100_000 == k]
            assert mine == sorted(mine), "a sender's order was not kept"
        if not attrs:
            assert refused == [0] * senders  # an unbounded queue refuses nothing
    finally:
        assert t.StopTask() is not None and t.JoinTask(timeout_=WAIT) is True


def test_push_warns_only_for_a_full_bounded_queue(reports, dispatcher_attrs):
    rc._AbsRunnable._ARBackLogLine._FwDispInst = d.Dispatcher()
    full = Q.CreateInstance(maxSize_=2)
    r = Sink(0)
    d.bind(r, xq=full)
    x = d.X_CONTINUE
    assert [r._PushMessage(d.Message(uid=u), b"d") is x for u in (1, 2, 3)] == [True, True, False]
    warned = [c for c in reports if c[0] == "_LogWarning"]
    assert len(warned) == 1 and "3" in warned[0][1][0]
    # An unbounded queue that refuses (a coordinated shutdown) warns nothing.
    class Holder:
        def _HMLZAC(self):
            return True
    open_ = Q.CreateInstance()
    r2 = Sink(0)
    d.bind(r2, xq=open_)
    saved = ss._HMDivCF()
    ss._SvcSShare._HMDivCG(Holder())
    try:
        assert r2._PushMessage(d.Message(uid=9), b"d") is not x
    finally:
        ss._SvcSShare._HMDivCG(saved)
    assert [c for c in reports if c[0] == "_LogWarning"] == warned
    for q in (full, open_):
        q.CleanUp()


class Rebuilding(d.Dispatcher):
    """Keeps every message it rebuilds for a back-log line."""

    def __init__(self):
        super().__init__()
        self.built = []

    def _DeserializeMsg(self, *args, **kwargs):
        m = super()._DeserializeMsg(*args, **kwargs)
        self.built.append(m)
        return m


@pytest.mark.parametrize("hook", ["kept", "replaced"])
def test_every_processed_line_is_cleaned_up_once(task_manager, monkeypatch, hook):
    """The line of every processed message is cleaned up exactly once: its
    message released once; a clean-up hook replaced on the line class is the
    one that runs."""
    disp = Rebuilding()
    monkeypatch.setattr(rc._AbsRunnable._ARBackLogLine, "_FwDispInst", disp)
    L = rc._AbsRunnable._ARBackLogLine
    hooked = []
    if hook == "replaced":
        own = L._CleanUp

        def counting(self):
            hooked.append(self._msgUID)
            return own(self)
        monkeypatch.setattr(L, "_CleanUp", counting)
    n = 300
    r = Sink(n)
    t = _TaskManager._theTMgrImpl._CreateTask(rbl_=r, tpAttrs_={}, bStart_=True)
    assert t is not None
    try:
        for i in range(n):
            assert r._PushMessage(d.Message(uid=i + 1), b"d") is d.X_CONTINUE
        assert r.done.wait(60), len(r.seen)
    finally:
        assert t.StopTask() is not None and t.JoinTask(timeout_=WAIT) is True
    assert sorted(r.seen) == list(range(1, n + 1))
    assert len(disp.built) == n and all(m.cleaned == 1 for m in disp.built)
    assert sorted(hooked) == (list(range(1, n + 1)) if hook == "replaced" else [])


class LatePusher(rc._AbsRunnable):
    """A user task's runnable that pushes into its own external queue once
    its run is done, after the count of what it left unprocessed."""

    def __init__(self):
        rc._AbsRunnable.__init__(self, rblType_=tt._ERblType.eXTaskRbl, utaskConn_=th.Conn(th.Agent(th.TaskConfig(xq=True, freqMS=2))))
        self.late, self.done = [], threading.Event()

    def _RunExecutable(self):
        return True

    def _ProcessExternalMsg(self, msg_, callback_=None):
        return True

    def _OnRunProgressNotification(self, eRunProgressID_):
        if eRunProgressID_ is tt._ERunProgressID.eRunDone:
            self.late.append(self._xqueue.PushNowait(d.Message(uid=1)))
            self.done.set()


def test_a_push_after_the_run_end_count_is_refused(task_manager):
    """A push that lands after the end of a user task's run has counted its
    external queue is refused, never left in a queue nobody empties."""
    r = LatePusher()
    assert not r._isInvalid
    t = _TaskManager._theTMgrImpl._CreateTask(rbl_=r, tpAttrs_={}, bStart_=True)
    assert t is not None
    try:
        threading.Event().wait(0.05)
    finally:
        assert t.StopTask() is not None and t.JoinTask(timeout_=WAIT) is True
    assert r.done.wait(30) and r.late == [False]
