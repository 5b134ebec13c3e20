"""The user-API view of a delivered message, made natively while the
gateway's own classes are in place: a valid message's view, a validity
check that raises, replaced initialisers, a repeated __init__, and a
subclass put in the registry slot and taken out again. Reference counts
stay flat on the valid and the failing path. Each case runs in a fresh
interpreter."""
import pytest

from conftest import run_scenario

PRELUDE = """
import sys
import zeqkitrte.api as api
import _rfwg.apigate as ag
import _rfwg.apigated as agd
import _rfwg.apigatea as aga
from _rfw.fwssys.fwmsg.msg import _ICoreMessage
aga._GImpDpy._CXMessage = agd._XMessage
class M(_ICoreMessage):
    isValid = True
    uniqueID = 7
m = M()
"""

CASES = {
    "valid": """
        v = ag._HMCM(m)
        assert type(v) is agd._XMessage and v.msgUniqueID == 7
        rc = sys.getrefcount(m)
        for _ in range(1000):
            ag._HMCM(m)
        assert sys.getrefcount(m) == rc
    """,
    "failing validity": """
        class Bad(_ICoreMessage):
            @property
            def isValid(self):
                raise RuntimeError("boom")
        b = Bad()
        rc = sys.getrefcount(b)
        for _ in range(100):
            try:
                ag._HMCM(b)
            except RuntimeError:
                pass
            else:
                raise AssertionError("the validity's error was lost")
        assert sys.getrefcount(b) == rc
    """,
    "replaced initialisers": """
        calls = []
        orig = api.IMessage.__init__
        api.IMessage.__init__ = lambda self: calls.append("base")
        assert ag._HMCM(m).msgUniqueID == 7 and calls == ["base"]
        api.IMessage.__init__ = orig
        own = agd._XMessage.__dict__["__init__"]
        def xinit(self, xm_):
            calls.append("view")
            own(self, xm_)
        agd._XMessage.__init__ = xinit
        assert ag._HMCM(m).msgUniqueID == 7 and calls == ["base", "view"]
        agd._XMessage.__init__ = own
        v = ag._HMCM(m)
        assert v.msgUniqueID == 7 and calls == ["base", "view"]
        class N(_ICoreMessage):
            isValid = True
            uniqueID = 8
        v.__init__(N())
        assert v.msgUniqueID == 7  # a repeated __init__ keeps the live view
    """,
    "subclass in the registry": """
        class Sub(agd._XMessage):
            pass
        aga._GImpDpy._CXMessage = Sub
        assert type(ag._HMCM(m)) is Sub
        aga._GImpDpy._CXMessage = agd._XMessage
        assert type(ag._HMCM(m)) is agd._XMessage
    """,
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_view_of_a_message_on_every_path(case):
    run_scenario(PRELUDE, CASES[case])
