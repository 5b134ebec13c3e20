"""Agent base of callback-based tasks and its read-only profile view: the
module's bindings, the base combined after a slotted first base with a data
member, construction and evaluation (callback set, profile, mirror, hidden
API functions), the facade with its fallbacks and combined queries, the
phases, messaging (through a messaging-control double) and the profile view.

The gateway's XTask class comes later: a small double with one data member
stands in as the agents' first base, its states set by the test and its
operations recorded. One test builds a whole agent on the real user-task
agent and mirror, with the user-task connection double."""
import importlib
import sys
import types

import pytest

from utaskconn_double import conn  # noqa: F401 (fixture)
from conftest import db_text, run_scenario, short_name
from test_xcbentry import race_clean_up, reports  # noqa: F401 (fixture)
from _rfw.fwssys.assys import svcsshare
from _rfw.fwssys.fwmt import xcbentry
from _rfw.fwssys.fwmt.api import rctaskdelegate as R
from _rfw.fwssys.fwmt.utask.clienttaskagent import _ClientTaskAgent
from _rfw.fwssys.fwmt.utask.clienttaskdefs import _EUTaskXState as XS, _UTaskMirror
from _rfw.fwssys.fwmt.xtaskconfext import _XTaskConfExt
from zeqkitrte.api import EExecutionCmdID, EXmsgPredefinedID, IRCCommTask, IRCTask

Base = R._RCTAgentBase
STOP = EExecutionCmdID.STOP

STATES = ["isAttachedToFW", "isDetachedFromFW", "isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled",
          "isFailed", "isTerminated", "isTerminating", "isStopping", "isCanceling", "isAborting", "isErrorFree",
          "isFatalErrorFree", "isFirstRunPhaseIteration", "currentRunPhaseIterationNo", "taskUID", "taskName",
          "aliasName", "taskCompoundUID", "currentError"]
OPS = ["Start", "Stop", "Cancel", "Join", "DetachFromFW", "GetTaskOwnedData", "SetTaskOwnedData", "SelfCheck",
       "SelfCheckSleep", "ClearCurrentError", "SetError", "SetErrorEC", "SetFatalError", "SetFatalErrorEC",
       "TriggerExternalQueueProcessing", "ToString"]


class _XTask:
    """The XTask face, reduced: one data member (slotted), states the test
    sets, operations recorded and answered from the same table."""
    __slots__ = ("__a",)

    def __init__(self, taskConfig_=None):
        self.__a = types.SimpleNamespace(states={"isDetachedFromFW": False}, calls=[], reads=[],
                                         cfg=taskConfig_)

    face = property(lambda self: self.__a)

    def SetUpXTask(self, *a): return EExecutionCmdID.CONTINUE
    def RunXTask(self, *a): return STOP
    def TearDownXTask(self): return STOP
    def ProcessExternalMessage(self, xmsg_): return STOP


def _state(name):
    def get(self):
        self.face.reads.append(name)
        return self.face.states.get(name, False)
    return property(get)


def _op(name):
    def op(self, *a, **k):
        self.face.calls.append((name, a, k))
        return self.face.states.get(name)
    return op


for _n in STATES:
    setattr(_XTask, _n, _state(_n))
for _n in OPS:
    setattr(_XTask, _n, _op(_n))


class Agent(_XTask, Base):
    """A test agent: the XTask double first, the agent base second, built as
    the agents build themselves (without the XTask's task initialiser)."""

    def __init__(self, rctInst_, **kw):
        _XTask.__init__(self)
        Base.__init__(self)
        cbc, prf, mirror = Base._EvaluateCtor(self, rctInst_, rctClassName_=type(rctInst_).__name__, **kw)
        self.built = (cbc, prf, mirror)
        self._SetUpBase(cbc, mirror, rctInst_ if prf is not None else None)

    def RunXTask(self, *a, **k): return self._RcRunTask(*a, **k)
    def SetUpXTask(self, *a, **k): return self._RcSetUpTask(*a, **k)
    def TearDownXTask(self): return self._RcTearDownTask()
    def ProcessExternalMessage(self, xmsg_): return self._RcProcExtMsg(xmsg_)


