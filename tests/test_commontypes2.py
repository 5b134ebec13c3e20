"""The object model: object bases with managed clean-up, recursive deletion,
owner-protected objects, the profile base, the atomic integer, the bit-mask
helpers and the serialiser."""
import enum
import gc
import pickle
import threading
import time

import pytest

from conftest import run_py

import _rfw.fwssys.fwcore.base.basetools as basetools
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfw.fwssys.fwcore.types.commontypes2 as ct2
import _rfwpia.rlogport as rl
from _rfw.fwssys.fwcore.types.commontypes import _EPPVersion, _FwIntEnum

AO = ct2._AOCommon
BASES = [ct2._AbsObject, ct2._AbsSlotsObject]
PROTECTED = [(ct2._ProtAbsObject, "VFE_00485"), (ct2._ProtAbsSlotsObject, "VFE_00486")]


@pytest.fixture
def reports(monkeypatch):
    """Records every report: ('V', code) on the direct path, ('R', code) through
    the outside report port, (function, code, message) through logport."""
    got = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(("V", errCode_.name)))
    monkeypatch.setattr(rl, "_LogOEC", lambda bFatal_, errCode_: got.append(("R", errCode_.name)))
    for fn in ("_LogBadUseEC", "_LogErrorEC", "_LogFatalEC", "_LogImplErrorEC"):
        monkeypatch.setattr(lp, fn, lambda errCode_, msg_=None, fn=fn: got.append((fn, errCode_.name, msg_)))
    monkeypatch.setattr(lp, "_LogSysExceptionEC", lambda errCode_, msg_, sysOpXcp_, xcpTraceback_:
                        got.append(("_LogSysExceptionEC", errCode_.name, msg_, sysOpXcp_, xcpTraceback_)))
    return got


def codes(got):
    return [r[1] for r in got]


def managed(base, name="M", *, hooks=True, init=True):
    """A managed class on the base that records its hook calls."""
    ns = {}
    if base is ct2._AbsSlotsObject:
        ns["__slots__"] = ("tag", "calls")

    def __init__(self, tag=None):
        self.tag = tag
        self.calls = []
        if init:
            base.__init__(self)
    ns["__init__"] = __init__
    if hooks:
        ns["_CleanUp"] = lambda self: self.calls.append(("cleanup", self.tag))
        ns["_ToString"] = lambda self, *a, **k: "%s%s%s" % (self.tag, a, k)
    return type(name, (base,), ns)


# ------------------------------------------------------------ class shapes

def test_class_shapes():
    assert ct2._AbsObject._AO_INIT_MEMBEER_VAR == "_bCleanedUp"
    assert ct2._AbsSlotsObject.__slots__ == ("_bCleanedUp",)
    assert (AO._CLEANUP_METHOD_STD, AO._CLEANUP_METHOD_PROTECTED, AO._AOCommon__TOSTRING_METHOD_STD) == \
        ("_CleanUp", "_CleanUpByOwnerRequest", "_ToString")
    assert isinstance(AO._AOCommon__totalNumMissingManagedCleanup, int)
    for cls in BASES + [AO, ct2._ProtAbsObject, ct2._ProtAbsSlotsObject, ct2._AbsFwProfile, ct2._SerDes,
                        ct2._AtomicInteger, ct2._EBitMask]:
        assert cls.__module__ == "zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes2"
    slotted = managed(ct2._AbsSlotsObject)()
    assert not hasattr(slotted, "__dict__")
    assert isinstance(ct2._ProtAbsSlotsObject.__dict__["_ProtAbsSlotsObject__p"], type(ct2._AbsSlotsObject._bCleanedUp))
    assert "_ProtAbsSlotsObject__bBC" in ct2._ProtAbsSlotsObject.__dict__
    assert issubclass(ct2._SerDes, ct2._AbsObject) and issubclass(ct2._AbsFwProfile, ct2._AbsSlotsObject)
    assert not issubclass(ct2._AtomicInteger, tuple(BASES))


def test_loading_fetches_its_texts_and_leaves_the_logging_for_later():
    r = run_py(
        "import sys\n"
        "import _rfw.fwtdb.coretdbengine as tdb\n"
        "E = tdb._CoreTDbEngine\n"
        "orig = E.GetText\n"
        "seen = []\n"
        "E.GetText = staticmethod(lambda tid: (seen.append(tid.name), orig(tid))[1])\n"
        "import _rfw.fwssys.fwcore.types.commontypes2\n"
        "print(seen)\n"
        "print(sorted(m.rsplit('.', 1)[1] for m in sys.modules if m.startswith('zeqkitrte.')))\n")
    assert r.returncode == 0, r.stderr
    seen, loaded = (eval(line) for line in r.stdout.splitlines())
    assert seen == ["ePreDefinedMethod_CleanedUp", "ePreDefinedMethod_CleanedUp",
                    "ePreDefinedMethod_CleanUpByOwnerRequest", "ePreDefinedMethod_CleanUp",
                    "ePreDefinedMethod_ToString"] + ["eAbsFwP_AN_ATTR_KEY_" + k for k in (
                        "ARGS", "AUTO_START_ENCLOSED_PYTHREAD", "ENCLOSED_PYTHREAD", "KWARGS", "TASK_NAME",
                        "TASK_RIGHTS", "TASK_ID")]
    assert "rlogport" in loaded
    # the logging and the base tools import this module back through the
    # courier and the run-time configuration: they are loaded on first use
    assert not {"vlogport", "logport", "basetools", "logrdcourier"} & set(loaded)


# ------------------------------------------------------- managed clean-up

@pytest.mark.parametrize("base", BASES)
def test_clean_up_runs_once(reports, base):
    obj = managed(base)("a")
    assert obj._bCleanedUp is False
    obj.CleanUp()
    obj.CleanUp()
    assert obj.calls == [("cleanup", "a")] and obj._bCleanedUp is True
    assert reports == []
    base.__init__(obj)                       # a repeated initialiser keeps the True flag
    assert obj._bCleanedUp is True
    obj.ResetCleanupFlag()
    obj.CleanUp()
    assert obj.calls == [("cleanup", "a")] * 2


@pytest.mark.parametrize("mark,ran", [(False, True), (True, False), (0, True), (1, False), ("", True),
                                      ("done", False)])
def test_clean_up_reads_any_mark_value(reports, mark, ran):
    # The flag slot is read directly for True/False (None: not initialised);
    # any other value through the attribute, with the same truth rules.
    obj = managed(ct2._AbsSlotsObject)("m")
    obj._bCleanedUp = mark
    obj.CleanUp()
    assert obj.calls == ([("cleanup", "m")] if ran else [])
    assert reports == []


