"""Real requests through the API executor, end to end, on the harness of
the messaging tests (real user tasks with external queues on framework
tasks, the real dispatcher, a published API connector answering the calling
thread's task), each scenario in a fresh interpreter with a time-out.

The messaging API is the real _XMsgCtlImpl in its registry slot (in a
started framework the finalize command puts it there). The scenarios of
the harness's recording tasks keep its message wrapper and payload class in
the registry (the recording task keeps what it received for a read after
the callback); the scenarios of API tasks run the real finalize command,
which fills the registry with the gateway's own views."""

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
        # off a task: refused by the messaging API itself (an urgent warning), answered unchanged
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
    assert out["off a task"] == 0 and out["reports"] == ["URGENT WNG"]


def test_framework_queries_fill_the_second_group_and_reach_the_connector():
    """The first request of the second group fills it from the real
    providers; the queries reach the real control API and, through it, the
    published connector."""
    from test_apigate_exec_registry import PRELUDE as REGISTRY
    out = out_scenario(REGISTRY + E2E, """
        from _rfw.fwssys.fwctrl.coreapibase import _CoreApiBase as B
        from _rfw.fwssys.fwcore.types.commontypes import _SystemInfo as SI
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


# Real API tasks and the gateway's own views: the finalize command fills the
# first group (message view, payload, messaging API), replacing the
# harness's message wrapper and payload planted by the prelude.
XTASKS = E2E + r'''
from _rfwg.apigatee import _XTask, _XTaskConfig
from zeqkitrte.api import EExecutionCmdID as Cmd
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI
assert ag._HCAAFH._DepInjection(DI.eFinalize) is True
G = aga._GImpDpy

def queued_config():
    cfg = _XTaskConfig()
    cfg.isExternalQueueEnabled = True
    cfg.runPhaseFrequencyMS = 5
    return cfg

class Receiver(_XTask):
    """Reads each message it receives inside its callback and keeps the
    view for a read after the callback."""
    def __init__(self):
        self.lock, self.seen, self.views = threading.Lock(), [], []
        super().__init__(taskConfig_=queued_config())
    def RunXTask(self):
        return Cmd.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        p, h = xmsg_.msgPayload, xmsg_.msgHeader
        row = [xmsg_.msgUniqueID, h.msgSender, h.msgLabel, h.isBroadcastMessage,
               None if p is None else [p.GetParameter("n"), p.GetParameter("text"), p.GetParameter("none")],
               str(xmsg_) != ""]
        with self.lock:
            self.seen.append(row)
            self.views.append(xmsg_)
        return Cmd.CONTINUE

class Sender(_XTask):
    """Serves the requests queued for it through the executor on its own
    thread."""
    def __init__(self):
        self.lock, self.todo, self.results = threading.Lock(), [], []
        super().__init__(taskConfig_=queued_config())
    def RunXTask(self):
        via_executor(self)
        return Cmd.CONTINUE

def start_x(t):
    assert t.Start() is True and th.wait_for(lambda: t.isRunning), "the task does not run"
    AGENTS[t.taskUID] = t  # the connector answers the public task
    return t

def finish():
    with LOCK:
        OUT["reports"] = [r[0] for r in REPORTS]
    stop_all()
    th.uninstall(tm)
'''


def test_send_request_reaches_an_api_task_that_reads_the_message_view_in_its_callback():
    out = out_scenario(XTASKS, """
        OUT["views"] = [G._CXMessage.__name__, G._CXPayload.__name__, G._CXMsgCtlImpl is XC]
        rx, tx = start_x(Receiver()), start_x(Sender())
        tx.todo.append((RK.eSendMessage, (rx.taskUID,), {"lblID_": 7, "payload_": {"n": 1, "text": "hi"}}))
        tx.todo.append((RK.eSendMessage, (rx,), {"payload_": {"n": 2}}))   # the task object itself
        res = results_of(tx, 2)
        assert th.wait_for(lambda: len(rx.seen) == 2, 30), "the messages do not arrive"
        OUT["results"], OUT["uids"] = res, [rx.taskUID, tx.taskUID]
        with rx.lock:
            OUT["seen"] = [list(r) for r in rx.seen]
            views = list(rx.views)
        # after the callback the view is detached: no payload, no header, empty text
        OUT["after"] = [[v.msgUniqueID, v.msgHeader, v.msgPayload, str(v)] for v in views]
        finish()
    """, timeout=180)
    urx, utx = out["uids"]
    first, second = out["results"]
    assert out["views"] == ["_XMessage", "_XPayload", True]
    assert 0 < first < second
    D = X_DONT_CARE
    assert out["seen"] == [[first, utx, 7, False, [1, "hi", None], True],
                           [second, utx, D, False, [2, None, None], True]]
    assert out["after"] == [[None, None, None, ""]] * 2
    assert out["reports"] == []


def test_configuration_request_reads_the_live_configuration():
    """eRtePolicyGetConfig through the executor from a task thread: a view of
    the process's run-time configuration that follows a later change."""
    out = out_scenario(XTASKS, """
        import _rfwa.corerteconfig as rc
        from zeqkitrte.api.cconsts import ERtePolicyID as RP
        tx = start_x(Sender())
        tx.todo.append((RK.eRtePolicyGetConfig, (), {}))
        tx.todo.append((RK.eRtePolicyGetConfig, (), {}))
        v, w = results_of(tx, 2)
        cfg = rc._CoreRteConfig._GetInstance()
        OUT["views"] = [type(v).__name__, v is not w, G._CRteConfig.__name__, str(v) == str(cfg) != ""]
        OUT["before"] = [v.isValid, v.isTerminalModeEnabled, cfg._isFrozen]
        rc._CoreRteConfig._ConfigureRtePolicy(RP.eEnableTerminalMode)
        OUT["after"] = [v.isValid, v.isTerminalModeEnabled, w.isTerminalModeEnabled, str(v) == str(cfg)]
        finish()
    """, timeout=180)
    assert out == {"views": ["_RteConfig", True, "_RteConfig", True], "before": [True, False, False],
                   "after": [True, True, True, True], "reports": []}
