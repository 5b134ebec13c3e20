"""A task's monitor record, its dynamic part, its cease record and the
record's copies of the task's emblem and execution sheet are made on the
task's own thread as it starts. They share one allocation block size, so a
thread that makes them takes one page of the allocator for all of them
instead of one page per object size. Seen from Python: objects of these
kinds made one after another on a fresh thread lie together in the same
64 KiB page, at distances that are whole blocks. Each case runs in a fresh
interpreter; what the objects answer stays as before."""
import pytest

from conftest import run_py

SCENARIO = r"""
import gc, sys, threading
R = "zeqkitrte._vexa._rfw.fwssys.fwcore."
import importlib
lt = importlib.import_module(R + "lc.lcmn.lifemontlb")
_TaskEmblem = importlib.import_module(R + "ipc.tsk.taskemblem")._TaskEmblem
_TaskXSheet = importlib.import_module(R + "ipc.tsk.taskxsheet")._TaskXSheet
_ETaskType = importlib.import_module(R + "ipc.tsk.tasktools")._ETaskType
_Mutex = importlib.import_module(R + "ipc.ipcp.lockres")._Mutex
KINDS = KINDS_
BLOCK, PAGE = 128, 1 << 16

emblem = _TaskEmblem(taskName_="worker", taskID_=11, threadUID_=7, taskType_=_ETaskType.eCoreTask)
sheet = _TaskXSheet()
made = {}

def make():
    for k in range(24):
        st = lt._LcStaticTLB(emblem, sheet, False)
        objs = {"emblem copy": st.taskEmblem, "sheet copy": st.xCard, "dynamic record": lt._LcDynamicTLB(st),
                "cease record": lt._LcCeaseTLB(st, _Mutex(), False)}
        for kind in KINDS:
            made.setdefault(kind, []).append(objs[kind])
        made.setdefault("keep", []).append((st, objs))

t = threading.Thread(target=make)
t.start()
t.join(60)
assert not t.is_alive()
pages = {}
for kind in KINDS:
    for o in made[kind]:
        pages.setdefault(id(o) // PAGE, []).append((id(o), kind))
shared = [p for p in pages.values() if len({kind for _, kind in p}) == len(KINDS)]
print("pages", len(pages), "shared by every kind", len(shared))
assert shared, sorted((k, sorted({kind for _, kind in p})) for k, p in pages.items())
for p in shared:
    at = sorted(a for a, _ in p)
    assert all((b - at[0]) % BLOCK == 0 for b in at), [b - at[0] for b in at]
# the objects work as before and go away with their owners
d = made["dynamic record"][0] if "dynamic record" in made else None
if d is not None:
    # no monitor is registered here: the record takes no report
    assert d._UpdateDynTLB(euRNumber_=3) is None and d.xrNumber is None and d.taskStatus is None
if "emblem copy" in made:
    c = made["emblem copy"][0]
    assert c.dtaskName == "worker" and c.dtaskUID == 11 and c is not emblem
    assert sys.getsizeof(c) == sys.getsizeof(emblem)
made.clear()
gc.collect()
print("OK")
"""

CASES = [
    pytest.param(["dynamic record", "emblem copy"], id="dynamic-emblem"),
    pytest.param(["dynamic record", "sheet copy"], id="dynamic-sheet"),
    pytest.param(["emblem copy", "sheet copy"], id="emblem-sheet"),
    pytest.param(["cease record", "emblem copy", "sheet copy"], id="cease-emblem-sheet"),
]


@pytest.mark.parametrize("kinds", CASES)
def test_records_and_copies_share_one_block_size(kinds):
    r = run_py(SCENARIO.replace("KINDS_", repr(kinds)), timeout=120)
    assert r.returncode == 0 and "OK" in r.stdout, r.stdout[-3000:] + r.stderr[-3000:]
