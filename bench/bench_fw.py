"""The framework through its public front-end (zeqkitrte.api), beside what a
plain-Python program does for the same job, measured in the same run.

1. Start + stop + join of the framework: StartZeqFW, StopZeqFW, JoinZeqFW.
   A framework starts once per process, so each cycle runs in a fresh
   interpreter; the child reports the in-process part (from the start call
   to the end of the join) and how many threads ran while the framework was
   up. Median over the cycles, beside starting and joining that many plain
   threads that each wait on a threading.Event. Then again with the modules
   that the run loads imported before the start (the start's, stop's and
   join's own work), each part shown on its own.
2. Message round trip: task A sends a message with a small dict payload to
   task B, B answers A with one, A waits for it in its own queue and sends
   the next; median per round trip. Beside: two threads exchanging the same
   dicts over two queue.SimpleQueue, and a plain-Python actor pair (a thread
   with a queue.Queue inbox calling a handler method per message).
3. Empty cyclic task at 1 ms: CPU time per cycle of the task's thread (its
   CPU clock read from outside, so the measurement adds nothing to the
   cycle) of an XTask whose RunXTask answers CONTINUE, beside a
   threading.Thread loop that calls an empty method and sleeps 1 ms,
   measured the same way.
4. Stop + join of a task pausing between its run cycles: an XTask with
   runPhaseFrequencyMS = 30000, after its first cycle, Stop() then Join();
   median over the stops. Beside: a thread looping on Event.wait(30) that
   the Event's set() ends, then its join.
5. Stop + join of a task waiting for its next message: an XTask with a
   blocking external queue and runPhaseFrequencyMS = 30000 (the longest
   wait of its pop), idle, Stop() then Join(); median over the stops.
   Beside: a thread looping on SimpleQueue.get(timeout=30) that a stop
   sentinel put into its queue ends, then its join.
6. Whole-process cost, each case a fresh interpreter from start to exit,
   minus the bare interpreter, as wall and CPU time (medians, cases taken in
   turns): `import zeqkitrte.api` alone; import + StartZeqFW + StopZeqFW +
   JoinZeqFW beside a program that starts and joins 4 plain threads.
7. Exit after Ctrl-C: a program whose two tasks cycle at 10 ms gets SIGINT;
   time from the signal to the end of the process, beside plain threads
   cycling at 10 ms that end on an Event set in the KeyboardInterrupt
   handler; with where our time goes (medians): to the KeyboardInterrupt,
   StopZeqFW, JoinZeqFW, and the interpreter's finalization after its exit
   handlers (its collections over the objects of the modules a run loaded).
8. Footprint: resident memory of an idle framework with one task beside a
   plain program with one thread, and where its pages lie (code and the rest
   of the package's libraries, other libraries, anonymous memory); the text
   size of all the package's libraries on disk. Ours runs bench/idlefw.py,
   which imports no more than the scenario needs.

Each framework row runs in its own interpreter (this script with --child).

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_fw.py [--quick]
"""
import os
import queue
import resource
import signal
import struct
import subprocess
import sys
import threading
import time

import benchutil as bu
from idlefw import MARK, RESIDENT_PARTS, child_idle, idle_with_one_task, resident_kib  # noqa: F401

CYCLES = 5 if bu.QUICK else 20
ROUND_TRIPS = 1_000 if bu.QUICK else 10_000
CYCLE_SECONDS = 1.0 if bu.QUICK else 3.0
STOPS = 5 if bu.QUICK else 20
CHILD_TIMEOUT = 120


# ------------------------------------------------------------ children
# Each runs in a fresh interpreter and prints one line: MARK, then its figures.

def child_cycle():
    # with a file of module names: those are imported first, so that the
    # figures hold the start's, stop's and join's own work only
    args = sys.argv[sys.argv.index("--child") + 2:]
    if args:
        import importlib
        with open(args[0]) as f:
            for name in f.read().split():
                try:
                    importlib.import_module(name)
                except Exception:
                    pass
    import zeqkitrte.api as zk
    t0 = time.perf_counter()
    started = zk.StartZeqFW()
    t1 = time.perf_counter()
    nthreads = threading.active_count() - 1
    native = len(os.listdir("/proc/self/task")) - 1 if os.path.isdir("/proc/self/task") else nthreads
    ts = time.perf_counter()
    zk.StopZeqFW()
    tj = time.perf_counter()
    joined = zk.JoinZeqFW()
    t2 = time.perf_counter()
    # the span without the look at the threads (between start and stop)
    return (f"{started} {joined} {t1 - t0:.6f} {t2 - t0 - (ts - t1):.6f} {nthreads} {native} "
            f"{tj - ts:.6f} {t2 - tj:.6f}")


