"""The log line _LogLine: construction forms, the members the log entries and
the log manager rely on, replaceable getters, managed clean-up, text form,
header switches and the log record it hands out."""
import pytest

import _rfw.fwssys.fwcore.logging.logconsts as lc
import _rfw.fwssys.fwcore.logging.logline as ll
from conftest import run_py

T = lc._ELogType
LogLine = ll._LogLine

REPLACEABLE = {
    "_isClone": False, "_isPendingResolution": False, "hasErrorImpact": False, "hasNoErrorImpact": True,
    "hasNoImpactByFrcLinkage": False, "errorImpact": None, "errorCode": None, "_errorCode2String": None,
    "_taskInstance": None, "callstack": None, "_nestedLogXcp": None, "_causedBySystemException": None,
}


def make(logType=T.ERR, **kw):
    kw.setdefault("taskName_", "worker")
    kw.setdefault("taskID_", 7)
    kw.setdefault("shortMsg_", "boom")
    return LogLine(logType, **kw)


# ------------------------------------------------------------ class shape

def test_class_is_slotted_and_interpreter_level():
    assert LogLine.__module__ == "zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logline"
    line = make()
    assert not hasattr(line, "__dict__")
    with pytest.raises(AttributeError):
        line.anything = 1
    for name in REPLACEABLE:
        assert isinstance(LogLine.__dict__[name], property), name


def test_slotted_subclass_replaces_getters():
    class Entry(LogLine):
        __slots__ = ("_Entry__c",)

        def __init__(self, logType, errCode_=None, **kw):
            self._Entry__c = errCode_
            super().__init__(logType, **kw)

        errorCode = LogLine.errorCode.getter(lambda self: self._Entry__c)
        _errorCode2String = LogLine._errorCode2String.getter(
            lambda self: None if self._Entry__c is None else "E%d" % self._Entry__c)
        _isClone = LogLine._isClone.getter(lambda self: "clone-marker")

    e = Entry(T.ERR, 5, taskName_="t", shortMsg_="failed")
    assert not hasattr(e, "__dict__")
    assert e.errorCode == 5 and e.isClone == "clone-marker"
    assert "failed [E5]" in str(e)
    # Equality reads the replaced getter too.
    other = Entry(T.ERR, 6, taskName_="t", shortMsg_="failed")
    assert e != other and e == Entry(T.ERR, 5, taskName_="t", shortMsg_="failed")
    # The anonymous code is not shown.
    assert str(Entry(T.ERR, lc._LogErrorCode._GetAnonymousErrorCode(), shortMsg_="x")).endswith("[ERR] x")


# ----------------------------------------------------------- construction

def test_plain_entry_of_the_log_manager():
    line = LogLine(T.WNG, taskName_="tn", taskID_=3, shortMsg_="sm", longMsg_="lm", xrn_=9)
    assert line.isValid is True and line.isInvalid is False
    assert line.logType is T.WNG
    assert (line.dtaskName, line.dtaskUID, line.shortMessage, line.longMessage, line.xrNumber) == \
        ("tn", 3, "sm", "lm", 9)
    assert line.message == "sm\nlm"
    assert type(line.uniqueID) is int and line.uniqueID > 0
    assert line.isClone is False and line.isPendingResolution is False


def test_each_line_draws_a_new_unique_id():
    ids = [make().uniqueID for _ in range(5)]
    assert len(set(ids)) == 5 and ids == sorted(ids)


def test_compact_form_with_task_kind_flag():
    line = LogLine(T.INF, taskName_="tn", shortMsg_="sm", longMsg_=None, bXTaskTask_=None)
    assert line.isValid and line.dtaskUID is None and line.message == "sm"


@pytest.mark.parametrize("kwargs", [
    dict(logType_=None, doSkipSetup_=True),
    dict(logType_=T.ERR, doSkipSetup_=True),
])
def test_skip_form(kwargs):
    line = LogLine(**kwargs)
    assert line.isInvalid is True and line.isValid is False
    assert line.logType is None and line.uniqueID is None
    assert str(line) == ""
    line.CleanUp()  # the object base is initialised in the skip form too


