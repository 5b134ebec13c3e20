"""A receiver's step goes on with the task its runnable holds once the
callback's answer was recorded: a task bound in place of the old one while
the guide let go of its earlier record (code the release ran) is the one
the rest of the step asks, not the one the executor read before."""
from conftest import out_scenario
from test_receiver_shortcuts_e2e import RECEIVER, SENDER, START

SCENARIO = r"""
import gc, json, threading, time
import zeqkitrte.api as zk
import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc

OUT = {}
asked = []

class StandIn:
    # bound in the task's place: answers as the task does, notes what it is
    # asked and binds the task again at the first read of isAborting
    def __init__(s, rbl, task): object.__setattr__(s, "_p", (rbl, task))
    def __getattr__(s, n):
        asked.append(n)
        return getattr(s._p[1], n)
    def __setattr__(s, n, v):
        asked.append(n)
        setattr(s._p[1], n, v)
    @property
    def isAborting(s):
        rbl, task = s._p
        asked.append("isAborting")
        rbl._AbsRunnable__ft = task
        return task.isAborting

class Rebinder:
    # held by the guide's record only: freed when the step records what the
    # callback answered, after the executor's last read of the task
    def __init__(s, rbl): s.rbl = rbl
    def __del__(s): s.rbl._AbsRunnable__ft = StandIn(s.rbl, s.rbl._AbsRunnable__ft)

N = 3
""" + SENDER + RECEIVER + r"""
# the receiver's first callback makes the guide's record the rebinder
_take = R.ProcessExternalMessage
def ProcessExternalMessage(s, m):
    answer = _take(s, m)
    if len(s.got) == 1:
        own = threading.get_native_id()
        rbls = [o for o in gc.get_objects() if isinstance(o, rc._AbsRunnable) and o._AbsRunnable__xq is not None
                and o._AbsRunnable__ft is not None and o._AbsRunnable__ft.threadNID == own]
        OUT["runnables"] = len(rbls)
        rbls[0]._AbsRunnable__ag._SetGetReturnedExecCmd(Rebinder(rbls[0]), bApplyConvertBefore_=False)
    return answer
R.ProcessExternalMessage = ProcessExternalMessage
""" + START + r"""
s.go.set()
OUT["delivered"] = r.done.wait(30)
OUT["got"] = sorted(r.got)
OUT["sent"] = s.sent if s.finished.wait(30) else None
r.Stop(); s.Join(10.0); r.Join(10.0)
OUT["asked"] = asked
zk.StopZeqFW()
OUT["clean"] = zk.JoinZeqFW() and zk.IsLcFailureFree()
"""


def test_the_step_asks_the_task_bound_while_the_guide_let_go_of_its_record():
    out = out_scenario("", SCENARIO, timeout=120)
    assert out["runnables"] == 1 and out["sent"] == 3 and out["delivered"] and out["got"] == [0, 1, 2], out
    # the task bound in the old one's place was asked first by the step
    # that bound it (a step that asked the old one leaves the stand-in to the
    # next step, whose call sets its phase first)
    assert out["asked"][:1] == ["isAborting"], out
    assert out["clean"], out
