"""Callback sets of callback-based tasks: the callback kinds, the single task
callback (queries, call, signature check, text form, clean-up) and the
callback set with its validation (refusals, build order, phased instances
and classes, the interface's own methods, look-up by kind, text form,
clean-up)."""
import importlib
import inspect
import sys
import threading

import pytest

from conftest import db_text
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
from _rfw.fwssys.fwcore.logging import logport, vlogport
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
from _rfw.fwssys.fwmt import xcbentry as X

K = X._EXCallbackID
CB = X._XCallback
SET = X._XCbEntry
WAIT = 10.0


@pytest.fixture
def reports(monkeypatch):
    """[code name, message] of the task-level errors, [code name, None] of
    the code-only reports, in order."""
    seen = []
    monkeypatch.setattr(logport, "_XLogErrorEC",
                        lambda errCode_, msg_=None, bECSM_=False: seen.append([errCode_.name, msg_]))
    monkeypatch.setattr(vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append([_EFwErrorCode(errCode_).name, None]))
    return seen


@pytest.fixture
def tracked(monkeypatch):
    """Every _XCallback built while the test runs, and how often each was
    cleaned up."""
    made, cleaned = [], {}
    init, clean = CB.__init__, CB._CleanUp

    def _init(self, *a, **k):
        made.append(self)
        init(self, *a, **k)

    def _clean(self):
        cleaned[id(self)] = cleaned.get(id(self), 0) + 1
        clean(self)

    monkeypatch.setattr(CB, "__init__", _init)
    monkeypatch.setattr(CB, "_CleanUp", _clean)
    return made, cleaned


def wrap(fn):
    return _CoreCallable.CreateInstance(fn, methodName_=None, bWarn_=False)


# ------------------------------------------------------------ kinds and module

def test_module_names_and_kinds():
    import zeqkitrte._vexa._rfw.fwssys.fwmt.xcbentry as full
    assert full is X and importlib.import_module("_rfw.fwssys.fwmt.xcbentry") is X
    assert not sys._is_gil_enabled()
    assert X._PyIsClass is inspect.isclass
    assert [(m.name, int(m)) for m in K] == [("eSetup", 0), ("eRun", 1), ("eTeardown", 2), ("eProcExtMsg", 3),
                                             ("eProcIntMsg", 4)]
    queries = ["isSetup", "isRun", "isTeardown", "isProcExtMsg", "isProcIntMsg"]
    for m in K:
        assert [getattr(m, q) for q in queries] == [i == int(m) for i in range(5)]
    assert K.eProcExtMsg.compactName == "ProcExtMsg"


# ------------------------------------------------------------ the single callback

def test_invalid_callback_answers_fallbacks_and_calls_nothing(reports):
    hits = []
    w = wrap(lambda *a: hits.append(a))
    for cb in (CB(None, w, True), CB(K.eRun, w, True)):
        if cb.isValid:
            cb.CleanUp()
            assert not w.isValid          # the callback owns its wrapper
            cb.CleanUp()                  # a second clean-up does nothing
        assert (cb.isValid, cb.callbackID, cb.isGeneric, cb.isRun, cb.callbackName, cb.ifsoruce, cb.ifSpecType,
                cb._callbackFunction) == (False, None, False, False, None, None, None, None)
        assert cb(1, k=2) is None
        assert cb.CheckCallbackSignature("T") is False
        assert cb.ToString() == "" and cb._ToString() is None
    assert hits == [] and reports == []


