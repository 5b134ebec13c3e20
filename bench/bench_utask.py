"""Per-message and per-cycle reads of the user-task path, each beside its
plain-interpreter equivalent:
- the API access point's connection test while no connector is published,
  beside a class attribute tested for None;
- the access point's connection test and current-task look-up with a
  published connector, beside a class doing the same under a threading.RLock;
- the user-task state queries the front-end asks every cycle from the run
  function (isRunning, currentRunPhaseIterationNo): the agent's property
  through the user task to its connection, beside a chain of three plain
  interpreter properties answering the same;
- a task profile's run-phase frequency, beside a property over an object.

The connection module comes later; until then the connection is the
stand-in of the tests (tests/utaskconn_double.py), whose queries are plain
interpreter properties themselves.

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_utask.py
"""
import threading
import time

import utaskconn_double
from _rfw.fwssys.fwctrl.coreapiconn import _CoreApiConnector
from _rfw.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP
from _rfw.fwssys.fwcore.ipc.ipcp.lockresb import _NativeRLock
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl
from _rfw.fwssys.fwmt.utask.clienttaskagent import _ClientTaskAgent
from _rfw.fwssys.fwmt.utask.clienttaskdefs import _EUTaskXState

N = 300_000


class _XTask:
    def RunXTask(self): pass


class Worker(_XTask):
    def RunXTask(self): return True


class PyConn:
    __slots__ = ("state", "iterNo")

    def __init__(self):
        self.state, self.iterNo = _EUTaskXState.eUTRunning, 3

    @property
    def _isRunning(self):
        return self.state is not None and self.state.isUtRunning

    @property
    def _curRunPhaseIterationNo(self):
        return self.iterNo


class PyUTask:
    __slots__ = ("conn",)

    def __init__(self, conn):
        self.conn = conn

    @property
    def _isRunning(self):
        return self.conn._isRunning

    @property
    def _curRunPhaseIterationNo(self):
        n = self.conn._curRunPhaseIterationNo
        return -1 if n is None else n


class PyAgent:
    __slots__ = ("ut",)

    def __init__(self, ut):
        self.ut = ut

    @property
    def isRunning(self):
        return False if self.ut is None else self.ut._isRunning

    @property
    def currentRunPhaseIterationNo(self):
        return -1 if self.ut is None else self.ut._curRunPhaseIterationNo


class TrivialConn(_CoreApiConnector):
    """A connector with the operations the rows ask answering at once."""

    def __init__(self):
        super().__init__(4711)
        self.cur = (object(), None)

    def _IsLcErrorFree(self): return True
    def _IsXTaskRunning(self, xtUID_): return False
    def _GetLcFailure(self): return None
    def _GetXTask(self, xtUID_=0): return None
    def _GetCurXTask(self, bRcTask_=False): return self.cur
    def _GetCurRcTask(self): return None
    def _StopFW(self): return False
    def _JoinFW(self): return False
    def _JoinTasks(self, tasks_=None, timeout_=None): return (0, None)
    def _JoinProcesses(self, procs_=None, timeout_=None): return (0, None)
    def _TerminateProcesses(self, procs_=None): return 0


class PyAP:
    """The access point in plain Python: a lock copied once, taken only to copy
    the connector, the connector asked outside it."""
    lock = None
    conn = None

    @staticmethod
    def IsConnected():
        lck = PyAP.lock
        if lck is None:
            return False
        with lck:
            c = PyAP.conn
        return c is not None and c.available

    @staticmethod
    def GetCurXTask():
        lck = PyAP.lock
        if lck is None:
            return None
        with lck:
            c = PyAP.conn
        return None if c is None else c.GetCurXTask()


class PyConnector:
    available = True

    def __init__(self):
        self.cur = (object(), None)

    def GetCurXTask(self):
        return self.cur[0]


class PyProfile:
    __slots__ = ("freq",)

    def __init__(self):
        self.freq = 200

    @property
    def runPhaseFrequencyMS(self):
        return self.freq


