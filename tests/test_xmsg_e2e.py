"""Messaging between real user tasks: tasks with external queues started
through the real task manager on framework tasks, a published API connector
answering the calling thread's task, and the real dispatcher. The tasks send
through their agents (SendMessage, BroadcastMessage) from their run and
message functions; a small message wrapper and the payload class of the
tests are planted in the gateway's registry (the gateway comes later).

Each scenario runs in a fresh interpreter with a time-out; every wait in it
is bounded."""
import os

from conftest import out_scenario

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"import sys\nsys.path.insert(0, {HERE!r})\n" + r'''
import json, threading, time
import taskharness as th
from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher as SD
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from _rfw.fwssys.fwctrl.coreapiconn import _CoreApiConnector
from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn
from _rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl import _XMsgCtlImpl as XC
from _rfw.fwssys.fwmsg.disp.dispdirectory import _MsgClusterMap as CM
from _rfw.fwssys.fwcore.logging import vlogport, logport
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
import _rfwg.apigatea as aga
from xmsg_support import XPayload
from zeqkitrte.api import EXmsgPredefinedID as X

import os
def _fail(*a):
    sys.__excepthook__(*a)
    sys.stderr.flush()
    os._exit(1)
sys.excepthook = _fail
LOCK = threading.Lock()
REPORTS = []
def add(x):
    with LOCK:
        REPORTS.append(x)
logport._LogErrorEC = lambda errCode_, msg_=None: add([EC(errCode_).name, str(msg_)])
logport._LogWarning = lambda msg_: add(["WNG", str(msg_)])
logport._LogUrgentWarning = lambda msg_: add(["URGENT WNG", str(msg_)])
vlogport._LogOEC = lambda bFatal_, errCode_: add([EC(errCode_).name])
OUT = {}

class Msg:
    """The message as user code sees it (the gateway's wrapper comes later)."""
    def __init__(self, m):
        h, p = m.header, m.payload
        self.uid, self.sender, self.label, self.cluster = m.uniqueID, h.senderID, h.labelID, h.clusterID
        self.bcast = h.isBroadcastMsg
        self.params = None if p is None else dict(p.payloadContainer)
    def _Detach(self):
        pass
aga._GImpDpy._CXMessage = Msg
aga._GImpDpy._CXPayload = XPayload

tm, pxy = th.install()
KEY = hash(str(_ClientTaskConn.__init__))
assert _ClientTaskConn._SetPRFC(KEY, _TaskAdminImpl) is True
AGENTS = {}

class ApiConn(_CoreApiConnector):
    """The published connector: the calling thread's user task, tasks by uid."""
    def __init__(self):
        super().__init__(4711)
    def _IsLcErrorFree(self):
        return True
    def _GetCurXTask(self, bRcTask_=False):
        em = tm.GetCurTaskEmblem()
        return (None if em is None else AGENTS.get(em.dtaskUID), None)
    def _GetXTask(self, xtUID_=0):
        return AGENTS.get(xtUID_)
conn = ApiConn()
conn._FwCNSetFwApiLock(threading.RLock())
conn._FwCNPublishCoreApiConnector()
from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService as FS
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID as FID
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K
FS._DepInjection(K.eDeInject, None, None)
FS._DepInjection(K.eInject, None, [FID.eSvcMain, FID.eSvcDisp])  # the service table with the dispatcher
disp = SD._GetInstance(True)
assert disp.Start() and th.wait_for(lambda: disp.isRunning), "the dispatcher does not run"

class Worker(th.MsgXTask):
    """Runs the sends queued for it (todo) on its own thread, records their
    results, and answers a message with a payload when asked to."""
    def __init__(self, reply=False):
        super().__init__(run=Worker.step)
        self.todo, self.results, self.reply = [], [], reply
    def step(self):
        while self.todo:
            kind, args, kw = self.todo.pop(0)
            send = self.agent.SendMessage if kind == "send" else self.agent.BroadcastMessage
            r = send(*args, **kw)
            with self.lock:
                self.results.append(r)
        return True
    def ProcessExternalMessage(self, xmsg_):
        super().ProcessExternalMessage(xmsg_)
        if self.reply and xmsg_.params and "n" in xmsg_.params:
            self.todo.append(("send", (xmsg_.sender,), {"msgPayload_": {"ack": xmsg_.params["n"]}}))
        return True
    def got(self):
        with self.lock:
            return [[m.uid, m.sender, m.label, m.cluster, m.bcast, m.params] for m in self.msgs]

def start(xti, queue=True):
    a = th.make_user_task(xti, runPhaseFrequencyMS=5, isExternalQueueEnabled=queue)
    xti.agent = a
    assert a.Start() is True and th.wait_for(lambda: a.isRunning), "the task does not run"
    AGENTS[a.taskUID] = a  # the uid is booked at the start
    return a

def results_of(w, n):
    assert th.wait_for(lambda: len(w.results) >= n, 30), "the sends do not run"
    with w.lock:
        return list(w.results)

def spy_dumps():
    """Records every message dump handed to the receivers' deserialisation;
    answers the list and the static method it replaced."""
    dumps, real = [], SD.__dict__["_DeserializeMsg"]
    def spy(bXMsg_, msgUID_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None):
        with LOCK:
            dumps.append(msgDump_)
        return real.__func__(bXMsg_, msgUID_, msgDump_, pldDump_=pldDump_, bCustomPL_=bCustomPL_,
                             customDesCB_=customDesCB_)
    SD._DeserializeMsg = staticmethod(spy)
    return dumps, real

def stop_all():
    for a in list(AGENTS.values()):
        assert a.Stop() is True
    for a in list(AGENTS.values()):
        assert th.join_or_dump(a, 30.0, lambda: list(REPORTS)) is True, "a task does not end"
    t = disp._dTask
    disp.Stop()
    assert th.wait_for(lambda: not t.isAlive, 30), "the dispatcher does not end"
'''


