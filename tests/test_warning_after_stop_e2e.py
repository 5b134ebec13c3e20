"""A framework warning (the logging interface's plain _LogWarning) once the
framework has stopped and its log manager is gone, through zeqkitrte.api in
a fresh interpreter, in the default release mode.

With a framework log level that lets warnings through, the warning is
printed after the framework's join as it is while the framework runs: it
does not vanish with the log manager. Before a start (no framework has run)
it is held back as before. At the default framework log level, which lets
no framework warning through, none is printed at any point."""
import pytest

from conftest import SAY, run_py

PROGRAM = r"""
import sys
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.logging import logport
""" + SAY + r"""
logport._LogWarning("warning before the start")
assert zk.StartZeqFW(*@OPTIONS@)
logport._LogWarning("warning while running")
say("stopped", zk.StopZeqFW(), "joined", zk.JoinZeqFW())
logport._LogWarning("warning after the join")
say("END")
"""

# (start options, the warnings printed)
CASES = [
    (["--fw-log-level warning"], ["while running", "after the join"]),
    ([], []),
]


@pytest.mark.parametrize("options,printed", CASES, ids=["fw_level_warning", "default_level"])
def test_a_warning_after_the_framework_stopped_is_printed_as_while_it_runs(options, printed):
    r = run_py(PROGRAM.replace("@OPTIONS@", repr(options)), timeout=60)
    out = r.stdout + r.stderr
    assert r.returncode == 0 and "stopped True joined True" in r.stdout and "END" in r.stdout, out[-4000:]
    shown = [w for w in ("before the start", "while running", "after the join")
             if any(l.endswith("] warning " + w + "\x1b[0m") or l.endswith("] warning " + w)
                    for l in out.splitlines())]
    assert shown == printed, out[-4000:]