def per_read_ns(fn):
    t = time.perf_counter()
    fn(N)
    return (time.perf_counter() - t) / N * 1e9


def loop(n):
    for _ in range(n):
        pass


def row(name, ours, theirs, base):
    o = per_read_ns(ours) - base
    p = per_read_ns(theirs) - base
    print(f"{name:52} {o:9.1f} {p:10.1f} {o / p:7.2f}")


def access_point_rows(base):
    _CoreApiConnectorAP._DepInjection(_EDepInjCmd.eInject)
    assert _CoreApiConnectorAP._APIsCoreApiConnected() is False

    class Holder:
        conn = None

    def ours_disc(n):
        f = _CoreApiConnectorAP._APIsCoreApiConnected
        for _ in range(n):
            f()

    def py_disc(n):
        h = Holder
        for _ in range(n):
            h.conn is not None

    row("access point connected? (none published)", ours_disc, py_disc, base)

    for lock_name, lock in (("_NativeRLock", _NativeRLock), ("threading.RLock", threading.RLock)):
        conn = TrivialConn()
        conn._FwCNSetFwApiLock(lock())
        conn._FwCNPublishCoreApiConnector()
        PyAP.lock, PyAP.conn = threading.RLock(), PyConnector()
        assert _CoreApiConnectorAP._APIsCoreApiConnected() and PyAP.IsConnected()
        assert _CoreApiConnectorAP._APGetCurXTask() is conn.cur[0]

        def ours_conn(n):
            f, g = _CoreApiConnectorAP._APIsCoreApiConnected, _CoreApiConnectorAP._APGetCurXTask
            for _ in range(n):
                f()
                g()

        def py_conn(n):
            f, g = PyAP.IsConnected, PyAP.GetCurXTask
            for _ in range(n):
                f()
                g()

        row(f"connected? + current task (published, {lock_name})", ours_conn, py_conn, base)
        conn._FwCNPublishCoreApiConnector(bDisconnect_=True)
        conn.CleanUpByOwnerRequest(4711)
    _CoreApiConnectorAP._DepInjection(_EDepInjCmd.eInject)


def profile_row(base):
    cfg, py = _XTaskConfImpl(), PyProfile()
    cfg.runPhaseFrequencyMS = 200
    assert cfg.runPhaseFrequencyMS == py.runPhaseFrequencyMS

    def ours(n):
        c = cfg
        for _ in range(n):
            c.runPhaseFrequencyMS

    def theirs(n):
        c = py
        for _ in range(n):
            c.runPhaseFrequencyMS

    row("profile runPhaseFrequencyMS", ours, theirs, base)


def main():
    base = per_read_ns(loop)
    print(f"{'read':52} {'ours ns':>9} {'python ns':>10} {'ratio':>7}")
    access_point_rows(base)
    with utaskconn_double.planted() as mod:
        agent = _ClientTaskAgent(Worker(), _XTaskConfImpl())
        assert agent.isAttachedToFW
        conn = mod.made[0]
        conn.state, conn.iterNo = _EUTaskXState.eUTRunning, 3
        py = PyAgent(PyUTask(PyConn()))
        assert (agent.isRunning, agent.currentRunPhaseIterationNo) == (py.isRunning, py.currentRunPhaseIterationNo)

        def ours_running(n):
            a = agent
            for _ in range(n):
                a.isRunning

        def py_running(n):
            a = py
            for _ in range(n):
                a.isRunning

        def ours_iter(n):
            a = agent
            for _ in range(n):
                a.currentRunPhaseIterationNo

        def py_iter(n):
            a = py
            for _ in range(n):
                a.currentRunPhaseIterationNo

        for name, ours, theirs in (("agent.isRunning", ours_running, py_running),
                                   ("agent.currentRunPhaseIterationNo", ours_iter, py_iter)):
            row(name, ours, theirs, base)
    profile_row(base)


if __name__ == "__main__":
    main()
