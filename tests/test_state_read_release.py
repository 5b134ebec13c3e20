"""What a read of a task status holder's state from another thread leaves
behind: nothing. Once the holder and its task are dropped, the task is
collected (and its finaliser runs), whichever thread read the state and
whether that thread still runs; at interpreter exit the task's finaliser
runs too. Each case runs in a fresh interpreter; every wait is bounded."""
import subprocess
import sys
import textwrap

import pytest

from conftest import PKG_DIR

PRELUDE = textwrap.dedent(r"""
    import gc, sys, threading, weakref
    import _rfw.fwssys.fwcore.ipc.tsk.taskstatus as ts
    from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex

    TS = ts._TaskStatus

    class Emblem:
        isEnclosingPyThread = False
        def _UpdateRuntimeIDs(self, threadUID_=None, threadNID_=None):
            pass

    class Thread:
        native_id = 4711
        def is_alive(self):
            return True

    class Task:
        def __init__(self):
            self.dHThrd = Thread()
            self.isEnclosingPyThread = False
            self.dxUnit = None
            self.taskEmblem = Emblem()
        def __del__(self):
            print("FINALISED", flush=True)

    def read(h):
        return [h._GetStateID().name, h.isRunning, h.ToString()]

    task = Task()
    h = TS(task, _Mutex(), TS._EState.eRunning)
    gone = weakref.ref(task)
""")

CASES = {
    # read by a thread that has ended before the holder is dropped
    "ended reader": r"""
        got = []
        th = threading.Thread(target=lambda: got.extend(read(h)))
        th.start()
        th.join(10)
        assert not th.is_alive() and got == ["eRunning", True, "Running"], got
        del task, h
        gc.collect()
        print("COLLECTED" if gone() is None else "KEPT", flush=True)
    """,
    # read by a thread that still runs (blocked on an event) when it is dropped
    "running reader": r"""
        got, done, stop = [], threading.Event(), threading.Event()
        def reader():
            got.extend(read(h))
            done.set()
            stop.wait(10)
        th = threading.Thread(target=reader)
        th.start()
        assert done.wait(10) and got == ["eRunning", True, "Running"], got
        del task, h
        gc.collect()
        print("COLLECTED" if gone() is None else "KEPT", flush=True)
        stop.set()
        th.join(10)
    """,
    # read by a thread that has ended; the holder then holds another task
    "replaced task": r"""
        got = []
        th = threading.Thread(target=lambda: got.extend(read(h)))
        th.start()
        th.join(10)
        assert got == ["eRunning", True, "Running"], got
        other = object()
        TS.__init__(h, other, _Mutex(), TS._EState.eRunning)
        assert h._TaskStatus__t is other
        del task
        gc.collect()
        print("COLLECTED" if gone() is None else "KEPT", flush=True)
    """,
    # read by a thread that has ended; the holder is dropped only at exit
    "at exit": r"""
        got = []
        th = threading.Thread(target=lambda: got.extend(read(h)))
        th.start()
        th.join(10)
        assert got == ["eRunning", True, "Running"], got
        print("COLLECTED", flush=True)
    """,
}


@pytest.mark.parametrize("case", list(CASES))
def test_dropped_holder_leaves_its_task_collectable(case):
    r = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(CASES[case])],
                       capture_output=True, text=True, timeout=60,
                       env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.split()
    assert "COLLECTED" in lines, r.stdout + r.stderr
    assert lines.count("FINALISED") == 1, r.stdout + r.stderr
