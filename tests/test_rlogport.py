"""The report port of the outside package: loads without the package's
modules, forwards to the logging, never raises, may be called from any
thread."""
import threading

import pytest

from conftest import run_py

import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfwpia.rlogport as rl
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC


def test_module_names_and_functions():
    assert rl.__name__ == "zeqkitrte._vexapia._rfwpia.rlogport"
    import zeqkitrte._vexapia._rfwpia.rlogport as full
    assert full is rl
    for name in ("_LogOEC", "_LogErrorEC", "_LogWarning"):
        assert callable(getattr(rl, name))


def test_loading_imports_nothing_of_the_package():
    r = run_py(
        "import sys\n"
        "before = set(sys.modules)\n"
        "import _rfwpia.rlogport\n"
        "new = sorted(m for m in set(sys.modules) - before if m.startswith(('zeqkitrte', '_rfw')))\n"
        "print(new)\n")
    assert r.returncode == 0, r.stderr
    loaded = eval(r.stdout.strip())
    assert all(m.endswith(("rlogport", "_rfwpia", "_vexapia")) or m == "zeqkitrte" for m in loaded), loaded


@pytest.mark.parametrize("fn,target,args,forwarded", [
    ("_LogOEC", (vp, "_LogOEC"), (True, EC.FE_00420), (True, EC.FE_00420)),
    ("_LogErrorEC", (lp, "_LogErrorEC"), (EC.UE_00111, "message"), (EC.UE_00111, "message")),
    ("_LogErrorEC", (lp, "_LogErrorEC"), (EC.UE_00111,), (EC.UE_00111, None)),
    ("_LogWarning", (lp, "_LogWarning"), ("careful",), ("careful",)),
])
def test_calls_are_forwarded(monkeypatch, fn, target, args, forwarded):
    got = []
    monkeypatch.setattr(target[0], target[1], lambda *a: got.append(a) or "ignored answer")
    assert getattr(rl, fn)(*args) is None
    assert got == [forwarded]


@pytest.mark.parametrize("error", [RuntimeError("boom"), SystemExit(3), ValueError("x")])
@pytest.mark.parametrize("fn,target,args", [
    ("_LogOEC", (vp, "_LogOEC"), (True, EC.FE_00421)),
    ("_LogErrorEC", (lp, "_LogErrorEC"), (EC.UE_00111, "m")),
    ("_LogWarning", (lp, "_LogWarning"), ("w",)),
])
def test_failures_of_the_logging_are_swallowed(monkeypatch, error, fn, target, args):
    def failing(*a):
        raise error
    monkeypatch.setattr(target[0], target[1], failing)
    assert getattr(rl, fn)(*args) is None


def test_keyboard_interrupt_is_let_through(monkeypatch):
    def interrupted(*a):
        raise KeyboardInterrupt
    monkeypatch.setattr(vp, "_LogOEC", interrupted)
    with pytest.raises(KeyboardInterrupt):
        rl._LogOEC(True, EC.FE_00420)


def test_exit_exception_of_the_direct_path_is_swallowed():
    # With the VSystemExit switch on, the fatal direct line raises the
    # framework's exit exception; the port still returns normally.
    r = run_py(
        "import _rfw.fwssys.fwcore.logging.vlogport as vp\n"
        "import _rfwpia.rlogport as rl\n"
        "from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC\n"
        "vp._SetVSystemExitStatus(True)\n"
        "try:\n"
        "    vp._LogOEC(True, EC.FE_00420)\n"
        "    print('no exit exception')\n"
        "except vp._VSystemExit:\n"
        "    print('direct path raises')\n"
        "print(rl._LogOEC(True, EC.FE_00421))\n")
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert "direct path raises" in out and out[-1] == "None"
    assert sum("error code: -10421." in line for line in out) == 1


def test_real_direct_report_prints_the_code(capsys):
    rl._LogOEC(True, EC.FE_00424)
    assert "-10424" in capsys.readouterr().out


def test_concurrent_reports(monkeypatch):
    got = []
    lock = threading.Lock()

    def record(bFatal_, errCode_):
        with lock:
            got.append(errCode_)
    monkeypatch.setattr(vp, "_LogOEC", record)
    barrier = threading.Barrier(8)

    def worker():
        barrier.wait()
        for _ in range(500):
            rl._LogOEC(True, EC.FE_00423)
    ts = [threading.Thread(target=worker) for _ in range(8)]
    [t.start() for t in ts]
    [t.join(60) for t in ts]
    assert len(got) == 4000 and set(got) == {EC.FE_00423}


def test_argument_binding():
    with pytest.raises(TypeError):
        rl._LogOEC(True)
    with pytest.raises(TypeError):
        rl._LogWarning()
    with pytest.raises(TypeError):
        rl._LogOEC(True, EC.FE_00420, unknown_=1)