def scenario(code):
    return out_scenario(PRELUDE, code, timeout=180)


X_DONT_CARE = -500  # the public DontCare as the header's cluster and label give it back (JSON: its value)


def test_two_tasks_exchange_messages_and_a_broadcast_reaches_the_others():
    out = scenario("""
        a, b, c = Worker(), Worker(reply=True), Worker()
        ta, tb, tc = start(a), start(b), start(c)
        plain = th.XTask()  # no external queue
        tp = start(plain, queue=False)
        a.todo.append(("send", (tb.taskUID, 7, 9), {"msgPayload_": {"n": 1, "text": "hello"}}))
        assert th.wait_for(lambda: len(a.msgs) == 1, 30), "no answer arrives"
        c.todo.append(("bcast", (8,), {}))
        assert th.wait_for(lambda: len(a.msgs) == 2 and len(b.msgs) == 2, 30), "the broadcast does not arrive"
        # refusals on a real task: to a task without external queue, to itself, to no task
        c.todo += [("send", (tp.taskUID,), {}), ("send", (0,), {}), ("send", (tc.taskUID + 997,), {})]
        res_a, res_b, res_c = results_of(a, 1), results_of(b, 1), results_of(c, 4)
        time.sleep(0.1)  # a late delivery would show now
        OUT["a"], OUT["b"], OUT["c"] = a.got(), b.got(), c.got()
        OUT["results"] = [res_a, res_b, res_c]
        OUT["uids"] = [ta.taskUID, tb.taskUID, tc.taskUID, tp.taskUID]
        OUT["off a task"] = XC._SendXMsg(tb.taskUID)
        with LOCK:
            OUT["reports"] = [r[0] for r in REPORTS]
        stop_all()
        OUT["left"] = [x.isRunning for x in AGENTS.values()] + [disp.isRunning]
        th.uninstall(tm)
    """)
    ua, ub, uc, up = out["uids"]
    (sent,), (ack,), res_c = out["results"]
    bcast = res_c[0]
    assert sent > 0 and ack > sent and bcast > ack and res_c[1:] == [0, 0, 0]
    D = X_DONT_CARE
    # b got a's message with its payload, a got b's answer, both got c's broadcast
    assert out["b"] == [[sent, ua, 7, 9, False, {"n": 1, "text": "hello"}], [bcast, uc, 8, D, True, None]]
    assert out["a"] == [[ack, ub, D, D, False, {"ack": 1}], [bcast, uc, 8, D, True, None]]
    assert out["c"] == []  # the broadcast does not come back to its sender
    assert out["off a task"] == 0
    assert out["reports"] == ["UE_00206", "UE_00200", "UE_00203", "URGENT WNG"]
    assert out["left"] == [False] * 5


