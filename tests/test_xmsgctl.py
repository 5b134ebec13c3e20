"""The messaging request manager: the checks of a send or broadcast request
(one table of rows: the call, its result, its report, whether a unique
number was drawn, what reached the hand-over and the cluster map), the
results of the hand-over to the sending user task with the caller's payload
kept after a send that did not go out, the gate of a disabled messaging
subsystem, and the class's shape.

The rows run in a fresh interpreter on the main thread against doubles: a
published connector (the calling thread's task, tasks by uid), the
task-manager double of the header tests and a recording hand-over in place
of _ClientTask._SendXMsg; the end-to-end tests run them on real user
tasks."""
import inspect
import os
import sys

import pytest

from conftest import db_text, out_scenario
from xmsg_support import PRELUDE

HERE = os.path.dirname(os.path.abspath(__file__))

HEAD = f"import sys\nsys.path.insert(0, {HERE!r})\n" + PRELUDE + """
import threading
from _rfw.fwssys.fwctrl.coreapiconn import _CoreApiConnector
from _rfw.fwssys.assys.ifs.ifxthread import _IXTask
from _rfw.fwssys.assys.svcsshare import _SvcSShare
from _rfw.fwssys.fwmt.utask.clienttask import _ClientTask
from _rfw.fwssys.fwmsg.apiimpl import xmsgctlimpl as XCM
from _rfw.fwssys.fwmsg.msg.coremessage import _CoreMessage
from _rfw.fwssys.fwmsg.disp.dispdirectory import _MsgClusterMap as CM
import _rfwg.apigatea as aga
from zeqkitrte.api import IRCTask
XC = XCM._XMsgCtlImpl

REPORTS = []
logport._LogErrorEC = lambda errCode_, msg_=None: REPORTS.append([EC(errCode_).name, msg_])
logport._LogWarning = lambda msg_: REPORTS.append(["WNG", msg_])
logport._LogUrgentWarning = lambda msg_: REPORTS.append(["URGENT WNG", msg_])

class Cfg:
    def __init__(self, xq):
        self.isExternalQueueEnabled = xq
class Task(_IXTask):
    def __init__(self, uid, xq=True, state="running", detached=False):
        self.uid, self.cfg, self.state, self.detached, self.err = uid, Cfg(xq), state, detached, None
    taskUID = property(lambda s: s.uid)
    taskConfig = property(lambda s: s.cfg)
    isRunning = property(lambda s: s.state == "running")
    isStopping = property(lambda s: s.state == "stopping")
    isCanceling = property(lambda s: s.state == "canceling")
    isDetachedFromFW = property(lambda s: s.detached)
    currentError = property(lambda s: s.err)
class RCTask(IRCTask):
    taskUID = property(lambda s: 501003)

SENDER = Task(501002)
TASKS = {501002: SENDER, 501003: Task(501003), 501004: Task(501004, xq=False), 501005: Task(501005, state="pending"),
         501006: Task(501006, state="stopping")}
ME = Emb(501002, iq=True, xq=True)
_TaskManager._theTMgrImpl = Mgr(ME, {501002: ME, 501003: Emb(501003, xq=True), 501004: Emb(501004),
                                     501005: Emb(501005, xq=True), 501006: Emb(501006, xq=True)})

class Conn(_CoreApiConnector):
    cur, errorFree = SENDER, True
    def _IsLcErrorFree(self): return Conn.errorFree
    def _GetCurXTask(self, bRcTask_=False): return (Conn.cur, None)
    def _GetXTask(self, xtUID_=0): return TASKS.get(xtUID_)
CONN = Conn(4711)

HANDED = []
ANSWER = [True]
def handover(tx_, xmsg_):
    h = xmsg_.header
    p = xmsg_.payload
    HANDED.append([tx_.taskUID, xmsg_.uniqueID, norm(h.receiverID), norm(h.labelID), norm(h.clusterID),
                   None if p is None or p.d is None else dict(p.d)])
    HANDED.append(xmsg_)
    return ANSWER[0]
_ClientTask._SendXMsg = staticmethod(handover)

MAP = []
real_member, real_update = CM.IsClusterMember, CM.UpdateCluster
def member(*a, **k):
    MAP.append(["member", [type(x).__name__ for x in a], list(a)])
    return real_member(*a, **k)
def update(*a, **k):
    MAP.append(["update", list(a)])
    return real_update(*a, **k)
CM.IsClusterMember, CM.UpdateCluster = staticmethod(member), staticmethod(update)

def row(call):
    del HANDED[:], MAP[:]
    before = _CoreMessage._GetNextUniqueNr()
    res = call()
    after = _CoreMessage._GetNextUniqueNr()
    msgs = HANDED[1::2]
    out = ["uid" if res == after - 1 and res > 0 else res, list(REPORTS), after - before - 1, HANDED[0::2],
           [m.isValid for m in msgs], list(MAP)]
    del REPORTS[:], LINES[:]
    return out

class Label(enum.IntEnum):
    L5 = 5
    LOW = 0
"""


