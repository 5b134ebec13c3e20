"""A start of the framework that finds a directory of the installed package
missing, through zeqkitrte.api in a fresh interpreter.

The framework's own fatal report of the missing directory is printed, and
the start fails with the configuration's coded failure: GetLcFailure()
names that code and its text, the code's report line is printed and the
result banner names the coded failure (not the report line as a failure of
its own, which would hide the code). The program makes the directory look
missing to the directory check alone (the package stays importable)."""
import concurrent.futures

import pytest

from conftest import SAY, run_py

PROGRAM = r"""
import os, sys
import zeqkitrte.api as zk
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
""" + SAY + r"""
text = lambda tid: _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))
missing = text("eFwConfig_TID_001")
if @BELOW@:
    missing = os.path.join(missing, text("eFwConfig_TID_002"))
real = os.path.isdir
os.path.isdir = lambda p: False if os.path.normpath(str(p)).endswith(os.path.normpath(missing)) else real(p)
say("started", zk.StartZeqFW())
say("free", zk.IsLcFailureFree())
f = zk.GetLcFailure()
say("code", f is not None and f.errorCode == EC.FE_LCSF_089.toSInt)
say("message", f is not None and f.errorMessage == text("eLogMsg_LcDepManager_TID_002"))
say("report code", EC.@REPORT@.toSInt)
say("failure code", EC.FE_LCSF_089.toSInt)
say("failure text", text("eLogMsg_LcDepManager_TID_002"))
"""

# (the directory made missing: the core directory or the configuration
# directory below it, the code of the framework's report of it)
CASES = [(False, "FE_00903"), (True, "FE_00904")]


@pytest.fixture(scope="module")
def runs():
    def one(case):
        below, report = case
        r = run_py(PROGRAM.replace("@BELOW@", repr(below)).replace("@REPORT@", report), timeout=60)
        return case, (r.returncode, r.stdout.splitlines(), r.stdout + r.stderr)

    with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
        return dict(pool.map(one, CASES))


@pytest.mark.parametrize("case", CASES, ids=["core", "config"])
def test_a_missing_directory_fails_the_start_with_the_configurations_code(runs, case):
    rc, lines, out = runs[case]
    assert rc == 0 and "started False" in lines and "free False" in lines, out[-4000:]
    assert "code True" in lines and "message True" in lines, out[-4000:]
    told = {key: l[len(key) + 1:] for l in lines for key in ("report code", "failure code", "failure text")
            if l.startswith(key + " ")}
    report, code, ftext = told["report code"], told["failure code"], told["failure text"]
    # the framework's report of the missing directory, printed once
    assert len([l for l in out.splitlines() if f"FTL({report})" in l]) == 1, out[-4000:]
    # the coded failure's own report line, and the banner names it
    assert f"Fatal error occurred, error code: {code}." in out, out[-4000:]
    banner = out.split("Framework lifecycle result: FAILED", 1)[1].split("-" * 80, 1)[0]
    assert f"LcSetupFailure({code}): {ftext}" in banner, out[-4000:]
    assert "MainThread:" not in banner, out[-4000:]
