"""What a cyclic task's run loop reads of its thread every cycle follows a
member replaced on the thread's class while the task runs: the replacement
is read each cycle, by the task's own thread, and the task keeps cycling and
stops as asked. Each case runs through zeqkitrte.api in a fresh interpreter."""
import pytest

from conftest import run_py

SCENARIO = r"""
import importlib, threading, time
import zeqkitrte.api as zk
E = zk.EExecutionCmdID
MODULE, CLASS, NAME, KIND = "MODULE_", "CLASS_", "NAME_", "KIND_"
BOUND = 20.0

class Cyclic(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Cyclic"
        cfg.runPhaseFrequencyMS = 5
        super().__init__(taskConfig_=cfg)
        self.cycles, self.ident = 0, None
    def RunXTask(self, *a, **k):
        self.ident = threading.get_ident()
        self.cycles += 1
        return E.CONTINUE

def wait(cond):
    end = time.monotonic() + BOUND
    while not cond() and time.monotonic() < end:
        time.sleep(0.005)
    return cond()

cls = getattr(importlib.import_module("zeqkitrte._vexa._rfw.fwssys." + MODULE), CLASS)
zk.StartZeqFW()
t = Cyclic()
t.Start()
assert wait(lambda: t.isRunning and t.cycles >= 3), t.cycles

kept = None
for k in type.mro(cls):
    if NAME in vars(k):
        kept = vars(k)[NAME]
        break
assert kept is not None
reads = []
def read(self):
    reads.append(threading.get_ident())
    return kept.__get__(self, type(self))
def call(self, *a, **k):
    reads.append(threading.get_ident())
    return kept.__get__(self, type(self))(*a, **k)
setattr(cls, NAME, property(read) if KIND == "property" else call)
c0 = t.cycles
cycled = wait(lambda: t.cycles >= c0 + 20)
c1, own = t.cycles, [r for r in reads if r == t.ident]
t.Stop()
joined = t.Join(10)
zk.StopZeqFW(); zk.JoinZeqFW()
print("cycles", c1 - c0, "reads", len(reads), "on the task's thread", len(own))
assert cycled and joined and t.isDone
# One read per cycle at least (the cycle in flight when the member was
# replaced may have read it before).
assert len(own) >= c1 - c0 - 1, (len(own), c1 - c0)
print("REPLACEMENT READ")
"""

CASES = [
    # The lifecycle mode watch asks the thread's state once per cycle.
    ("fwcore.ipc.tsk.corethread", "_CoreThread", "dtaskStatusID", "property"),
    # ... through its monitoring test, and hands the mode to the thread's
    # own answer while it is watched (a running task is).
    ("fwcore.ipc.tsk.corethread", "_CoreThread", "_PcIsMonitoringLcModeChange", "method"),
    ("fwcore.ipc.tsk.corethread", "_CoreThread", "_HMPKME", "method"),
]


@pytest.mark.parametrize("module,cls,name,kind", CASES, ids=[f"{c}.{n}" for _, c, n, _ in CASES])
def test_a_member_replaced_while_cycling_is_read_each_cycle(module, cls, name, kind):
    code = (SCENARIO.replace("MODULE_", module).replace("CLASS_", cls).replace("NAME_", name)
            .replace("KIND_", kind))
    r = run_py(code, timeout=90)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert "REPLACEMENT READ" in r.stdout