class FrontEnd(IRCTask):
    pass


class CommFrontEnd(IRCCommTask):
    taskUID = property(lambda self: 4242)


@pytest.fixture
def messaging(monkeypatch):
    """Messaging enabled, internal queues off, whatever the configuration
    says; the test may switch messaging off through `off`."""
    state = types.SimpleNamespace(off=False, warned=[])

    def warn(bForce_=False, annexID_=None):
        state.warned.append(annexID_)
        return state.off

    monkeypatch.setattr(svcsshare, "_WarnOnDisabledSubsysMsg", warn)
    monkeypatch.setattr(svcsshare, "_IsSubsysMsgDisabled", lambda: state.off)
    monkeypatch.setattr(svcsshare, "_IsInternalQueueSupportEnabled", lambda: False)
    return state


MSGCTL_FULL = "zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl"
MSGCTL_SHORT = "_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl"


@pytest.fixture
def msgctl():
    """A messaging-control double planted under both module names and
    removed afterwards (a module loaded before is put back)."""
    calls = []

    class _XMsgCtlImpl:
        @staticmethod
        def _SendXMsg(rcvID_, lblID_=None, clrID_=None, payload_=None):
            calls.append(("send", rcvID_, lblID_, clrID_, payload_))
            return 11

        @staticmethod
        def _BroadcastXMsg(lblID_, clrID_=None, payload_=None):
            calls.append(("broadcast", lblID_, clrID_, payload_))
            return 12

    mod = types.ModuleType(MSGCTL_FULL)
    mod._XMsgCtlImpl = _XMsgCtlImpl
    saved = {n: sys.modules.get(n) for n in (MSGCTL_FULL, MSGCTL_SHORT)}
    sys.modules[MSGCTL_FULL] = sys.modules[MSGCTL_SHORT] = mod
    try:
        yield calls
    finally:
        for n, m in saved.items():
            if m is None:
                sys.modules.pop(n, None)
            else:
                sys.modules[n] = m


def _run(*a, **k): return ("run", a, k)
def _setup(*a, **k): return ("setup", a, k)
def _teardown(*a): return ("teardown", a)
def _ext(m): return ("ext", (m,))
def _gext(fe, m): return ("ext", (fe, m))


# ------------------------------------------------------------ module and layout

def test_module_bindings_and_layout():
    full = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwmt.api.rctaskdelegate")
    assert full is R and importlib.import_module(short_name(full.__name__)) is R
    assert not sys._is_gil_enabled()
    assert R._XCbEntry is xcbentry._XCbEntry and R.svcsshare is svcsshare and R._UTaskMirror is _UTaskMirror
    assert R.EXmsgPredefinedID is EXmsgPredefinedID and R.IRCCommTask is IRCCommTask
    # The agents stand on the gateway's XTask classes, bound at load.
    assert R._RCTAgent.__bases__ == (R._XTask, Base) and R._RCMTAgent.__bases__ == (R._XMainTask, Base)
    # No instance layout of its own.
    assert Base.__slots__ == () and Base.__mro__ == (Base, object)
    assert R._RCTaskProfile.__mro__[1] is R.ITaskProfile
    # The messaging control is not imported at load.
    run_scenario("", """
        import sys
        from _rfw.fwssys.fwmt.api import rctaskdelegate
        assert "_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl" not in sys.modules
        assert "zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl" not in sys.modules
        assert not sys._is_gil_enabled()
    """)


