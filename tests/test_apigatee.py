"""The API task classes (_XTask, _XMainTask) as facades over the task's agent:
the agent in the class's one slot, the default configuration, the answers of
a task without agent or user task, the arguments handed to the agent, the
main task's configuration, and the state properties of a real user task read
from several threads while it runs and ends."""
import pathlib

import pytest

from conftest import out_scenario
from utaskconn_double import conn, rec  # noqa: F401 (fixtures: the connection double planted, reports)
from _rfw.fwssys.assys.ifs.ifxthread import _IXTask
from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl
from _rfw.fwssys.fwmt.utask.clienttaskagent import _ClientTaskAgent
from _rfw.fwssys.fwmt.xtaskconfext import _XTaskConfExt
from _rfwg import apigatee
from _rfwg.apigatee import _XMainTask, _XTask, _XTaskConfig
from zeqkitrte.api import EExecutionCmdID as Cmd
from zeqkitrte.api import EXmsgPredefinedID as Mid

PROPS = ["isAttachedToFW", "isDetachedFromFW", "isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled",
         "isFailed", "isTerminated", "isTerminating", "isStopping", "isCanceling", "isAborting", "isSyncTask",
         "isFirstRunPhaseIteration", "taskUID", "taskName", "aliasName", "taskCompoundUID",
         "currentRunPhaseIterationNo", "isErrorFree", "isFatalErrorFree", "currentError", "isMainTask", "taskConfig"]


