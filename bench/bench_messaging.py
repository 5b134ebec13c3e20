"""The messaging API's hot paths, each beside its plain-interpreter
equivalent in the same run:
- the request manager alone: _XMsgCtlImpl._SendXMsg with the hand-over to
  the sending user task replaced by a counting function that answers True
  (gate, checks, header, message, unique number, release), beside a
  plain-Python function making the same decisions on plain objects
  (isinstance tests, dictionary look-ups, two small objects built).
  Orientation: not slower than the plain-Python equivalent.

The request manager runs against the doubles of its tests: a published
connector answering the calling thread's task and the tasks by uid, and a
task-manager double for the framework header's checks.

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_messaging.py
"""
import threading
import time

N = 100_000


def per_call_ns(fn, n):
    t = time.perf_counter()
    fn(n)
    return (time.perf_counter() - t) / n * 1e9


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


def request_manager_rows(n=N):
    import enum
    import itertools

    from _rfw.fwssys.assys.ifs.ifxthread import _IXTask
    from _rfw.fwssys.fwcore.ipc.ipcp.lockresb import _NativeRLock
    from _rfw.fwssys.fwctrl.coreapiconn import _CoreApiConnector
    from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
    from _rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl import _XMsgCtlImpl
    from _rfw.fwssys.fwmt.utask.clienttask import _ClientTask

    class Emb:
        def __init__(self, uid):
            self.dtaskUID, self.isSupportingInternalQueue, self.isSupportingExternalQueue = uid, True, True
            self.isValid = True

    class Mgr:
        def __init__(self, table):
            self.table = table

        def GetCurTaskEmblem(self, *a, **k):
            return self.table[501002]

        def GetTaskEmblem(self, *a, **k):
            return self.table.get(a[0])

    class Cfg:
        __slots__ = ("isExternalQueueEnabled",)

        def __init__(self):
            self.isExternalQueueEnabled = True

    class Task(_IXTask):
        # plain attributes: a user task answers its state natively
        __slots__ = ("taskUID", "taskConfig", "isRunning", "isStopping", "isCanceling", "isDetachedFromFW",
                     "currentError")

        def __init__(self, uid):
            self.taskUID, self.taskConfig = uid, Cfg()
            self.isRunning, self.isStopping, self.isCanceling, self.isDetachedFromFW = True, False, False, False
            self.currentError = None

    tasks = {501002: Task(501002), 501003: Task(501003)}

    class Conn(_CoreApiConnector):
        def _IsLcErrorFree(self): return True
        def _GetCurXTask(self, bRcTask_=False): return (tasks[501002], None)
        def _GetXTask(self, xtUID_=0): return tasks.get(xtUID_)

    saved_mgr, saved_send = _TaskManager._theTMgrImpl, _ClientTask.__dict__["_SendXMsg"]
    _TaskManager._theTMgrImpl = Mgr({501002: Emb(501002), 501003: Emb(501003)})
    conn = Conn(4711)
    conn._FwCNSetFwApiLock(_NativeRLock())
    conn._FwCNPublishCoreApiConnector()
    count = [0]

    def handover(tx_, xmsg_):
        count[0] += 1
        return True

    _ClientTask._SendXMsg = staticmethod(handover)
    try:
        assert _XMsgCtlImpl._SendXMsg(501003, 7) > 0 and count[0] == 1

        def ours(k):
            s = _XMsgCtlImpl._SendXMsg
            for _ in range(k):
                s(501003, 7)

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

        result = {}

        def on_thread():
            result["ours"] = per_call_ns(ours, n)
            result["theirs"] = per_call_ns(theirs, n)

        t = threading.Thread(target=on_thread)
        t.start()
        t.join(timeout=600)
        rows = [("request manager: send with the hand-over replaced", result["ours"], result["theirs"])]
    finally:
        conn._FwCNPublishCoreApiConnector(bDisconnect_=True)
        _ClientTask._SendXMsg = saved_send
        _TaskManager._theTMgrImpl = saved_mgr
    return rows


def messaging_rows():
    """The rows of the messaging path: (name, ours in ns, equivalent in ns)."""
    return request_manager_rows()


def main():
    print(f"{'per message':60} {'ours ns':>9} {'plain ns':>10} {'ratio':>7}")
    for name, ours, theirs in messaging_rows():
        row(name, ours, theirs)


if __name__ == "__main__":
    main()