def scenario(code):
    return out_scenario(HEAD, code, timeout=180)


def mid():
    return db_text("eLogMsg_ZeqMsgMgrImpl_TID_013")


def t(tid, *args):
    return db_text("eLogMsg_ZeqMsgMgrImpl_TID_" + tid, *args)


def six(lbl, clr, snd, rcv):
    return (mid(), lbl, clr, snd, rcv, 1)


@pytest.fixture(scope="module")
def rows():
    out = scenario(ROWS)
    for r in out.values():
        # a number handed over is positive; it is the result ("uid")
        if isinstance(r, list) and r and r[0] == "uid":
            assert all(h[1] > 0 for h in r[3])
            for h in r[3]:
                h[1] = "uid"
    return out


ROWS = """
        S = XC._SendXMsg
        B = XC._BroadcastXMsg
        OUT["not connected"] = row(lambda: S(501003))
        CONN._FwCNSetFwApiLock(threading.RLock())
        CONN._FwCNPublishCoreApiConnector()
        Conn.cur = None
        OUT["no task"] = row(lambda: S(501003))
        Conn.cur = SENDER
        Conn.errorFree = False
        OUT["lifecycle failure"] = row(lambda: S(501003))
        Conn.errorFree = True
        class Holder:
            def __init__(self, answers): self.answers = answers
            def _HMLZAC(self): return self.answers.pop(0) if self.answers else True
        from _rfw.fwssys.assys import svcsshare as ssm
        from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
        saved_holder = ssm._HMDivCF()
        ssm._SvcSShare._HMDivCG(Holder([]))
        OUT["shutdown engaged"] = row(lambda: S(501003))
        # engaged between the gate and the receiver's state
        ssm._SvcSShare._HMDivCG(Holder([False]))
        OUT["not running, shutdown engaged meanwhile"] = row(lambda: S(501005))
        lc = _HCLZ()
        ssm._SvcSShare._HMDivCG(lc)
        lc._HMLZBC(bCsdsEnabled_=True)
        OUT["lifecycle holder, shutdown engaged"] = row(lambda: B(7))
        ssm._SvcSShare._HMDivCG(saved_holder)
        OUT["plain"] = row(lambda: S(501003))
        OUT["self by 0"] = row(lambda: S(0))
        OUT["self by uid"] = row(lambda: S(501002, 7))
        OUT["broadcast"] = row(lambda: B(7))
        OUT["dontcare receiver"] = row(lambda: S(X.DontCare, 7))
        XCM._ssshare._IsAnonymousAddressingEnabled = lambda: True
        OUT["anonymous, dontcare label and cluster"] = row(lambda: S(X.DontCare))
        OUT["anonymous, label given"] = row(lambda: S(X.DontCare, 7))
        del XCM._ssshare._IsAnonymousAddressingEnabled
        OUT["main task, none"] = row(lambda: S(X.MainTask))
        _SvcSShare._GetMainXTask = staticmethod(lambda: TASKS[501003])
        OUT["main task"] = row(lambda: S(X.MainTask))
        OUT["rc task"] = row(lambda: S(RCTask()))
        OUT["task object"] = row(lambda: S(TASKS[501003]))
        OUT["detached task object"] = row(lambda: S(Task(501003, detached=True)))
        OUT["str receiver"] = row(lambda: S("501003"))
        OUT["id at the base"] = row(lambda: S(5))
        OUT["no such task"] = row(lambda: S(501099))
        OUT["not running"] = row(lambda: S(501005))
        OUT["stopping"] = row(lambda: S(501006))
        OUT["no external queue"] = row(lambda: S(501004))
        OUT["broadcast member"] = row(lambda: S(X.Broadcast, 7, 8))
        OUT["broadcast value"] = row(lambda: S(int(X.Broadcast), 7, 8))
        # payloads
        OUT["list"] = row(lambda: S(501003, 7, payload_=[1]))
        detached = XPayload({"a": 1})
        detached.DetachContainer()
        OUT["invalid xpayload"] = row(lambda: S(501003, 7, payload_=detached))
        OUT["empty dict"] = row(lambda: S(501003, 7, payload_={}))
        OUT["empty xpayload"] = row(lambda: S(501003, 7, payload_=XPayload({})))
        aga._GImpDpy._CXPayload = XPayload
        OUT["dict"] = row(lambda: S(501003, 7, payload_={"a": 1, "b": 2}))
        aga._GImpDpy._CXPayload = lambda **kw: None
        OUT["wrapper none"] = row(lambda: S(501003, 7, payload_={"a": 1}))
        short = {"a": 1, "b": 2}
        aga._GImpDpy._CXPayload = lambda cont_=None, bSkipSerDes_=False: XPayload(dict(list(cont_.items())[:1]))
        OUT["wrapper short"] = row(lambda: S(501003, 7, payload_=short)) + [short]
        aga._GImpDpy._CXPayload = XPayload
        OUT["custom marshaling"] = row(lambda: S(501003, 7, payload_=PlainPayload({"a": 1}, custom=True)))
        OUT["plain payload"] = row(lambda: S(501003, 7, payload_=PlainPayload({"a": 1})))
        # labels and clusters
        OUT["broadcast, dontcare label"] = row(lambda: B(X.DontCare, 9))
        OUT["label below"] = row(lambda: S(501003, 0))
        OUT["member below"] = row(lambda: S(501003, Label.LOW))
        OUT["predefined below"] = row(lambda: S(501003, X.MainTask, 9))
        OUT["label text"] = row(lambda: S(501003, "7"))
        OUT["cluster text"] = row(lambda: S(501003, 7, "9"))
        OUT["min user label"] = row(lambda: S(501003, X.MinUserDefinedID))
        OUT["new pair"] = row(lambda: S(501003, Label.L5, 40))
        OUT["same pair"] = row(lambda: S(501003, lblID_=Label.L5, clrID_=40))
        CM.UpdateCluster = staticmethod(lambda *a, **k: False)
        OUT["update fails"] = row(lambda: S(501003, 6, 41))
        OUT["update fails, broadcast"] = row(lambda: B(6, 41))
        CM.UpdateCluster = staticmethod(update)
        OUT["refused later"] = row(lambda: S(501003, 6, 42, [1]))
        OUT["entry stays"] = [CM.IsClusterMember(42, 6), CM.IsClusterMember(40, 5)]
"""