def test_a_class_that_redefines_the_mark_is_asked_through_it(reports):
    seen = []

    class Own(managed(ct2._AbsSlotsObject)):
        __slots__ = ("_flag",)

        @property
        def _bCleanedUp(self):
            seen.append("get")
            return getattr(self, "_flag", None)

        @_bCleanedUp.setter
        def _bCleanedUp(self, v):
            seen.append(("set", v))
            self._flag = v

    obj = Own("o")
    assert seen[:2] == ["get", ("set", False)]
    obj.CleanUp()
    obj.CleanUp()
    assert obj.calls == [("cleanup", "o")] and obj._flag is True and reports == []


@pytest.mark.parametrize("base", BASES)
def test_uninitialised_object(reports, base):
    cls = managed(base, init=False)
    obj = cls("u")
    obj.CleanUp()
    obj.ResetCleanupFlag()                   # silent
    assert obj.calls == [] and reports == [("V", "VFE_00472")]
    del obj
    gc.collect()
    assert reports == [("V", "VFE_00472"), ("V", "VFE_00470")]


@pytest.mark.parametrize("base", BASES)
def test_clean_up_without_hook_sets_the_flag_silently(reports, base):
    obj = managed(base, hooks=False)()
    obj.CleanUp()
    assert obj._bCleanedUp is True and reports == []


@pytest.mark.parametrize("base", BASES)
@pytest.mark.parametrize("name,code,hook", [
    ("ToString", "VFE_00473", None),
    ("_CleanUp", "VFE_00473", None),            # the standard hook is only chosen by passing no name
    ("_CleanUpByOwnerRequest", None, "owner"),
    ("_NoSuchHook", None, None),                 # missing hook: flag set, nothing reported
])
def test_clean_up_by_method_name(reports, base, name, code, hook):
    cls = managed(base)
    cls._CleanUpByOwnerRequest = lambda self: self.calls.append("owner")
    obj = cls("n")
    AO.CleanUp(obj, name)
    assert obj._bCleanedUp is True
    assert codes(reports) == ([code] if code else [])
    assert obj.calls == ([hook] if hook else [])
    obj.CleanUp()                               # the flag is already set
    assert obj.calls == ([hook] if hook else [])


@pytest.mark.parametrize("base", BASES)
def test_hooks_are_looked_up_on_the_object(reports, base):
    parent = managed(base)

    class Child(parent):
        __slots__ = ()

        def _CleanUp(self):
            self.calls.append("child")

        def CleanUp(self):
            self.calls.append("override")
            super().CleanUp()

        def ToString(self, *a, **k):
            return "overridden"
    c = Child("c")
    assert str(c) == "overridden"
    base.Delete([c])                       # Delete calls the object's own CleanUp
    assert c.calls == ["override", "child"]
    # a hook set on the instance (dictionary-based objects) wins too
    if base is ct2._AbsObject:
        c.ResetCleanupFlag()
        c._CleanUp = lambda: c.calls.append("instance")
        c.CleanUp()
        assert c.calls[-1] == "instance"


@pytest.mark.parametrize("base", BASES)
@pytest.mark.parametrize("result,text", [(None, ""), (42, ""), (b"x", ""), ("text", "text")])
def test_text_form_is_always_a_string(reports, base, result, text):
    cls = managed(base)
    cls._ToString = lambda self, *a, **k: result
    obj = cls()
    assert obj.ToString() == text and str(obj) == text and AO.BuiltinStr(obj) == text
    assert reports == []


@pytest.mark.parametrize("base", BASES)
def test_text_form_passes_arguments_and_reports_a_missing_hook(reports, base):
    obj = managed(base)("t")
    assert obj.ToString(1, 2, key="v") == "t(1, 2){'key': 'v'}"
    assert AO.ToString(obj, 3, key=4) == "t(3,){'key': 4}"
    bare = managed(base, hooks=False)()
    assert bare.ToString() == "" and str(bare) == ""
    assert reports == [("V", "VFE_00471"), ("V", "VFE_00471")]


@pytest.mark.parametrize("base", BASES)
def test_dependency_injection_reaches_the_derived_class(base):
    got = []

    class Injected(base):
        __slots__ = ()

        @classmethod
        def _ClsDepInjection(cls, cmd, extra, flag_=None):
            got.append((cls.__name__, cmd, extra, flag_))
            return "answer"
    assert Injected._DepInjection(3, "x", flag_=True) == "answer"
    assert got == [("Injected", 3, "x", True)]


