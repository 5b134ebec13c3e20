"""A keyboard interrupt that arrives while the interpreter's exit requests
the framework's stop: the exit still stops the framework, joins it within
its bound and the interpreter ends. Through zeqkitrte.api in a fresh
interpreter; the interrupt is raised by the monitor's shutdown switch the
first time the exit's stop reaches it."""
import pytest

from conftest import INTERRUPTED_STOP, run_py

PROGRAM = INTERRUPTED_STOP + r"""
print("main ends", flush=True)
"""


@pytest.mark.parametrize("where", ["none", "stop"])
def test_exit_stops_the_framework_over_an_interrupt(where):
    # bounded: the join's bound is 5 s; a process that hangs fails here
    r = run_py(f"CUT = {where == 'stop'!r}\n" + PROGRAM, timeout=60)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert "main ends" in out, out
    assert "Framework lifecycle result: FAILED" not in out, out
