"""The dispatcher service: the dispatch of one message to its receivers
(payload modes, refusals, the back log and the retry counts), the delivery
cycle, the back-log line and the retry map, the rebuilding of messages, and
the registration of dispatch filters.

The dispatch and the cycle run in a fresh interpreter on a dispatcher
subclass without a task whose running state the scenario steers, with
receivers whose pushes answer what the scenario scripts; the real dispatcher
on its framework task is in test_svcdisp_task.py."""
import json
import os
import re
import textwrap

import pytest

from conftest import db_text, out_scenario

TESTS = os.path.dirname(os.path.abspath(__file__))

# What every scenario of the dispatcher's tests starts with (also those of
# test_svcdisp_task.py): the names, the reports captured in LINES (take()
# answers and forgets them), the task manager with its stand-in lifecycle
# proxy, the service table with the dispatcher's id, and a failure that ends
# the interpreter at once (its tasks would keep it).
BASE_PRELUDE = f"import sys\nsys.path.insert(0, {TESTS!r})\n" + r'''
import json, os, threading, time
import taskharness as th
import dispdoubles as dd
import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService as FS
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID as FID
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K, _EExecutionCmdID as X
from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher as SD
from _rfw.fwssys.fwmsg.disp.dispsieve import _DispatchFilter as F
from _rfw.fwssys.fwmsg.msg import _ICoreMessage
from _rfw.fwssys.fwmsg.msg.coremessage import _CoreMessage as M
from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload as PL
from _rfw.fwssys.fwmsg.msg import _EMessagePeer as P
from _rfw.fwssys.fwcore.logging import vlogport, logport
from _rfw.fwssys.assys import svcsshare as ss
LINES = []
LOCK = threading.Lock()


def add(x):
    with LOCK:
        LINES.append(x)


vlogport._LogOEC = lambda bFatal_, errCode_: add(["OEC", errCode_.name])
logport._LogErrorEC = lambda errCode_, msg_=None: add([errCode_.name, str(msg_)])
logport._LogWarning = lambda msg_: add(["WNG", str(msg_)])
logport._LogUrgentWarning = lambda msg_: add(["DROP", str(msg_)])
logport._LogBadUseEC = lambda errCode_, msg_=None: add([errCode_.name, str(msg_)])
OUT = {}
WAIT = _Timeout(30_000_000_000)


def take():
    with LOCK:
        out = list(LINES)
        del LINES[:]
    return out


_hook = sys.excepthook


def _fail(*a):
    _hook(*a)
    sys.stderr.flush()
    os._exit(1)


sys.excepthook = _fail
tm, proxy = th.install()
FS._DepInjection(K.eDeInject, None, None)
FS._DepInjection(K.eInject, None, [FID.eSvcMain, FID.eSvcDisp])
'''

PRELUDE = BASE_PRELUDE + r'''

class Disp(SD):
    """A dispatcher without a task: running while `budget` is None, else for
    that many more reads of isRunning."""

    def __init__(self):
        self.budget = None
        self.cease = False
        SD.__init__(self)

    @property
    def isRunning(self):
        if self.budget is None:
            return True
        self.budget -= 1
        return self.budget >= 0

    @property
    def _isInLcCeaseMode(self):
        return self.cease


class Rcv(dd.Agent):
    """A receiver whose pushes answer the scripted commands (then Continue);
    a scripted callable is called with the receiver and answers the command."""
    __slots__ = ("script", "got")

    def __init__(self, tid, script=()):
        super().__init__(tid)
        self.script, self.got = list(script), []

    def _PushMessage(self, msg_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None, callback_=None):
        self.got.append(dict(msg=msg_, dump=msgDump_, pld=pldDump_, flag=bCustomPL_, cb=customDesCB_,
                             off=msg_.payload is None or msg_.payload.numParameters == 0))
        r = self.script.pop(0) if self.script else X.eContinueOrOK
        return r(self) if callable(r) else r


class Custom(PL):
    """A payload that marshals itself; `mode` picks the serialiser's answer."""
    mode = "bytes"

    @property
    def isCustomMarshalingRequired(self):
        return True

    @staticmethod
    def SerializePayload(p):
        if Custom.mode == "raise":
            raise ValueError("no dump")
        return "text" if Custom.mode == "text" else b"custom-dump"

    @staticmethod
    def DeserializePayload(b):
        return Custom()


class Placeholder:
    def CleanUp(self):
        pass


class Parked(rc._AbsRunnable):
    """A receiving runnable that only lends its task id (a message goes only
    to a live task with an external queue)."""

    def __init__(self):
        rc._AbsRunnable.__init__(self)
        self._xcard.runPhaseFreqMS = 5

    def _ProcessExternalMsg(self, msg_, callback_=None):
        return True


PARKED = []


def finish():
    for t in PARKED:
        t.StopTask()
        t.JoinTask(timeout_=WAIT)
    del PARKED[:]


def park(n):
    """The task ids of n parked receiving tasks. Their default filters go to
    a first dispatcher, which is cleaned up: the later ones start empty."""
    d0 = Disp()
    rs = [Parked() for _ in range(n)]
    PARKED.extend(_TaskManager._theTMgrImpl._CreateTask(rbl_=r, bStart_=True) for r in rs)
    assert th.wait_for(lambda: all(t.isRunning for t in PARKED) and d0._numRegisterations == n, 30)
    d0.CleanUp()
    take()
    return [r._agentTaskID for r in rs]


A, B = park(2)  # receiver task ids
OUT["ids"] = [A, B]


def messages(*receivers):
    """Framework messages to the receivers, made on a framework thread."""
    return th.on_task(lambda: [M.CreateMessage(P.ePDontCare, r) for r in receivers], tm)[0]


def setup(*rcvs):
    d = Disp()
    assert d._rblType is not None
    for r in rcvs:
        assert d._RegisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=r.tid), r) is True
    take()
    return d


def state(d):
    iq, iam = d._SvcDispatcher__iq, d._SvcDispatcher__iam
    if iq is None:
        return None  # cleaned up
    return dict(iq=iq.qsize, p=list(d._SvcDispatcher__p), iam=dict(iam._DeliveryRetryMap__map or {}))


def queued_line(d):
    """The one back-log line in the queue (taken out and put back)."""
    iq = d._SvcDispatcher__iq
    line = iq.PopNowait()
    iq.PushNowait(line)
    return line


def done(d):
    d.CleanUp()
'''


