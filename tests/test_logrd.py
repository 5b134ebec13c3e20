"""Log redirection: log records and colours, the console sink, the courier
with its backlog and attach protocol, the interface of the redirection
service and the run-time configuration the courier reads."""
import ctypes
import enum
import sys
import threading
import time

import pytest

import _rfw.fwssys.fwcore.logrd.iflogrdservice as ifs
import _rfw.fwssys.fwcore.logrd.logitem as li
import _rfw.fwssys.fwcore.logrd.logrdcourier as lc
import _rfw.fwssys.fwcore.logrd.rdoutlets as ro
import _rfwa.corerteconfig as rc
from conftest import run_py

T = li._ELRType
E = li._EColorCode
L = li._LogItem
C = lc._LogRDCourier
ESC = "\x1b"


def colored(code, text):
    return f"{ESC}[{code}m{text}{ESC}[0m"


class Payload(li._IRDLogRP):
    """A payload object as the log entries are: text read afresh, release counted."""
    __slots__ = ("text", "released", "fail")

    def __init__(self, text="payload"):
        self.text, self.released, self.fail = text, 0, False

    @property
    def _recStr(self):
        return self.text

    def _CleanUpLE(self):
        if self.fail:
            raise RuntimeError("release failed")
        self.released += 1


class DuckPayload:
    """Offers the payload operations without deriving from the interface."""

    def __init__(self):
        self.released = 0

    @property
    def _recStr(self):
        return "duck"

    def _CleanUpLE(self):
        self.released += 1


class FakeService(ifs._ILogRDService):
    """Redirection service stand-in: copies what it is handed during the call."""
    __slots__ = ("flushes", "added", "onFlush", "onAdd")

    def __init__(self, onFlush=None, onAdd=None):
        super().__init__()
        self.flushes, self.added = [], []
        self.onFlush, self.onAdd = onFlush, onAdd

    def _FlushBacklog(self, backlog_, bHLEnabled_):
        self.flushes.append(([r._recToStr for r in backlog_], bHLEnabled_))
        if self.onFlush:
            self.onFlush()

    def _AddLR(self, logRec_):
        self.added.append((logRec_._recToStr, logRec_._recColor, logRec_._recType))
        if self.onAdd:
            self.onAdd(logRec_)


# ================================================================ logitem

def test_record_types_are_plain_unique_int_enum():
    assert issubclass(T, enum.IntEnum) and issubclass(E, enum.IntEnum)
    assert [(m.name, m.value) for m in T] == [
        ("LR_FREE", 0), ("LR_TRC", 10), ("LR_DBG", 20), ("LR_INF", 30),
        ("LR_KPI", 40), ("LR_WNG", 50), ("LR_ERR", 60), ("LR_FTL", 70)]
    assert T.LR_ERR == 60 and T.LR_WNG < T.LR_ERR and T(70) is T.LR_FTL
    assert T.__mro__[1] is enum.IntEnum and E.__mro__[1] is enum.IntEnum


@pytest.mark.parametrize("member,true_props", [
    (T.LR_FREE, {"isFree"}), (T.LR_TRC, set()), (T.LR_DBG, set()), (T.LR_INF, {"isInfo"}),
    (T.LR_KPI, set()), (T.LR_WNG, {"isWarning"}), (T.LR_ERR, {"isError"}), (T.LR_FTL, {"isError", "isFatal"}),
])
def test_record_type_predicates(member, true_props):
    for prop in ("isFree", "isInfo", "isWarning", "isError", "isFatal"):
        assert getattr(member, prop) is (prop in true_props), prop


@pytest.mark.parametrize("member,value,code_bytes,is_color,own", [
    (E.NONE, -1, None, False, None),
    (E.END, 0, b"\x1b[0m", False, "isEnd"),
    (E.GREEN, 1, b"\x1b[32m", True, "isGreen"),
    (E.BLUE, 2, b"\x1b[34m", True, "isBlue"),
    (E.RED, 3, b"\x1b[31m", True, "isRed"),
    (E.YELLOW, 4, b"\x1b[33m", True, "isYellow"),
])
def test_colour_codes(member, value, code_bytes, is_color, own):
    assert member == value and member.value == value
    assert member.isColor is is_color
    for prop in ("isEnd", "isGreen", "isBlue", "isRed", "isYellow"):
        assert getattr(member, prop) is (prop == own), prop
    if code_bytes is None:
        assert member.code is E.NONE
    else:
        assert isinstance(member.code, str) and member.code.encode() == code_bytes
    assert [m.name for m in E] == ["NONE", "END", "GREEN", "BLUE", "RED", "YELLOW"]


def test_record_from_text_alone():
    text = "a line"
    r = L(text)
    assert r._recColor is E.NONE and r._recType is T.LR_FREE
    assert r._recItem is text and r._recToStr is text


