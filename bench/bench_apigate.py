"""The API gateway's hot paths beside their plain equivalents, in the same
run, each with the ratio.

Task rows:
- the task state properties (isRunning, taskUID,
  currentRunPhaseIterationNo) of a running user task read through the API
  task, its agent and the user task, from the task's own thread and from
  another thread, beside a plain class whose property returns an attribute;
  the user task runs on the real task manager with the stand-in lifecycle
  proxy and API connector of the tests (tests/taskharness.py);
- _XTask.SendMessage handing its arguments to an agent that answers a
  constant, beside calling the agent's SendMessage directly with the
  arguments the task hands on.

Executor rows:
- a send request: an _ApiRequest for eSendMessage built and served by the
  executor, with the registry slot _CXMsgCtlImpl replaced for the
  measurement by a class whose _SendXMsg answers a constant, beside calling
  that same function directly with the same arguments; the difference per
  call is the gateway's overhead;
- a filtered task-level log line: an eLogDebug request with the debug level
  off, beside xlogportbase._XLogDebug called directly.

View rows:
- received message: the message factory _HMCM(msg) (the registry slot filled
  with the message view for the measurement), reading
  msgPayload.GetParameter("n") and msgHeader.msgSender, then _Detach(),
  beside a plain Python wrapper class doing the same over the same framework
  message (made on a framework thread of the task manager, installed with the
  stand-in lifecycle proxy of the tests, tests/taskharness.py);
- payload access: GetParameter, SetParameter and numParameters of the API
  payload beside dict.get, dict.__setitem__ and len.

Registry rows:
- a read of a registry slot whose provider is imported on first read (a
  descriptor that keeps the class natively, resolved before the
  measurement), and of a class attribute that answers a value kept natively
  (the lifecycle guard's alive-check offset), each beside a plain class
  attribute read.

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_apigate.py [--quick]
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import benchutil as bu  # noqa: E402

N = 50_000 if "--quick" in sys.argv else 300_000
REPEATS = 3


def best(loop, n=N):
    """The best time per iteration of loop(n), in ns."""
    return bu.best_ns(loop, n, REPEATS, warmup=False)


def row(label, ours, plain):
    bu.row(label, ours, plain, what="beside", diff=True)


class PyTask:
    """The plain equivalent of a task's state: properties returning an
    attribute."""

    def __init__(self):
        self._running, self._uid, self._iter = True, 4711, 3

    @property
    def isRunning(self):
        return self._running

    @property
    def taskUID(self):
        return self._uid

    @property
    def currentRunPhaseIterationNo(self):
        return self._iter


STATE_PROPS = ("isRunning", "taskUID", "currentRunPhaseIterationNo")


def prop_loop(task, name):
    """A loop reading task.<name> n times."""
    ns = {"task": task}
    exec(f"def loop(n):\n    t = task\n    for _ in range(n):\n        t.{name}\n", ns)
    return ns["loop"]


def task_rows():
    import taskharness as H
    from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
    from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn
    from _rfwg import apigatee
    from _rfwg.apigatee import _XTask
    from zeqkitrte.api import EExecutionCmdID as Cmd
    from zeqkitrte.api import EXmsgPredefinedID as Mid

    H.make_api_connector()
    tm, _ = H.install()
    key = hash(str(_ClientTaskConn.__init__))
    assert _ClientTaskConn._SetPRFC(key, _TaskAdminImpl) is True
    py = PyTask()
    own = []
    done = threading.Event()

    class Bench(_XTask):
        def RunXTask(self):
            if not own:
                own.extend((name, best(prop_loop(self, name)), best(prop_loop(py, name))) for name in STATE_PROPS)
            return Cmd.STOP if done.is_set() else Cmd.CONTINUE

    try:
        t = Bench()
        assert t.Start() is True
        deadline = time.monotonic() + 60
        while not own and time.monotonic() < deadline:
            time.sleep(0.01)
        for name, ours, plain in own:
            row(f"task.{name}, own thread | plain property", ours, plain)
        assert t.isRunning is True
        for name in STATE_PROPS:
            row(f"task.{name}, another thread | plain property", best(prop_loop(t, name)),
                best(prop_loop(py, name)))
        done.set()
        t.Join(30.0)
    finally:
        H.uninstall(tm)
        _ClientTaskConn._SetPRFC(key, None)
        H.withdraw_api_connector()

    class ConstAgent:
        def __init__(self, xti_, xtCfg_):
            pass

        def SendMessage(self, rxTask_, msgLabelID_=None, msgClusterID_=None, msgPayload_=None):
            return 1

    saved = apigatee._ClientTaskAgent
    apigatee._ClientTaskAgent = ConstAgent
    try:
        t = Bench()
    finally:
        apigatee._ClientTaskAgent = saved
    agent, rx, dc = t._XTask__a, object(), Mid.DontCare

    def forwarded(n):
        send = t.SendMessage
        for _ in range(n):
            send(rx)

    def direct(n):
        # what the task hands on: the receiver, then label, cluster and
        # payload by keyword
        send = agent.SendMessage
        for _ in range(n):
            send(rx, msgLabelID_=dc, msgClusterID_=dc, msgPayload_=None)
    row("task.SendMessage(rx) | agent.SendMessage(rx, ...)", best(forwarded), best(direct))


def executor_rows():
    import _rfwg.apigate as ag
    import _rfwg.apigatea as aga
    from zeqkitrte.api._apireq import _ApiRequest, _EApiReqKind as K

    G = aga._GImpDpy
    xtor = ag._HCAAFH._HMAI()
    answer = object()

    def send(rcvID_, lblID_=None, clrID_=None, payload_=None):
        return answer

    class MsgCtl:
        _SendXMsg = staticmethod(send)

    rx, kw = 7, {"lblID_": 1, "clrID_": 2, "payload_": None}
    saved = G.__dict__["_CXMsgCtlImpl"]
    G._CXMsgCtlImpl = MsgCtl
    try:
        def through(n):
            R, k, x = _ApiRequest, K.eSendMessage, xtor
            for _ in range(n):
                x(R(k, (rx,), kw))

        def direct(n):
            f = MsgCtl._SendXMsg
            for _ in range(n):
                f(rx, **kw)
        row("send request: executor (record built) | direct call", best(through), best(direct))
    finally:
        G._CXMsgCtlImpl = saved

    G._DoP()  # the second group, as the first task-level log request fills it
    xlb = G._Mxlogportbase

    def logged(n):
        R, k, x, kwl = _ApiRequest, K.eLogDebug, xtor, {"msg_": "filtered"}
        for _ in range(n):
            x(R(k, (), kwl))

    def plain(n):
        f = xlb._XLogDebug
        for _ in range(n):
            f(msg_="filtered")
    row("filtered eLogDebug: executor | xlogportbase._XLogDebug", best(logged), best(plain))


def registry_rows():
    import _rfwg.apigatea as aga
    from _rfw.fwssys.fwcore.lc.lifeguard import _LifeGuard

    G = aga._GImpDpy
    G._Do()
    G._CXMsgCtlImpl  # resolved before the measurement

    class Plain:
        slot = G._CXMsgCtlImpl
        value = None

    def late(n):
        g = G
        for _ in range(n):
            g._CXMsgCtlImpl

    def native(n):
        g = _LifeGuard
        for _ in range(n):
            g._LifeGuard__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE

    def plain_slot(n):
        c = Plain
        for _ in range(n):
            c.slot

    def plain_value(n):
        c = Plain
        for _ in range(n):
            c.value

    row("registry slot read: late slot | plain class attribute", best(late), best(plain_slot))
    row("class value read: native value | plain class attribute", best(native), best(plain_value))


def framework_message():
    """A valid user-level framework message with a payload {"n": 1}, made on
    a framework thread."""
    import taskharness as th
    from _rfw.fwssys.fwmsg.msg import _EMessagePeer as P
    from _rfw.fwssys.fwmsg.msg.coremessage import _CoreMessage as M
    from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload as PL

    tm, _ = th.install()

    def make():
        msg = M.CreateMessage(P.ePDontCare, P.ePGlobalBroadcast, 7, 5)
        msg.AttachPayload(PL({"n": 1}))
        return msg

    msg, _ = th.on_task(make, tm)
    return tm, msg


class PlainMessage:
    """What the message view does, written in plain Python."""

    __slots__ = ("_m", "_h")

    def __init__(self, m):
        self._m = m
        self._h = PlainHeader(m.header)

    @property
    def msgPayload(self):
        return None if self._m is None else self._m.payload

    @property
    def msgHeader(self):
        return self._h

    def _Detach(self):
        if self._h is not None:
            self._h._Detach()
            self._h = self._m = None


class PlainHeader:
    __slots__ = ("_h",)

    def __init__(self, h):
        self._h = h

    @property
    def msgSender(self):
        return None if self._h is None or not self._h.isValid else self._h.senderID

    def _Detach(self):
        self._h = None


def view_rows():
    """The rows of the message and payload views."""
    import _rfwg.apigate as ag
    import _rfwg.apigatea as aga
    import _rfwg.apigated as agd
    import taskharness as th

    tm, msg = framework_message()
    G = aga._GImpDpy
    saved = G._CXMessage
    G._CXMessage = agd._XMessage
    try:
        make = ag._HMCM

        def received(n):
            for _ in range(n):
                v = make(msg)
                v.msgPayload.GetParameter("n")
                v.msgHeader.msgSender
                v._Detach()

        def plain(n):
            for _ in range(n):
                v = PlainMessage(msg)
                v.msgPayload.GetParameter("n")
                v.msgHeader.msgSender
                v._Detach()

        row("received message: _HMCM, 2 reads, _Detach | plain wrapper", best(received), best(plain))
    finally:
        G._CXMessage = saved

    p = agd._XPayload({"n": 1, "m": 2})
    d = {"n": 1, "m": 2}

    def get(n):
        f = p.GetParameter
        for _ in range(n):
            f("n")

    def dget(n):
        f = d.get
        for _ in range(n):
            f("n")

    def put(n):
        f = p.SetParameter
        for _ in range(n):
            f("n", 3)

    def dput(n):
        f = d.__setitem__
        for _ in range(n):
            f("n", 3)

    def count(n):
        for _ in range(n):
            p.numParameters

    def dcount(n):
        for _ in range(n):
            len(d)

    row("payload access: GetParameter | dict.get", best(get), best(dget))
    row("payload access: SetParameter | dict.__setitem__", best(put), best(dput))
    row("payload access: numParameters | len", best(count), best(dcount))
    msg.CleanUp()
    th.uninstall(tm)


def main():
    task_rows()
    executor_rows()
    registry_rows()
    view_rows()


if __name__ == "__main__":
    main()
