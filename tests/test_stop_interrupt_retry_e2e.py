"""A keyboard interrupt that cuts short the program's own stop request: the
request is not counted as made, so the next stop request makes it and the
join ends the framework cleanly within its bound. Through zeqkitrte.api in
a fresh interpreter; the interrupt is raised by the monitor's shutdown
switch the first time a stop reaches it."""
import pytest

from conftest import INTERRUPTED_STOP, run_py

PROGRAM = INTERRUPTED_STOP + r"""
try:
    zk.StopZeqFW()
except KeyboardInterrupt:
    print("first stop interrupted", flush=True)
print("second stop", zk.StopZeqFW(), flush=True)
t0 = time.monotonic()
print("joined", zk.JoinZeqFW(), flush=True)
print("join took %.1f" % (time.monotonic() - t0), flush=True)
"""


@pytest.mark.parametrize("cut", [False, True])
def test_a_stop_cut_short_is_made_by_the_next(cut):
    # bounded: the join's bound is 5 s; a process that hangs fails here
    r = run_py(f"CUT = {cut!r}\n" + PROGRAM, timeout=60)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert ("first stop interrupted" in out) == cut, out
    assert "second stop True" in out, out
    assert "joined True" in out, out
    assert "Framework lifecycle result: FAILED" not in out, out
