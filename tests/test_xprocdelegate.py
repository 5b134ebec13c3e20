"""The process agent _XProcessAgent: its construction guards, the query
table over the life of a child, the terminal report it accepts, joining,
terminating, detaching, its text form and clean-up, and its queries from
several threads while the child's end is evaluated.

The agent's logic is driven here through a small connection double derived
from the connection interface (what the agent asks of a connection and
what it gets back). The construction guards read the real run-time
configuration in fresh interpreters."""
import threading
import types

import pytest

import _rfw.fwssys.fwmp.api.xprocdelegate as xd
import _rfwg.apigatea as aga
import zeqkitrte._vexa._rfw.fwssys.fwmp.api.xprocdelegate as xd_full
from _rfw.fwssys.assys.ifs.ifxproc import _IXProcConn, _IXProcDelegate
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
from _rfw.fwssys.fwmp.pxs.pxsconsts import _EPxsTXErrorID
from _rfw.fwssys.fwmp.pxs.pxsfaults import _PxsPSException, _PxsTSException
from _rfw.fwssys.fwmp.xprocstatus import _EPState
from conftest import db_text, out_scenario
from test_xprocdelegate_gate import PlantedPTWX, PlantedPTX
from zeqkitrte.api import IPTException

XA = xd._XProcessAgent
S = _EPState


class Conn(_IXProcConn):
    """A connection as the agent sees it. The end of its child is set by the
    test (end = (state, exit code, data)) and reported once, from
    _GetPState, on the asking thread, under the double's own lock (as the
    real connection does under its mutex); afterwards the connection is
    released and answers None."""
    available = True
    made = []
    next_uid = 2001

    def __init__(self, xpa_, target_, aliasn_=None, pname_=None, maxSDSize_=None):
        super().__init__()
        self.agent, self.target, self.kw = xpa_, target_, (aliasn_, pname_, maxSDSize_)
        self.valid = target_ != "refused"
        self.state = S.ePInitialized
        self.end = None
        self.calls, self.reports, self.cleanups = [], 0, 0
        self.lock = threading.RLock()
        self.pid, self.uid = None, Conn.next_uid
        self.name, self.alias = "Proc_1", aliasn_ or "XProcess_1"
        Conn.made.append(self)

    @staticmethod
    def _IsAvailable():
        return Conn.available

    @property
    def isValid(self):
        return self.valid

    @property
    def _xprocessAgent(self):
        return self.agent

    _processName = property(lambda self: self.name)
    _processAliasName = property(lambda self: self.alias)
    _processPID = property(lambda self: self.pid)
    _xprocessUID = property(lambda self: self.uid)

    def CleanUp(self):
        self.cleanups += 1
        self.valid = False

    def _GetPState(self):
        self.calls.append("state")
        with self.lock:
            if not self.valid:
                return None
            if self.end is not None and self.state == S.ePRunning:
                st, xc, sd = self.end
                self.state = st
                self.reports += 1
                self.agent._OnPTerminated(st, xc, sd)
                self.valid = False
            return self.state

    def _StartProcess(self, *args, **kwargs):
        self.calls.append(("start", args, kwargs))
        if not self.valid or self.state != S.ePInitialized:
            return False
        self.state, self.pid, self.name = S.ePRunning, 4242, "Proc_started"
        return True

    def _JoinProcess(self, timeout_=None):
        self.calls.append(("join", timeout_))
        return "joined"

    def _TerminateProcess(self):
        self.calls.append("terminate")
        if not self.valid or self.state != S.ePRunning:
            return False
        self.state = S.ePTermByCmd
        self.agent._OnPTerminated(S.ePTermByCmd, _EPxsTXErrorID.eInvalidExitCodeByHostProc.value, None)
        self.valid = False
        return True

    def _DetachFromFW(self):
        self.calls.append("detach")
        if not self.valid:
            return None
        self.valid = False
        return self.state


@pytest.fixture
def env(monkeypatch):
    """An agent module with the connection double, an enabled and frozen
    configuration and the planted exception classes; urgent warnings and
    the share's warnings recorded."""
    seen = []
    share = types.SimpleNamespace(
        _WarnOnDisabledSubsysMP=lambda bForce_=False, annexID_=None: seen.append(("mp", annexID_)) or False,
        _IsRteCfgFrozen=lambda: True)
    monkeypatch.setattr(xd, "_ssshare", share)
    monkeypatch.setattr(xd, "vlogport", types.SimpleNamespace(
        _LogUrgentWarning=lambda msg_, bForce_=False: seen.append(("urgent", msg_, bForce_))))
    monkeypatch.setattr(xd, "_XProcLink", Conn)
    monkeypatch.setattr(aga._GImpDpy, "_CPTException", PlantedPTX)
    monkeypatch.setattr(aga._GImpDpy, "_CPTWrappedException", PlantedPTWX)
    Conn.available = True
    Conn.made = []
    Conn.next_uid = 2001
    return seen


