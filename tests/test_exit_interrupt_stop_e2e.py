"""A keyboard interrupt that arrives while the interpreter's exit requests
the framework's stop: the exit still stops the framework, joins it within
its bound and the interpreter ends. Through zeqkitrte.api in a fresh
interpreter; the interrupt is raised by the monitor's shutdown switch the
first time the exit's stop reaches it."""
import pytest

from conftest import run_py

PROGRAM = r"""
import sys, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.lc.lifemgr import _LcManager
from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl
E = zk.EExecutionCmdID
_LcManager._LcManager__FW_WAIT_LIMIT_SEC = 5.0
class Busy(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig(); cfg.aliasName = "Busy"; cfg.runPhaseFrequencyMS = 5
        super().__init__(taskConfig_=cfg)
    def RunXTask(self, *a, **k):
        return E.CONTINUE
assert zk.StartZeqFW()
t = Busy(); assert t.Start()
time.sleep(0.3)
real, hits = _LcMonitorImpl._EnableCoordinatedShutdown, []
def once(self, *a, **k):
    if WHERE == "stop" and not hits:
        hits.append(1)
        raise KeyboardInterrupt
    return real(self, *a, **k)
_LcMonitorImpl._EnableCoordinatedShutdown = once
print("main ends", flush=True)
"""


@pytest.mark.parametrize("where", ["none", "stop"])
def test_exit_stops_the_framework_over_an_interrupt(where):
    # bounded: the join's bound is 5 s; a process that hangs fails here
    r = run_py(f"WHERE = {where!r}\n" + PROGRAM, timeout=60)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert "main ends" in out, out
    assert "Framework lifecycle result: FAILED" not in out, out