def test_call_forwards_arguments_and_result_unchanged():
    seen = []

    def fn(*a, **k):
        seen.append((a, k))
        return None if a == (0,) else a

    class Boom(Exception):
        pass

    def boom():
        raise Boom("x")

    cb = CB(K.eRun, wrap(fn), False)
    assert cb(1, 2, x=3) == (1, 2) and cb(0) is None
    assert seen == [((1, 2), {"x": 3}), ((0,), {})]
    with pytest.raises(Boom):
        CB(K.eRun, wrap(boom), False)()

    class Wrapper:
        """Any other wrapper object is called itself."""
        def __call__(self, *a, **k):
            return ("w", a, k)
    assert CB(K.eProcExtMsg, Wrapper(), True)("m", z=1) == ("w", ("m",), {"z": 1})
    # The members forwarded from the wrapper.
    w = wrap(fn)
    cb = CB(K.eTeardown, w, True)
    assert (cb.callbackID, cb.isTeardown, cb.isRun, cb.isGeneric) == (K.eTeardown, True, False, True)
    assert (cb.callbackName, cb.ifsoruce, cb._callbackFunction, cb.ifSpecType) == (
        "fn", fn, fn, w.ifSpecType)
    # Through __call__, with a tuple of arguments, and on a subclass alike.
    assert CB.__call__(cb, 7) == (7,) and cb(*(8, 9), **{"y": 1}) == (8, 9)

    class Sub(CB):
        __slots__ = ()
    assert Sub(K.eRun, wrap(fn), False)(5, y=2) == (5,) and seen[-1] == ((5,), {"y": 2})


def test_callbacks_in_reference_cycles_are_collected():
    import gc
    import weakref

    class Holder:
        pass

    def make():
        h = Holder()
        h.cb = CB(K.eRun, wrap(lambda: h), False)
        assert h.cb() is h
        return weakref.ref(h)

    refs = [make() for _ in range(50)]
    gc.collect()
    assert all(r() is None for r in refs)


def _generic_noarg():
    pass


def _one(a):
    pass


def _two(a, b):
    pass


def _opt(a=1, b=2):
    pass


SIGNATURES = [
    # kind, generic, callable, passes, minimum in the message (None: the tear-down text)
    (K.eSetup, False, _generic_noarg, True, None),
    (K.eRun, False, _two, True, None),
    (K.eRun, True, _one, True, None),
    (K.eRun, True, _two, True, None),
    (K.eRun, True, _generic_noarg, False, 1),
    (K.eTeardown, False, _generic_noarg, True, None),
    (K.eTeardown, False, _opt, True, None),
    (K.eTeardown, False, _one, False, None),
    (K.eTeardown, True, _one, True, None),
    (K.eProcExtMsg, False, _one, True, None),
    (K.eProcExtMsg, False, _two, False, 1),
    (K.eProcExtMsg, True, _two, True, None),
    (K.eProcExtMsg, True, _one, False, 2),
    (K.eProcIntMsg, False, _generic_noarg, False, 1),
]


@pytest.mark.parametrize("kind,generic,fn,ok,minimum", SIGNATURES)
def test_signature_check(reports, kind, generic, fn, ok, minimum):
    cb = CB(kind, wrap(fn), generic)
    assert cb.CheckCallbackSignature("Task") is ok
    if ok:
        assert reports == []
        return
    if minimum is None:
        msg = db_text("eLogMsg_XCbEntry_TID_015", "Task", fn.__name__, fn.__name__)
    else:
        msg = db_text("eLogMsg_XCbEntry_TID_013", "Task", fn.__name__, minimum, fn.__name__)
    if generic:
        msg += db_text("eLogMsg_XCbEntry_TID_014")
    assert reports == [["UE_00228", msg]]


class _Spec:
    def __init__(self, **k):
        self.__dict__.update(k)


class _OddWrapper:
    """A wrapper double: its function and how it was specified."""

    def __init__(self, fn, kind):
        self._callbackFunction, self.callbackName = fn, "odd"
        self.isSpecifiedByFunction = kind == "f"
        self.isSpecifiedByCallableInstance = kind == "c"
        self.isSpecifiedByInstanceMethod = kind == "m"

    def __call__(self, *a):
        return a