def child_modules():
    """Writes the names of the modules a start, stop and join load."""
    import zeqkitrte.api as zk
    zk.StartZeqFW()
    zk.StopZeqFW()
    zk.JoinZeqFW()
    with open(sys.argv[sys.argv.index("--child") + 2], "w") as f:
        f.write("\n".join(sorted(sys.modules)))
    return "ok"


def child_roundtrip():
    import zeqkitrte.api as zk
    n = int(sys.argv[sys.argv.index("--child") + 2])
    done = threading.Event()
    STOP, CONTINUE = zk.EExecutionCmdID.STOP, zk.EExecutionCmdID.CONTINUE

    def config(alias, setup=False):
        # a blocking external queue: the task waits for its next message
        # (it has no run phase of its own)
        cfg = zk.XTaskConfig()
        cfg.aliasName = alias
        cfg.isExternalQueueEnabled = True
        cfg.isExternalQueueBlocking = True
        cfg.isSetupPhaseEnabled = setup
        return cfg

    class Echo(zk.XTask):  # B: answers each message to A; n < 0 ends it
        def __init__(self):
            super().__init__(taskConfig_=config("B"))
            self.peer = None

        def ProcessExternalMessage(self, xmsg_):
            k = xmsg_.msgPayload.GetParameter("n")
            if k < 0:
                return STOP
            self.SendMessage(self.peer, msgPayload_={"n": k, "tag": "pong"})
            return CONTINUE

    class Pinger(zk.XTask):  # A: sends, waits for the answer, sends the next
        def __init__(self, peer):
            super().__init__(taskConfig_=config("A", setup=True))
            self.peer, self.stamps = peer, []

        def send(self, k):
            self.stamps.append(time.perf_counter())
            self.SendMessage(self.peer, msgPayload_={"n": k, "tag": "ping"})

        def SetUpXTask(self, *args, **kwargs):
            self.send(0)
            return CONTINUE

        def ProcessExternalMessage(self, xmsg_):
            k = xmsg_.msgPayload.GetParameter("n") + 1
            if k < n:
                self.send(k)
                return CONTINUE
            self.stamps.append(time.perf_counter())
            self.SendMessage(self.peer, msgPayload_={"n": -1, "tag": "end"})
            done.set()
            return STOP

    if zk.StartZeqFW() is not True:
        return "skip the framework did not start"
    b = Echo()
    a = Pinger(b)
    b.peer = a
    b.Start()
    a.Start()
    # bounded: a lost message ends the wait (the first answer is waited
    # for on its own, so a path that delivers nothing is told quickly)
    first = time.monotonic() + 10.0
    while len(a.stamps) < 2 and not done.is_set() and time.monotonic() < first:
        time.sleep(0.01)
    delivered = len(a.stamps) >= 2 and done.wait(timeout=max(30.0, n * 0.005))
    got = max(0, len(a.stamps) - 1)
    joined = [t.Join(5.0 if delivered else 1.0) for t in (a, b)]
    zk.StopZeqFW()
    zk.JoinZeqFW()
    if not delivered:
        return (f"skip {got} of {n} round trips completed: a message sent to a task with an external queue "
                f"did not reach its ProcessExternalMessage")
    if not all(joined):
        return "skip the tasks did not end after the last round trip"
    gaps = sorted(y - x for x, y in zip(a.stamps, a.stamps[1:]))
    return f"ok {len(gaps)} {bu.median(gaps):.9f}"


