"""Soak run of the framework's life cycle: many fresh interpreters, a few at a
time, each running one cycle through the front-end alone: start, an exchange
of ten messages between a producer task and a consumer task with an external
queue, stop, join, a listing of the threads left, and a second start, which
the process must refuse (a framework starts once per process). Prints the
cycles per second, the failures and hangs (none expected) and the slowest
cycle.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/soak_fw.py [--cycles 200] [--jobs 4]

`--one SECONDS` runs one cycle in this interpreter (what every child runs):
it prints its program lines, exits 0 when the cycle went as expected and 1
otherwise, and dumps the stacks of its threads and exits when it is still
running after SECONDS.
"""
import argparse
import collections
import concurrent.futures
import dataclasses
import os
import subprocess
import sys
import time

MESSAGES = 10
WAIT_S = 10.0  # bound of every wait inside a cycle
CYCLE_BOUND_S = 60.0  # bound of a whole child interpreter


def one_cycle():
    """One cycle, in this interpreter, through zeqkitrte.api only; answers
    whether everything went as expected."""
    import threading

    import zeqkitrte.api as zk

    CONTINUE, STOP = zk.EExecutionCmdID.CONTINUE, zk.EExecutionCmdID.STOP

    class Consumer(zk.XTask):
        def __init__(self):
            cfg = zk.XTaskConfig()
            cfg.aliasName = "Consumer"
            cfg.isExternalQueueEnabled = True
            cfg.runPhaseFrequencyMS = 5
            super().__init__(taskConfig_=cfg)
            self.received = []

        def RunXTask(self, *args, **kwargs):
            return CONTINUE

        def ProcessExternalMessage(self, xmsg_):
            self.received.append(xmsg_.msgPayload.GetParameter("n"))
            return STOP if len(self.received) == MESSAGES else CONTINUE

    class Producer(zk.XTask):
        def __init__(self, consumer):
            cfg = zk.XTaskConfig()
            cfg.aliasName = "Producer"
            cfg.runPhaseFrequencyMS = 5
            super().__init__(taskConfig_=cfg)
            self.consumer = consumer
            self.sent = 0
            self.deadline = time.monotonic() + WAIT_S

        def RunXTask(self, *args, **kwargs):
            # one message per cycle once the consumer runs; gives up at the deadline
            if time.monotonic() > self.deadline:
                return STOP
            if self.consumer.isRunning and self.SendMessage(self.consumer, msgPayload_={"n": self.sent}):
                self.sent += 1
            return STOP if self.sent == MESSAGES else CONTINUE

    ok = True

    def line(label, value):
        nonlocal ok
        text = f"{label} {value}"
        ok = ok and text == EXPECTED[label]
        print(text, flush=True)  # flushed: the framework writes its own lines in between

    line("framework started:", zk.StartZeqFW())
    consumer = Consumer()
    producer = Producer(consumer)
    consumer.Start()
    producer.Start()
    producer.Join(WAIT_S)
    consumer.Join(WAIT_S)
    line("consumer received:", consumer.received)
    line("framework stopped:", zk.StopZeqFW())
    line("framework joined:", zk.JoinZeqFW())
    line("threads left:", [t.name for t in threading.enumerate()])
    line("second start:", zk.StartZeqFW())
    return ok


# The program lines of a cycle, by their labels, as a cycle that went well
# prints them.
EXPECTED = {ln.split(":")[0] + ":": ln for ln in [
    "framework started: True", f"consumer received: {list(range(MESSAGES))}", "framework stopped: True",
    "framework joined: True", "threads left: ['MainThread']", "second start: False"]}


def first_miss(out):
    """The first program line of a cycle's output that is not as expected
    (or missing); None when all are."""
    got = {ln.split(":")[0] + ":": ln for ln in out.splitlines() if ln.split(":")[0] + ":" in EXPECTED}
    for label, want in EXPECTED.items():
        if got.get(label) != want:
            return got.get(label, label + " (missing)")
    return None


@dataclasses.dataclass
class Cycle:
    returncode: int | None  # None: the child did not end in time
    out: str
    err: str
    seconds: float

    @property
    def hung(self):
        return self.returncode is None


def run_cycle(bound_s=CYCLE_BOUND_S, env=None):
    """Runs one cycle in a fresh interpreter, killed after bound_s."""
    t0 = time.monotonic()
    cmd = [sys.executable, os.path.abspath(__file__), "--one", str(bound_s * 0.9)]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=bound_s)
        return Cycle(r.returncode, r.stdout, r.stderr, time.monotonic() - t0)
    except subprocess.TimeoutExpired as e:
        def text(b):
            return b.decode(errors="replace") if isinstance(b, bytes) else (b or "")
        return Cycle(None, text(e.stdout), text(e.stderr), time.monotonic() - t0)


def run_cycles(count, jobs, bound_s=CYCLE_BOUND_S, env=None):
    """Runs count cycles, at most jobs at a time; answers them in order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        return list(pool.map(lambda _: run_cycle(bound_s, env), range(count)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cycles", type=int, default=200, help="fresh interpreters to run (default 200)")
    ap.add_argument("--jobs", type=int, default=4, help="interpreters at a time (default 4)")
    ap.add_argument("--bound", type=float, default=CYCLE_BOUND_S, help="seconds one interpreter may take")
    ap.add_argument("--one", type=float, metavar="SECONDS", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.one is not None:
        import faulthandler
        faulthandler.dump_traceback_later(a.one, exit=True)
        sys.exit(0 if one_cycle() else 1)

    t0 = time.monotonic()
    cycles = run_cycles(a.cycles, a.jobs, a.bound)
    wall = time.monotonic() - t0
    hangs = [i for i, c in enumerate(cycles) if c.hung]
    failures = [i for i, c in enumerate(cycles) if not c.hung and c.returncode != 0]
    slowest = max(range(len(cycles)), key=lambda i: cycles[i].seconds)
    print(f"cycles: {len(cycles)} ({a.jobs} at a time) in {wall:.1f} s: {len(cycles) / wall:.2f} cycles/s")
    print(f"failures: {len(failures)}  hangs: {len(hangs)}")
    reasons = collections.Counter(first_miss(cycles[i].out) or f"exit status {cycles[i].returncode}"
                                  for i in failures)
    for reason, n in reasons.most_common():
        print(f"  {n} x {reason}")
    print(f"slowest cycle: {cycles[slowest].seconds:.2f} s (#{slowest}); "
          f"median {sorted(c.seconds for c in cycles)[len(cycles) // 2]:.2f} s")
    for i in (hangs + failures)[:3]:  # the first few, in full
        c = cycles[i]
        what = "hung" if c.hung else f"exit status {c.returncode}"
        print(f"--- cycle #{i}: {what} after {c.seconds:.1f} s\n{c.out[-3000:]}\n{c.err[-3000:]}")
    sys.exit(1 if failures or hangs else 0)


if __name__ == "__main__":
    main()
