"""Messaging and tasks through zeqkitrte.api beside what a user would
otherwise write, in one run, each row with the ratio ours / peer:
- 1 -> 1: a task sends N messages (a small dictionary payload) to a task
  with an external queue, which counts them in ProcessExternalMessage; rate
  from the first send to the last receipt, and process CPU per message.
  Peers: two threads and a queue.SimpleQueue; a pykka actor's `tell` (or a
  plain-Python actor of the same shape where pykka is not installed).
- round trip: ping-pong of a small dictionary between two tasks with
  external queues, median per round trip. Peers: two SimpleQueues, pykka
  `ask`.
- 1 -> 8: one task sends N messages spread over 8 receivers; 8 -> 1: eight
  senders, N in all, to one receiver; 8 independent pairs, N per pair,
  aggregate rate beside one pair. Every sender (ours and the SimpleQueue
  producers alike) sends a payload of its own, a copy of PAYLOAD: one dict
  shared by all of them would be a lock the senders take turns on (each
  send copies it), which no independent pair of a program would share.
- empty cyclic task at 1 ms: CPU per cycle beside a thread that calls an
  empty method and sleeps 1 ms, of the whole process and of the cycling
  thread alone (the framework's own threads excluded).
- 1,000 idle tasks (cyclic at the default frequency): process CPU over a
  few seconds beside 1,000 sleeping threads; memory per task (RSS growth)
  beside a thread's, each measured in a fresh interpreter of its own (in
  one process the second side would reuse the thread stacks and allocator
  pages that the first left behind, and look cheaper than it is).

The messaging rows are measured in TURNS turns (one with --quick): each
turn runs ours and then each peer, and a row prints the median of each side
over the turns, its range, and the ratio of the medians. A single run of two
threads that hand messages over scatters by up to 2x here: the host places
the two threads' cores near each other (a shared cache: a cache line moves
between them in about 55 ns) or apart (about 230 ns), and moves them from
one second to the next; in turns, ours and its peer meet the same mix.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_peers.py [--quick]
Rows can be picked by name: ... bench/bench_peers.py one2one roundtrip
"""
import os
import queue
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchutil import QUICK  # noqa: E402

try:
    import pykka
except ImportError:     # the toolchain extracts Debian's python3-pykka when it can
    pykka = None

import zeqkitrte.api as zk  # noqa: E402

N = 20_000 if QUICK else 100_000
ROUNDS = 2_000 if QUICK else 10_000
IDLE_TASKS = 200 if QUICK else 1_000
IDLE_SECONDS = 2.0 if QUICK else 4.0
TURNS = 1 if QUICK else 5
BOUND = 300.0   # every wait of the bench ends by then

PAYLOAD = {"n": 1, "tag": "x"}


def cpu():
    return time.process_time()


def row(label, ours, peer, unit, what):
    """One row: ours and the peer (a figure each, or the figures of the
    turns: their medians, with the range after the ratio)."""
    spread = ""
    if isinstance(ours, list):
        if len(ours) > 1:
            spread = f"   ours {min(ours):.2f}-{max(ours):.2f}, peer {min(peer):.2f}-{max(peer):.2f}"
        ours, peer = statistics.median(ours), statistics.median(peer)
    ratio = ours / peer if peer else float("inf")
    print(f"  {label:<44} ours {ours:12.2f} {unit:<6} {what:<22} {peer:12.2f} {unit:<6} ratio {ratio:6.2f}{spread}",
          flush=True)


def in_turns(*sides):
    """Runs each side (a function without arguments) once per turn, the
    sides one after the other in every turn: a list of results per side."""
    out = [[] for _ in sides]
    for _ in range(TURNS):
        for k, side in enumerate(sides):
            out[k].append(side())
    return out


def col(results, i):
    return [r[i] for r in results]


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


# ------------------------------------------------------------------ our tasks

def _cfg(alias, xq=True, freq=1):
    cfg = zk.XTaskConfig()
    cfg.aliasName = alias
    cfg.isExternalQueueEnabled = xq
    cfg.runPhaseFrequencyMS = freq
    return cfg