def child_cycle_cpu():
    import zeqkitrte.api as zk
    seconds = float(sys.argv[sys.argv.index("--child") + 2])
    STOP, CONTINUE = zk.EExecutionCmdID.STOP, zk.EExecutionCmdID.CONTINUE

    class Empty(zk.XTask):
        def __init__(self):
            cfg = zk.XTaskConfig()
            cfg.aliasName = "Empty"
            cfg.runPhaseFrequencyMS = 1
            super().__init__(taskConfig_=cfg)
            self.n, self.ident, self.stop = 0, None, False

        def RunXTask(self, *args, **kwargs):
            if self.ident is None:
                self.ident = threading.get_ident()
            self.n += 1
            return STOP if self.stop else CONTINUE

    if zk.StartZeqFW() is not True:
        return "skip the framework did not start"
    t = Empty()
    t.Start()
    figures = cycle_cpu(t, seconds)
    t.stop = True
    t.Join(30.0)
    zk.StopZeqFW()
    zk.JoinZeqFW()
    if figures is None:
        return "skip the task did not run its cycles"
    return "ok {} {:.9f} {:.9f}".format(*figures)


def cycle_cpu(obj, seconds):
    """(cycles, CPU seconds per cycle, wall seconds per cycle) of the thread
    whose id obj.ident names and that counts its cycles in obj.n, over
    `seconds` from its first cycles on; its CPU clock is read from this
    thread, so the loop itself does nothing for the measurement."""
    end = time.monotonic() + 30.0
    while (obj.ident is None or obj.n < 3) and time.monotonic() < end:
        time.sleep(0.01)
    if obj.ident is None:
        return None
    clock = time.pthread_getcpuclockid(obj.ident)
    n0, c0, t0 = obj.n, time.clock_gettime(clock), time.monotonic()
    time.sleep(seconds)
    n1, c1, t1 = obj.n, time.clock_gettime(clock), time.monotonic()
    if n1 <= n0:
        return None
    return n1 - n0, (c1 - c0) / (n1 - n0), (t1 - t0) / (n1 - n0)


def child_stop_join():
    import zeqkitrte.api as zk
    n = int(sys.argv[sys.argv.index("--child") + 2])
    blocking = sys.argv[sys.argv.index("--child") + 3] == "blocking"
    CONTINUE = zk.EExecutionCmdID.CONTINUE

    class Slow(zk.XTask):
        def __init__(self):
            cfg = zk.XTaskConfig()
            cfg.aliasName = "Slow"
            cfg.runPhaseFrequencyMS = 30000
            # with a blocking queue the run loop waits in the queue's pop
            cfg.isExternalQueueEnabled = blocking
            cfg.isExternalQueueBlocking = blocking
            super().__init__(taskConfig_=cfg)
            self.cycles = 0

        def RunXTask(self, *args, **kwargs):
            self.cycles += 1
            return CONTINUE

        def ProcessExternalMessage(self, xmsg_):
            return CONTINUE

    if zk.StartZeqFW() is not True:
        return "skip the framework did not start"
    spans = []
    for _ in range(n):
        t = Slow()
        t.Start()
        end = time.monotonic() + 10.0
        while (not t.isRunning if blocking else t.cycles == 0) and time.monotonic() < end:
            time.sleep(0.001)
        time.sleep(0.01)  # into the pause (the pop's wait)
        t0 = time.perf_counter()
        t.Stop()
        joined = t.Join(60.0)
        spans.append(time.perf_counter() - t0)
        if not joined:
            break
    zk.StopZeqFW()
    zk.JoinZeqFW()
    if len(spans) < n:
        return "skip a task did not end after its stop"
    return f"ok {n} {bu.median(spans):.9f}"



CHILDREN = {"cycle": child_cycle, "modules": child_modules, "roundtrip": child_roundtrip, "cyclecpu": child_cycle_cpu,
            "idle": child_idle, "stopjoin": child_stop_join}

# Programs run as whole processes (their cost from start to exit).
PROGRAMS = {
    "bare": "pass",
    "threads": """
import threading
ev = threading.Event()
ts = [threading.Thread(target=ev.wait, args=(10.0,)) for _ in range(4)]
for t in ts: t.start()
ev.set()
for t in ts: t.join(10.0)
""",
    "import": "import zeqkitrte.api",
    "startstop": """
import zeqkitrte.api as zk
assert zk.StartZeqFW() is True
zk.StopZeqFW()
assert zk.JoinZeqFW() is True
""",
}

# Ctrl-C programs: print READY once their tasks cycle, end on SIGINT.
CTRLC_PLAIN = """
import threading, time
stop = threading.Event()
def cycle():
    while not stop.wait(0.01):
        pass
ts = [threading.Thread(target=cycle) for _ in range(2)]
for t in ts: t.start()
print("READY", flush=True)
try:
    while True:
        time.sleep(0.05)
except KeyboardInterrupt:
    stop.set()
    for t in ts: t.join(10.0)
"""

