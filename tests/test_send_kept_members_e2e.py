"""A task's send reaches a few members of framework classes past their look-up
by name (the C getter or C method the class holds) only while the class
still holds what it was built with. Through zeqkitrte.api in a fresh
interpreter: a member replaced on its class after a first round of sends is
called by every send of the next round, on the sending task's thread, and
the messages still arrive.

Every wait is bounded; a hang fails the scenario by its time-out."""
import json

import pytest

from test_send_path_e2e import run

# The member as the class holds it, and the calls noted.
LOCATE = r"""
    import importlib
    cls = importlib.import_module(MODULE)
    for part in filter(None, CLASS.split(".")):  # no class: a function of the module
        cls = getattr(cls, part)
    # (a member a class inherits is replaced by an override of its own)
    own = MEMBER in cls.__dict__
    real = next(c.__dict__[MEMBER] for c in getattr(cls, "__mro__", (cls,)) if MEMBER in c.__dict__)
    def restore():
        if own:
            setattr(cls, MEMBER, real)
        else:
            delattr(cls, MEMBER)
    calls, sender, seen = [], [], []
"""
# The replacement wraps the member the class held and counts the calls made
# on the sending task's thread (with OF set: only those on the framework
# task of that alias); it is taken away again before the framework stops.
REPLACED = LOCATE + r"""
    def note(obj):
        if sender and threading.get_ident() == sender[0]:
            if OF is None or getattr(obj, "dtaskAlias", None) == OF:
                calls.append(1)
    if KIND == "getter":
        def get(self):
            note(self)
            return real.__get__(self, type(self))
        stand_in = property(get)
    elif KIND == "static":
        def call(*args, _f=real.__func__, **kwargs):
            note(None)
            if sender and threading.get_ident() == sender[0]:
                seen.append([len(args), sorted(kwargs)])
            return _f(*args, **kwargs)
        stand_in = staticmethod(call)
    elif KIND.startswith("object:"):
        # A class attribute that holds an object: a stand-in that answers
        # what that object does, counting the calls of the method named
        # after the colon.
        CALLED = KIND.split(":", 1)[1]
        class StandIn:
            def __getattr__(self, name):
                return getattr(real, name)
            def __repr__(self):
                return repr(real)
        def called(*args, _m=getattr(real, CALLED), **kwargs):
            note(None)
            return _m(*args, **kwargs)
        stand_in = StandIn()
        stand_in.__dict__[CALLED] = called
    elif KIND == "init":
        # An initialiser that notes how it was given its arguments: the
        # number by position and the names by keyword.
        def stand_in(self, *args, **kwargs):
            if sender and threading.get_ident() == sender[0]:
                calls.append(1)
                seen.append([len(args), sorted(kwargs)])
            return real(self, *args, **kwargs)
    elif KIND == "factory":
        # A class attribute that answers a class (the class itself, or a
        # descriptor that answers it): a function that makes what the class
        # makes.
        def stand_in(*args, _made=getattr(cls, MEMBER), **kwargs):
            note(None)
            if sender and threading.get_ident() == sender[0]:
                seen.append([len(args), sorted(kwargs)])
            return _made(*args, **kwargs)
    else:
        def stand_in(self, *args, **kwargs):
            note(self)
            return real(self, *args, **kwargs)

    class Rounds(zk.XTask):
        # Sends `per_round` messages per release.
        def __init__(self, receiver, per_round):
            super().__init__(taskConfig_=cfg("Rounds", xq=False))
            self.receiver, self.per_round = receiver, per_round
            self.go, self.done, self.ok = threading.Event(), threading.Event(), 0
        def RunXTask(self, *args, **kwargs):
            if self.go.is_set():
                self.go.clear()
                sender[:] = [threading.get_ident()]
                for i in range(self.per_round):
                    if self.SendMessage(self.receiver, msgPayload_={"s": 1, "i": i}):
                        self.ok += 1
                self.done.set()
            return zk.EExecutionCmdID.CONTINUE

    def release(s):
        s.done.clear()
        s.go.set()
        assert s.done.wait(BOUND), "the sends did not run"

    r = Receiver("Receiver")
    s = Rounds(r, 5)
    start(r, s)
    release(s)  # the members as built: the native paths remember the classes
    OUT["first"] = wait_for(lambda: r.count() == 5, BOUND)
    setattr(cls, MEMBER, stand_in)
    try:
        del calls[:]
        release(s)
        OUT["calls"] = len(calls)
        OUT["second"] = wait_for(lambda: r.count() == 10, BOUND)
    finally:
        restore()
    OUT["ok"] = s.ok
    OUT["seen"] = sorted({json.dumps(x) for x in seen})
    end(s, r)
"""


