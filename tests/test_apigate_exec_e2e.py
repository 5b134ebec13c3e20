"""Real requests through the API executor, end to end, on the harness of
the messaging tests (real user tasks with external queues on framework
tasks, the real dispatcher, a published API connector answering the calling
thread's task), each scenario in a fresh interpreter with a time-out.

The messaging API is the real _XMsgCtlImpl in its registry slot (in a
started framework the finalize command puts it there); the message and
payload classes are the harness's until the gateway's own are built."""
from conftest import out_scenario
from test_xmsg_e2e import PRELUDE, X_DONT_CARE

E2E = PRELUDE + r'''
import _rfwg.apigate as ag
from zeqkitrte.api._apireq import _ApiRequest, _EApiReqKind as RK
XTOR = ag._HCAAFH._HMAI()
aga._GImpDpy._CXMsgCtlImpl = XC

def via_executor(w):
    """A run function sending the queued requests through the executor."""
    while w.todo:
        kind, args, kw = w.todo.pop(0)
        r = XTOR(_ApiRequest(kind, args, kw))
        with w.lock:
            w.results.append(r)
    return True
'''


def test_send_request_from_a_task_thread_reaches_a_user_task():
    out = out_scenario(E2E, """
        rx, tx = Worker(), Worker()
        tx.run = via_executor
        trx, ttx = start(rx), start(tx)
        tx.todo.append((RK.eSendMessage, (trx.taskUID,), {"lblID_": 7, "payload_": {"n": 1, "text": "hi"}}))
        tx.todo.append((RK.eBroadcastMessage, (8,), {}))
        res = results_of(tx, 2)
        assert th.wait_for(lambda: len(rx.msgs) == 2, 30), "the messages do not arrive"
        OUT["results"], OUT["got"], OUT["uids"] = res, rx.got(), [trx.taskUID, ttx.taskUID]
        # off a task: refused by the messaging API itself (a warning), answered unchanged
        OUT["off a task"] = XTOR(_ApiRequest(RK.eSendMessage, (trx.taskUID,)))
        with LOCK:
            OUT["reports"] = [r[0] for r in REPORTS]
        stop_all()
        th.uninstall(tm)
    """, timeout=180)
    urx, utx = out["uids"]
    sent, bcast = out["results"]
    assert sent > 0 and bcast > sent
    D = X_DONT_CARE
    assert out["got"] == [[sent, utx, 7, D, False, {"n": 1, "text": "hi"}], [bcast, utx, 8, D, True, None]]
    assert out["off a task"] == 0 and out["reports"] == ["WNG"]


def test_framework_queries_fill_the_second_group_and_reach_the_connector():
    """The first request of the second group fills it; the queries reach the
    real control API and, through it, the published connector. (Providers of
    the group that this build lacks are planted as stand-ins so the group
    can fill; these rows use none of them.)"""
    from test_apigate_exec_registry import PRELUDE as REGISTRY
    out = out_scenario(REGISTRY + E2E, """
        from _rfw.fwssys.fwctrl.coreapibase import _CoreApiBase as B
        from _rfw.fwssys.fwcore.types.commontypes import _SystemInfo as SI
        plant_missing()
        G = aga._GImpDpy
        OUT["empty before"] = G._CCoreApiBase is None
        OUT["available"] = XTOR(_ApiRequest(RK.eIsFwAvailable))
        OUT["filled"] = G._CCoreApiBase is B and all(v is not None for v in slots(SECOND).values())
        OUT["platform"] = XTOR(_ApiRequest(RK.eGetPlatform)) == SI._GetPlatform()
        OUT["lc error free"] = XTOR(_ApiRequest(RK.eIsLcFailureFree, kwargs_={}))
        # task-level logging by keyword, through the real task-level module
        lines = []
        logport._XLogInfo = lambda *a, **k: lines.append(["info", list(a), k]) or "info done"
        logport._XLogErrorEC = lambda *a, **k: lines.append(["error", list(a), k]) or "error done"
        OUT["log answers"] = [XTOR(_ApiRequest(RK.eLogInfo, (), {"msg_": "hello"})),
                              XTOR(_ApiRequest(RK.eLogErrorEC, (), {"errCode_": 7, "msg_": "bad"}))]
        OUT["lines"] = lines
        with LOCK:
            OUT["reports"] = [r[0] for r in REPORTS]
        stop_all()
        th.uninstall(tm)
    """, timeout=180)
    assert out == {"empty before": True, "available": True, "filled": True, "platform": True,
                   "lc error free": True, "log answers": [None, None],
                   "lines": [["info", ["hello"], {"bAC_": True}], ["error", [7, "bad"], {"bECSM_": True}]],
                   "reports": []}
