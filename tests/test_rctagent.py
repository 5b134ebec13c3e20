"""The agents of callback-based tasks, _RCTAgent and _RCMTAgent: their
refusals, the callbacks of disabled phases and queues hidden on the agent
before its task exists, the routing of the four phase callbacks to the
task's callables, the text form, and the main-task agent's profile.

The tasks are real user tasks of the real user-task agent, on the user-task
connection double."""
import pathlib

import pytest

from utaskconn_double import conn, rec  # noqa: F401 (fixtures)
from test_rctaskdelegate import CommFrontEnd, FrontEnd, _ext, _gext, _run, _setup, _teardown, messaging  # noqa: F401
from conftest import db_text, out_scenario
from _rfw.fwssys.fwmt.api import rctaskdelegate as R
from _rfw.fwtdb.coretdbengine import _ECoreTextID
from _rfwg.apigatee import _XMainTask, _XTask
from zeqkitrte.api import EExecutionCmdID

STOP, CONTINUE = EExecutionCmdID.STOP, EExecutionCmdID.CONTINUE
CALLBACKS = ["SetUpXTask", "RunXTask", "TearDownXTask", "ProcessExternalMessage"]
AGENTS = [R._RCTAgent, R._RCMTAgent]


def test_class_shape():
    for cls, first in ((R._RCTAgent, _XTask), (R._RCMTAgent, _XMainTask)):
        assert cls.__bases__ == (first, R._RCTAgentBase) and cls.__slots__ == ()
        own = [n for n in cls.__dict__ if n not in ("__module__", "__doc__", "__slots__")]
        assert own == ["__init__", "__str__"] + CALLBACKS
        assert cls.__dict__["__str__"] is R._RCTAgentBase.__dict__["__str__"]  # the base's, explicitly


# (constructor keywords, messaging disabled, report: text id and the type named).
# A front-end object of the wrong kind is the caller's mistake: a user error
# with its text, no fatal error of the framework.
REFUSALS = [
    (dict(rctInst_=CommFrontEnd(), cbProcExtMsg_=_ext, bMsgTask_=True), True, None),
    (dict(rctInst_=FrontEnd(), cbRun_=_run, bMsgTask_=True), False, ("eLogMsg_XRCTAgent_TID_003", "FrontEnd")),
    (dict(rctInst_=object(), cbRun_=_run, bMsgTask_=True), False, ("eLogMsg_XRCTAgent_TID_003", "object")),
    (dict(rctInst_=object(), cbRun_=_run), False, ("eLogMsg_XRCTAgent_TID_002", "object")),
    (dict(rctInst_=None, cbRun_=_run), False, ("eLogMsg_XRCTAgent_TID_002", "NoneType")),
]


@pytest.mark.parametrize("cls", AGENTS)
@pytest.mark.parametrize("kw, disabled, report", REFUSALS)
def test_refusals(conn, rec, messaging, cls, kw, disabled, report):
    messaging.off = disabled
    a = cls(True, **kw)
    assert rec == ([] if report is None else [["UE_00232", db_text(*report)]])
    msg = kw.get("bMsgTask_", False)
    assert messaging.warned == ([_ECoreTextID.eMisc_Shared_Disabled_Subsys_Msg] if msg else [])
    assert conn.made == []  # no task behind it
    assert a._RCTAgentBase__rctm is None and a._RCTAgentBase__rcInst is None and a._RCTAgentBase__cbc is None
    assert str(a) == ""
    assert [getattr(a, n)(*((object(),) if n == "ProcessExternalMessage" else ())) for n in CALLBACKS] == [STOP] * 4
    assert a._RcIsRunning() is False and a._RcStart() is False


def test_refused_evaluation_creates_no_task(conn, rec, messaging):
    a = R._RCTAgent(False, FrontEnd(), cbRun_=_run, bSTask_=True, bBlockingExtQ_=True)
    assert [r[0] for r in rec] == ["UE_00232"] and conn.made == []
    assert str(a) == "" and a._RCTAgentBase__rcInst is None and a.RunXTask() is STOP