def test_concurrent_senders_to_one_receiver():
    out = scenario("""
        rx = Worker()
        trx = start(rx)
        senders = [Worker() for _ in range(4)]
        for s in senders:
            start(s)
        N = 40
        for i, s in enumerate(senders):
            for k in range(N):
                if i % 2:
                    s.todo.append(("send", (trx.taskUID, 5 + k % 2, 300 + k % 3), {"msgPayload_": {"k": k}}))
                else:
                    s.todo.append(("send", (trx.taskUID,), {"msgPayload_": {"k": k}}))
        results = [results_of(s, N) for s in senders]
        nrs = [n for r in results for n in r]
        assert th.wait_for(lambda: len(rx.msgs) >= len(nrs), 60), "messages are missing"
        time.sleep(0.1)
        got = rx.got()
        pairs = sorted({(300 + k % 3, 5 + k % 2) for k in range(N)})
        OUT["r"] = [len(nrs), len(set(nrs)), min(nrs) > 0, sorted(g[0] for g in got) == sorted(nrs),
                    all(CM.IsClusterMember(c, l) for c, l in pairs)]
        with LOCK:
            OUT["reports"] = list(REPORTS)
        stop_all()
        th.uninstall(tm)
    """)
    # distinct positive numbers, each message received exactly once, the clusters there
    assert out["r"] == [160, 160, True, True, True]
    assert out["reports"] == []


def test_each_receiver_restores_its_own_copy_from_one_dump():
    out = scenario("""
        import pickle
        from _rfw.fwssys.fwcore.types.commontypes2 import _SerDes
        from _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl import _XMsgObjImpl

        class Raw:
            # keeps what the receiver was handed, beside the usual view
            def __init__(self, m):
                self.m = m
                self.pld, self.hdr = m.payload, m.header
                self.cont = None if self.pld is None else self.pld.payloadContainer
                self.nested = None if self.cont is None else self.cont["nested"]
                self.view = [m.uniqueID, None if self.cont is None else json.loads(json.dumps(self.cont)),
                             self.hdr.senderID, self.hdr.labelID]
            def _Detach(self):
                pass
        aga._GImpDpy._CXMessage = Raw
        DUMPS, real = spy_dumps()

        s, r1, r2 = Worker(), th.MsgXTask(), th.MsgXTask()
        ts, t1, t2 = start(s), start(r1), start(r2)
        sent = {"n": 1, "nested": {"deep": [1, 2]}, "text": "hello"}
        s.todo.append(("bcast", (8,), {"msgPayload_": sent}))
        # a payload that does not pickle is refused as before
        s.todo.append(("send", (t1.taskUID,), {"msgPayload_": {"lock": threading.Lock()}}))
        res = results_of(s, 2)
        assert th.wait_for(lambda: len(r1.msgs) == 1 and len(r2.msgs) == 1, 30), "the broadcast does not arrive"
        time.sleep(0.1)  # a late delivery would show now
        (m1,), (m2,) = r1.msgs, r2.msgs
        with LOCK:
            dumps = list(DUMPS)
        back = [pickle.loads(dumps[0]), _SerDes.DeserializeData(dumps[0])]
        OUT["results"] = [res[0] > 0, res[1]]
        OUT["got"] = [[m.view[0] == res[0], m.view[1], m.view[2] == ts.taskUID, m.view[3]] for m in (m1, m2)]
        # every receiver has its own payload, container and header, none of them the sender's
        OUT["own"] = [m1.pld is not m2.pld, m1.cont is not m2.cont, m1.cont is not sent,
                      m1.nested is not m2.nested, m1.hdr is not m2.hdr]
        # one dump for both receivers, a pickle of this process that restores the message
        OUT["dumps"] = [len(dumps), len(set(map(id, dumps))) == 1 or dumps[0] == dumps[1]]
        OUT["back"] = [[type(b) is _XMsgObjImpl, b.isValid, b.uniqueID == res[0], b.payload.payloadContainer,
                        b.header.labelID, b._bCleanedUp] for b in back]
        with LOCK:
            OUT["reports"] = [r[0] for r in REPORTS]
        SD._DeserializeMsg = real
        stop_all()
        th.uninstall(tm)
    """)
    cont = {"n": 1, "nested": {"deep": [1, 2]}, "text": "hello"}
    assert out["results"] == [True, 0]
    assert out["got"] == [[True, cont, True, 8]] * 2
    assert out["own"] == [True] * 5
    assert out["dumps"] == [2, True]
    assert out["back"] == [[True, True, True, cont, 8, False]] * 2
    assert out["reports"] == ["UE_00111", "UE_00192"]