def agent(target=lambda: None, **kw):
    a = XA(target, **kw)
    return a, (Conn.made[-1] if Conn.made else None)


STATE_QUERIES = ["_isAttachedToFW", "_isStarted", "_isTerminated", "_isRunning", "_isDone", "_isFailed",
                 "_isTerminatedByCmd"]
VALUE_QUERIES = ["_xprocessExitCode", "_xprocessExitCodeAsStr", "_xprocessSuppliedData", "_xprocessException"]
NAME_QUERIES = ["_xprocessPID", "_xprocessAliasName", "_xprocessName"]


def answers(a):
    return [getattr(a, q) for q in STATE_QUERIES]


def test_module_and_class_shape():
    assert xd is xd_full and XA.__module__ == "zeqkitrte._vexa._rfw.fwssys.fwmp.api.xprocdelegate"
    assert XA.__bases__ == (_AbsSlotsObject, _IXProcDelegate)
    assert XA.__slots__ == tuple(f"__{n}" for n in ("pn", "l", "pan", "pid", "uid", "pxc", "psd", "xpc", "tst",
                                                    "pxcp"))
    order = [n for n in XA.__dict__ if not n.startswith("__") or n in ("__init__", "__str__")]
    assert order[:order.index("_CleanUp") + 1] == [
        "__init__", "__str__", "_isAttachedToFW", "_isStarted", "_isTerminated", "_xprocessPID",
        "_xprocessAliasName", "_xprocessName", "_OnPTerminated", "_DetachFromFW", "_isRunning", "_isDone",
        "_isFailed", "_isTerminatedByCmd", "_xprocessExitCode", "_xprocessExitCodeAsStr", "_xprocessSuppliedData",
        "_xprocessException", "_Start", "_Join", "_Terminate", "_ToString", "_CleanUp"]
    for n in ("_ssshare", "_IXProcDelegate", "vlogport", "_CommonDefines", "override", "_AbsSlotsObject",
              "_EPxsTXErrorID", "_PxsException", "_EPState", "_ECoreTextID", "_CoreTDbEngine", "IPTException",
              "IPTWrappedException", "_HMCPTX", "_PyRLock"):
        assert hasattr(xd, n), n
    assert xd.IPTException is IPTException and xd._HMCPTX.__name__ == "_HMCPTX"


def test_fields_are_private_and_read_only(env):
    a, c = agent()
    with pytest.raises(AttributeError):
        a._XProcessAgent__xpc = None
    with pytest.raises(AttributeError):
        a._XProcessAgent__uid = None
    assert a._XProcessAgent__xpc is c and a._XProcessAgent__uid == 2001
    assert isinstance(a._XProcessAgent__l, xd._PyRLock)
    with pytest.raises(TypeError):
        XA._Start(object())


GUARDS = r"""
import json
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfw.fwssys.assys.svcsshare as ss
import _rfwa.corerteconfig as rc
from zeqkitrte.api.cconsts import ERtePolicyID as P
import _rfw.fwssys.fwmp.api.xprocdelegate as xd
import _rfw.fwssys.fwcore.logging.logport as lp
SEEN = []
vp._LogUrgentWarning = lambda msg_, bForce_=False: SEEN.append(["urgent", msg_, bForce_])
lp._XLogErrorEC = lambda errCode_, msg_=None, bECSM_=False: SEEN.append([errCode_.name, msg_])
class Link:
    asked = 0
    @staticmethod
    def _IsAvailable():
        Link.asked += 1
        return False
xd._XProcLink = Link
OUT = {}
"""


@pytest.mark.parametrize("disable, freeze, expected", [
    (True, False, "disabled"),   # only the share's warning, though not frozen either
    (False, False, "urgent"),
    (False, True, "silent"),     # connections unavailable
])
def test_construction_guards_in_order(disable, freeze, expected):
    out = out_scenario(GUARDS, f"""
        if {disable}:
            rc._CoreRteConfig._ConfigureRtePolicy(P.eDisableSubSystemMultiProcessing)
        if {freeze}:
            rc._CoreRteConfig._GetInstance(bFreeze_=True)
        a = xd._XProcessAgent(print)
        OUT["seen"] = SEEN
        OUT["asked"] = Link.asked
        OUT["answers"] = [getattr(a, q) for q in {STATE_QUERIES + VALUE_QUERIES + NAME_QUERIES!r}]
        OUT["ops"] = [a._Start(), a._Join(5), a._Terminate(), a._DetachFromFW(), a._XProcessAgent__isInvalid]
        OUT["text"] = a._ToString() == str(a)
        a.CleanUp()
    """)
    assert out["answers"] == [False] * 7 + [None] * 7
    assert out["ops"] == [False, False, False, None, True] and out["text"] is True
    if expected == "disabled":
        assert len(out["seen"]) == 1 and out["seen"][0][0].startswith("UE_") and out["asked"] == 0
        assert db_text("eMisc_Shared_Disabled_Subsys_MP") in out["seen"][0][1]
    elif expected == "urgent":
        assert out["seen"] == [["urgent", db_text("eLogMsg_XProcessAgent_001"), True]] and out["asked"] == 0
    else:
        assert out["seen"] == [] and out["asked"] == 1


