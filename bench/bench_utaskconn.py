"""The user-task connection per message and per cycle, each beside its
plain-interpreter equivalent:
- _SendXMsg(msg) of a bound connection to a counting operator, beside a
  Python class doing the same checks under a threading.RLock and calling
  the operator;
- _TriggerQueueProcessing(True) to a counting operator, the same;
- _IncEuRNumber() and _isRunning (the per-cycle calls of the run driver and
  the user's run function), beside a Python counter and a property under a
  lock;
- the per-cycle cost (CPU time of the task's thread per cycle) of a user
  task with an external queue driven by the real task manager (framework
  task with the client-task runnable), beside the same task on a framework
  thread;
- the call of a task callback (_XCallback) of a one-argument function,
  beside calling the function directly;
- the run phase of an agent of a callback task (_RCTAgentBase._RcRunTask:
  detached test, cached callback, generic flag of the set, the call), beside
  a plain method that tests a flag and calls the callback. The gateway's
  XTask class comes later: the test agent's first base is a small stand-in
  with one data member, whose detached query is a plain class attribute (the
  gateway's is a native getter).

Uses the stand-ins of the tests (tests/taskharness.py): the task manager is
installed with a stand-in lifecycle proxy, and a small API connector is
published.

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_utaskconn.py [seconds]
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import benchutil as bu  # noqa: E402
import taskharness as th  # noqa: E402
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable  # noqa: E402
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex  # noqa: E402
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl  # noqa: E402
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus  # noqa: E402
from _rfw.fwssys.fwmt import xcbentry  # noqa: E402
from _rfw.fwssys.fwmt.api.rctaskdelegate import _RCTAgentBase  # noqa: E402
from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl  # noqa: E402
from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn  # noqa: E402
from _rfw.fwssys.fwmt.utask.clienttaskdefs import _EUTaskXState, _UTaskMirror  # noqa: E402
from _rfw.fwssys.fwmt.xtaskconfext import _XTaskConfExt  # noqa: E402
from zeqkitrte.api import IRCTask  # noqa: E402

N = 200_000
SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
S = _TaskStatus._EState


# ------------------------------------------------------------ doubles

class Operator:
    def __init__(self):
        self.n = 0

    def _SendMessage(self, msg_):
        self.n += 1
        return True

    def _TriggerQueueProc(self, bExtQueue_):
        self.n += 1
        return 0


class Emblem:
    isXTaskTask = True
    isEnclosingPyThread = False

    def _UpdateRuntimeIDs(self, threadUID_=None, threadNID_=None):
        pass


class Task:
    def __init__(self, op):
        self.isValid, self.sendOperator, self.taskEmblem = True, op, Emblem()
        self.dtaskName, self.dtaskUID, self.dHThrd = "Bench", 424242, threading.current_thread()
        self.dxUnit, self.isEnclosingPyThread = None, False
        self._tskState = _TaskStatus(self, _Mutex())

    @property
    def dtaskStatusID(self):
        return self._tskState._GetStateID()


class Agent:
    isAttachedToFW = True


class Msg:
    isInternalMsg = False


class PyConn:
    """The connection's checks in plain Python: a lock, the mirror link, the
    connection data, the operator called outside the lock."""

    def __init__(self, op):
        self.lock = threading.RLock()
        self.utm, self.bound, self.bM, self.op, self.normal = object(), True, True, op, True
        self.xs, self.xrn = _EUTaskXState.eUTRunning, -1

    def _SendXMsg(self, xmsg_):
        with self.lock:
            if self.utm is None:
                return False
        if not self.normal:
            return False
        if not self.bound:
            return False
        with self.lock:
            xs = self.xs
            if xs is None or xs.isUtAborting:
                return False
            if not self.bM and xmsg_.isInternalMsg:
                return False
            op = self.op
        return op._SendMessage(xmsg_)

    def _TriggerQueueProcessing(self, bExtQueue_):
        with self.lock:
            if self.utm is None:
                return 0
        if not self.normal:
            return 0
        if not self.bound:
            return -1
        with self.lock:
            if not self.bM:
                return -1
            xs = self.xs
            if xs is None or not (xs.isUtRunning or xs.isUtStopping):
                return -1
            op = self.op
        return op._TriggerQueueProc(bExtQueue_)

    def _IncEuRNumber(self):
        with self.lock:
            if self.xrn is None:
                return None
            self.xrn += 1
            return self.xrn

    @property
    def _isRunning(self):
        with self.lock:
            return self.xs is not None and self.xs.isUtRunning


def bound_connection():
    cfg = _XTaskConfExt(xtCfg_=_XTaskConfImpl())
    c = _ClientTaskConn(_UTaskMirror(Agent(), cfg, "Bench"), cfg)
    c._PcSetLifeProxy(th.LifeProxy())
    op = Operator()
    t = Task(op)
    assert c._UpdateUTD(t)
    for st in (S.ePendingRun, S.eRunning):
        t._tskState._SetGetStateID(st)
        assert c._UpdateUTD(t)
    return c, op


# ------------------------------------------------------------ rows

def per_call_ns(fn):
    return bu.per_call_ns(fn, N)


def loop(n):
    for _ in range(n):
        pass


repeat = bu.repeat


def row(name, ours, theirs, base):
    o = per_call_ns(ours) - base
    p = per_call_ns(theirs) - base
    print(f"{name:58} {o:9.1f} {p:10.1f} {o / p:7.2f}")


def cycle_cost(**settings):
    """CPU time of the task's thread per cycle (ns) of an empty cyclic user
    task run through the real task manager for SECONDS."""
    cpu = []

    def run(x):
        cpu.append(time.thread_time_ns())
        return True

    cls = th.MsgXTask if settings.get("isExternalQueueEnabled") else th.XTask
    a = th.make_user_task(cls(run=run), runPhaseFrequencyMS=1, **settings)
    assert a.Start() is True
    time.sleep(SECONDS)
    assert a.Stop() is True and a.Join(float(th.WAIT)) is True
    n = len(cpu) - 1
    return (cpu[-1] - cpu[0]) / n if n > 0 else float("nan"), n


def conn_rows():
    base = per_call_ns(loop)
    th.make_api_connector()
    try:
        c, op = bound_connection()
        pc = PyConn(Operator())
        m = Msg()

        row("_SendXMsg of a bound connection", repeat(c._SendXMsg, m), repeat(pc._SendXMsg, m), base)
        row("_TriggerQueueProcessing(True)", repeat(c._TriggerQueueProcessing, True),
            repeat(pc._TriggerQueueProcessing, True), base)

        def cycle(conn):
            inc = conn._IncEuRNumber
            return lambda: (inc(), conn._isRunning)

        row("_IncEuRNumber() and _isRunning (one call each, in a lambda)", repeat(cycle(c)), repeat(cycle(pc)), base)
        assert op.n == 2 * N  # every send and trigger reached the operator
        c.CleanUp()

        tm, _ = th.install()
        key = hash(str(_ClientTaskConn.__init__))
        _ClientTaskConn._SetPRFC(key, _TaskAdminImpl)
        try:
            q, nq = cycle_cost(isExternalQueueEnabled=True)
            t, nt = cycle_cost()
        finally:
            _ClientTaskConn._SetPRFC(key, None)
            th.uninstall(tm)
        print(f"{'cycle of a queue task (CPU ns/cycle; beside a thread task)':58} {q:9.1f} {t:10.1f} {q / t:7.2f}"
              f"   ({nq} and {nt} cycles)")
    finally:
        th.withdraw_api_connector()


class _XTask:
    """The XTask face of a callback task's agent, reduced to what the run
    phase asks."""
    __slots__ = ("__a",)
    isDetachedFromFW = False

    def __init__(self):
        self.__a = None


class FrontEnd(IRCTask):
    pass


class RcAgent(_XTask, _RCTAgentBase):
    def __init__(self, cbRun_):
        _XTask.__init__(self)
        _RCTAgentBase.__init__(self)
        fe = FrontEnd()
        cbc, _prf, mirror = _RCTAgentBase._EvaluateCtor(self, fe, cbRun_=cbRun_, rctClassName_="FrontEnd")
        self._SetUpBase(cbc, mirror, fe)


class PyRcAgent:
    """The run phase in plain Python: a flag tested, the callback called."""
    __slots__ = ("detached", "cb", "generic", "inst")

    def __init__(self, cb):
        self.detached, self.cb, self.generic, self.inst = False, cb, False, None

    def RunTask(self, *args, **kwargs):
        if self.detached:
            return None
        if self.generic:
            return self.cb(self.inst, *args, **kwargs)
        return self.cb(*args, **kwargs)


def callback_rows():
    base = per_call_ns(loop)

    def one(x):
        return x

    cb = xcbentry._XCallback(xcbentry._EXCallbackID.eProcExtMsg,
                             _CoreCallable.CreateInstance(one, methodName_=None, bWarn_=False), False)
    assert cb(5) == 5

    def ours_cb(n):
        c = cb
        for i in range(n):
            c(i)

    def py_cb(n):
        c = one
        for i in range(n):
            c(i)

    row("_XCallback call, one argument", ours_cb, py_cb, base)

    def run():
        return True

    agent, pya = RcAgent(run), PyRcAgent(run)
    assert agent._RcRunTask() is True and pya.RunTask() is True
    row("_RCTAgentBase._RcRunTask (test agent)", repeat(agent._RcRunTask), repeat(pya.RunTask), base)


def main():
    print(f"{'path':58} {'ours ns':>9} {'python ns':>10} {'ratio':>7}")
    conn_rows()
    callback_rows()


if __name__ == "__main__":
    main()
