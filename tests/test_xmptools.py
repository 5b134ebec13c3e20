"""The multiprocessing utilities _XMPToolsImpl: their guards (multiprocessing
disabled, framework not available), the conversion between the public and
the internal start-method ids, and the exact name check. Each group runs in
a fresh interpreter: the start-method policy records what it fetched for the
life of the process."""
from conftest import db_text, out_scenario

PRELUDE = r"""
import json
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfwa.corerteconfig as rc
from zeqkitrte.api.cconsts import ERtePolicyID as P
from zeqkitrte.api import EProcessStartMethodID as PUB
import _rfw.fwssys.fwmp.api.xmptoolsimpl as xm
from _rfw.fwssys.fwmp.api.mplaunchpolicy import _MPLaunchPolicy as POL, _EProcessStartMethodID as INT
from _rfw.fwssys.fwctrl.coreapibase import _CoreApiBase
T = xm._XMPToolsImpl
SEEN = []
lp._LogWarning = lambda msg_: SEEN.append(["WNG", msg_])
lp._LogErrorEC = lambda errCode_, msg_=None: SEEN.append([errCode_.name, msg_])
lp._XLogErrorEC = lambda errCode_, msg_=None, bECSM_=False: SEEN.append([errCode_.name, msg_])
ASKED = []
def asking(name):
    real = getattr(POL, name)
    def f(*a, **k):
        ASKED.append(name)
        return real(*a, **k)
    return staticmethod(f)
for n in ("_IsCurrentStartMethod", "_GetSystemDefaultStartMethodID", "_GetCurrentStartMethodID",
          "_MapStartMethodToID", "_ToString", "_GetDefinedStartMethdsNameList"):
    setattr(POL, n, asking(n))
AVAILABLE = []
def available():
    AVAILABLE.append(1)
    return FW_UP
_CoreApiBase.FwApiIsFwAvailable = staticmethod(available)
FW_UP = False
OUT = {}
CALLS = [("_MPIsCurrentStartMethod", (PUB.Fork,)), ("_MPIsValidStartMethodName", ("fork",)),
         ("_MPGetSystemDefaultStartMethodID", ()), ("_MPGetCurrentStartMethodID", ()),
         ("_MPGetCurrentStartMethodName", ()), ("_MPMapStartMethodToID", ("fork",)),
         ("_MPCurrentStartMethodAsString", ()), ("_MPGetDefinedStartMethdsNameList", ())]
def run_all():
    return [getattr(T, n)(*a) for n, a in CALLS]
"""

CALL_NAMES = ["_MPIsCurrentStartMethod", "_MPIsValidStartMethodName", "_MPGetSystemDefaultStartMethodID",
              "_MPGetCurrentStartMethodID", "_MPGetCurrentStartMethodName", "_MPMapStartMethodToID",
              "_MPCurrentStartMethodAsString", "_MPGetDefinedStartMethdsNameList"]


def test_class_shape():
    out = out_scenario(PRELUDE, """
        names = [n for n in T.__dict__ if n.startswith("_MP") or n.endswith("IsFWAvailable")]
        OUT["names"] = names
        OUT["slots"] = list(T.__slots__)
        OUT["bases"] = [b.__name__ for b in T.__bases__]
        import sys
        OUT["gil"] = sys._is_gil_enabled()
        import zeqkitrte._vexa._rfw.fwssys.fwmp.api.xmptoolsimpl as full
        OUT["same"] = full is xm and T.__module__ == "zeqkitrte._vexa._rfw.fwssys.fwmp.api.xmptoolsimpl"
    """)
    assert out["names"] == CALL_NAMES + ["_XMPToolsImpl__IsFWAvailable"]
    assert out["slots"] == [] and out["bases"] == ["object"] and out["gil"] is False and out["same"] is True


def test_disabled_multiprocessing_answers_without_asking():
    out = out_scenario(PRELUDE, """
        rc._CoreRteConfig._ConfigureRtePolicy(P.eDisableSubSystemMultiProcessing)
        FW_UP = True
        OUT["r"] = run_all()
        OUT["asked"], OUT["available"] = ASKED, len(AVAILABLE)
        OUT["seen"] = SEEN
    """)
    assert out["r"] == [False, False, None, None, None, None, None, None]
    assert out["asked"] == [] and out["available"] == 0
    # the share warns once about the disabled subsystem, with the utilities' annex
    assert len(out["seen"]) == 1 and out["seen"][0][0].startswith("UE_")
    assert db_text("eMisc_Shared_Disabled_Subsys_MP") in out["seen"][0][1]


