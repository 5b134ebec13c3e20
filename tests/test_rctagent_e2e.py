"""A callback-based task end to end through the real task manager: its agent
creates the real user task and connection, the framework runs it on a task
of its own, and its set-up, run and tear-down callables and its message
callable are called on that task's thread, in order."""
import threading

import rbldoubles as d
import taskharness as H
from rbldoubles import dispatcher_attrs  # noqa: F401 (fixture)
from test_clienttaskconn_e2e import driver_of, rt  # noqa: F401 (fixture)
from _rfw.fwssys.fwmt.api.rctaskdelegate import _RCTAgent
from zeqkitrte.api import EExecutionCmdID, IRCCommTask


class FrontEnd(IRCCommTask):
    pass


def test_callback_task_runs_through_the_task_manager(rt):
    fe = FrontEnd()
    seen, lock = [], threading.Lock()

    def note(*entry):
        with lock:
            seen.append(entry + (threading.current_thread(),))

    def setup(inst, *args, **kwargs):
        note("setup", inst is fe, args, kwargs)
        return EExecutionCmdID.CONTINUE

    def run(inst):
        with lock:
            n = sum(1 for s in seen if s[0] == "run")
        note("run", inst is fe)
        return EExecutionCmdID.CONTINUE if n < 50 else EExecutionCmdID.STOP

    def teardown(inst):
        note("teardown", inst is fe)
        return EExecutionCmdID.STOP

    def message(inst, xmsg_):
        note("msg", inst is fe, xmsg_.uniqueID)
        return EExecutionCmdID.CONTINUE

    a = _RCTAgent(False, fe, aliasn_="RcE2E", cbRun_=run, cbSetup_=setup, cbTeardown_=teardown,
                  cbProcExtMsg_=message, bMsgTask_=True, bGenericParam_=True, runFreq_=5)
    assert a._RcIsAttachedToFW() is True and a._RcTaskAliasName() == "RcE2E"
    assert a._RcStart(7, k=8) is True
    assert H.wait_for(lambda: any(s[0] == "run" for s in seen))
    assert driver_of(a).sendOperator._PushMessage(d.Message(uid=31), b"d") is not None
    assert H.wait_for(lambda: any(s[0] == "msg" for s in seen))
    assert a._RcStop() is True and a._RcJoin(float(H.WAIT)) is True
    names = [s[0] for s in seen]
    assert names[0] == "setup" and names[-1] == "teardown" and "run" in names
    assert seen[0][1:4] == (True, (7,), {"k": 8})  # the start arguments reach the set-up callable
    assert [s[2] for s in seen if s[0] == "msg"] == [31]
    assert all(s[1] is True for s in seen)  # generic: the front-end object first
    threads = {s[-1] for s in seen}
    assert len(threads) == 1 and threading.current_thread() not in threads  # the task's own thread
    assert a._RcIsDone() is True and a._RcIsAttachedToFW() is False
