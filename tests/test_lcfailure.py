"""The process-wide lifecycle failure registry _LcFailure and its result
banner. Each scenario group runs in a fresh interpreter: the registry, the
held history and "banner printed" are process-wide. Reports and banners are
captured by replacing the direct logging functions."""
import json
import textwrap

import pytest

from conftest import run_py

PRELUDE = textwrap.dedent("""
    import json, sys, threading
    from _rfw.fwssys.fwcore.lc import lifexstate as lx
    from _rfw.fwssys.fwcore.logging import vlogport
    from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd, _CommonDefines
    from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
    from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
    X, F, H = lx._ELifeXState, lx._LcFailure, lx._LifeXStateHistory
    out = {}
    seen = []
    def T(tid):
        return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))
    vlogport._LogOEC = lambda bFatal_, errCode_: seen.append(("OEC", EC(errCode_).name))
    vlogport._XLogFatalEC = lambda errCode_, msg_=None, bECSM_=False: seen.append(("FTL", EC(errCode_).name, msg_))
    vlogport._PutLR = lambda lrec_, color_=None, logType_=None: seen.append(("LR", lrec_, color_.name, logType_.name))
    def take():
        r = list(seen)
        seen.clear()
        return r
    class Drv(lx._LifeXStateDriver):
        __slots__ = ()
    class View:
        def __init__(self, code=-4100, msg="view failed"):
            self.errorCode, self.errorMessage, self.cleaned = code, msg, 0
        def CleanUp(self):
            self.cleaned += 1
    """)


def scenario(body):
    r = run_py(PRELUDE + textwrap.dedent(body) + "\nprint(json.dumps(out))\n")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def code_names(events):
    return [e[1] for e in events]


def test_setup_failure_without_and_with_history():
    out = scenario("""
        F.CheckSetLcSetupFailure(EC.FE_LCSF_039)
        out["noHist"] = [F.IsLcErrorFree(), F.IsLcNotErrorFree(), F.IsConfigPhasePassed(), F.IsSetupPhasePassed()]
        out["reports"] = take()
        g = F._GetLcFailure()
        out["get"] = [str(g), g.errorCode, g.errorMessage, g is F._GetLcFailure()]
        out["asStr"] = F.AsStr() == str(F._LcFailure__GetInstance())
        out["defaultMsg"] = g.errorMessage == T("eLogMsg_LcFailure_TID_001")
        F._ClearInstance()
        out["cleared"] = [F._GetLcFailure(), F.AsStr(), F.IsLcErrorFree()]
        F._ClearInstance()
        h = H(1)
        F._SetLifeXStateHistory(h)
        F._SetLifeXStateHistory(None)
        F._SetLifeXStateHistory("x")
        out["held"] = F._GetLifeXStateHistory() is h
        F.CheckSetLcSetupFailure(EC.FE_LCSF_040, errMsg_=_ECoreTextID.eMisc_LcResultFailed)
        out["withHist"] = [F.IsLcErrorFree(), F.IsLcNotErrorFree(), h.hasLcSetupFailure,
                           F._GetLcFailure().errorMessage == T("eMisc_LcResultFailed"), take()]
    """)
    assert out["noHist"] == [False, False, False, False]
    assert out["reports"] == []
    assert out["get"] == ["None", -4039, out["get"][2], False]
    assert out["asStr"] and out["defaultMsg"]
    assert out["cleared"] == [None, "", True]
    assert out["held"]
    assert out["withHist"] == [False, True, True, True, []]


def test_after_setup_passed_and_forced():
    out = scenario("""
        h = H(1)
        F._SetLifeXStateHistory(h)
        h._AddExecutionState(X.eSetupPassed, Drv(2))
        F.CheckSetLcSetupFailure(EC.FE_LCSF_039)
        out["late"] = [take(), F._LcFailure__GetInstance()._LcFailure__isLcSetupFailure, h.hasLcSetupFailure]
        F._ClearInstance()
        F.CheckSetLcSetupFailure(EC.FE_LCSF_041, bForce_=True)
        out["forced"] = [take(), F._GetLcFailure().errorCode]
    """)
    assert out["late"] == [[["OEC", "VFE_00338"]], True, True]
    assert out["forced"] == [[], -4041]


def test_second_setup_failure():
    out = scenario("""
        F._SetLifeXStateHistory(H(1))
        F.CheckSetLcSetupFailure(EC.FE_LCSF_039, errMsg_="first")
        F.CheckSetLcSetupFailure(EC.FE_LCSF_040, errMsg_="second")
        g = F._GetLcFailure()
        out["dropped"] = [take(), g.errorCode, g.errorMessage]
        F.CheckSetLcSetupFailure(EC.FE_LCSF_040, None, True)
        g = F._GetLcFailure()
        out["forced"] = [take(), g.errorCode, g.errorMessage]
        F.CheckSetLcSetupFailure(None, 42, True)
        g = F._GetLcFailure()
        out["forcedBad"] = [code_names(take()), g.errorCode == EC.FE_LCSF_999, g.errorMessage]
    """.replace("code_names(take())", "[e[1] for e in take()]"))
    assert out["dropped"] == [[], -4039, "first"]
    assert out["forced"] == [[], -4040, "-"]
    assert out["forcedBad"] == [["FE_LCSF_999", "VFE_00328"], True, "42"]


