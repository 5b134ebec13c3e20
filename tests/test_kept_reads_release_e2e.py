"""What a task's send reads from a framework class attribute (the task
manager the framework installs) is not kept past the read by the send's
own reads: once the class holds something else, only the message header's
snapshot of the manager (one record per manager installed) still holds the
object it held before. Through zeqkitrte.api in a fresh interpreter.

Every wait is bounded; a hang fails the scenario by its time-out."""
import json

from conftest import run_py
from test_send_path_e2e import run

# A stand-in that forwards to the installed manager is put in its place for
# a round of sends, then the manager is put back: no read of the send holds the stand-in.
RELEASED = r"""
    import gc
    from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager as TM
    real = TM.__dict__["_theTMgrImpl"]
    class StandIn:
        def __getattr__(self, name):
            return getattr(real, name)
    r = Receiver("Receiver")
    s = Sender("Sender", 1, r, 5)
    start(r, s)
    stand_in = StandIn()
    TM._theTMgrImpl = stand_in
    try:
        s.go.set()
        OUT["answers"] = s.ok if s.done.wait(BOUND) else None
        OUT["all"] = wait_for(lambda: r.count() == 5, BOUND)
    finally:
        TM._theTMgrImpl = real
    gc.collect()
    # held now by the name here and by the message header's snapshot of
    # the manager (one record per manager installed, by its design) only
    OUT["holders"] = sys.getrefcount(stand_in) - 1
    end(s, r)
"""


def test_a_replaced_task_manager_is_not_held_by_the_sends_once_the_class_holds_another():
    out = run(RELEASED)
    assert out["answers"] == 5 and out["all"] is True, out
    assert out["holders"] <= 2, out


# Readers that meet a newly installed manager at the same moment: whichever of
# them records it, the manager ends up held by one record at most. Worker
# threads kept across the rounds read together after each installation.
CONCURRENT_FIRST_READS = r"""
import json, sys, threading
import zeqkitrte.api
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager as TM
import _rfw.fwssys.fwmsg.msg.coremessagehdr
from _rfw.fwssys.fwcore.lc.lifemgr import _LcManager as LM
class StandIn:
    def _GetCurTask(self, *a, **k):
        return None
    def _GetTask(self, *a, **k):
        return None
lm = LM.__new__(LM)
N, ROUNDS, BOUND = 8, 400, 30.0
start, done = threading.Barrier(N + 1, timeout=BOUND), threading.Barrier(N + 1, timeout=BOUND)
answers, stop = set(), [False]
def reader():
    while True:
        start.wait()
        if stop[0]:
            return
        for _ in range(3):
            answers.add(LM._GetCurXTask(lm))
        done.wait()
workers = [threading.Thread(target=reader, daemon=True) for _ in range(N)]
for w in workers:
    w.start()
real = TM.__dict__["_theTMgrImpl"]
records = {}
try:
    for _ in range(ROUNDS):
        s = StandIn()
        TM._theTMgrImpl = s
        start.wait()
        done.wait()
        # held by the name here, the argument and the class's dictionary beside the records
        n = sys.getrefcount(s) - 3
        records[n] = records.get(n, 0) + 1
finally:
    TM._theTMgrImpl = real
    stop[0] = True
    start.wait()
for w in workers:
    w.join(BOUND)
print("OUT=" + json.dumps({"records": sorted(records.items()), "answers": [repr(a) for a in answers],
                           "ended": not any(w.is_alive() for w in workers)}))
"""


def test_concurrent_first_reads_of_a_new_task_manager_keep_one_record_of_it():
    r = run_py(CONCURRENT_FIRST_READS, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    assert out["ended"] and out["answers"] == ["(None, None)"], out
    assert all(n <= 1 for n, _ in out["records"]), out