# per_send: the reads or calls one send makes of the member (others than the
# shortcut's read it by name as well).
@pytest.mark.parametrize("module, cls, member, kind, of, per_send", [
    # the sending task found through the lifecycle manager
    ("_rfw.fwssys.fwcore.ipc.tsk.taskadmin", "_TaskManager", "_theTMgrImpl", "object:_GetCurTask", None, 1),
    ("_rfw.fwssys.fwcore.lc.lifemgr", "_LcManager", "_GetCurXTask", "method", None, 1),
    ("_rfw.fwssys.fwcore.lc.lifemgr", "_LcManager", "_IsLcErrorFree", "method", None, 1),
    ("_rfw.fwssys.fwctrl.coreapiconn", "_CoreApiConnector", "FwCNGetCurXTask", "method", None, 1),
    ("_rfw.fwssys.fwctrl.coreapiconn", "_CoreApiConnector", "_FwCNIsLcErrorFree", "method", None, 1),
    # (asked by both queries above)
    ("_rfw.fwssys.fwctrl.coreapiconn", "_CoreApiConnector", "_FwCNIsFwApiAvailable", "method", None, 2),
    # the dispatcher's reads of the message and its payload
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl", "payload", "getter", None, 1),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl", "header", "getter", None, 6),
    ("_rfwg.apigated", "_XPayload", "isMarshalingRequired", "getter", None, 2),
    ("_rfwg.apigated", "_XPayload", "isCustomMarshalingRequired", "getter", None, 1),
    ("_rfw.fwssys.fwmsg.msg.corepayload", "_CorePayload", "isMarshalingRequired", "getter", None, 1),
    # the registry's look-up of the receivers
    ("_rfw.fwssys.fwmsg.disp.dispdirectory", "_DispatchRegistry", "_GetAllDispatchTargets", "method", None, 1),
    # the dispatcher's reads of the one target the look-up found
    ("_rfw.fwssys.fwmsg.disp.dispdirectory", "_DispatchTarget", "_dispatchAgent", "getter", None, 1),
    ("_rfw.fwssys.fwmsg.disp.dispdirectory", "_DispatchTarget", "_dispatchCallback", "getter", None, 1),
    # the sending thread's own checks
    ("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask", "ceaseTLBState", "getter", "Rounds", 1),
    ("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask", "dtaskStatusID", "getter", "Rounds", 1),
    # the receiving runnable's checks before the push
    ("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask", "ceaseTLBState", "getter", "Receiver", 1),
    ("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask", "taskEmblem", "getter", None, 1),
    ("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask", "dHThrd", "getter", None, 1),
    ("_rfw.fwssys.fwcore.ipc.tsk.taskemblem", "_TaskEmblem", "dtaskUID", "getter", None, 1),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl", "uniqueID", "getter", None, 1),
    # the push's back-log line, called as a class natively
    ("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable._ARBackLogLine", "__init__", "method", None, 1),
    # the hand-over to the sending task's connection: the front-end task's
    # reads, the framework task's, the connection's checks and its send
    ("zeqkitrte.api", "XTask", "isDetachedFromFW", "getter", None, 2),
    ("zeqkitrte.api", "XTask", "taskUID", "getter", None, 4),
    ("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask", "isRunning", "getter", "Rounds", 1),
    ("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask", "_utConn", "getter", "Rounds", 1),
    ("_rfw.fwssys.fwmt.utask.clienttaskconn", "_ClientTaskConn", "_SendXMsg", "method", None, 1),
    ("_rfw.fwssys.fwcore.lc.lifeproxyclient", "_LifeProxyClient", "_PcIsLifeProxyModeNormal", "method", None, 1),
    ("_rfw.fwssys.fwmsg.msg.ifcoremessage", "_ICoreMessage", "isInternalMsg", "getter", None, 1),
    ("_rfw.fwssys.fwcore.ipc.tsk.corethread", "_CoreThread", "_SendMessage", "method", None, 1),
    # the request's reads of the sending and the receiving task, through the
    # front-end task, its agent and its user task
    ("zeqkitrte.api", "XTask", "isRunning", "getter", None, 1),
    ("zeqkitrte.api", "XTask", "taskConfig", "getter", None, 2),
    ("_rfw.fwssys.fwmt.utask.clienttaskagent", "_ClientTaskAgent", "isRunning", "getter", None, 1),
    ("_rfw.fwssys.fwmt.utask.clienttaskagent", "_ClientTaskAgent", "taskUID", "getter", None, 2),
    ("_rfw.fwssys.fwmt.utask.clienttaskagent", "_ClientTaskAgent", "taskConfig", "getter", None, 2),
    ("_rfw.fwssys.fwmt.utask.clienttask", "_ClientTask", "_isAttachedToFW", "getter", None, 1),
    ("_rfw.fwssys.fwmt.utask.clienttask", "_ClientTask", "_isRunning", "getter", None, 1),
    ("_rfw.fwssys.fwmt.utask.clienttask", "_ClientTask", "_taskUID", "getter", None, 2),
    ("_rfw.fwssys.fwmt.utask.clienttask", "_ClientTask", "_taskConfig", "getter", None, 2),
    # the user task's connection, read for both tasks in one step while its
    # class keeps these reads
    ("_rfw.fwssys.fwmt.utask.clienttaskconn", "_ClientTaskConn", "_isUTConnected", "getter", None, 2),
    ("_rfw.fwssys.fwmt.utask.clienttaskconn", "_ClientTaskConn", "_isRunning", "getter", None, 1),
    ("_rfw.fwssys.fwmt.utask.clienttaskconn", "_ClientTaskConn", "_taskConfig", "getter", None, 2),
    # the front-end task's send, forwarded to its agent
    ("_rfw.fwssys.fwmt.utask.clienttaskagent", "_ClientTaskAgent", "SendMessage", "method", None, 1),
    # the static hand-overs between the layers of a send
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl", "_XMsgCtlImpl", "_SendXMsg", "static", None, 1),
    ("_rfw.fwssys.fwmt.utask.clienttask", "_ClientTask", "_SendXMsg", "static", None, 1),
    # the payload class the gateway's registry names, made per send of a dictionary
    ("_rfwg.apigatea", "_GImpDpy", "_CXPayload", "factory", None, 1),
    # the request's read of the sender's and the receiver's configuration
    ("_rfw.fwssys.fwmt.api.xtaskconfimpl", "_XTaskConfImpl", "isExternalQueueEnabled", "getter", None, 2),
    ("_rfw.fwssys.fwmt.xtaskconfext", "_XTaskConfExt", "isExternalQueueEnabled", "getter", None, 2),
    # the framework tasks' state questions, answered by their status holders
    ("_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus", "isRunning", "getter", None, 2),
    # the hand-over's task manager, a class attribute (its GetTask counted)
    ("_rfw.fwssys.fwcore.ipc.tsk.taskadmin", "_TaskManager", "_theTMgrImpl", "object:GetTask", None, 1),
    # its look-up of the sending task, and the implementation it forwards to
    ("_rfw.fwssys.fwcore.ipc.tsk.taskadmin", "_TaskManager", "GetTask", "method", None, 1),
    ("_rfw.fwssys.fwcore.ipc.tsk.taskadminimpl", "_TaskAdminImpl", "GetTask", "method", None, 1),
    ("_rfw.fwssys.fwcore.ipc.tsk.taskadminimpl", "_TaskAdminImpl", "_GetTask", "method", None, 1),
], ids=lambda v: v if isinstance(v, str) and not v.startswith("_rfw") else None)
def test_a_member_replaced_on_its_class_is_called_by_each_later_send(module, cls, member, kind, of, per_send):
    out = run(REPLACED, setting=f"MODULE = {module!r}\nCLASS = {cls!r}\nMEMBER = {member!r}\nKIND = {kind!r}\nOF = {of!r}\n")
    assert out["first"] and out["second"] and out["ok"] == 10, out
    assert out["calls"] >= 5 * per_send, out


