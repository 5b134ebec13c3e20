"""The dispatch registry's per-message look-up beside a plain-Python
registry doing the same matching, measured in the same run:

1. a registry of 100 agents (one filter with a concrete receiver each, plus a
   few filters with a don't-care receiver and a few with a user cluster and
   label), asked for the targets of a framework header addressed to one
   receiver: _GetAllDispatchTargets against a dict from receiver ID to the
   registrations of that receiver plus the list of don't-care-receiver
   registrations, walked in registration order with the same rule checks
   (validity, type, channel, sender, cluster, label, cluster membership
   through a dict of sets, receiver);
2. the same for a user-task broadcast (every registration walked);
3. the look-up of 1 against 4 threads on one registry: queries per second,
   aggregate (the look-up takes no lock);
4. _MsgClusterMap.IsClusterMember against a membership test in a dict of
   sets;
5. messages between framework tasks through the real dispatcher (started on
   its framework task by the task manager of the tests' task harness), each
   beside the same hand-off through a queue.SimpleQueue between two threads,
   timed from the first send (put) to the last message processed (got):
   a. unicast: task A's runnable sends N framework messages without payload
      through its send to task B, whose run loop processes each;
   b. broadcast to 8: the same to eight receiving tasks (every message goes
      to all of them) beside the SimpleQueue hand-off of N objects to one
      thread;
   c. a framework message with an inline payload of about 100 bytes
      (serialised with the message), unicast, beside the hand-off of the
      same message object (for information);
   d. the dispatch call alone on the sending thread (_DispatchMessage to one
      receiver whose queue its task drains) beside SimpleQueue.put (for
      information).
   Orientation: a. no more than 3x, b. no more than 8x the hand-off.

The headers are real framework headers: the addressed one built without its
checks, the broadcast on a framework thread of the tests' task harness
(tests/taskharness.py).

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_dispatch.py [--quick]
"""
import os
import queue
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import benchutil as bu  # noqa: E402
import taskharness as th  # noqa: E402
import _rfw.fwssys.fwmsg.disp.dispdirectory as dd  # noqa: E402
from _rfw.fwssys.assys.ifs.ifdispdelegate import _IDispAgent  # noqa: E402
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable  # noqa: E402
from _rfw.fwssys.fwmsg.disp.dispsieve import _DispatchFilter as F  # noqa: E402
from _rfw.fwssys.fwmsg.msg import _EMessageChannel as C, _EMessageCluster as CL, _EMessageLabel as L  # noqa: E402
from _rfw.fwssys.fwmsg.msg import _EMessagePeer as P, _EMessageType as T  # noqa: E402
from _rfw.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader as H  # noqa: E402
from _rfw.fwssys.fwmsg.msg.coremessage import _CoreMessage as M  # noqa: E402
from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload as PL  # noqa: E402
import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc  # noqa: E402
from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService as FS  # noqa: E402
from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher as SD  # noqa: E402
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager  # noqa: E402
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID as FID  # noqa: E402
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K  # noqa: E402
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout  # noqa: E402

N = 20_000 if "--quick" in sys.argv else 100_000
REPEATS = 3
THREADS = 4
BASE = 600_000


class Agent(_IDispAgent):
    __slots__ = ("_agentTaskID", "_agentName")
    _isOperating = True
    _isFwAgent = False
    _isXTaskAgent = True

    def __init__(self, tid):
        super().__init__()
        self._agentTaskID, self._agentName = tid, f"agent{tid}"


# ---------------------------------------------------------------- the plain-Python registry

class PyRegistry:
    """Registrations as tuples (type, channel, cluster, label, sender, receiver, agent); the same rules."""

    def __init__(self):
        self.order = []
        self.by_receiver = {}
        self.dont_care = []
        self.clusters = {}

    def insert(self, f, agent):
        reg = (len(self.order), f.typeID, f.channelID, f.clusterID, f.labelID, f.senderID, f.receiverID,
               f.isDontCareCluster, f.isDontCareLabel, f.isDontCareSender, f.isDontCareReceiver, agent)
        self.order.append(reg)
        if f.isDontCareReceiver:
            self.dont_care.append(reg)
        else:
            self.by_receiver.setdefault(f.receiverID, []).append(reg)
        if not f.isDontCareCluster and not f.isDontCareLabel:
            self.clusters.setdefault(f.clusterID, set()).add(f.labelID)

    def targets(self, h):
        if not h.isValid:
            return None
        ht, hch, hs, hc, hl, hr = h.typeID, h.channelID, h.senderID, h.clusterID, h.labelID, h.receiverID
        dcc, dcl, dcr = h.isDontCareCluster, h.isDontCareLabel, h.isDontCareReceiver
        bcast = h.isBroadcastMsg
        if bcast:
            cands = self.order
        elif dcr:
            return None
        else:
            cands = sorted(self.by_receiver.get(hr, []) + self.dont_care)
        clusters = self.clusters
        out = []
        for (_, t, ch, c, lb, s, r, fdcc, fdcl, fdcs, fdcr, agent) in cands:
            if not agent._isOperating:
                continue
            if t != ht or ch != hch:
                continue
            if not fdcs and s != hs:
                continue
            if not (dcc or fdcc or c == hc) or not (dcl or fdcl or lb == hl):
                continue
            if not fdcc and not dcl and hl not in clusters.get(c, ()):
                continue
            if not dcc and not fdcl and lb not in clusters.get(hc, ()):
                continue
            if bcast:
                if not agent._isXTaskAgent or agent._agentTaskID == hs:
                    continue
            elif not (fdcr or r == hr):
                continue
            if agent not in out:
                out.append(agent)
        return out or None