def test_invalid_connection_cleans_up_both(env):
    a, c = agent("refused")
    assert c.cleanups == 1 and a._XProcessAgent__isInvalid
    assert getattr(a, _AbsSlotsObject.__slots__[0]) is True  # the agent is marked cleaned up
    assert answers(a) == [False] * 7 and a._Start() is False and c.calls == []
    a.CleanUp()  # a second clean-up does nothing
    assert c.cleanups == 1 and env == [("mp", xd._ECoreTextID.eMisc_Shared_Disabled_Subsys_MP)]


def test_constructor_hands_its_arguments_on(env):
    tgt = object()
    a, c = agent(tgt, aliasn_="Worker_", pname_="pn", maxSDSize_=4096)
    assert c.agent is a and c.target is tgt and c.kw == ("Worker_", "pn", 4096)
    assert (a._xprocessName, a._xprocessAliasName, a._xprocessPID) == ("Proc_1", "Worker_", None)
    a.__init__(object())  # a repeated __init__ keeps the live agent
    assert len(Conn.made) == 1 and a._XProcessAgent__xpc is c and a._isAttachedToFW


def test_query_table_over_the_life_of_a_child(env):
    a, c = agent()
    # attached, before the start
    assert answers(a) == [True, False, False, False, False, False, False]
    assert [getattr(a, q) for q in VALUE_QUERIES] == [None, "None", None, None]
    assert a._Start(1, k=2) is True and c.calls[-1] == ("start", (1,), {"k": 2})
    assert (a._xprocessPID, a._xprocessName, a._XProcessAgent__uid) == (4242, "Proc_started", 2001)
    assert a._Start() is False and c.calls[-1] == ("start", (), {})  # the connection's answer
    assert answers(a) == [True, True, False, True, False, False, False]
    c.end = (S.ePDone, 0, 5)
    assert a._isDone is True and c.reports == 1
    asked = len(c.calls)
    assert answers(a) == [False, True, True, False, True, False, False]
    assert (a._xprocessExitCode, a._xprocessExitCodeAsStr, a._xprocessSuppliedData, a._xprocessException) == (
        0, "0:Success", 5, None)
    assert len(c.calls) == asked  # the end is cached: the connection is no longer asked
    assert a._Join() is True and a._Join(-3) is True and len(c.calls) == asked
    assert a._Start() is False and a._Terminate() is False and a._DetachFromFW() is None


@pytest.mark.parametrize("end, flags, exit_code", [
    ((S.ePFailed, 55, "data"), [False, True, False], 55),
    ((S.ePTermByCmd, -15, None), [False, False, True], -15),
])
def test_terminal_flags(env, end, flags, exit_code):
    a, c = agent()
    a._Start()
    c.end = end
    assert [a._isDone, a._isFailed, a._isTerminatedByCmd] == flags
    assert a._xprocessExitCode == exit_code and a._isTerminated and not a._isRunning


def test_connection_without_state_reads_as_terminated(env):
    a, c = agent()
    a._Start()
    c.valid = False  # released, or the lifecycle left its normal mode
    assert answers(a) == [True, False, True, False, False, False, False]
    c.valid = True  # nothing was cached: the connection is asked again
    assert answers(a) == [True, True, False, True, False, False, False]


def test_join_reads_under_the_lock_and_joins_without_it(env):
    a, c = agent()
    a._Start()
    held = []
    c._JoinProcess = lambda timeout_=None: held.append((timeout_, a._XProcessAgent__l._is_owned())) or True
    assert a._Join() is True and a._Join(maxWTime_=250) is True
    assert held == [(None, False), (250, False)]


def test_exception_report_and_data_report(env):
    a, c = agent()
    a._Start()
    rec = _PxsTSException(msg_="raised", code_=55, xcp_=ValueError("boom"), maxXPS_=4096)
    c.end = (S.ePFailed, 55, rec)
    assert a._isFailed
    x = a._xprocessException
    assert type(x) is PlantedPTX and x.xcp is rec and a._xprocessSuppliedData is None
    # an accepted report of a termination by command overwrites, and other data fills the supplied data
    a._OnPTerminated(S.ePTermByCmd, 50, [1, 2])
    assert a._isTerminatedByCmd and a._xprocessSuppliedData == [1, 2] and a._xprocessException is x
    a._OnPTerminated(tst_=S.ePTermByCmd, xc_=49, sd_=_PxsPSException(msg_="m", code_=49))
    assert type(a._xprocessException) is PlantedPTX and a._xprocessExitCode == 49
    assert a._xprocessSuppliedData == [1, 2]


