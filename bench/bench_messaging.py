"""The messaging API's hot paths, each beside its plain-interpreter
equivalent in the same run:
- end to end: a user task sends N messages (a small dictionary payload) to
  another user task, which counts them in its external-message function;
  from the first send to the last receipt, per message. Beside it: two plain
  threads handing the same dictionaries over a queue.SimpleQueue, timed the
  same way. Orientation: within 3x of the SimpleQueue hand-off.
- the request manager alone: _XMsgCtlImpl._SendXMsg with the hand-over to
  the sending user task replaced by a counting function that answers True
  (gate, checks, header, message, unique number, release), beside a
  plain-Python function making the same decisions on plain objects
  (isinstance tests, dictionary look-ups, two small objects built).
  Orientation: not slower than the plain-Python equivalent.

Both run on real user tasks with external queues (the real task manager,
the real dispatcher, a published connector answering the calling thread's
task); the gateway's message wrapper and payload class are the small ones of
the tests, planted in its registry.

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_messaging.py
"""
import logging
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_logging import per_call_ns as _per_line_ns  # noqa: E402  (median of rounds of fn(arg))
from benchutil import per_call_ns  # noqa: E402

N = 100_000


def row(name, ours_ns, theirs_ns):
    print(f"{name:60} {ours_ns:9.1f} {theirs_ns:10.1f} {ours_ns / theirs_ns:7.2f}")


# ------------------------------------------------------------------ request manager

class _PyHeader:
    __slots__ = ("cluster", "label", "receiver", "sender")

    def __init__(self, cluster, label, receiver, sender):
        self.cluster, self.label, self.receiver, self.sender = cluster, label, receiver, sender


class _PyMessage:
    __slots__ = ("uid", "header", "payload")

    def __init__(self, uid, header, payload):
        self.uid, self.header, self.payload = uid, header, payload


def _py_request_manager(switches, tasks, cur, counter, handover):
    """The same decisions on plain objects: the gate, sender, receiver,
    label and cluster, payload, header, message, number and hand-over."""
    dont_care = -500

    def send(rcv, lbl=dont_care, clr=dont_care, payload=None):
        if switches["disabled"]:
            return 0
        if not switches["connected"] or not switches["error free"] or switches["shutdown"]:
            return 0
        snd = cur.get(threading.get_ident())
        if snd is None:
            return 0
        if not snd["xq"] and switches["xq mandatory"]:
            return 0
        snd_id = snd["uid"]
        if isinstance(rcv, dict):
            rcv = rcv["uid"]
        elif not isinstance(rcv, int):
            return 0
        if rcv == 0:
            rcv = snd_id
        if rcv == snd_id and not switches["self"]:
            return 0
        if rcv <= 501000:
            return 0
        rxt = tasks.get(rcv)
        if rxt is None or not (rxt["running"] or rxt["stopping"]) or not rxt["xq"]:
            return 0
        if not isinstance(lbl, int) or (lbl != dont_care and lbl < 1):
            return 0
        if not isinstance(clr, int) or (clr != dont_care and clr < 1):
            return 0
        if payload is not None and not isinstance(payload, dict):
            return 0
        hdr = _PyHeader(clr, lbl, rxt["uid"], snd_id)
        msg = _PyMessage(next(counter), hdr, payload)
        return msg.uid if handover(snd, msg) else 0

    return send


class _Framework:
    """The real task manager, the dispatcher and a published connector, and
    user tasks that run jobs handed to them on their own threads."""

    def __init__(self):
        import taskharness as th
        import _rfwg.apigatea as aga
        from xmsg_support import XPayload
        from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService as FS
        from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher as SD
        from _rfw.fwssys.fwcore.ipc.ipcp.lockresb import _NativeRLock
        from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
        from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID as FID
        from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K
        from _rfw.fwssys.fwctrl.coreapiconn import _CoreApiConnector
        from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn

        class Msg:
            __slots__ = ("m",)

            def __init__(self, m):
                self.m = m

            def _Detach(self):
                self.m = None

        aga._GImpDpy._CXMessage, aga._GImpDpy._CXPayload = Msg, XPayload
        self.th, self.tm = th, th.install()[0]
        assert _ClientTaskConn._SetPRFC(hash(str(_ClientTaskConn.__init__)), _TaskAdminImpl) is True
        agents, tm = {}, self.tm
        self.agents = agents

        class ApiConn(_CoreApiConnector):
            def _IsLcErrorFree(self):
                return True

            def _GetCurXTask(self, bRcTask_=False):
                em = tm.GetCurTaskEmblem()
                return (None if em is None else agents.get(em.dtaskUID), None)

            def _GetXTask(self, xtUID_=0):
                return agents.get(xtUID_)

        self.conn = ApiConn(4711)
        self.conn._FwCNSetFwApiLock(_NativeRLock())
        self.conn._FwCNPublishCoreApiConnector()
        FS._DepInjection(K.eDeInject, None, None)
        FS._DepInjection(K.eInject, None, [FID.eSvcMain, FID.eSvcDisp])
        self.disp = SD._GetInstance(True)
        assert self.disp.Start() and th.wait_for(lambda: self.disp.isRunning, 30)

    def task(self, on_message=None):
        """A started user task with an external queue; job(fn) runs fn on it."""
        th = self.th
        fw = self

        class Runner(th.MsgXTask):
            def __init__(self):
                super().__init__(run=Runner.step)
                self.job, self.done = None, threading.Event()

            def step(self):
                job, self.job = self.job, None
                if job is not None:
                    self.result = job(self.agent)
                    self.done.set()
                return True

            def ProcessExternalMessage(self, xmsg_):
                if on_message is not None:
                    on_message(xmsg_)
                return True

        x = Runner()
        a = th.make_user_task(x, runPhaseFrequencyMS=1, isExternalQueueEnabled=True)
        x.agent = a
        assert a.Start() is True and th.wait_for(lambda: a.isRunning, 30)
        fw.agents[a.taskUID] = a
        return x, a

    @staticmethod
    def run(x, fn, bound=600):
        x.done.clear()
        x.job = fn
        assert x.done.wait(bound), "the job does not end"
        return x.result

    def close(self):
        for a in self.agents.values():
            a.Stop()
            a.Join(30.0)
        t = self.disp._dTask
        self.disp.Stop()
        self.th.wait_for(lambda: not t.isAlive, 30)
        self.conn._FwCNPublishCoreApiConnector(bDisconnect_=True)
        self.th.uninstall(self.tm)


