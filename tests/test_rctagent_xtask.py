"""The API task classes the callback-task agents build on: _XTask (a facade
over the task's agent, with an instance dictionary and default phase
callbacks) and _XMainTask (its configuration made a main-task profile)."""
import importlib
import pathlib

import pytest

import utaskconn_double
from utaskconn_double import conn, rec  # noqa: F401 (fixtures)
from conftest import out_scenario, short_name
from _rfw.fwssys.assys.ifs.ifxthread import _IXTask
from _rfw.fwssys.fwcore.logging import logport
from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl
from _rfw.fwssys.fwmt.utask.clienttaskagent import _ClientTaskAgent
from _rfw.fwssys.fwmt.xtaskconfext import _XTaskConfExt
from _rfwg import apigatee
from _rfwg.apigatee import _XMainTask, _XTask
from zeqkitrte.api import EExecutionCmdID as Cmd

MEMBERS = [
    "__init__", "SetUpXTask", "RunXTask", "TearDownXTask", "ProcessExternalMessage",
    "Start", "Stop", "Cancel", "Join", "DetachFromFW",
    "isAttachedToFW", "isDetachedFromFW", "isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled",
    "isFailed", "isTerminated", "isTerminating", "isStopping", "isCanceling", "isAborting", "isSyncTask",
    "isFirstRunPhaseIteration", "taskUID", "taskName", "aliasName", "taskCompoundUID", "currentRunPhaseIterationNo",
    "GetTaskOwnedData", "SetTaskOwnedData", "SendMessage", "BroadcastMessage", "TriggerExternalQueueProcessing",
    "isErrorFree", "isFatalErrorFree", "currentError",
    "ClearCurrentError", "SetError", "SetErrorEC", "SetFatalError", "SetFatalErrorEC",
    "isMainTask", "taskConfig", "SelfCheck", "SelfCheckSleep", "ToString",
]


class Worker(_XTask):
    def RunXTask(self):
        return Cmd.CONTINUE


def test_module_and_class_shape():
    full = importlib.import_module("zeqkitrte._vexag._rfwg.apigatee")
    assert full is apigatee and importlib.import_module(short_name(full.__name__)) is apigatee
    assert _XTask.__bases__ == (_IXTask,) and _XTask.__slots__ == ("__a", "__dict__", "__weakref__")
    assert [n for n in _XTask.__dict__ if n in MEMBERS] == MEMBERS
    assert _XMainTask.__bases__ == (_XTask,) and _XMainTask.__slots__ == ()
    assert [n for n in _XMainTask.__dict__ if not n.startswith("__") or n == "__init__"] == ["__init__"]

    class Slotted:
        __slots__ = ()

    # the agents combine the task classes with a second base without layout
    # of its own; their objects carry an attribute dictionary in which an
    # attribute can shadow a method of the class
    for base in (_XTask, _XMainTask):
        C = type("C", (base, Slotted), {"__slots__": ()})
        c = C.__new__(C)
        c.a = 1
        c.RunXTask = None
        assert c.a == 1 and c.RunXTask is None and C.RunXTask is _XTask.RunXTask


DEFAULTS = [
    ("SetUpXTask", (1, "x"), "Default impl of the setup phase, nothig to do, continue with run phase.", Cmd.CONTINUE),
    ("RunXTask", (), "Default impl of the run phase, nothig to do, continue with teardown phase (if configured).",
     Cmd.STOP),
    ("RunXTask", (1, 2, 3), "Default impl of the run phase, nothig to do, continue with teardown phase "
     "(if configured).", Cmd.STOP),
    ("TearDownXTask", (), "Default impl of the tear down phase, nothig to do.", Cmd.STOP),
    ("ProcessExternalMessage", (object(),),
     "Default impl of the callback for processing of external messages, nothig to do.", Cmd.STOP),
]


@pytest.mark.parametrize("name, args, text, cmd", DEFAULTS)
def test_default_phase_callbacks_warn_at_each_call(monkeypatch, name, args, text, cmd):
    seen = []
    monkeypatch.setattr(logport, "_LogWarning", lambda msg_: seen.append(msg_))
    task = _XTask.__new__(_XTask)  # the defaults need no agent
    assert getattr(task, name)(*args) is cmd
    assert getattr(task, name)(*args) is cmd
    assert seen == [text, text]


class MainWorker(_XMainTask):
    def RunXTask(self):
        return Cmd.STOP


@pytest.mark.parametrize("cls", [Worker, MainWorker])
def test_default_callbacks_are_known_by_their_defining_class(cls):
    """The user task tells a default callback by the class that defines it,
    through whichever task class it is reached."""
    task = cls.__new__(cls)
    owners = [getattr(task, n).__qualname__.split(".")[0]
              for n in ("SetUpXTask", "RunXTask", "TearDownXTask", "ProcessExternalMessage")]
    assert owners == ["XTask", cls.__name__, "XTask", "XTask"]
    from _rfw.fwssys.fwmt.utask.clienttask import _ClientTask
    default = _ClientTask._ClientTask__IsDefaultCallback
    assert [default(getattr(task, n)) for n in ("SetUpXTask", "RunXTask", "TearDownXTask")] == [True, False, True]


