"""The sending side of messaging between real tasks, through zeqkitrte.api in
a fresh interpreter:

- a message to one receiver that has nothing in the back log goes straight
  into the receiver's queue: it waits for neither of the dispatcher's
  mutexes (the API mutex that registrations take, the data mutex of the back
  log), also while another receiver's messages wait in the back log, so
  senders to different receivers share no lock. The test holds them from
  another thread while a task sends, and the messages still arrive;
- many senders at once, independent pairs beside several senders to one
  receiver that stalls (its queue fills, messages go through the back log
  and its retries): every message is received or counted as dropped, and
  each receiver gets each sender's messages in the order they were sent.

Every wait is bounded; a hang fails the scenario by its time-out."""
import json
import subprocess
import sys
import textwrap

import pytest

from conftest import PKG_DIR

PRELUDE = textwrap.dedent(r"""
    import json, sys, threading, time
    import zeqkitrte.api as zk
    from _rfw.fwssys.fwcore.ipc.fws import svcdisp
    from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher as SD

    BOUND = 30.0

    def cfg(alias, xq=True, bounded=False):
        c = zk.XTaskConfig()
        c.aliasName = alias
        c.isExternalQueueEnabled = xq
        c.isExternalQueueBlocking = bounded  # a bounded queue, which can be full
        c.runPhaseFrequencyMS = 1
        return c

    class Receiver(zk.XTask):
        # Records (sender, number) of each message; stalls on its first
        # `stall` messages (its queue then bounded).
        def __init__(self, alias, stall=0):
            super().__init__(taskConfig_=cfg(alias, bounded=stall > 0))
            self.got, self.stall, self.lock = [], stall, threading.Lock()
        def RunXTask(self, *args, **kwargs):
            return zk.EExecutionCmdID.CONTINUE
        def ProcessExternalMessage(self, xmsg_):
            p = xmsg_.msgPayload
            with self.lock:
                self.got.append((p.GetParameter("s"), p.GetParameter("i")))
                n = len(self.got)
            if n <= self.stall:
                time.sleep(0.01)
            return zk.EExecutionCmdID.CONTINUE
        def count(self):
            with self.lock:
                return len(self.got)

    class Sender(zk.XTask):
        # Once released, sends n messages to its receiver; notes the answers.
        def __init__(self, alias, sid, receiver, n):
            super().__init__(taskConfig_=cfg(alias, xq=False))
            self.sid, self.receiver, self.n = sid, receiver, n
            self.go, self.done, self.ok = threading.Event(), threading.Event(), 0
        def RunXTask(self, *args, **kwargs):
            if not self.go.is_set():
                return zk.EExecutionCmdID.CONTINUE
            for i in range(self.n):
                if self.SendMessage(self.receiver, msgPayload_={"s": self.sid, "i": i}):
                    self.ok += 1
            self.done.set()
            return zk.EExecutionCmdID.STOP

    def start(*tasks):
        for t in tasks:
            t.Start()
        end = time.monotonic() + BOUND
        while not all(t.isRunning for t in tasks):
            assert time.monotonic() < end, "tasks do not run"
            time.sleep(0.002)

    def end(*tasks):
        for t in tasks:
            if t.isRunning:
                t.Stop()
        for t in tasks:
            t.Join(BOUND)

    def wait_for(pred, bound):
        stop = time.monotonic() + bound
        while not pred():
            if time.monotonic() > stop:
                return False
            time.sleep(0.002)
        return True

    OUT = {}
    assert zk.StartZeqFW()
""")


def run(code, setting="", timeout=240, first=""):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(first) + PRELUDE + setting + textwrap.dedent(code) +
                        "\nzk.StopZeqFW()\nzk.JoinZeqFW()\nprint('OUT=' + json.dumps(OUT))\n"],
                       capture_output=True, text=True, timeout=timeout,
                       env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])


HELD = r"""
    r = Receiver("Receiver")
    s = Sender("Sender", 1, r, 5)
    start(r, s)
    d = SD._GetInstance(False)
    held = [getattr(d, "_SvcDispatcher__" + name) for name in NAMES]
    for m in held:
        assert m.Take()
    try:
        s.go.set()
        # The messages arrive while the dispatcher's mutexes are held.
        OUT["arrived"] = wait_for(lambda: r.count() == 5, 5.0)
        OUT["answers"] = s.ok if s.done.wait(5.0) else None
    finally:
        for m in reversed(held):
            m.Give()
    OUT["all"] = wait_for(lambda: r.count() == 5, BOUND)
    OUT["got"] = r.got
    end(s, r)
"""