# ---------------------------------------------------------------- set-up

def populate():
    reg, py = dd._DispatchRegistry(True), PyRegistry()
    agents = [Agent(BASE + i) for i in range(100)]

    def add(agent, **kw):
        reg._InsertDispatchFilter(F.CreateDispatchFilter(**kw), agent)
        py.insert(F.CreateDispatchFilter(**kw), agent)

    for a in agents:
        add(a, receiverID_=a._agentTaskID)
    for a in agents[:5]:
        add(a, receiverID_=P.ePDontCare, senderID_=BASE + 99)
    for a in agents[5:10]:
        add(a, receiverID_=P.ePDontCare, clusterID_=5, labelID_=7)
    return reg, py, agents


def headers():
    tm, _proxy = th.install()
    box = []
    t = tm.CreateThread(thrdTgtCIF_=_CoreCallable(
        lambda: box.append(H(T.eTIntraProcess, C.eChInterTask, 5, 7, P.ePDontCare, P.ePXTaskBroadcast))),
        bStart_=True)
    assert th.wait_for(lambda: bool(box) and t.isDone, 60)
    th.uninstall(tm)
    direct = H(T.eTIntraProcess, C.eChInterTask, CL.eCDontCare, L.eLDontCare, BASE + 99, BASE + 42, True)
    return direct, box[0]


repeat = bu.repeat  # a loop of n calls fn(arg)


def best_ns(loop, n=N):
    return bu.best_ns(loop, n, REPEATS)


def row(name, ours, std):
    print(f"{name:<58} ours {ours:9.0f} ns   python {std:9.0f} ns   ratio {std / ours:5.2f}")


def queries_per_second(reg, hdr, threads, n):
    # each thread makes its own bound method
    return threads * n / bu.all_threads_seconds(lambda: repeat(reg._GetAllDispatchTargets, hdr), threads, n)