def scenario(code, timeout=180):
    """OUT of the scenario, with the receivers' task ids (which the task
    manager hands out) written as 1002 and 1003 wherever they occur."""
    out = out_scenario(PRELUDE, textwrap.dedent(code) + "\nfinish()\n", timeout)
    text = json.dumps(out)
    for real, shown in zip(out["ids"], (1002, 1003)):
        text = re.sub(rf"\b{real}\b", str(shown), text)
    return json.loads(text)


# ------------------------------------------------------------------ dispatch

@pytest.fixture(scope="module")
def table():
    return scenario("""
        def row(name, d, msg, rcvs, **extra):
            r = d._DispatchMessage(msg)
            OUT[name] = dict(result=r, reports=take(), state=state(d),
                             pushes=[len(x.got) for x in rcvs], **{k: v() for k, v in extra.items()})
            return r

        m = messages(A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A)
        hdr = lambda i: str(m[i].header)
        OUT["headers"] = [hdr(i) for i in range(len(m))]
        OUT["uids"] = [x.uniqueID for x in m]

        # no target: the payload is back on the message
        d = setup()
        pl = PL({"k": 1}, bSkipSerDes_=True)
        m[0].AttachPayload(pl)
        row("no target", d, m[0], [], payload=lambda: m[0].payload is pl)
        done(d)

        # object mode, two receivers: the same payload object, flag False, one dump object
        a, b = Rcv(A), Rcv(A)
        d = setup(a)
        d._RegisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=A), b)
        take()
        m[1].AttachPayload(pl)
        row("object", d, m[1], [a, b], payload=lambda: m[1].payload is pl,
            same=lambda: [a.got[0]["pld"] is pl, b.got[0]["pld"] is pl, a.got[0]["flag"], b.got[0]["flag"],
                          a.got[0]["dump"] is b.got[0]["dump"], type(a.got[0]["dump"]).__name__,
                          a.got[0]["msg"] is m[1], a.got[0]["off"]])
        done(d)

        # inline mode: the payload stays on the message, pushes get (None, None)
        a = Rcv(A)
        d = setup(a)
        inline = PL({"k": 2})
        m[2].AttachPayload(inline)
        row("inline", d, m[2], [a], seen=lambda: [a.got[0]["pld"], a.got[0]["flag"], a.got[0]["msg"].payload is inline,
                                                  M.DeserializeFwMsg(a.got[0]["dump"]).payload.GetParameter("k")])
        done(d)

        # custom mode switched off: False, nothing reported, the message unchanged
        a = Rcv(A)
        d = setup(a)
        cp = Custom()
        m[3].AttachPayload(cp)
        row("custom off", d, m[3], [a], payload=lambda: m[3].payload is cp)
        ss._IsCustomPayloadSerDesEnabled = lambda: True
        for mode, i in (("raise", 4), ("text", 5), ("bytes", 6)):
            Custom.mode = mode
            m[i].AttachPayload(cp)
            row("custom " + mode, d, m[i], [a], payload=lambda: m[i].payload is cp)
        g = a.got[-1]
        OUT["custom bytes"]["seen"] = [g["pld"].decode(), type(g["pld"]).__name__, g["flag"],
                                       g["cb"] is Custom.DeserializePayload, g["off"]]
        done(d)

        # a full receiver: one failure counted, a back-log line with the count 1, True
        a = Rcv(A, [X.eStopOrNOK])
        d = setup(a)
        row("full", d, m[7], [a], line=lambda: [dict(queued_line(d)._retryMap._DeliveryRetryMap__map),
                                                queued_line(d)._msgUID == m[7].uniqueID,
                                                queued_line(d)._bCustomPayload])
        done(d)

        # the ninth refusal: no line, False when alone (the map warns once)
        a = Rcv(A, [X.eStopOrNOK])
        d = setup(a)
        for _ in range(8):
            d._SvcDispatcher__iam._UpdateMap(A)
        take()
        row("ninth", d, m[8], [a])
        done(d)

        # a receiver with lines waiting: filed behind without a push, 0 (or 2 past the threshold)
        for name, counts, i in (("pending", 0, 9), ("pending irresponsive", 9, 10)):
            a = Rcv(A)
            d = setup(a)
            d._SvcDispatcher__p.append(A)
            for _ in range(counts):
                d._SvcDispatcher__iam._UpdateMap(A, bWarn_=False)
            row(name, d, m[i], [a], line=lambda: dict(queued_line(d)._retryMap._DeliveryRetryMap__map))
            done(d)

        # the back log full: the warning names the size and the receivers; the line is cleaned up
        a = Rcv(A, [X.eStopOrNOK])
        d = setup(a)
        for _ in range(200):
            d._SvcDispatcher__iq.PushNowait(Placeholder())
        row("backlog full", d, m[11], [a])
        done(d)

        # Abort, and a receiver that stops operating when it refuses
        for name, script, i in (("abort", [X.eAbortOrFailed], 12),
                                ("stops operating", [lambda r: (setattr(r, "op", False), X.eStopOrNOK)[1]], 13)):
            a = Rcv(A, script)
            d = setup(a)
            row(name, d, m[i], [a])
            done(d)

        # the dispatcher stops between two targets, and during a push
        a, b = Rcv(A), Rcv(A)
        d = setup(a)
        d._RegisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=A), b)
        take()
        d.budget = 3  # admission, before and after the first push
        row("stop between", d, m[14], [a, b])
        d.budget = None
        a.script = [lambda r: (setattr(d, "budget", 0), X.eStopOrNOK)[1]]
        m[15].AttachPayload(pl)
        row("stop in push", d, m[15], [a, b], payload=lambda: m[15].payload is pl)
        done(d)

        # the admission: the three states, a non-message, an internal message
        a = Rcv(A)
        d = setup(a)
        d.budget = 0
        row("not running", d, m[16], [a])
        d.budget, d.cease = None, True
        row("cease mode", d, m[16], [a])
        d.cease = False

        class Internal(_ICoreMessage):
            isValid, isInternalMsg = True, True
        row("non-message", d, "x", [a])
        row("internal", d, Internal(), [a])
        done(d)
        row("invalid", d, m[16], [a])

        # messaging disabled: False, no report of the dispatcher's own
        a = Rcv(A)
        d = setup(a)
        import _rfwa.corerteconfig as rc
        from zeqkitrte.api.cconsts import ERtePolicyID as RP
        rc._CoreRteConfig._ConfigureRtePolicy(RP.eDisableSubSystemMessaging)
        row("disabled", d, m[17], [a])
    """)