@pytest.mark.parametrize("names", [["md"], ["ma"], ["ma", "md"]], ids=["data mutex", "API mutex", "both"])
def test_a_direct_send_takes_no_dispatcher_mutex(names):
    out = run(HELD, setting=f"NAMES = {names!r}\n")
    assert out["arrived"] is True, out
    assert out["answers"] == 5, out
    assert out["all"] is True and out["got"] == [[1, i] for i in range(5)], out


BESIDE_BACK_LOG = r"""
    stalled = Receiver("Stalled", stall=100_000)   # takes one message per 10 ms
    t = Sender("Flood", 2, stalled, 5_000)
    r = Receiver("Receiver")
    s = Sender("Sender", 1, r, 5)
    start(stalled, t, r, s)
    d = SD._GetInstance(False)
    md = d._SvcDispatcher__md
    t.go.set()
    # The data mutex taken while the flood's messages wait in the back log:
    # it stays as it is then (the flood's next refused message waits for the
    # mutex as well).
    held = False
    stop = time.monotonic() + BOUND
    while not held and time.monotonic() < stop:
        if not (d._SvcDispatcher__p or []):
            time.sleep(0.0005)
            continue
        assert md.Take()
        held = bool(d._SvcDispatcher__p)
        if not held:
            md.Give()
    assert held, "the back log never filled"
    try:
        OUT["pending"] = list(d._SvcDispatcher__p)
        OUT["backlog"] = d._SvcDispatcher__iq.qsize
        s.go.set()
        OUT["arrived"] = wait_for(lambda: r.count() == 5, 5.0)
    finally:
        md.Give()
    OUT["all"] = wait_for(lambda: r.count() == 5, BOUND)
    OUT["got"] = r.got
    OUT["stalled id"] = stalled.taskUID
    end(t, s, r, stalled)
    OUT["flood ended"] = t.isDone or not t.isRunning
"""


def test_a_direct_send_passes_beside_another_receivers_back_log():
    out = run(BESIDE_BACK_LOG)
    # The flood left the stalled receiver's messages in the back log ...
    assert out["pending"] == [out["stalled id"]] and out["backlog"] > 0, out
    # ... and a message to another receiver still goes straight to it.
    assert out["arrived"] is True, out
    assert out["all"] is True and out["got"] == [[1, i] for i in range(5)], out


HAMMER = r"""
    PAIRS, SHARED, N = 6, 4, 400
    rcvs = [Receiver(f"R{k}") for k in range(PAIRS)]
    stalled = Receiver("Stalled", stall=40)
    snds = [Sender(f"S{k}", k, rcvs[k], N) for k in range(PAIRS)]
    snds += [Sender(f"T{k}", 100 + k, stalled, N) for k in range(SHARED)]
    start(*rcvs, stalled, *snds)
    dropped0 = svcdisp._DroppedMessageCount()
    for s in snds:
        s.go.set()
    OUT["sent"] = all(s.done.wait(BOUND) for s in snds)
    total = len(snds) * N
    settled = lambda: sum(r.count() for r in rcvs + [stalled]) + svcdisp._DroppedMessageCount() - dropped0 >= total
    OUT["settled"] = wait_for(settled, BOUND)
    time.sleep(0.1)  # a late duplicate would show now
    OUT["received"] = sum(r.count() for r in rcvs + [stalled])
    OUT["dropped"] = svcdisp._DroppedMessageCount() - dropped0
    OUT["total"] = total
    OUT["pairs"] = [r.count() for r in rcvs]
    OUT["answers"] = [s.ok for s in snds]
    # Each sender's messages, in the order its receiver got them.
    order = {}
    for r in rcvs + [stalled]:
        for sid, i in list(r.got):
            order.setdefault(f"{r.aliasName}/{sid}", []).append(i)
    OUT["in order"] = all(seq == sorted(set(seq)) for seq in order.values())
    OUT["pair seqs"] = [order.get(f"R{k}/{k}") == list(range(N)) for k in range(PAIRS)]
    end(*snds, *rcvs, stalled)
"""


def test_many_senders_at_once_lose_nothing_unreported_and_keep_each_senders_order():
    out = run(HAMMER)
    assert out["sent"] is True and out["settled"] is True, out
    assert out["received"] + out["dropped"] == out["total"], out
    assert out["in order"] is True, out
    # The independent pairs never wait: each gets all its messages, in order.
    assert out["pairs"] == [400] * 6 and out["pair seqs"] == [True] * 6, out
    assert out["answers"][:6] == [400] * 6, out