@pytest.mark.parametrize("logType", [None, 60, "ERR", lc._ELogLevel.eError])
def test_refused_log_type(logType):
    line = LogLine(logType, shortMsg_="x")
    assert line.isInvalid and line.uniqueID is None and line.logType is None


@pytest.mark.parametrize("shortMsg,longMsg,message", [
    (None, None, None), ("a", None, "a"), (None, "b", "b"), ("a", "b", "a\nb"), (42, None, "42"),
])
def test_messages_are_texts(shortMsg, longMsg, message):
    line = LogLine(T.DBG, shortMsg_=shortMsg, longMsg_=longMsg)
    assert line.message == message
    assert line.shortMessage == (None if shortMsg is None else str(shortMsg))


def test_clone_keeps_identity():
    src = LogLine(T.ERR_NSY, taskName_="tn", taskID_=4, shortMsg_="s", longMsg_="l", xrn_=2)
    src._Adapt(eTaskExecPhaseID_="phase")
    c = src.Clone()
    assert c is not src and c.isValid and c.isClone and not src.isClone
    for p in ("logType", "uniqueID", "dtaskName", "dtaskUID", "shortMessage", "longMessage", "xrNumber"):
        assert getattr(c, p) == getattr(src, p), p
    assert c == src
    c.CleanUp()
    assert src.isValid and c.isInvalid
    # A clone source that is not a valid line refuses the clone.
    assert LogLine(T.ERR, cloneby_=c).isInvalid
    assert LogLine(T.ERR, cloneby_="not a line").isInvalid
    assert LogLine(None, doSkipSetup_=True).Clone() is None


def test_clone_by_keyword_with_own_values():
    src = make(T.ERR)
    c = LogLine(T.FTL, cloneby_=src, taskName_="other")
    assert c.logType is T.FTL and c.dtaskName == "other" and c.uniqueID == src.uniqueID


# ------------------------------------------------------------- predicates

@pytest.mark.parametrize("logType,fatal,error,user,free", [
    (T.FREE, False, False, False, True),
    (T.INF, False, False, False, False),
    (T.WNG_URGENT, False, False, False, False),
    (T.ERR, False, True, True, False),
    (T.XERR_NSY, False, True, True, False),
    (T.FTL, True, True, False, False),
    (T.XFTL_SOX, True, True, False, False),
])
def test_kind_predicates(logType, fatal, error, user, free):
    line = make(logType)
    assert (line.isFatalError, line.isError, line.isUserError, line.isFreeLog) == (fatal, error, user, free)
    line.CleanUp()
    assert (line.isFatalError, line.isError, line.isUserError, line.isFreeLog) == (False,) * 4


@pytest.mark.parametrize("lineTid,askTid,mine,foreign", [
    (7, 7, True, False), (7, 8, False, True), (None, 7, False, True), (None, None, False, True),
])
def test_task_membership(lineTid, askTid, mine, foreign):
    line = make(taskID_=lineTid)
    assert (line.IsMyTaskError(askTid), line.IsForeignTaskError(askTid)) == (mine, foreign)


def test_task_membership_of_invalid_line():
    line = LogLine(None, doSkipSetup_=True)
    assert not line.IsMyTaskError(None) and not line.IsForeignTaskError(7)


def test_base_answers_of_replaceable_getters():
    line = make()
    for name, value in REPLACEABLE.items():
        assert getattr(line, name) == value, name


# ------------------------------------------------------------------ _Adapt

def test_adapt_applies_given_keywords_only():
    line = make(T.FTL)
    uid = line.uniqueID
    line._Adapt(taskName_="n2")
    assert line.dtaskName == "n2" and line.dtaskUID == 7 and line.uniqueID == uid
    line._Adapt(taskID_=9, logType_=T.FTL_NERR, shortMsg_="nested", uniqueID_=12345, eTaskExecPhaseID_="ph")
    assert (line.dtaskUID, line.logType, line.shortMessage, line.uniqueID) == (9, T.FTL_NERR, "nested", 12345)
    line._Adapt(logType_="not a type")
    assert line.logType is T.FTL_NERR
    with pytest.raises(TypeError):
        line._Adapt(unknown_=1)