def test_missing_clean_up_count_in_a_fresh_interpreter():
    r = run_py(
        "import gc, threading\n"
        "import _rfw.fwssys.fwcore.types.commontypes2 as ct2\n"
        "AO = ct2._AOCommon\n"
        "count = lambda: AO._AOCommon__totalNumMissingManagedCleanup\n"
        "class S(ct2._AbsSlotsObject):\n"
        "    __slots__ = ()\n"
        "class D(ct2._AbsObject):\n"
        "    pass\n"
        "start = count()\n"
        "S(); D()\n"
        "gc.collect()\n"
        "after_two = count() - start\n"
        "s = S(); s.CleanUp(); del s\n"
        "d = D(); d.CleanUp(); del d\n"
        "gc.collect()\n"
        "after_clean = count() - start\n"
        "barrier = threading.Barrier(8)\n"
        "def worker():\n"
        "    barrier.wait()\n"
        "    for _ in range(2000):\n"
        "        S()\n"
        "ts = [threading.Thread(target=worker) for _ in range(8)]\n"
        "[t.start() for t in ts]; [t.join() for t in ts]\n"
        "gc.collect()\n"
        "print(after_two, after_clean, count() - start)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["2", "2", "16002"]


def test_clean_ups_that_clean_up_each_other_from_two_threads():
    # Two objects whose marks are guarded apart (their addresses differ in the
    # low bits the clean-up spreads objects by); setting the mark of either
    # cleans up the other one first, while both threads are inside their
    # clean-ups. Neither waits for the other, and each hook runs once.
    r = run_py(
        "import os, threading\n"
        "import _rfw.fwssys.fwcore.types.commontypes2 as ct2\n"
        "barrier = threading.Barrier(2)\n"
        "class P(ct2._AbsSlotsObject):\n"
        "    __slots__ = ('partner', 'hooks')\n"
        "    def __init__(self):\n"
        "        self.partner, self.hooks = None, 0\n"
        "        super().__init__()\n"
        "    def __setattr__(self, name, value):\n"
        "        if name == '_bCleanedUp' and value is True and self.partner is not None:\n"
        "            try:\n"
        "                barrier.wait(2)\n"
        "            except threading.BrokenBarrierError:\n"
        "                pass\n"
        "            self.partner.CleanUp()\n"
        "        super().__setattr__(name, value)\n"
        "    def _CleanUp(self):\n"
        "        self.hooks += 1\n"
        "objs = [P() for _ in range(64)]\n"
        "x = objs[0]\n"
        "y = next(o for o in objs if (id(o) >> 4) % 64 != (id(x) >> 4) % 64)\n"
        "x.partner, y.partner = y, x\n"
        "ts = [threading.Thread(target=o.CleanUp, daemon=True) for o in (x, y)]\n"
        "[t.start() for t in ts]\n"
        "[t.join(5) for t in ts]\n"
        "if any(t.is_alive() for t in ts):\n"
        "    print('STUCK', flush=True)\n"
        "    os._exit(3)\n"
        "print(x.hooks, y.hooks, x._bCleanedUp, y._bCleanedUp)\n"
        "for o in objs:\n"
        "    o.CleanUp()\n", timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.split() == ["1", "1", "True", "True"], r.stdout + r.stderr


# ------------------------------------------------------------ pickling

class Pickled(ct2._AbsSlotsObject):
    __slots__ = ("__secret", "plain")

    def __init__(self):
        super().__init__()
        self.__secret = 7
        self.plain = "p"

    def Secret(self):
        return self.__secret


class PickledProt(ct2._ProtAbsSlotsObject):
    __slots__ = ("value",)

    def __init__(self, ppass):
        super().__init__(ppass)
        self.value = 1


def test_slotted_objects_pickle_with_their_mark_and_mangled_slots():
    obj = Pickled()
    state = obj.__reduce_ex__(5)[2]
    assert state[1] == {"_bCleanedUp": False, "_Pickled__secret": 7, "plain": "p"}
    back = pickle.loads(pickle.dumps(obj, 5))
    assert back._bCleanedUp is False and back.Secret() == 7
    obj.CleanUp()
    assert pickle.loads(pickle.dumps(obj))._bCleanedUp is True
    prot = pickle.loads(pickle.dumps(PickledProt(5)))
    assert (prot._myPPass, prot._isCUB, prot.value) == (5, True, 1)


# ------------------------------------------------------------ deletion

def test_delete_is_depth_first(reports):
    cls = managed(ct2._AbsSlotsObject)
    order = []
    cls._CleanUp = lambda self: order.append(self.tag)
    a, b, c, d = (cls(t) for t in "abcd")
    inner = [b, c]
    mapping = {"key": d}
    outer = [a, inner, mapping]
    ct2._AbsObject.Delete(outer)
    assert order == ["a", "b", "c", "d"]
    assert outer == [] and inner == [] and mapping == {}
    assert reports == []


def test_delete_of_a_managed_container_cleans_it_up_after_its_contents():
    order = []

    class ManagedList(list, ct2._AbsObject):
        def __init__(self, *a):
            list.__init__(self, *a)
            ct2._AbsObject.__init__(self)

        def _CleanUp(self):
            order.append("container")
    cls = managed(ct2._AbsObject)
    cls._CleanUp = lambda self: order.append(self.tag)
    AO.Delete(ManagedList([cls("x"), cls("y")]))
    assert order == ["x", "y", "container"]


@pytest.mark.parametrize("start,end,left,deleted", [
    (1, 3, "ade", "bc"),
    ("", None, "abcd", "e"),
    (1, "", "ae", "bcd"),
    (3, 1, "ade", "bc"),
    (2, 2, "abcde", ""),
    (0, 5, "", "abcde"),
    (-1, None, "abcd", "e"),
    (0, -3, "e", "abcd"),
    (4, None, "abcd", "e"),
])
def test_partial_deletion_of_lists(reports, start, end, left, deleted):
    cls = managed(ct2._AbsSlotsObject)
    order = []
    cls._CleanUp = lambda self: order.append(self.tag)
    items = [cls(t) for t in "abcde"]
    ct2._AbsSlotsObject.Delete(items, start, end)
    assert "".join(o.tag for o in items) == left
    assert "".join(order) == deleted
    assert reports == []


@pytest.mark.parametrize("container,start,end,code", [
    ((1, 2), 0, None, "VFE_00474"),
    ("abc", 0, None, "VFE_00474"),
    ([], 0, None, "VFE_00476"),
    ({}, "k", None, "VFE_00476"),
    ({"k": 1}, "other", None, "VFE_00477"),
    ({"k": 1}, "k", 2, "VFE_00478"),
    ([1, 2], 1.0, None, "VFE_00479"),
    ([1, 2], "x", None, "VFE_00479"),
    ([1, 2], 2, None, "VFE_00481"),
    ([1, 2], 0, 1.5, "VFE_00482"),
    ([1, 2], 0, 3, "VFE_00484"),
])
def test_partial_deletion_refusals(reports, container, start, end, code):
    before = pickle.dumps(container)
    AO.Delete(container, start, end)
    assert codes(reports) == [code]
    assert pickle.dumps(container) == before        # unchanged


def test_partial_deletion_of_a_dictionary_entry(reports):
    cls = managed(ct2._AbsObject)
    v = cls("v")
    d = {"k": v, "other": 1}
    AO.Delete(d, "k")
    assert d == {"other": 1} and v.calls == [("cleanup", "v")]
    AO.Delete(None, 0)
    AO.Delete((1,))                                  # no handled kind: nothing
    assert reports == []


# ---------------------------------------------------- owner-protected objects

def protected(base, *, withCleanUp=True, withOwner=True):
    ns = {}
    if base is ct2._ProtAbsSlotsObject:
        ns["__slots__"] = ("calls",)

    def __init__(self, ppass, **kw):
        self.calls = []
        base.__init__(self, ppass, **kw)
    ns["__init__"] = __init__
    if withCleanUp:
        ns["_CleanUp"] = lambda self: self.calls.append("cleanup")
    if withOwner:
        ns["_CleanUpByOwnerRequest"] = lambda self: self.calls.append("owner")
    return type("P", (base,), ns)


@pytest.mark.parametrize("base,code", PROTECTED)
def test_owner_protected_scenario(reports, base, code):
    p = protected(base)(7)
    assert (p._myPPass, p._isCUB) == (7, True)
    p.CleanUp()
    assert p.calls == [] and p._bCleanedUp is False
    p.CleanUpByOwnerRequest(8)
    p.CleanUpByOwnerRequest(None)
    assert p.calls == []
    p.CleanUpByOwnerRequest(7)
    assert p.calls == ["owner"] and (p._myPPass, p._isCUB) == (None, None)
    p.CleanUpByOwnerRequest(7)
    p.CleanUp()
    assert p.calls == ["owner"]
    p.ResetCleanupFlag()
    p.CleanUp()                                   # the ban is gone
    assert p.calls == ["owner", "cleanup"]
    assert reports == []


@pytest.mark.parametrize("base,code", PROTECTED)
@pytest.mark.parametrize("ppass,offered", [(0, 0), (True, 1), (-3, -3), (7, 7.0)])
def test_integer_passes(base, code, ppass, offered):
    p = protected(base)(ppass)
    p.CleanUpByOwnerRequest(offered)
    assert p.calls == ["owner"] and p._myPPass is None


@pytest.mark.parametrize("base,code", PROTECTED)
@pytest.mark.parametrize("ppass", ["7", None, 7.0, [7]])
def test_pass_that_is_not_an_integer(monkeypatch, base, code, ppass):
    events = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: events.append(errCode_.name))
    cls = protected(base)
    cls._CleanUp = lambda self: events.append("cleanup")
    p = cls(ppass)
    assert events == ["cleanup", code]              # clean-up first, then the report
    assert (p._myPPass, p._isCUB, p._bCleanedUp) == (None, None, True)
    p.CleanUpByOwnerRequest(ppass)
    p.CleanUpByOwnerRequest(7)
    assert p.calls == []


@pytest.mark.parametrize("base,code", PROTECTED)
def test_open_clean_up(reports, base, code):
    p = protected(base)(7, bBanCleanup_=False)
    assert p._isCUB is False
    p.CleanUp()
    assert p.calls == ["cleanup"]
    p.CleanUpByOwnerRequest(7)                    # already cleaned up: no hook, pass and ban cleared
    assert p.calls == ["cleanup"] and (p._myPPass, p._isCUB) == (None, None)
    q = protected(base, withCleanUp=False)(7, bBanCleanup_=False)
    q.CleanUp()
    assert q._bCleanedUp is False
    q.CleanUpByOwnerRequest(7)
    assert q.calls == ["owner"]
    r = protected(base, withOwner=False)(7)
    r.CleanUpByOwnerRequest(7)
    assert r._bCleanedUp is True and r._myPPass is None and r.calls == []
    assert reports == []


@pytest.mark.parametrize("base,code", PROTECTED)
def test_repeated_initialiser_and_deletion(reports, base, code):
    p = protected(base)(7)
    base.__init__(p, 9, bBanCleanup_=False)
    assert (p._myPPass, p._isCUB) == (7, True)
    holder = [p]
    AO.Delete(holder)
    assert holder == [] and p.calls == [] and p._bCleanedUp is False


# ------------------------------------------------------------ profile base

P = ct2._AbsFwProfile
VS = P._EValidationStatus
PT = P._EProfileType


def profile_class(name, handlers=None, register=True):
    cls = type(name, (P,), {"__slots__": ()})
    if register:
        assert P._SetProfileHandlersList(name, handlers if handlers is not None else []) is True
    return cls


def test_profile_enumerations_and_keys():
    assert [(m.name, m.value) for m in PT] == [("eTimer", 0), ("eTask", 1), ("eThread", 2)]
    assert [(m.name, m.value) for m in VS] == [("eNone", 0), ("eInvalid", 1), ("eValid", 2), ("eFrozen", 3)]
    assert issubclass(PT, _FwIntEnum) and PT.__qualname__ == "_AbsFwProfile._EProfileType"
    assert pickle.loads(pickle.dumps(VS.eFrozen)) is VS.eFrozen
    keys = [P._ATTR_KEY_ARGS, P._ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD, P._ATTR_KEY_ENCLOSED_PYTHREAD,
            P._ATTR_KEY_KWARGS, P._ATTR_KEY_TASK_NAME, P._ATTR_KEY_TASK_RIGHTS, P._ATTR_KEY_TASK_ID]
    assert all(isinstance(k, str) and k for k in keys) and len(set(keys)) == 7
    assert P._IsAutoGeneratedTaskNameEnabled() is True
    h = P._ProfileAttributeHandler("a", len, ("b",))
    assert (h.attrName, h.handler, h.optAttrsNames) == ("a", len, ("b",))
    assert P._ProfileAttributeHandler("a", len).optAttrsNames is None


def test_profile_validation_walks_the_handler_list(reports):
    calls = []

    def accept(profile, value, *opt):
        calls.append((value,) + opt)
        profile.profileAttributes["seen"] = value
        profile.profileStatus = VS.eValid
    H = P._ProfileAttributeHandler
    cls = profile_class("ProfWalk", [H("second", accept), H("first", accept, ("x", "y")), H("missing", accept),
                                     H("third", accept, ())])
    prof = cls(PT.eTask, {"first": 1, "second": 2, "y": "Y", "third": 3, "ignored": 0})
    assert calls == [(2,), (1, None, "Y"), (3,)]
    assert prof.isValid and prof.isTaskProfile and not prof.isThreadProfile and not prof.isFrozen
    assert prof._ToString() == "ProfWalk" and str(prof) == "ProfWalk"
    assert prof._GetProfileAttr("seen") == 3
    assert prof.Freeze(1, x=2) is True and prof.isFrozen and prof.isValid
    assert prof.Freeze() is True and prof.profileStatus is VS.eFrozen
    prof._Validate({"first": 1})
    assert prof.profileStatus is VS.eInvalid
    assert codes(reports) == ["FE_00827"]


@pytest.mark.parametrize("attrs", [None, {}])
def test_profile_without_attributes_stays_unvalidated(reports, attrs):
    cls = profile_class("ProfEmpty%s" % (attrs is None))
    prof = cls(PT.eThread, attrs)
    assert prof.profileStatus is VS.eNone and not prof.isValid
    assert prof.Freeze() is False and codes(reports) == ["FE_00417"]


def test_profile_failures(reports):
    unregistered = profile_class("ProfNoList", register=False)
    prof = unregistered(PT.eTimer)
    assert prof.profileStatus is VS.eInvalid and prof.isTimerProfile
    bad = profile_class("ProfBadKind")(1, {"a": 1})
    assert bad.profileStatus is VS.eNone and not bad.isTaskProfile
    assert codes(reports) == ["FE_00419", "FE_00416"]


def test_profile_registry(reports):
    first = []
    assert P._SetProfileHandlersList("ProfReg", first) is True
    assert P._SetProfileHandlersList("ProfReg", []) is False
    assert P._SetProfileHandlersList("ProfRegTuple", ()) is False
    assert P._AbsFwProfile__GetProfileHandlersList("ProfReg") is first
    assert P._AbsFwProfile__GetProfileHandlersList("ProfRegTuple") is None
    cls = type("ProfReg", (P,), {"__slots__": ()})
    assert cls(PT.eTask)._GetProfileHandlersList() is first
    sub = type("ProfRegSub", (cls,), {"__slots__": ()})
    assert sub(PT.eTask)._GetProfileHandlersList() is None      # not inherited
    assert codes(reports)[:2] == ["FE_00826", "FE_00103"]


def test_profile_registry_under_concurrent_first_instances():
    lists = [[] for _ in range(8)]
    results = [None] * 8
    barrier = threading.Barrier(8)

    def worker(i):
        barrier.wait()
        results[i] = P._SetProfileHandlersList("ProfRace", lists[i])
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(rl, "_LogOEC", lambda *a: None)
        ts = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        [t.start() for t in ts]
        [t.join() for t in ts]
    assert results.count(True) == 1
    assert P._AbsFwProfile__GetProfileHandlersList("ProfRace") is lists[results.index(True)]


@pytest.mark.parametrize("attrs,exclusive,ok", [
    ({}, ["a", "b"], True),
    ({"a": 1}, [], True),
    ({"a": 1, "c": 2}, ["a", "b"], True),
    ({"c": 2}, ["a", "b"], True),
    ({"a": 1, "b": 2}, ["a", "b"], False),
    ({"a": 1}, ["a", "a"], False),
])
def test_mutually_exclusive_attributes(reports, attrs, exclusive, ok):
    assert P._CheckMutuallyExclusiveAttrs(attrs, exclusive) is ok
    assert codes(reports) == ([] if ok else ["FE_00418"])


def test_profile_attribute_reads_and_clean_up():
    def store(profile, value):
        profile.profileAttributes["k"] = value
        profile.profileStatus = VS.eInvalid
    cls = profile_class("ProfRead", [P._ProfileAttributeHandler("k", store)])
    prof = cls(PT.eTask, {"k": 5})
    assert prof._GetProfileAttr("k") is None
    assert prof._GetProfileAttr("k", bIgnoreStatus_=True) == 5
    assert prof._GetProfileAttr("nope", True) is None
    held = prof.profileAttributes
    prof.CleanUp()
    assert held == {} and prof.profileAttributes is None and prof.profileStatus is None
    assert not prof.isValid and not prof.isFrozen and not prof.isTaskProfile
    assert prof._GetProfileAttr("k", True) is None
    prof._CleanUp()                                 # a second clean-up does nothing
    assert prof.internalQueue is None and prof.externalQueue is None
    assert prof.isDrivingXTaskTaskProfile is False


def test_profile_operations_are_called_through_the_object():
    class Driving(P):
        __slots__ = ()

        @property
        def _isDrivingXTaskTaskProfile(self):
            return True

        @property
        def isValid(self):
            return True
    P._SetProfileHandlersList("Driving", [])
    d = Driving(PT.eTask)
    assert d.isDrivingXTaskTaskProfile is True
    assert d.Freeze() is True and d.profileStatus is VS.eFrozen


# ------------------------------------------------------------ atomic integer

AI = ct2._AtomicInteger


class Color(enum.IntEnum):
    RED = 1
    BLUE = 2


class Shape(enum.Enum):
    SQUARE = 3
    WORD = "w"


@pytest.mark.parametrize("args,value,first", [
    ((), 0, 1), ((None,), 0, 1), ((100,), 100, 101), ((-5,), -5, -4), ((2**70,), 2**70, 2**70 + 1),
    ((True,), True, 2),
])
def test_atomic_integer_construction(reports, args, value, first):
    a = AI(*args)
    assert a.value == value and type(a.value) is type(value)
    assert a.Increment() == first
    assert a.Decrement() == value
    assert reports == []
    assert AI(value_=3).value == 3


def test_atomic_integer_holds_integer_enumeration_members(reports):
    a = AI(Color.RED)
    assert a.value is Color.RED and a.name == str(Color.RED)
    assert a.SetValue(Color.BLUE) is Color.BLUE and a.value is Color.BLUE
    assert a.Increment() == 3 and type(a.value) is int
    assert reports == []


def test_atomic_integer_member_mode(reports):
    a = AI(Shape.SQUARE)
    assert a.value == 3 and a.name == "SQUARE" and str(a) == "SQUARE(3)" and a.ToString() == "SQUARE(3)"
    with pytest.raises(TypeError):
        a.Increment()
    assert a.value == 3
    with pytest.raises(TypeError):
        a.Decrement()
    assert codes(reports) == ["FE_00421", "FE_00422"]
    reports.clear()
    assert AI(Shape.WORD).value == "w"
    assert [r[:2] for r in reports] == [("_LogBadUseEC", "FE_00103")]
    reports.clear()
    with pytest.raises(AttributeError):
        a.SetValue(4)                       # stored, then its value cannot be read back
    assert codes(reports) == ["FE_00105"]


def test_atomic_integer_refused_argument(reports):
    a = AI("text")
    assert a.value is None and str(a) == "None"
    assert codes(reports) == ["FE_00420"]


def test_atomic_integer_set_value_and_text(reports):
    a = AI()
    assert a.SetValue(7) == 7 and a.value == 7 and str(a) == "7" and a.name == "7"
    assert a.SetValue(value_="x") == "x" and a.value == "x"
    assert reports == []


@pytest.mark.parametrize("other,eq,ne,lt,le,gt,ge,code", [
    (5, True, False, False, True, False, True, None),
    (6, False, True, True, True, False, False, None),
    (4, False, True, False, False, True, True, None),
    ("holder5", True, False, False, True, False, True, None),
    ("holder9", False, True, True, True, False, False, None),
    (Color.BLUE, False, True, False, False, True, True, None),
    (Shape.SQUARE, False, True, False, False, True, True, None),
    (None, False, False, False, False, False, False, "FE_00423"),
    (2.5, False, False, False, False, False, False, "FE_00103"),
    ("five", False, False, False, False, False, False, "FE_00103"),
])
def test_atomic_integer_comparisons(reports, other, eq, ne, lt, le, gt, ge, code):
    if other == "holder5":
        other = AI(5)
    elif other == "holder9":
        other = AI(9)
    a = AI(5)
    got = (a == other, a != other, a < other, a <= other, a > other, a >= other)
    assert got == (eq, ne, lt, le, gt, ge)
    assert codes(reports) == ([code] * 6 if code else [])


def test_atomic_integer_compares_with_itself_and_orders_reflected():
    a = AI(5)
    assert a == a and a <= a and not a < a
    assert 6 > a and 4 < a and 5 == a
    with pytest.raises(TypeError):
        AI(Shape.WORD) < 3


def test_atomic_integer_is_not_hashable():
    with pytest.raises(TypeError):
        {AI(1)}
    with pytest.raises(TypeError):
        hash(AI(1))


def test_atomic_integer_clean_up():
    a = AI(1)
    assert a._lock is a._lock and a._lock is not None
    a.CleanUp()
    assert a._lock is None
    for op in (lambda: a.value, lambda: a.name, a.Increment, a.Decrement, lambda: a.SetValue(3), lambda: str(a),
               a.ToString, lambda: a == 1, lambda: a < 1):
        with pytest.raises(AttributeError):
            op()
    a.CleanUp()


def test_atomic_integer_under_eight_threads():
    a = AI(value_=0)
    results = [[] for _ in range(8)]
    barrier = threading.Barrier(8)

    def worker(i):
        barrier.wait()
        out = results[i]
        for _ in range(10_000):
            out.append(a.Increment())
    ts = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    handed_out = [v for r in results for v in r]
    assert len(handed_out) == 80_000 and set(handed_out) == set(range(1, 80_001))
    assert all(r == sorted(r) for r in results)           # each thread sees its numbers rise
    assert a.value == 80_000


def test_atomic_integer_mixed_operations_under_threads():
    a = AI(0)
    barrier = threading.Barrier(8)

    def worker(i):
        barrier.wait()
        for _ in range(5000):
            if i % 2:
                a.Increment()
            else:
                a.Decrement()
            a.value
            a == 0
    ts = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    assert a.value == 0


def test_holding_the_lock_keeps_other_threads_out():
    a = AI(10)
    lock = a._lock
    assert lock.acquire() and lock.acquire(blocking=False)      # re-entrant
    assert lock._is_owned() and lock.locked()
    assert a.Increment() == 11                                  # the holder thread itself may go on
    done = threading.Event()

    def other():
        a.Increment()
        done.set()
    t = threading.Thread(target=other)
    t.start()
    assert not done.wait(0.3)
    got = []
    t2 = threading.Thread(target=lambda: got.append(lock.acquire(timeout=0.05)))
    t2.start()
    t2.join()
    assert got == [False]
    lock.release()
    assert not done.wait(0.1)                                   # still held once
    lock.release()
    assert done.wait(10)
    t.join()
    assert a.value == 12 and not lock.locked()
    with pytest.raises(RuntimeError):
        lock.release()
    with a._lock:
        assert a.value == 12


@pytest.mark.parametrize("timeout, error", [
    (1e300, OverflowError),
    (float("inf"), OverflowError),
    (threading.TIMEOUT_MAX * 2, OverflowError),
    (float("nan"), ValueError),
    (-2, ValueError),
])
def test_holder_lock_refuses_time_outs_as_the_interpreter_lock_does(timeout, error):
    lock = AI(1)._lock
    with pytest.raises(error):
        lock.acquire(timeout=timeout)
    with pytest.raises(error):
        threading.RLock().acquire(timeout=timeout)
    assert not lock.locked()


@pytest.mark.parametrize("timeout", [threading.TIMEOUT_MAX, 5e9, 1e6])
def test_holder_lock_long_time_out_waits_for_the_holder(timeout):
    lock = AI(1)._lock
    taken, release = threading.Event(), threading.Event()

    def holder():
        with lock:
            taken.set()
            release.wait(10)
    t = threading.Thread(target=holder)
    t.start()
    assert taken.wait(10)
    threading.Timer(0.3, release.set).start()
    start = time.monotonic()
    got = lock.acquire(timeout=timeout)
    waited = time.monotonic() - start
    t.join()
    assert got is True and waited >= 0.2
    lock.release()
    assert not lock.locked()


def test_two_holders_compared_in_opposite_orders_do_not_block():
    a, b = AI(1), AI(2)
    rounds = 20_000
    counts = [0, 0]

    def worker(i, x, y):
        for _ in range(rounds):
            x < y
            x == y
            counts[i] += 1
    ts = [threading.Thread(target=worker, args=(0, a, b)), threading.Thread(target=worker, args=(1, b, a))]
    [t.start() for t in ts]
    [t.join(30) for t in ts]
    assert not any(t.is_alive() for t in ts) and counts == [rounds, rounds]


def test_holder_lock_is_the_one_native_lock_type():
    import _rfw.fwssys.fwcore.ipc.ipcp.lockresb as lockresb
    assert type(AI(1)._lock) is ct2._NativeRLock is lockresb._NativeRLock


LOCKS = [pytest.param(lambda: AI(1)._lock, id="holder-lock"), pytest.param(lambda: ct2._NativeRLock(), id="new-lock")]


def in_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join(30)
    assert not t.is_alive()
    return out[0]


def raises_in_thread(fn, error):
    def call():
        try:
            fn()
        except error:
            return True
        return False
    return in_thread(call)


@pytest.mark.parametrize("make", LOCKS)
def test_native_lock_surface_is_that_of_the_interpreter_rlock(make):
    lock = make()
    assert not lock.locked() and not lock._is_owned()
    assert lock.acquire() and lock.acquire(blocking=False) and lock.acquire(timeout=0.01)   # re-entrant
    assert lock.locked() and lock._is_owned()
    assert in_thread(lambda: lock._is_owned()) is False
    assert in_thread(lambda: lock.acquire(blocking=False)) is False
    assert raises_in_thread(lock.release, RuntimeError)             # a non-owner may not release
    assert raises_in_thread(lock._release_save, RuntimeError)
    state = lock._release_save()                                    # all three takes at once
    assert not lock.locked() and in_thread(lambda: lock.locked()) is False
    lock._acquire_restore(state)
    lock.release()
    lock.release()
    assert lock.locked()
    lock.release()
    assert not lock.locked()
    with pytest.raises(RuntimeError):
        lock.release()
    with lock:
        with lock:
            assert lock._is_owned()
    assert not lock.locked()


@pytest.mark.parametrize("make", LOCKS)
def test_native_lock_serves_a_condition(make):
    lock = make()
    cond = threading.Condition(lock)
    items, got = [], []

    def consumer():
        with cond:
            assert cond.wait_for(lambda: len(items) == 3, timeout=30)
            got.extend(items)

    def producer():
        for i in range(3):
            with cond:
                items.append(i)
                cond.notify_all()
    c = threading.Thread(target=consumer)
    c.start()
    with cond:                                     # held twice while waiting: the wait gives both back
        with cond:
            assert not cond.wait(timeout=0.01)
            assert lock._is_owned()
    p = threading.Thread(target=producer)
    p.start()
    p.join(30)
    c.join(30)
    assert not c.is_alive() and got == [0, 1, 2] and not lock.locked()


@pytest.mark.parametrize("base", BASES)
def test_clean_up_runs_its_hook_once_under_concurrent_calls(base):
    n, nthreads = 20_000, 4
    ran = []
    ns = {"_CleanUp": lambda self: ran.append(self.tag)}
    if base is ct2._AbsSlotsObject:
        ns["__slots__"] = ("tag",)
    cls = type("Raced", (base,), ns)
    objs = []
    for i in range(n):
        o = cls()
        o.tag = i
        objs.append(o)
    start = threading.Barrier(nthreads, timeout=30)

    def worker(k):
        start.wait()
        order = objs if k % 2 == 0 else objs[::-1]
        for o in order:
            o.CleanUp()
    ts = [threading.Thread(target=worker, args=(k,)) for k in range(nthreads)]
    [t.start() for t in ts]
    [t.join(120) for t in ts]
    assert not any(t.is_alive() for t in ts)
    assert len(ran) == n and sorted(ran) == list(range(n))
    assert all(o._bCleanedUp is True for o in objs)


def test_atomic_integer_subclass():
    class Counter(AI):
        def Next(self):
            return self.Increment()
    c = Counter(value_=41)
    assert c.Next() == 42 and isinstance(c, AI)


# ------------------------------------------------------------ bit masks

BM = ct2._EBitMask


class F(enum.IntFlag):
    NONE = 0
    A = 1
    B = 2
    C = 4
    AB = 3


class G(enum.IntFlag):
    X = 1


def test_bit_mask_class():
    assert [(n, m.value) for n, m in BM.__members__.items()] == [("eNone", 0)]
    assert issubclass(BM, enum.IntFlag)


@pytest.mark.parametrize("mask,flags,kwargs,expected", [
    (F.A | F.C, [F.A, F.C], {}, True),
    (F.A | F.C, [F.A, F.B], {}, False),
    (F.A | F.C, [F.A, F.B], {"bAny_": True}, True),
    (F.A, [], {}, True),
    (F.A, [], {"bAny_": True}, False),
    (F.NONE, [F.A], {}, False),
    (F.NONE, F.NONE, {}, False),
    (F.A | F.B, F.NONE, {"bAny_": True}, False),
    (F.A, F.AB, {}, True),                              # one shared bit is enough
    (F.A, G.X, {"bCheckTypeMatch_": False}, True),
    (F.A, [F.A, "not a flag"], {"bAny_": True}, True),  # later entries are not examined
])
def test_is_enum_bit_flag_set(reports, mask, flags, kwargs, expected):
    assert BM.IsEnumBitFlagSet(mask, flags, **kwargs) is expected
    assert reports == []


class OwnAnd(enum.IntFlag):
    """A mask class whose & answers no common bits."""
    A = 1
    B = 2

    def __and__(self, other):
        return OwnAnd(0)


def test_is_enum_bit_flag_set_honours_the_mask_class_and(reports):
    both = OwnAnd.A | OwnAnd.B
    assert BM.IsEnumBitFlagSet(both, [OwnAnd.A]) is False
    assert BM.IsAnyEnumBitFlagSet(both, [OwnAnd.A, OwnAnd.B]) is False
    assert BM.IsEnumBitFlagSet(F.A | F.B, [F.A, F.B]) is True  # the enumeration's own &
    assert reports == []


@pytest.mark.parametrize("call,expected,code", [
    (lambda: BM.IsEnumBitFlagSet(F.A, G.X), False, "FE_00424"),
    (lambda: BM.IsEnumBitFlagSet(F.A, 1), False, "FE_00424"),
    (lambda: BM.IsEnumBitFlagSet(F.A, (F.A,)), False, "FE_00424"),
    (lambda: BM.IsAnyEnumBitFlagSet(F.A, (F.A,)), False, "FE_00424"),
    (lambda: BM.IsEnumBitFlagSet(F.A, (F.A,), bCheckTypeMatch_=False), False, "FE_00103"),
    (lambda: BM.IsEnumBitFlagSet(1, F.A), False, "FE_00103"),
    (lambda: BM.AddEnumBitFlag(F.A, G.X), None, "FE_00425"),
    (lambda: BM.AddEnumBitFlag(F.A, 2), None, "FE_00103"),
    (lambda: BM.AddEnumBitFlag(F.A, [F.B, 2]), None, "FE_00103"),
    (lambda: BM.AddEnumBitFlag(F.A, (F.B,)), None, "FE_00103"),
    (lambda: BM.RemoveEnumBitFlag(F.A, G.X), None, "FE_00426"),
    (lambda: BM.RemoveEnumBitFlag(3, F.A), None, "FE_00103"),
    (lambda: BM.IsIntegerBitFlagSet("3", 1), False, "FE_00103"),
    (lambda: BM.AddIntegerBitFlag(1, [2, 2.0]), None, "FE_00103"),
    (lambda: BM.RemoveIntegerBitFlag(1, (1,)), None, "FE_00103"),
    (lambda: BM.GetIntegerBitFlagsList(2.0), None, "FE_00103"),
])
def test_bit_mask_refusals(reports, call, expected, code):
    assert call() is expected
    assert codes(reports) == [code]


@pytest.mark.parametrize("call,expected", [
    (lambda: BM.AddEnumBitFlag(F.A, F.C), F.A | F.C),
    (lambda: BM.AddEnumBitFlag(F.A, [F.B, F.C]), F.A | F.B | F.C),
    (lambda: BM.AddEnumBitFlag(F.A, []), F.A),
    (lambda: BM.AddEnumBitFlag(F.A, F.NONE), F.A),
    (lambda: BM.RemoveEnumBitFlag(F.A | F.B | F.C, [F.A, F.C]), F.B),
    (lambda: BM.RemoveEnumBitFlag(F.A, []), F.A),
    (lambda: BM.AddIntegerBitFlag(1, 4), 5),
    (lambda: BM.AddIntegerBitFlag(F.A, 4), 5),
    (lambda: BM.RemoveIntegerBitFlag(7, [1, 4]), 2),
    (lambda: BM.IsIntegerBitFlagSet(1, 3), True),
    (lambda: BM.IsIntegerBitFlagSet(5, [1, 4]), True),
    (lambda: BM.IsIntegerBitFlagSet(5, [1, 2]), False),
    (lambda: BM.IsIntegerBitFlagSet(5, 0), False),
    (lambda: BM.IsIntegerBitFlagSet(5, []), True),
    (lambda: BM.GetIntegerBitFlagsList(10), [2, 8]),
    (lambda: BM.GetIntegerBitFlagsList(F.A | F.C), [1, 4]),
    (lambda: BM.GetIntegerBitFlagsList(0), []),
    (lambda: BM.GetIntegerBitFlagsList(2**70 + 1), [1, 2**70]),
])
def test_bit_mask_results(reports, call, expected):
    got = call()
    assert got == expected and reports == []
    if isinstance(expected, F):
        assert type(got) is F
    if isinstance(expected, list):
        assert all(type(v) is int for v in got)


def test_mixed_enumerations_keep_the_mask_class():
    got = BM.AddEnumBitFlag(F.A, G.X, bCheckTypeMatch_=False)
    assert type(got) is F
    mask = F.A
    BM.AddEnumBitFlag(mask, F.B)
    assert mask is F.A                                   # the mask given stays as it was


# ------------------------------------------------------------ serialiser

SD = ct2._SerDes


class Payload:
    def __init__(self, x):
        self.x = x

    def __eq__(self, other):
        return isinstance(other, Payload) and other.x == self.x


def test_serialiser_protocol_and_none():
    assert SD._SerDes__ppVersion is _EPPVersion.eVersion5
    data = SD.SerializeObject(None, bAllowNone_=True)
    assert data == bytes([0x80, 0x05, 0x4E, 0x2E]) and SD.IsNoneDump(data) is True
    assert SD.DeserializeData(data) is None


@pytest.mark.parametrize("obj", [0, "text", b"\x00\x01", [1, {"k": (2, 3)}], Payload(5), Color.BLUE, 2**100])
def test_serialiser_round_trips(reports, obj):
    data = SD.SerializeObject(obj)
    assert isinstance(data, bytes) and data[:2] == b"\x80\x05" and data[-1:] == b"."
    assert SD.DeserializeData(data) == obj
    assert SD.DeserializeData(data, bTreatAsUserError_=True) == obj
    s = SD()
    assert s.Deserialize(s.Serialize(obj)) == obj
    assert s.Deserialize(bytearray(data)) == obj
    assert SD.IsNoneDump(data) is False
    assert reports == []


@pytest.mark.parametrize("data", ["N.", bytearray(b"\x80\x05N."), b"not a pickle", b""])
def test_is_none_dump_refuses_silently(reports, data):
    assert SD.IsNoneDump(data) is False and reports == []


@pytest.mark.parametrize("call,expected_code,via", [
    (lambda: SD.SerializeObject(None), "FE_00932", "R"),
    (lambda: SD.SerializeObject(threading.Lock()), "FE_00045", "_LogFatalEC"),
    (lambda: SD.SerializeObject(threading.Lock(), bTreatAsUserError_=True), "UE_00111", "_LogErrorEC"),
    (lambda: SD.DeserializeData(bytearray(b"\x80\x05N.")), "FE_00434", "R"),
    (lambda: SD.DeserializeData(b"not a pickle"), "FE_00046", "_LogFatalEC"),
    (lambda: SD.DeserializeData(b"not a pickle", True), "UE_00112", "_LogErrorEC"),
    (lambda: SD().Serialize(None), "FE_00435", "R"),
    (lambda: SD().Serialize(threading.Lock()), "FE_00006", "_LogSysExceptionEC"),
    (lambda: SD().Deserialize(None), "FE_00436", "R"),
    (lambda: SD().Deserialize("a string"), "FE_00007", "_LogSysExceptionEC"),
])
def test_serialiser_failures(reports, call, expected_code, via):
    assert call() is None
    assert len(reports) == 1 and reports[0][:2] == (via, expected_code)
    if via != "R":
        msg = reports[0][2]
        assert msg.startswith(("Failed", "Serialization", "Deserialization")) and "(pickle)" in msg
    if via == "_LogSysExceptionEC":
        xcp, tb = reports[0][3], reports[0][4]
        assert isinstance(xcp, Exception) and type(xcp).__name__ in tb


def test_serialiser_file_operations(reports, tmp_path):
    path = tmp_path / "deep" / "er" / "objects.bin"
    s = SD(str(path), binaryFormat_=False)
    assert s.isBinaryFormat is True and s.filePath == str(path)
    assert s.SerializeToFile("first") is True and s.SerializeToFile("second") is True
    assert path.exists()
    assert s.DeserializeFromFile() == "second" and s.DeserializeFromFile() == "second"
    assert s.SerializeToFile(Payload(1), autoCloseFile_=False) is True
    assert s.SerializeToFile(Payload(2), autoCloseFile_=False) is True
    s.CloseFile()
    assert [s.DeserializeFromFile(False) for _ in range(3)] == [Payload(1), Payload(2), None]
    assert s._SerDes__IsFileOpen(False) is False
    assert reports == []


def test_serialiser_file_mode_conflicts(reports, tmp_path):
    s = SD(str(tmp_path / "f.bin"))
    assert s.SerializeToFile(1, autoCloseFile_=False)
    assert s.DeserializeFromFile() is None
    assert codes(reports) == ["FE_00828"] and s._SerDes__IsFileOpen(True)
    s.SerializeToFile(2, autoCloseFile_=False)          # still open: appended
    s.CloseFile()
    reports.clear()
    assert s.DeserializeFromFile(False) == 1
    assert s.SerializeToFile(3) is False
    assert codes(reports) == ["FE_00829"] and s._SerDes__IsFileOpen(False)
    s.CleanUp()
    assert s.filePath is None and not s._SerDes__IsFileOpen(False)
    reports.clear()
    assert s.SerializeToFile(4) is False and s.DeserializeFromFile() is None
    assert codes(reports) == ["FE_00438", "FE_00438"]


def test_serialiser_file_refusals(reports, tmp_path):
    s = SD(str(tmp_path / "sub" / "x.bin"))
    assert s.SerializeToFile(None) is False
    assert not (tmp_path / "sub").exists()
    missing = SD(str(tmp_path / "missing.bin"))
    assert missing.DeserializeFromFile() is None
    assert SD().SerializeToFile(1) is False
    none_file = SD(str(tmp_path / "none.bin"))
    none_file.SerializeToFile(1, autoCloseFile_=False)
    none_file._SerDes__fh.write(pickle.dumps(None))   # a stored None reads as the end
    none_file.CloseFile()
    assert none_file.DeserializeFromFile(False) == 1
    assert none_file.DeserializeFromFile(False) is None and not none_file._SerDes__IsFileOpen(False)
    got = codes(reports)
    assert got == ["FE_00437", "FE_00010", "FE_00438"]
    sysxcp = [r for r in reports if r[0] == "_LogSysExceptionEC"][0]
    assert "Failed to open file (pickle): SerDes(" in sysxcp[2] and isinstance(sysxcp[3], FileNotFoundError)


def test_serialiser_bare_file_name(reports, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = SD("bare.bin")
    assert s.SerializeToFile({"a": 1}) is True and (tmp_path / "bare.bin").exists()
    assert s.DeserializeFromFile() == {"a": 1}
    assert reports == []


def test_serialiser_read_failure_closes_the_file(reports, tmp_path):
    path = tmp_path / "broken.bin"
    path.write_bytes(b"\x80\x05\xff.")
    s = SD(str(path))
    assert s.DeserializeFromFile(False) is None and not s._SerDes__IsFileOpen(False)
    assert codes(reports) == ["FE_00009"]


def test_serialiser_text_form():
    s = SD()
    assert str(s) == "SerDes(binary=True)" and s._ToString(True) == "binary=True"
    assert str(SD("p.bin")) == "SerDes(binary=True, file=p.bin)"
