"""The failure view _LifeFrcView: its own clone of the fatal entry, the
reporter kinds, the error code, both text forms, the task update, clean-up,
derivation and misuse from several threads."""
import threading

import pytest

from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID
from _rfw.fwssys.fwcore.logging.logconsts import _ELogType as LT, _LogErrorCode
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwerrh.lifefrcview import _LifeFrcView
from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

COMP = next(iter(_ELcCompID))


def text(tid):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))


def fatal(errCode=EC.FE_00101, taskName="t1", taskID=7, shortMsg="broken"):
    return _FatalLog(LT.FTL, errCode, taskName_=taskName, taskID_=taskID, shortMsg_=shortMsg)


def view(entry=None, bFFE=False, bRTT=True, name="host", tid=4242, cid=COMP):
    entry = entry if entry is not None else fatal()
    return _LifeFrcView(cid_=cid, ferr_=entry, bFFE_=bFFE, bRTT_=bRTT, thrdName_=name, thrdID_=tid)


def test_shape_and_keyword_only_constructor():
    assert _LifeFrcView.__bases__ == (object,)
    assert _LifeFrcView.__slots__ == ("__cid", "__c", "__bF", "__bR", "__id", "__n", "__a")
    v = view()
    with pytest.raises(AttributeError):
        v.extra = 1
    with pytest.raises(TypeError):
        _LifeFrcView(COMP, fatal(), False, True, "n", 1)
    with pytest.raises(TypeError):
        _LifeFrcView(cid_=COMP, ferr_=fatal(), bFFE_=False, bRTT_=True, thrdName_="n")


@pytest.mark.parametrize("bRTT, py, task, thread", [
    (None, True, False, False),
    (True, False, True, False),
    (False, False, False, True),
])
def test_reporter_kinds(bRTT, py, task, thread):
    v = view(bRTT=bRTT)
    assert (v.isReportedByPyThread, v.isReportedByCoreTask, v.isReportedByCoreThread) == (py, task, thread)


def test_queries_read_own_clone():
    e = fatal()
    v = view(e, bFFE=None, name="hn", tid=99)
    assert v.isValid and not v._isInvalid
    assert v._isFFE is False
    assert v._feClone is not e and v._feClone.isClone
    assert (v.dtaskUID, v.dtaskName, v.errorMessage) == (7, "t1", e.message)
    assert v.errorCode == EC.FE_00101
    assert v.errorImpact == v._feClone.errorImpact
    assert (v.lcCompID, v.hostThreadID, v.hostThreadName) == (COMP, 99, "hn")
    # the caller's entry may go; the view still answers from its clone
    e.CleanUp()
    assert v.isValid and v.dtaskName == "t1" and v.errorCode == EC.FE_00101
    assert view(bFFE=True)._isFFE is True


def test_anonymous_code_gives_none_and_dash():
    v = view(fatal(errCode=None))
    assert _LogErrorCode._IsAnonymousErrorCode(v._feClone.errorCode)
    assert v.errorCode is None
    head = text("eLifeFrcView_ToString_01").format(7, COMP.compactName, "-",
                                                   text("eMisc_Shared_FmtStr_011").format("t1", 7))
    assert v.asCompactString.startswith(head)


def test_text_forms():
    v = view()
    c = v._feClone
    reporter = text("eMisc_Shared_FmtStr_011").format("t1", 7)
    head = text("eLifeFrcView_ToString_01").format(7, COMP.compactName, EC.FE_00101, reporter)
    assert v.asCompactString == head + text("eMisc_Shared_FmtStr_016").format(c.shortMessage)
    assert v.asVerboseString == head + text("eMisc_Shared_FmtStr_012").format(c)
    assert v.ToString() == str(v) == v.asVerboseString
    assert v._LifeFrcView__ToString(False) == v.asCompactString


def test_a_task_alias_names_the_reporter_and_goes_with_clean_up():
    v = _LifeFrcView(cid_=COMP, ferr_=fatal(), bFFE_=False, bRTT_=True, thrdName_="host", thrdID_=4242,
                     alias_="Victim")
    reporter = text("eMisc_Shared_FmtStr_011").format("Victim", 7)
    assert v.dtaskAlias == "Victim" and v.dtaskName == "t1"
    assert v.asCompactString.startswith(text("eLifeFrcView_ToString_01").format(7, COMP.compactName,
                                                                                EC.FE_00101, reporter))
    w = view(fatal(taskName=None, taskID=None), bRTT=None)
    w._UpdateTaskInfo(True, Task(), "Helper")  # adopting a task takes its alias
    assert (w.dtaskAlias, w.dtaskName) == ("Helper", "worker") and "reporter=Helper(31)" in str(w)
    v.CleanUp()
    assert v.dtaskAlias is None


def test_text_without_task_uses_host_thread():
    v = view(fatal(taskName=None, taskID=None), bRTT=None, name="MainThread", tid=555)
    reporter = text("eMisc_Shared_FmtStr_011").format("MainThread", 555)
    head = text("eLifeFrcView_ToString_01").format(None, COMP.compactName, EC.FE_00101, reporter)
    assert v.asCompactString.startswith(head) and "None" in head


class Task:
    dtaskName = "worker"
    dtaskUID = 31


def test_update_task_info():
    e = fatal(taskName=None, taskID=None)
    v = view(e, bRTT=None)
    v._UpdateTaskInfo(False, None)
    assert v.isReportedByCoreThread and v.dtaskUID is None
    v._UpdateTaskInfo(True, Task())
    assert v.isReportedByCoreTask and (v.dtaskName, v.dtaskUID) == ("worker", 31)
    assert e.dtaskUID is None  # only the clone is adapted


def test_clean_up_twice_and_state_after():
    v = view(bFFE=True)
    c = v._feClone
    v.CleanUp()
    assert c.isInvalid
    v.CleanUp()
    assert not v.isValid and v._isInvalid and v._feClone is None
    assert (v.dtaskUID, v.dtaskName, v.errorMessage, v.errorCode, v.errorImpact) == (None,) * 5
    assert (v.lcCompID, v.hostThreadID, v.hostThreadName) == (None, None, None)
    assert v.isReportedByPyThread and not v.isReportedByCoreTask and not v.isReportedByCoreThread
    assert v._isFFE is False
    assert v.ToString() is None and v.asCompactString is None and v.asVerboseString is None
    v._UpdateTaskInfo(True, Task())
    assert v.isReportedByPyThread


def test_subclass_adds_no_slot():
    class Rec(_LifeFrcView):
        __slots__ = ()

    r = Rec(cid_=COMP, ferr_=fatal(), bFFE_=False, bRTT_=False, thrdName_="n", thrdID_=1)
    assert r.isReportedByCoreThread and r.dtaskUID == 7 and r.ToString() == r.asVerboseString


def test_misuse_from_threads_does_not_crash():
    views = [view() for _ in range(40)]
    errors = []

    def hammer():
        try:
            for v in views:
                for _ in range(5):
                    v.asCompactString
                    v.errorCode
                    v._UpdateTaskInfo(True, Task())
                v.CleanUp()
        except Exception as x:  # a racing reader may see a released clone
            errors.append(x)

    ts = [threading.Thread(target=hammer) for _ in range(6)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
        assert not t.is_alive()
    assert all(not v.isValid for v in views)
