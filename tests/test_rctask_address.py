"""Callback tasks can be addressed, as a user program meets them through
zeqkitrte.api in a fresh interpreter: a started callback task answers its uid
on the user's RCTask object and on the task that CreateRCTask answers,
GetCurRCTask() answers the user's object inside the task's own callbacks, and
a message sent directly to a callback task with a message queue arrives."""
from conftest import out_scenario

PRELUDE = '''
import json, threading, time
import zeqkitrte.api as zk

OUT = {}
C, S = zk.EExecutionCmdID.CONTINUE, zk.EExecutionCmdID.STOP

def wait_for(pred, bound=10.0):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return False
'''


def test_a_callback_task_answers_its_uid_and_is_the_current_rc_task_in_its_callbacks():
    out = out_scenario(PRELUDE, '''
        class Data(zk.RCTask):
            def __init__(self):
                super().__init__()
                self.seen = {}

        def setup(rct, *a, **k):
            rct.seen["setup"] = (zk.GetCurRCTask() is rct, rct.taskUID)
            return C

        def run(rct, *a, **k):
            rct.seen["run"] = (zk.GetCurRCTask() is rct, rct.taskUID)
            return S

        def teardown(rct, *a, **k):
            rct.seen["teardown"] = (zk.GetCurRCTask() is rct, rct.taskUID)
            return S

        class Plain(zk.XTask):
            def RunXTask(self, *a, **k):
                OUT["cur rc in an XTask"] = repr(zk.GetCurRCTask())
                return S

        OUT["started"] = zk.StartZeqFW()
        OUT["cur rc on the main thread"] = repr(zk.GetCurRCTask())
        d = Data()
        OUT["uid before creation"] = d.taskUID
        t = zk.CreateRCTask(d, cbRun_=run, cbSetup_=setup, cbTeardown_=teardown, aliasName_="Counter",
                            bGenericParam_=True, runFreqMS_=10)
        OUT["start"] = t.Start()
        OUT["join"] = t.Join(10.0)
        OUT["uid"] = t.taskUID
        OUT["seen"] = d.seen
        p = Plain()
        p.Start()
        p.Join(10.0)
        OUT["joined"] = zk.JoinZeqFW()
    ''')
    uid = out["uid"]
    assert isinstance(uid, int) and uid > 0, out
    assert out["started"] and out["start"] and out["join"] and out["joined"], out
    assert out["uid before creation"] is None
    assert out["seen"] == {"setup": [True, uid], "run": [True, uid], "teardown": [True, uid]}, out
    assert out["cur rc on the main thread"] == "None" and out["cur rc in an XTask"] == "None", out


def test_direct_sends_reach_callback_tasks_with_a_message_queue():
    # Receivers: a blocking queue (messages only) and a cyclic one; senders: an XTask and a callback task.
    out = out_scenario(PRELUDE, '''
        class Rx(zk.RCCommTask):
            def __init__(self):
                super().__init__()
                self.got = []
                self.uidInside = None

        def on_msg(rct, msg, *a, **k):
            rct.got.append(msg.msgPayload.GetParameter("v"))
            rct.uidInside = rct.taskUID
            return C

        def idle(rct, *a, **k):
            return C

        rxBlocking, rxCyclic = Rx(), Rx()

        class XSender(zk.XTask):
            def RunXTask(self, *a, **k):
                OUT["x to blocking"] = zk.SendMessage(rxBlocking, msgLabelID_=1, msgPayload_=zk.CreatePayload({"v": "x"}))
                OUT["x to cyclic by uid"] = zk.SendMessage(rxCyclic.taskUID, msgLabelID_=1,
                                                           msgPayload_=zk.CreatePayload({"v": "x-uid"}))
                return S

        class RcSender(zk.RCTask):
            pass

        def rc_send(rct, *a, **k):
            OUT["rc to cyclic"] = zk.SendMessage(rxCyclic, msgLabelID_=2, msgPayload_=zk.CreatePayload({"v": "rc"}))
            return S

        OUT["started"] = zk.StartZeqFW()
        tb = zk.CreateRCTask(rxBlocking, cbProcExtMsg_=on_msg, aliasName_="RxBlocking", bMsgTask_=True,
                             bBlockingExtQ_=True, bGenericParam_=True)
        tc = zk.CreateRCTask(rxCyclic, cbRun_=idle, cbProcExtMsg_=on_msg, aliasName_="RxCyclic", bMsgTask_=True,
                             bGenericParam_=True, runFreqMS_=5)
        OUT["rx started"] = [tb.Start(), tc.Start()]
        OUT["uids"] = [rxBlocking.taskUID, tb.taskUID, rxCyclic.taskUID, tc.taskUID]
        xs = XSender()
        xs.Start()
        rs = zk.CreateRCTask(RcSender(), cbRun_=rc_send, aliasName_="RcSender", bGenericParam_=True)
        rs.Start()
        OUT["arrived"] = wait_for(lambda: len(rxBlocking.got) == 1 and len(rxCyclic.got) == 2)
        OUT["got"] = [rxBlocking.got, sorted(rxCyclic.got)]
        OUT["uid inside"] = [rxBlocking.uidInside, rxCyclic.uidInside]
        OUT["error free"] = zk.IsLcFailureFree()
        tb.Stop(); tc.Stop()
        OUT["joined"] = zk.JoinZeqFW()
    ''')
    assert out["started"] and out["rx started"] == [True, True] and out["joined"], out
    ub, ub2, uc, uc2 = out["uids"]
    assert isinstance(ub, int) and isinstance(uc, int) and ub != uc and (ub, uc) == (ub2, uc2), out
    for k in ("x to blocking", "x to cyclic by uid", "rc to cyclic"):
        assert isinstance(out[k], int) and out[k] != 0, (k, out)
    assert out["arrived"], out
    assert out["got"] == [["x"], ["rc", "x-uid"]], out
    assert out["uid inside"] == [ub, uc] and out["error free"] is True, out
