"""The per-line logging paths under concurrency: the level filter read while
the configuration changes, the hand-over to a log manager installed and
removed while threads log, and the native tables the logging modules share."""
import threading

import pytest

from conftest import run_py

import _rfw.fwssys.fwcore.logging.alogadmin as alogadmin
import _rfw.fwssys.fwcore.logging.logconsts as lc
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfw.fwtdb.coretdbengine as tdb
from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel as LL, _ELogType as LT
from test_logging import configure, fresh_state  # noqa: F401  (autouse: fresh state, no log manager)

THREADS = 8


def run_threads(work, n=THREADS):
    barrier = threading.Barrier(n)
    errors = []

    def body(k):
        try:
            barrier.wait(timeout=30)
            work(k)
        except BaseException as e:  # reported below
            errors.append(e)
    ts = [threading.Thread(target=body, args=(k,)) for k in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in ts), "a logging thread hangs"
    assert errors == []


@pytest.mark.parametrize("name", ["_CAPI"])
@pytest.mark.parametrize("module", [lc, vp, tdb])
def test_native_tables_are_published(module, name):
    cap = getattr(module, name)
    assert type(cap).__name__ == "PyCapsule"


def test_log_functions_are_plain_module_functions():
    # The per-line functions carry their module like the module's own table.
    for f in (lp._LogInfo, lp._XLogErrorEC, vp._LogInfo, vp._VPrint, tdb._CoreTDbEngine.GetText):
        assert type(f).__name__ == "builtin_function_or_method"
    assert lp._LogInfo.__self__ is lp and vp._VPrint.__self__ is vp


@pytest.mark.parametrize("call,kind", [
    (lambda: lp._LogInfo(), "missing"),
    (lambda: lp._LogInfo("a", "b"), "at most"),
    (lambda: lp._LogInfo(msg="a"), "unexpected keyword"),
    (lambda: lp._XLogErrorEC(1, msg_="m", errCode_=2), "multiple values"),
    (lambda: vp._VPrint(LT.INF, "m"), "missing"),
])
def test_argument_errors(call, kind):
    with pytest.raises(TypeError, match=kind):
        call()


def test_keyword_arguments_reach_the_direct_path(capsys):
    lp._LogInfo(msg_="by keyword")
    lp._XLogErrorEC(errCode_=1, msg_="err", bECSM_=False)
    vp._VPrint(logType_=LT.WNG, msg_="vp", errCode_=None, bForce_=True)
    out = capsys.readouterr().out
    assert "[INF] by keyword" in out and "[XERR(1)] err" in out and "[WNG] vp" in out


def test_filter_follows_concurrent_configuration_changes():
    code = r"""
import io, sys, threading
import _rfw.fwssys.fwcore.logging.logport as lp
from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel as LL, _LogConfig
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI
buf = io.StringIO(); sys.stdout = buf
stop = threading.Event()
def flip():
    i = 0
    while not stop.is_set():
        lvl = LL.eTrace if i % 2 else LL.eError
        _LogConfig._DepInjection(DI.eInject, bRelMode_=False, eLogLevel_=lvl, eUserLogLevel_=lvl)
        i += 1
def work(k):
    for i in range(2000):
        lp._LogInfo("t%d-%d" % (k, i))
        lp._LogErrorEC(-6315, "e%d-%d" % (k, i))
f = threading.Thread(target=flip); f.start()
ts = [threading.Thread(target=work, args=(k,)) for k in range(8)]
[t.start() for t in ts]; [t.join(120) for t in ts]
stop.set(); f.join(30)
sys.stdout = sys.__stdout__
lines = buf.getvalue().splitlines()
infos = [l for l in lines if "[INF]" in l]
errors = [l for l in lines if "[ERR(-6315)]" in l]
assert len(errors) == 16000, len(errors)       # errors pass both levels
assert 0 <= len(infos) <= 16000
assert all(l.count("[") >= 2 for l in lines)   # whole lines only
print("ok")
"""
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


class _Counting(alogadmin._AbsLogAdmin):
    __slots__ = ("n", "lock")

    def __init__(self):
        self.n = 0
        self.lock = threading.Lock()

    def _AddLog(self, logType_, **kw):
        with self.lock:
            self.n += 1


def test_manager_installed_and_removed_while_threads_log(capsys):
    mgr = _Counting()
    per_thread = 1000

    def work(k):
        for i in range(per_thread):
            if k == 0 and i % 10 == 0:
                alogadmin._AbsLogAdmin._sgltn = mgr if (i // 10) % 2 == 0 else None
            lp._LogInfo("m")
    run_threads(work)
    printed = [x for x in capsys.readouterr().out.splitlines() if x.endswith("[INF] m")]
    assert mgr.n + len(printed) == THREADS * per_thread


def test_filtered_and_printed_lines_from_many_threads(capsys):
    configure(level=LL.eWarning, user_level=LL.eWarning)

    def work(k):
        for i in range(500):
            lp._LogInfo("filtered")
            lp._XLogDebug("filtered")
            lp._LogWarning("w%d" % k)
    run_threads(work)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == THREADS * 500 and not any("filtered" in x for x in out)
    inst = vp._VLoggingImpl._GetInstance()
    assert inst._counter[LT.WNG._absValue] == THREADS * 500