class Counter(zk.XTask):
    """Counts the messages it receives; sets `done` at the expected count."""

    def __init__(self, alias, expected):
        super().__init__(taskConfig_=_cfg(alias))
        self.expected, self.count, self.done, self.end = expected, 0, threading.Event(), 0.0

    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_):
        self.count += 1
        if self.count == self.expected:
            self.end = time.perf_counter()
            self.done.set()
        return zk.EExecutionCmdID.CONTINUE


class Sender(zk.XTask):
    """Once released, sends `n` messages, round robin over its receivers."""

    def __init__(self, alias, receivers, n):
        super().__init__(taskConfig_=_cfg(alias, xq=False))
        self.receivers, self.n, self.go, self.sent, self.failed = receivers, n, threading.Event(), 0, 0

    def RunXTask(self, *args, **kwargs):
        if not self.go.is_set():
            return zk.EExecutionCmdID.CONTINUE
        rcv, k, n, send, payload = self.receivers, len(self.receivers), self.n, self.SendMessage, dict(PAYLOAD)
        for i in range(n):
            if not send(rcv[i % k], msgPayload_=payload):
                self.failed += 1
        self.sent = n
        return zk.EExecutionCmdID.STOP


def _start(*tasks):
    for t in tasks:
        t.Start()
    end = time.monotonic() + 30
    while not all(t.isRunning for t in tasks):
        if time.monotonic() > end:
            raise RuntimeError("tasks do not run")
        time.sleep(0.002)


def _end(*tasks):
    for t in tasks:
        if t.isRunning:
            t.Stop()
    for t in tasks:
        t.Join(10.0)


