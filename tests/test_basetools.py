"""Base tools: the type, attribute and range checks of _BaseTools and its
path, string and conversion helpers, with the reports they make."""
import datetime
import os
import re
import threading

import pytest

import _rfw.fwssys.fwcore.logging.alogadmin as alogadmin
import _rfw.fwssys.fwcore.base.basetools as bt
from _rfw.fwssys.fwcore.logging.logconsts import _ELogType as LT
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

B = bt._BaseTools
FULL = "zeqkitrte._vexa._rfw.fwssys.fwcore.base.basetools"


def text(tid, *args):
    t = _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))
    return t.format(*args) if args else t


class _Recorder:
    """Log manager stand-in: records what reaches _AddLog."""

    def __init__(self):
        self.calls = []
        self.result = None

    def _AddLog(self, logType_, **kw):
        self.calls.append((logType_, kw))
        return self.result

    @property
    def reports(self):
        """(log type, code name, message) of every report."""
        return [(lt, EC(kw["errCode_"]).name, kw.get("msg_")) for lt, kw in self.calls]

    @property
    def codes(self):
        return [c for _, c, _ in self.reports]


@pytest.fixture
def log():
    rec = _Recorder()
    alogadmin._AbsLogAdmin._sgltn = rec
    yield rec
    alogadmin._AbsLogAdmin._sgltn = None


class A:
    pass


class A2(A):
    pass


class Bc:
    pass


# ------------------------------------------------------------- class shape

def test_class_shape():
    assert B.__module__ == FULL and B.__bases__ == (object,)
    assert B.__slots__ == [] and not hasattr(B(), "__dict__")
    names = [n for n in vars(B) if n.startswith("_") and not n.startswith("__")]
    assert names == ["_TypeName", "_IsInstance", "_GetAttribute", "_GetNumAttributes", "_CheckRange",
                     "_CheckMinRange", "_CheckMaxRange", "_MkDir", "_GetLogFilePath", "_GetIndex", "_GetMaxLen",
                     "_IsNonEmptyString", "_IsIdentifier", "_ToBool", "_DeCapialize", "_ReplaceSubstring"]
    assert all(isinstance(vars(B)[n], staticmethod) for n in names)
    for name in ("os", "inspect", "datetime", "logport", "_CommonDefines", "_EFwErrorCode", "_ECoreTextID",
                 "_CoreTDbEngine"):
        assert hasattr(bt, name), name
    assert bt.datetime is datetime.datetime


@pytest.mark.parametrize("call", [
    lambda: B._IsInstance(1),
    lambda: B._IsInstance(1, int, True, 4),
    lambda: B._CheckRange(1, 2),
    lambda: B._GetIndex([1]),
    lambda: B._IsInstance(obj_=1, klass_=int),
    lambda: B._IsInstance(1, int, obj_=1),
])
def test_wrong_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_arguments():
    assert B._IsInstance(obj_=1, class_=int, bThrowx_=False) is True
    assert B._CheckRange(value_=3, minrange_=1, maxrange_=5) is True
    assert B._ReplaceSubstring(astr_="aa", substrOld_="a", substrNew_="b", count_=2) == "bb"
    assert B._TypeName(obj_=3) == "int"


# ------------------------------------------------------------ type checks

@pytest.mark.parametrize("obj,expected", [(1, "int"), ("x", "str"), (None, "NoneType"), (A(), "A"), (A, "type"),
                                          (True, "bool")])
def test_type_name(obj, expected):
    assert B._TypeName(obj) == expected


@pytest.mark.parametrize("obj,cls,throw,result,codes", [
    (A(), A, True, True, []),
    (A2(), A, True, True, []),
    (True, int, True, True, []),
    (A(), Bc, False, False, []),
    (A(), Bc, True, False, ["FE_00103"]),
    (A(), [Bc, A], True, True, []),
    (A(), [Bc], 0, False, []),
    (A(), [], True, False, ["FE_00101", "FE_00103"]),
    (A(), [], False, False, ["FE_00101"]),
    (A(), (Bc, A), False, True, ["FE_00102"]),
    (A(), (Bc, A2), False, False, ["FE_00102"]),
    (A(), [A, 5, Bc], True, True, []),
])
def test_is_instance(log, obj, cls, throw, result, codes):
    assert B._IsInstance(obj, cls, throw) is result
    assert log.codes == codes
    assert all(lt is LT.FTL_BU for lt, _ in log.calls)