def test_combines_after_a_slotted_base_with_a_data_member(reports, messaging):
    class Slotted:
        __slots__ = ("x",)

    class A(Slotted, Base):
        pass

    a = A()
    a.x = 5
    Base.__init__(a)
    assert a._RcIsDetachedFromFW() is True and a._RcRunTask() is STOP and str(a) == ""
    cbc, prf, mirror = Base._EvaluateCtor(a, FrontEnd(), cbRun_=_run)
    a._SetUpBase(cbc, mirror, FrontEnd())
    assert a.x == 5 and a._RcIsMainTask() is False and a._RcRunPhaseFrequencyMS() == 0
    assert a._RcTaskProfile().isRunPhaseEnabled is True
    # The fields live in the agent's own dictionary under their private names.
    assert a.__dict__["_RCTAgentBase__rctm"] is mirror and a.__dict__["_RCTAgentBase__cbc"] is cbc
    assert reports == []

    class NoDict(Slotted, Base):
        __slots__ = ()

    # Without an instance dictionary an agent cannot be built, and answers
    # as an invalid one.
    with pytest.raises(TypeError):
        NoDict()
    bare = NoDict.__new__(NoDict)
    assert bare._RcIsRunning() is False and bare._RcRunTask() is STOP and str(bare) == ""


# ------------------------------------------------------------ construction

API_NAMES = ["SetUpXTask", "RunXTask", "TearDownXTask", "ProcessInternalMessage", "ProcessExternalMessage"]


def hidden(agent):
    """The API functions hidden on the agent object (the XTask double has no
    internal-message function, so there is none to hide)."""
    return [n for n in API_NAMES if n in agent.__dict__ and agent.__dict__[n] is None]


EVALUATIONS = [
    # id, keywords, messaging off, profile flags (setup, run, teardown, extq, blocking), hidden API functions
    ("run only", dict(cbRun_=_run), False, (False, True, False, False, False),
     ["SetUpXTask", "TearDownXTask", "ProcessExternalMessage"]),
    ("all phases", dict(cbRun_=_run, cbSetup_=_setup, cbTeardown_=_teardown), False, (True, True, True, False, False),
     ["ProcessExternalMessage"]),
    ("external messages only", dict(cbProcExtMsg_=_ext, bMsgTask_=True, bBlockingExtQ_=True, runFreq_=20), False,
     (False, False, False, True, True), ["SetUpXTask", "RunXTask", "TearDownXTask"]),
    ("run and external messages", dict(cbRun_=_run, cbProcExtMsg_=_ext, bMsgTask_=True), False,
     (False, True, False, True, False), ["SetUpXTask", "TearDownXTask"]),
    ("messaging disabled", dict(cbRun_=_run, cbProcExtMsg_=_ext, bMsgTask_=True), True,
     (False, True, False, False, False),
     ["SetUpXTask", "TearDownXTask", "ProcessExternalMessage"]),
]


@pytest.mark.parametrize("case,kw,off,flags,hidden_names", EVALUATIONS, ids=[e[0] for e in EVALUATIONS])
def test_evaluation(reports, messaging, case, kw, off, flags, hidden_names):
    messaging.off = off
    a = Agent(FrontEnd(), aliasn_="Al", **kw)
    cbc, prf, mirror = a.built
    assert reports == []
    assert isinstance(cbc, xcbentry._XCbEntry) and cbc.isValid
    assert isinstance(prf, _XTaskConfExt) and prf.isValid
    assert (prf.isSetupPhaseEnabled, prf.isRunPhaseEnabled, prf.isTeardownPhaseEnabled, prf.isExternalQueueEnabled,
            prf.isExternalQueueBlocking) == flags
    assert (prf.aliasName, prf.isPrivilegedTask, prf.isSyncTask, prf.isMainTask) == ("Al", False, False, False)
    assert prf.runPhaseFrequencyMS == kw.get("runFreq_", 0)
    assert isinstance(mirror, _UTaskMirror) and mirror.mrUTaskProfile is prf and mirror.mrUTAgent is a
    assert hidden(a) == hidden_names
    # The set's run and external-message callbacks are kept by the agent.
    assert a._RCTAgentBase__cbRun is cbc.runCallback and a._RCTAgentBase__cbPXM is cbc.procExtMsgCallback