def test_adapt_reaches_clean_up_permission_hook():
    calls = []

    class Entry(LogLine):
        __slots__ = ()

        def _SetCleanUpPermission(self, bCleanupPermitted_):
            calls.append(bCleanupPermitted_)

    e = Entry(T.FTL)
    assert e._isCleanupPermitted is True
    e._Adapt(bCleanupPermitted_=False)
    assert calls == [False] and e._isCleanupPermitted is False
    e._Adapt(bCleanupPermitted_=True)
    assert calls == [False, True] and e._isCleanupPermitted is True
    e._Adapt(bCleanupPermitted_=1)  # not a truth flag: ignored
    assert calls == [False, True]

    plain = make()
    plain._SetCleanUpPermission(False)
    assert plain._isCleanupPermitted is False
    plain._SetCleanUpPermission("yes")
    assert plain._isCleanupPermitted is False


# --------------------------------------------------------- equality, hash

def test_equality_is_content_without_unique_id():
    a, b = make(), make()
    assert a.uniqueID != b.uniqueID and a == b and not (a != b)
    assert a != make(taskID_=8) and a != make(shortMsg_="other") and a != make(T.XERR)
    assert a != "boom" and (a == None) is False  # noqa: E711
    assert hash(a) == object.__hash__(a) and len({a, b}) == 2
    a.CleanUp()
    assert a != b and a == a


# -------------------------------------------------------- managed clean-up

def test_clean_up_runs_the_hook_once_and_can_be_rearmed():
    runs = []

    class Entry(LogLine):
        __slots__ = ()

        def _CleanUp(self):
            runs.append(1)
            LogLine._CleanUp(self)

    e = Entry(T.ERR)
    e.CleanUp()
    e.CleanUp()
    assert runs == [1] and e.isInvalid and e.uniqueID is None
    e.ResetCleanupFlag()
    e.CleanUp()
    assert runs == [1, 1]


def test_force_clean_up_and_record_release():
    e = make()
    e._SetCleanUpPermission(False)
    e._ForceCleanUp()
    assert e.isInvalid
    f = make(T.INF)
    f._CleanUpLE()
    assert f.isInvalid


