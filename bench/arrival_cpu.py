"""CPU of receivers that a steady sender feeds at a moderate rate: K tasks
(1 ms cycle, external queue) get one message every GAP us in turn from one
sender task for SEC s; beside them K threads fed the same way through
queue.SimpleQueue (get with a 1 ms bound). Prints the consumers' CPU share
(percent of a core) of ours and of the threads, with the ratio.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/arrival_cpu.py GAP_US [SEC] [K]
"""
import os, sys, threading, time
import zeqkitrte.api as zk
GAP = float(sys.argv[1]) / 1e6
SEC = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
K = int(sys.argv[3]) if len(sys.argv) > 3 else 1
TICK = os.sysconf("SC_CLK_TCK")

def cfg(alias, xq=True, freq=1):
    c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = freq
    return c

def tcpu(tid):
    with open(f"/proc/self/task/{tid}/stat") as f:
        p = f.read().rsplit(")", 1)[1].split()
    return (int(p[11]) + int(p[12])) / TICK

class Rcv(zk.XTask):
    def __init__(self, k=0):
        super().__init__(taskConfig_=cfg(f"Rcv{k}")); self.tid, self.count = None, 0
    def RunXTask(self, *a, **k):
        self.tid = threading.get_native_id(); return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        self.count += 1; return zk.EExecutionCmdID.CONTINUE

class Snd(zk.XTask):
    def __init__(self, r):
        super().__init__(taskConfig_=cfg("Snd", xq=False))
        self.r, self.go, self.done, self.n = r, threading.Event(), threading.Event(), 0
    def RunXTask(self, *a, **k):
        if not self.go.is_set(): return zk.EExecutionCmdID.CONTINUE
        stop = time.perf_counter() + SEC
        nxt = time.perf_counter()
        while nxt < stop:
            while time.perf_counter() < nxt: pass
            self.SendMessage(self.r[self.n % K], msgPayload_={"n": 1}); self.n += 1
            nxt += GAP
        self.done.set(); return zk.EExecutionCmdID.STOP

import queue
def peer():
    """The same feed into K SimpleQueue consumer threads: their CPU share."""
    qs = [queue.SimpleQueue() for _ in range(K)]
    tids, done = [None] * K, threading.Event()
    def consume(k):
        tids[k] = threading.get_native_id()
        while not done.is_set():
            try: qs[k].get(timeout=0.001)
            except queue.Empty: pass
    ts = [threading.Thread(target=consume, args=(k,)) for k in range(K)]
    for t in ts: t.start()
    while None in tids: time.sleep(0.01)
    c0, t0 = sum(tcpu(t) for t in tids), time.perf_counter()
    stop, nxt, n = t0 + SEC, t0, 0
    while nxt < stop:
        while time.perf_counter() < nxt: pass
        qs[n % K].put({"n": 1}); n += 1; nxt += GAP
    c1, t1 = sum(tcpu(t) for t in tids), time.perf_counter()
    done.set()
    for t in ts: t.join(5)
    return 100 * (c1 - c0) / (t1 - t0)
peerCpu = peer()
assert zk.StartZeqFW() is True
rs = [Rcv(k) for k in range(K)]; s = Snd(rs)
for r in rs: r.Start()
s.Start()
end = time.monotonic() + 20
while (any(r.tid is None for r in rs) or not s.isRunning) and time.monotonic() < end: time.sleep(0.01)
c0, t0 = sum(tcpu(r.tid) for r in rs), time.perf_counter()
s.go.set(); s.done.wait(SEC + 60)
c1, t1 = sum(tcpu(r.tid) for r in rs), time.perf_counter()
time.sleep(0.2)
ours = 100*(c1-c0)/(t1-t0)
print(f"  consumers' CPU: ours {ours:.0f}%  SimpleQueue threads {peerCpu:.0f}%  ratio {ours/max(peerCpu,1e-9):.1f}")
print(f"{K} receiver(s), one message every {GAP*1e6:.0f} us (each receiver every {K*GAP*1e6:.0f} us): receivers' CPU {100*(c1-c0)/(t1-t0):.0f}% of a core, sending {SEC:.1f} s took {t1-t0:.2f} s, sent {s.n} received {sum(r.count for r in rs)}")
for r in rs: r.Stop()
for r in rs: r.Join(5)
s.Join(5); zk.StopZeqFW(); zk.JoinZeqFW()
