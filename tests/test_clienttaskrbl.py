"""Client-task runnable: its refusals, the runnable type and the API
functions its discovery finds per profile, and its calls of the user's task
object (start arguments, results unchanged, abort for a detached agent).
The connection is the stand-in of tests/taskharness.py; the end-to-end runs
with the real task manager are in test_clienttaskconn_e2e.py."""
import importlib

import pytest

import taskharness as H
from conftest import short_name
from _rfw.fwssys.assys.ifs.ifxthread import _IUTaskConn
from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ERblType
from _rfw.fwssys.fwcore.logging import vlogport
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwmt.utask import clienttaskrbl as CR

Rbl = CR._ClientTaskRbl


@pytest.fixture
def oec(monkeypatch):
    seen = []
    monkeypatch.setattr(vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append(EC(errCode_).name))
    return seen


class BareConn(_IUTaskConn):
    """A connection answering what the test sets."""

    def __init__(self, agent=None, card=None):
        self.a, self.c = agent, card

    _utAgent = property(lambda self: self.a)
    _xCard = property(lambda self: self.c)


def test_one_module_object_and_native_hot_paths():
    full = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttaskrbl")
    assert full is CR and importlib.import_module(short_name(full.__name__)) is CR
    assert Rbl.__bases__ == (_AbsRunnable,)
    for n in ("_RunExecutable", "_ProcessExternalMsg"):
        assert type(Rbl.__dict__[n]).__name__ == "method_descriptor", n


def _invalid_card():
    from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
    c = _TaskXSheet()
    c.CleanUp()
    return c


@pytest.mark.parametrize("conn, code", [
    (lambda: object(), "VFE_00161"),
    (lambda: BareConn(None), "VFE_00162"),
    (lambda: BareConn(object()), "VFE_00163"),
    (lambda: BareConn(H.Agent(H.TaskConfig()), None), "VFE_00164"),
    (lambda: BareConn(H.Agent(H.TaskConfig()), _invalid_card()), "VFE_00164"),
], ids=["no connection", "no agent", "foreign agent", "no card", "invalid card"])
def test_refusals_leave_the_runnable_unusable(conn, code, oec):
    r = Rbl(conn())
    assert oec == [code] and r._rblType is None
    r.CleanUp()


PROFILES = [
    # (settings, providing set-up, run, tear-down, external queue)
    (dict(setup=True, teardown=True), (True, True, True, False)),
    (dict(setup=False, teardown=False, xq=True), (False, True, False, True)),
    (dict(setup=True, teardown=False, xq=True), (True, True, False, True)),
]


@pytest.mark.parametrize("settings, providing", PROFILES)
def test_discovered_api_functions_follow_the_profile(settings, providing, oec):
    c = H.make_conn(**settings)
    r = Rbl(c)
    try:
        assert oec == [] and r._rblType is _ERblType.eXTaskRbl
        got = (r._isProvidingSetUpRunnable, r._isProvidingRunExecutable, r._isProvidingTearDownRunnable,
               r._isProvidingExternalQueue)
        assert got == providing
        assert r._isProvidingInternalQueue is False
    finally:
        r.CleanUp()


def test_main_task_runnable_type():
    r = Rbl(H.make_conn(main=True))
    try:
        assert r._rblType is _ERblType.eMainXTaskRbl
    finally:
        r.CleanUp()


@pytest.mark.parametrize("setup, want", [(False, ((1, "a"), {"k": 2})), (True, ((), {}))])
def test_run_gets_the_start_arguments_only_without_a_set_up_phase(setup, want):
    t = H.UserTask(runResult="r")
    c = H.make_conn(setup=setup, task=t, startArgs=(1, "a"))
    c.card._SetStartArgs(1, "a", k=2)
    r = Rbl(c)
    try:
        assert r._RunExecutable() == "r" and r._RunExecutable() == "r"
        assert [(a, k) for n, a, k, *_ in t.calls] == [want, want]
        assert r._SetUpExecutable(5, x=6) is True and t.calls[-1][1:3] == ((5,), {"x": 6})
        assert r._TearDownExecutable() is True
    finally:
        r.CleanUp()


def test_messages_and_a_detached_agent():
    class MsgTask(H.UserTask):
        def __init__(self):
            super().__init__()
            self.msgs = []

        def ProcessExternalMessage(self, msg_):
            self.msgs.append(msg_)
            return "processed"

    t = MsgTask()
    c = H.make_conn(xq=True, task=t)
    r = Rbl(c)
    try:
        assert r._ProcessExternalMsg("m1") == "processed" and r._ProcessExternalMsg("m2", callback_=None) == "processed"
        assert t.msgs == ["m1", "m2"]
        # No internal-message function: the abort command.
        assert r._ProcessInternalMsg("m") is _EExecutionCmdID.Abort()
        c.agent._x = None                               # the task object is gone
        for call in (r._RunExecutable, r._TearDownExecutable, lambda: r._ProcessExternalMsg("m")):
            assert call() is _EExecutionCmdID.Abort()
    finally:
        r.CleanUp()