# Senders that keep sending while their receiver ends and a new one takes its
# place: what a sender keeps of its receiver between messages (its state, its
# host thread's liveness, its registration) never answers for a receiver
# that has gone. Sender 0 addresses the receiver by its task id, the others
# by the task object.
REPLACED = r"""
    class Looper(zk.XTask):
        def __init__(self, alias, sid, by_id):
            super().__init__(taskConfig_=cfg(alias, xq=False))
            self.sid, self.by_id = sid, by_id
            self.target, self.phase, self.quit = None, None, threading.Event()
            self.log, self.lock = [], threading.Lock()
        def counts(self, phase):
            with self.lock:
                return sum(1 for p, _, _ in self.log if p == phase)
        def RunXTask(self, *args, **kwargs):
            i = 0
            while not self.quit.is_set():
                target, phase = self.target, self.phase
                if target is None:
                    time.sleep(0.001)
                    continue
                rx = target.taskUID if self.by_id else target
                if phase == "gone" and self.counts("gone") >= 20:
                    time.sleep(0.001)
                    continue
                ok = self.SendMessage(rx, msgPayload_={"s": self.sid, "i": i}) if rx is not None else 0
                with self.lock:
                    self.log.append((phase, i, ok > 0))
                i += 1
            return zk.EExecutionCmdID.STOP

    r1 = Receiver("Old")
    senders = [Looper(f"L{k}", k, k == 0) for k in range(3)]
    start(r1, *senders)
    for s in senders:
        s.phase, s.target = "live", r1
    OUT["old got some"] = wait_for(lambda: r1.count() >= 300, BOUND)
    r1.Stop()
    OUT["old joined"] = r1.Join(BOUND)
    for s in senders:
        s.phase = "gone"
    OUT["gone sent"] = wait_for(lambda: all(s.counts("gone") >= 20 for s in senders), BOUND)
    r2 = Receiver("New")
    start(r2)
    for s in senders:
        s.phase, s.target = "new", r2
    OUT["new sent"] = wait_for(lambda: all(s.counts("new") >= 200 for s in senders), BOUND)
    for s in senders:
        s.quit.set()
    for s in senders:
        s.Join(BOUND)
    OUT["gone answers"] = [sorted({ok for p, _, ok in s.log if p == "gone"}) for s in senders]
    OUT["new answers"] = [sorted({ok for p, _, ok in s.log if p == "new"}) for s in senders]
    sent_new = [[i for p, i, ok in s.log if p == "new" and ok] for s in senders]
    OUT["new settled"] = wait_for(lambda: r2.count() == sum(map(len, sent_new)), BOUND)
    with r2.lock:
        got = list(r2.got)
    OUT["new in order"] = [[i for sid, i in got if sid == k] == sent_new[k] for k in range(3)]
    end(r2)
"""


def test_senders_keep_sending_while_their_receiver_ends_and_a_new_one_takes_its_place():
    out = run(REPLACED)
    assert out["old got some"] and out["old joined"] and out["gone sent"] and out["new sent"], out
    # Every send to the receiver that has ended is refused; every send to
    # its successor is taken, arrives, and in each sender's order.
    assert out["gone answers"] == [[False]] * 3, out
    assert out["new answers"] == [[True]] * 3, out
    assert out["new settled"] is True and out["new in order"] == [True] * 3, out


# A task's send hands its message to the dispatcher through the dispatcher's
# own table; a _DispatchMessage of the class replaced mid-stream is called
# for every send while it is in place, and no longer once restored.
REPLACED_DISPATCH = r"""
    r = Receiver("Receiver")
    s = Sender("Sender", 1, r, 10)
    start(r, s)
    seen = []
    real = SD.__dict__["_DispatchMessage"]
    SD._DispatchMessage = lambda self, msg_: seen.append(msg_.uniqueID) or real(self, msg_)
    try:
        s.go.set()
        OUT["sent"] = s.done.wait(BOUND)
    finally:
        SD._DispatchMessage = real
    OUT["seen"] = len(seen)
    s2 = Sender("Sender2", 2, r, 10)
    start(s2)
    s2.go.set()
    OUT["sent2"] = s2.done.wait(BOUND)
    OUT["seen after"] = len(seen)
    OUT["answers"] = [s.ok, s2.ok]
    OUT["arrived"] = wait_for(lambda: r.count() == 20, BOUND)
    end(s, s2, r)
"""


