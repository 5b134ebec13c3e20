"""A keyboard interrupt that cuts short the program's own stop request: the
request is not counted as made, so the next stop request makes it and the
join ends the framework cleanly within its bound. Through zeqkitrte.api in
a fresh interpreter; the interrupt is raised by the monitor's shutdown
switch the first time a stop reaches it."""
import pytest

from conftest import run_py

PROGRAM = r"""
import time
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
    if CUT and not hits:
        hits.append(1)
        raise KeyboardInterrupt
    return real(self, *a, **k)
_LcMonitorImpl._EnableCoordinatedShutdown = once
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