def test_is_instance_messages(log):
    B._IsInstance(A(), [Bc, A2])
    sep = text("eMisc_Shared_FmtStr_015")
    assert log.reports == [(LT.FTL_BU, "FE_00103",
                            text("eLogMsg_Util_TID_003", "A", "[" + sep.join(["Bc", "A2"]).strip() + "]"))]
    log.calls.clear()
    B._IsInstance(A(), [])
    assert [m for _, _, m in log.reports] == [text("eLogMsg_Util_TID_001"), text("eLogMsg_Util_TID_003", "A", "[]")]
    log.calls.clear()
    B._IsInstance(3, str)
    assert log.reports == [(LT.FTL_BU, "FE_00103", text("eLogMsg_Util_TID_003", "int", "str"))]


def test_is_instance_interpreter_errors_pass(log):
    # A number as candidate: reported, then the instance test refuses it.
    with pytest.raises(TypeError):
        B._IsInstance(Bc(), [A, 5, Bc], False)
    assert log.reports == [(LT.FTL_BU, "FE_00102", text("eLogMsg_Util_TID_002", "5"))]
    log.calls.clear()
    # A tuple has no __name__ for the expected-classes text.
    with pytest.raises(AttributeError):
        B._IsInstance(3, (A, Bc), True)
    assert log.codes == ["FE_00102"]


def test_is_instance_list_changed_while_the_expected_text_is_built(log):
    # A candidate whose name look-up empties the list: the text is built from
    # the elements still there, nothing freed is read.
    class Cand:
        __name__ = "Cand"

        def __instancecheck__(self, obj):
            return False

    class Shrinker(Cand):
        def __init__(self, owner):
            self.owner = owner

        def __getattribute__(self, name):
            if name == "__name__":
                object.__getattribute__(self, "owner").clear()
                return "Shrinker"
            return object.__getattribute__(self, name)

    classes = [None] + [Cand() for _ in range(50)]
    classes[0] = Shrinker(classes)
    assert B._IsInstance(A(), classes, True) is False
    assert classes == []
    assert log.codes == ["FE_00102"] * 51 + ["FE_00103"]
    assert log.reports[-1][2] == text("eLogMsg_Util_TID_003", "A", "[Shrinker]")


def test_passing_check_touches_no_text(log, monkeypatch):
    def boom(*a):
        raise AssertionError("text looked up")
    monkeypatch.setattr(bt._CoreTDbEngine, "GetText", boom)
    assert B._IsInstance(1, [str, int]) and B._CheckRange(1, 0, 2) and B._GetAttribute(A2, "__name__") == "A2"
    assert log.calls == []


# ------------------------------------------------------- attribute checks

class Obj:
    a = 1
    n = None


@pytest.mark.parametrize("obj,name,throw,result,codes", [
    (Obj(), "a", True, 1, []),
    (Obj(), "n", True, None, ["FE_00105"]),
    (Obj(), "missing", True, None, ["FE_00105"]),
    (Obj(), "missing", False, None, []),
    (None, "a", True, None, ["FE_00104"]),
    (Obj(), 5, True, None, ["FE_00104"]),
    (Obj(), None, False, None, []),
])
def test_get_attribute(log, obj, name, throw, result, codes):
    assert B._GetAttribute(obj, name, throw) == result
    assert log.codes == codes


def test_get_attribute_messages(log):
    o = Obj()
    B._GetAttribute(o, 5)
    B._GetAttribute(o, "n")
    assert [m for _, _, m in log.reports] == [text("eLogMsg_Util_TID_004", o, 5),
                                              text("eLogMsg_Util_TID_005", "Obj", "n")]


def test_get_attribute_other_errors_pass(log):
    class P:
        @property
        def bad(self):
            raise KeyError("k")
    with pytest.raises(KeyError):
        B._GetAttribute(P(), "bad")
    assert log.calls == []


@pytest.mark.parametrize("obj,names,throw,result,codes", [
    (Obj(), [], True, 0, []),
    (Obj(), ["a", "n", "missing"], True, 1, []),
    (Obj(), ["a", 5, "a"], True, 2, []),
    (Obj(), ("a",), True, -1, ["FE_00106"]),
    (Obj(), ("a",), False, -1, []),
    (None, ["a"], True, -1, ["FE_00106"]),
])
def test_get_num_attributes(log, obj, names, throw, result, codes):
    assert B._GetNumAttributes(obj, names, throw) == result
    assert log.codes == codes


def test_get_num_attributes_message(log):
    B._GetNumAttributes(None, ["a"])
    assert log.reports[0][2] == text("eLogMsg_Util_TID_006", "NoneType", "list")