def refused(*reports):
    return [0, [list(x) for x in reports], 0, [], [], []]


def sent(rcv, lbl="EXmsgPredefinedID.DontCare", clr="EXmsgPredefinedID.DontCare", pld=None):
    # the result is the number drawn, and the message was released after the hand-over
    return ["uid", [], 1, [[501002, "uid", rcv, lbl, clr, pld]], [False], []]


def test_gates_sender_and_receiver_rows(rows):
    # printed at every log level: the user learns why the send was refused
    assert rows["no task"] == refused(["URGENT WNG", t("014", mid())])
    # the framework not there, shutting down or with a lifecycle failure: a
    # message dropped then is never dropped unseen
    for unavailable in ("not connected", "lifecycle failure", "shutdown engaged",
                        "not running, shutdown engaged meanwhile", "lifecycle holder, shutdown engaged"):
        assert rows[unavailable] == refused(["URGENT WNG", t("015")]), unavailable
    assert rows["plain"] == sent(501003)
    assert rows["self by 0"] == refused(["UE_00200", t("031", mid(), 501002)])
    assert rows["self by uid"] == refused(["UE_00200", t("031", mid(), 501002)])
    assert rows["broadcast"] == sent("_EMessagePeer.ePXTaskBroadcast", 7)
    assert rows["dontcare receiver"] == refused(["UE_00195", t("028", mid(), "DontCare")])
    assert rows["anonymous, dontcare label and cluster"] == refused(
        ["UE_00196", t("029", mid(), "DontCare", "DontCare", 1)])
    # with a label the request reaches the header, whose framework header
    # refuses the anonymous receiver (reported by it): no number drawn
    anon = rows["anonymous, label given"]
    # (the header gets the plain value of DontCare, an invalid framework peer)
    assert anon[0] == 0 and [r[0] for r in anon[1]] == ["UE_00139", "UE_00135"] and anon[2:] == [0, [], [], []]
    assert rows["main task, none"] == refused(["UE_00197", t("032", mid())])
    assert rows["main task"] == sent(501003)
    assert rows["rc task"] == sent(501003)
    assert rows["task object"] == sent(501003)
    detached = rows["detached task object"]
    assert detached[0] == 0 and [r[0] for r in detached[1]] == ["UE_00198"] and detached[2:] == [0, [], [], []]
    assert rows["str receiver"] == refused(["UE_00199", t("016", mid(), "str")])
    assert rows["id at the base"] == refused(["UE_00202", t("017", mid(), 5)])
    assert rows["no such task"] == refused(["UE_00203", t("018", mid(), 501099)])
    assert rows["not running"] == refused(["UE_00205", t("020", mid(), 501005)])
    assert rows["stopping"] == sent(501006)
    assert rows["no external queue"] == refused(["UE_00206", t("021", mid(), 501004)])
    assert rows["broadcast member"] == sent("_EMessagePeer.ePXTaskBroadcast", 7, 8)[:5] + [
        [["member", ["int", "int"], [8, 7]], ["update", [8, 7]]]]
    assert rows["broadcast value"] == refused(["UE_00202", t("017", mid(), -499)])


