"""The live view of the run-time configuration that user code reads: bound
to the process-wide configuration when it is made (creating it, never
freezing it), it reads the configuration anew at every query. The
configuration belongs to the process, so the scenarios run in a fresh
interpreter."""
import pytest

from conftest import out_scenario
from zeqkitrte.api import IRteConfig
import _rfwg.apigateb as agb

PROPS = ["isValid", "isAutoStopEnabled", "isForcedAutoStopEnabled", "isTerminalModeEnabled",
         "isSubSystemMessagingDisabled", "isSubSystemMultiProcessingDisabled",
         "isExceptionTrackingOfChildProcessesDisabled", "isLogRDConsoleSinkDisabled", "isLogRDFileSinkEnabled",
         "isLogRDTcpSinkEnabled"]

PRELUDE = f"""
import json
import _rfwg.apigateb as agb
import _rfwa.corerteconfig as rc
from zeqkitrte.api.cconsts import ERtePolicyID as P
C, V = rc._CoreRteConfig, agb._RteConfig
PROPS = {PROPS!r}
OUT = {{}}
def read(v):
    return [getattr(v, p) for p in PROPS]
def core(c):
    return [getattr(c, "_" + p) for p in PROPS]
"""

FRESH = [True, True] + [False] * 8
CLEANED = [False] * 10


def test_class_shape():
    V = agb._RteConfig
    assert V.__bases__ == (IRteConfig,)
    assert [n for n in V.__dict__ if n in ["__init__", "__str__"] + PROPS] == ["__init__", "__str__"] + PROPS
    for p in PROPS:
        d = V.__dict__[p]
        assert type(d).__name__ == "getset_descriptor", p
        assert d.__doc__ == IRteConfig.__dict__[p].__doc__, p
    v = V()
    for p in PROPS:
        with pytest.raises(AttributeError):
            setattr(v, p, True)
    with pytest.raises(AttributeError):
        v.other = 1
    assert isinstance(v, IRteConfig)


def test_first_view_creates_the_configuration_unfrozen_with_the_defaults():
    out = out_scenario(PRELUDE, """
        before = C._CoreRteConfig__sgltn
        v = V()
        cfg = C._GetInstance()
        OUT["r"] = [before is None, read(v), cfg._isFrozen, str(v) == str(cfg), str(v) != "",
                    V()._RteConfig__i is v._RteConfig__i is cfg]
    """)
    assert out["r"] == [True, FRESH, False, True, True, True]


def test_a_view_follows_its_configuration_live():
    out = out_scenario(PRELUDE, """
        v = V()
        cfg = C._GetInstance()
        C._ConfigureRtePolicy(P.eEnableTerminalMode)
        OUT["live"] = [read(v), core(cfg), str(v) == str(cfg)]
        C._ConfigureRtePolicy((P.eEnableAutoStop,))   # refused: an error recorded
        OUT["error"] = [read(v), core(cfg), str(v) == str(cfg)]
        cfg.CleanUp()
        w = V()
        OUT["cleaned"] = [read(v), str(v), read(w), w._RteConfig__i is not cfg, C._GetInstance()._isFrozen]
    """)
    # the policy given replaces the default auto-stop
    live = [True, False, False, True] + [False] * 6
    assert out["live"] == [live, live, True]
    assert out["error"][0] == out["error"][1] and out["error"][2] is True
    assert out["error"][0][0] is False and out["error"][0][1:] == out["live"][0][1:]
    assert out["cleaned"] == [CLEANED, "", FRESH, True, False]


def test_arguments_are_refused_before_any_configuration_is_made():
    out = out_scenario(PRELUDE, """
        rows = []
        for args, kwargs in [((1,), {}), ((), {"x": 1}), ((None,), {})]:
            try:
                V(*args, **kwargs)
                rows.append("made")
            except TypeError:
                rows.append("TypeError")
        OUT["r"] = [rows, C._CoreRteConfig__sgltn is None]
        v = V()
        cfg = v._RteConfig__i
        v.__init__()
        OUT["again"] = v._RteConfig__i is cfg
    """)
    assert out["r"] == [["TypeError"] * 3, True]
    assert out["again"] is True