# ----------------------------------------------------------- range checks

NAN = float("nan")


@pytest.mark.parametrize("args,result,codes", [
    ((5, 5, 5), True, []),
    ((5, 10, 1), False, ["FE_00109"]),
    ((0, 1, 3), False, ["FE_00109"]),
    ((4, 1, 3), False, ["FE_00109"]),
    ((NAN, 0, 1), True, []),
    ((True, 0, 1), True, []),
    (("b", "a", "c"), True, []),
    ((1.5, 1, 2), True, []),
    ((None, 0, 1), False, ["FE_00108"]),
    ((1, None, 1), False, ["FE_00108"]),
    ((1, 0, None), False, ["FE_00108"]),
])
def test_check_range(log, args, result, codes):
    assert B._CheckRange(*args) is result
    assert log.codes == codes
    log.calls.clear()
    assert B._CheckRange(*args, bThrowx_=False) is result
    assert log.calls == []


def test_check_range_messages(log):
    B._CheckRange(5, 10, 1)
    B._CheckRange(None, 1, 2)
    assert [m for _, _, m in log.reports] == [text("eLogMsg_Util_TID_009", 5, 10, 1),
                                              text("eLogMsg_Util_TID_008", None, 1, 2)]


def test_check_range_compares_both_bounds(log):
    # Below the lower bound, yet the comparison with the upper bound is made.
    with pytest.raises(TypeError):
        B._CheckRange(1, 5, "x")
    with pytest.raises(TypeError):
        B._CheckMinRange(1, "x")
    assert log.calls == []


@pytest.mark.parametrize("fn,args,result,codes", [
    ("_CheckMinRange", (0, 0), True, []),
    ("_CheckMinRange", (-1, 0), False, ["FE_00111"]),
    ("_CheckMinRange", (None, 0), False, ["FE_00110"]),
    ("_CheckMinRange", (1, None), False, ["FE_00110"]),
    ("_CheckMinRange", (NAN, 0), True, []),
    ("_CheckMaxRange", (0, 0), True, []),
    ("_CheckMaxRange", (2, 1), False, ["FE_00113"]),
    ("_CheckMaxRange", (None, 1), False, ["FE_00112"]),
    ("_CheckMaxRange", (NAN, 1), True, []),
])
def test_min_max_range(log, fn, args, result, codes):
    assert getattr(B, fn)(*args) is result
    assert log.codes == codes
    log.calls.clear()
    assert getattr(B, fn)(*args, False) is result
    assert log.calls == []


def test_min_max_messages(log):
    B._CheckMinRange(-1, 0)
    B._CheckMaxRange(2, 1)
    B._CheckMaxRange(None, 1)
    assert [m for _, _, m in log.reports] == [text("eLogMsg_Util_TID_011", -1, 0), text("eLogMsg_Util_TID_013", 2, 1),
                                              text("eLogMsg_Util_TID_012", None, 1)]


def test_report_exception_passes_to_caller(log):
    log.result = ValueError("raised by the logging interface")
    with pytest.raises(ValueError):
        B._CheckMinRange(-1, 0)
    assert B._CheckMinRange(1, 0) is True


def test_direct_path_prints_the_code(capsys):
    alogadmin._AbsLogAdmin._sgltn = None
    assert B._CheckMaxRange(2, 1) is False
    out = capsys.readouterr().out
    assert str(EC.FE_00113.toSInt) in out


# ---------------------------------------------------------------- _MkDir

def test_mkdir(log, tmp_path):
    target = tmp_path / "a" / "b" / "c"
    (tmp_path / "a").mkdir()
    assert B._MkDir(str(target)) is True and target.is_dir()
    assert B._MkDir(str(target)) is True
    assert log.calls == []
    assert B._MkDir(str(target), False) is False
    assert log.reports == [(LT.FTL_BU, "FE_00078", text("eLogMsg_FSUtil_TID_001", str(target)))]
    log.calls.clear()
    assert B._MkDir(str(target), False, False) is False and log.calls == []