# An initialiser replaced on a class that a send makes objects of gets its
# arguments as the framework passes them to the class's own: the number by
# position and the names by keyword (a way past the class's own initialiser
# never changes what a replacement is given).
@pytest.mark.parametrize("module, cls, given", [
    ("_rfw.fwssys.fwmsg.msg.corepayload", "_CorePayload", [0, ["bSkipSerDes_", "cont_"]]),
    ("_rfwg.apigated", "_XPayload", [0, ["bSkipSerDes_", "cont_"]]),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl", [2, ["payld_"]]),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl", "_XMsgHeaderImpl", [4, ["bInternal_"]]),
], ids=lambda v: v if isinstance(v, str) and v.startswith("_") and "." not in v else None)
def test_a_replaced_initialiser_of_what_a_send_makes_is_given_the_arguments_as_before(module, cls, given):
    out = run(REPLACED,
              setting=f"MODULE = {module!r}\nCLASS = {cls!r}\nMEMBER = '__init__'\nKIND = 'init'\nOF = None\n")
    assert out["first"] and out["second"] and out["ok"] == 10, out
    assert out["calls"] >= 5, out
    assert out["seen"] == [json.dumps(given)], out


# A factory replaced where a send calls it gets the values as before; so
# does a static hand-over between the layers of a send (the class's own is
# called natively or by position): the request manager's the receiver by
# position and the rest by keyword, the user tasks' the sending task and the
# message.
@pytest.mark.parametrize("module, cls, member, kind, given", [
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl", "", "_HMCP", "factory", [0, ["cont_"]]),
    ("_rfwg.apigatea", "_GImpDpy", "_CXPayload", "factory", [0, ["bSkipSerDes_", "cont_"]]),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl", "_XMsgCtlImpl", "_SendXMsg", "static",
     [1, ["clrID_", "lblID_", "payload_"]]),
    ("_rfw.fwssys.fwmt.utask.clienttask", "_ClientTask", "_SendXMsg", "static", [2, []]),
    # the front-end task's forward to its agent (the agent's own method gets
    # all four by position)
    ("_rfw.fwssys.fwmt.utask.clienttaskagent", "_ClientTaskAgent", "SendMessage", "init",
     [1, ["msgClusterID_", "msgLabelID_", "msgPayload_"]]),
], ids=lambda v: v if isinstance(v, str) and v.startswith("_") and "." not in v else None)
def test_a_replaced_factory_of_what_a_send_makes_is_given_the_values_as_before(module, cls, member, kind, given):
    out = run(REPLACED,
              setting=f"MODULE = {module!r}\nCLASS = {cls!r}\nMEMBER = {member!r}\nKIND = {kind!r}\nOF = None\n")
    assert out["first"] and out["second"] and out["ok"] == 10, out
    assert out["calls"] >= 5, out
    assert out["seen"] == [json.dumps(given)], out