CTRLC_OURS = """
import time
import zeqkitrte.api as zk
class Cyc(zk.XTask):
    def __init__(self, alias):
        cfg = zk.XTaskConfig()
        cfg.aliasName = alias
        cfg.runPhaseFrequencyMS = 10
        super().__init__(taskConfig_=cfg)
        self.n = 0
    def RunXTask(self, *args, **kwargs):
        self.n += 1
        return zk.EExecutionCmdID.CONTINUE
assert zk.StartZeqFW() is True
ts = [Cyc("C1"), Cyc("C2")]
for t in ts: t.Start()
while min(t.n for t in ts) < 3:
    time.sleep(0.01)
print("READY", flush=True)
try:
    while True:
        time.sleep(0.05)
except KeyboardInterrupt:
    import atexit
    marks = [time.monotonic()]
    zk.StopZeqFW()
    marks.append(time.monotonic())
    zk.JoinZeqFW()
    marks.append(time.monotonic())
    atexit.register(lambda: print("PHASES", *marks, time.monotonic(), flush=True))
"""


def run_child(name, *args, script=None):
    """Runs this script (or script, a path) as a fresh interpreter for one
    framework scenario; answers the fields of its MARK line, or None with the
    reason."""
    cmd = [sys.executable, script or os.path.abspath(__file__), "--child", name, *map(str, args)]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, f"the child did not end within {CHILD_TIMEOUT} s"
    for line in p.stdout.splitlines():
        if line.startswith(MARK):
            return line[len(MARK):].split(), None
    tail = (p.stderr.strip().splitlines() or ["no output"])[-1]
    return None, f"the child ended with {p.returncode} without a result ({tail})"


# ------------------------------------------------------------ plain equivalents

def plain_threads_cycle(count):
    """Seconds to start `count` threads waiting on one Event, set it and join them."""
    t0 = time.perf_counter()
    ev = threading.Event()
    ts = [threading.Thread(target=ev.wait, args=(10.0,)) for _ in range(count)]
    for t in ts:
        t.start()
    ev.set()
    for t in ts:
        t.join(10.0)
    return time.perf_counter() - t0


def simple_queue_roundtrip(n):
    """Median seconds per round trip: two threads, two SimpleQueues."""
    to_b, to_a = queue.SimpleQueue(), queue.SimpleQueue()

    def echo():
        while True:
            m = to_b.get(timeout=10.0)
            if m is None:
                return
            to_a.put({"n": m["n"], "tag": "pong"})

    b = threading.Thread(target=echo)
    b.start()
    gaps = []
    for k in range(n):
        t = time.perf_counter()
        to_b.put({"n": k, "tag": "ping"})
        to_a.get(timeout=10.0)
        gaps.append(time.perf_counter() - t)
    to_b.put(None)
    b.join(10.0)
    return bu.median(gaps)


class Actor:
    """A plain-Python actor: a thread with a queue.Queue inbox that calls its
    handler method for each message."""

    def __init__(self, handler):
        self.inbox = queue.Queue()
        self.handler = handler
        self.thread = threading.Thread(target=self._loop)

    def _loop(self):
        while True:
            m = self.inbox.get(timeout=10.0)
            if m is None:
                return
            self.handler(m)

    def send(self, m):
        self.inbox.put(m)


def actor_roundtrip(n):
    """Median seconds per round trip between two actors."""
    done = threading.Event()
    stamps = []

    class Ping:
        def handle(self, m):
            k = m["n"] + 1
            if k >= n:
                stamps.append(time.perf_counter())
                done.set()
                return
            stamps.append(time.perf_counter())
            b.send({"n": k, "tag": "ping"})

    class Pong:
        def handle(self, m):
            a.send({"n": m["n"], "tag": "pong"})

    a, b = Actor(Ping().handle), Actor(Pong().handle)
    a.thread.start()
    b.thread.start()
    stamps.append(time.perf_counter())
    b.send({"n": 0, "tag": "ping"})
    done.wait(60.0)
    for x in (a, b):
        x.send(None)
        x.thread.join(10.0)
    return bu.median(sorted(y - x for x, y in zip(stamps, stamps[1:])))


class Plain:
    def empty(self):
        pass