def codes(rows):
    return [r[0] for r in rows]


def drop(uid, why, alias="agent1002", tid=1002):
    """The report of a message dropped for a receiver (the doubles' agent
    name stands for the alias)."""
    return ["DROP", db_text("eLogMsg_SvcDispatcher_TID_014", uid, alias, tid, why)]


@pytest.mark.parametrize("name,result,codes_,pushes", [
    ("no target", False, ["UE_00061"], []),
    ("object", True, [], [1, 1]),
    ("inline", True, [], [1]),
    ("custom off", False, [], [0]),
    ("custom raise", False, ["UE_00059"], [0]),
    ("custom text", False, ["UE_00060"], [0]),
    ("custom bytes", True, [], [1]),
    ("full", True, [], [1]),
    ("ninth", False, ["WNG", "DROP"], [1]),
    ("pending", True, [], [0]),
    ("pending irresponsive", True, [], [0]),
    ("backlog full", False, ["WNG", "DROP"], [1]),
    ("abort", False, ["UE_00152"], [1]),
    # the receiver ended while the message was on its way: reported, no error of the sender
    ("stops operating", False, ["WNG", "DROP"], [1]),
    ("stop between", False, [], [1, 0]),
    ("stop in push", False, [], [2, 0]),
    ("not running", False, ["OEC"], [0]),
    ("cease mode", False, ["OEC"], [0]),
    ("non-message", False, ["OEC"], [0]),
    ("internal", False, ["OEC"], [0]),
    ("invalid", False, ["OEC"], [0]),
])
def test_dispatch_table(table, name, result, codes_, pushes):
    row = table[name]
    assert row["result"] is result
    assert codes(row["reports"]) == codes_
    assert row["pushes"] == pushes


def test_dispatch_reports_carry_their_codes_and_values(table):
    h = table["headers"]
    assert table["no target"]["reports"] == [["UE_00061", db_text("eLogMsg_SvcDispatcher_TID_001", h[0])]]
    assert table["custom raise"]["reports"] == [["UE_00059",
                                                 db_text("eLogMsg_SvcDispatcher_TID_007", h[4], "no dump")]]
    assert table["custom text"]["reports"] == [["UE_00060", db_text("eLogMsg_SvcDispatcher_TID_008", h[5])]]
    assert table["ninth"]["reports"] == [["WNG", db_text("eLogMsg_SvcDispatcher_TID_012", 9, 1002)],
                                         drop(table["uids"][8], db_text("eLogMsg_SvcDispatcher_TID_016", 9))]
    assert table["backlog full"]["reports"] == [["WNG", db_text("eLogMsg_SvcDispatcher_TID_003", 200, "1002", h[11])],
                                                drop(table["uids"][11], db_text("eLogMsg_SvcDispatcher_TID_019", 200))]
    assert table["abort"]["reports"] == [["UE_00152", db_text("eLogMsg_SvcDispatcher_TID_013", 1002, h[12])]]
    for name in ("not running", "cease mode", "non-message", "invalid"):
        code = "VFE_00064" if name == "non-message" else "VFE_00063"
        assert table[name]["reports"] == [["OEC", code]]
    assert table["internal"]["reports"] == [["OEC", "VFE_00064"]]
    # messaging disabled: the share's own warning at most, never the dispatcher's reports
    assert all(r[0] not in ("OEC", "UE_00061") for r in table["disabled"]["reports"])
    assert table["disabled"]["result"] is False and table["disabled"]["pushes"] == [0]