def test_payload_rows(rows):
    a = ("7", "DontCare", "501002", "501003")
    assert rows["list"] == refused(["UE_00155", t("023", mid(), "IPayload", "dict", "list", *a, 1)])
    assert rows["invalid xpayload"] == refused(["UE_00157", t("026", *six(*a))])
    empty = ["uid", [["WNG", t("024", *six(*a))]], 1, [[501002, "uid", 501003, 7, "EXmsgPredefinedID.DontCare", None]],
             [False], []]
    assert rows["empty dict"] == empty and rows["empty xpayload"] == empty
    assert rows["dict"][3] == [[501002, "uid", 501003, 7, "EXmsgPredefinedID.DontCare", {"a": 1, "b": 2}]]
    assert rows["wrapper none"] == refused(["UE_00158", t("030", mid(), "IXPayload", 1, *a, 1)])
    # the refused wrapper gave the caller's dictionary up untouched
    assert rows["wrapper short"] == refused(["UE_00158", t("030", mid(), "IXPayload", 2, *a, 1)]) + [
        {"a": 1, "b": 2}]
    assert rows["custom marshaling"] == refused(["UE_00156", t("033", mid())])
    assert rows["plain payload"][:2] == ["uid", []]


def test_label_and_cluster_rows(rows):
    refused = lambda code, tid, lbl, clr, rcv="501003": [0, [[code, t(tid, *six(lbl, clr, "501002", rcv))]], 0, [], [],
                                                       []]
    assert rows["broadcast, dontcare label"] == refused("UE_00207", "027", "DontCare", "9", "Broadcast")
    assert rows["label below"] == refused("UE_00208", "022", "0", "DontCare")
    assert rows["member below"] == refused("UE_00208", "022", "LOW", "DontCare")
    assert rows["predefined below"] == refused("UE_00208", "022", "MainTask", "9")
    assert rows["label text"] == refused("UE_00208", "022", "7", "DontCare")
    assert rows["cluster text"] == refused("UE_00208", "022", "7", "9")
    assert rows["min user label"][:3] == ["uid", [], 1] and rows["min user label"][5] == []
    # a user enumeration's label and an int cluster reach the map as plain ints, cluster first
    assert rows["new pair"][5] == [["member", ["int", "int"], [40, 5]], ["update", [40, 5]]]
    assert rows["new pair"][3][0][3:5] == ["Label.L5", 40]
    assert rows["same pair"][5] == [["member", ["int", "int"], [40, 5]]]
    assert rows["update fails"] == [0, [["UE_00208", t("022", *six("6", "41", "501002", "501003"))]], 0, [], [],
                                    [["member", ["int", "int"], [41, 6]]]]
    assert rows["update fails, broadcast"][1] == [["UE_00207",
                                                   t("027", *six("6", "41", "501002", "Broadcast"))]]
    assert rows["refused later"][1][0][0] == "UE_00155"
    assert rows["entry stays"] == [True, True]


