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
   sets.

The headers are real framework headers: the addressed one built without its
checks, the broadcast on a framework thread of the tests' task harness
(tests/taskharness.py).

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_dispatch.py [--quick]
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import taskharness as th  # noqa: E402
import _rfw.fwssys.fwmsg.disp.dispdirectory as dd  # noqa: E402
from _rfw.fwssys.assys.ifs.ifdispdelegate import _IDispAgent  # noqa: E402
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable  # noqa: E402
from _rfw.fwssys.fwmsg.disp.dispsieve import _DispatchFilter as F  # noqa: E402
from _rfw.fwssys.fwmsg.msg import _EMessageChannel as C, _EMessageCluster as CL, _EMessageLabel as L  # noqa: E402
from _rfw.fwssys.fwmsg.msg import _EMessagePeer as P, _EMessageType as T  # noqa: E402
from _rfw.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader as H  # noqa: E402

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


def repeat(fn, arg):
    """A loop of n calls fn(arg)."""
    def loop(n):
        for _ in range(n):
            fn(arg)
    return loop


def best_ns(loop, n=N):
    loop(n // 10)  # warm-up
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        loop(n)
        best = min(best, (time.perf_counter() - t0) / n * 1e9)
    return best


def row(name, ours, std):
    print(f"{name:<58} ours {ours:9.0f} ns   python {std:9.0f} ns   ratio {std / ours:5.2f}")


def queries_per_second(reg, hdr, threads, n):
    barrier = threading.Barrier(threads + 1)

    def work():
        q, h = reg._GetAllDispatchTargets, hdr  # each thread's own bound method
        barrier.wait()
        for _ in range(n):
            q(h)

    ts = [threading.Thread(target=work) for _ in range(threads)]
    for t in ts:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join()
    return threads * n / (time.perf_counter() - t0)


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


if __name__ == "__main__":
    main()
