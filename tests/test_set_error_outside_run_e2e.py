"""A task error set through zeqkitrte.api while the framework does not run
(before StartZeqFW, after JoinZeqFW), in a fresh interpreter: there is no
task to hold it, so nothing is recorded and the run's result is untouched,
but the error is never dropped unseen. Each one is printed once at the
default log level, in the form a logged task-level error (or fatal error)
takes then."""
import json
import re
import textwrap

import pytest

from conftest import run_py

# the setter, its arguments, the line it prints (without time stamp)
SETTERS = [
    ("SetCurTaskError", ("{p} user error",), "[XERR] {p} user error"),
    ("SetCurTaskErrorEC", ("{p} user error with code", 4711), "[XERR(4711)] {p} user error with code"),
    ("SetCurTaskFatalError", ("{p} fatal error",), "[XFTL] {p} fatal error"),
    ("SetCurTaskFatalErrorEC", ("{p} fatal error with code", 4712), "[XFTL(4712)] {p} fatal error with code"),
]

SCRIPT = r'''
import json
import zeqkitrte.api as zk
SETTERS = json.loads({setters!r})
OUT = {{}}
def set_all(p):
    res = []
    for name, args, _ in SETTERS:
        args = [a.format(p=p) if isinstance(a, str) else a for a in args]
        res.append(getattr(zk, name)(*args))
    return res
def state():
    return [zk.IsCurTaskErrorFree(), zk.IsCurTaskFatalErrorFree(), zk.GetCurTaskError() is None]
if {phase!r} == "before":
    OUT["set"] = set_all("before")
    OUT["state"] = state()
    OUT["run"] = [zk.StartZeqFW("--suppress-start-preamble"), zk.StopZeqFW(), zk.JoinZeqFW(), zk.IsLcFailureFree()]
else:
    OUT["run"] = [zk.StartZeqFW("--suppress-start-preamble"), zk.StopZeqFW(), zk.JoinZeqFW(), zk.IsLcFailureFree()]
    OUT["set"] = set_all("after")
    OUT["state"] = state()
    OUT["failureFree"] = zk.IsLcFailureFree()
print("OUT=" + json.dumps(OUT))
'''

STAMP = re.compile(r"\x1b\[[0-9;]*m|\[\d\d:\d\d:\d\d\.\d+\]")


@pytest.mark.parametrize("phase", ["before", "after"])
def test_set_error_outside_a_run_is_printed_once_and_recorded_nowhere(phase):
    r = run_py(textwrap.dedent(SCRIPT.format(setters=json.dumps(SETTERS), phase=phase)), timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    printed = [STAMP.sub("", ln).strip() for ln in r.stdout.splitlines()]
    for _, _, line in SETTERS:
        assert printed.count(line.format(p=phase)) == 1, r.stdout
    # nothing recorded: no current error, the run (before or after) is not failed by it
    assert out["set"] == [None] * 4 and out["state"] == [True, True, True]
    assert out["run"] == [True, True, True, True]
    assert out.get("failureFree", True) is True
    assert "XFTL" not in r.stderr and "Traceback" not in r.stdout + r.stderr, r.stdout + r.stderr