def test_a_replaced_dispatch_member_is_called_by_a_tasks_send():
    out = run(REPLACED_DISPATCH)
    assert out["sent"] and out["sent2"] and out["arrived"], out
    assert out["seen"] == 10 and out["seen after"] == 10 and out["answers"] == [10, 10], out


# The thread class's __FwDispRbl (None as built) names a dispatcher that
# replaces the service's: a send skips reading it only while the class still
# holds the None it was built with. A dispatcher placed there after sends
# through the service's gets the next message, and the service's the one
# after it is taken away again.
PLACED_DISPATCHER = r"""
    from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread as CT

    class Phased(zk.XTask):
        # Sends one message per release; notes each answer.
        def __init__(self, receiver):
            super().__init__(taskConfig_=cfg("Phased", xq=False))
            self.receiver, self.go, self.done, self.answers = receiver, threading.Event(), threading.Event(), []
        def RunXTask(self, *args, **kwargs):
            if self.go.is_set():
                self.go.clear()
                uid = self.SendMessage(self.receiver, msgPayload_={"s": 1, "i": len(self.answers)})
                self.answers.append(uid > 0)
                self.done.set()
            return zk.EExecutionCmdID.CONTINUE

    class StandIn:
        def __init__(self):
            self.got = 0
        def _DispatchMessage(self, msg_):
            self.got += 1
            return True

    r = Receiver("Receiver")
    s = Phased(r)
    start(r, s)
    def send():
        s.done.clear()
        s.go.set()
        assert s.done.wait(BOUND), "the send did not run"
    stand = StandIn()
    counts = []
    for placed in (None, stand, None):
        setattr(CT, "_CoreThread__FwDispRbl", placed)
        send()
        wait_for(lambda: r.count() + stand.got == len(s.answers), BOUND)
        counts.append([r.count(), stand.got])
    OUT["counts"] = counts
    OUT["answers"] = s.answers
    end(s, r)
"""


def test_a_dispatcher_placed_on_the_thread_class_gets_the_sends_while_it_is_there():
    out = run(PLACED_DISPATCHER)
    assert out["answers"] == [True, True, True], out
    assert out["counts"] == [[1, 0], [1, 1], [2, 1]], out


# A send reads the state properties of its two task objects through their
# getters while the task's class keeps the API task's own; a property a task
# class overrides is called for each read the request makes (the
# receiver's id twice: when it is taken from the task object and as the
# final receiver). It reads both tasks' mirrors and connections in place
# only while their classes keep the members it reads: a member replaced on
# one of those classes is called by every send, once for each of the two
# tasks (the running state for the receiver only).
OVERRIDDEN = r"""
    from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn
    from _rfw.fwssys.fwmt.utask.clienttaskdefs import _UTaskMirror
    me = threading.get_ident()
    calls = []
    def counted(base):
        def get(self):
            calls.append(threading.get_ident())
            return base.__get__(self)
        return property(get)
    rx, tx = Receiver, Sender
    if SIDE == "receiver":
        rx = type("R", (Receiver,), {MEMBER: counted(getattr(zk.XTask, MEMBER))})
    elif SIDE == "sender":
        tx = type("S", (Sender,), {MEMBER: counted(getattr(zk.XTask, MEMBER))})
    r = rx("Receiver")
    s = tx("Sender", 1, r, 5)
    start(r, s)
    link = {"connection": _ClientTaskConn, "mirror": _UTaskMirror}.get(SIDE)
    real = link.__dict__[MEMBER] if link else None
    if link:
        setattr(link, MEMBER, counted(real))
    try:
        before = len([t for t in calls if t != me])
        s.go.set()
        OUT["sent"] = s.done.wait(BOUND)
        OUT["calls"] = len([t for t in calls if t != me]) - before
    finally:
        if link:
            setattr(link, MEMBER, real)
    OUT["ok"] = s.ok
    OUT["arrived"] = wait_for(lambda: r.count() == 5, BOUND)
    end(s, r)
"""