@pytest.mark.parametrize("args,kwargs", [
    (("x", E.RED, T.LR_ERR), {}),
    (("x",), {"color_": E.RED, "logType_": T.LR_ERR}),
    ((), {"rec_": "x", "logType_": T.LR_ERR, "color_": E.RED}),
    (("x", E.RED), {"logType_": T.LR_ERR}),
])
def test_record_construction_forms(args, kwargs):
    r = L(*args, **kwargs)
    assert (r._recToStr, r._recColor, r._recType) == ("x", E.RED, T.LR_ERR)


def test_record_keeps_what_it_is_given_unchecked():
    payload = object()
    r = L(payload, color_="no colour", logType_=12)
    assert r._recItem is payload and r._recColor == "no colour" and r._recType == 12


@pytest.mark.parametrize("args,kwargs", [
    ((), {}), (("a", E.NONE, T.LR_FREE, 4), {}), (("a",), {"colour_": E.RED}), (("a",), {"rec_": "b"}),
])
def test_record_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        L(*args, **kwargs)


def test_record_has_exactly_three_private_slots():
    r = L("x", color_=E.BLUE, logType_=T.LR_KPI)
    assert L.__slots__ == ("__c", "__r", "__t")
    assert not hasattr(r, "__dict__")
    with pytest.raises(AttributeError):
        r.other = 1
    assert (r._LogItem__c, r._LogItem__r, r._LogItem__t) == (E.BLUE, "x", T.LR_KPI)
    assert L.__module__ == "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.logitem"


def test_text_subclass_payload_is_returned_unchanged():
    class Text(str):
        @property
        def _recStr(self):
            raise AssertionError("must not be read")
    t = Text("sub")
    assert L(t)._recToStr is t


def test_payload_object_text_is_read_afresh():
    p = Payload("first")
    r = L(p, color_=E.RED)
    assert r._recToStr == "first"
    p.text = "second"
    assert r._recToStr == "second" and r._recItem is p
    assert L(li._IRDLogRP())._recToStr is None


@pytest.mark.parametrize("log_type,kind,released", [
    (T.LR_FREE, "rp", 1), (T.LR_INF, "rp", 1), (T.LR_WNG, "rp", 1), (T.LR_KPI, "rp", 1),
    (T.LR_ERR, "rp", 0), (T.LR_FTL, "rp", 0), (T.LR_FREE, "duck", 0), (T.LR_FREE, "text", 0),
])
def test_record_clean_up(log_type, kind, released):
    payload = {"rp": Payload, "duck": DuckPayload, "text": lambda: "text"}[kind]()
    r = L(payload, color_=E.GREEN, logType_=log_type)
    assert r._CleanUp() is None
    assert (r._recType, r._recColor, r._recItem) == (None, None, None)
    if kind != "text":
        assert payload.released == released
    r._CleanUp()
    if kind != "text":
        assert payload.released == released
    with pytest.raises(AttributeError):
        r._recToStr


def test_clean_up_of_record_without_payload_changes_nothing():
    r = L(None, color_=E.RED, logType_=T.LR_WNG)
    r._CleanUp()
    assert (r._recColor, r._recType, r._recItem) == (E.RED, T.LR_WNG, None)


def test_failed_payload_release_keeps_the_record():
    p = Payload()
    p.fail = True
    r = L(p, color_=E.YELLOW, logType_=T.LR_WNG)
    with pytest.raises(RuntimeError):
        r._CleanUp()
    assert (r._recColor, r._recType, r._recItem) == (E.YELLOW, T.LR_WNG, p)
    p.fail = False
    r._CleanUp()
    assert p.released == 1 and r._recItem is None


@pytest.mark.parametrize("make,op", [
    (lambda: L(object()), lambda r: r._recToStr),
    (lambda: L("x", logType_=60), lambda r: r._CleanUp()),
    (lambda: L(Payload(), logType_=None), lambda r: r._CleanUp()),
])
def test_record_of_wrong_kinds_raises_attribute_error(make, op):
    with pytest.raises(AttributeError):
        op(make())


def test_record_subclass():
    class Sub(L):
        __slots__ = ("extra",)

        def __init__(self, rec_, extra):
            super().__init__(rec_, logType_=T.LR_DBG)
            self.extra = extra
    s = Sub("sub", 5)
    assert (s._recToStr, s._recType, s._recColor, s.extra) == ("sub", T.LR_DBG, E.NONE, 5)
    s._CleanUp()
    assert s._recItem is None


def test_payload_interface():
    rp = li._IRDLogRP()
    assert li._IRDLogRP.__slots__ == () and not hasattr(rp, "__dict__")
    assert (rp._recStr, rp._logItem, rp._CleanUpLE()) == (None, None, None)
    with pytest.raises(TypeError):
        li._IRDLogRP(1)

    class Base:
        __slots__ = ("x",)

    class Entry(Base, li._IRDLogRP):
        __slots__ = ()
    assert isinstance(Entry(), li._IRDLogRP)


