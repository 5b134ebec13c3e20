"""Every sending thread keeps its own copy of the dispatch registry's
table; a change of the registry (receivers that start and register, or stop
and withdraw, on several threads at once) is seen by the very next send of
every sender, while independent pairs go on exchanging messages; under
constant change no message of a pair is lost or reaches another task.
Through zeqkitrte.api in a fresh interpreter."""
import pytest

from conftest import out_scenario

PRELUDE = r"""
import json, threading, time
import zeqkitrte.api as zk

OUT = {}
BOUND = 20.0

def cfg(alias, xq):
    c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = 2
    return c

def wait(pred, what):
    end = time.monotonic() + BOUND
    while not pred():
        if time.monotonic() > end: raise RuntimeError("timed out: " + what)
        time.sleep(0.002)
"""

SCENARIO = PRELUDE + r"""
class R(zk.XTask):
    def __init__(s, alias):
        super().__init__(taskConfig_=cfg(alias, True)); s.got = 0
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.got += 1
        return zk.EExecutionCmdID.CONTINUE

class S(zk.XTask):
    # Sends one message to its own receiver every cycle (its thread reads
    # the registry all the time); on request, one message to each task of
    # `batch`, noting each answer.
    def __init__(s, alias, r):
        super().__init__(taskConfig_=cfg(alias, False)); s.r = r; s.steady = 0; s.failed = 0
        s.batch = []; s.req = threading.Event(); s.answers = None; s.answered = threading.Event()
        s.quit = threading.Event()
    def RunXTask(s, *a, **k):
        if s.quit.is_set(): return zk.EExecutionCmdID.STOP
        if s.SendMessage(s.r, msgPayload_={"n": 1}): s.steady += 1
        else: s.failed += 1
        if s.req.is_set():
            s.req.clear()
            s.answers = [bool(s.SendMessage(t, msgPayload_={"n": 2})) for t in s.batch]
            s.answered.set()
        return zk.EExecutionCmdID.CONTINUE

def on_threads(fn, items):
    ts = [threading.Thread(target=fn, args=(x,)) for x in items]
    for t in ts: t.start()
    for t in ts: t.join(BOUND)
    if any(t.is_alive() for t in ts): raise RuntimeError("a starting or stopping thread hangs")

def ask(senders, batch):
    for s in senders:
        s.batch = batch; s.answered.clear(); s.req.set()
    for s in senders:
        if not s.answered.wait(BOUND): raise RuntimeError("a sender does not answer")
    return [s.answers for s in senders]

zk.StartZeqFW()
rs = [R(f"R{k}") for k in range(PAIRS)]
ss = [S(f"S{k}", rs[k]) for k in range(PAIRS)]
for t in rs + ss: t.Start()
wait(lambda: all(t.isRunning for t in rs + ss), "pairs running")
wait(lambda: all(s.steady >= 5 for s in ss), "pairs exchanging")
OUT["rounds"] = []
for rnd in range(ROUNDS):
    fresh = [R(f"N{rnd}_{k}") for k in range(NEW)]
    on_threads(lambda t: t.Start(), fresh)
    wait(lambda: all(t.isRunning for t in fresh), "new receivers running")
    registered = ask(ss, fresh)
    wait(lambda: all(t.got == PAIRS for t in fresh), "messages to the new receivers")
    got = [t.got for t in fresh]
    on_threads(lambda t: (t.Stop(), t.Join(BOUND)), fresh)
    withdrawn = ask(ss, fresh)
    OUT["rounds"].append({"registered": registered, "got": got, "withdrawn": withdrawn})
for s in ss: s.quit.set()
for s in ss: s.Join(BOUND)
sent = [s.steady for s in ss]
wait(lambda: all(rs[k].got >= sent[k] for k in range(PAIRS)), "steady messages delivered")
OUT["steady"] = [[s.steady, s.failed, r.got] for s, r in zip(ss, rs)]
for r in rs: r.Stop()
for r in rs: r.Join(BOUND)
zk.StopZeqFW(); zk.JoinZeqFW()
"""

# (pairs exchanging, receivers registered and withdrawn per round, rounds)
CASES = [(1, 1, 3), (4, 3, 3), (8, 2, 2)]


