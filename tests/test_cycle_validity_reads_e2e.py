"""The validity and cease-mode reads of a cyclic task's run loop: the
thread's own getters are answered without their boolean, and a getter
replaced on the thread's class before the task starts is called by the
task's own thread every cycle, while the task keeps cycling and stops as
asked. So is the task emblem that each cycle's error processing reads
through the getter the class holds, replaced before any task ran or after
a first task had cycled (its getter met). Each case runs through
zeqkitrte.api in a fresh interpreter."""
import pytest

from conftest import run_py

SCENARIO = r"""
import threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
E = zk.EExecutionCmdID
NAME, ANSWER, WHEN = "NAME_", ANSWER_, "WHEN_"
BOUND = 20.0

class Cyclic(zk.XTask):
    def __init__(self, alias="Cyclic"):
        cfg = zk.XTaskConfig()
        cfg.aliasName = alias
        cfg.runPhaseFrequencyMS = 2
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

kept = next(vars(c)[NAME] for c in _CoreThread.__mro__ if NAME in vars(c))
reads = []
def read(self):
    reads.append(threading.get_ident())
    v = kept.__get__(self, type(self))
    return v if ANSWER is None else ANSWER(v)

zk.StartZeqFW()
if WHEN == "after":
    first = Cyclic("First")
    first.Start()
    assert wait(lambda: first.isRunning and first.cycles >= 10), first.cycles
    first.Stop()
    assert first.Join(10)
setattr(_CoreThread, NAME, property(read))
t = Cyclic()
t.Start()
assert wait(lambda: t.isRunning and t.cycles >= 3), t.cycles
c0, r0 = t.cycles, len([r for r in reads if r == t.ident])
cycled = wait(lambda: t.cycles >= c0 + 20)
c1, own = t.cycles, len([r for r in reads if r == t.ident])
t.Stop()
joined = t.Join(10)
zk.StopZeqFW(); zk.JoinZeqFW()
print("cycles", c1 - c0, "reads on the task's thread", own - r0)
assert cycled and joined and t.isDone
assert own - r0 >= c1 - c0, (own - r0, c1 - c0)
print("REPLACEMENT READ")
"""

CASES = [
    # the getter's own answer, read through the replacement
    ("_isInvalid", "None", "before"),
    ("_isInLcCeaseMode", "None", "before"),
    # an answer of another type than bool: its truth counts
    ("_isInvalid", "lambda v: 1 if v else 0", "before"),
    ("_isInLcCeaseMode", "lambda v: [] if not v else [1]", "before"),
    # the emblem of the error processing, replaced before any task ran or
    # after a first task's cycles met the class's own getter
    ("taskEmblem", "None", "before"),
    ("taskEmblem", "None", "after"),
]


@pytest.mark.parametrize("name,answer,when", CASES, ids=[f"{n}-{w}-{i}" for i, (n, _, w) in enumerate(CASES)])
def test_a_validity_getter_replaced_before_the_start_is_read_each_cycle(name, answer, when):
    r = run_py(SCENARIO.replace("NAME_", name).replace("ANSWER_", answer).replace("WHEN_", when), timeout=90)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert "REPLACEMENT READ" in r.stdout