@pytest.mark.parametrize("selector", [True, False, None, 0, "x", [], object()])
def test_selector_only_has_its_truth_taken(conn, rec, messaging, selector):
    a = R._RCTAgent(selector, FrontEnd(), cbRun_=_run)
    assert rec == [] and len(conn.made) == 1 and a.isAttachedToFW is True


def test_selector_whose_truth_test_raises(conn, rec, messaging):
    class Bad:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError, match="no truth"):
        R._RCTAgent(Bad(), FrontEnd(), cbRun_=_run)
    assert conn.made == [] and rec == []


# (constructor keywords, hidden callbacks)
MASKING = [
    (dict(cbRun_=_run), {"SetUpXTask", "TearDownXTask", "ProcessExternalMessage"}),
    (dict(cbRun_=_run, cbSetup_=_setup), {"TearDownXTask", "ProcessExternalMessage"}),
    (dict(cbRun_=_run, cbTeardown_=_teardown), {"SetUpXTask", "ProcessExternalMessage"}),
    (dict(cbRun_=_run, cbSetup_=_setup, cbTeardown_=_teardown, cbProcExtMsg_=_ext, bMsgTask_=True), set()),
    # only an external-message callable: a blocking external queue and no run phase
    (dict(cbProcExtMsg_=_ext, bMsgTask_=True, bBlockingExtQ_=True), {"SetUpXTask", "RunXTask", "TearDownXTask"}),
]


@pytest.mark.parametrize("kw, hidden", MASKING)
def test_disabled_phases_and_queues_are_hidden_before_the_task_exists(conn, rec, messaging, kw, hidden):
    fe = CommFrontEnd() if kw.get("bMsgTask_") else FrontEnd()
    a = R._RCTAgent(False, fe, **kw)
    # The user task saw the hidden callbacks already: it notes no callback
    # of a phase or queue its profile leaves disabled.
    assert rec == [] and a.isAttachedToFW is True
    for name in CALLBACKS:
        if name in hidden:
            assert name in vars(a) and getattr(a, name) is None, name
        else:
            assert name not in vars(a) and getattr(a, name) is not None, name
        assert R._RCTAgent.__dict__[name] is not None  # the class keeps its method
    assert "ProcessInternalMessage" not in vars(a)  # no such member: nothing to hide
    cfg = conn.made[-1].prf
    assert cfg._utaskMirror is a._RCTAgentBase__rctm and a._RCTAgentBase__rcInst is fe


def test_a_failing_look_up_leaves_the_other_callbacks_hidden(conn, rec, messaging):
    class Picky(R._RCTAgent):
        __slots__ = ()

        def __getattribute__(self, name):
            if name == "SetUpXTask":
                raise AttributeError("not today")
            return super().__getattribute__(name)

    a = Picky(False, FrontEnd(), cbRun_=_run)
    d = object.__getattribute__(a, "__dict__")
    assert "SetUpXTask" not in d and d["TearDownXTask"] is None and d["ProcessExternalMessage"] is None


@pytest.mark.parametrize("generic", [False, True])
def test_phases_route_to_the_callables(conn, rec, messaging, generic):
    fe = CommFrontEnd()
    a = R._RCTAgent(False, fe, cbRun_=_run, cbSetup_=_setup, cbTeardown_=_teardown,
                    cbProcExtMsg_=_gext if generic else _ext, bMsgTask_=True, bGenericParam_=generic)
    assert rec == [] and a.isAttachedToFW is True
    conn.made[-1].state = None  # not detached: the connection double answers attached
    lead = (fe,) if generic else ()
    msg = object()
    assert a.RunXTask(1, k=2) == ("run", lead + (1,), {"k": 2})
    assert a.RunXTask() == ("run", lead, {})
    assert a.SetUpXTask("s", x=None) == ("setup", lead + ("s",), {"x": None})
    assert a.TearDownXTask() == ("teardown", lead)
    assert a.ProcessExternalMessage(msg) == ("ext", lead + (msg,))
    assert a.ProcessExternalMessage(xmsg_=msg) == ("ext", lead + (msg,))
    with pytest.raises(TypeError):
        a.TearDownXTask(1)
    with pytest.raises(TypeError):
        a.ProcessExternalMessage()