def plain_cycle_cpu(seconds):
    """CPU and wall seconds per cycle of a thread calling an empty method and
    sleeping 1 ms, measured as the task's cycles are."""

    class Loop:
        n, ident, stop = 0, None, False

    def loop():
        obj = Plain()
        Loop.ident = threading.get_ident()
        while not Loop.stop:
            obj.empty()
            time.sleep(0.001)
            Loop.n += 1

    t = threading.Thread(target=loop)
    t.start()
    figures = cycle_cpu(Loop, seconds)
    Loop.stop = True
    t.join(30.0)
    return figures


def run_program(code):
    """(wall, CPU) seconds of a fresh interpreter running `code` to its end."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    dt = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if p.returncode != 0:
        raise RuntimeError((p.stderr.strip().splitlines() or ["no output"])[-1])
    return dt, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def ctrlc_exit(code, phases=None):
    """Seconds from SIGINT to the end of a program that printed READY. A
    program that prints a PHASES line of monotonic times (the interrupt, the
    ends of stop and join, its exit handlers) gets the spans between them
    and the process's end appended to phases."""
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline()
        if line.strip() != "READY":
            raise RuntimeError(f"the program did not get ready ({line.strip() or 'no output'})")
        time.sleep(0.1)
        t, t0 = time.perf_counter(), time.monotonic()
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=CHILD_TIMEOUT)
        took, end = time.perf_counter() - t, time.monotonic()
        marks = [line.split()[1:] for line in out.splitlines() if line.startswith("PHASES")]
        if phases is not None and marks:
            ts = [t0, *map(float, marks[0]), end]
            phases.append([b - a for a, b in zip(ts, ts[1:])])
        return took
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def package_text_bytes():
    """(libraries, bytes of their .text sections) of the package's extension
    modules, read from their ELF section headers."""
    root = os.path.join(os.environ.get("ZEQKIT_PKG_DIR") or pkg_dir(), "zeqkitrte")
    count = total = 0
    for d, _, files in os.walk(root):
        for f in files:
            if f.endswith(".so"):
                count += 1
                total += elf_text_size(os.path.join(d, f))
    return count, total


def pkg_dir():
    import zeqkitrte
    return os.path.dirname(os.path.dirname(os.path.abspath(zeqkitrte.__file__)))


def elf_text_size(path):
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    def section(i):
        return struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
    strtab = section(shstrndx)[4]
    total = 0
    for i in range(shnum):
        name, _, _, _, _, size = section(i)
        # the executed code (.text.hot, where the link order puts it) and the rest
        if data[strtab + name:data.index(b"\0", strtab + name)] in (b".text", b".text.hot"):
            total += size
    return total


# ------------------------------------------------------------ rows

def skipped(label, why):
    print(f"  {label:<58} skipped: {why}", flush=True)


def child_result(label, name, *args, title=None, script=None):
    """The figures of a child that answered "ok ..."; otherwise prints the
    row as skipped with the reason and answers None. title: printed first."""
    if title:
        print(title)
    fields, why = run_child(name, *args, script=script)
    if fields is not None and fields[0] != "ok":
        fields, why = None, " ".join(fields[1:])
    if fields is None:
        skipped(label, why)
    return fields


def row_cycle():
    print(f"framework start + stop + join, median of {CYCLES} cycles, each in a fresh interpreter")
    import tempfile
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as mods:
        fields, why = run_child("modules", mods.name)
        warm = (mods.name,) if fields is not None and fields[0] == "ok" else None
        for args, what in (((), "the start imports"), (warm, "modules imported before")):
            if args is None:
                skipped(f"start + stop + join, {what}", why)
                continue
            cycle_figures(args, what)


def cycle_figures(args, what):
    spans, starts, counts, native, stops, joins = [], [], [], [], [], []
    for _ in range(CYCLES):
        fields, why = run_child("cycle", *args)
        if fields is None:
            return skipped("StartZeqFW .. JoinZeqFW", why)
        if fields[0] != "True" or fields[1] != "True":
            return skipped("StartZeqFW .. JoinZeqFW", f"start answered {fields[0]}, join {fields[1]}")
        starts.append(float(fields[2]))
        spans.append(float(fields[3]))
        counts.append(int(fields[4]))
        native.append(int(fields[5]))
        stops.append(float(fields[6]))
        joins.append(float(fields[7]))
    nthreads = max(counts)
    plain = bu.median([plain_threads_cycle(nthreads) for _ in range(CYCLES)])
    ours = bu.median(spans)
    print(f"  {what}: framework threads while up: {nthreads} ({max(native)} of the operating system); "
          f"start {bu.median(starts) * 1e3:.1f} ms, stop {bu.median(stops) * 1e3:.1f} ms, "
          f"join {bu.median(joins) * 1e3:.1f} ms")
    bu.row(f"start + stop + join (ms)   beside {nthreads} threads on an Event", ours * 1e3, plain * 1e3,
           unit="ms", note="(orientation < 100 ms)")