def test_module_defines_the_four_classes():
    defined = {n for n, v in vars(li).items() if isinstance(v, type) and v.__module__ == li.__name__}
    assert defined == {"_ELRType", "_EColorCode", "_IRDLogRP", "_LogItem"}


# ============================================================ console sink

@pytest.mark.parametrize("highlight,colour,expected", [
    (True, E.RED, colored(31, "line")), (True, E.GREEN, colored(32, "line")),
    (True, E.BLUE, colored(34, "line")), (True, E.YELLOW, colored(33, "line")),
    (True, E.NONE, "line"), (True, E.END, "line"), (False, E.RED, "line"), (1, E.RED, colored(31, "line")),
])
def test_console_sink_prints_one_line(capsys, highlight, colour, expected):
    sink = ro._ConsoleSink(bHLEnabled_=highlight)
    assert sink.Flush(L("line", color_=colour)) is T.LR_FREE
    assert capsys.readouterr().out == expected + "\n"
    assert sink._FlushLR(L("again")) is True
    assert capsys.readouterr().out == "again\n"


@pytest.mark.parametrize("colour,add_end,expected", [
    (E.GREEN, True, colored(32, "abc")), (E.RED, False, ESC + "[31mabc"),
    (E.END, True, ESC + "[0mabc"), (E.YELLOW, True, colored(33, "abc")),
])
def test_color_text(colour, add_end, expected):
    assert ro._LogSinkBase._ColorText("abc", colour, bAddEnd_=add_end) == expected


def test_sink_shape_and_defaults():
    base, sink = ro._LogSinkBase(), ro._ConsoleSink()
    assert issubclass(ro._ConsoleSink, ro._LogSinkBase)
    assert ro._LogSinkBase.__slots__ == ("__c", "__d") and ro._ConsoleSink.__slots__ == ("__bH",)
    assert not hasattr(sink, "__dict__")
    assert (base.capacity, sink.capacity, ro._LogSinkBase(7).capacity) == (1000, 1000, 7)
    assert (base.isHighLightingEnabled, sink.isHighLightingEnabled) == (False, True)
    assert base.isValidSink and base.isActiveSink and sink.isValidSink
    assert base._FlushLR(L("x")) is False


def test_add_copies_the_record(capsys):
    sink = ro._ConsoleSink(bHLEnabled_=False)
    p = Payload("entry")
    rec = L(p, color_=E.BLUE, logType_=T.LR_KPI)
    sink.AddLR(rec)
    rec._CleanUp()
    (copy,) = sink._LogSinkBase__d
    assert copy is not rec and type(copy) is L
    assert (copy._recItem, copy._recColor, copy._recType) == ("entry", E.BLUE, T.LR_KPI)
    sink.Flush()
    assert capsys.readouterr().out == "entry\n"


def test_buffer_keeps_the_newest_capacity_records(capsys):
    sink = ro._ConsoleSink(bHLEnabled_=False)
    for i in range(1, 1002):
        sink.AddLR(L(str(i)))
    assert sink.Flush() is T.LR_FREE
    # the oldest record was dropped: the flush tells so before the ones kept
    assert capsys.readouterr().out.splitlines() == ["1 log lines were dropped"] + [str(i) for i in range(2, 1002)]
    assert sink.Flush() is T.LR_FREE and capsys.readouterr().out == ""


@pytest.mark.parametrize("types,expected", [
    ([T.LR_INF, T.LR_ERR, T.LR_WNG], T.LR_ERR), ([T.LR_ERR, T.LR_FTL, T.LR_ERR], T.LR_ERR),
    ([T.LR_FTL, T.LR_INF], T.LR_FTL), ([], T.LR_FREE), ([T.LR_INF, T.LR_KPI], T.LR_FREE),
])
def test_flush_answers_the_last_error_type(capsys, types, expected):
    buffered, listed = ro._ConsoleSink(), ro._ConsoleSink()
    for t in types:
        buffered.AddLR(L(t.name, logType_=t))
    assert buffered.Flush() is expected
    assert listed.Flush([L(t.name, logType_=t) for t in types]) is expected
    assert capsys.readouterr().out.splitlines() == [t.name for t in types] * 2


@pytest.mark.parametrize("t,expected", [(T.LR_ERR, T.LR_ERR), (T.LR_FTL, T.LR_FTL), (T.LR_WNG, T.LR_FREE)])
def test_flush_of_a_single_record(capsys, t, expected):
    sink = ro._ConsoleSink()
    assert sink.Flush(L("one", logType_=t)) is expected
    assert capsys.readouterr().out == "one\n" and len(sink._LogSinkBase__d) == 0


class FailingSink(ro._LogSinkBase):
    """Writes records until the writer breaks at a given write."""
    __slots__ = ("written", "failAt")

    def __init__(self, failAt):
        super().__init__()
        self.written, self.failAt = [], failAt

    def _FlushLR(self, logRec_):
        if self.failAt is not None and len(self.written) + 1 >= self.failAt:
            return False
        self.written.append(logRec_._recToStr)
        return True