def test_object_base_misuse_is_reported_by_code():
    r = run_py(
        "import sys, types\n"
        "reports = []\n"
        "fake = types.ModuleType('vlogport')\n"
        "fake._LogOEC = lambda bFatal_, errCode_: reports.append((bFatal_, errCode_.name))\n"
        "sys.modules['_rfw.fwssys.fwcore.logging.vlogport'] = fake\n"
        "import _rfw.fwssys.fwcore.logging.logconsts as lc\n"
        "import _rfw.fwssys.fwcore.logging.logline as ll\n"
        "runs = []\n"
        "class NoInit(ll._LogLine):\n"
        "    __slots__ = ()\n"
        "    def __init__(self):\n"
        "        pass\n"
        "    def _CleanUp(self):\n"
        "        runs.append(1)\n"
        "class NoText(ll._LogLine):\n"
        "    __slots__ = ()\n"
        "    _ToString = None\n"
        "noInit = NoInit()\n"          # kept alive: its finaliser reports on its own
        "noInit.CleanUp()\n"
        "print(runs, repr(NoText(lc._ELogType.ERR).ToString()), reports)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[] '' [(True, 'VFE_00472'), (True, 'VFE_00471')]"


def test_to_string_answers_text_only():
    class Entry(LogLine):
        __slots__ = ()

        def _ToString(self, *args, **kwargs):
            return (args, kwargs) if args else 42

    e = Entry(T.ERR)
    assert e.ToString() == "" and str(e) == ""
    assert e._recStr == ""

    class Broken(LogLine):
        __slots__ = ()

        def _ToString(self):
            raise RuntimeError("no text")

    b = Broken(T.ERR)
    assert b._recStr == ""
    with pytest.raises(RuntimeError):
        str(b)


# --------------------------------------------------------------- text form

def test_default_text_form():
    line = make(T.ERR_NSY, longMsg_="more")
    text = str(line)
    assert text.endswith("[ERR_NSY][worker] boom\nmore")
    assert text.startswith("[") and text[1:13].count(":") == 2
    assert line._recStr == text
    assert str(make(T.XWNG)).endswith("[WNG][worker] boom")
    assert str(LogLine(T.FREE, shortMsg_="just this")) == "just this"
    assert str(LogLine(T.FREE)) == ""


def test_class_level_queries():
    assert LogLine._IsCompactOutputFormatEnabled() is False
    seen = []

    class Entry(LogLine):
        __slots__ = ()

        @classmethod
        def _ClsDepInjection(cls, *args, **kwargs):
            seen.append((cls, args, kwargs))
            return "done"

    assert Entry._DepInjection(1, None, True, includeUniqueID_=True) == "done"
    assert seen == [(Entry, (1, None, True), {"includeUniqueID_": True})]


HEADER_SCRIPT = r"""
import re
import _rfw.fwssys.fwcore.logging.logconsts as lc
import _rfw.fwssys.fwcore.logging.logline as ll
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as D
T, L = lc._ELogType, ll._LogLine
KW = ["includeUniqueID_", "includeTimestamp_", "includeTaskName_", "includeTaskID_", "includeFuncName_",
      "includeFileName_", "includeLineNo_", "includeCallstack_", "includeRaisedByInfo_", "includeEuNum_",
      "includeErrImp_", "includeExecPhase_"]

class Entry(L):
    __slots__ = ()
    callstack = L.callstack.getter(lambda self: "  frame")
    errorImpact = L.errorImpact.getter(lambda self: lc._EErrorImpact.eByUserError)

def line(lt, **kw):
    e = Entry(lt, taskName_="tn", taskID_=5, shortMsg_="sm", xrn_=3, **kw)
    e._Adapt(uniqueID_=77, eTaskExecPhaseID_="Run")
    return re.sub(r"^\[\d\d:\d\d:\d\d\.\d\d\d\]", "[TS]", str(e))

out = [line(T.ERR), line(T.XERR)]
assert L._IsLogHighlightingEnabled() is True
L._DepInjection(D.eInject, False)
assert L._IsLogHighlightingEnabled() is False
L._DepInjection(D.eInject, None, False, **{k: True for k in KW})
L._DepInjection(D.eInject, None, True, **dict({k: False for k in KW}, includeTaskID_=True))
out += [line(T.ERR), line(T.XERR), line(T.ERR, bXTaskTask_=True)]
L._DepInjection(D.eReInject, None, False, includeTimestamp_=False, includeCallstack_=None)
out.append(line(T.ERR))
try:
    L._DepInjection(D.eReInject, None, False, includeColour_=True)
except TypeError:
    out.append("refused")
for o in out:
    print(repr(o))
"""


def test_header_switches_in_a_fresh_process():
    r = run_py(HEADER_SCRIPT)
    assert r.returncode == 0, r.stderr
    from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
    cs = _CoreTDbEngine.GetText(_ECoreTextID.eLogLine_ToString_01).format("  frame")
    full = "[ERR][#77][tn][tid:5][xrn:3][ByUserError][Run] sm" + cs
    assert [eval(x) for x in r.stdout.splitlines()] == [
        "[TS][ERR][tn] sm" + cs,             # defaults: time stamp, task name, call stack
        "[TS][ERR][tn] sm" + cs,             # a task-level line is named after its framework type
        "[TS]" + full,                       # every framework switch on
        "[ERR][tid:5] sm",                   # user lines: task id only
        "[ERR][tid:5] sm",                   # a line of a user task takes the user format
        full,                                # time stamp off, call stack unchanged
        "refused",
    ]


# ------------------------------------------------------------- log record

RECORD_SCRIPT = r"""
import sys, types, enum
fake = types.ModuleType("logitem")
class _EColorCode(enum.IntEnum):
    NONE = -1; END = 0; GREEN = 1; BLUE = 2; RED = 3; YELLOW = 4
class _ELRType(enum.IntEnum):
    LR_FREE = 0; LR_TRC = 10; LR_DBG = 20; LR_INF = 30; LR_KPI = 40; LR_WNG = 50; LR_ERR = 60; LR_FTL = 70
class _LogItem:
    def __init__(self, rec_, color_=_EColorCode.NONE, logType_=_ELRType.LR_FREE):
        self.args = (rec_, color_, logType_)
fake._EColorCode, fake._ELRType, fake._LogItem = _EColorCode, _ELRType, _LogItem
MODE = sys.argv[1] if len(sys.argv) > 1 else "%s"
sys.modules["_rfw.fwssys.fwcore.logrd.logitem"] = None if MODE == "absent" else fake
import _rfw.fwssys.fwcore.logging.logconsts as lc
import _rfw.fwssys.fwcore.logging.logline as ll
T = lc._ELogType
if MODE == "absent":
    e = ll._LogLine(T.ERR, shortMsg_="x")
    print(repr(e._logItem == e._recStr and e._logItem.endswith(" x")))
else:
    if MODE == "plain":
        ll._LogLine._DepInjection(1, False)
    for lt in (T.FREE, T.XTRC, T.DBG, T.INF, T.KPI, T.WNG, T.WNG_URGENT, T.XERR, T.FTL_SOX):
        e = ll._LogLine(lt, shortMsg_="m")
        rec, color, rtype = e._logItem.args
        assert rec is e
        print(lt.name, color.name, rtype.name)
    bad = ll._LogLine(None, doSkipSetup_=True)
    print("invalid", *[a.name for a in bad._logItem.args[1:]])
"""


def test_log_record_colours_and_types():
    r = run_py(RECORD_SCRIPT % "coloured")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "FREE NONE LR_FREE", "XTRC NONE LR_TRC", "DBG NONE LR_DBG", "INF NONE LR_INF", "KPI BLUE LR_KPI",
        "WNG YELLOW LR_WNG", "WNG_URGENT RED LR_WNG", "XERR RED LR_ERR", "FTL_SOX RED LR_FTL",
        "invalid NONE LR_FREE",
    ]


