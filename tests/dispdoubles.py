"""Doubles of the dispatch registry's tests: an agent with settable
answers, a header with settable fields (framework-like or API-like), and the
capture of reports."""
import threading

from _rfw.fwssys.assys.ifs.ifdispdelegate import _IDispAgent
from _rfw.fwssys.fwmsg.msg import _EMessageChannel as C
from _rfw.fwssys.fwmsg.msg import _EMessageCluster as CL
from _rfw.fwssys.fwmsg.msg import _EMessageLabel as L
from _rfw.fwssys.fwmsg.msg import _EMessageType as T
from _rfw.fwssys.fwmsg.msg import _ICoreMessageHeader

TASK, TASK2, TASK3 = 1002, 600000, 600001


class Agent(_IDispAgent):
    """_isOperating may be a bool, or an event to wait on (bounded) first."""
    __slots__ = ("op", "fw", "xt", "tid", "name", "asked", "gate")

    def __init__(self, tid=TASK, fw=False, op=True, name=None):
        super().__init__()
        self.op, self.fw, self.xt, self.tid = op, fw, not fw, tid
        self.name = name or f"agent{tid}"
        self.asked = 0
        self.gate = None

    @property
    def _isOperating(self):
        self.asked += 1
        gate = self.gate
        if gate is not None:
            gate[0].set()
            gate[1].wait(timeout=30)
        return self.op

    _isFwAgent = property(lambda s: s.fw)
    _isXTaskAgent = property(lambda s: s.xt)
    _agentTaskID = property(lambda s: s.tid)
    _agentName = property(lambda s: s.name)


HEADER_DEFAULTS = dict(isValid=True, isFwMsgHeader=False, typeID=T.eTIntraProcess, channelID=C.eChInterTask,
                       clusterID=CL.eCDontCare, labelID=L.eLDontCare, senderID=TASK2, receiverID=TASK,
                       isBroadcastMsg=False, isFwBroadcastMsg=False, isGlobalBroadcastMsg=False)


class Header(_ICoreMessageHeader):
    """A header with the fields given (the rest from HEADER_DEFAULTS); its
    don't-care properties are the interface's own."""
    __slots__ = ("d",)

    def __init__(self, **kw):
        super().__init__()
        self.d = dict(HEADER_DEFAULTS, **kw)


for _n in HEADER_DEFAULTS:
    setattr(Header, _n, property(lambda s, _n=_n: s.d[_n]))


def capture(monkeypatch):
    """Every report in order: ("OEC", code) for a code-only report, (code,
    text) for a text report through logport."""
    from _rfw.fwssys.fwcore.logging import logport as lp
    from _rfw.fwssys.fwcore.logging import vlogport as vp
    got = []
    lock = threading.Lock()

    def add(item):
        with lock:
            got.append(item)

    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: add(("OEC", errCode_.name)))
    monkeypatch.setattr(lp, "_LogErrorEC", lambda errCode_, msg_=None: add((errCode_.name, msg_)))
    monkeypatch.setattr(lp, "_LogFatalEC", lambda errCode_, msg_=None: add((errCode_.name, msg_)))
    return got