def test_report_acceptance_after_letting_go(env):
    # detached while running: a late ePDone is ignored, exit code 51
    a, c = agent()
    a._Start()
    assert a._DetachFromFW() is None and c.calls[-1] == "detach"
    assert a._xprocessExitCode == 51 and answers(a) == [False, False, True, False, False, False, False]
    a._OnPTerminated(S.ePDone, 0, 5)
    assert a._xprocessExitCode == 51 and a._xprocessSuppliedData is None and not a._isDone
    assert a._Join() is False
    a._OnPTerminated(S.ePTermByCmd, 50, None)  # a termination by command still reaches the cache
    assert a._isTerminatedByCmd and a._xprocessExitCode == 50 and a._Join() is True

    # cleaned up: the same rule
    b, d = agent()
    b._Start()
    b.CleanUp()
    b._OnPTerminated(S.ePDone, 0, 5)
    assert not b._isDone and b._xprocessSuppliedData is None and b._isTerminated


def test_terminate_lets_go_first_and_takes_the_command_report(env):
    a, c = agent()
    a._Start()
    seen = []
    orig = c._TerminateProcess
    c._TerminateProcess = lambda: seen.append((a._isAttachedToFW, a._XProcessAgent__l._is_owned())) or orig()
    assert a._Terminate() is True and seen == [(False, True)]
    assert a._isTerminatedByCmd and a._xprocessExitCode == _EPxsTXErrorID.eInvalidExitCodeByHostProc.value
    assert a._Terminate() is False and a._Join() is True and "detach" not in c.calls  # the connection let go itself


def test_letting_go_of_an_unstarted_connection_releases_it(env):
    # the connection refuses to terminate a child never started and stays valid:
    # the agent has it release itself (its token) instead of dropping it
    a, c = agent()
    assert a._Terminate() is False and c.calls == ["terminate", "detach"] and not c.valid
    assert answers(a) == [False, False, True, False, False, False, False] and a._xprocessExitCode is None
    b, d = agent()
    b.CleanUp()
    assert d.calls == ["detach"] and not d.valid and b._Start() is False
    # a connection already released is left alone
    e, f = agent()
    f.valid = False
    e.CleanUp()
    assert f.calls == []


def test_detach_with_an_ended_unevaluated_child(env):
    a, c = agent()
    a._Start()
    c.state = S.ePFailed  # ended, not yet evaluated: the detach answers its state and does not report
    a._DetachFromFW()
    assert a._isFailed and a._xprocessExitCode == 51 and c.reports == 0
    b, d = agent()
    b._Start()
    d.end = (S.ePDone, 0, 7)
    assert b._isDone
    b._DetachFromFW()  # after an accepted report: nothing changes
    assert b._xprocessExitCode == 0 and "detach" not in d.calls


def test_text_form(env):
    fmt1 = xd._CoreTDbEngine.GetText(xd._ECoreTextID.eXProcessAgent_ToString_001)
    fmt2 = xd._CoreTDbEngine.GetText(xd._ECoreTextID.eXProcessAgent_ToString_002)
    Conn.available = False
    bad = XA(print)
    assert bad._ToString() == fmt1.format(*["-"] * 6) == str(bad)
    Conn.available = True
    a, c = agent(aliasn_="Al")
    assert a._ToString() == fmt1.format(2001, "Al", "Proc_1", "-", "-", "-")
    a._Start()
    c.end = (S.ePDone, 0, None)
    assert a._isDone
    assert str(a) == fmt1.format(2001, "Al", "Proc_started", 4242, "0:Success", fmt2.format("True", "PDone"))
    Conn.next_uid = 0
    b, d = agent()
    assert b._ToString() == fmt1.format(None, "XProcess_1", "Proc_1", "-", "-", "-")

    class Sub(XA):
        def _ToString(self):
            return "sub:" + super()._ToString()
    assert str(Sub(print)) == "sub:" + fmt1.format(None, "XProcess_1", "Proc_1", "-", "-", "-")


def test_queries_from_threads_while_the_end_is_evaluated(env):
    a, c = agent()
    a._Start()
    c.end = (S.ePDone, 0, "result")
    go = threading.Barrier(8)
    results, errors = [], []

    def reader():
        try:
            go.wait(timeout=30)
            last = None
            for _ in range(200):
                last = (a._isTerminated, a._isDone, a._xprocessExitCode, a._xprocessSuppliedData)
            results.append(last)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and not any(t.is_alive() for t in threads)
    assert c.reports == 1
    assert results == [(True, True, 0, "result")] * 8