def test_refused_evaluations(reports, messaging):
    a = Agent(FrontEnd(), cbRun_=_run, bSTask_=True, bBlockingExtQ_=True)
    assert a.built == (None, None, None) and a._RcIsDetachedFromFW() is True
    assert reports == [["UE_00232", db_text("eLogMsg_XRCTAgent_TID_001", "FrontEnd",
                                            db_text("eLogMsg_XTaskCfgBase_TID_012"))]]
    assert hidden(a) == []
    reports.clear()
    # A refused callback set: its own report only, no profile and no mirror.
    a = Agent(FrontEnd(), cbProcExtMsg_=_ext)
    assert a.built == (None, None, None) and [r[0] for r in reports] == ["UE_00234"]
    assert a._RCTAgentBase__rcInst is None and a._RcTaskProfile() is None


# ------------------------------------------------------------ facade

FALLBACKS = [
    ("_RcIsAttachedToFW", (), False), ("_RcIsDetachedFromFW", (), True), ("_RcIsMainTask", (), False),
    ("_RcIsSyncTask", (), False), ("_RcIsMsgTask", (), False), ("_RcIsXQueueBlocking", (), False),
    ("_RcIsStarted", (), False), ("_RcIsPendingRun", (), False), ("_RcIsRunning", (), False), ("_RcIsDone", (), False),
    ("_RcIsCanceled", (), False), ("_RcIsFailed", (), False), ("_RcIsTerminated", (), False),
    ("_RcIsTerminating", (), False), ("_RcIsStopping", (), False), ("_RcIsCanceling", (), False),
    ("_RcIsErrorFree", (), False), ("_RcIsFatalErrorFree", (), False), ("_RcIsFirstRunPhaseIteration", (), False),
    ("_RcCurrentRunPhaseIterationNo", (), -1), ("_RcRunPhaseFrequencyMS", (), -1), ("_RcPhasedXFInstance", (), None),
    ("_RcTaskUID", (), None), ("_RcTaskName", (), None), ("_RcTaskAliasName", (), None), ("_RcTaskCompUID", (), None),
    ("_RcTaskProfile", (), None), ("_RcCurrentError", (), None), ("_RcClearCurrentError", (), False),
    ("_RcSetError", ("m",), None), ("_RcSetErrorEC", ("m", 3), None), ("_RcSetFatalError", ("m",), None),
    ("_RcSetFatalErrorEC", ("m", 3), None), ("_RcStop", (), False), ("_RcCancel", (), False), ("_RcJoin", (), False),
    ("_RcDetachFromFW", (), None), ("_RcSelfCheck", (), False), ("_RcSelfCheckSleep", (1,), False),
    ("_RcStart", (1,), False), ("_RcGetTaskData", (), None), ("_RcSetTaskData", (1,), None),
    ("_RcSetUpTask", (1,), STOP), ("_RcRunTask", (), STOP), ("_RcTearDownTask", (), STOP),
    ("_RcProcExtMsg", ("m",), STOP), ("_RcSendMsg", (3,), 0), ("_RcBroadcastMsg", (3,), 0),
    ("_RcTriggerExtQProc", (), 0),
]


def test_invalid_agent_answers_its_fallbacks(reports, messaging, msgctl):
    refused = Agent(FrontEnd(), cbProcExtMsg_=_ext)          # the set is refused
    released = Agent(FrontEnd(), cbRun_=_run)
    cbc = released.built[0]
    released._CleanUp()
    released._CleanUp()
    assert not cbc.isValid and released._RCTAgentBase__cbc is None
    for a in (refused, released):
        a.face.states.update({n: True for n in STATES + OPS})
        for name, args, want in FALLBACKS:
            assert getattr(a, name)(*args) == want, name
        assert a.face.reads == [] and a.face.calls == [] and str(a) == "" and a._ToString() == ""
    assert msgctl == []