def test_runtime_registration_count_and_drop():
    out = scenario("""
        h = H(1)
        F._SetLifeXStateHistory(h)
        v1, v2, v3 = View(), View(-4200, "second view"), View()
        F._SetCurrentLifeState("Running", v1, 2)
        lcf = F._LcFailure__GetInstance()
        out["reg"] = [take(), h.hasLcRuntimeFailure, lcf._LcFailure__nrf, F.IsLcErrorFree(), F.AsStr()]
        F._SetCurrentLifeState("Still", v2, 5)
        g = F._GetLcFailure()
        out["count"] = [lcf._LcFailure__nrf, str(g), g.errorCode, g.errorMessage, v1.cleaned, v2.cleaned]
        F._SetCurrentLifeState("NoView", None, 0)
        out["noView"] = [F._GetCurrentLifeState(), F._GetCurrentLcFRC(), F._LcFailure__GetInstance() is lcf,
                         v2.cleaned]
        F._SetCurrentLifeState("Drop", v3, 0)
        out["drop"] = [F._GetLcFailure(), F.IsLcErrorFree(), lcf.isValid, take()]
        F.CheckSetLcSetupFailure(EC.FE_LCSF_039)
        F._ClearInstance()
        F._SetCurrentLifeState("Again", v3, 1)
        F.CheckSetLcSetupFailure(EC.FE_LCSF_039, errMsg_="late")
        F.CheckSetLcSetupFailure(None)
        out["setupOnRuntime"] = take()
        out["texts"] = [T("eLogMsg_LcFailure_TID_003").format(T("eMisc_Shared_FmtStr_009").format(str(EC.FE_LCSF_039), "late")),
                        T("eLogMsg_LcFailure_TID_003").format(T("eLogMsg_LcFailure_TID_001"))]
    """)
    assert out["reg"] == [[], True, 2, False, "Running"]
    assert out["count"] == [5, "Still", -4200, "second view", 1, 0]
    assert out["noView"] == ["NoView", None, True, 1]
    assert out["drop"] == [None, False, False, []]
    t1, t2 = out["texts"]
    assert out["setupOnRuntime"] == [["FTL", "VFE_00337", t1], ["OEC", "VFE_00337"],
                                     ["FTL", "VFE_00337", t2], ["OEC", "VFE_00337"]]


def test_view_while_setup_failure_and_refused_registrations():
    out = scenario("""
        F._SetCurrentLifeState("NoHist", View(), 1)
        out["noHist"] = [e[:2] for e in take()]
        h = H(1)
        F._SetLifeXStateHistory(h)
        F._SetCurrentLifeState("Zero", View(), 0)
        ev = take()
        out["zero"] = [e[:2] for e in ev]
        out["zeroText"] = ev[0][2] == T("eLogMsg_LifeXStateHistory_TID_004").format("0")
        out["mark"] = [h.hasLcRuntimeFailure, F._LcFailure__GetInstance()]
        F.CheckSetLcSetupFailure(EC.FE_LCSF_039)
        F._SetCurrentLifeState("S1", View(), 1)
        F._SetCurrentLifeState("S2", View(), 3)
        out["setup"] = [[e[:2] for e in take()], F._GetCurrentLifeState(), str(F._GetLcFailure())]
        other = F(1)
        out["second"] = [[e[:2] for e in take()], other.isValid, str(other)]
    """)
    assert out["noHist"] == [["FTL", "VFE_00333"], ["OEC", "VFE_00333"], ["FTL", "VFE_00978"], ["OEC", "VFE_00978"]]
    assert out["zero"] == [["FTL", "VFE_00335"], ["OEC", "VFE_00335"], ["FTL", "VFE_00978"], ["OEC", "VFE_00978"]]
    assert out["zeroText"]
    assert out["mark"] == [True, None]
    assert out["setup"] == [[["FTL", "VFE_00977"], ["OEC", "VFE_00977"]] * 2, "S2", "S2"]
    assert out["second"] == [[["FTL", "VFE_00332"], ["OEC", "VFE_00332"]], False, ""]


def test_dep_injection_and_banner_once_silent_forced():
    out = scenario("""
        F._DepInjection(_EDepInjCmd.eReInject, True)
        F._PrintLcResult()
        out["notSilent"] = [e[2:] for e in take()]
        F._PrintLcResult()
        out["once"] = take()
        F._PrintLcResult(True)
        ev = take()
        out["forced"] = [e[2:] for e in ev]
        out["body"] = ev[0][1] == T("eLogMsg_LcFailure_TID_017").format(
            _CommonDefines._DASH_LINE_LONG, T("eLogMsg_LcFailure_TID_016").format(T("eMisc_LcResultSuccess")),
            _CommonDefines._DASH_LINE_SHORT, _CommonDefines._DASH_LINE_LONG)
    """)
    assert out["notSilent"] == [["GREEN", "LR_FREE"]]
    assert out["once"] == []
    assert out["forced"] == [["GREEN", "LR_FREE"]]
    assert out["body"]