def _texts(sink):
    return [r._recToStr for r in sink._LogSinkBase__d]


def test_failed_write_keeps_the_failed_and_later_records():
    sink = FailingSink(failAt=3)
    types = [T.LR_INF, T.LR_INF, T.LR_ERR, T.LR_FTL, T.LR_INF]
    for i, t in enumerate(types, 1):
        sink.AddLR(L(f"r{i}", logType_=t))
    assert sink.Flush() is T.LR_ERR
    assert sink.written == ["r1", "r2"] and _texts(sink) == ["r3", "r4", "r5"]
    sink.failAt = None
    assert sink.Flush() is T.LR_FTL
    assert sink.written == ["r1", "r2", "r3", "r4", "r5"] and _texts(sink) == []


def test_failed_list_write_replaces_the_buffer():
    sink = FailingSink(failAt=None)
    sink.AddLR(L("buffered"))
    assert sink.Flush([L("a"), L("b")]) is T.LR_FREE
    assert _texts(sink) == ["buffered"]
    sink.failAt = len(sink.written) + 2
    sink.Flush([L("c"), L("d"), L("e")])
    assert _texts(sink) == ["d", "e"]
    never = FailingSink(failAt=1)
    never.Flush([L(str(i)) for i in range(1500)])
    assert _texts(never) == [str(i) for i in range(500, 1500)]


def test_cleaned_up_sink(capsys):
    sink = ro._ConsoleSink()
    sink.AddLR(L("x"))
    sink._CleanUp()
    sink.AddLR(L("y"))
    assert sink.Flush() is T.LR_FREE and sink.Flush(L("z", logType_=T.LR_ERR)) is T.LR_FREE
    assert (sink.capacity, sink.isValidSink, sink.isActiveSink, sink.isHighLightingEnabled) == (None, False, False, None)
    sink._CleanUp()
    assert capsys.readouterr().out == ""


def test_console_write_errors(monkeypatch):
    import sys

    class NoWrite:
        pass

    class BadWrite:
        def write(self, s):
            raise ValueError("closed")
    sink = ro._ConsoleSink()
    monkeypatch.setattr(sys, "stdout", NoWrite())
    assert sink.Flush(L("ignored")) is T.LR_FREE
    monkeypatch.setattr(sys, "stdout", BadWrite())
    with pytest.raises(ValueError):
        sink.Flush(L("raised"))
    monkeypatch.setattr(sys, "stdout", None)
    assert sink.Flush(L("nowhere")) is T.LR_FREE


# ================================================================ courier

@pytest.fixture
def courier():
    """A fresh courier singleton in the console state, released afterwards."""
    C._GetInstance()._CleanUp()
    c = C._GetInstance()
    yield c
    c._CleanUp()