@pytest.mark.parametrize("wrapper,expected", [
    (_OddWrapper(42, "f"), [["VFE_00567", None]]),
    (_OddWrapper(_one, ""), [["UE_00227", None]]),
])
def test_signature_check_of_unusable_wrappers(reports, wrapper, expected):
    assert CB(K.eRun, wrapper, False).CheckCallbackSignature("Task") is False
    if expected[0][0] == "UE_00227":
        expected[0][1] = db_text("eLogMsg_XCbEntry_TID_012", "Task", "odd")
    assert reports == expected


def test_callback_text_form():
    def work(a): pass
    assert CB(K.eProcExtMsg, wrap(work), True).ToString() == db_text(
        "eXCbEntry_XCallback_ToString_002", db_text("eXCbEntry_XCallback_ToString_001"), "ProcExtMsg", "work")
    assert CB(K.eRun, wrap(work), False).ToString() == db_text("eXCbEntry_XCallback_ToString_002", "", "Run", "work")


def race_clean_up(call, clean_up, threads=8, calls=2000):
    """Runs call from several threads while clean_up runs once; answers the
    set of answers after every thread ended (bounded), failing on an
    exception in any of them."""
    answers, errors = set(), []
    start = threading.Barrier(threads + 1, timeout=WAIT)

    def caller():
        try:
            start.wait()
            for _ in range(calls):
                answers.add(call())
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(e)

    ts = [threading.Thread(target=caller) for _ in range(threads)]
    for t in ts:
        t.start()
    start.wait()
    clean_up()
    for t in ts:
        t.join(WAIT)
    assert not any(t.is_alive() for t in ts) and errors == []
    return answers


def test_calls_racing_a_clean_up_answer_the_result_or_none():
    cb = CB(K.eRun, wrap(lambda a: a + 1), False)
    assert race_clean_up(lambda: cb(1), cb.CleanUp) <= {2, None} and cb(1) is None


# ------------------------------------------------------------ the callback set

def _run(): pass
def _setup(*a): pass
def _teardown(): pass
def _ext(msg): pass
def _int(msg): pass


class _Phased:
    def RunXTask(self): pass


class _Boom:
    def __init__(self):
        raise ValueError("no")


class _NoMethods:
    pass


P = "eLogMsg_XRCTAgent_CB_PARAM_NAME_00"