def test_payloads_arrive_intact_in_the_native_form_and_through_the_pickle():
    # A payload of a plain class with plain values travels natively (its
    # class is not named in the bytes); anything that form does not carry
    # goes through the pickle and arrives as the pickle restores it (shared
    # containers stay shared, the class's own state hooks are honoured).
    out = scenario(r"""
        class Raw:
            # what the receiver was handed, kept before the payload is released
            def __init__(self, m):
                self.pld = m.payload
                self.cont = self.pld.d
                self.attrs = {k: v for k, v in vars(self.pld).items() if k != "d"}
            def _Detach(self):
                pass
        aga._GImpDpy._CXMessage = Raw
        DUMPS, real = spy_dumps()

        class Stated(XPayload):
            def __getstate__(self):
                return dict(self.__dict__, hooked=True)
        class Reduced(XPayload):
            def __reduce__(self):
                return (Reduced, (dict(self.d, reduced=True),))
        class Text(str):
            pass

        def plain():
            return {"i": 7, "low": -2**63, "f": -0.25, "inf": float("inf"), "s": "h\u00e9llo \u2603", "b": b"\x00\xff",
                    "t": (1, (2, "z"), ()), "l": [None, True, False, []], "e": {}, "k": {(1, 2): "t", 3: "i"}}
        def cases():
            shared = {"x": [1]}
            return [("plain", XPayload, lambda: plain()),
                    ("shared", XPayload, lambda: {"a": shared, "b": shared}),
                    ("set", XPayload, lambda: {"s": {1, 2}}),
                    ("big int", XPayload, lambda: {"n": 2**70}),
                    ("surrogate", XPayload, lambda: {"s": "\udc80"}),
                    ("str subclass", XPayload, lambda: {"s": Text("v")}),
                    ("state hooks", Stated, lambda: {"n": 1}),
                    ("reduce", Reduced, lambda: {"n": 1})]

        s, r = Worker(), th.MsgXTask()
        ts, tr = start(s), start(r)
        table = cases()
        for _, cls, make in table:
            s.todo.append(("send", (tr.taskUID,), {"msgPayload_": cls(make())}))
        res = results_of(s, len(table))
        assert th.wait_for(lambda: len(r.msgs) == len(table), 30), "the messages do not arrive"
        with LOCK:
            dumps = list(DUMPS)
        rows = {}
        for (name, cls, make), m, dump in zip(table, r.msgs, dumps):
            c, want = m.cont, make()
            rows[name] = [type(m.pld) is cls, repr(c) == repr(want), cls.__name__.encode() in dump, m.attrs]
            if name == "shared":
                rows[name].append(c["a"] is c["b"])
            if name == "reduce":
                rows[name].append(c.get("reduced"))
            if name == "str subclass":
                rows[name].append(type(c["s"]).__name__)
        OUT["results"] = [x > 0 for x in res]
        OUT["rows"] = rows
        with LOCK:
            OUT["reports"] = [x[0] for x in REPORTS]
        SD._DeserializeMsg = real
        stop_all()
        th.uninstall(tm)
    """)
    base = {"skip": False, "cleaned": 0}
    assert out["results"] == [True] * 8
    rows = out["rows"]
    assert rows["plain"] == [True, True, False, base]
    assert rows["shared"] == [True, True, True, base, True]
    # an int of any size is a plain value
    assert rows["big int"] == [True, True, False, base]
    for name in ("set", "surrogate"):
        assert rows[name] == [True, True, True, base], name
    assert rows["str subclass"] == [True, True, True, base, "Text"]
    assert rows["state hooks"] == [True, True, True, dict(base, hooked=True)]
    assert rows["reduce"] == [True, False, True, base, True]
    assert out["reports"] == []


