"""The task-level error functions on a real user task with the real log
manager: the lifecycle proxy (which creates the log manager) with the real
guard and a framework main task double, the real task manager, and a user
task with its real agent and connection. The current error reaches the code
of the task as a task error record, wrapped by the gateway's factory (a
small wrapper class planted in the registry slot). A proxy and a log
manager are process-wide, so the scenario runs in a fresh interpreter."""
import pathlib

from conftest import out_scenario

PRELUDE = f"""
import json, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
from lifeproxy_support import *
import taskharness as H
plant()
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskAdmin, _TaskManager
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from _rfw.fwssys.fwcore.logging.alogadmin import _AbsLogAdmin
from _rfw.fwssys.fwcore.logging.logadmin import _LogAdmin
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
from _rfw.fwssys.fwmt.api import xlogportbase as xlb
import _rfwg.apigatea as aga
OUT = {{}}

class TaskError:
    # the public task error as the gateway wraps a record
    def __init__(self, rec):
        self.rec = rec
    isFatalError = property(lambda s: s.rec._isFatalError)
    uniqueID = property(lambda s: s.rec._uniqueID)
    message = property(lambda s: s.rec._message)
    errorCode = property(lambda s: s.rec._errorCode)
aga._GImpDpy._CXTaskError = TaskError

class MainError:
    isFatalError = False
    _currentErrorEntry = None
    def _OnErrorNotification(self, errLog_):
        return True

st = Stack(mgr=ReplyingManager())
_TaskManager._theTMgrImpl = None  # the real task manager
assert _TaskAdminImpl._DepInjection(_EDepInjCmd.eInject) is True
tm = _TaskAdmin()
cfg = startup_config()
configure_logging(cfg)
p = st.proxy(cfg=cfg)
assert type(_AbsLogAdmin._sgltn) is _LogAdmin
assert p._PxyStartCoreMain() is True
Main.MADE[-1].error = MainError()
from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn
H.make_api_connector()
assert _ClientTaskConn._SetPRFC(hash(str(_ClientTaskConn.__init__)), _TaskAdminImpl) is True

def state():
    e = xlb._XGetCurrentError()
    return [xlb._XIsErrorFree(), xlb._XIsFatalErrorFree(),
            None if e is None else [type(e.rec).__name__, e.uniqueID, e.message, e.errorCode, e.isFatalError]]
"""


def test_error_functions_on_a_real_user_task_with_the_real_log_manager():
    out = out_scenario(PRELUDE, """
rows = []

def run(x):
    if rows:
        return True
    rows.append(state())                       # no error
    xlb._XSetError("first user error")
    rows.append(state())                       # a user error
    xlb._XSetErrorEC("second user error", 13)
    rows.append(state())                       # dropped: the first one stays
    a, b = xlb._XGetCurrentError(), xlb._XGetCurrentError()
    rows.append([a is not b, a.rec is not b.rec,
                 [a.uniqueID, a.message, a.errorCode, a.isFatalError] ==
                 [b.uniqueID, b.message, b.errorCode, b.isFatalError]])
    rows.append(xlb._XClearCurrentError())
    rows.append(state())                       # cleared
    xlb._XSetError("user error again")
    xlb._XSetFatalErrorEC("a fatal one", 17)
    rows.append(state())                       # the fatal error supersedes the user error
    rows.append(xlb._XClearCurrentError())     # a fatal error is not cleared
    rows.append(state())
    return True

a = H.make_user_task(H.XTask(run=run), runPhaseFrequencyMS=5)
assert a.Start() is True
assert H.wait_for(lambda: len(rows) >= 9), rows
a.Stop()  # the fatal error may have ended the task already
assert a.Join(float(H.WAIT)) is True
OUT["rows"] = rows
OUT["host"] = state() + [xlb._XClearCurrentError()]   # a thread that drives no task
""", timeout=180)
    rows = out["rows"]
    assert rows[0] == [True, True, None]
    free, fatalFree, rec = rows[1]
    assert (free, fatalFree) == (False, True)
    assert rec[0] == "_XTaskErrorImpl" and rec[2:] == ["first user error", None, False]
    assert rows[2] == rows[1]  # the second user error was dropped
    assert rows[3] == [True, True, True]  # two queries: two records, equal content
    assert rows[4] is True and rows[5] == [True, True, None]
    free, fatalFree, rec = rows[6]
    assert (free, fatalFree) == (False, False) and rec[2:] == ["a fatal one", 17, True] and rec[1] != rows[1][2][1]
    assert rows[7] is False and rows[8] == rows[6]
    assert out["host"] == [True, True, None, False]