def test_facade_forwards_to_the_xtask_face(reports, messaging):
    fe = FrontEnd()
    a = Agent(fe, cbRun_=_run, runFreq_=30)
    st = a.face.states
    st.update(isAttachedToFW=True, isRunning=True, currentRunPhaseIterationNo=4, taskUID=9, taskName="N",
              aliasName="A", taskCompoundUID=(9, 1), currentError="E", ClearCurrentError=True, Stop=True,
              Cancel=False, Join=True, SelfCheck=True, SelfCheckSleep=True, Start=True, GetTaskOwnedData="D",
              ToString="the task")
    assert (a._RcIsAttachedToFW(), a._RcIsRunning(), a._RcIsDone(), a._RcCurrentRunPhaseIterationNo()) == (
        True, True, False, 4)
    assert (a._RcTaskUID(), a._RcTaskName(), a._RcTaskAliasName(), a._RcTaskCompUID(), a._RcCurrentError()) == (
        9, "N", "A", (9, 1), "E")
    assert (a._RcRunPhaseFrequencyMS(), a._RcIsMainTask(), a._RcIsSyncTask(), a._RcIsXQueueBlocking()) == (
        30, False, False, False)
    assert a._RcPhasedXFInstance() is None and a._RcTaskProfile() is a._RcTaskProfile()
    assert str(a) == a._ToString() == "the task"
    calls = [
        (a._RcClearCurrentError, (), True, ("ClearCurrentError", (), {})),
        (a._RcSetError, ("m",), None, ("SetError", ("m",), {})),
        (a._RcSetErrorEC, ("m", 5), None, ("SetErrorEC", ("m", 5), {})),
        (a._RcSetFatalError, ("f",), None, ("SetFatalError", ("f",), {})),
        (a._RcSetFatalErrorEC, ("f", 6), None, ("SetFatalErrorEC", ("f", 6), {})),
        (a._RcStop, (), True, ("Stop", (), {})),
        (a._RcCancel, (), False, ("Cancel", (), {})),
        (a._RcJoin, (), True, ("Join", (None,), {})),
        (a._RcJoin, (1.5,), True, ("Join", (1.5,), {})),
        (a._RcDetachFromFW, (), None, ("DetachFromFW", (), {})),
        (a._RcSelfCheck, (), True, ("SelfCheck", (), {})),
        (a._RcSelfCheckSleep, (), True, ("SelfCheckSleep", (None,), {})),
        (a._RcStart, (1,), True, ("Start", (1,), {})),
        (a._RcGetTaskData, (), "D", ("GetTaskOwnedData", (), {"bDeserialize_": True})),
        (a._RcSetTaskData, ("x",), None, ("SetTaskOwnedData", ("x",), {"bSerialize_": False})),
        (a._RcSetTaskData, ("x", True), None, ("SetTaskOwnedData", ("x",), {"bSerialize_": True})),
    ]
    for fn, args, want, call in calls:
        del a.face.calls[:]
        assert fn(*args) == want and a.face.calls == [call], call[0]
    del a.face.calls[:]
    assert a._RcStart(1, k=2) is True and a.face.calls == [("Start", (1,), {"k": 2})]


COMBINED = [
    # face states: aborting, failed, terminated, terminating -> failed, terminated, terminating, reads
    ((True, False, False, True), (True, True, False),
     [["isAborting"], ["isTerminated", "isAborting"], ["isTerminating", "isAborting"]]),
    ((False, True, False, False), (True, False, False),
     [["isAborting", "isFailed"], ["isTerminated", "isAborting"], ["isTerminating"]]),
    ((False, False, True, False), (False, True, False),
     [["isAborting", "isFailed"], ["isTerminated"], ["isTerminating"]]),
    ((False, False, False, True), (False, False, True),
     [["isAborting", "isFailed"], ["isTerminated", "isAborting"], ["isTerminating", "isAborting"]]),
]