@pytest.mark.parametrize("pairs,new,rounds", CASES, ids=[f"{p}pairs-{n}new-{r}rounds" for p, n, r in CASES])
def test_a_registry_change_is_seen_by_the_next_send_of_every_sender(pairs, new, rounds):
    out = out_scenario(f"PAIRS, NEW, ROUNDS = {pairs}, {new}, {rounds}\n", SCENARIO, timeout=200)
    assert len(out["rounds"]) == rounds
    for r in out["rounds"]:
        # Registered receivers are reached by the first send of each sender
        # after their start; withdrawn ones by none after their stop.
        assert r["registered"] == [[True] * new] * pairs, out
        assert r["got"] == [pairs] * new, out
        assert r["withdrawn"] == [[False] * new] * pairs, out
    for steady, failed, got in out["steady"]:
        assert steady > 0 and failed == 0 and got == steady, out


# Registrations change all the time (several threads start and stop
# receivers, which register with the dispatcher and withdraw) while pairs of
# tasks exchange numbered messages: every message of a pair reaches its own
# receiver, once, in order, and none reaches any other task.
CHURN = PRELUDE + r"""
class NR(zk.XTask):
    def __init__(s, alias):
        super().__init__(taskConfig_=cfg(alias, True)); s.alias = alias; s.got = []; s.lock = threading.Lock()
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        p = m.msgPayload
        with s.lock: s.got.append((p.GetParameter("to"), p.GetParameter("i")))
        return zk.EExecutionCmdID.CONTINUE

class NS(zk.XTask):
    # Sends numbered messages to its receiver, a batch per cycle, until told
    # to stop; counts refusals.
    def __init__(s, alias, r):
        super().__init__(taskConfig_=cfg(alias, False)); s.r = r; s.sent = 0; s.failed = 0
        s.quit = threading.Event()
    def RunXTask(s, *a, **k):
        if s.quit.is_set(): return zk.EExecutionCmdID.STOP
        for _ in range(20):
            if s.SendMessage(s.r, msgPayload_={"to": s.r.alias, "i": s.sent}): s.sent += 1
            else: s.failed += 1
        return zk.EExecutionCmdID.CONTINUE

zk.StartZeqFW()
rs = [NR(f"R{k}") for k in range(PAIRS)]
ss = [NS(f"S{k}", rs[k]) for k in range(PAIRS)]
for t in rs + ss: t.Start()
wait(lambda: all(t.isRunning for t in rs + ss), "pairs running")

# Churn: each thread starts and stops receivers of its own, one after the
# other, while the pairs send; none of them is ever sent to.
churned, errors = [], []
def churn(k):
    try:
        for n in range(CYCLES):
            t = NR(f"C{k}_{n}")
            t.Start()
            wait(lambda: t.isRunning, "churned receiver running")
            t.Stop()
            if not t.Join(BOUND): raise RuntimeError("churned receiver does not end")
            churned.append(t)
    except Exception as e:
        errors.append(repr(e))
threads = [threading.Thread(target=churn, args=(k,)) for k in range(CHURNERS)]
for t in threads: t.start()
for t in threads: t.join(BOUND * 4)
OUT["churn_alive"] = any(t.is_alive() for t in threads)
for s in ss: s.quit.set()
for s in ss: s.Join(BOUND)
sent = [s.sent for s in ss]
wait(lambda: all(len(rs[k].got) >= sent[k] for k in range(PAIRS)), "pair messages delivered")
OUT["errors"] = errors
OUT["churned"] = len(churned)
OUT["churned_got"] = sum(len(t.got) for t in churned)
OUT["pairs"] = []
for k in range(PAIRS):
    got = rs[k].got
    OUT["pairs"].append({
        "sent": sent[k], "failed": ss[k].failed, "count": len(got),
        "misrouted": sum(1 for to, _ in got if to != rs[k].alias),
        "in_order": [i for _, i in got] == list(range(len(got))),
    })
for r in rs: r.Stop()
for r in rs: r.Join(BOUND)
zk.StopZeqFW(); zk.JoinZeqFW()
"""

# (pairs sending, threads changing registrations, receivers each starts and stops)
CHURN_CASES = [(1, 3, 30), (4, 4, 25)]


@pytest.mark.parametrize("pairs,churners,cycles", CHURN_CASES,
                         ids=[f"{p}pairs-{c}churners" for p, c, _ in CHURN_CASES])
def test_registration_churn_loses_and_misroutes_no_message(pairs, churners, cycles):
    out = out_scenario(f"PAIRS, CHURNERS, CYCLES = {pairs}, {churners}, {cycles}\n", CHURN, timeout=240)
    assert not out["churn_alive"] and out["errors"] == [], out
    assert out["churned"] == churners * cycles and out["churned_got"] == 0, out
    for p in out["pairs"]:
        assert p["sent"] > 0 and p["failed"] == 0, out
        assert p["count"] == p["sent"] and p["misrouted"] == 0 and p["in_order"], out