def main():
    reg, py, agents = populate()
    direct, bcast = headers()
    mine = [t._dispatchAgent for t in reg._GetAllDispatchTargets(direct)]
    assert mine == py.targets(direct) and len(mine) == 11, len(mine)
    mine = [t._dispatchAgent for t in reg._GetAllDispatchTargets(bcast)]
    assert mine == py.targets(bcast) and len(mine) == 100, len(mine)

    print(f"registry of {reg._regSize} cards over 100 agents; {N} queries per run, best of {REPEATS}")
    ours, py_ = reg._GetAllDispatchTargets, py.targets
    row("look-up, header addressed to one receiver (11 targets)", best_ns(repeat(ours, direct)),
        best_ns(repeat(py_, direct)))
    row("look-up, user-task broadcast (100 targets)", best_ns(repeat(ours, bcast), N // 10),
        best_ns(repeat(py_, bcast), N // 10))

    n = N // 2
    one = max(queries_per_second(reg, direct, 1, n) for _ in range(REPEATS))
    many = max(queries_per_second(reg, direct, THREADS, n) for _ in range(REPEATS))
    print(f"{'look-up from 1 and ' + str(THREADS) + ' threads (queries per second)':<58} 1 thread {one:10.0f}   "
          f"{THREADS} threads {many:10.0f}   ratio {many / one:5.2f}")

    sets, member = {5: {7}}, dd._MsgClusterMap.IsClusterMember
    row("IsClusterMember(5, 7) against a dict of sets", best_ns(repeat(lambda lbl: member(5, lbl), 7)),
        best_ns(repeat(lambda lbl: lbl in sets.get(5, ()), 7)))
    reg.CleanUp()
    dispatcher_rows()


# ---------------------------------------------------------------- through the dispatcher

MSGS = 2_000 if "--quick" in sys.argv else 10_000


class Sink(rc._AbsRunnable):
    """Counts what it processes; notes the time of the `expected`-th message."""

    def __init__(self):
        rc._AbsRunnable.__init__(self)
        self.n, self.expected, self.t1 = 0, 0, None
        self.done = threading.Event()
        self._xcard.runPhaseFreqMS = 1

    def _ProcessExternalMsg(self, msg_, callback_=None):
        self.n += 1
        if self.n == self.expected:
            self.t1 = time.perf_counter()
            self.done.set()
        return True


class Sender(rc._AbsRunnable):
    """Sends the messages it is given through its send, on its own thread."""

    def __init__(self):
        rc._AbsRunnable.__init__(self)
        self.batch, self.t0, self.sent = None, None, threading.Event()
        self._xcard.runPhaseFreqMS = 1

    def _RunExecutable(self):
        batch, self.batch = self.batch, None
        if batch:
            send = self._SendMessage
            self.t0 = time.perf_counter()
            for m in batch:
                send(m)
            self.sent.set()
        return True


def make_messages(tm, n, to, payload=None):
    """n framework messages to `to`, made on a framework thread."""
    def make():
        out = [M.CreateMessage(P.ePDontCare, to) for _ in range(n)]
        if payload is not None:
            for m in out:
                m.AttachPayload(PL({"data": payload}))
        return out
    return th.on_task(make, tm, bound=600)[0]


def through_dispatcher(snd, sinks, msgs):
    """Seconds from the first send to the last message processed by every sink."""
    for s in sinks:
        s.n, s.expected, s.t1 = 0, len(msgs), None
        s.done.clear()
    snd.sent.clear()
    snd.batch = msgs
    assert snd.sent.wait(600) and all(s.done.wait(600) for s in sinks), "messages lost"
    return max(s.t1 for s in sinks) - snd.t0


def simple_queue(items):
    """Seconds from the first put to the last get of items between two threads."""
    q, box = queue.SimpleQueue(), []
    n = len(items)

    def get():
        for _ in range(n):
            q.get()
        box.append(time.perf_counter())

    t = threading.Thread(target=get)
    t.start()
    t0 = time.perf_counter()
    for x in items:
        q.put(x)
    t.join(600)
    return box[0] - t0


def pair(name, ours, theirs, n, target=None):
    note = f"   (orientation <= {target}x)" if target else ""
    print(f"{name:<44} ours {ours / n * 1e6:7.2f} us/msg   SimpleQueue {theirs / n * 1e6:6.2f} us/msg   "
          f"ratio {ours / theirs:5.2f}x{note}")


def dispatcher_rows():
    tm, _proxy = th.install()
    FS._DepInjection(K.eDeInject, None, None)
    FS._DepInjection(K.eInject, None, [FID.eSvcMain, FID.eSvcDisp])
    disp = SD._GetInstance(True)
    assert disp is not None and disp.Start() and th.wait_for(lambda: disp.isRunning, 30)
    tasks = []

    def start(r):
        t = _TaskManager._theTMgrImpl._CreateTask(rbl_=r, bStart_=True)
        assert t is not None and th.wait_for(lambda: t.isRunning, 30)
        tasks.append(t)
        return r

    sinks = [start(Sink()) for _ in range(8)]
    snd = start(Sender())
    assert th.wait_for(lambda: disp._numRegisterations == 8, 30)
    # A message goes only to a live task with an external queue: the eight
    # receivers also register for the first one's id, the broadcast's address.
    b = sinks[0]
    group = b._agentTaskID
    for s in sinks:
        assert disp._RegisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=group), s)
    print(f"\nmessages through the dispatcher, {MSGS} per run, best of {REPEATS}")

    def best(fn):
        fn()  # warm-up
        return min(fn() for _ in range(REPEATS))

    objs = list(range(MSGS))
    to_b = lambda: make_messages(tm, MSGS, b._agentTaskID)  # noqa: E731
    pair("unicast A -> B", best(lambda: through_dispatcher(snd, [b], to_b())), best(lambda: simple_queue(objs)),
         MSGS, 3)
    to_all = lambda: make_messages(tm, MSGS, group)  # noqa: E731
    pair("broadcast A -> 8 receivers", best(lambda: through_dispatcher(snd, sinks, to_all())),
         best(lambda: simple_queue(objs)), MSGS, 8)
    inline = lambda: make_messages(tm, MSGS, b._agentTaskID, payload="x" * 90)  # noqa: E731
    pair("unicast with an inline payload (~100 bytes)", best(lambda: through_dispatcher(snd, [b], inline())),
         best(lambda: simple_queue(inline())), MSGS)

    # the dispatch call alone, on this thread; B's task drains its queue meanwhile
    def alone():
        msgs = to_b()
        b.n, b.expected = 0, len(msgs)
        b.done.clear()
        call = disp._DispatchMessage
        t0 = time.perf_counter()
        for m in msgs:
            call(m)
        t = time.perf_counter() - t0
        assert b.done.wait(600)
        return t

    def put_alone():
        q = queue.SimpleQueue()
        put = q.put
        t0 = time.perf_counter()
        for x in objs:
            put(x)
        return time.perf_counter() - t0
    pair("_DispatchMessage call alone (one receiver)", best(alone), best(put_alone), MSGS)

    for t in tasks:
        t.StopTask()
        t.JoinTask(timeout_=_Timeout(30_000_000_000))
    dt = disp._dTask
    disp.Stop()
    th.wait_for(lambda: not dt.isAlive, 30)
    disp.CleanUp()
    th.uninstall(tm)


if __name__ == "__main__":
    main()