@pytest.mark.parametrize("states,want,reads", COMBINED)
def test_combined_queries(reports, messaging, states, want, reads):
    a = Agent(FrontEnd(), cbRun_=_run)
    a.face.states.update(dict(zip(["isAborting", "isFailed", "isTerminated", "isTerminating"], states)))
    got = []
    for q, r in zip(["_RcIsFailed", "_RcIsTerminated", "_RcIsTerminating"], reads):
        del a.face.reads[:]
        got.append(getattr(a, q)())
        assert a.face.reads == r, q
    assert tuple(got) == want


def test_msg_task_query_asks_the_front_end_object(reports, messaging):
    assert Agent(CommFrontEnd(), cbRun_=_run, cbProcExtMsg_=_ext, bMsgTask_=True)._RcIsMsgTask() is True
    assert Agent(FrontEnd(), cbRun_=_run)._RcIsMsgTask() is False

    class CommAgent(Agent, IRCCommTask):
        pass
    assert CommAgent(FrontEnd(), cbRun_=_run)._RcIsMsgTask() is True


# ------------------------------------------------------------ phases

@pytest.mark.parametrize("generic", [False, True])
def test_phases_pass_their_arguments(reports, messaging, generic):
    fe = FrontEnd()
    a = Agent(fe, cbRun_=_run, cbSetup_=_setup, cbTeardown_=_teardown, bGenericParam_=generic)
    lead = (fe,) if generic else ()
    assert a.SetUpXTask(1, 2, k=3) == ("setup", lead + (1, 2), {"k": 3})
    assert a.RunXTask() == ("run", lead, {})
    assert a.RunXTask(*range(9), k=1) == ("run", lead + tuple(range(9)), {"k": 1})
    assert a.TearDownXTask() == ("teardown", lead)
    m = Agent(fe, cbProcExtMsg_=_gext if generic else _ext, bMsgTask_=True, bBlockingExtQ_=True,
              bGenericParam_=generic)
    assert m.ProcessExternalMessage("msg") == ("ext", lead + ("msg",))
    assert m._RcProcExtMsg(xmsg_="kw") == ("ext", lead + ("kw",))
    # Detached from the framework: the stop command, no callback runs.
    for agent in (a, m):
        agent.face.states["isDetachedFromFW"] = True
    assert (a._RcSetUpTask(1), a._RcRunTask(), a._RcTearDownTask(), m._RcProcExtMsg("m")) == (STOP,) * 4
    assert reports == []


def test_phase_errors_pass_through(reports, messaging):
    def boom():
        raise KeyError("x")
    a = Agent(FrontEnd(), cbRun_=boom)
    with pytest.raises(KeyError):
        a._RcRunTask()
    with pytest.raises(TypeError):                      # no external-message callback
        a._RcProcExtMsg("m")


def test_run_phase_racing_the_clean_up(reports, messaging):
    a = Agent(FrontEnd(), cbRun_=lambda: 1)
    assert race_clean_up(a._RcRunTask, a._CleanUp) <= {1, None, STOP} and a._RcRunTask() is STOP


# ------------------------------------------------------------ messaging

def test_send_broadcast_and_trigger(reports, messaging, msgctl):
    dc = EXmsgPredefinedID.DontCare
    a = Agent(FrontEnd(), cbRun_=_run)
    a.face.states["TriggerExternalQueueProcessing"] = 3
    assert a._RcSendMsg(7) == 11 and a._RcSendMsg(CommFrontEnd(), 1, 2, "p") == 11
    assert a._RcBroadcastMsg(5) == 12 and a._RcBroadcastMsg(5, msgClusterID_=6, msgPayload_="q") == 12
    assert msgctl == [("send", 7, dc, dc, None), ("send", 4242, 1, 2, "p"), ("broadcast", 5, dc, None),
                      ("broadcast", 5, 6, "q")]
    assert a._RcTriggerExtQProc() == 3 and a.face.calls[-1][0] == "TriggerExternalQueueProcessing"
    annex = R._ECoreTextID.eMisc_Shared_Disabled_Subsys_Msg
    assert messaging.warned == [annex] * 5
    # Messaging disabled: checked first, also for an invalid agent.
    messaging.off = True
    del msgctl[:]
    invalid = Agent(FrontEnd())
    for agent in (a, invalid):
        assert (agent._RcSendMsg(7), agent._RcBroadcastMsg(5), agent._RcTriggerExtQProc()) == (0, 0, -1)
    assert msgctl == [] and messaging.warned[5:] == [annex] * 6