def test_framework_not_available():
    out = out_scenario(PRELUDE, """
        OUT["r"] = [repr(x) for x in run_all()]
        OUT["asked"], OUT["available"] = ASKED, len(AVAILABLE)
        OUT["seen"] = SEEN
    """)
    assert out["r"] == ["False", "False", "<EProcessStartMethodID.ForkServer: 4>", "None", "None",
                        "<EProcessStartMethodID.Fork: 3>", "None", "None"]
    # no policy call behind a failed availability guard; the two answering ones ask it
    assert out["asked"] == ["_GetSystemDefaultStartMethodID", "_MapStartMethodToID"]
    wng = ["WNG", db_text("eLogMsg_XMPToolsImpl_TID_002")]
    # once per call of the six that need the framework (the name check through the list)
    assert out["seen"] == [wng] * 6 and out["available"] == 6


def test_framework_available_conversions_and_checks():
    out = out_scenario(PRELUDE, """
        FW_UP = True
        OUT["r"] = [repr(x) for x in run_all()]
        OUT["names"] = T._MPGetDefinedStartMethdsNameList()
        OUT["valid"] = [T._MPIsValidStartMethodName(n) for n in ("fork", "Fork", " fork ", "forkserver", "", 3)]
        OUT["valid_kw"] = T._MPIsValidStartMethodName(smName_="spawn")
        OUT["map"] = [repr(T._MPMapStartMethodToID(n)) for n in (None, "systemdefault", " spawn ", "forkserver")]
        OUT["map_kw"] = repr(T._MPMapStartMethodToID(smName_=None))
        del SEEN[:]
        OUT["current_default"] = T._MPIsCurrentStartMethod(PUB.SystemDefault)
        OUT["current_fs"] = T._MPIsCurrentStartMethod(smID_=PUB.ForkServer)
        OUT["wrong"] = [T._MPIsCurrentStartMethod(INT.eFork), T._MPIsCurrentStartMethod(4)]
        OUT["seen"] = SEEN
        OUT["types"] = [type(T._MPGetCurrentStartMethodID()).__name__, type(T._MPGetSystemDefaultStartMethodID()).__name__]
        import multiprocessing
        OUT["fixed"] = multiprocessing.get_start_method(allow_none=True)
    """)
    assert out["r"][:6] == ["False", "True", "<EProcessStartMethodID.ForkServer: 4>",
                            "<EProcessStartMethodID.ForkServer: 4>", "'forkserver'", "<EProcessStartMethodID.Fork: 3>"]
    assert isinstance(out["names"], list) and "fork" in out["names"] and "forkserver" in out["names"]
    assert out["valid"] == [True, False, False, True, False, False] and out["valid_kw"] is True
    assert out["map"] == ["<EProcessStartMethodID.SystemDefault: 1>"] * 2 + [
        "<EProcessStartMethodID.Spawn: 2>", "<EProcessStartMethodID.ForkServer: 4>"]
    assert out["map_kw"] == out["map"][0]
    assert out["current_default"] is False and out["current_fs"] is True
    assert out["wrong"] == [False, False]
    assert [s[0] for s in out["seen"]] == ["UE_00118", "UE_00118"]
    assert out["seen"][0][1] == db_text("eLogMsg_XMPToolsImpl_TID_001", "_EProcessStartMethodID",
                                        "EProcessStartMethodID")
    assert out["seen"][1][1] == db_text("eLogMsg_XMPToolsImpl_TID_001", "int", "EProcessStartMethodID")
    assert out["types"] == ["EProcessStartMethodID", "EProcessStartMethodID"]
    assert out["fixed"] is None  # asking never fixes the start method


def test_argument_errors():
    out = out_scenario(PRELUDE, """
        r = []
        for call in ("_MPIsCurrentStartMethod()", "_MPMapStartMethodToID()", "_MPGetCurrentStartMethodID(1)",
                     "_MPIsValidStartMethodName(name_='x')", "_MPIsValidStartMethodName('a', 'b')"):
            try:
                eval("T." + call)
                r.append("no error")
            except TypeError:
                r.append("TypeError")
        OUT["r"] = r
    """)
    assert out["r"] == ["TypeError"] * 5
