"""Subsystem feature switches and the subsystem share: the switch table, the
flag test, the once-only warnings about disabled subsystems, the
keyboard-interrupt booking, the main task and the run-state holder."""
import enum
import threading

import pytest

import _rfw.fwssys.assys.svcsshare as ss
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfwa.corerteconfig as rc
from _rfw.fwssys.assys.ifs.ifliferunstate import _HCSLZ
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd, _ESubSysID
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

SSC, SH = ss._SSC, ss._SvcSShare
F = SSC._ESSCF


@pytest.fixture
def share():
    """Restores the share's state and records the reports it makes."""
    saved = {n: getattr(SH, n) for n in ("_SvcSShare__lstWng", "_SvcSShare__numKBI", "_SvcSShare__theMXT",
                                         "_SvcSShare__theLck", "_SvcSShare__rteSt")}
    got = []
    mp = pytest.MonkeyPatch()
    mp.setattr(lp, "_XLogErrorEC", lambda errCode_, msg_=None, bECSM_=False: got.append((errCode_.name, msg_)))
    mp.setattr(vp, "_LogUrgentWarning", lambda msg_, bForce_=False: got.append(("URGENT", msg_, bForce_)))
    SH._SvcSShare__lstWng = None
    yield got
    mp.undo()
    for n, v in saved.items():
        setattr(SH, n, v)


class Policies:
    """The configuration bound by _SSC with its three policies overridden."""

    def __init__(self, mp, msg=False, mp_=False, xcp=False):
        cfg = SSC._SSC__RTE_CFG
        cls = type("Cfg", (), {"_isSubSystemMessagingDisabled": msg, "_isSubSystemMultiProcessingDisabled": mp_,
                                "_isExceptionTrackingOfChildProcessesDisabled": xcp})
        for n in ("_isSubSystemMessagingDisabled", "_isSubSystemMultiProcessingDisabled",
                  "_isExceptionTrackingOfChildProcessesDisabled"):
            mp.setattr(type(cfg), n, property(lambda self, v=getattr(cls, n): v))


SWITCHES = ["_IsSubsysXMsgEnabled", "_IsSubsysXmpEnabled", "_IsSubsysXmpXcpTrackingDisabled",
            "_IsSubsysTmrConfigured", "_IsInternalQueueSupportEnabled", "_IsSelfExternalMessagingEnabled",
            "_IsAnonymousAddressingEnabled", "_IsAutoCreateClusterEnabled", "_IsNegativeDispatchFiltersEnabled",
            "_IsCustomPayloadSerDesEnabled", "_IsSenderExternalQueueSupportMandatory"]


@pytest.mark.parametrize("policies, answers", [
    ({}, [True, True, False, False, False, False, False, True, False, False, False]),
    ({"msg": True}, [False, True, False, False, False, False, False, True, False, False, False]),
    ({"mp_": True, "xcp": True}, [True, False, True, False, False, False, False, True, False, False, False]),
])
def test_switch_table(monkeypatch, policies, answers):
    Policies(monkeypatch, **policies)
    assert [getattr(SSC, q)() for q in SWITCHES] == answers
    assert SSC._SSC__RTE_CFG is rc._CoreRteConfig._GetInstance()


def test_feature_mask_and_flag_test():
    assert [(m.name, m.value) for m in F] == [
        ("eSubsysTmrMgr", 2), ("eIntQueueSupport", 4), ("eSelfExtMessaging", 8), ("eAutoCreateCluster", 16),
        ("eAnonymousAddressing", 32), ("eCustomPayloadSerDes", 64), ("eNegativeDispatchFilters", 128),
        ("eMandatorySenderExtQueue", 256)]
    assert F.__bases__ == (enum.IntFlag,) and F.eNone == 0 and F.__qualname__ == "_SSC._ESSCF"
    mask = SSC._SSC__SUBSYSTEM_CONFIG_BM
    assert mask == 16 and type(mask) is F
    test = F._ESSCF__IsSubsysFlagSet
    assert test(mask, F.eAutoCreateCluster) and not test(mask, F.eNone)
    assert test(mask, []) is True and test(16, F.eAutoCreateCluster) is False
    assert test(mask, [F.eAutoCreateCluster, F.eAnonymousAddressing]) is False
    assert test(mask, (F.eAutoCreateCluster,)) is False  # a tuple is one flag

    class Other(enum.IntFlag):
        X = 16

    assert test(mask, Other.X) is False
    assert F._IsAutoCreateClusterSet(mask) and not F._IsSubsysTmrMgrSet(mask)
    assert F.eAutoCreateCluster._compactName == "AutoCreateCluster" and F.eNone._compactName == "None"


