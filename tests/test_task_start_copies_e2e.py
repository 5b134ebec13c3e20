"""A task's monitor record takes copies of the task's emblem and execution
sheet on the task's own thread when it starts. Those copies are made past
the class call while each class keeps its own __new__ and __init__; a member
replaced on its class is called for the copy instead, and the task still
starts, cycles and ends cleanly."""
import pytest

from conftest import out_scenario

SCENARIO = r"""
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
t.Stop()
OUT["joined"] = t.Join(10)
zk.StopZeqFW()
OUT["fw_joined"] = zk.JoinZeqFW()
OUT["free"] = zk.IsLcFailureFree()
"""

REPLACED = [
    ("_rfw.fwssys.fwcore.ipc.tsk.taskemblem", "_TaskEmblem", "__init__"),
    ("_rfw.fwssys.fwcore.ipc.tsk.taskemblem", "_TaskEmblem", "__new__"),
    # (the sheet's own __new__ cannot be wrapped: the interpreter refuses to
    # call it for a class whose __new__ was replaced)
    ("_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet", "__init__"),
]


@pytest.mark.parametrize("module,cls,name", REPLACED, ids=[f"{c}.{n}" for _, c, n in REPLACED])
def test_a_replaced_constructor_makes_the_copies_of_a_starting_task(module, cls, name):
    prelude = f"MODULE, CLASS, NAME = {module!r}, {cls!r}, {name!r}\n"
    out = out_scenario(prelude, SCENARIO, timeout=120)
    assert out["cycles"] >= 3, out
    assert out["calls"] >= 1 and out["on_task_thread"], out
    assert out["joined"] and out["fw_joined"] and out["free"], out