def test_log_record_without_highlighting_and_without_record_module():
    r = run_py(RECORD_SCRIPT % "plain")
    assert r.returncode == 0, r.stderr
    assert {line.split()[1] for line in r.stdout.splitlines()} == {"NONE"}
    r = run_py(RECORD_SCRIPT % "absent")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True"


# ------------------------------------------------- release by the record

@pytest.mark.parametrize("log_type,released", [
    (T.FREE, True), (T.XTRC, True), (T.INF, True), (T.KPI, True), (T.WNG, True), (T.WNG_URGENT, True),
    (T.ERR, False), (T.XERR, False), (T.FTL, False), (T.FTL_SOX, False),
])
def test_record_of_a_line_releases_plain_lines_only(log_type, released):
    import _rfw.fwssys.fwcore.logrd.logitem as li
    line = make(log_type)
    assert isinstance(line, li._IRDLogRP)
    rec = line._logItem
    assert rec._recItem is line and rec._recToStr == line._recStr != ""
    rec._CleanUp()
    assert rec._recItem is None
    assert line.isInvalid is released and line._recStr == ("" if released else str(line))


def test_courier_releases_a_printed_plain_line(capsys):
    import _rfw.fwssys.fwcore.logrd.logrdcourier as rdc
    courier = rdc._LogRDCourier._GetInstance()
    plain, error = make(T.INF, shortMsg_="plain"), make(T.ERR, shortMsg_="kept")
    courier._PutLR(plain._logItem)
    courier._PutLR(error._logItem)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 and out[0].endswith("[INF][worker] plain") and "[ERR][worker] kept" in out[1]
    assert plain.isInvalid and error.isValid