class RecAgent:
    """A recording agent: each operation notes (name, args, kwargs) and
    answers ("ans", name); each property answers ("prop", name)."""
    made = []

    def __init__(self, xti_, xtCfg_):
        self.xti, self.cfg, self.calls = xti_, xtCfg_, []
        RecAgent.made.append(self)

    def __getattr__(self, name):
        if name in PROPS:
            return ("prop", name)

        def op(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return ("ans", name)
        return op


@pytest.fixture
def agent_cls(monkeypatch):
    """The task classes make a RecAgent instead of the real agent."""
    RecAgent.made = []
    monkeypatch.setattr(apigatee, "_ClientTaskAgent", RecAgent)
    return RecAgent


class Worker(_XTask):
    def RunXTask(self):
        return Cmd.STOP


def test_class_shape():
    from _rfw.fwssys.fwmt.api.rctaskdelegate import _RCTAgentBase
    # kept under their own names here, shown to users under the public ones
    import zeqkitrte.api as zk
    from _rfwg import apigatee
    for public in ("XTask", "XMainTask", "XTaskConfig"):
        cls = getattr(apigatee, "_" + public)
        assert getattr(zk, public) is cls, public
        assert (cls.__name__, cls.__qualname__, cls.__module__) == (public, public, "zeqkitrte.api")
    assert _XTask.__bases__ == (_IXTask,) and _XTask.__slots__[0] == "__a"
    t = _XTask.__new__(_XTask)
    t.extra = 1                                  # objects keep their attribute dictionary
    assert t.__dict__ == {"extra": 1}
    with pytest.raises(AttributeError):          # the agent's slot is not writable from Python
        t._XTask__a = object()
    with pytest.raises(AttributeError):          # the properties have no setter
        t.isRunning = True
    assert "isRunning" not in t.__dict__
    # a second base without layout of its own combines, also with the main task
    for base in (_XTask, _XMainTask):
        C = type("C", (base, _RCTAgentBase), {"__slots__": ()})
        c = C.__new__(C)
        c.RunXTask = None
        assert c.RunXTask is None and c.isRunning is False
    # each property replaces the interface's and keeps its documentation
    for name in PROPS:
        assert _XTask.__dict__[name].__doc__ == getattr(_IXTask, name).__doc__, name


def test_default_configuration_is_a_fresh_one_per_task(agent_cls):
    a, b = Worker(), Worker()
    ca, cb = (x.cfg for x in agent_cls.made)
    assert type(ca) is _XTaskConfig and type(cb) is _XTaskConfig and ca is not cb
    assert (ca.isValid, ca.isSyncTask, ca.runPhaseFrequencyMS) == (True, False, 100)
    assert a._XTask__a.xti is a and b._XTask__a.xti is b
    given = _XTaskConfImpl()
    assert Worker(taskConfig_=given)._XTask__a.cfg is given
    assert Worker(taskConfig_=42)._XTask__a.cfg == 42   # anything else is handed on unchanged


# (operation, arguments, keyword arguments, what reaches the agent)
FORWARDS = [
    ("Start", (1, 2), {"k": 3}, ("Start", (1, 2), {"k": 3})),
    ("Stop", (), {}, ("Stop", (), {})),
    ("Cancel", (), {}, ("Cancel", (), {})),
    ("Join", (), {}, ("Join", (None,), {})),
    ("Join", (), {"maxWaitTime_": 0.5}, ("Join", (0.5,), {})),
    ("GetTaskOwnedData", (), {}, ("GetTaskOwnedData", (), {"bDeserialize_": True})),
    ("GetTaskOwnedData", (False,), {}, ("GetTaskOwnedData", (), {"bDeserialize_": False})),
    ("SetTaskOwnedData", ("d",), {}, ("SetTaskOwnedData", ("d",), {"bSerialize_": False})),
    ("SendMessage", ("rx",), {}, ("SendMessage", ("rx",),
                                  {"msgLabelID_": Mid.DontCare, "msgClusterID_": Mid.DontCare, "msgPayload_": None})),
    ("SendMessage", ("rx", 7), {"msgPayload_": {"n": 1}},
     ("SendMessage", ("rx",), {"msgLabelID_": 7, "msgClusterID_": Mid.DontCare, "msgPayload_": {"n": 1}})),
    ("BroadcastMessage", (5,), {}, ("BroadcastMessage", (5,), {"msgClusterID_": Mid.DontCare, "msgPayload_": None})),
    ("TriggerExternalQueueProcessing", (), {}, ("TriggerExternalQueueProcessing", (), {})),
    ("ClearCurrentError", (), {}, ("ClearCurrentError", (), {})),
    ("SetErrorEC", ("m",), {"errorCode_": 9}, ("SetErrorEC", ("m", 9), {})),
    ("SetFatalError", ("m",), {}, ("SetFatalError", ("m",), {})),
    ("SelfCheck", (), {}, ("SelfCheck", (), {})),
    ("SelfCheckSleep", (), {}, ("SelfCheckSleep", (None,), {})),
    ("ToString", (), {}, ("ToString", (), {})),
]
DISCARDED = {"DetachFromFW", "SetTaskOwnedData", "SetError", "SetErrorEC", "SetFatalError", "SetFatalErrorEC"}


@pytest.mark.parametrize("name, args, kwargs, expected", FORWARDS)
def test_operations_hand_their_arguments_to_the_agent(agent_cls, name, args, kwargs, expected):
    t = Worker()
    res = getattr(t, name)(*args, **kwargs)
    assert t._XTask__a.calls == [expected]
    assert res == (None if name in DISCARDED else ("ans", name))
    assert t.isRunning == ("prop", "isRunning")   # an agent of another class is read by name


def test_start_hands_a_fresh_keyword_mapping(agent_cls):
    t = Worker()
    kw = {"k": 3}
    t.Start(**kw)
    got = t._XTask__a.calls[-1][2]
    assert got == kw and got is not kw


@pytest.mark.parametrize("call", [
    lambda t: t.SendMessage(), lambda t: t.SendMessage(1, 2, 3, 4, 5), lambda t: t.SendMessage(1, bad_=2),
    lambda t: t.SendMessage(1, rxTask_=1), lambda t: t.Stop(1), lambda t: t.SetErrorEC("m"),
    lambda t: t.Stop(x=1), lambda t: t.Join(1, 2),
])
def test_wrong_arguments_raise_before_anything_is_forwarded(agent_cls, call):
    t = Worker()
    with pytest.raises(TypeError):
        call(t)
    assert t._XTask__a.calls == []


# One call site passes the same keyword tuple each time; the binding keeps
# the layout it met first. In a fresh interpreter, so that the first
# keywords a send binds are these: each call below binds as on its own,
# whatever count of positional arguments comes with the same tuple, and a
# doubled argument still raises after the layout was kept.
KEYWORD_LAYOUT = """
import json, sys
sys.path.insert(0, %r)
from _rfwg import apigatee
from test_apigatee import RecAgent, Worker
apigatee._ClientTaskAgent = RecAgent
t = Worker()
OUT = {"calls": [], "errors": []}
for p in (1, 2, 3):
    t.SendMessage("rx", msgPayload_=p)
    t.SendMessage("rx", 7, msgPayload_=p)
    t.SendMessage("rx", 7, 8, msgPayload_=p)
    t.SendMessage("rx", msgClusterID_=p, msgPayload_=p)
    for bad in (lambda: t.SendMessage("rx", 7, 8, 9, msgPayload_=p), lambda: t.SendMessage(msgPayload_=p)):
        try:
            bad()
        except TypeError as e:
            OUT["errors"].append(str(e))
OUT["calls"] = [[c[1][0], [str(c[2][k]) for k in ("msgLabelID_", "msgClusterID_", "msgPayload_")]]
                for c in t._XTask__a.calls]
""" % str(pathlib.Path(__file__).parent)


def test_a_call_site_binds_each_send_alike_after_its_layout_is_kept():
    out = out_scenario("", KEYWORD_LAYOUT)
    dc = str(Mid.DontCare)
    want = []
    for p in ("1", "2", "3"):
        want += [["rx", [dc, dc, p]], ["rx", ["7", dc, p]], ["rx", ["7", "8", p]], ["rx", [dc, p, p]]]
    assert out["calls"] == want
    assert out["errors"] == ["SendMessage() got multiple values for argument 'msgPayload_'",
                             "SendMessage() missing required argument 'rxTask_' (pos 1)"] * 3


# What a task without agent or without user task answers.
FALLBACK_PROPS = dict.fromkeys(PROPS, False)
FALLBACK_PROPS.update(isDetachedFromFW=True, taskUID=None, taskName=None, aliasName=None, taskCompoundUID=None,
                      currentRunPhaseIterationNo=-1, currentError=None, taskConfig=None)
FALLBACK_OPS = [
    ("Start", (1,), False), ("Stop", (), False), ("Cancel", (), False), ("Join", (0.1,), False),
    ("DetachFromFW", (), None), ("GetTaskOwnedData", (), None), ("SetTaskOwnedData", ("d",), None),
    ("SendMessage", (object(),), 0), ("BroadcastMessage", (3,), 0), ("TriggerExternalQueueProcessing", (), -1),
    ("ClearCurrentError", (), False), ("SetError", ("m",), None), ("SetErrorEC", ("m", 1), None),
    ("SetFatalError", ("m",), None), ("SetFatalErrorEC", ("m", 1), None), ("SelfCheck", (), False),
    ("SelfCheckSleep", (), False), ("ToString", (), ""),
]


def answers(t):
    return ({n: getattr(t, n) for n in PROPS}, [(n, getattr(t, n)(*a)) for n, a, _ in FALLBACK_OPS])


EXPECTED = (FALLBACK_PROPS, [(n, v) for n, _, v in FALLBACK_OPS])


class EarlyReader(_XTask):
    """Reads the task before the base constructor stored its agent."""

    def __init__(self):
        self.early = answers(self)
        super().__init__()

    def RunXTask(self):
        return Cmd.STOP


def test_task_without_agent_or_user_task_answers_the_fallbacks(conn, rec):
    assert answers(_XTask.__new__(_XTask)) == EXPECTED          # never constructed
    assert answers(_XMainTask.__new__(_XMainTask)) == EXPECTED
    # Start of a task never constructed says so (a derived __init__ that did not call the base's)
    assert [r[0] for r in rec] == ["UE_00165", "UE_00165"] and "super().__init__()" in rec[0][1]
    rec.clear()
    refused = _XTask(taskConfig_=_XTaskConfImpl())               # its run callback is the default one
    assert type(refused._XTask__a) is _ClientTaskAgent and [r[0] for r in rec] == ["UE_00173"]
    assert answers(refused) == EXPECTED and len(rec) == 1        # silently, also SetError and DetachFromFW


def test_task_read_before_its_agent_is_stored(agent_cls):
    t = EarlyReader()
    assert t.early == EXPECTED
    assert t.isRunning == ("prop", "isRunning")                  # the agent once stored


def test_the_agent_reads_the_task_while_it_is_being_built(monkeypatch, conn):
    """The agent's constructor reads the task object before the task's
    constructor has stored it: every answer is the fallback."""
    seen = []

    class Reading(_ClientTaskAgent):
        def __init__(self, xti_, xtCfg_):
            seen.append(answers(xti_))
            super().__init__(xti_, xtCfg_)

    monkeypatch.setattr(apigatee, "_ClientTaskAgent", Reading)
    t = Worker()
    assert seen == [EXPECTED] and type(t._XTask__a) is Reading
    assert t.isAttachedToFW is True and len(conn.made) == 1


def test_agent_class_patched_at_run_time_is_honoured(monkeypatch, conn, rec):
    t = _XTask.__new__(_XTask)
    t.__init__(taskConfig_=_XTaskConfImpl())      # refused: no run callback of its own; an agent without user task
    assert type(t._XTask__a) is _ClientTaskAgent and t.isRunning is False and t.currentRunPhaseIterationNo == -1
    monkeypatch.setattr(_ClientTaskAgent, "isRunning", property(lambda s: "patched"))
    assert t.isRunning == "patched"
    monkeypatch.undo()
    assert t.isRunning is False


# (how the configuration is made, what the main task hands to its agent)
MAIN_CASES = [
    ("None", dict(same=False, ext=True, valid=True, main=True, sync=True, freq=0)),
    ("_XTaskConfig(); tc.runPhaseFrequencyMS = 250",
     dict(same=False, ext=True, valid=True, main=True, sync=False, freq=250)),
    ("_XTaskConfExt(bMainXT_=True)", dict(same=True, ext=True, valid=True, main=True, sync=False, freq=100)),
    ("_XTaskConfExt(); tc.runPhaseFrequencyMS = -1", dict(same=True, ext=True, valid=False, main=False)),
    ("'no configuration'", dict(same=True, ext=False)),
]


@pytest.mark.parametrize("make, expected", MAIN_CASES)
def test_main_task_configuration(agent_cls, make, expected):
    ns = dict(_XTaskConfig=_XTaskConfig, _XTaskConfExt=_XTaskConfExt)
    exec("tc = " + make, ns)
    tc = ns["tc"]

    class M(_XMainTask):
        def RunXTask(self):
            return Cmd.STOP

    M(taskConfig_=tc)
    c = agent_cls.made[-1].cfg
    got = dict(same=c is tc, ext=isinstance(c, _XTaskConfExt))
    if got["ext"]:
        got.update(valid=bool(c.isValid), main=bool(c.isMainTask))
        if c.isValid:
            got.update(sync=bool(c.isSyncTask), freq=c.runPhaseFrequencyMS)
    assert got == expected


REAL = f"""
import json, sys, threading, time
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import taskharness as H
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn
from _rfwg.apigatee import _XTask
from zeqkitrte.api import EExecutionCmdID as Cmd
H.make_api_connector()
tm, pxy = H.install()
assert _ClientTaskConn._SetPRFC(hash(str(_ClientTaskConn.__init__)), _TaskAdminImpl) is True
OUT = {{}}
"""


def test_state_read_from_several_threads_while_the_task_runs_and_ends():
    out = out_scenario(REAL, """
go = threading.Event()

class Cycler(_XTask):
    def __init__(self):
        self.seen = []
        super().__init__()
    def RunXTask(self):
        self.seen.append((self.isRunning, self.currentRunPhaseIterationNo, self.isFirstRunPhaseIteration))
        if len(self.seen) >= 30 and go.is_set():
            return Cmd.STOP
        return Cmd.CONTINUE

t = Cycler()
OUT["before"] = [t.isAttachedToFW, t.isDetachedFromFW, t.isStarted, t.isRunning, t.currentRunPhaseIterationNo]
errors, views, live = [], [], []
stop = threading.Event()

def reader():
    v = set()
    live.append(v)
    try:
        while not stop.is_set():
            v.add((t.isRunning, t.isDone, t.taskUID == uid))
            t.currentRunPhaseIterationNo
            t.SelfCheck()
    except BaseException as e:
        errors.append(repr(e))
    views.append(sorted(v))

OUT["started"] = t.Start()
uid = t.taskUID
readers = [threading.Thread(target=reader) for _ in range(3)]
for r in readers:
    r.start()
def until(cond):
    deadline = time.monotonic() + 30
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.005)

def all_saw(state):
    return len(live) == len(readers) and all(state in v for v in list(live))

until(lambda: len(t.seen) >= 5 and all_saw((True, False, True)))
go.set()
OUT["joined"] = t.Join(30.0)
until(lambda: all_saw((False, True, True)))  # every reader meets the ended task, however loaded the machine
stop.set()
for r in readers:
    r.join(30)
OUT["uid"] = type(uid).__name__
OUT["errors"] = errors
OUT["readers"] = [not r.is_alive() for r in readers]
OUT["sawRunning"] = all((True, False, True) in v for v in views)
OUT["sawDone"] = all((False, True, True) in v for v in views)
OUT["end"] = [t.isRunning, t.isDone, t.isFailed, t.taskUID == uid]
OUT["cycle"] = [list(x) for x in t.seen[:2]]
H.uninstall(tm)
""")
    assert out["before"] == [True, False, False, False, -1]
    assert out["started"] is True and out["joined"] is True and out["uid"] == "int"
    assert out["errors"] == [] and out["readers"] == [True, True, True]
    assert out["sawRunning"] is True and out["sawDone"] is True
    assert out["end"] == [False, True, False, True]
    assert out["cycle"] == [[True, 0, True], [True, 1, False]]
