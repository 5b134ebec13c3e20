"""The start-up policy: the flag enumeration, the policy's answers when valid,
invalid and cleaned up, and the two class-wide latches (default flag mask,
target scope). The latches live for the process, so every scenario runs in a
fresh interpreter."""
import pytest

from conftest import run_scenario

PRELUDE = """
import sys
from _rfw.fwssys.fwcore.config import corestartuppolicy as mod
from _rfw.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy as P
from _rfw.fwssys.fwcore.lc.lifedefines import _LcConfig, _ELcScope
from _rfw.fwssys.fwcore.logging import vlogport
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine
F = P._ESUPFlag
PASS = 4711
FATAL = []
_orig_fatal = vlogport._XLogFatalEC
def rec(errCode_, msg_=None, bECSM_=False):
    FATAL.append((EC(errCode_).name, msg_))
    return _orig_fatal(errCode_, msg_)
vlogport._XLogFatalEC = rec
def answers(p):
    return (p.isValid, p._isReleaseModeEnabled, p._isDevModeEnabled, p._lcTargetScope, p._zeqkitRootDir,
            p._ToString(), p.ToString())
INVALID = (False, False, False, None, None, None, '')
def latches():
    return (P._CoreStartupPolicy__SUP_BM, P._CoreStartupPolicy__SUP_TS)
"""


def scenario(code):
    return run_scenario(PRELUDE, code, timeout=120)


def test_module_flags_and_members():
    scenario("""
        assert sys._is_gil_enabled() is False
        assert [n for n in vars(mod) if not n.startswith('__')][-1] == '_CoreStartupPolicy'
        assert '_ESUPFlag' not in vars(mod) and F.__qualname__ == '_CoreStartupPolicy._ESUPFlag'
        assert [(m.name, m.value) for m in F] == [('ebfRM', 1024)] and F.ebfNone.value == 0
        assert F.ebfRM.compactName == 'RM' and F.ebfNone.compactName == 'None'
        assert F._IsRMSet(F.ebfRM) is True and F._IsRMSet(F.ebfNone) is False
        r = F._AddSUPFlag(F.ebfNone, F.ebfRM)
        assert r is F.ebfRM and r.value == 1024
        names = [n for n in vars(P) if not n.startswith('__')]
        assert P.__slots__ == ('__bm', '__ts', '__rd')
        assert names[:-3] == ['_ESUPFlag', '_CoreStartupPolicy__SUP_BM', '_CoreStartupPolicy__SUP_TS', 'isValid',
                         '_isReleaseModeEnabled', '_isDevModeEnabled', '_lcTargetScope', '_zeqkitRootDir',
                         '_ToString', '_CleanUpByOwnerRequest', '_CoreStartupPolicy__isInvalid',
                         '_CoreStartupPolicy__CheckSetDefaultBM'], names
        assert latches() == (None, None)
    """)


def test_first_and_second_valid_policy():
    scenario("""
        root = _CoreTDbEngine._GetZeqkitRootAbsPath()[0]
        p = P(PASS)
        assert answers(p) == (True, True, False, _ELcScope.eFullIPC, root, '', ''), answers(p)
        assert latches() == (F.ebfRM, _ELcScope.eFullIPC) and FATAL == []
        q = P(PASS)
        assert answers(q) == answers(p)
        # a repeated construction leaves the live policy as it is
        q.__init__(PASS)
        assert answers(q) == answers(p)
        # owner clean-up: a foreign pass is ignored, the owner's ends it; a
        # plain CleanUp is refused by the base
        p.CleanUp()
        assert p.isValid
        p.CleanUpByOwnerRequest(PASS + 1)
        assert p.isValid
        p.CleanUpByOwnerRequest(PASS)
        assert answers(p) == INVALID and p._CoreStartupPolicy__bm is None and p._CoreStartupPolicy__rd is None
        # the latches stay: a new policy compares with them
        assert latches() == (F.ebfRM, _ELcScope.eFullIPC) and P(PASS).isValid
    """)


def test_root_not_found_latches_no_scope():
    scenario("""
        orig = _CoreTDbEngine._GetZeqkitRootAbsPath
        _CoreTDbEngine._GetZeqkitRootAbsPath = staticmethod(lambda: (None, None))
        p = P(PASS)
        assert answers(p) == INVALID and latches() == (F.ebfRM, None) and FATAL == []
        _CoreTDbEngine._GetZeqkitRootAbsPath = orig
        assert P(PASS).isValid and latches() == (F.ebfRM, _ELcScope.eFullIPC)
    """)


def test_target_scope_mismatch_is_one_fatal_error():
    r = scenario("""
        assert P(PASS).isValid
        _LcConfig.GetTargetScope = staticmethod(lambda: _ELcScope.eSemiIPC)
        p = P(PASS)
        assert answers(p) == INVALID, answers(p)
        assert FATAL == [('FE_00901', 'Mismatch of target scope: 3 vs. 2')], FATAL
        # what the root-directory step set stays hidden
        assert p._CoreStartupPolicy__bm is F.ebfRM and p._CoreStartupPolicy__rd is not None
        assert latches() == (F.ebfRM, _ELcScope.eFullIPC)
    """)
    lines = [ln for ln in r.stdout.splitlines() if "Mismatch of target scope" in ln]
    assert len(lines) == 1 and "Mismatch of target scope: 3 vs. 2" in lines[0], r.stdout


@pytest.mark.parametrize("ppass", ["'text'", "None"])
def test_refused_pass_gives_an_invalid_policy(ppass):
    scenario(f"""
        codes = []
        vlogport._LogOEC = lambda bFatal_, errCode_: codes.append(EC(errCode_).name)
        p = P({ppass})
        assert codes == ['VFE_00486'] and answers(p) == INVALID
    """)