def test_hand_over_results_and_the_callers_payload():
    out = scenario("""
        CONN._FwCNSetFwApiLock(threading.RLock())
        CONN._FwCNPublishCoreApiConnector()
        aga._GImpDpy._CXPayload = XPayload
        for answer in (True, False, None):
            for state in ("running", "pending", "with error"):
                ANSWER[0] = answer
                SENDER.state = "pending" if state == "pending" else "running"
                SENDER.err = "an error" if state == "with error" else None
                d, xp = {"a": 1}, XPayload({"b": 2})
                s = row(lambda: XC._SendXMsg(501003, 7, payload_=d))
                b = row(lambda: XC._BroadcastXMsg(7, payload_=xp))
                OUT[f"{answer} {state}"] = [s[0], [r[0] for r in s[1]], s[2], s[4], d,
                                            b[0], [r[0] for r in b[1]], b[2], b[4], xp.d, xp.isValidPayload]
    """)
    for state in ("running", "pending", "with error"):
        # handed over: the number, the message released, a marshaled container emptied
        assert out["True " + state] == ["uid", [], 1, [False], {}, "uid", [], 1, [False], None, False]
        # not handed over (detached sender): 0 without report, the caller's payloads as they were
        assert out["None " + state] == [0, [], 1, [False], {"a": 1}, 0, [], 1, [False], {"b": 2}, True]
    assert out["False running"] == [0, ["UE_00192"], 1, [False], {"a": 1}, 0, ["UE_00193"], 1, [False], {"b": 2},
                                    True]
    for state in ("pending", "with error"):
        assert out["False " + state] == [0, [], 1, [False], {"a": 1}, 0, [], 1, [False], {"b": 2}, True]


def test_disabled_messaging_draws_no_number():
    out = scenario("""
        import _rfwa.corerteconfig as rc
        from zeqkitrte.api.cconsts import ERtePolicyID as RP
        rc._CoreRteConfig._ConfigureRtePolicy(RP.eDisableSubSystemMessaging)
        logport._XLogErrorEC = lambda errCode_, msg_=None: REPORTS.append([EC(errCode_).name])
        CONN._FwCNSetFwApiLock(threading.RLock())
        CONN._FwCNPublishCoreApiConnector()
        first = _CoreMessage._GetNextUniqueNr()
        results = [XC._SendXMsg(501003, 7), XC._BroadcastXMsg(7), XC._SendXMsg(X.Broadcast, 7)]
        OUT["r"] = [results, _CoreMessage._GetNextUniqueNr() - first, REPORTS, HANDED]
    """)
    # the share warns once per process; consecutive numbers around the refused requests
    assert out["r"] == [[0, 0, 0], 1, [["UE_00241"]], []]