# The same for a member replaced before the first send (the sends bind their
# way to the task's state then): the replacement is never taken for the
# class's own member. (KIND "init": an initialiser that notes how it was
# given its arguments, as in REPLACED; with OF set only the reads of the
# framework task of that alias are counted.)
REPLACED_FIRST = LOCATE + r"""
    def get(self):
        if sender and threading.get_ident() == sender[0]:
            if OF is None or getattr(self, "dtaskAlias", None) == OF:
                calls.append(1)
        return real.__get__(self, type(self))
    def init(self, *args, **kwargs):
        if sender and threading.get_ident() == sender[0]:
            calls.append(1)
            seen.append([len(args), sorted(kwargs)])
        return real(self, *args, **kwargs)

    class Once(zk.XTask):
        # Sends 5 messages once released.
        def __init__(self, receiver):
            super().__init__(taskConfig_=cfg("Once", xq=False))
            self.receiver, self.go, self.done, self.ok = receiver, threading.Event(), threading.Event(), 0
        def RunXTask(self, *args, **kwargs):
            if self.go.is_set() and not self.done.is_set():
                sender[:] = [threading.get_ident()]
                for i in range(5):
                    if self.SendMessage(self.receiver, msgPayload_={"s": 1, "i": i}):
                        self.ok += 1
                self.done.set()
            return zk.EExecutionCmdID.CONTINUE

    setattr(cls, MEMBER, init if KIND == "init" else property(get))
    try:
        r = Receiver("Receiver")
        s = Once(r)
        start(r, s)
        s.go.set()
        assert s.done.wait(BOUND), "the sends did not run"
        OUT["calls"] = len(calls)
        OUT["delivered"] = wait_for(lambda: r.count() == 5, BOUND)
    finally:
        restore()
    OUT["ok"] = s.ok
    OUT["seen"] = sorted({json.dumps(x) for x in seen})
    end(s, r)
"""