REFUSALS = [
    # id, constructor keywords, code, text id, further text arguments (texts of ids, or as given)
    ("nothing", {}, "UE_00229", "eLogMsg_XCbEntry_TID_001", []),
    ("mixed", dict(cbPhXFInst_=_Phased(), cbRun_=_run, cbTeardown_=_teardown), "UE_00219",
     "eLogMsg_XCbEntry_TID_005", [P + "6", "cbRun_ cbTeardown_"]),
    ("class raises", dict(cbPhXFInst_=_Boom), "UE_00225", "eLogMsg_XCbEntry_TID_004", ["_Boom", "no"]),
    ("unwrappable only", dict(cbRun_=42), "UE_00220", "eLogMsg_XCbEntry_TID_006", [P + "1"]),
    ("unwrappable after wrapped", dict(cbRun_=_run, cbTeardown_=42), "UE_00220", "eLogMsg_XCbEntry_TID_006",
     [P + "3"]),
    ("no method", dict(cbPhXFInst_=_NoMethods()), "UE_00230", "eLogMsg_XCbEntry_TID_016",
     [P + "6", "RunXTask SetUpXTask TearDownXTask ProcessExternalMessage"]),
    ("no method, internal queues", dict(cbPhXFInst_=_NoMethods(), bIQueueEnabled_=True), "UE_00230",
     "eLogMsg_XCbEntry_TID_016", [P + "6", "RunXTask SetUpXTask TearDownXTask ProcessExternalMessage "
                                           "ProcessInternalMessage"]),
    ("shared function", dict(cbRun_=_setup, cbSetup_=_setup), "UE_00226", "eLogMsg_XCbEntry_TID_011", ["_setup"]),
    ("signature", dict(cbRun_=_run, cbTeardown_=_ext), "UE_00228", None, []),
    ("internal without support", dict(cbRun_=_run, cbProcIntMsg_=_int, bMsgCase_=True), "UE_00221",
     "eLogMsg_XCbEntry_TID_008", ["_int"]),
    ("message case without message callback", dict(cbRun_=_run, bMsgCase_=True, bIQueueEnabled_=True), "UE_00233",
     "eLogMsg_XCbEntry_TID_019", ["cbProcIntMsg_ cbProcExtMsg_ cbPhXFInst_"]),
    ("blocking without message callback", dict(cbRun_=_run, bBlockingExtQ_=True), "UE_00233",
     "eLogMsg_XCbEntry_TID_019", ["cbProcExtMsg_ cbPhXFInst_"]),
    ("blocking without external callback", dict(cbProcIntMsg_=_int, bBlockingExtQ_=True, bIQueueEnabled_=True),
     "UE_00222", "eLogMsg_XCbEntry_TID_009", ["cbProcExtMsg_ cbPhXFInst_"]),
    ("blocking with run", dict(cbRun_=_run, cbProcExtMsg_=_ext, bMsgCase_=True, bBlockingExtQ_=True), "UE_00223",
     "eLogMsg_XCbEntry_TID_010", ["_run _ext"]),
    ("message callbacks of no message task", dict(cbRun_=_run, cbProcExtMsg_=_ext, cbProcIntMsg_=_int), "UE_00234",
     "eLogMsg_XCbEntry_TID_003", ["_ext _int"]),
    ("no run callback", dict(cbProcExtMsg_=_ext, bMsgCase_=True), "UE_00231", "eLogMsg_XCbEntry_TID_017",
     ["cbProcExtMsg_ cbPhXFInst_"]),
]


def _arg(a):
    return db_text(a) if a.startswith("eLogMsg") else a