def _out(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("lrec,kwargs,expected", [
    ("hello", {}, "hello"), (None, {}, ""), (42, {}, "42"),
    ("x", {"color_": E.RED}, colored(31, "x")), ("x", {"color_": E.END}, "x"),
    ("x", {"color_": 3}, "x"), ("x", {"color_": "red"}, "x"),
    (L("own", color_=E.YELLOW, logType_=T.LR_WNG), {"color_": E.RED}, colored(33, "own")),
])
def test_console_state_prints_at_once(courier, capsys, lrec, kwargs, expected):
    assert courier._PutLR(lrec, **kwargs) is None
    assert capsys.readouterr().out == expected + "\n"


def test_built_records_carry_normalised_colour_and_given_type(courier):
    svc = FakeService()
    courier._AActivate()
    courier._ADeactivate(True, lrds_=svc)
    courier._PutLR("a", color_=E.END, logType_=T.LR_ERR)
    courier._PutLR("b", E.BLUE, T.LR_KPI)
    courier._PutLR("c", color_=object())
    courier._PutLR(L("d", color_=E.GREEN, logType_=T.LR_INF), color_=E.RED, logType_=T.LR_FTL)
    assert svc.added == [("a", E.NONE, T.LR_ERR), ("b", E.BLUE, T.LR_KPI), ("c", E.NONE, T.LR_FREE),
                         ("d", E.GREEN, T.LR_INF)]


@pytest.mark.parametrize("log_type,released", [(T.LR_INF, 1), (T.LR_ERR, 0)])
def test_handed_over_records_are_cleaned_up(courier, capsys, log_type, released):
    p = Payload("entry")
    rec = L(p, logType_=log_type)
    courier._PutLR(rec)
    assert capsys.readouterr().out == "entry\n"
    assert rec._recItem is None and p.released == released


def test_backlog_printed_on_console_after_deactivate(courier, capsys):
    courier._AActivate()
    assert courier._LogRDCourier__isA and courier._LogRDCourier__cs is None
    courier._PutLR("first")
    courier._PutLR("second", color_=E.RED)
    assert capsys.readouterr().out == ""
    courier._ADeactivate(True, bHLEnabled_=False)
    assert _out(capsys) == ["first", "second"]
    courier._PutLR("third", color_=E.RED)
    assert _out(capsys) == ["third"]
    assert not courier._LogRDCourier__isA and courier._LogRDCourier__bH is False


def test_backlog_dropped_when_console_disabled(courier, capsys):
    p = Payload("held")
    courier._AActivate()
    courier._PutLR(L(p))
    courier._ADeactivate(False)
    courier._PutLR("lost")
    assert capsys.readouterr().out == "" and p.released == 1
    courier._AActivate()
    courier._PutLR("kept")
    courier._ADeactivate(True)
    assert _out(capsys) == ["kept"]


def test_service_attached_with_its_backlog(courier, capsys):
    svc = FakeService()
    courier._AActivate()
    held = [Payload(f"h{i}") for i in range(3)]
    for p in held:
        courier._PutLR(L(p, logType_=T.LR_INF))
    courier._ADeactivate(True, bHLEnabled_=False, lrds_=svc)
    assert svc.flushes == [(["h0", "h1", "h2"], False)]
    assert [p.released for p in held] == [1, 1, 1]
    assert courier._LogRDCourier__s is svc and courier._LogRDCourier__cs is None
    courier._PutLR("later", color_=E.RED)
    courier._ADeactivate(True, lrds_=FakeService())
    courier._AActivate()
    courier._PutLR("still")
    assert [a[0] for a in svc.added] == ["later", "still"] and len(svc.flushes) == 1
    assert capsys.readouterr().out == ""


def test_line_printed_during_the_backlog_flush_goes_to_the_service(courier):
    svc = FakeService(onFlush=lambda: courier._PutLR("inner"))
    courier._AActivate()
    courier._PutLR("held")
    courier._ADeactivate(False, lrds_=svc)
    assert svc.flushes == [(["held"], True)] and [a[0] for a in svc.added] == ["inner"]


def test_deactivate_without_activate_attaches_nothing(courier, capsys):
    svc = FakeService()
    courier._ADeactivate(True, lrds_=svc)
    courier._PutLR("console")
    assert _out(capsys) == ["console"] and svc.flushes == [] and svc.added == []
    assert courier._LogRDCourier__s is None


class FakeConfig:
    valid = True

    @property
    def _isValid(self):
        return FakeConfig.valid

    @staticmethod
    def _GetInstance():
        return FakeConfig._inst


FakeConfig._inst = FakeConfig()


def test_invalid_configuration_falls_back_to_console_keeping_held_lines(monkeypatch, capsys):
    C._GetInstance()._CleanUp()
    monkeypatch.setattr(lc, "_CoreRteConfig", FakeConfig)
    monkeypatch.setattr(FakeConfig, "valid", True)
    c = C._GetInstance()
    try:
        assert c._LogRDCourier__r is FakeConfig._inst
        p = Payload("held2")
        c._AActivate()
        c._PutLR("held1")
        c._PutLR(L(p))
        assert capsys.readouterr().out == ""
        FakeConfig.valid = False
        c._PutLR("now")
        assert _out(capsys) == ["held1", "held2", "now"] and p.released == 1
        assert not c._LogRDCourier__isA and c._LogRDCourier__cs is not None
        svc = FakeService()
        c._ADeactivate(True, lrds_=svc)
        c._PutLR("after")
        assert _out(capsys) == ["after"] and svc.flushes == []
    finally:
        c._CleanUp()


def test_second_construction_is_not_valid(courier, capsys):
    other = C()
    assert not other._isValid and courier._isValid and C._GetInstance() is courier
    other._PutLR("dropped")
    other._AActivate()
    other._ADeactivate(True, lrds_=FakeService())
    other._CleanUp()
    assert capsys.readouterr().out == "" and C._GetInstance() is courier
    assert (other._LogRDCourier__a, other._LogRDCourier__cs, other._LogRDCourier__s) == (None, None, None)


def test_clean_up_and_recreate(capsys):
    old = C._GetInstance()
    old._CleanUp()
    old = C._GetInstance()
    p = Payload("held")
    old._AActivate()
    old._PutLR(L(p))
    old._CleanUp()
    assert p.released == 1 and not old._isValid and C._LogRDCourier__sgltn is None
    assert (old._LogRDCourier__a, old._LogRDCourier__r, old._LogRDCourier__bH) == (None, None, None)
    old._PutLR("dropped")
    old._CleanUp()
    new = C._GetInstance()
    try:
        assert new is not old and new._isValid and C._LogRDCourier__sgltn is new
        new._PutLR("fresh")
        assert _out(capsys) == ["fresh"]
    finally:
        new._CleanUp()


class FakeSystemInfo:
    windows = False
    compatible = True

    @classmethod
    def _IsPythonVersionCompatible(cls, verMajor_, verMinor_=None, bExactMatch_=False):
        assert (verMajor_, verMinor_) == (3, 9)
        return cls.compatible

    @classmethod
    def _IsPlatformWindows(cls):
        return cls.windows


@pytest.mark.parametrize("windows,compatible,wish,expected", [
    (False, True, None, True), (False, True, False, False), (False, True, True, True),
    (True, True, None, False), (True, True, True, True), (True, True, False, False),
    (False, False, True, False), (False, False, None, False),
])
def test_highlighting_decision(monkeypatch, windows, compatible, wish, expected):
    monkeypatch.setattr(FakeSystemInfo, "windows", windows)
    monkeypatch.setattr(FakeSystemInfo, "compatible", compatible)
    monkeypatch.setattr(lc, "_SystemInfo", FakeSystemInfo)
    chk = C._LogRDCourier__ChkHL
    assert chk(wish) is expected and chk(bHLEnabled_=wish) is expected
    if wish is None:
        assert chk() is expected


def test_highlighting_decision_on_this_platform():
    assert C._LogRDCourier__ChkHL() is True


def test_courier_reads_the_configuration_singleton(courier):
    assert courier._LogRDCourier__r is rc._CoreRteConfig._GetInstance()


def test_service_error_propagates_and_releases_the_lock(courier):
    def boom(rec):
        raise KeyError("service")
    svc = FakeService(onAdd=boom)
    courier._AActivate()
    courier._ADeactivate(True, lrds_=svc)
    with pytest.raises(KeyError):
        courier._PutLR("x")
    t = threading.Thread(target=lambda: svc.__setattr__("onAdd", None) or courier._PutLR("y"))
    t.start()
    t.join(10)
    assert not t.is_alive() and [a[0] for a in svc.added] == ["x", "y"]


def test_native_table_routes_through_the_singleton(courier, capsys):
    api = native_table()
    assert api.version == 2
    assert api.PutLR("via table", E.BLUE, T.LR_KPI) == 0
    assert capsys.readouterr().out == colored(34, "via table") + "\n"


def native_table():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]

    class Api(ctypes.Structure):
        _fields_ = [("version", ctypes.c_int),
                    ("PutLR", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.py_object)),
                    ("Drain", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_double))]
    return Api.from_address(get(lc._CAPI, b"zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.logrdcourier._CAPI"))