# ------------------------------------------------------------ profile view

def test_profile_view(reports, messaging):
    a = Agent(FrontEnd(), cbRun_=_run, cbTeardown_=_teardown, aliasn_="V", runFreq_=0)
    prf = a.built[1]
    view = a._RcTaskProfile()
    accessors = ["isMainTask", "isPrivilegedTask", "isSyncTask", "aliasName", "isRunPhaseEnabled",
                 "isSetupPhaseEnabled", "isTeardownPhaseEnabled", "isInternalQueueEnabled", "isExternalQueueEnabled",
                 "isExternalQueueBlocking", "isCyclicRunPhase", "isSingleCycleRunPhase", "runPhaseFrequencyMS",
                 "runPhaseMaxProcessingTimeMS"]
    assert isinstance(view, R.ITaskProfile)
    assert {n: getattr(view, n) for n in accessors} == {n: getattr(prf, n) for n in accessors}
    assert (view.isSingleCycleRunPhase, view.isCyclicRunPhase, view.aliasName) == (True, False, "V")
    assert str(view) == str(prf) and str(view) == prf.ToString()
    with pytest.raises(AttributeError):
        view.isSyncTask = True
    # Two views over one profile answer alike; the view reads the profile
    # afresh and outlives the agent.
    other = R._RCTaskProfile(prf)
    a._CleanUp()
    assert {n: getattr(other, n) for n in accessors} == {n: getattr(view, n) for n in accessors}
    prf._CleanUp()
    assert view.isSetupPhaseEnabled is prf.isSetupPhaseEnabled
    assert str(R._RCTaskProfile("text")) == "text"


# ------------------------------------------------------------ a whole agent

class WholeAgent(_XTask, Base):
    """An agent whose XTask face initialises a real user-task agent."""

    def __init__(self, rctInst_, **kw):
        _XTask.__init__(self)
        Base.__init__(self)
        cbc, prf, mirror = self.built = Base._EvaluateCtor(self, rctInst_, rctClassName_=type(rctInst_).__name__,
                                                           **kw)
        if prf is not None:
            prf._utaskMirror = mirror
            self.agent = _ClientTaskAgent(self, prf)
        self._SetUpBase(cbc, mirror, rctInst_ if prf is not None else None)

    isDetachedFromFW = property(lambda self: self.agent.isDetachedFromFW)
    isRunning = property(lambda self: self.agent.isRunning)
    isAttachedToFW = property(lambda self: self.agent.isAttachedToFW)
    taskUID = property(lambda self: self.agent.taskUID)

    def RunXTask(self, *a, **k): return self._RcRunTask(*a, **k)
    def TearDownXTask(self): return self._RcTearDownTask()
    def ProcessExternalMessage(self, xmsg_): return self._RcProcExtMsg(xmsg_)


def test_whole_agent_on_the_user_task_agent(conn, reports, messaging):
    seen = []
    a = WholeAgent(FrontEnd(), cbRun_=lambda fe, n: seen.append((fe, n)) or n, bGenericParam_=True, runFreq_=10)
    [cc] = conn.made
    assert reports == [] and cc.prf is a.built[1] and cc.prf._utaskMirror is a.built[2]
    assert a._RcIsAttachedToFW() is True and a._RcTaskUID() == a.agent.taskUID
    cc.state = XS.eUTRunning
    assert a._RcIsRunning() is True and a.RunXTask(3) == 3 and seen == [(a._RCTAgentBase__rcInst, 3)]
    assert hidden(a) == ["SetUpXTask", "TearDownXTask", "ProcessExternalMessage"]
    assert a._RcTaskProfile().runPhaseFrequencyMS == 10 and a._RcRunPhaseFrequencyMS() == 10