def row_roundtrip():
    label = "task A -> task B -> task A (us)"
    fields = child_result(label, "roundtrip", ROUND_TRIPS,
                          title=f"message round trip with a small dict payload, median of {ROUND_TRIPS}")
    if fields is None:
        return
    ours = float(fields[2])
    sq = simple_queue_roundtrip(ROUND_TRIPS)
    actor = actor_roundtrip(ROUND_TRIPS)
    bu.row(label, ours * 1e6, sq * 1e6, unit="us", what="two SimpleQueues", note="(orientation <= 2x)")
    bu.row(label, ours * 1e6, actor * 1e6, unit="us", what="Queue actors    ")


def row_cycle_cpu():
    print(f"empty cyclic task at 1 ms, CPU per cycle over {CYCLE_SECONDS:.0f} s")
    label = "XTask RunXTask -> CONTINUE (us CPU per cycle)"
    fields = child_result(label, "cyclecpu", CYCLE_SECONDS)
    if fields is None:
        return
    ours, period = float(fields[2]), float(fields[3])
    theirs = plain_cycle_cpu(CYCLE_SECONDS)
    if theirs is None:
        return skipped(label, "the plain thread did not run its cycles")
    _, plain, plain_period = theirs
    print(f"  cycles {fields[1]}, period {period * 1e3:.2f} ms beside {plain_period * 1e3:.2f} ms")
    bu.row(label, ours * 1e6, plain * 1e6, unit="us", what="thread + sleep", note="(orientation <= 1.5x)")


def row_process():
    runs = 5 if bu.QUICK else 15
    print(f"whole process minus the bare interpreter, median of {runs} fresh interpreters each (wall / CPU)")
    wall = {k: [] for k in PROGRAMS}
    cpu = {k: [] for k in PROGRAMS}
    try:
        for k, code in PROGRAMS.items():  # warm-up (file cache)
            run_program(code)
        for _ in range(runs):
            for k, code in PROGRAMS.items():
                w, c = run_program(code)
                wall[k].append(w)
                cpu[k].append(c)
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        return skipped("whole process", str(e))
    med = {k: (bu.median(wall[k]), bu.median(cpu[k])) for k in PROGRAMS}
    over = {k: (med[k][0] - med["bare"][0], med[k][1] - med["bare"][1]) for k in PROGRAMS}
    print(f"  bare interpreter {med['bare'][0] * 1e3:.1f} ms wall, {med['bare'][1] * 1e3:.1f} ms CPU")
    for i, kind in enumerate(("wall", "CPU")):
        bu.row(f"import + start + stop + join (ms {kind})", over["startstop"][i] * 1e3,
               over["threads"][i] * 1e3, unit="ms", what="4 plain threads",
               note="(orientation <= 150 ms)" if i == 0 else "")
    bu.row("import zeqkitrte.api alone (ms wall)", over["import"][0] * 1e3, over["threads"][0] * 1e3,
           unit="ms", what="4 plain threads")


def row_ctrlc():
    runs = 3 if bu.QUICK else 7
    print(f"exit after Ctrl-C, two tasks cycling at 10 ms, median of {runs}")
    label = "SIGINT -> process ended (ms)"
    phases = []
    try:
        ours = bu.median([ctrlc_exit(CTRLC_OURS, phases) for _ in range(runs)])
        plain = bu.median([ctrlc_exit(CTRLC_PLAIN) for _ in range(runs)])
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        return skipped(label, str(e))
    bu.row(label, ours * 1e3, plain * 1e3, unit="ms", what="2 plain threads", note="(orientation < 100 ms)")
    if phases:
        names = ("to KeyboardInterrupt", "StopZeqFW", "JoinZeqFW", "to the exit handlers", "finalization")
        print("    ours, medians (ms): " + ", ".join(
            f"{n} {bu.median([p[i] for p in phases]) * 1e3:.1f}" for i, n in enumerate(names)), flush=True)