@pytest.mark.parametrize("name, args, kwargs", [
    ("SetUpXTask", (), {"k": 1}), ("RunXTask", (), {"k": 1}), ("TearDownXTask", (1,), {}),
    ("ProcessExternalMessage", (), {}), ("ProcessExternalMessage", (1, 2), {}),
])
def test_default_phase_callbacks_binding(monkeypatch, name, args, kwargs):
    seen = []
    monkeypatch.setattr(logport, "_LogWarning", lambda msg_: seen.append(msg_))
    with pytest.raises(TypeError):
        getattr(_XTask.__new__(_XTask), name)(*args, **kwargs)
    assert seen == []


def test_task_is_a_facade_over_its_agent(conn, rec):
    cfg = _XTaskConfImpl()
    t = Worker(taskConfig_=cfg)
    agent = t._XTask__a
    assert type(agent) is _ClientTaskAgent and agent._xtInst is t
    assert t.isAttachedToFW is True and t.isDetachedFromFW is False and rec == []
    c = conn.made[-1]
    assert t.taskConfig is c.prf and t.taskUID == agent.taskUID and t.taskName == agent.taskName
    assert t.ToString() == agent.ToString() and t.isMainTask is False
    c.answers["_StartUTask"] = True
    assert t.Start(1, 2, k=3) is True
    assert c.calls[-1][0] == "_StartUTask"
    c.answers["_JoinUTask"] = True
    assert t.Join(0.5) is True and c.calls[-1] == ("_JoinUTask", (0.5,), {})
    c.answers["_StopUTask"] = True
    assert t.Stop() is True and c.calls[-1] == ("_StopUTask", (), {"bCancel_": False, "bCleanupDriver_": True})
    # a repeated __init__ never replaces the agent of a live task
    t.__init__(taskConfig_=_XTaskConfImpl())
    assert t._XTask__a is agent and len(conn.made) == 1


def test_refused_task_answers_the_agents_fallbacks(conn, rec):
    t = _XTask(taskConfig_=_XTaskConfImpl())  # no run phase callback of its own: refused
    assert [r[0] for r in rec] == ["UE_00173"]  # its run callback is the default one
    assert t.isAttachedToFW is False and t.isDetachedFromFW is True
    assert (t.taskUID, t.currentRunPhaseIterationNo, t.currentError) == (None, -1, None)
    assert (t.Start(), t.Join(), t.SendMessage(object()), t.TriggerExternalQueueProcessing()) == (False, False, 0, -1)
    assert t.ToString() == "" and t.SetError("m") is None and t.DetachFromFW() is None


MAIN_PRELUDE = f"""
import json, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import utaskconn_double
from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl
from _rfw.fwssys.fwmt.utask.clienttaskagent import _ClientTaskAgent
from _rfw.fwssys.fwmt.xtaskconfext import _XTaskConfExt
from _rfwg.apigatee import _XMainTask
from zeqkitrte.api import EExecutionCmdID as Cmd
OUT = {{}}
class M(_XMainTask):
    def RunXTask(self):
        return Cmd.STOP
seen = []
orig = _ClientTaskAgent.__init__
_ClientTaskAgent.__init__ = lambda self, x, c: (seen.append(c), orig(self, x, c))[1]
def profile(c):
    return dict(ext=isinstance(c, _XTaskConfExt), valid=bool(c.isValid), main=bool(c.isMainTask),
                sync=bool(c.isSyncTask), freq=c.runPhaseFrequencyMS)
"""

# (how the configuration is made, what the main task hands to its agent)
MAIN_CASES = [
    ("tc = None",
     dict(same=False, ext=True, valid=True, main=True, sync=True, freq=0)),
    ("tc = _XTaskConfImpl(); tc.runPhaseFrequencyMS = 250",
     dict(same=False, ext=True, valid=True, main=True, sync=False, freq=250)),
    ("tc = _XTaskConfExt(); tc.runPhaseFrequencyMS = 250",
     dict(same=True, ext=True, valid=True, main=True, sync=False, freq=250)),
    ("tc = _XTaskConfExt(bMainXT_=True)",
     dict(same=True, ext=True, valid=True, main=True, sync=False, freq=100)),
    ("tc = _XTaskConfExt(); tc.runPhaseFrequencyMS = -1",  # refused value: the profile is invalid
     dict(same=True, ext=True, valid=False, main=False)),
]


@pytest.mark.parametrize("make, expected", MAIN_CASES)
def test_main_task_configuration(make, expected):
    out = out_scenario(MAIN_PRELUDE, f"""
{make}
with utaskconn_double.planted() as conn:
    t = M(taskConfig_=tc)
    c = seen[-1]
    OUT.update(same=c is tc, **profile(c))
    if not c.isValid:
        OUT = {{k: OUT[k] for k in ("same", "ext", "valid", "main")}}
    OUT["taskMain"] = t.isMainTask
""")
    assert out.pop("taskMain") is (expected["valid"])
    assert out == expected


def test_main_task_hands_other_values_on():
    out = out_scenario(MAIN_PRELUDE, """
junk = object()
with utaskconn_double.planted() as conn:
    t = M(taskConfig_=junk)
    OUT.update(same=seen[-1] is junk, attached=t.isAttachedToFW)
""")
    assert out == {"same": True, "attached": False}