def test_results_and_errors_of_the_callables_pass_unchanged(conn, rec, messaging):
    answer = object()

    def run(*a):
        if a:
            raise KeyError(a[0])
        return answer

    a = R._RCTAgent(False, FrontEnd(), cbRun_=run)
    assert a.RunXTask() is answer
    with pytest.raises(KeyError):
        a.RunXTask("boom")


def test_detached_agent_answers_stop(conn, rec, messaging):
    seen = []

    def run(*a):
        seen.append(a)
        return CONTINUE

    a = R._RCTAgent(False, FrontEnd(), cbRun_=run)
    assert a.RunXTask() is CONTINUE
    a.DetachFromFW()
    assert a.isDetachedFromFW is True and a.RunXTask() is STOP and seen == [()]


def test_text_form(conn, rec, messaging):
    a = R._RCTAgent(False, FrontEnd(), aliasn_="Rc7", cbRun_=_run)
    assert str(a) == a.ToString() and "Rc7" in str(a)
    invalid = R._RCTAgent(False, object(), cbRun_=_run)
    assert str(invalid) == ""


def test_main_task_agent_flags_its_profile():
    prelude = f"""
import json, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import utaskconn_double
from _rfw.fwssys.fwmt.api.rctaskdelegate import _RCMTAgent, _RCTAgent
from zeqkitrte.api import IRCTask
OUT = {{}}
class FE(IRCTask):
    pass
"""
    out = out_scenario(prelude, """
with utaskconn_double.planted() as conn:
    plain = _RCTAgent(True, FE(), cbRun_=lambda: None)
    main = _RCMTAgent(True, FE(), cbRun_=lambda: None, runFreq_=40)
    OUT.update(plain=plain.isMainTask, main=main.isMainTask, prf=bool(conn.made[-1].prf.isMainTask),
               sync=main._RcIsSyncTask(), freq=main._RcRunPhaseFrequencyMS(), valid=str(main) != "")
""")
    assert out == {"plain": False, "main": True, "prf": True, "sync": False, "freq": 40, "valid": True}


def test_messaging_task_while_messaging_is_disabled_by_the_configuration():
    """The real share's warning is the only report; both agents stay invalid
    and no task is made."""
    prelude = f"""
import json, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import utaskconn_double
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfwa.corerteconfig as rc
from _rfw.fwssys.fwmt.api.rctaskdelegate import _RCMTAgent, _RCTAgent
from zeqkitrte.api import IRCCommTask
from zeqkitrte.api.cconsts import ERtePolicyID as P
OUT = {{"reports": []}}
lp._XLogErrorEC = lambda errCode_, msg_=None, bECSM_=False: OUT["reports"].append([errCode_.name, msg_])
vp._LogOEC = lambda bFatal_, errCode_: OUT["reports"].append(int(errCode_))
rc._CoreRteConfig._ConfigureRtePolicy(P.eDisableSubSystemMessaging)
class FE(IRCCommTask):
    pass
"""
    out = out_scenario(prelude, """
with utaskconn_double.planted() as conn:
    agents = [cls(False, FE(), cbProcExtMsg_=lambda m: None, bMsgTask_=True, bBlockingExtQ_=True)
              for cls in (_RCTAgent, _RCMTAgent)]
    OUT.update(texts=[str(a) for a in agents], made=len(conn.made),
               runs=[str(a.RunXTask()) for a in agents])
""")
    assert out["texts"] == ["", ""] and out["made"] == 0
    assert out["runs"] == [str(STOP)] * 2
    # the share's warning on disabled messaging, with the agents' annex text;
    # no code of the agents
    annex = db_text("eMisc_Shared_Disabled_Subsys_Msg")
    assert out["reports"] and all(r[0] == "UE_00241" for r in out["reports"])
    assert annex in out["reports"][0][1]