@pytest.mark.parametrize("side, member, per_message", [
    ("receiver", "isDetachedFromFW", 1),
    ("receiver", "taskUID", 2),
    ("receiver", "isRunning", 1),
    ("receiver", "taskConfig", 1),
    ("sender", "taskConfig", 1),
    ("sender", "taskUID", 2),  # the request and the sending user task each read it
    ("mirror", "mrUTConn", 2),
    ("mirror", "mrUTaskUID", 2),
    ("connection", "_isUTConnected", 2),
    ("connection", "_isRunning", 1),
    ("connection", "_taskConfig", 2),
])
def test_a_task_property_a_class_overrides_or_a_replaced_link_member_is_read_by_each_send(side, member, per_message):
    out = run(OVERRIDDEN, setting=f"SIDE = {side!r}\nMEMBER = {member!r}\n")
    assert out["sent"] and out["ok"] == 5 and out["arrived"], out
    assert out["calls"] >= 5 * per_message, out


# A member of the connection mirror replaced before the framework's modules
# bind their reads (the mirror's module imported first) is called by each
# send as well: it is never taken for the class's own getter. (The list of
# calls is the one OVERRIDDEN makes anew: the getter finds it by name.)
REPLACED_BEFORE_LOAD = r"""
    import threading
    from _rfw.fwssys.fwmt.utask.clienttaskdefs import _UTaskMirror
    calls = []
    own = _UTaskMirror.__dict__[MEMBER]
    setattr(_UTaskMirror, MEMBER, property(lambda self: (calls.append(threading.get_ident()), own.__get__(self))[1]))
"""

@pytest.mark.parametrize("member", ["mrUTConn", "mrUTaskUID"])
def test_a_mirror_member_replaced_before_the_load_is_called_by_each_send(member):
    # (the send of OVERRIDDEN, with no member replaced there)
    out = run(OVERRIDDEN, setting=f"SIDE = 'none'\nMEMBER = {member!r}\n",
              first=f"MEMBER = {member!r}\n" + textwrap.dedent(REPLACED_BEFORE_LOAD))
    assert out["sent"] and out["ok"] == 5 and out["arrived"], out
    assert out["calls"] >= 5, out


# The state queries of a task object read its agent, its mirror and its
# connection through their getters while those classes keep them; a member
# replaced on one of the classes is called by the queries (counted on the
# asking thread only).
REPLACED_LINK = r"""
    from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn
    from _rfw.fwssys.fwmt.utask.clienttaskdefs import _UTaskMirror
    from _rfw.fwssys.fwmt.utask.clienttaskagent import _ClientTaskAgent
    cls = {"connection": _ClientTaskConn, "mirror": _UTaskMirror, "agent": _ClientTaskAgent}[CLS]
    r = Receiver("Receiver")
    start(r)
    me = threading.get_ident()
    real = cls.__dict__[MEMBER]
    calls = []
    def get(self):
        if threading.get_ident() == me:
            calls.append(1)
        return real.__get__(self)
    setattr(cls, MEMBER, property(get))
    try:
        OUT["answers"] = [r.isRunning, r.taskUID is not None, r.taskConfig is not None, r.isDetachedFromFW]
    finally:
        setattr(cls, MEMBER, real)
    OUT["calls"] = len(calls)
    OUT["after"] = [r.isRunning, r.isDetachedFromFW]
    end(r)
"""


@pytest.mark.parametrize("cls, member", [
    ("connection", "_isUTConnected"),
    ("connection", "_isRunning"),
    ("connection", "_taskConfig"),
    ("mirror", "mrUTConn"),
    ("mirror", "mrUTaskUID"),
    ("agent", "isRunning"),
    ("agent", "taskUID"),
])
def test_a_replaced_member_of_the_agent_mirror_or_connection_is_called_by_the_state_queries(cls, member):
    out = run(REPLACED_LINK, setting=f"CLS = {cls!r}\nMEMBER = {member!r}\n")
    assert out["answers"] == [True, True, True, False], out
    assert out["calls"] >= 1, out
    assert out["after"] == [True, False], out