class SinkService(FakeService):
    """A service whose sinks are written on request: the request is noted in
    the order of the records handed over."""
    __slots__ = ()

    def _FlushSinks(self):
        self.added.append(("<flush>",))


def held_writer(courier, service_cls, text):
    """A service of service_cls attached; a thread whose line text is held in
    the service's _AddLR (so it keeps the output turn) until release is set.
    Answers the service, release and that thread, once it is held."""
    release, entered = threading.Event(), threading.Event()

    def hold(rec):
        if rec._recToStr == text:
            entered.set()
            release.wait(30)
    svc = service_cls(onAdd=hold)
    courier._AActivate()
    courier._ADeactivate(False, lrds_=svc)
    writer = threading.Thread(target=courier._PutLR, args=(text,))
    writer.start()
    assert entered.wait(10)
    return svc, release, writer


@pytest.mark.parametrize("released_after, bound, drained", [
    (0.3, 10.0, True),    # the writer passes the line: the drain ends then, the sinks written after it
    (None, 0.3, False),   # the writer held past the bound: the drain gives up, the line follows later
])
def test_a_drain_waits_for_the_lines_routed_before_it(courier, released_after, bound, drained):
    # another thread has the output turn (held in the service) when this
    # thread routes its line: the line is only queued; the drain waits for
    # the writer to hand it over
    svc, release, writer = held_writer(courier, SinkService, "held")
    courier._PutLR("queued")
    assert [a[0] for a in svc.added] == ["held"]
    timer = threading.Timer(released_after, release.set) if released_after else None
    if timer:
        timer.start()
    t0 = time.monotonic()
    assert native_table().Drain(bound) == 0
    took = time.monotonic() - t0
    got = [a[0] for a in svc.added]
    release.set()
    writer.join(10)
    if drained:
        assert got == ["held", "queued", "<flush>"] and took < 5.0
    else:
        assert got == ["held"] and 0.25 <= took < 5.0
        assert [a[0] for a in svc.added] == ["held", "queued", "<flush>"]


def test_a_drain_on_the_writing_thread_returns_at_once(courier):
    # a hand-over that drains (a service that logs through a framework call)
    # does not wait for its own output turn
    answers = []
    svc = SinkService(onAdd=lambda rec: answers.append(native_table().Drain(5.0)) if not answers else None)
    courier._AActivate()
    courier._ADeactivate(False, lrds_=svc)
    t0 = time.monotonic()
    courier._PutLR("x")
    assert answers == [0] and time.monotonic() - t0 < 2.0
    assert [a[0] for a in svc.added] == ["x"]