# A receiver counted irresponsive after a sender's earlier direct delivery
# (by the map's update, or a dictionary put on the map) is seen by the
# sender's next dispatch: it goes through the delivery under the data mutex,
# whose taken push clears the count (a direct push leaves it).
MAP_CHANGES = [
    ("counted", "d._SvcDispatcher__iam._UpdateMap(A, bWarn_=False)"),
    ("dictionary put on the map", "d._SvcDispatcher__iam._DeliveryRetryMap__map = {A: 3}"),
    ("counted in a new dictionary",
     "d._SvcDispatcher__iam._DeliveryRetryMap__map = {}; d._SvcDispatcher__iam._UpdateMap(A, bWarn_=False)"),
]


@pytest.mark.parametrize("name,change", MAP_CHANGES)
def test_count_made_after_a_direct_delivery_is_seen(name, change):
    out = scenario(f"""
        a = Rcv(A)
        d = setup(a)
        m = messages(A, A, A)
        seen = [d._DispatchMessage(m[0]), state(d)["iam"]]
        {change}
        seen += [state(d)["iam"] != {{}}, d._DispatchMessage(m[1]), state(d)["iam"], len(a.got), take()]
        seen += [d._DispatchMessage(m[2]), state(d)["iam"], len(a.got)]
        OUT["seen"] = seen
        done(d)
    """)
    assert out["seen"] == [True, {}, True, True, {}, 2, [], True, {}, 3], name


# A dictionary the retry map let go of is freed at once, also after a
# direct delivery from another (since ended) thread read it: no delivery
# keeps it (its key is gone before the dispatcher's clean-up).
@pytest.mark.parametrize("replacement", ["{}", "None"])
def test_dictionary_the_map_lets_go_of_is_freed(replacement):
    out = scenario(f"""
        import gc, weakref

        class Key:
            pass
        a = Rcv(A)
        d = setup(a)
        m = messages(A)
        iam = d._SvcDispatcher__iam
        k = Key()
        ref = weakref.ref(k)
        iam._DeliveryRetryMap__map = {{k: 1}}
        del k
        got = []
        w = threading.Thread(target=lambda: got.append(d._DispatchMessage(m[0])))
        w.start()
        w.join(30)
        seen = [got, w.is_alive(), len(a.got)]
        iam._DeliveryRetryMap__map = {replacement}
        gc.collect()
        seen.append(ref() is None)
        OUT["seen"] = seen
        done(d)
    """)
    assert out["seen"] == [[True], False, 1, True]


def test_payload_modes(table):
    # the payload is taken off for the dispatch and back on the message on every way out
    for name in ("no target", "object", "custom off", "custom raise", "custom text", "custom bytes", "stop in push"):
        assert table[name]["payload"] is True, name
    assert table["object"]["same"] == [True, True, False, False, True, "bytes", True, True]
    assert table["inline"]["seen"] == [None, None, True, 2]
    assert table["custom bytes"]["seen"] == ["custom-dump", "bytes", True, True, True]


def test_back_log_and_retry_counts(table):
    assert table["full"]["state"] == {"iq": 1, "p": [1002], "iam": {"1002": 1}}
    assert table["full"]["line"] == [{"1002": 1}, True, None]
    assert table["ninth"]["state"] == {"iq": 0, "p": [], "iam": {"1002": 9}}
    assert table["pending"]["state"]["iq"] == 1 and table["pending"]["line"] == {"1002": 0}
    assert table["pending irresponsive"]["line"] == {"1002": 2}
    assert table["backlog full"]["state"] == {"iq": 200, "p": [], "iam": {"1002": 1}}
    assert table["abort"]["state"] == {"iq": 0, "p": [], "iam": {"1002": 1}}
    assert table["stops operating"]["state"] == {"iq": 0, "p": [], "iam": {"1002": 1}}
    for name in ("stop between", "stop in push"):
        assert table[name]["state"]["iq"] == 0, name


# ------------------------------------------------------------------ the delivery cycle

