"""Support of the messaging-API tests: payload classes of the public
interfaces over a dictionary (what the API payload does, planted where a test
needs one) and the prelude of the header and message scenarios, which run in
a fresh interpreter with a task-manager double (the framework header the API
header builds asks the task manager for the calling task and the peers) and
the code-only and user-error reports recorded."""
from zeqkitrte.api import IPayload, IXPayload


class XPayload(IXPayload):
    """An IXPayload over a dictionary, as the API payload answers."""

    def __init__(self, cont_=None, bSkipSerDes_=False):
        self.d = {} if cont_ is None else cont_
        self.skip = bSkipSerDes_
        self.cleaned = 0

    @property
    def isValidPayload(self):
        return self.d is not None

    @property
    def isMarshalingRequired(self):
        return self.d is not None and not self.skip

    @property
    def isCustomMarshalingRequired(self):
        return False

    @property
    def numParameters(self):
        return 0 if self.d is None else len(self.d)

    @property
    def payloadContainer(self):
        return self.d

    def GetParameter(self, paramKey_):
        return None if self.d is None else self.d.get(paramKey_)

    def DetachContainer(self):
        d, self.d = self.d, None
        return d

    def CleanUp(self):
        self.cleaned += 1


class PlainPayload(IPayload):
    """An IPayload that is no IXPayload; custom marshaling on request."""

    def __init__(self, d, custom=False, valid=True):
        self.d, self.custom, self.valid = d, custom, valid
        self.detached = 0

    isValidPayload = property(lambda self: self.valid)
    isMarshalingRequired = property(lambda self: True)
    isCustomMarshalingRequired = property(lambda self: self.custom)
    numParameters = property(lambda self: len(self.d))

    def DetachContainer(self):
        self.detached += 1
        return self.d


class Emb:
    """A task emblem double: the task id and its queues."""
    def __init__(self, uid, iq=False, xq=False):
        self.dtaskUID, self.isSupportingInternalQueue, self.isSupportingExternalQueue = uid, iq, xq
        self.isValid = True


class Mgr:
    """A task-manager double: the current task and a table of tasks by id."""
    def __init__(self, cur, table):
        self.cur, self.table = cur, table

    def GetCurTaskEmblem(self, *a, **k):
        return self.cur

    def GetTaskEmblem(self, *a, **k):
        return self.table.get(a[0])


# The scenario prelude: the task-manager double answers the current task
# 1002 (both queues) and the receiver 1003 (external queue).
PRELUDE = """
import enum, json, pickle
from _rfw.fwssys.fwmsg.msg import _EMessageType as T, _EMessageChannel as C, _EMessagePeer as P
from _rfw.fwssys.fwmsg.msg import _EMessageLabel as L, _EMessageCluster as CL
from _rfw.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader as H
from _rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl as XH
from _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl import _XMsgObjImpl as XM
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
from _rfw.fwssys.fwcore.logging import vlogport, logport
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from zeqkitrte.api import EXmsgPredefinedID as X
from xmsg_support import XPayload, PlainPayload, Emb, Mgr
LINES = []
vlogport._LogOEC = lambda bFatal_, errCode_: LINES.append(EC(errCode_).name)
logport._LogErrorEC = lambda errCode_, msg_=None: LINES.append(EC(errCode_).name)
logport._LogFatalEC = lambda errCode_, msg_=None: LINES.append(EC(errCode_).name)
OUT = {}

me = Emb(1002, iq=True, xq=True)
_TaskManager._theTMgrImpl = Mgr(me, {1002: me, 1003: Emb(1003, xq=True)})

def norm(v):
    if isinstance(v, enum.Enum):
        return type(v).__name__ + "." + v.name
    return v

def taken():
    out = list(LINES)
    del LINES[:]
    return out
"""
