"""A sending thread's copy of a dispatch registry's table never keeps the
registry alive: once the last reference is dropped (with or without its
clean-up), the registry is freed, whichever thread read it last and whether
that thread has ended or still runs. Each case in a fresh interpreter."""
import pytest

from conftest import run_py

SCENARIO = r"""
import gc, importlib, threading, weakref
m = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwmsg.disp.dispdirectory")
BOUND = 20.0

class Sub(m._DispatchRegistry):
    pass  # a Python subclass takes a weak reference

READER, CLEANUP = {reader!r}, {cleanup!r}
reg = Sub(True)
first = reg._GetAllDispatchTargets(None)
wr = weakref.ref(reg)
read, release = threading.Event(), threading.Event()
def on_thread():
    r = wr()
    r._GetAllDispatchTargets(None)
    del r
    read.set()
    release.wait(BOUND)

t = None
if READER == "main":
    again = reg._GetAllDispatchTargets(None)  # the main thread's copy
    assert again is first, (again, first)
else:
    t = threading.Thread(target=on_thread)
    t.start()
    assert read.wait(BOUND), "the reading thread hangs"
    if READER == "ended":
        release.set(); t.join(BOUND)
        assert not t.is_alive(), "the reading thread does not end"
if CLEANUP:
    reg._CleanUp()
del reg
for _ in range(3):
    gc.collect()
freed = wr() is None
release.set()
if t is not None:
    t.join(BOUND)
    assert not t.is_alive(), "the reading thread does not end"
print("FREED", freed)
"""


@pytest.mark.parametrize("cleanup", [False, True], ids=["dropped", "cleaned-up"])
@pytest.mark.parametrize("reader", ["main", "ended", "live"])
def test_registry_freed_after_read(reader, cleanup):
    r = run_py(SCENARIO.format(reader=reader, cleanup=cleanup), timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "FREED True" in r.stdout, r.stdout + r.stderr