def test_mkdir_failures(log, tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    assert B._MkDir(str(f)) is False
    (lt, kw), = log.calls
    assert lt is LT.FTL_SOX and kw["errCode_"] is EC.FE_00011
    assert isinstance(kw["sysOpXcp_"], FileExistsError)
    assert kw["msg_"] == text("eLogMsg_FSUtil_TID_002", str(f), str(kw["sysOpXcp_"]))
    assert "FileExistsError" in kw["xcpTraceback_"]
    log.calls.clear()
    assert B._MkDir(str(f), bThrowx_=False) is False and log.calls == []
    assert B._MkDir("") is False and log.codes == ["FE_00011"]
    log.calls.clear()
    assert B._MkDir(42) is False and log.codes == ["FE_00103"]
    log.calls.clear()
    assert B._MkDir(42, bThrowx_=False) is False and log.calls == []


def test_mkdir_concurrent_creation_is_no_failure(log, tmp_path):
    # Many threads create the same tree at once: with tolerance every one
    # of them succeeds.
    target = str(tmp_path / "x" / "y" / "z")
    results = []
    barrier = threading.Barrier(8)

    def work():
        barrier.wait()
        results.append(B._MkDir(target))
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 8 and log.calls == []


# ------------------------------------------------------- _GetLogFilePath

NAME_RE = re.compile(r"zeqkit_log__(\d\d)_(\d\d)_(\d\d)_(\d{3})\.txt")


def check_default_name(name, before, after):
    m = NAME_RE.fullmatch(name)
    assert m and len(name) == 28, name
    h, mi, s, ms = map(int, m.groups())
    stamp = datetime.datetime.combine(before.date(), datetime.time(h, mi, s, ms * 1000))
    assert before.replace(microsecond=before.microsecond // 1000 * 1000) <= stamp <= after


def test_log_file_path_default(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = datetime.datetime.now()
    p = B._GetLogFilePath()
    after = datetime.datetime.now()
    assert os.path.dirname(p) == str(tmp_path)
    check_default_name(os.path.basename(p), before, after)
    assert list(tmp_path.iterdir()) == []
    assert os.path.dirname(B._GetLogFilePath("")) == str(tmp_path)
    assert NAME_RE.fullmatch(os.path.basename(B._GetLogFilePath("")))


def test_log_file_path_forms(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "logs").mkdir()
    p = B._GetLogFilePath("logs")
    assert os.path.dirname(p) == str(tmp_path / "logs") and NAME_RE.fullmatch(os.path.basename(p))
    assert B._GetLogFilePath("logs/run.txt") == str(tmp_path / "logs" / "run.txt")
    assert B._GetLogFilePath("nodir/run.txt") == os.path.join(str(tmp_path), "nodir/run.txt")
    assert not (tmp_path / "nodir").exists()
    assert B._GetLogFilePath("/tmp/a/../b.txt") == "/tmp/b.txt"
    assert B._GetLogFilePath("../x.txt") == os.path.join(str(tmp_path), "../x.txt")
    assert B._GetLogFilePath(str(tmp_path / "logs" / ".")).startswith(str(tmp_path / "logs") + "/zeqkit_log__")
    with pytest.raises(TypeError):
        B._GetLogFilePath(5)


def test_log_file_name_at_a_given_time(tmp_path, monkeypatch):
    class Fixed(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2024, 1, 2, 9, 5, 7, 4000)
    monkeypatch.setattr(bt, "datetime", Fixed)
    monkeypatch.chdir(tmp_path)
    assert B._GetLogFilePath() == str(tmp_path / "zeqkit_log__09_05_07_004.txt")
    Fixed.now = classmethod(lambda cls, tz=None: cls(2024, 1, 2, 14, 3, 27, 51999))
    assert B._GetLogFilePath(str(tmp_path)) == str(tmp_path / "zeqkit_log__14_03_27_051.txt")


# ----------------------------------------------------- list and dict helpers

@pytest.mark.parametrize("alist,item,result", [
    ([3, 5, 5], 5, 1), ([3], 4, -1), ((3, 5), 5, -1), ([], 1, -1), ("abc", "b", -1), ([1.0, 2], 1, 0),
])
def test_get_index(alist, item, result):
    assert B._GetIndex(alist, item) == result


@pytest.mark.parametrize("seq,result", [
    ({"ab": 1, "abcd": 2}, 4), (["a", "abc"], 3), (("abc",), 0), ("abc", 0), ({"abc"}, 0), (None, 0),
    ([[1, 2], "a"], 2),
])
def test_get_max_len(seq, result):
    assert B._GetMaxLen(seq) == result


@pytest.mark.parametrize("seq,error", [([], ValueError), ({}, ValueError), ([1], TypeError)])
def test_get_max_len_errors(seq, error):
    with pytest.raises(error):
        B._GetMaxLen(seq)


# ----------------------------------------------------------- string helpers

class S(str):
    pass


@pytest.mark.parametrize("obj,strip,result,codes", [
    ("abc", True, True, []),
    (" a ", True, True, []),
    ("   ", True, False, ["FE_00034"]),
    ("   ", False, True, []),
    ("", False, False, ["FE_00034"]),
    (None, True, False, ["FE_00032"]),
    (5, True, False, ["FE_00032"]),
    (S("x"), True, True, []),
])
def test_is_non_empty_string(log, obj, strip, result, codes):
    assert B._IsNonEmptyString(obj, strip) is result
    assert log.calls == []
    assert B._IsNonEmptyString(obj, strip, True) is result
    assert log.codes == codes
    assert all(lt is LT.FTL for lt, _ in log.calls)


class BadStrip(str):
    def strip(self):
        return None


class BadLen(str):
    def __len__(self):
        raise RuntimeError("no length")


@pytest.mark.parametrize("call,error", [
    (lambda: B._IsNonEmptyString(BadStrip("x")), TypeError),
    (lambda: B._IsNonEmptyString(BadLen("x"), False), RuntimeError),
    (lambda: B._ReplaceSubstring(BadLen("a-b"), "-", "+"), RuntimeError),
    (lambda: B._ReplaceSubstring("a-b", BadLen("-"), "+"), RuntimeError),
])
def test_length_errors_of_string_subclasses_pass(log, call, error):
    # The interpreter's error of the length query leaves the operation as it is.
    with pytest.raises(error):
        call()
    assert log.calls == []


def test_is_non_empty_string_messages(log):
    B._IsNonEmptyString(5, bThrowx_=True)
    B._IsNonEmptyString("", bThrowx_=True)
    assert [m for _, _, m in log.reports] == [text("eLogMsg_StrUtil_TID_001", "int"), text("eLogMsg_StrUtil_TID_003")]


@pytest.mark.parametrize("obj,result", [
    ("_x1", True), ("class", True), ("1x", False), ("", False), (None, False), (5, False), ("a b", False),
    ("été", True),
])
def test_is_identifier(log, obj, result):
    assert B._IsIdentifier(obj) is result and log.calls == []
    assert B._IsIdentifier(obj, True) is result
    assert log.reports == ([] if result else [(LT.FTL_BU, "FE_00089", text("eLogMsg_StrUtil_TID_004", obj))])


@pytest.mark.parametrize("obj,result", [
    ("true", True), ("false", False), ("True", False), (" true", False), ("1", False), (True, False),
    (None, False),
])
def test_to_bool(log, obj, result):
    assert B._ToBool(obj) is result and log.calls == []
    assert B._ToBool(obj, True) is result
    valid = obj in ("true", "false") and isinstance(obj, str)
    assert log.reports == ([] if valid else [(LT.FTL_BU, "FE_00090", text("eLogMsg_StrUtil_TID_006", obj))])


@pytest.mark.parametrize("obj,result", [
    ("Hello", "hello"), ("A", "a"), ("_Name", "_Name"), ("9x", "9x"), ("ÉCOLE", "éCOLE"), ("İx", "i̇x"),
])
def test_decapitalize(obj, result):
    assert B._DeCapialize(obj) == result


def test_decapitalize_identity_and_refusal(log):
    s = "hello"
    e = ""
    assert B._DeCapialize(s) is s and B._DeCapialize(e) is e
    assert B._DeCapialize(5) is None and log.calls == []
    assert B._DeCapialize(5, True) is None and log.codes == ["FE_00103"]


@pytest.mark.parametrize("args,result", [
    (("a-b-c", "-", "+"), "a+b-c"),
    (("a-b-c", "-", "+", 5), "a+b+c"),
    (("a-b-c", "-", "+", 0), "a-b-c"),
    (("a-b-c", "-", "+", -3), "a-b-c"),
    (("a-b-c", "-", None), "ab-c"),
    (("a-b-c", "-", "+", True), "a+b-c"),
    (("aaaa", "aa", "b", 9), "bb"),
])
def test_replace_substring(log, args, result):
    assert B._ReplaceSubstring(*args) == result
    assert log.calls == []


@pytest.mark.parametrize("args", [
    ("", "-", "+"), ("a-b", "", "+"), ("a-b", "-", "+", "2"), (5, "-", "+"), ("a", 5, "+"), ("a", "a", 5),
    ("a", "a", "b", 1.0),
])
def test_replace_substring_refused(log, args):
    assert B._ReplaceSubstring(*args) is None
    full = args + (1,) * (4 - len(args))
    assert log.reports == [(LT.FTL_BU, "FE_00091", text("eLogMsg_StrUtil_TID_005", *map(str, full)))]
