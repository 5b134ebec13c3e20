"""A small stand-in for the user-task connection module (clienttaskconn),
planted under its full and its short module name (one module object) while
a test runs, and removed afterwards.

Its _ClientTaskConn checks its mirror and profile as the connection does
(fatal code-only reports VFE_00014, VFE_00017), builds the real timing card
from the profile, freezes the profile and then answers its state queries
from a state the test sets. The forwarded operations record their calls and
answer what the test put into `answers`.

Also the two fixtures of the user-task tests: `conn` (the double planted)
and `rec` (the task-level and code-only reports, recorded), and the two
as plain functions for a child program: planted() and recorded_reports()."""
import contextlib
import sys
import types

import pytest

from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from _rfw.fwssys.fwcore.logging import logport, vlogport
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
from _rfw.fwssys.fwmt.utask.clienttaskdefs import _UTaskMirror
from _rfw.fwssys.fwmt.xtaskconfext import _XTaskConfExt

FULL = "zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttaskconn"
SHORT = "_rfw.fwssys.fwmt.utask.clienttaskconn"

STATE_QUERIES = ["_isStarted", "_isPendingRun", "_isRunning", "_isDone", "_isCanceled", "_isFailed",
                 "_isStopping", "_isCanceling", "_isAborting"]
_XS_QUERY = ["isUtStarted", "isUtPendingRun", "isUtRunning", "isUtDone", "isUtCanceled", "isUtFailed",
             "isUtStopping", "isUtCanceling", "isUtAborting"]


def _make_class(registry):
    class _ClientTaskConn:
        refuse_card = False  # a test sets it to have the timing card refused

        def __init__(self, utm_, xtCfg_):
            self.utm, self.prf, self.card = None, None, None
            self.state = None          # the bound task's _EUTaskXState, None while none is bound
            self.iterNo = None
            self.error = None
            self.calls = []
            self.answers = {}
            registry.append(self)
            if not isinstance(utm_, _UTaskMirror):
                vlogport._LogOEC(True, _EFwErrorCode.VFE_00014)
                return
            if not isinstance(xtCfg_, _XTaskConfExt) or not xtCfg_.isValid:
                vlogport._LogOEC(True, _EFwErrorCode.VFE_00017)
                return
            card = _TaskXSheet(xtPrfExt_=xtCfg_)
            if not card.isValid or type(self).refuse_card:
                return
            xtCfg_._Freeze()
            self.utm, self.prf, self.card = utm_, xtCfg_, card

        @property
        def _isUTConnected(self):
            return self.utm is not None

        @property
        def _taskConfig(self):
            return self.prf

        @property
        def _curRunPhaseIterationNo(self):
            return self.iterNo

        @property
        def _currentError(self):
            return self.error

        @property
        def _utXStateToString(self):
            return "None" if self.state is None else self.state.compactName

        def _record(self, name, *args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.answers.get(name)

        def _StartUTask(self, *args, **kwargs):
            return self._record("_StartUTask", *args, **kwargs)

        def _StopUTask(self, bCancel_=False, bCleanupDriver_=True):
            return self._record("_StopUTask", bCancel_=bCancel_, bCleanupDriver_=bCleanupDriver_)

        def _JoinUTask(self, timeout_=None):
            return self._record("_JoinUTask", timeout_)

        def _PcSelfCheck(self):
            return self._record("_PcSelfCheck")

        def _ClearCurrentError(self):
            return self._record("_ClearCurrentError")

        def _SetTaskError(self, bFatal_, errMsg_, errCode_=None):
            return self._record("_SetTaskError", bFatal_, errMsg_, errCode_)

        def _TriggerQueueProcessing(self, bExtQueue_):
            return self._record("_TriggerQueueProcessing", bExtQueue_)

        def _SendXMsg(self, xmsg_):
            return self._record("_SendXMsg", xmsg_)

        def _DisconnectUTask(self, bDetachApiRequest_=False):
            self._record("_DisconnectUTask", bDetachApiRequest_=bDetachApiRequest_)
            # The mirror takes the last state before the connection lets it
            # go, as the connection's state updates keep it mirrored.
            if self.utm is not None:
                self.utm._MrUpdateTaskStatus(self.state, True)
            self.utm = None

    for q, xq in zip(STATE_QUERIES, _XS_QUERY):
        setattr(_ClientTaskConn, q, property(lambda self, xq=xq: self.state is not None and getattr(self.state, xq)))
    return _ClientTaskConn


@contextlib.contextmanager
def planted():
    """Plants the double; yields the module (its `made` lists every
    connection constructed)."""
    # The real connection module, when a test loaded it before, is set aside
    # while the double stands in, and put back afterwards.
    real = sys.modules.get(FULL)
    assert sys.modules.get(SHORT) is real, "two connection modules are loaded"
    mod = types.ModuleType(FULL)
    mod.made = []
    mod._ClientTaskConn = _make_class(mod.made)
    sys.modules[FULL] = sys.modules[SHORT] = mod
    try:
        yield mod
    finally:
        if real is None:
            sys.modules.pop(FULL, None)
            sys.modules.pop(SHORT, None)
        else:
            sys.modules[FULL] = sys.modules[SHORT] = real


@pytest.fixture
def conn():
    with planted() as mod:
        yield mod


@pytest.fixture
def rec(monkeypatch):
    return recorded_reports(monkeypatch)


def recorded_reports(monkeypatch):
    """Reports in order: [code name, text] for errors and fatal errors,
    ["WNG"/"DBG", text] for warnings and debug lines, [code name, None]
    for code-only reports (the list the `rec` fixture answers; also for a
    child program, with a pytest.MonkeyPatch of its own)."""
    seen = []
    monkeypatch.setattr(logport, "_XLogErrorEC",
                        lambda errCode_, msg_=None, bECSM_=False: seen.append([errCode_.name, msg_]))
    monkeypatch.setattr(logport, "_XLogFatalEC",
                        lambda errCode_, msg_=None, bECSM_=False: seen.append([errCode_.name, msg_]))
    monkeypatch.setattr(logport, "_XLogWarning", lambda msg_, bAC_=False: seen.append(["WNG", msg_]))
    monkeypatch.setattr(logport, "_XLogDebug", lambda msg_: seen.append(["DBG", msg_]))
    monkeypatch.setattr(vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append([_EFwErrorCode(errCode_).name, None]))
    return seen