# ------------------------------------------------------------ concurrency

THREADS, LINES = 8, 400


def _run_writers(target):
    barrier = threading.Barrier(THREADS)
    errors = []

    def body(k):
        barrier.wait()
        try:
            for i in range(LINES):
                target(k, i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
    ts = [threading.Thread(target=body, args=(k,)) for k in range(THREADS)]
    for t in ts:
        t.start()
    return ts, errors


def _check_each_once_in_order(lines):
    per_thread = {}
    for line in lines:
        k, i = line.split(":")
        per_thread.setdefault(int(k), []).append(int(i))
    assert sorted(per_thread) == list(range(THREADS))
    for k, seq in per_thread.items():
        assert seq == list(range(LINES)), k


def test_concurrent_lines_reach_the_service_once_each(courier):
    svc = FakeService()
    courier._AActivate()
    courier._ADeactivate(False, lrds_=svc)
    ts, errors = _run_writers(lambda k, i: C._GetInstance()._PutLR(f"{k}:{i}", logType_=T.LR_INF))
    for t in ts:
        t.join()
    assert not errors
    _check_each_once_in_order([a[0] for a in svc.added])


def test_concurrent_console_lines_stay_whole(courier, capsys):
    ts, errors = _run_writers(lambda k, i: courier._PutLR(f"{k}:{i}", color_=E.GREEN))
    for t in ts:
        t.join()
    assert not errors
    lines = _out(capsys)
    assert all(line.startswith(ESC + "[32m") and line.endswith(ESC + "[0m") for line in lines)
    _check_each_once_in_order([line[len(ESC + "[32m"):-len(ESC + "[0m")] for line in lines])


def test_no_line_lost_or_doubled_across_the_attach(courier, capsys):
    svc = FakeService()
    ts, errors = _run_writers(lambda k, i: courier._PutLR(f"{k}:{i}"))
    time.sleep(0.002)
    courier._AActivate()
    time.sleep(0.002)
    courier._ADeactivate(True, bHLEnabled_=False, lrds_=svc)
    for t in ts:
        t.join()
    assert not errors
    backlog = [text for texts, _ in svc.flushes for text in texts]
    _check_each_once_in_order(_out(capsys) + backlog + [a[0] for a in svc.added])


def test_clean_up_while_lines_are_routed(capsys):
    C._GetInstance()._CleanUp()
    ts, errors = _run_writers(lambda k, i: C._GetInstance()._PutLR(f"{k}:{i}"))
    for _ in range(5):
        time.sleep(0.001)
        C._GetInstance()._CleanUp()
    for t in ts:
        t.join()
    C._GetInstance()._CleanUp()
    assert not errors
    lines = _out(capsys)
    assert len(lines) == len(set(lines)) <= THREADS * LINES


def test_blocked_service_does_not_hold_up_other_threads(courier):
    svc, release, first = held_writer(courier, FakeService, "first")
    try:
        ts, errors = _run_writers(lambda k, i: courier._PutLR(f"{k}:{i}"))
        for t in ts:
            t.join(30)
        # every other thread queued its lines and returned while the first
        # hand-over was still blocked
        assert not any(t.is_alive() for t in ts) and not errors
        assert first.is_alive() and [a[0] for a in svc.added] == ["first"]
    finally:
        release.set()
        first.join(30)
    assert not first.is_alive()
    added = [a[0] for a in svc.added]
    assert added[0] == "first"
    _check_each_once_in_order(added[1:])


def test_blocked_console_write_does_not_hold_up_other_threads(courier, monkeypatch):
    release, entered = threading.Event(), threading.Event()
    written = []

    class Out:
        def write(self, s):
            if "blocking" in s:
                entered.set()
                release.wait(30)
            written.append(s)
            return len(s)

        def flush(self):
            pass
    monkeypatch.setattr(sys, "stdout", Out())
    first = threading.Thread(target=courier._PutLR, args=("blocking",))
    first.start()
    try:
        assert entered.wait(10)
        t = threading.Thread(target=lambda: [courier._PutLR(f"0:{i}") for i in range(LINES)])
        t.start()
        t.join(30)
        assert not t.is_alive() and first.is_alive()
    finally:
        release.set()
        first.join(30)
    assert not first.is_alive()
    lines = "".join(written).splitlines()
    assert lines == ["blocking"] + [f"0:{i}" for i in range(LINES)]


def test_slow_service_keeps_each_threads_order(courier):
    svc = FakeService(onAdd=lambda rec: time.sleep(0.0002) if rec._recToStr.endswith("7") else None)
    courier._AActivate()
    courier._ADeactivate(False, lrds_=svc)
    ts, errors = _run_writers(lambda k, i: courier._PutLR(f"{k}:{i}"))
    for t in ts:
        t.join(60)
    assert not any(t.is_alive() for t in ts) and not errors
    _check_each_once_in_order([a[0] for a in svc.added])


@pytest.mark.parametrize("via_service", [True, False])
def test_output_that_prints_from_inside_does_not_deadlock(courier, monkeypatch, via_service):
    def inner(text):
        if text.strip() and not text.startswith("inner"):
            courier._PutLR("inner " + text.strip())
    if via_service:
        svc = FakeService(onAdd=lambda rec: inner(rec._recToStr))
        courier._AActivate()
        courier._ADeactivate(False, lrds_=svc)
        got = lambda: [a[0] for a in svc.added]  # noqa: E731
    else:
        written = []

        class Out:
            def write(self, s):
                written.append(s)
                inner(s)
                return len(s)

            def flush(self):
                pass
        monkeypatch.setattr(sys, "stdout", Out())
        got = lambda: "".join(written).splitlines()  # noqa: E731
    t = threading.Thread(target=lambda: [courier._PutLR(f"line{i}") for i in range(3)])
    t.start()
    t.join(30)
    assert not t.is_alive()
    assert got() == ["line0", "inner line0", "line1", "inner line1", "line2", "inner line2"]


FIRST_USE = r"""
import sys, threading
import _rfw.fwssys.fwcore.logrd.logrdcourier as lc
C = lc._LogRDCourier
assert C._LogRDCourier__sgltn is None
got = []
barrier = threading.Barrier(16)
def worker(i):
    barrier.wait()
    c = C._GetInstance()
    c._PutLR("line %d" % i)
    got.append(c)
ts = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
[t.start() for t in ts]; [t.join() for t in ts]
assert len(got) == 16 and all(c is got[0] for c in got) and got[0]._isValid
assert C._LogRDCourier__sgltn is got[0]
assert not sys._is_gil_enabled()
"""


def test_first_use_from_many_threads_creates_one_courier():
    r = run_py(FIRST_USE)
    assert r.returncode == 0, r.stderr
    assert sorted(r.stdout.splitlines()) == sorted(f"line {i}" for i in range(16))


def test_first_line_creates_the_courier_and_is_printed():
    r = run_py("import _rfw.fwssys.fwcore.logrd.logrdcourier as lc\n"
               "assert lc._LogRDCourier._LogRDCourier__sgltn is None\n"
               "lc._LogRDCourier._GetInstance()._PutLR('first line')\n"
               "import sys; sys.stdout.flush(); import os; os._exit(0)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "first line\n"


# ================================================ service interface, configuration

def test_service_interface():
    svc = ifs._ILogRDService()
    assert ifs._ILogRDService.__slots__ == () and not hasattr(svc, "__dict__")
    assert (svc._IsPMEnabled(), svc._AddLR(L("x")), svc._FlushBacklog([], True), svc._EnablePM()) == (None,) * 4
    assert not hasattr(FakeService(), "__dict__")


def test_runtime_configuration_start_state():
    cfg = rc._CoreRteConfig._GetInstance()
    assert cfg is rc._CoreRteConfig._GetInstance() and cfg._isValid is True
    assert (cfg._isLogRDConsoleSinkDisabled, cfg._isLogRDFileSinkEnabled, cfg._isLogRDTcpSinkEnabled,
            cfg._isLogRDActiveServiceRequired) == (False, False, False, False)
    assert (cfg._rdFileSinkConfig, cfg._rdTcpSinkConfig) == (None, None)
    assert (cfg._isSubSystemMessagingDisabled, cfg._isSubSystemMultiProcessingDisabled,
            cfg._isExceptionTrackingOfChildProcessesDisabled, cfg._isRteCfgFrozen) == (False, False, False, False)
    assert not hasattr(cfg, "__dict__")


def test_runtime_configuration_second_object_and_refusal():
    cfg = rc._CoreRteConfig._GetInstance()
    other = rc._CoreRteConfig()
    assert rc._CoreRteConfig._GetInstance() is cfg and other is not cfg and other._isValid
    other._CoreRteConfig__m = "refused request"
    assert other._isValid is False and cfg._isValid is True


CONFIG_FIRST_USE = r"""
import threading
import _rfwa.corerteconfig as rc
got = []
barrier = threading.Barrier(16)
def worker():
    barrier.wait()
    got.append(rc._CoreRteConfig._GetInstance())
ts = [threading.Thread(target=worker) for _ in range(16)]
[t.start() for t in ts]; [t.join() for t in ts]
assert len(got) == 16 and all(c is got[0] for c in got)
cfg = got[0]
assert cfg._CoreRteConfig__bF is False
assert rc._CoreRteConfig._GetInstance(bFreeze_=True) is cfg and cfg._CoreRteConfig__bF is True
assert cfg._isValid
print("ok")
"""


def test_runtime_configuration_first_use_and_freeze():
    r = run_py(CONFIG_FIRST_USE)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