def row_footprint():
    print("footprint")
    label = "resident memory, idle with one task (MiB)"
    # In a process of its own that imports only what the scenario needs.
    fields = child_result(label, "idle", script=os.path.join(os.path.dirname(os.path.abspath(__file__)), "idlefw.py"))
    if fields is not None:
        p = subprocess.run([sys.executable, "-c", PLAIN_IDLE], capture_output=True, text=True,
                           timeout=CHILD_TIMEOUT)
        plain = int(p.stdout.split()[0]) if p.returncode == 0 and p.stdout.strip() else 0
        bu.row(label, int(fields[1]) / 1024, plain / 1024, unit="MiB", what="a plain thread",
               note="(orientation <= 35 MiB)")
        for what, kib in zip(RESIDENT_PARTS.values(), fields[2:]):
            print(f"    {int(kib) / 1024:6.1f} MiB  {what}")
    count, text = package_text_bytes()
    print(f"  code text of the {count} libraries on disk: {text / 1e6:.1f} MB (orientation <= 12 MB)")


PLAIN_IDLE = """
import threading
stop = threading.Event()
t = threading.Thread(target=lambda: [None for _ in iter(lambda: stop.wait(0.1), True)])
t.start()
stop.wait(0.3)
print(next(l.split()[1] for l in open("/proc/self/status") if l.startswith("VmRSS:")))
stop.set()
t.join(5.0)
"""


def plain_stop_spans(n, make):
    """Median seconds from a stop signal to the end of the join of a plain
    thread waiting up to 30 s at a time. make() answers (loop, signal): the
    thread's body and the call that ends it."""
    spans = []
    for _ in range(n):
        waiting = threading.Event()
        loop, signal = make()

        def body():
            waiting.set()
            loop()

        t = threading.Thread(target=body)
        t.start()
        waiting.wait(10.0)
        time.sleep(0.01)
        t0 = time.perf_counter()
        signal()
        t.join(60.0)
        spans.append(time.perf_counter() - t0)
    return bu.median(spans)


def plain_stop_join(n):
    """A thread looping on Event.wait(30) that the Event's set() ends."""
    def make():
        ev = threading.Event()

        def loop():
            while not ev.wait(30.0):
                pass
        return loop, ev.set
    return plain_stop_spans(n, make)


def plain_queue_stop_join(n):
    """A thread looping on SimpleQueue.get(timeout=30) that a stop sentinel
    put into its queue ends."""
    stop = object()

    def make():
        q = queue.SimpleQueue()

        def loop():
            while True:
                try:
                    if q.get(timeout=30.0) is stop:
                        return
                except queue.Empty:
                    pass
        return loop, lambda: q.put(stop)
    return plain_stop_spans(n, make)


# The stop rows: the child's mode, the label, the title, the plain
# equivalent and its name.
STOP_ROWS = {
    "pause": ("XTask Stop() + Join() (ms)", "a task pausing 30 s between its cycles", plain_stop_join,
              "thread on an Event"),
    "blocking": ("XTask, blocking queue: Stop() + Join() (ms)", "a task waiting up to 30 s for its next message",
                 plain_queue_stop_join, "thread on a SimpleQueue"),
}


def row_stop_join(mode):
    label, what, plain, plainName = STOP_ROWS[mode]
    fields = child_result(label, "stopjoin", STOPS, mode, title=f"stop + join of {what}, median of {STOPS}")
    if fields is None:
        return
    ours = float(fields[2])
    theirs = plain(STOPS)
    bu.row(label, ours * 1e3, theirs * 1e3, unit="ms", what=plainName, fmt="8.3f",
           note="(orientation well under 1000 ms)")


def main():
    if "--child" in sys.argv:
        name = sys.argv[sys.argv.index("--child") + 1]
        result = CHILDREN[name]()
        sys.stdout.flush()
        print(f"{MARK} {result}", flush=True)
        return
    row_cycle()
    row_process()
    row_ctrlc()
    row_footprint()
    row_roundtrip()
    row_cycle_cpu()
    row_stop_join("pause")
    row_stop_join("blocking")


if __name__ == "__main__":
    main()
