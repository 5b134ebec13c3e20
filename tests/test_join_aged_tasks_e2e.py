"""Joins of many stopped tasks, through zeqkitrte.api in a fresh interpreter.

The lifecycle monitor cleans up a user task some cycles after its run ended
(its aging), on the monitor's own thread. With many tasks stopped at once the
joins of the last ones meet that clean-up: a join must then count the task as
ended. It neither fails the lifecycle, nor raises, nor answers False, nor
logs an error line.

Each case repeats rounds of start, stop and join within a bounded time."""
import pytest

from conftest import SAY, TASK_KINDS, run_py

TASKS = 1000
BUDGET_S = 12.0

PROGRAM = '''
import sys, time
import zeqkitrte.api as zk
''' + SAY + TASK_KINDS + '''
KIND, TIMEOUT, N, BUDGET = sys.argv[1], eval(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
assert zk.StartZeqFW() is True
end = time.monotonic() + BUDGET
rounds, joins, wrong = 0, 0, []
while time.monotonic() < end and not wrong and zk.IsLcFailureFree():
    tasks = [make_task(KIND, f"Idle{rounds}_{k}", lambda: zk.EExecutionCmdID.CONTINUE) for k in range(N)]
    for t in tasks:
        assert t.Start()
    limit = time.monotonic() + 60
    while not all(t.isRunning for t in tasks):
        assert time.monotonic() < limit, "the tasks did not all run within 60 s"
        time.sleep(0.01)
    for t in tasks:
        t.Stop()
    for t in tasks:
        try:
            r = t.Join(TIMEOUT) if TIMEOUT is not None else t.Join()
        except Exception as e:
            r = repr(e)
        joins += 1
        if r is not True:
            wrong.append(r)
    rounds += 1
say("FAILUREFREE", zk.IsLcFailureFree())
say("ROUNDS", rounds, "JOINS", joins, "WRONG", len(wrong), repr(wrong[:3]))
zk.StopZeqFW()
zk.JoinZeqFW()
say("END", zk.IsLcFailureFree())
'''


@pytest.mark.parametrize("kind, timeout", [
    ("xtask", "10.0"),      # own host thread, a timed join
    ("xtask", "None"),      # an untimed join (its early end is an error line)
])
def test_joins_of_many_stopped_tasks_meet_their_aging_cleanly(kind, timeout, tmp_path):
    src = tmp_path / "joins.py"
    src.write_text(PROGRAM)
    code = f"import sys; sys.argv = ['joins.py', {kind!r}, {timeout!r}, '{TASKS}', '{BUDGET_S}']\n" + \
        f"exec(compile(open({str(src)!r}).read(), 'joins.py', 'exec'))"
    r = run_py(code, timeout=180)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out[-6000:]
    lines = out.splitlines()
    rounds = [ln for ln in lines if ln.startswith("ROUNDS")]
    assert rounds and int(rounds[-1].split()[1]) >= 1, out[-6000:]
    assert "FAILUREFREE True" in lines, out[-6000:]
    assert " WRONG 0 " in rounds[-1], out[-6000:]
    assert "END True" in lines, out[-6000:]
    bad = [ln for ln in lines if "[FTL" in ln or "[ERR" in ln or "Traceback" in ln]
    assert not bad, "\n".join(bad[:20])