def end_to_end_row(fw, n):
    import queue
    got = {"count": 0, "end": 0.0}
    done = threading.Event()

    def counted(xmsg_):
        got["count"] += 1
        if got["count"] == n:
            got["end"] = time.perf_counter()
            done.set()

    _, rx = fw.task(counted)
    sx, _ = fw.task()
    payloads = [{"k": k, "v": "x"} for k in range(n)]

    def send_all(agent):
        t0 = time.perf_counter()
        s, to = agent.SendMessage, rx.taskUID
        for d in payloads:
            s(to, msgPayload_=d)
        return t0

    t0 = fw.run(sx, send_all)
    assert done.wait(600), f"received {got['count']} of {n}"
    ours = (got["end"] - t0) / n * 1e9

    q = queue.SimpleQueue()
    plain = [{"k": k, "v": "x"} for k in range(n)]
    end = {}

    def consumer():
        c = 0
        while c < n:
            q.get()
            c += 1
        end["t"] = time.perf_counter()

    c = threading.Thread(target=consumer)
    c.start()
    t1 = time.perf_counter()
    for d in plain:
        q.put(d)
    c.join(timeout=600)
    theirs = (end["t"] - t1) / n * 1e9
    return ("end to end: user task to user task (dict payload)", ours, theirs)


def request_manager_row(fw, n):
    from _rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl import _XMsgCtlImpl
    from _rfw.fwssys.fwmt.utask.clienttask import _ClientTask
    import itertools

    _, rx = fw.task()
    sx, _ = fw.task()
    saved = _ClientTask.__dict__["_SendXMsg"]
    count = [0]

    def handover(tx_, xmsg_):
        count[0] += 1
        return True

    _ClientTask._SendXMsg = staticmethod(handover)
    try:
        def ours(agent):
            s, to = _XMsgCtlImpl._SendXMsg, rx.taskUID
            t = time.perf_counter()
            for _ in range(n):
                s(to, 7)
            return (time.perf_counter() - t) / n * 1e9

        ours_ns = fw.run(sx, ours)
        assert count[0] == n
    finally:
        _ClientTask._SendXMsg = saved

    switches = {"disabled": False, "connected": True, "error free": True, "shutdown": False,
                "xq mandatory": False, "self": False}
    py_tasks = {u: {"uid": u, "xq": True, "running": True, "stopping": False} for u in (501002, 501003)}
    py_send = _py_request_manager(switches, py_tasks, {threading.get_ident(): py_tasks[501002]},
                                  itertools.count(1), lambda snd, msg: True)
    assert py_send(501003, 7) == 1
    def theirs(k):
        s = py_send
        for _ in range(k):
            s(501003, 7)

    theirs_ns = per_call_ns(theirs, n)
    return ("request manager: send with the hand-over replaced", ours_ns, theirs_ns)


def messaging_rows(n_e2e=5_000, n_rm=N):
    """The rows of the messaging path: (name, ours in ns, equivalent in ns)."""
    fw = _Framework()
    try:
        return [end_to_end_row(fw, n_e2e), request_manager_row(fw, n_rm)]
    finally:
        fw.close()


MSG = "a log line of ordinary length, with some words in it"


def logging_rows():
    """The rows of task-level logging: (name, ours in ns, equivalent in ns)."""
    import _rfw.fwssys.fwcore.logging.logport as logport
    from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel, _LogConfig
    from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
    from _rfw.fwssys.fwmt.api import xlogportbase

    _LogConfig._DepInjection(_EDepInjCmd.eInject, bRelMode_=True, eLogLevel_=_ELogLevel.eError,
                             eUserLogLevel_=_ELogLevel.eError, bVSEMode_=False)
    lg = logging.getLogger("bench.zeqkit.messaging")
    lg.setLevel(logging.ERROR)
    lg.propagate = False
    for fn in (xlogportbase._XLogTrace, logport._XLogTrace, lg.debug):
        fn(MSG)
    fwd = _per_line_ns(xlogportbase._XLogTrace, MSG)
    return [("task-level trace filtered: xlogportbase vs logport", fwd, _per_line_ns(logport._XLogTrace, MSG)),
            ("task-level trace filtered: xlogportbase vs Logger.debug", fwd, _per_line_ns(lg.debug, MSG))]


def main():
    print(f"{'per message':60} {'ours ns':>9} {'plain ns':>10} {'ratio':>7}")
    for name, ours, theirs in messaging_rows() + logging_rows():
        row(name, ours, theirs)


if __name__ == "__main__":
    main()