def test_class_shape_and_bindings():
    import _rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl as mod
    import zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl as full
    from zeqkitrte.api import EXmsgPredefinedID as X
    assert mod is full and sys._is_gil_enabled() is False
    assert [k for k in vars(mod) if not k.startswith("__")] == [
        "IntEnum", "_PyRLock", "EXmsgPredefinedID", "IPayload", "IRCTask", "IXPayload", "_ssshare", "_IXTask",
        "_SvcSShare", "logport", "_CoreApiConnectorAP", "_TaskTools", "_XMsgHeaderImpl", "_XMsgObjImpl",
        "_SubsysMsgUtil", "_CoreMessage", "_MsgClusterMap", "_EFwErrorCode", "_ClientTask", "_ECoreTextID",
        "_CoreTDbEngine", "_HMCP", "_XMsgCtlImpl"]
    XC = mod._XMsgCtlImpl
    assert XC.__bases__ == (object,) and XC.__slots__ == ()
    assert [k for k in vars(XC) if not k.startswith("__")] == ["_SendXMsg", "_BroadcastXMsg",
                                                               "_XMsgCtlImpl__ProcSendRequest"]
    assert XC() is not None
    with pytest.raises(AttributeError):
        XC().x = 1
    sig = {n: list(inspect.signature(getattr(XC, n)).parameters.values())
           for n in ("_SendXMsg", "_BroadcastXMsg", "_XMsgCtlImpl__ProcSendRequest")}
    assert [(p.name, p.default) for p in sig["_SendXMsg"]] == [
        ("rcvID_", inspect.Parameter.empty), ("lblID_", X.DontCare), ("clrID_", X.DontCare), ("payload_", None)]
    assert [(p.name, p.default) for p in sig["_BroadcastXMsg"]] == [
        ("lblID_", inspect.Parameter.empty), ("clrID_", X.DontCare), ("payload_", None)]
    assert [(p.name, p.default) for p in sig["_XMsgCtlImpl__ProcSendRequest"]] == [
        ("lblID_", X.DontCare), ("clrID_", X.DontCare), ("rcvID_", 0), ("payload_", None), ("bBroadcast_", False)]
    for call in (lambda: XC._SendXMsg(), lambda: XC._SendXMsg(1, 2, 3, 4, 5), lambda: XC._SendXMsg(1, x_=2),
                 lambda: XC._BroadcastXMsg(), lambda: XC._BroadcastXMsg(1, lblID_=2),
                 lambda: XC._XMsgCtlImpl__ProcSendRequest(1, 2, 3, 4, 5, 6)):
        with pytest.raises(TypeError):
            call()
    # nothing connected in this process: the checks refuse silently
    assert XC._SendXMsg(501003) == 0 and XC._BroadcastXMsg(7) == 0
    assert XC._XMsgCtlImpl__ProcSendRequest() == (None, None)


def test_concurrent_senders_share_new_clusters():
    out = scenario("""
        import time
        SENDERS = {}
        class ThreadConn(Conn):
            def _GetCurXTask(self, bRcTask_=False): return (SENDERS.get(threading.get_ident()), None)
        class ThreadMgr(Mgr):
            def GetCurTaskEmblem(self, *a, **k): return self.table.get(SENDERS[threading.get_ident()].uid)
        table = {501003: Emb(501003, xq=True)}
        conn = ThreadConn(4711)
        conn._FwCNSetFwApiLock(threading.RLock())
        conn._FwCNPublishCoreApiConnector()
        UPDATES = []
        lock = threading.Lock()
        def counted_update(*a, **k):
            with lock:
                UPDATES.append(list(a))
            time.sleep(0.001)  # widens the window between membership test and update
            return real_update(*a, **k)
        CM.UpdateCluster = staticmethod(counted_update)
        got = {}
        def handed(tx_, xmsg_):
            got.setdefault(tx_.taskUID, []).append(xmsg_.uniqueID)
            return True
        _ClientTask._SendXMsg = staticmethod(handed)
        results, errors = {}, []
        start = threading.Barrier(8)
        def sender(i):
            try:
                uid = 501100 + i
                table[uid] = Emb(uid, iq=True, xq=True)
                SENDERS[threading.get_ident()] = Task(uid)
                start.wait(timeout=60)
                res = []
                for k in range(150):
                    if i % 2:
                        res.append(XC._SendXMsg(501003, 5 + k % 3, 200 + k % 4))
                    else:
                        res.append(XC._SendXMsg(501003, 7))
                results[uid] = res
            except BaseException as x:
                errors.append(repr(x))
        _TaskManager._theTMgrImpl = ThreadMgr(None, table)
        threads = [threading.Thread(target=sender, args=(i,)) for i in range(8)]
        for th in threads: th.start()
        for th in threads: th.join(timeout=120)
        nrs = [n for r in results.values() for n in r]
        pairs = sorted({(200 + k % 4, 5 + k % 3) for k in range(150)})
        OUT["r"] = [errors, any(th.is_alive() for th in threads), len(nrs), len(set(nrs)), min(nrs) > 0,
                    sorted(n for g in got.values() for n in g) == sorted(nrs),
                    sorted(map(tuple, UPDATES)) == pairs, all(CM.IsClusterMember(c, l) for c, l in pairs), REPORTS]
    """)
    # every request went out with its own number; each new pair was created once, by one sender
    assert out["r"] == [[], False, 1200, 1200, True, True, True, True, []]