def text(tid):
    return _CoreTDbEngine.GetText(tid)


def test_disabled_subsystem_warned_once(share, monkeypatch):
    Policies(monkeypatch, msg=True)
    assert ss._IsSubsysMsgDisabled() is True and share == []
    assert ss._WarnOnDisabledSubsysMsg() is True
    assert ss._WarnOnDisabledSubsys(_ESubSysID.eMsg) is True
    assert SH._WarnOnDisabledSubsys(_ESubSysID.eMsg) is True
    assert share == [("UE_00241", text(_ECoreTextID.eLogMsg_FwSubsysShare_TID_003))]
    annex = _ECoreTextID.eMisc_Shared_Disabled_Subsys_Msg
    assert ss._WarnOnDisabledSubsysMsg(bForce_=True, annexID_=annex) is True
    base = text(_ECoreTextID.eLogMsg_FwSubsysShare_TID_003)
    assert share[1] == ("UE_00241", base[:-1] + ":" + text(_ECoreTextID.eMisc_Shared_FmtStr_012).format(text(annex)))
    # the timer subsystem is never configured; its warning comes once as well
    assert ss._IsSubsysTmrDisabled() and ss._WarnOnDisabledSubsysTmr() and ss._WarnOnDisabledSubsysTmr()
    assert [c for c, _ in share].count("UE_00239") == 1
    assert SH._SvcSShare__lstWng == [400, 300]
    # de-injection forgets the warnings
    SH._DepInjection(_EDepInjCmd.eDeInject)
    assert SH._SvcSShare__lstWng is None
    ss._WarnOnDisabledSubsysMsg()
    assert [c for c, _ in share].count("UE_00241") == 3


@pytest.mark.parametrize("sysID, disabled", [
    (_ESubSysID.eMsg, False), (_ESubSysID.eMP, False), (_ESubSysID.eTmr, True), (_ESubSysID.eCore, False),
    (400, True), (None, True),
])
def test_disabled_check_without_policies(share, sysID, disabled):
    assert ss._IsSubsysDisabled(sysID) is disabled
    assert SH._SvcSShare__CheckOnDisabledSubsys(sysID, bWarn_=False) is disabled
    assert share == []


def test_keyboard_interrupts_and_injection(share):
    SH._DepInjection(_EDepInjCmd.eInject)
    lock = SH._SvcSShare__theLck
    assert ss._BookKBI("stop!") == 1 and SH._BookKBI("again", bIgnoreWng_=True) == 2
    assert share == [("URGENT", "stop!", True)]
    SH._DepInjection(_EDepInjCmd.eDeInject)
    assert SH._SvcSShare__numKBI == 2 and SH._SvcSShare__theLck is lock
    SH._DepInjection(_EDepInjCmd.eReInject)
    assert SH._SvcSShare__numKBI == 0 and SH._SvcSShare__theLck is not lock

    def book():
        for _ in range(200):
            ss._BookKBI(None, bIgnoreWng_=True)

    threads = [threading.Thread(target=book) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert SH._SvcSShare__numKBI == 800


def test_main_task(share):
    class Task:
        isAttachedToFW = True

    t = Task()
    SH._SetMainXTask(t)
    assert SH._GetMainXTask() is t
    t.isAttachedToFW = False
    assert SH._GetMainXTask() is None
    t.isAttachedToFW = True
    assert SH._GetMainXTask() is None  # dropped for good
    SH._SetMainXTask(t)
    SH._DepInjection(_EDepInjCmd.eDeInject)
    assert SH._GetMainXTask() is None


def test_run_state_holder(share):
    holder = SH._HMDivCE()
    assert type(holder) is _HCSLZ and ss._HMDivCF() is holder and holder._HMLZAG() is False

    class Holder(_HCSLZ):
        __slots__ = ()

    h = Holder()
    SH._HMDivCG(h)
    assert ss._HMDivCF() is h
    SH._DepInjection(_EDepInjCmd.eDeInject)
    SH._DepInjection(_EDepInjCmd.eInject)
    assert ss._HMDivCF() is h


def test_configuration_functions():
    cfg = rc._CoreRteConfig._GetInstance()
    assert ss._GetRteConfig() is cfg
    assert ss._IsRteCfgFrozen() is cfg._isRteCfgFrozen
    assert ss._IsLogRDConsoleSinkEnabled() is True and ss._IsLogRDActiveServiceRequired() is False
    assert ss._IsSubsysMPXcpTrackingDisabled() is False and ss._IsSubsysMPDisabled() is False
    assert ss._IsAutoCreateClusterEnabled() is True and ss._IsNegativeDispatchFiltersEnabled() is False
    assert SH().__class__ is SH and not hasattr(SH(), "__dict__")
