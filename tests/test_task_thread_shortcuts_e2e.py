"""The shortcuts a task's own thread takes past the members of a few classes,
each while its class keeps the member it had: a member replaced on its class
is called instead, and the task still starts, cycles and ends cleanly.

- When a task starts, its monitor record takes copies of the task's emblem
  and execution sheet on the task's own thread; the copies are made past the
  class call while each class keeps its own __new__ and __init__.
- The run cycle answers a few members of the task's framework thread
  natively while the thread's class keeps the abstract task's own (a member
  replaced before the start)."""
import pytest

from conftest import out_scenario

# The end of each scenario: the task t stopped and joined, the framework
# stopped and joined, and whether the lifecycle stayed free of failures.
END = r"""
t.Stop()
OUT["joined"] = t.Join(10)
zk.StopZeqFW()
OUT["fw_joined"] = zk.JoinZeqFW()
OUT["free"] = zk.IsLcFailureFree()
"""


def run(prelude, scenario):
    out = out_scenario(prelude, scenario + END, timeout=120)
    assert out["joined"] and out["fw_joined"] and out["free"], out
    return out


# ------------------------------------------------- copies at the start

COPIES = r"""
import importlib, json, threading, time
import zeqkitrte.api as zk

cls = getattr(importlib.import_module(MODULE), CLASS)
calls = []
orig = getattr(cls, NAME)
if NAME == "__init__":
    def init(self, *a, _o=orig, **k):
        if k.get("cloneBy_") is not None: calls.append(threading.get_ident())
        _o(self, *a, **k)
    cls.__init__ = init
else:
    def new(c, *a, _o=orig, **k):
        if k.get("cloneBy_") is not None: calls.append(threading.get_ident())
        return _o(c)
    cls.__new__ = staticmethod(new)

class T(zk.XTask):
    def __init__(s):
        c = zk.XTaskConfig(); c.aliasName = "T"; c.runPhaseFrequencyMS = 5
        super().__init__(taskConfig_=c); s.idents = set()
    def RunXTask(s, *a, **k):
        s.idents.add(threading.get_ident())
        return zk.EExecutionCmdID.CONTINUE

OUT = {}
zk.StartZeqFW()
t = T()
before = len(calls)
t.Start()
end = time.monotonic() + 30
while t.currentRunPhaseIterationNo < 3 and time.monotonic() < end: time.sleep(0.01)
OUT["cycles"] = t.currentRunPhaseIterationNo
OUT["calls"] = len(calls) - before
OUT["on_task_thread"] = bool(calls) and calls[-1] in t.idents
"""

CONSTRUCTORS = [
    ("_rfw.fwssys.fwcore.ipc.tsk.taskemblem", "_TaskEmblem", "__init__"),
    ("_rfw.fwssys.fwcore.ipc.tsk.taskemblem", "_TaskEmblem", "__new__"),
    # (the sheet's own __new__ cannot be wrapped: the interpreter refuses to
    # call it for a class whose __new__ was replaced)
    ("_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet", "__init__"),
]


@pytest.mark.parametrize("module,cls,name", CONSTRUCTORS, ids=[f"{c}.{n}" for _, c, n in CONSTRUCTORS])
def test_a_replaced_constructor_makes_the_copies_of_a_starting_task(module, cls, name):
    out = run(f"MODULE, CLASS, NAME = {module!r}, {cls!r}, {name!r}\n", COPIES)
    assert out["cycles"] >= 3, out
    assert out["calls"] >= 1 and out["on_task_thread"], out


# ------------------------------------------------------- the run cycle

CYCLE = r"""
import json, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread

calls = [0]
LOCK = threading.Lock()  # the threads count at once: no lost increment
orig = getattr(_CoreThread, NAME)
if KIND == "property":
    def get(self, _o=orig):
        with LOCK: calls[0] += 1
        return _o.__get__(self, type(self))
    setattr(_CoreThread, NAME, property(get))
else:
    def method(self, *a, _o=orig, **k):
        with LOCK: calls[0] += 1
        return _o(self, *a, **k)
    setattr(_CoreThread, NAME, method)

class T(zk.XTask):
    def __init__(s):
        c = zk.XTaskConfig(); c.aliasName = "T"; c.runPhaseFrequencyMS = 2
        super().__init__(taskConfig_=c); s.n = 0
    def RunXTask(s, *a, **k):
        s.n += 1
        return zk.EExecutionCmdID.CONTINUE

OUT = {}
zk.StartZeqFW()
t = T()
t.Start()
end = time.monotonic() + 30
while t.n < 20 and time.monotonic() < end: time.sleep(0.01)
c0, n0 = calls[0], t.n
while t.n < n0 + 20 and time.monotonic() < end: time.sleep(0.01)
OUT["cycles"] = t.n - n0
OUT["calls"] = calls[0] - c0
"""

# (name, kind, calls per cycle at least)
THREAD_MEMBERS = [
    ("_selfCheckResult", "property", 2),   # after the run callback and in each evaluation
    ("_SetTaskXPhase", "method", 2),       # around the run callback
    ("_IncEuRNumber", "method", 1),        # the run number of each cycle
    ("isAborting", "property", 1),         # the abort test of the error processing after the run callback
    ("isRunning", "property", 1),          # the fault handler's answer of the thread's command
    ("taskError", "property", 1),          # the error cleared before each run callback
]


@pytest.mark.parametrize("name,kind,per_cycle", THREAD_MEMBERS, ids=[n for n, _, _ in THREAD_MEMBERS])
def test_a_member_replaced_on_the_thread_class_is_called_at_every_cycle(name, kind, per_cycle):
    out = run(f"NAME, KIND = {name!r}, {kind!r}\n", CYCLE)
    assert out["cycles"] >= 20, out
    # the counts are read while the task cycles: one cycle may be counted half
    assert out["calls"] >= per_cycle * (out["cycles"] - 1), out


# ------------------------------------------- the connection's run number

CONN = r"""
import json, threading
import zeqkitrte.api as zk
from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn

calls = [0]  # counted on the task's own thread only
if REPLACED:
    orig = _ClientTaskConn._IncEuRNumber
    def inc(self, _o=orig):
        calls[0] += 1
        return _o(self)
    _ClientTaskConn._IncEuRNumber = inc

class Counted(zk.XTask):
    # notes the run number it sees in each of its first 20 cycles
    def __init__(s):
        cfg = zk.XTaskConfig(); cfg.aliasName = "Counted"; cfg.runPhaseFrequencyMS = 2
        super().__init__(taskConfig_=cfg); s.seen = []; s.noted = threading.Event()
    def RunXTask(s, *a, **k):
        if len(s.seen) < 20:
            s.seen.append(s.currentRunPhaseIterationNo)
            if len(s.seen) == 20: s.noted.set()
        return zk.EExecutionCmdID.CONTINUE

OUT = {}
zk.StartZeqFW()
t = Counted()
t.Start()
OUT["noted"] = t.noted.wait(30)
OUT["seen"] = list(t.seen)
OUT["calls"] = calls[0]  # read after the 20th cycle: at least one call for each
"""


@pytest.mark.parametrize("replaced", [False, True], ids=["own", "replaced"])
def test_each_cycle_counts_the_run_number_of_the_connection_once(replaced):
    out = run(f"REPLACED = {replaced!r}\n", CONN)
    # the task sees the number of the cycle it runs in, counted from 0
    assert out["noted"] and out["seen"] == list(range(20)), out
    if replaced:
        assert out["calls"] >= 20, out
    else:
        assert out["calls"] == 0, out