@pytest.fixture
def payload_slot():
    import _rfwg.apigatea as aga
    saved = aga._GImpDpy._CXPayload
    yield aga._GImpDpy
    aga._GImpDpy._CXPayload = saved


def test_payload_factory_reads_its_slot_at_each_call(payload_slot):
    import _rfwg.apigate as ag
    assert ag._HMCP.__self__ is ag and ag._HMCP.__name__ == "_HMCP"
    payload_slot._CXPayload = None
    with pytest.raises(TypeError):  # before the gateway fills its registry
        ag._HMCP()
    calls = []

    def made(*args, **kw):
        calls.append((args, kw))
        return ("made", len(calls))

    payload_slot._CXPayload = made
    d = {"a": 1}
    results = [ag._HMCP(), ag._HMCP(d), ag._HMCP(cont_=d), ag._HMCP(d, True), ag._HMCP(bSkipSerDes_=1)]
    # every value goes on by keyword, the result comes back unchanged
    assert results == [("made", k) for k in range(1, 6)]
    assert calls == [((), {"cont_": None, "bSkipSerDes_": False}), ((), {"cont_": d, "bSkipSerDes_": False}),
                     ((), {"cont_": d, "bSkipSerDes_": False}), ((), {"cont_": d, "bSkipSerDes_": True}),
                     ((), {"cont_": None, "bSkipSerDes_": 1})]
    assert calls[1][1]["cont_"] is d
    for bad in (lambda: ag._HMCP(1, 2, 3), lambda: ag._HMCP(x_=1), lambda: ag._HMCP(1, cont_=2)):
        with pytest.raises(TypeError):
            bad()
    assert len(calls) == 5


# A payload factory put in the gateway's place before the request manager
# loads is the one the manager holds: it makes the payload of every request
# (the gateway's own is called natively), given the caller's dictionary by
# position.
FACTORY_FIRST = """
import _rfwg.apigate as ag
MADE = []
_own_hmcp = ag._HMCP
def _hmcp(*a, **k):
    MADE.append([len(a), sorted(k), dict(a[0]) if a else None])
    return _own_hmcp(*a, **k)
ag._HMCP = _hmcp
LOADED_BEFORE = any(k.endswith("xmsgctlimpl") for k in sys.modules)
"""


def test_a_payload_factory_put_in_the_gateway_before_the_load_makes_every_payload():
    out = out_scenario(HEAD.replace(PRELUDE, FACTORY_FIRST + PRELUDE, 1), """
        CONN._FwCNSetFwApiLock(threading.RLock())
        CONN._FwCNPublishCoreApiConnector()
        aga._GImpDpy._CXPayload = XPayload
        rows = [row(lambda: XC._SendXMsg(501003, 7, payload_={"a": i})) for i in range(3)]
        OUT["r"] = [LOADED_BEFORE, XCM._HMCP is _hmcp, MADE, [r[0] for r in rows], [r[3][0][5] for r in rows]]
    """, timeout=180)
    made = [[1, [], {"a": i}] for i in range(3)]
    assert out["r"] == [False, True, made, ["uid"] * 3, [{"a": i} for i in range(3)]]