def ours_fan(senders, receivers, n_per_sender, pairs=False):
    """Messages per second and CPU µs per message: `senders` senders, each
    sending n_per_sender to all receivers (or to its own one with pairs)."""
    total = senders * n_per_sender
    rcvs = [Counter(f"R{k}", (n_per_sender if pairs else total // receivers)) for k in range(receivers)]
    snds = [Sender(f"S{k}", [rcvs[k]] if pairs else rcvs, n_per_sender) for k in range(senders)]
    _start(*rcvs, *snds)
    c0, t0 = cpu(), time.perf_counter()
    for s in snds:
        s.go.set()
    for r in rcvs:
        if not r.done.wait(BOUND):
            raise RuntimeError(f"received {r.count} of {r.expected}; failed sends {sum(s.failed for s in snds)}")
    t1, c1 = max(r.end for r in rcvs), cpu()
    _end(*snds, *rcvs)
    return total / (t1 - t0), (c1 - c0) / total * 1e6


class Pinger(zk.XTask):
    def __init__(self, rounds):
        super().__init__(taskConfig_=_cfg("Ping"))
        self.peer, self.rounds, self.go, self.started = None, rounds, threading.Event(), False
        self.t, self.times, self.done = 0.0, [], threading.Event()

    def RunXTask(self, *args, **kwargs):
        if self.go.is_set() and not self.started:
            self.started = True
            self.t = time.perf_counter()
            self.SendMessage(self.peer, msgPayload_={"n": 0})
        return zk.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_):
        now = time.perf_counter()
        self.times.append(now - self.t)
        if len(self.times) == self.rounds:
            self.done.set()
            return zk.EExecutionCmdID.CONTINUE
        self.t = time.perf_counter()
        self.SendMessage(self.peer, msgPayload_={"n": len(self.times)})
        return zk.EExecutionCmdID.CONTINUE


class Ponger(zk.XTask):
    def __init__(self):
        super().__init__(taskConfig_=_cfg("Pong"))
        self.peer = None

    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_):
        self.SendMessage(self.peer, msgPayload_={"n": xmsg_.msgPayload.GetParameter("n")})
        return zk.EExecutionCmdID.CONTINUE


def ours_roundtrip(rounds):
    a, b = Pinger(rounds), Ponger()
    a.peer, b.peer = b, a
    _start(a, b)
    a.go.set()
    if not a.done.wait(BOUND):
        raise RuntimeError(f"round trips: {len(a.times)} of {rounds}")
    _end(a, b)
    return statistics.median(a.times) * 1e6


class Empty(zk.XTask):
    def __init__(self, alias, freq):
        super().__init__(taskConfig_=_cfg(alias, xq=False, freq=freq))

    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE


class Timed(Empty):
    """An empty cyclic task that notes its own thread's CPU time at each cycle."""

    def __init__(self, alias, freq):
        super().__init__(alias, freq)
        self.marks = []

    def RunXTask(self, *args, **kwargs):
        self.marks.append(time.thread_time())
        return zk.EExecutionCmdID.CONTINUE


def own_cpu(marks, k0, k1):
    """CPU µs per cycle of the cycling thread alone, between marks k0 and k1."""
    return (marks[k1 - 1] - marks[k0]) / max(1, k1 - 1 - k0) * 1e6


def ours_cycle(seconds):
    t = Timed("Cyclic", 1)
    _start(t)
    time.sleep(0.2)
    n0, c0, k0 = t.currentRunPhaseIterationNo, cpu(), len(t.marks)
    time.sleep(seconds)
    n1, c1, k1 = t.currentRunPhaseIterationNo, cpu(), len(t.marks)
    _end(t)
    return (c1 - c0) / max(1, n1 - n0) * 1e6, (n1 - n0) / seconds, own_cpu(t.marks, k0, k1)


def ours_idle(count, seconds):
    m0 = rss_kib()
    tasks = [Empty(f"Idle{k}", zk.GetDefaultRunPhaseFrequencyMS()) for k in range(count)]
    _start(*tasks)
    time.sleep(0.5)
    m1 = rss_kib()
    c0 = cpu()
    time.sleep(seconds)
    c1 = cpu()
    _end(*tasks)
    return (c1 - c0) / seconds * 100, (m1 - m0) / count


# ------------------------------------------------------------------ peers

def sq_fan(senders, receivers, n_per_sender, pairs=False):
    total = senders * n_per_sender
    qs = [queue.SimpleQueue() for _ in range(receivers)]
    ends, go = [0.0] * receivers, threading.Event()

    def consume(k, expected):
        q = qs[k]
        for _ in range(expected):
            q.get()
        ends[k] = time.perf_counter()

    def produce(k):
        mine = [qs[k]] if pairs else qs
        m, payload = len(mine), dict(PAYLOAD)
        go.wait()
        for i in range(n_per_sender):
            mine[i % m].put(payload)

    cs = [threading.Thread(target=consume, args=(k, n_per_sender if pairs else total // receivers))
          for k in range(receivers)]
    ps = [threading.Thread(target=produce, args=(k,)) for k in range(senders)]
    for t in cs + ps:
        t.start()
    c0, t0 = cpu(), time.perf_counter()
    go.set()
    for t in cs + ps:
        t.join(BOUND)
    c1 = cpu()
    return total / (max(ends) - t0), (c1 - c0) / total * 1e6


def sq_roundtrip(rounds):
    a, b = queue.SimpleQueue(), queue.SimpleQueue()

    def pong():
        for _ in range(rounds):
            m = a.get()
            b.put({"n": m["n"]})

    t = threading.Thread(target=pong)
    t.start()
    times = []
    for i in range(rounds):
        t0 = time.perf_counter()
        a.put({"n": i})
        b.get()
        times.append(time.perf_counter() - t0)
    t.join(BOUND)
    return statistics.median(times) * 1e6


class PlainActor:
    """A plain-Python actor of pykka's shape: an inbox and a thread that
    calls on_receive per message; tell() posts, ask() waits for the answer."""

    def __init__(self, on_receive):
        self.inbox, self.on_receive = queue.SimpleQueue(), on_receive
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            msg, reply = self.inbox.get()
            if msg is None:
                return
            r = self.on_receive(msg)
            if reply is not None:
                reply.put(r)

    def tell(self, msg):
        self.inbox.put((msg, None))

    def ask(self, msg):
        r = queue.SimpleQueue()
        self.inbox.put((msg, r))
        return r.get(timeout=BOUND)

    def stop(self):
        self.inbox.put((None, None))
        self.thread.join(BOUND)


def actor_name():
    return f"pykka {pykka.__version__}" if pykka else "plain actor"


def actor_make(on_receive):
    if pykka is None:
        a = PlainActor(on_receive)
        return a, a.tell, a.ask, a.stop

    class A(pykka.ThreadingActor):
        def on_receive(self, message):
            return on_receive(message)

    ref = A.start()
    return ref, ref.tell, ref.ask, ref.stop


def actor_tell(n):
    state = {"count": 0, "end": 0.0}
    done = threading.Event()

    def on_receive(msg):
        state["count"] += 1
        if state["count"] == n:
            state["end"] = time.perf_counter()
            done.set()

    _, tell, _, stop = actor_make(on_receive)
    c0, t0 = cpu(), time.perf_counter()
    for _ in range(n):
        tell(PAYLOAD)
    done.wait(BOUND)
    c1 = cpu()
    stop()
    return n / (state["end"] - t0), (c1 - c0) / n * 1e6


def actor_ask(rounds):
    _, _, ask, stop = actor_make(lambda msg: {"n": msg["n"]})
    times = []
    for i in range(rounds):
        t0 = time.perf_counter()
        ask({"n": i})
        times.append(time.perf_counter() - t0)
    stop()
    return statistics.median(times) * 1e6


def thread_cycle(seconds):
    class Obj:
        def run(self):
            return True

    stop, count, marks = threading.Event(), [0], []

    def loop():
        o = Obj()
        while not stop.is_set():
            o.run()
            marks.append(time.thread_time())
            count[0] += 1
            time.sleep(0.001)

    t = threading.Thread(target=loop)
    t.start()
    time.sleep(0.2)
    n0, c0, k0 = count[0], cpu(), len(marks)
    time.sleep(seconds)
    n1, c1, k1 = count[0], cpu(), len(marks)
    stop.set()
    t.join(BOUND)
    return (c1 - c0) / max(1, n1 - n0) * 1e6, (n1 - n0) / seconds, own_cpu(marks, k0, k1)


def threads_idle(count, seconds, period):
    stop = threading.Event()
    m0 = rss_kib()

    def loop():
        while not stop.wait(period):
            pass

    ts = [threading.Thread(target=loop) for _ in range(count)]
    for t in ts:
        t.start()
    time.sleep(0.5)
    m1 = rss_kib()
    c0 = cpu()
    time.sleep(seconds)
    c1 = cpu()
    stop.set()
    for t in ts:
        t.join(BOUND)
    return (c1 - c0) / seconds * 100, (m1 - m0) / count


# ------------------------------------------------------------------ rows

def one2one():
    ours, sq, ac = in_turns(lambda: ours_fan(1, 1, N), lambda: sq_fan(1, 1, N), lambda: actor_tell(N))
    print(f"1 -> 1, {N:,} messages (k msg/s; CPU µs per message; medians of {TURNS} turn(s))")
    row("rate", [r / 1e3 for r in col(ours, 0)], [r / 1e3 for r in col(sq, 0)], "k/s", "SimpleQueue threads")
    row("rate", [r / 1e3 for r in col(ours, 0)], [r / 1e3 for r in col(ac, 0)], "k/s", actor_name() + " tell")
    row("CPU per message", col(ours, 1), col(sq, 1), "µs", "SimpleQueue threads")
    row("CPU per message", col(ours, 1), col(ac, 1), "µs", actor_name() + " tell")


def roundtrip():
    ours, sq, ac = in_turns(lambda: ours_roundtrip(ROUNDS), lambda: sq_roundtrip(ROUNDS), lambda: actor_ask(ROUNDS))
    print(f"round trip, small dict, median of {ROUNDS:,} (µs; medians of {TURNS} turn(s))")
    row("round trip", ours, sq, "µs", "two SimpleQueues")
    row("round trip", ours, ac, "µs", actor_name() + " ask")


def fan():
    """Each turn measures a 1 -> 1 of its own beside the fan rows of that turn."""
    ours = in_turns(lambda: ours_fan(1, 1, N)[0], lambda: ours_fan(1, 8, N)[0],
                    lambda: ours_fan(8, 1, N // 8)[0], lambda: ours_fan(8, 8, N // 8, pairs=True)[0],
                    lambda: sq_fan(1, 1, N)[0], lambda: sq_fan(8, 8, N // 8, pairs=True)[0])
    base, out, inn, pairs, sq_base, sq_pairs = ([r / 1e3 for r in side] for side in ours)
    print(f"fan-out, fan-in, independent pairs, {N:,} messages in all (k msg/s; medians of {TURNS} turn(s))")
    row("1 -> 8 beside 1 -> 1", out, base, "k/s", "ours 1 -> 1")
    row("8 -> 1 beside 1 -> 1", inn, base, "k/s", "ours 1 -> 1")
    row("8 pairs beside 1 pair", pairs, base, "k/s", "ours 1 pair")
    row("SimpleQueue: 8 pairs beside 1 pair", sq_pairs, sq_base, "k/s", "SimpleQueue 1 pair")


def cycle():
    secs = 1.0 if QUICK else 3.0
    ours, ours_rate, ours_own = ours_cycle(secs)
    th, th_rate, th_own = thread_cycle(secs)
    print("empty cyclic task at 1 ms (CPU µs per cycle; cycles per second)")
    row("CPU per cycle, process", ours, th, "µs", "thread + sleep")
    row("CPU per cycle, the cycling thread", ours_own, th_own, "µs", "thread + sleep")
    row("cycles per second", ours_rate, th_rate, "/s", "thread + sleep")


def fresh_mem(side):
    """KiB per task of one side, measured in a fresh interpreter."""
    import subprocess
    args = [sys.executable, os.path.abspath(__file__), "--mem-of", side] + (["--quick"] if QUICK else [])
    out = subprocess.run(args, capture_output=True, text=True, timeout=BOUND, check=True).stdout
    return float(out.strip().splitlines()[-1])


def mem_of(side):
    """The child of fresh_mem: prints the KiB per task of side."""
    if not zk.StartZeqFW():
        raise RuntimeError("the framework does not start")
    try:
        period = zk.GetDefaultRunPhaseFrequencyMS() / 1000.0
        if side == "ours":
            _, kib = ours_idle(IDLE_TASKS, 0.1)
        else:
            _, kib = threads_idle(IDLE_TASKS, 0.1, period)
    finally:
        zk.StopZeqFW()
        zk.JoinZeqFW()
    print(kib, flush=True)


def idle():
    period = zk.GetDefaultRunPhaseFrequencyMS() / 1000.0
    ours_cpu, _ = ours_idle(IDLE_TASKS, IDLE_SECONDS)
    th_cpu, _ = threads_idle(IDLE_TASKS, IDLE_SECONDS, period)
    ours_mem, th_mem = fresh_mem("ours"), fresh_mem("threads")
    print(f"{IDLE_TASKS:,} idle tasks, cyclic at the default {period * 1000:.0f} ms (% of a core; KiB per task)")
    row("idle CPU", ours_cpu, th_cpu, "%", "sleeping threads")
    row("memory per task", ours_mem, th_mem, "KiB", "thread")


ROWS = {"one2one": one2one, "roundtrip": roundtrip, "fan": fan, "cycle": cycle, "idle": idle}


def main():
    if "--mem-of" in sys.argv:
        mem_of(sys.argv[sys.argv.index("--mem-of") + 1])
        return 0
    picked = [a for a in sys.argv[1:] if a in ROWS] or list(ROWS)
    if not zk.StartZeqFW():
        print("the framework does not start")
        return 1
    try:
        for name in picked:
            ROWS[name]()
    finally:
        zk.StopZeqFW()
        zk.JoinZeqFW()
    return 0


if __name__ == "__main__":
    sys.exit(main())
