"""The start-up configuration: valid over a valid policy and valid options,
invalid (and cleaned up) otherwise; its answers computed from policy and
options at each query; owner clean-up that leaves policy and options to
their owners."""
import sys

import pytest

from _rfw.fwssys.fwcore.config import corestartupconfig as mod
from _rfw.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig as C
from _rfw.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy as P
from _rfw.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl as O
from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel as LL

PASS = 5
PROPS = ["_isValid", "_isReleaseModeEnabled", "_isSilentFwLogLevel", "_isLogTimestampEnabled",
         "_isLogHighlightingEnabled", "_isLogCallstackEnabled", "_isUserSuppressFwWarningsEnabled", "_userLogLevel",
         "_fwLogLevel"]
INVALID = (False, False, False, False, False, False, False, None, None)


def answers(c):
    return tuple(getattr(c, n) for n in PROPS)


@pytest.fixture
def pol():
    p = P(PASS)
    yield p
    p.CleanUpByOwnerRequest(PASS)


def opts(pol, *words):
    return O(PASS, pol, list(words))


class Spy:
    """Policy or options whose answers the test sets; records what is asked."""

    def __init__(self, **answers):
        self.asked, self.answers = [], answers

    def __getattr__(self, name):
        if name in ("asked", "answers"):
            raise AttributeError(name)
        self.asked.append(name)
        v = self.answers[name]
        return v


def test_module_and_members():
    assert not sys._is_gil_enabled()
    assert [n for n in vars(mod) if not n.startswith("__")][-1] == "_CoreStartupConfig"
    names = [n for n in vars(C) if not n.startswith("__")]
    assert names[:len(PROPS)] == PROPS
    assert names[len(PROPS):len(PROPS) + 3] == ["_ToString", "_CleanUpByOwnerRequest", "_CoreStartupConfig__isInvalid"]
    assert C.__slots__ == ("__sup", "__sopt")


def test_valid_defaults(pol):
    c = C(PASS, pol, opts(pol))
    assert answers(c) == (True, True, True, True, True, True, False, LL.eInfo, LL.eError)
    assert c._isReleaseModeEnabled is True and c._userLogLevel is LL.eInfo and c._fwLogLevel is LL.eError
    assert c._ToString() == "" and c.ToString() == ""


@pytest.mark.parametrize("words,expected", [
    (["--disable-log-timestamp"], (False, True, True)),
    (["--disable-log-highlighting", "--disable-log-callstack"], (True, False, False)),
])
def test_switches_are_negations(pol, words, expected):
    c = C(PASS, pol, opts(pol, *words))
    assert (c._isLogTimestampEnabled, c._isLogHighlightingEnabled, c._isLogCallstackEnabled) == expected


def test_levels_are_decoded_words(pol):
    c = C(PASS, pol, opts(pol, "--log-level", "debug", "--fw-log-level", "warning"))
    assert c._userLogLevel is LL.eDebug and c._fwLogLevel is LL.eWarning and c._isSilentFwLogLevel is False


def test_invalid_policy_does_not_ask_the_options():
    policy, options = Spy(isValid=False), Spy(_isValid=True)
    c = C(PASS, policy, options)
    assert policy.asked == ["isValid"] and options.asked == []
    assert answers(c) == INVALID and c._ToString() is None and c.ToString() == ""
    assert c._myPPass is None  # cleaned up by itself: the owner's clean-up does nothing more
    c.CleanUpByOwnerRequest(PASS)
    assert answers(c) == INVALID and options.asked == []


def test_invalid_options(pol):
    bad = O(PASS, pol, "not a list")
    c = C(PASS, pol, bad)
    assert answers(c) == INVALID and c._ToString() is None and pol.isValid


def test_answers_pass_through_from_policy_and_options():
    marker = object()
    policy = Spy(isValid=True, _isReleaseModeEnabled=1)
    options = Spy(_isValid=True, _IsSilentFwLogLevel=lambda: marker, _isUserSuppressFwWarningsEnabled=marker,
                  _isLogTimestampDisabled=0, _userLogLevel="trace", _fwLogLevel="nope")
    c = C(PASS, policy, options)
    assert c._isReleaseModeEnabled is True  # a strict bool
    assert c._isSilentFwLogLevel is marker and c._isUserSuppressFwWarningsEnabled is marker
    assert c._isLogTimestampEnabled is True
    assert c._userLogLevel is LL.eTrace and c._fwLogLevel is None
    # answered at each query: a changed answer shows at once
    options.answers["_isLogTimestampDisabled"] = True
    assert c._isLogTimestampEnabled is False
    c.CleanUpByOwnerRequest(PASS)


def test_owner_clean_up_leaves_policy_and_options(pol):
    o = opts(pol)
    c = C(PASS, pol, o)
    c.CleanUpByOwnerRequest(PASS + 1)
    assert c._isValid
    c.CleanUpByOwnerRequest(PASS)
    assert answers(c) == INVALID and c._CoreStartupConfig__sup is None and c._CoreStartupConfig__sopt is None
    assert pol.isValid and o._isValid and o._myPPass == PASS
    c.CleanUpByOwnerRequest(PASS)
    assert answers(c) == INVALID
    # a repeated construction leaves a configuration as it is
    c.__init__(PASS, pol, o)
    assert answers(c) == INVALID
    o.CleanUpByOwnerRequest(PASS)


def test_by_keyword(pol):
    c = C(ppass_=PASS, coreStartupPolicy_=pol, fwSOpt_=opts(pol))
    assert c._isValid