@pytest.fixture(scope="module")
def cycle():
    return scenario("""
        m = messages(A, A, A, A, A, A, A, A)
        uids = [x.uniqueID for x in m]
        dumps = [M.SerializeFwMsg(x) for x in m]
        OUT["headers"] = [str(x.header) for x in m]
        OUT["uids"] = uids

        def line(d, uid, i, counts=None, dump=None):
            t = d._SvcDispatcher__tr._GetAllDispatchTargets(m[i].header)
            return SD._DispBackLogLine(False, uid, dump or dumps[i], list(t), dict(counts or {}))

        def filed(d, *lines):
            for ln in lines:
                assert d._SvcDispatcher__iq.PushNowait(ln)
            return lines

        def cyc(name, d, rcvs, **extra):
            r = d._RunExecutable()
            OUT[name] = dict(result=r, reports=take(), state=state(d), pushes=[len(x.got) for x in rcvs],
                             **{k: v() for k, v in extra.items()})

        def cleaned(lines):
            return lambda: [ln._msgDump is None for ln in lines]

        # the order -7, -2, 5; every line delivered and cleaned up
        a = Rcv(A)
        d = setup(a)
        d._SvcDispatcher__p.append(A)
        ls = filed(d, line(d, 5, 0), line(d, -7, 1), line(d, -2, 2))
        cyc("order", d, [a], order=lambda: [uids.index(g["msg"].uniqueID) for g in a.got], cleaned=cleaned(ls))
        # an empty back log: __p emptied, True
        d._SvcDispatcher__p.append(A)
        cyc("empty", d, [a])
        # a call while not running changes nothing
        ls = filed(d, line(d, 1, 0))
        d.budget = 0
        cyc("not running", d, [a])
        d.budget = None
        done(d)

        # a pending receiver: kept with one more count, or given up at 3
        for name, count in (("kept", 0), ("given up", 2)):
            a = Rcv(A, [X.eStopOrNOK])
            d = setup(a)
            ls = filed(d, line(d, -3, 3, {A: count}))
            cyc(name, d, [a], cleaned=cleaned(ls),
                left=lambda: ls[0]._retryMap and dict(ls[0]._retryMap._DeliveryRetryMap__map))
            done(d)

        # dropped at 9: the other line of the receiver is dropped without an attempt
        a = Rcv(A, [X.eStopOrNOK])
        d = setup(a)
        for _ in range(8):
            d._SvcDispatcher__iam._UpdateMap(A, bWarn_=False)
        ls = filed(d, line(d, -5, 4), line(d, -4, 5))
        cyc("irresponsive", d, [a], cleaned=cleaned(ls))
        done(d)

        # the put-back refused: the line is cleaned up after the warning
        def fill(r):
            for _ in range(200):
                d._SvcDispatcher__iq.PushNowait(Placeholder())
            return X.eStopOrNOK
        a = Rcv(A, [fill])
        d = setup(a)
        ls = filed(d, line(d, -6, 6))
        cyc("put back refused", d, [a], cleaned=cleaned(ls))
        done(d)

        # a line whose message cannot be rebuilt leaves the back log; the others go on
        a = Rcv(A)
        d = setup(a)
        ls = filed(d, line(d, -9, 7, dump=b"garbage"), line(d, -8, 7))
        cyc("undeserialisable", d, [a], cleaned=cleaned(ls))
        done(d)

        # the dispatcher stops during an attempt: False, the lines in hand and after it cleaned up, __p kept
        a = Rcv(A, [lambda r: (setattr(d, "budget", 0), X.eStopOrNOK)[1]])
        d = setup(a)
        d._SvcDispatcher__p.append(A)
        ls = filed(d, line(d, -3, 0), line(d, -2, 1), line(d, -1, 2))
        cyc("stop", d, [a], cleaned=cleaned(ls))
        d.budget = None

        # the clean-up of the dispatcher cleans up the lines still queued
        ls = filed(d, line(d, -3, 0))
        done(d)
        OUT["clean-up"] = cleaned(ls)()
    """)


def test_cycle_order_and_delivery(cycle):
    assert cycle["order"]["order"] == [1, 2, 0]
    assert cycle["order"]["cleaned"] == [True, True, True]
    assert cycle["order"]["result"] is True and cycle["order"]["reports"] == []
    assert cycle["order"]["state"] == {"iq": 0, "p": [], "iam": {}}
    assert cycle["empty"]["result"] is True and cycle["empty"]["state"]["p"] == []
    assert cycle["not running"]["result"] is False and cycle["not running"]["pushes"] == [3]
    assert cycle["not running"]["state"]["iq"] == 1


def test_cycle_limits(cycle):
    h, uids = cycle["headers"], cycle["uids"]
    kept = cycle["kept"]
    assert kept["result"] is True and kept["reports"] == [] and kept["cleaned"] == [False]
    assert kept["state"] == {"iq": 1, "p": [1002], "iam": {"1002": 1}} and kept["left"] == {"1002": 1}
    given = cycle["given up"]
    assert given["reports"] == [["WNG", db_text("eLogMsg_SvcDispatcher_TID_004", 3, "1002", uids[3], h[3])],
                                drop(uids[3], db_text("eLogMsg_SvcDispatcher_TID_015", 3))]
    assert given["cleaned"] == [True] and given["state"] == {"iq": 0, "p": [], "iam": {"1002": 1}}
    irr = cycle["irresponsive"]
    assert irr["pushes"] == [1] and irr["cleaned"] == [True, True]
    irresponsive = db_text("eLogMsg_SvcDispatcher_TID_016", 9)
    assert irr["reports"] == [["WNG", db_text("eLogMsg_SvcDispatcher_TID_012", 9, 1002)],
                              drop(uids[4], irresponsive), drop(uids[5], irresponsive)]
    assert irr["state"] == {"iq": 0, "p": [], "iam": {"1002": 9}}
    refused = cycle["put back refused"]
    assert refused["reports"] == [["WNG", db_text("eLogMsg_SvcDispatcher_TID_003", 200, "1002", h[6])],
                                  drop(uids[6], db_text("eLogMsg_SvcDispatcher_TID_019", 200))]
    assert refused["cleaned"] == [True] and refused["state"]["iq"] == 200 and refused["state"]["p"] == []


def test_cycle_drops_and_cleans_up(cycle):
    bad = cycle["undeserialisable"]
    assert codes(bad["reports"])[-1] == "UE_00058" and bad["pushes"] == [1]
    assert bad["cleaned"] == [True, True] and bad["state"]["iq"] == 0
    stop = cycle["stop"]
    assert stop["result"] is False and stop["pushes"] == [1] and stop["cleaned"] == [True, True, True]
    assert stop["state"] == {"iq": 0, "p": [1002], "iam": {}}
    assert cycle["clean-up"] == [True]