def test_plain_values_of_every_kind_and_frame_size_arrive_equal_in_the_native_form():
    # The native form writes each value into the encoder's frame: values of
    # every plain kind, and frames that outgrow the room a small one has (once,
    # then many times over, then a small one again), arrive equal and of the
    # same types, without the pickle.
    out = scenario(r"""
        class Seen(th.MsgXTask):
            def ProcessExternalMessage(self, xmsg_):
                with self.lock:
                    self.msgs.append(repr(xmsg_.params))
                return True
        DUMPS, real = spy_dumps()
        def kinds():
            return {"nan": float("nan"), "inf": [float("inf"), float("-inf")], "zero": -0.0,
                    "big": [-2**100, 2**64 + 1], "edge": [2**63, -2**63, 2**63 - 1],
                    "bools": [True, 1, False, 0, None, 1.0], "nest": {"a": [{"b": ((1,), [], {})}], 2: (b"",)},
                    "s": "\u00e9\u2603\U0001f600", "b": bytes(range(256))}
        # (the sender's release empties what it sent: each expectation is made anew)
        cases = [("kinds", kinds), ("past the small room", lambda: {"s": "x" * 300, "t": "\u2603" * 100}),
                 ("many times that room", lambda: {"b": b"\x01" * 5000, "l": list(range(600))}),
                 ("small again", lambda: {"n": 1})]
        s, r = Worker(), Seen()
        ts, tr = start(s), start(r)
        for _, make in cases:
            s.todo.append(("send", (tr.taskUID,), {"msgPayload_": make()}))
        res = results_of(s, len(cases))
        assert th.wait_for(lambda: len(r.msgs) == len(cases), 30), "the messages do not arrive"
        with LOCK:
            dumps = list(DUMPS)
        OUT["results"] = [x > 0 for x in res]
        OUT["rows"] = {name: [got == repr(make()), b"XPayload" in dump]
                       for (name, make), got, dump in zip(cases, r.msgs, dumps)}
        with LOCK:
            OUT["reports"] = [x[0] for x in REPORTS]
        SD._DeserializeMsg = real
        stop_all()
        th.uninstall(tm)
    """)
    assert out["results"] == [True] * 4
    assert out["rows"] == {name: [True, False] for name in
                           ("kinds", "past the small room", "many times that room", "small again")}
    assert out["reports"] == []


def test_the_receivers_release_honours_a_replaced_member_of_the_message():
    # The back-log line releases a received user message natively while its
    # class keeps its own members; a replaced AttachPayload is called as
    # before, and the payload's container is still given up at the release.
    out = scenario("""
        from _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl import _XMsgObjImpl as XM
        ASKED = []
        real = XM.__dict__["AttachPayload"]
        def counted(self, payld_):
            with LOCK:
                ASKED.append(payld_ is None)
            return real(self, payld_)
        XM.AttachPayload = counted
        class Keep:
            def __init__(self, m):
                self.pld = m.payload
                self.cont = dict(self.pld.d)
            def _Detach(self):
                pass
        aga._GImpDpy._CXMessage = Keep
        s, r = Worker(), th.MsgXTask()
        ts, tr = start(s), start(r)
        s.todo.append(("send", (tr.taskUID,), {"msgPayload_": {"n": 1}}))
        res = results_of(s, 1)
        assert th.wait_for(lambda: len(r.msgs) == 1, 30), "the message does not arrive"
        got = r.msgs[0]
        released = th.wait_for(lambda: got.pld.d is None, 30)
        with LOCK:
            OUT["r"] = [res[0] > 0, got.cont, released, True in ASKED]
            OUT["reports"] = [x[0] for x in REPORTS]
        XM.AttachPayload = real
        stop_all()
        th.uninstall(tm)
    """)
    assert out["r"] == [True, {"n": 1}, True, True]
    assert out["reports"] == []
