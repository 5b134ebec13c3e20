"""Errors that cyclic tasks log while other tasks cycle beside them, through
zeqkitrte.api in a fresh interpreter: each error is held by its task until
the task's next step takes it, exactly once, and a step without an error
goes on as before."""
from conftest import run_py

SCRIPT = r'''
import zeqkitrte.api as zk
S, C = zk.EExecutionCmdID.STOP, zk.EExecutionCmdID.CONTINUE
TASKS, CYCLES = 4, 40

class Logging(zk.XTask):
    def __init__(self, alias, logs):
        cfg = zk.XTaskConfig()
        cfg.aliasName = alias
        cfg.runPhaseFrequencyMS = 1
        super().__init__(taskConfig_=cfg)
        self.logs, self.n, self.held = logs, 0, []
    def RunXTask(self, *a, **k):
        self.n += 1
        before = (self.isErrorFree, self.currentError is None)
        if self.logs:
            zk.LogError(f"cycle error {self.n} of {self.aliasName}")
            self.held.append((before, (self.isErrorFree, self.currentError is not None)))
        else:
            self.held.append((before, None))
        return S if self.n >= CYCLES else C

print(f"started {zk.StartZeqFW()}", flush=True)
ts = [Logging(f"Err{i}", True) for i in range(TASKS)] + [Logging("Quiet", False)]
print(f"starts {all(t.Start() for t in ts)}", flush=True)  # one write a line: tasks log beside it
print(f"joins {all(t.Join(30.0) for t in ts)}", flush=True)
for t in ts:
    wrong = [(i + 1, h) for i, h in enumerate(t.held)
             if h != (((True, True), (False, True)) if t.logs else ((True, True), None))]
    print(f"TASK {t.aliasName} cycles={t.n} wrong={wrong[:3]}", flush=True)
print(f"framework {zk.StopZeqFW()} {zk.JoinZeqFW()}", flush=True)
'''


def test_each_error_a_cycle_logs_is_held_until_the_next_step_takes_it():
    r = run_py(SCRIPT, timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0 and "starts True" in r.stdout and "joins True" in r.stdout, out
    assert "framework True True" in r.stdout, out
    tasks = [ln for ln in r.stdout.splitlines() if ln.startswith("TASK ")]
    assert sorted(tasks) == sorted([f"TASK Err{i} cycles=40 wrong=[]" for i in range(4)] +
                                   ["TASK Quiet cycles=40 wrong=[]"]), out