# ------------------------------------------------------------------ the back-log line, the retry map, rebuilding

@pytest.fixture(scope="module")
def parts():
    return scenario("""
        RM, BL = SD._DeliveryRetryMap, SD._DispBackLogLine
        # the dispatcher's map: created on the first update, the warning once at 9
        r = RM(9)
        OUT["map"] = [r._DeliveryRetryMap__map, r._IsThresholdReached(7), r._UpdateMap(None),
                      r._DeliveryRetryMap__map, [r._UpdateMap(7) for _ in range(10)], take(),
                      r._IsThresholdReached(7), r._IsThresholdReached(8), r._IsThresholdReached(None)]
        r._RemoveTask(7)
        r._RemoveTask(None)
        OUT["map"] += [r._IsThresholdReached(7), r._UpdateMapByList([1])]
        quiet = RM(2)
        OUT["quiet"] = [quiet._UpdateMap(5, bWarn_=False), quiet._UpdateMap(5, bWarn_=False), take()]
        # a line's map over a handed-in dictionary: A at 0, B at 2
        given = {A: 0, B: 2}
        lm = RM(3, given)
        OUT["by list"] = [lm._UpdateMapByList([A, B, B]), dict(given), lm._UpdateMapByList([A]), dict(given),
                          lm._UpdateMapByList([]), dict(given), RM(3)._UpdateMapByList([A]),
                          lm._DeliveryRetryMap__map is given]
        lm.CleanUp()
        OUT["map clean-up"] = [given, lm._DeliveryRetryMap__map, lm._DeliveryRetryMap__mr]

        # lines: the lazy message, the target list, the counter, the clean-up
        m = messages(A, A)
        a, b = Rcv(A), Rcv(B)
        d = setup(a, b)
        ta = list(d._SvcDispatcher__tr._GetAllDispatchTargets(m[0].header))
        tb = list(d._SvcDispatcher__tr._GetAllDispatchTargets(messages(B)[0].header))
        pl = PL({"k": 3}, bSkipSerDes_=True)
        lst = ta + tb + list(tb)
        ln = BL(False, m[0].uniqueID, M.SerializeFwMsg(m[0]), lst, {A: 0, B: 2}, pldDump_=pl, bCustomPL_=False)
        msg = ln._message
        OUT["line"] = [ln._retryCount, ln._isMaxRetryCountReached, ln._msgUID == m[0].uniqueID,
                       msg.uniqueID == m[0].uniqueID, msg is ln._message, msg.payload is pl, ln._bCustomPayload,
                       ln.ToString(), ln._dispatchTargets is lst]
        new = list(lst)
        dropped = ln._UpdateDispTargetList(new)
        OUT["targets"] = [len(dropped), all(t._dispatchAgent is b for t in dropped), lst == [],
                          ln._dispatchTargets is new, len(new), new[0]._dispatchAgent is a]
        OUT["targets again"] = [ln._UpdateDispTargetList(list(new)), len(ln._dispatchTargets)]
        last = list(ln._dispatchTargets)
        ln._retryMap._DeliveryRetryMap__map[A] = 2
        OUT["targets last"] = [len(ln._UpdateDispTargetList(last)), ln._dispatchTargets]
        OUT["counter"] = [[ln._UpdateRetryCounter(None), ln._retryCount, ln._isMaxRetryCountReached]
                          for _ in range(3)]
        rmap = ln._retryMap
        ln.CleanUp()
        OUT["line clean-up"] = [msg.payload is pl, msg.isValid, pl.isValidPayload, ln._message, ln._msgDump,
                                ln._retryMap, ln._bCustomPayload, rmap._DeliveryRetryMap__map]
        untouched = BL(False, 5, None, [1], None)
        untouched.CleanUp()
        OUT["no dump"] = [untouched._dispatchTargets, untouched._msgUID, untouched._retryCount]
        never = BL(False, 6, b"x", lst, None)
        OUT["no map"] = [never._UpdateDispTargetList([ta[0]]), len(never._dispatchTargets)]
        # a rebuild that fails is tried again on the next access
        calls = []
        real = SD.__dict__["_DeserializeMsg"]
        SD._DeserializeMsg = staticmethod(lambda *a, **k: calls.append(a) or None)
        retry = BL(False, 7, b"x", [], {})
        OUT["lazy retry"] = [retry._message, retry._message, len(calls)]
        SD._DeserializeMsg = real
        take()

        # _DeserializeMsg: the payload first, then the message
        dump = M.SerializeFwMsg(m[1])
        def cb_raises(x):
            raise x
        des = SD._DeserializeMsg
        rows = {}
        def row(name, *args, **kw):
            r = des(*args, **kw)
            rows[name] = [None if r is None else (r.uniqueID == m[1].uniqueID, r.payload is not None), take()]
        row("plain", False, 11, dump)
        row("object", False, 11, dump, pldDump_=pl, bCustomPL_=None)
        row("no callback", False, 11, dump, b"p", True, None)
        for x in (ValueError("v"), SystemExit(3), KeyboardInterrupt()):
            row("raises " + type(x).__name__, False, 11, dump, b"p", True, lambda b, x=x: cb_raises(x))
        row("not a payload", False, 11, dump, b"p", True, lambda b: "text")
        gone = PL()
        gone.CleanUp()
        row("invalid payload", False, 11, dump, b"p", True, lambda b: gone)
        row("custom payload", False, 11, dump, b"p", True, lambda b: PL({"c": 1}))
        row("flag without payload", False, 11, dump, None, True, None)
        row("bytes as object", False, 11, dump, b"p", False)
        row("bad dump", False, 11, b"garbage")
        row("user message", True, 11, dump)
        OUT["deserialize"] = rows
        done(d)
    """)