def test_banner_silent_mode_and_failed_run():
    out = scenario("""
        F._DepInjection(_EDepInjCmd.eInject, True)
        F._PrintLcResult()
        out["silent"] = take()
        F._PrintLcResult(True)
        out["forced"] = [e[2:] for e in take()]
        F._DepInjection(_EDepInjCmd.eInject, False)
        F._DepInjection(_EDepInjCmd.eInject, True)
        F.CheckSetLcSetupFailure(EC.FE_LCSF_039, errMsg_="bad")
        F._PrintLcResult(True)
        ev = take()
        out["failed"] = [e[2:] for e in ev]
        shortLine = _CommonDefines._DASH_LINE_SHORT
        body = T("eLogMsg_LcFailure_TID_016").format(T("eMisc_LcResultFailed")) + "\\n" + shortLine + " \\t" + F.AsStr()
        out["failedBody"] = ev[0][1] == T("eLogMsg_LcFailure_TID_017").format(
            _CommonDefines._DASH_LINE_LONG, body, shortLine, _CommonDefines._DASH_LINE_LONG)
        F._SetCurrentLifeState("line A\\nline B\\nline C", None)
        F._PrintLcResult(True)
        banner = take()[0][1]
        out["lines"] = [l for l in banner.split("\\n") if l.startswith(shortLine + " ")]
    """)
    assert out["silent"] == []
    assert out["forced"] == [["GREEN", "LR_FREE"]]
    assert out["failed"] == [["RED", "LR_FTL"]]
    assert out["failedBody"]
    assert out["lines"] == ["----- \tline A", "----- line B", "----- line C"]


def test_banner_contradiction():
    out = scenario("""
        h = H(1)
        F._SetLifeXStateHistory(h)
        F(3)  # registered without the history's failure mark
        F._PrintLcResult()
        ev = take()
        out["ev"] = [e[:2] for e in ev]
        out["text"] = ev[0][2] == T("eLogMsg_LcFailure_TID_015").format(False, True)
        out["colour"] = ev[-1][2:]
    """)
    assert out["ev"] == [["FTL", "VFE_00976"], ["OEC", "VFE_00976"], ["LR", out["ev"][2][1]]]
    assert out["text"] and out["colour"] == ["RED", "LR_FTL"]


def test_concurrent_first_failures_and_banners():
    out = scenario("""
        F._SetLifeXStateHistory(H(1))
        codes = [EC.FE_LCSF_039, EC.FE_LCSF_040, EC.FE_LCSF_041, EC.FE_LCSF_042] * 3
        go = threading.Barrier(len(codes))
        def report(c):
            go.wait(10)
            F.CheckSetLcSetupFailure(c)
            F.IsLcErrorFree()
        ts = [threading.Thread(target=report, args=(c,)) for c in codes]
        [t.start() for t in ts]
        [t.join(60) for t in ts]
        out["alive"] = any(t.is_alive() for t in ts)
        out["codes"] = [e[1] for e in take()]
        out["kind"] = F._LcFailure__GetInstance()._LcFailure__isLcSetupFailure
        go2 = threading.Barrier(8)
        def banner():
            go2.wait(10)
            F._PrintLcResult()
        ts = [threading.Thread(target=banner) for _ in range(8)]
        [t.start() for t in ts]
        [t.join(60) for t in ts]
        out["banners"] = sum(1 for e in take() if e[0] == "LR")
    """)
    assert not out["alive"]
    assert out["codes"] == []
    assert out["kind"] is True
    assert out["banners"] == 1


def test_replaced_views_are_cleaned_up():
    out = scenario("""
        F._SetLifeXStateHistory(H(1))
        vs = [View() for _ in range(4)]
        for i, v in enumerate(vs):
            F._SetCurrentLifeState("s%d" % i, v, i + 1)
        F._SetCurrentLifeState("same", vs[-1], 9)
        out["cleaned"] = [v.cleaned for v in vs]
    """)
    assert out["cleaned"] == [1, 1, 1, 0]


def test_banner_without_text_database():
    out = scenario("""
        _CoreTDbEngine.GetCreateStatus = staticmethod(lambda: type("S", (), {"isTDBCreated": False})())
        F._SetLifeXStateHistory(H(1))
        F.CheckSetLcSetupFailure(EC.FE_LCSF_039, errMsg_="m")
        F._PrintLcResult()
        ev = take()
        out["setup"] = [ev[0][1] == F.AsStr(), ev[0][2:]]
        F._ClearInstance()
        F._SetCurrentLifeState("Failed", View(), 1)
        F._PrintLcResult(True)
        out["runtime"] = take()
    """)
    assert out["setup"] == [True, ["RED", "LR_FTL"]]
    assert out["runtime"] == []