@pytest.mark.parametrize("module, cls, member, of, per_send", [
    ("zeqkitrte.api", "XTask", "isRunning", None, 1),
    ("zeqkitrte.api", "XTask", "taskConfig", None, 2),
    ("_rfw.fwssys.fwmt.utask.clienttaskagent", "_ClientTaskAgent", "taskUID", None, 2),
    # the sending task's own running state, read on its thread by each send
    ("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask", "isRunning", "Once", 1),
    # the user task's connection, read for both tasks in one step while its
    # class keeps its own getters of these reads
    ("_rfw.fwssys.fwmt.utask.clienttaskconn", "_ClientTaskConn", "_isUTConnected", None, 2),
    ("_rfw.fwssys.fwmt.utask.clienttaskconn", "_ClientTaskConn", "_isRunning", None, 1),
    ("_rfw.fwssys.fwmt.utask.clienttaskconn", "_ClientTaskConn", "_taskConfig", None, 2),
], ids=lambda v: v if isinstance(v, str) and not v.startswith(("_rfw", "zeqkitrte")) else None)
def test_a_member_replaced_before_the_first_send_is_called_by_each_send(module, cls, member, of, per_send):
    out = run(REPLACED_FIRST, setting=f"MODULE = {module!r}\nCLASS = {cls!r}\nMEMBER = {member!r}\nKIND = 'getter'\n"
                                      f"OF = {of!r}\n")
    assert out["delivered"] and out["ok"] == 5, out
    assert out["calls"] >= 5 * per_send, out


# An initialiser replaced before the first send is given the arguments as
# before.
@pytest.mark.parametrize("module, cls, given", [
    ("_rfwg.apigated", "_XPayload", [0, ["bSkipSerDes_", "cont_"]]),
    ("_rfw.fwssys.fwmsg.msg.corepayload", "_CorePayload", [0, ["bSkipSerDes_", "cont_"]]),
], ids=lambda v: v if isinstance(v, str) and v.startswith("_") and "." not in v else None)
def test_an_initialiser_replaced_before_the_first_send_is_given_the_arguments_as_before(module, cls, given):
    out = run(REPLACED_FIRST, setting=f"MODULE = {module!r}\nCLASS = {cls!r}\nMEMBER = '__init__'\nKIND = 'init'\n"
                                      "OF = None\n")
    assert out["delivered"] and out["ok"] == 5 and out["calls"] >= 5, out
    assert out["seen"] == [json.dumps(given)], out