def test_retry_map(parts):
    m = parts["map"]
    assert m[:4] == [None, False, False, None]
    assert m[4] == [False] * 8 + [True, True]
    assert m[5] == [["WNG", db_text("eLogMsg_SvcDispatcher_TID_012", 9, 7)]]
    assert m[6:] == [True, False, False, False, None]
    assert parts["quiet"] == [False, True, []]
    assert parts["by list"] == [[1003], {"1002": 1, "1003": 3}, None, {"1002": 2}, None, {}, None, True]
    assert parts["map clean-up"] == [{}, None, None]


def test_back_log_line(parts):
    assert parts["line"] == [1, False, True, True, True, True, False, "", True]
    assert parts["targets"] == [2, True, True, True, 1, True]
    assert parts["targets again"] == [None, 1]
    assert parts["targets last"] == [1, None]
    assert parts["counter"] == [[False, 2, False], [False, 3, True], [True, 4, True]]
    # the payload is taken off the rebuilt message before it is cleaned up; the payload itself stays
    assert parts["line clean-up"] == [False, False, True, None, None, None, False, None]
    assert parts["no dump"] == [[1], 5, 1]
    assert parts["no map"] == [None, 1]
    assert parts["lazy retry"] == [None, None, 2]


@pytest.mark.parametrize("name,value,codes_", [
    ("plain", [True, False], []),
    ("object", [True, True], []),
    ("no callback", None, ["UE_00056"]),
    ("raises ValueError", None, ["UE_00056"]),
    ("raises SystemExit", None, ["UE_00056"]),
    ("raises KeyboardInterrupt", None, ["UE_00056"]),
    ("not a payload", None, ["UE_00057"]),
    ("invalid payload", None, ["UE_00057"]),
    ("custom payload", [True, True], []),
    ("flag without payload", [True, False], []),
])
def test_deserialize_table(parts, name, value, codes_):
    got = parts["deserialize"][name]
    assert got[0] == value
    assert codes(got[1]) == codes_


def test_deserialize_reports(parts):
    rows = parts["deserialize"]
    assert rows["raises ValueError"][1] == [["UE_00056", db_text("eLogMsg_SvcDispatcher_TID_010", 11, "v")]]
    assert rows["raises SystemExit"][1] == [["UE_00056", db_text("eLogMsg_SvcDispatcher_TID_010", 11, "3")]]
    assert rows["not a payload"][1] == [["UE_00057", db_text("eLogMsg_SvcDispatcher_TID_011", 11)]]
    # a byte dump handed on as an object: the message model refuses it with its own report, the message stays
    assert rows["bytes as object"][0] == [True, False] and rows["bytes as object"][1]
    # a dump that gives no message: the deserialiser's report, then UE_00058
    assert rows["bad dump"][0] is None and codes(rows["bad dump"][1])[-1] == "UE_00058"
    assert rows["bad dump"][1][-1] == ["UE_00058", db_text("eLogMsg_SvcDispatcher_TID_009", 11)]
    # a user message goes through the generic deserialiser, which also rebuilds a framework message's dump
    assert rows["user message"] == [[True, False], []]


# ------------------------------------------------------------------ the message's kind

@pytest.fixture(scope="module")
def kinds():
    """The dispatch of API messages whose validity or kind (isValid,
    isInternalMsg, isFwMsg) a derived header or a property put on the
    message's or the header's class answers otherwise than the class's own:
    the dispatch follows what the property answers."""
    return scenario("""
        from _rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl as XH
        from _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl import _XMsgObjImpl as XM

        class InternalHdr(XH):
            __slots__ = ()
            isInternalMsg = property(lambda s: True)

        class FwHdr(XH):
            __slots__ = ()
            isFwMsgHeader = property(lambda s: True)

        class FwOnRead(PL):
            # its flag read by name: the read makes the message class answer
            # isFwMsg True (code of others between the admission and the dump)
            @property
            def isMarshalingRequired(self):
                XM.isFwMsg = property(lambda s: True)
                return True

        SWAP = []  # (message, header) for HdrOnRead

        class HdrOnRead(PL):
            # its flag read by name: the read gives the message another header
            # (code of others between the kind read and the match)
            @property
            def isMarshalingRequired(self):
                if SWAP:
                    m, h = SWAP.pop()
                    m._XMsgObjImpl__h = h
                return True

        def swapped():
            m, h = th.on_task(lambda: (XM(len(OUT), XH(5, 7, A, B)), XH(5, 7, B, A)), tm)[0]
            SWAP.append((m, h))
            return m

        def internal():
            # a header of exactly the class, internal to the task that makes
            # it: judged against a table that gives the task an internal queue
            from xmsg_support import Emb, Mgr
            real = _TaskManager._theTMgrImpl
            me = Emb(real._GetCurTask().dtaskUID, iq=True, xq=True)
            _TaskManager._theTMgrImpl = Mgr(me, {me.dtaskUID: me})
            try:
                m = XM(len(OUT), XH(5, 7, me.dtaskUID, me.dtaskUID, bInternal_=True))
            finally:
                _TaskManager._theTMgrImpl = real
            OUT["internal exact header, as read"] = [type(m.header) is XH, m.isValid, m.isInternalMsg]
            return m

        def dispatch(name, hdrCls=XH, patch=None, value=True, pld=None, make=None):
            a = Rcv(A)
            d = setup(a)
            msg = th.on_task(make or (lambda: XM(len(OUT), hdrCls(5, 7, A, B))), tm)[0]
            saved = []
            if patch:
                cls, attr = patch
                saved = [(cls, attr, cls.__dict__.get(attr))]
                if pld is None:
                    setattr(cls, attr, property(lambda s: value))
            if pld is not None:
                msg.AttachPayload(pld)
            try:
                r = d._DispatchMessage(msg)
            except Exception as e:
                r = type(e).__name__
            finally:
                for cls, attr, old in saved:
                    if old is None:
                        delattr(cls, attr)
                    else:
                        setattr(cls, attr, old)
            OUT[name] = dict(result=r, reports=[x[:2] for x in take()], pushes=len(a.got),
                             dump=type(a.got[0]["dump"]).__name__ if a.got else None)
            done(d)

        dispatch("plain")
        dispatch("internal header", hdrCls=InternalHdr)
        dispatch("internal exact header", make=internal)
        dispatch("internal header class", patch=(XH, "isInternalMsg"))
        dispatch("internal message class", patch=(XM, "isInternalMsg"))
        dispatch("invalid message class", patch=(XM, "isValid"), value=False)
        dispatch("fw header", hdrCls=FwHdr)
        dispatch("fw header class", patch=(XH, "isFwMsgHeader"))
        dispatch("fw message class", patch=(XM, "isFwMsg"))
        dispatch("inline payload", pld=PL({"k": 1}))
        dispatch("fw message class by the payload's read", patch=(XM, "isFwMsg"), pld=FwOnRead({"k": 1}))
        dispatch("header replaced by the payload's read", make=swapped, pld=HdrOnRead({"k": 1}))
        OUT["header replaced, as read"] = [not SWAP]
        dispatch("plain again")
    """)


