"""Ctrl-C during the framework's set-up, through zeqkitrte.api in a fresh
interpreter: the set-up's scope switch meets the interrupt on the start
call's thread. The set-up failure is reported and recorded as before, and
the interrupt still reaches the caller of StartZeqFW (it is never turned
into a plain refused start); no framework thread is left behind."""
import json
import textwrap

from conftest import db_text, run_py

PRELUDE = r'''
import json, threading, time
import zeqkitrte.api as zk
OUT = {}
'''


def test_ctrl_c_in_the_set_up_reaches_the_start_caller():
    r = run_py(PRELUDE + textwrap.dedent(r'''
    from _rfw.fwssys.fwcore.logging.logconsts import _LogConfig
    orig = _LogConfig._DepInjection
    def interrupted(*args, **kwargs):
        # the logging configuration of the first scope step, as Ctrl-C would meet it
        if "bRelMode_" in kwargs:
            raise KeyboardInterrupt
        return orig(*args, **kwargs)
    _LogConfig._DepInjection = staticmethod(interrupted)
    try:
        OUT["start"] = zk.StartZeqFW("--suppress-start-preamble")
    except KeyboardInterrupt:
        OUT["start"] = "KeyboardInterrupt"
    _LogConfig._DepInjection = orig
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and threading.active_count() > 1:
        time.sleep(0.02)
    OUT["left"] = sorted(t.name for t in threading.enumerate() if t is not threading.main_thread())
    OUT["after"] = [zk.IsFwAvailable(), zk.StopZeqFW(), zk.JoinZeqFW(), zk.IsLcFailureFree()]
    print("OUT=" + json.dumps(OUT))
    '''))
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    # reported at the default level, before the interrupt reaches the caller
    assert db_text("eLogMsg_LcDepManager_TID_004", "") in r.stdout and "KeyboardInterrupt" in r.stdout, r.stdout
    assert out == {"start": "KeyboardInterrupt", "left": [], "after": [False, False, False, False]}