# Independent pairs beside several senders on shared receivers, while two
# more senders move from a receiver that is stopped mid-stream to the new one
# that takes its place. Every message a send answered True for arrives
# exactly once and in its sender's order; the stopped receiver got a leading
# part of each sender's messages (it discards, and reports, what is still
# queued when it ends); a send to it after its join answers False.
MIXED = r"""
    go, joined = threading.Event(), threading.Event()
    moving = [None]

    class Mover(zk.XTask):
        # Sends to the receiver in moving[0] until n of its messages went to
        # the new one; notes (receiver, number, answer, joined before).
        def __init__(self, alias, sid, n):
            super().__init__(taskConfig_=cfg(alias, xq=False))
            self.sid, self.n, self.log, self.done = sid, n, [], threading.Event()
        def RunXTask(self, *args, **kwargs):
            if not go.is_set():
                return zk.EExecutionCmdID.CONTINUE
            i, to_new, stop = 0, 0, time.monotonic() + BOUND
            while to_new < self.n and time.monotonic() < stop:
                rx, after = moving[0], joined.is_set()
                ok = self.SendMessage(rx, msgPayload_={"s": self.sid, "i": i}) > 0
                self.log.append((rx.aliasName, i, ok, after))
                to_new += rx.aliasName == "New"
                i += 1
            self.done.set()
            return zk.EExecutionCmdID.STOP

    pair_rx = [Receiver(f"P{k}") for k in range(PAIRS)]
    shared_rx = [Receiver(f"H{k}") for k in range(SHARED)]
    old, new = Receiver("Old"), Receiver("New")
    moving[0] = old
    snds = [Sender(f"S{k}", k, r, N) for k, r in enumerate(pair_rx)]
    snds += [Sender(f"T{k}", 100 + k, shared_rx[k % SHARED], N) for k in range(SHARED * PER_SHARED)]
    movers = [Mover(f"M{k}", 1000 + k, N) for k in range(2)]
    start(*pair_rx, *shared_rx, old, *snds, *movers)
    for s in snds:
        s.go.set()
    go.set()
    OUT["old got some"] = wait_for(lambda: old.count() >= N // 4, BOUND)
    old.Stop()
    OUT["old joined"] = old.Join(BOUND)
    joined.set()
    start(new)
    moving[0] = new
    OUT["sent"] = all(s.done.wait(BOUND) for s in snds + movers)
    taken = {}   # receiver alias -> {sender id: numbers taken, in order}
    for s in snds:
        taken.setdefault(s.receiver.aliasName, {})[s.sid] = list(range(N)) if s.ok == N else None
    for m in movers:
        for alias, i, ok, _ in m.log:
            if ok:
                taken.setdefault(alias, {}).setdefault(m.sid, []).append(i)
    OUT["answers"] = sorted({s.ok == N for s in snds})
    rx = {r.aliasName: r for r in pair_rx + shared_rx + [old, new]}
    expected = lambda a: sum(len(v or []) for v in taken.get(a, {}).values())
    OUT["settled"] = wait_for(lambda: all(rx[a].count() >= expected(a) for a in taken if a != "Old"), BOUND)
    time.sleep(0.05)   # anything beyond what was taken would show now
    bad = []
    for a, r in rx.items():
        with r.lock:
            got = list(r.got)
        ended = a == "Old"
        if len(got) > expected(a) or (not ended and len(got) != expected(a)):
            bad.append((a, "count", len(got), expected(a)))
        if len(set(got)) != len(got):
            bad.append((a, "duplicate"))
        for sid, nums in taken.get(a, {}).items():
            mine = [i for s, i in got if s == sid]
            if nums is None or mine != (nums[:len(mine)] if ended else nums):
                bad.append((a, "order or loss", sid))
    OUT["bad"] = bad
    OUT["to new"] = [sum(1 for a, _, ok, _ in m.log if a == "New" and ok) for m in movers]
    OUT["to old after join"] = sorted({ok for m in movers for a, _, ok, after in m.log if after and a == "Old"})
    end(*snds, *movers, *pair_rx, *shared_rx, new)
    OUT["gil"] = sys._is_gil_enabled()
"""


@pytest.mark.parametrize("pairs,shared,per_shared,n", [
    (8, 1, 0, 300),    # independent pairs alone (the shared receiver gets nothing)
    (6, 2, 3, 300),    # pairs beside three senders on each of two receivers
    (2, 1, 6, 200),    # many senders on one receiver
], ids=["pairs", "pairs and shared", "fan-in"])
def test_pairs_and_shared_receivers_while_a_receiver_is_replaced(pairs, shared, per_shared, n):
    out = run(MIXED, setting=f"PAIRS, SHARED, PER_SHARED, N = {pairs}, {shared}, {per_shared}, {n}\n")
    assert out["old got some"] and out["old joined"], out
    assert out["sent"] is True and out["settled"] is True and out["answers"] == [True], out
    assert out["bad"] == [], out
    assert out["to new"] == [n, n], out
    assert out["to old after join"] in ([False], []), out
    assert out["gil"] is False, out