SENT = dict(result=True, reports=[], pushes=1, dump="bytes")
INTERNAL = dict(result=False, reports=[["OEC", "VFE_00064"]], pushes=0, dump=None)  # also an invalid one
FRAMEWORK = dict(result=False, reports=[["OEC", "VFE_00532"]], pushes=0, dump=None)  # not a framework message


@pytest.mark.parametrize("name,expected", [
    ("plain", SENT),
    ("internal header", INTERNAL),
    ("internal exact header", INTERNAL),
    ("internal exact header, as read", [True, True, True]),
    ("internal header class", INTERNAL),
    ("internal message class", INTERNAL),
    ("invalid message class", INTERNAL),
    ("fw header", FRAMEWORK),
    ("fw header class", FRAMEWORK),
    ("fw message class", FRAMEWORK),
    ("inline payload", SENT),
    # a kind changed by code that runs within the dispatch is seen
    ("fw message class by the payload's read", FRAMEWORK),
    ("header replaced, as read", [True]),
    # the classes' own properties answer again once restored
    ("plain again", SENT),
])
def test_dispatch_follows_the_message_kind(kinds, name, expected):
    assert kinds[name] == expected


def test_match_reads_the_header_held_after_code_of_others(kinds):
    # the header the payload's read put on the message is matched (its
    # receiver has no registration here), not the one the kinds were read of
    row = kinds["header replaced by the payload's read"]
    assert [row["result"], row["pushes"], [r[0] for r in row["reports"]]] == [False, 0, ["UE_00061"]], row
    assert "sender: 1002, receiver: 1003" in row["reports"][0][1], row


# ------------------------------------------------------------------ members replaced between two dispatches

@pytest.fixture(scope="module")
def replaced():
    return scenario("""
        m = messages(*([A] * 6))
        def two(name, replace):
            # one dispatch with the members as made, then one after the
            # assignment: the second sees what the dispatcher holds now
            a = Rcv(A)
            d = setup(a)
            first = d._DispatchMessage(m[2 * len(OUT) - 2])
            take()
            replace(d)
            second = d._DispatchMessage(m[2 * len(OUT) - 1])
            OUT[name] = dict(first=first, second=second, reports=take(), pushes=len(a.got), state=state(d))
            d._SvcDispatcher__ma = d._SvcDispatcher__md  # a live API mutex for the clean-up
            done(d)

        # the receiver now waits in the back log: the message joins it
        two("pending ids", lambda d: setattr(d, "_SvcDispatcher__p", [A]))
        # another, empty registry: no target
        two("registry", lambda d: setattr(d, "_SvcDispatcher__tr", type(d._SvcDispatcher__tr)(True)))
        # no API mutex: the dispatcher is no longer whole
        two("API mutex", lambda d: setattr(d, "_SvcDispatcher__ma", None))
    """)


@pytest.mark.parametrize("name,second,codes_,pushes,queued", [
    ("pending ids", True, [], 1, 1),
    ("registry", False, ["UE_00061"], 1, 0),
    ("API mutex", False, ["VFE_00063"], 1, 0),
])
def test_a_member_assigned_between_two_dispatches_is_seen_by_the_second(replaced, name, second, codes_, pushes,
                                                                       queued):
    row = replaced[name]
    assert row["first"] is True and row["second"] is second, row
    assert [r[1] if r[0] == "OEC" else r[0] for r in row["reports"]] == codes_, row
    assert row["pushes"] == pushes and row["state"]["iq"] == queued, row
