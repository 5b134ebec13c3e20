"""A fatal error logged by a plain thread of the application (no framework
task) around the framework's run, through zeqkitrte.api in a fresh
interpreter.

Once the framework has been asked to stop, such a LogFatal is not lost
(printed, or named by the banner) and the run fails by it: the result banner says FAILED and names it, and the
failure queries tell the same (IsLcFailureFree() False, GetLcFailure()
with its message). Before the start it is printed and the run's result
stays as it was. After the join it is printed and the queries say failed
by it, with no second result banner. The stop-time case runs several times
side by side: the thread meets the stop at different steps."""
import concurrent.futures

import pytest

from conftest import SAY, run_py

PROGRAM = r"""
import sys, threading
import zeqkitrte.api as zk
WHEN = @WHEN@
""" + SAY + r"""
def plain():
    th = threading.Thread(target=lambda: zk.LogFatal("fatal of a plain thread"), name="Plain")
    th.start()
    th.join(20)
    say("plain ended", not th.is_alive())
if WHEN == "before":
    plain()
assert zk.StartZeqFW()
say("stopped", zk.StopZeqFW())
if WHEN == "stopping":
    plain()
say("joined", zk.JoinZeqFW())
if WHEN == "after":
    plain()
say("failure free", zk.IsLcFailureFree())
failure = zk.GetLcFailure()
say("failure", None if failure is None else failure.errorMessage)
"""

# (when the plain thread logs, the queries say failed by it, the banner says failed by it)
CASES = [("stopping", i, True, True) for i in range(6)] + [("before", 0, False, False), ("after", 0, True, False)]


@pytest.fixture(scope="module")
def runs():
    def one(case):
        r = run_py(PROGRAM.replace("@WHEN@", repr(case[0])), timeout=60)
        return case, (r.returncode, r.stdout, r.stdout + r.stderr)

    with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
        return dict(pool.map(one, CASES))


@pytest.mark.parametrize("case", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_a_plain_threads_fatal_error_is_told_alike_by_the_banner_and_the_queries(runs, case):
    rc, stdout, out = runs[case]
    lines = stdout.splitlines()
    assert rc == 0 and "plain ended True" in lines and "joined True" in lines, out[-4000:]
    # printed once at most, besides the banner's and the failure's mention
    # of it (a failure the lifecycle recorded for the thread is named by
    # the banner alone); never lost
    printed = [l for l in out.splitlines() if "fatal of a plain thread" in l and "FTL" in l
               and not l.startswith(("-----", "failure "))]
    failed, banner_failed = case[2], case[3]
    assert len(printed) == 1 if not banner_failed else len(printed) <= 1, out[-4000:]
    assert ("Framework lifecycle result: FAILED" in out) == banner_failed, out[-4000:]
    assert out.count("Framework lifecycle result:") <= 1, out[-4000:]
    assert ("failure free " + str(not failed)) in lines, out[-4000:]
    told = [l for l in lines if l.startswith("failure ") and not l.startswith("failure free")]
    if failed:
        assert len(told) == 1 and told[0].endswith("fatal of a plain thread"), out[-4000:]
    else:
        assert told == ["failure None"], out[-4000:]
    if banner_failed:
        banner = out.split("Framework lifecycle result: FAILED", 1)[1].split("-" * 80, 1)[0]
        assert "fatal of a plain thread" in banner, out[-4000:]