@pytest.mark.parametrize("case,kw,code,tid,args", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(reports, tracked, case, kw, code, tid, args):
    made, cleaned = tracked
    s = SET("MyTask", **kw)
    assert len(reports) == 1 and reports[0][0] == code
    if tid:
        assert reports[0][1] == db_text(tid, "MyTask", *[_arg(a) for a in args])
    assert (s.isValid, s.numCallbacks, s.isGeneric, s.runCallback, s.phasedXFInst, s._ToString(), str(s)) == (
        False, 0, False, None, None, None, "")
    # Every callback built was cleaned up exactly once (with its wrapper).
    assert all(cleaned.get(id(cb)) == 1 and not cb.isValid for cb in made)
    s.CleanUp()
    assert all(cleaned.get(id(cb)) == 1 for cb in made) and len(reports) == 1


def test_unwrappable_callable_after_a_wrapped_one_is_refused(reports, tracked):
    """A tear-down "callable" that cannot be wrapped is never silently left
    out of a set that has a run callable."""
    made, cleaned = tracked
    s = SET("T", cbRun_=_run, cbTeardown_="not callable", cbProcExtMsg_=_ext)
    assert not s.isValid
    assert reports == [["UE_00220", db_text("eLogMsg_XCbEntry_TID_006", "T", "cbTeardown_")]]
    assert len(made) == 1 and made[0].callbackName is None and cleaned[id(made[0])] == 1


@pytest.mark.parametrize("name,shown", [
    (None, "eLogMsg_XCbEntry_TID_018"), (7, "eLogMsg_XCbEntry_TID_018"), ("", "eLogMsg_XCbEntry_TID_018"),
    ("   ", "eLogMsg_XCbEntry_TID_018"), (" Padded ", " Padded "),
])
def test_class_name_in_messages(reports, name, shown):
    SET(name)
    assert reports == [["UE_00229", db_text("eLogMsg_XCbEntry_TID_001", _arg(shown))]]


class IPhasedXF:
    """Named like the front-end's phased interface: its own methods are
    defaults and never become callbacks."""

    def RunXTask(self): return "default"
    def SetUpXTask(self, *a): return "default"
    def TearDownXTask(self): return "default"
    def ProcessExternalMessage(self, xmsg_): return "default"

    class Inner:
        def RunXTask(self): pass


class Outer:
    class IPhasedXF:
        def RunXTask(self): pass


class UserPhased(IPhasedXF):
    made = 0

    def __init__(self):
        type(self).made += 1

    def RunXTask(self): return "run"
    def TearDownXTask(self): return "down"


def test_helper_a_recognises_the_interfaces_own_methods():
    helper = SET._XCbEntry__HelperA
    assert [helper(f) for f in (None, IPhasedXF.RunXTask, IPhasedXF.Inner.RunXTask, Outer.IPhasedXF.RunXTask,
                                UserPhased.RunXTask, UserPhased().SetUpXTask)] == [
        False, True, True, False, False, True]


def test_valid_sets(reports):
    s = SET("T", cbRun_=_one, bGenericParam_=True)
    assert (s.isValid, s.numCallbacks, s.isGeneric, s.phasedXFInst) == (True, 1, True, None)
    assert s.runCallback.isRun and s.runCallback.isGeneric is True
    assert [s.setupCallback, s.teardownCallback, s.procExtMsgCallback, s.procIntMsgCallback] == [None] * 4

    s = SET("T", cbTeardown_=_teardown, cbRun_=_run, cbSetup_=_setup)
    assert [cb.callbackID for cb in s._XCbEntry__a] == [K.eRun, K.eSetup, K.eTeardown]
    assert s.ToString() == db_text("eXCbEntry_ToString_001", "False", 3,
                                   "".join(cb.ToString() for cb in s._XCbEntry__a))

    # A phased class: the set keeps the instance made from it, and only the
    # methods the user's class defines itself.
    UserPhased.made = 0
    s = SET("T", cbPhXFInst_=UserPhased)
    assert UserPhased.made == 1 and type(s.phasedXFInst) is UserPhased
    assert [cb.callbackID for cb in s._XCbEntry__a] == [K.eRun, K.eTeardown]
    assert (s.runCallback(), s.teardownCallback()) == ("run", "down")
    inst = UserPhased()
    assert SET("T", cbPhXFInst_=inst).phasedXFInst is inst

    s = SET("T", cbProcExtMsg_=_ext, bBlockingExtQ_=True)
    assert s.isValid and s.runCallback is None and s.procExtMsgCallback.isProcExtMsg
    s = SET("T", cbRun_=_run, cbProcExtMsg_=_ext, cbProcIntMsg_=_int, bMsgCase_=True, bIQueueEnabled_=True)
    assert s.numCallbacks == 3
    assert reports == []


def test_look_up_by_kind(reports):
    s = SET("T", cbRun_=_run)
    get = s._XCbEntry__GetCallback
    assert get(K.eRun) is s.runCallback and get(K.eSetup) is None and reports == []
    assert get(1) is None and reports == [["VFE_00566", None]]


def test_clean_up_releases_callbacks_once_and_keeps_the_phased_instance(tracked):
    made, cleaned = tracked
    inst = UserPhased()
    s = SET("T", cbPhXFInst_=inst)
    s.CleanUp()
    s.CleanUp()
    assert (s.isValid, s.numCallbacks, s.phasedXFInst, s.runCallback) == (False, 0, None, None)
    assert len(made) == 2 and all(cleaned[id(cb)] == 1 for cb in made)
    assert inst.RunXTask() == "run"


def test_repeated_init_keeps_the_set():
    s = SET("T", cbRun_=_run)
    cb = s.runCallback
    s.__init__("T")
    assert s.isValid and s.runCallback is cb
    c = CB(K.eRun, wrap(_run), False)
    c.__init__(None, None, True)
    assert c.isValid and c.isGeneric is False
