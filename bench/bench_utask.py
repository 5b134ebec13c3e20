"""Cost of the user-task state queries the front-end asks every cycle from
the run function (isRunning, currentRunPhaseIterationNo): the agent's
property through the user task to its connection, beside a chain of three
plain interpreter properties answering the same.

The connection module comes later; until then the connection is the
stand-in of the tests (tests/utaskconn_double.py), whose queries are plain
interpreter properties themselves.

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_utask.py
"""
import time

import utaskconn_double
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


def per_read_ns(fn):
    t = time.perf_counter()
    fn(N)
    return (time.perf_counter() - t) / N * 1e9


def loop(n):
    for _ in range(n):
        pass


def main():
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

        base = per_read_ns(loop)
        print(f"{'query':38} {'ours ns':>9} {'python ns':>10} {'ratio':>7}")
        for name, ours, theirs in (("agent.isRunning", ours_running, py_running),
                                   ("agent.currentRunPhaseIterationNo", ours_iter, py_iter)):
            o = per_read_ns(ours) - base
            p = per_read_ns(theirs) - base
            print(f"{name:38} {o:9.1f} {p:10.1f} {o / p:7.2f}")


if __name__ == "__main__":
    main()
