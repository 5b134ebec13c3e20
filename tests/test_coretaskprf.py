"""Task profile: construction forms, refusals, setters, freezing, queues,
hand-over to the runnable, clean-up and concurrent use."""
import threading

import pytest

import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
import _rfw.fwssys.fwcore.ipc.tsk.tasktools as tt
from _rfw.fwssys.fwcore.ipc.tsk import coretaskprf
from _rfw.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile as P
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsFwProfile

import rbldoubles as d

VS = _AbsFwProfile._EValidationStatus
RF, TYPE = tt._ETaskRightFlag, tt._ERblType


def rbl(apis="R", **kw):
    bodies = {"R": ("_RunExecutable", lambda self: True),
              "XM": ("_ProcessExternalMsg", lambda self, msg_, callback_=None: True),
              "IM": ("_ProcessInternalMsg", lambda self, msg_, callback_=None: True)}
    cls = type("Rbl", (rc._AbsRunnable,), {bodies[a][0]: bodies[a][1] for a in apis.split()})
    return cls(**kw)


class _Agent(rc._IUTAgent):
    isAttachedToFW = property(lambda s: True)


class _Conn(rc._IUTaskConn):
    def __init__(self):
        self.agent = _Agent()

    _utAgent = property(lambda s: s.agent)
    _taskConfig = property(lambda s: None)

    def _IncEuRNumber(self):
        pass


def xtask_rbl():
    return rbl(rblType_=TYPE.eXTaskRbl, utaskConn_=_Conn())


class Res:
    """A timer resource or queue stand-in that counts its clean-ups."""

    def __init__(self):
        self.cleaned = 0

    def CleanUp(self):
        self.cleaned += 1


def holder_of(r):
    """The task profile the runnable holds."""
    return r._AbsRunnable__dtaskProfile


@pytest.fixture
def rep(monkeypatch):
    """Codes and errors the profile reports."""
    seen = {"oec": [], "err": []}
    port = coretaskprf.rlogport
    monkeypatch.setattr(port, "_LogOEC", lambda bFatal_, errCode_: seen["oec"].append(errCode_.name))
    monkeypatch.setattr(port, "_LogErrorEC", lambda errCode_, msg_: seen["err"].append((errCode_.name, msg_)))
    return seen


# ------------------------------------------------------------------ construction

ME = threading.current_thread()
OTHER = threading.Thread(target=lambda: None)
RES = Res()


def _forms():
    """(builder of the keyword arguments given the runnable, expected accessor values)."""
    core = RF._CoreTaskRightDefaultMask()
    main_mask = RF._AddCoreTaskRightFlag(core, RF.eErrorObserver | RF.eDieXcpTarget | RF.eDieXcpDelegateTarget)
    return [
        ("runnable only", lambda r: dict(rbl_=r), dict(taskRightsMask=core, args=[], kwargs={})),
        ("service form", lambda r: dict(tpAttrs_={P._ATTR_KEY_RUNNABLE: r, P._ATTR_KEY_TASK_RIGHTS: core}),
         dict(taskRightsMask=core)),
        ("main form", lambda r: dict(rbl_=r, tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: main_mask,
                                                       P._ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE: False}),
         dict(taskRightsMask=main_mask, isOnSizeBlockingXQueue=False)),
        ("runnable twice, same object", lambda r: dict(rbl_=r, tpAttrs_={P._ATTR_KEY_RUNNABLE: r}), {}),
        ("name", lambda r: dict(rbl_=r, taskName_="  worker "), dict(dtaskName="worker")),
        ("enclosed, auto-start", lambda r: dict(rbl_=r, enclHThrd_=ME, bASEnclHThrd_=True),
         dict(enclosedPyThread=ME, isEnclosingPyThread=True, isAutoStartEnclHThrdEnabled=True,
              isEnclosingStartupThread=tt._TaskTools.IsStartupThread(ME))),
        ("enclosed other thread", lambda r: dict(rbl_=r, enclHThrd_=OTHER),
         dict(enclosedPyThread=OTHER, isEnclosingPyThread=True, isAutoStartEnclHThrdEnabled=False,
              isEnclosingStartupThread=False)),
        ("arguments copied", lambda r: dict(rbl_=r, args_=(1, 2), kwargs_={"k": 3}),
         dict(args=[1, 2], kwargs={"k": 3})),
        ("delay and resources", lambda r: dict(rbl_=r, delayedStartMS_=50, rmask_=3),
         dict(delayedStartTimeSpanMS=50, resourcesMask=3)),
        ("timer items", lambda r: dict(rbl_=r, tpAttrs_={P._ATTR_KEY_TIMER: "t", P._ATTR_KEY_TIMER_PROFILE: "tp",
                                                         P._ATTR_KEY_TIMER_RESOURCE: RES}),
         dict(timer="t", timerProfile="tp", timerResource=RES)),
        ("every key at once", lambda r: dict(rbl_=r, taskName_="all", enclHThrd_=OTHER, bASEnclHThrd_=False,
                                             rmask_=1, delayedStartMS_=0, args_=[0], kwargs_={"z": 0}, tpAttrs_={
            P._ATTR_KEY_TASK_RIGHTS: main_mask, P._ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE: True,
            P._ATTR_KEY_EXTERNAL_QUEUE_SIZE: 0, P._ATTR_KEY_TIMER: 1, P._ATTR_KEY_TIMER_PROFILE: 2,
            P._ATTR_KEY_TIMER_RESOURCE: RES}),
         dict(dtaskName="all", enclosedPyThread=OTHER, isEnclosingPyThread=True, isAutoStartEnclHThrdEnabled=False,
              resourcesMask=1, delayedStartTimeSpanMS=0, args=[0], kwargs={"z": 0}, taskRightsMask=main_mask,
              isOnSizeBlockingXQueue=True, externalQueueSize=0, timer=1, timerProfile=2, timerResource=RES)),
        ("queue size for a runnable without queue", lambda r: dict(rbl_=r, tpAttrs_={
            P._ATTR_KEY_EXTERNAL_QUEUE_SIZE: 10}), dict(externalQueueSize=10, externalQueue=None)),
    ]


@pytest.mark.parametrize("label,make,expect", _forms(), ids=[f[0] for f in _forms()])
def test_construction_forms(rep, label, make, expect):
    r = rbl()
    p = P(**make(r))
    assert p.isValid and not p.isFrozen and p.profileStatus is VS.eValid and p.isTaskProfile
    assert p.runnable is r and holder_of(r) is p and r._isAttachedToFW
    defaults = dict(internalQueue=None, externalQueue=None, isInternalQueueEnabled=False,
                    isExternalQueueEnabled=False, dtaskUID=None, timerResource=None,
                    isDrivingXTaskTaskProfile=False, isOnSizeBlockingXQueue=False,
                    isEnclosingPyThread=False, isEnclosingStartupThread=False, isAutoStartEnclHThrdEnabled=None)
    defaults.update(expect)
    for name, value in defaults.items():
        got = getattr(p, name)
        assert got == value and type(got) is type(value), name
    assert rep == {"oec": [], "err": []}


def test_argument_copies_are_own_and_stable(rep):
    args, kwargs = [1], {"a": 1}
    p = P(rbl_=rbl(), args_=args, kwargs_=kwargs)
    args.append(2)
    kwargs["b"] = 2
    assert p.args == [1] and p.kwargs == {"a": 1}
    assert p.args is p.args and p.kwargs is p.kwargs


def test_xtask_runnable_takes_a_client_mask(rep):
    mask = RF._AddXTaskTaskRight(RF._ClientTaskRightDefaultMask())
    p = P(rbl_=xtask_rbl(), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: mask})
    assert p.isValid and p.taskRightsMask == mask
    assert p.isDrivingXTaskTaskProfile and p._isDrivingXTaskTaskProfile
    q = P(rbl_=xtask_rbl())
    assert q.isValid and q.taskRightsMask == RF._CoreTaskRightDefaultMask()


def test_runnable_with_a_profile_keeps_it(rep):
    r = rbl()
    first = P(rbl_=r)
    second = P(rbl_=r)
    assert first.isValid and second.isValid and holder_of(r) is first


def test_runnable_refusing_the_profile(rep):
    r = type("Deaf", (rc._AbsRunnable,), {"_RunExecutable": lambda self: True,
                                           "_RblSetTaskProfile": lambda self, fwtPrf_: None})()
    p = P(rbl_=r)
    assert p.profileStatus is VS.eInvalid
    assert rep["oec"] == ["FE_00299"] and rep["err"][0][0] == "UE_00124"


# ------------------------------------------------------------------ refusals

def _refusals():
    def r():
        return rbl()
    return [
        ("nothing", lambda: P(), VS.eNone, ["UE_00124"]),
        ("name only", lambda: P(taskName_="n"), VS.eNone, ["FE_00292", "UE_00124"]),
        ("rights only", lambda: P(tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: RF.eCoreTask}), VS.eNone, ["UE_00124"]),
        ("not a runnable", lambda: P(rbl_=object()), VS.eInvalid, ["FE_00293", "UE_00124"]),
        ("invalid runnable", lambda: P(rbl_=rbl("IM")), VS.eInvalid, ["FE_00293", "UE_00124"]),
        ("two runnables", lambda: P(rbl_=r(), tpAttrs_={P._ATTR_KEY_RUNNABLE: r()}), VS.eInvalid, ["FE_00289"]),
        ("name twice", lambda: P(rbl_=r(), taskName_="a", tpAttrs_={P._ATTR_KEY_TASK_NAME: "b"}), VS.eInvalid,
         ["FE_00289"]),
        ("client mask, core runnable", lambda: P(rbl_=r(), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: RF.eClientTask}),
         VS.eInvalid, ["FE_00294", "UE_00124"]),
        ("plain int mask", lambda: P(rbl_=r(), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: 0x8000}), VS.eInvalid,
         ["FE_00294", "UE_00124"]),
        ("attributes not a dict", lambda: P(rbl_=r(), tpAttrs_=[1]), VS.eInvalid, []),
        ("enclosed not a thread", lambda: P(rbl_=r(), enclHThrd_=object()), VS.eInvalid, ["FE_00295", "UE_00124"]),
        ("auto-start not a bool", lambda: P(rbl_=r(), enclHThrd_=ME, bASEnclHThrd_=1), VS.eInvalid,
         ["FE_00295", "UE_00124"]),
        ("empty name", lambda: P(rbl_=r(), taskName_="  "), VS.eInvalid, ["FE_00295", "UE_00124"]),
        ("args a text", lambda: P(rbl_=r(), args_="ab"), VS.eInvalid, ["FE_00295", "UE_00124"]),
        ("kwargs a list", lambda: P(rbl_=r(), kwargs_=[1]), VS.eInvalid, ["FE_00295", "UE_00124"]),
        ("negative delay", lambda: P(rbl_=r(), delayedStartMS_=-1), VS.eInvalid, ["FE_00295", "UE_00124"]),
        ("bool delay", lambda: P(rbl_=r(), delayedStartMS_=True), VS.eInvalid, ["FE_00295", "UE_00124"]),
        ("resources mask a text", lambda: P(rbl_=r(), rmask_="x"), VS.eInvalid, ["FE_00295", "UE_00124"]),
        ("blocking flag not a bool", lambda: P(rbl_=r(), tpAttrs_={P._ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE: 1}),
         VS.eInvalid, ["FE_00295", "UE_00124"]),
        ("queue size 1", lambda: P(rbl_=r(), tpAttrs_={P._ATTR_KEY_EXTERNAL_QUEUE_SIZE: 1}), VS.eInvalid,
         ["FE_00295", "UE_00124"]),
        ("timer resource without clean-up", lambda: P(rbl_=r(), tpAttrs_={P._ATTR_KEY_TIMER_RESOURCE: object()}),
         VS.eInvalid, ["FE_00295", "UE_00124"]),
        ("ready-made queue not a queue", lambda: P(rbl_=r(), tpAttrs_={P._ATTR_KEY_INT_QUEUE: object()}),
         VS.eInvalid, ["FE_00298", "UE_00124"]),
        ("refusal stops the later setters", lambda: P(rbl_=object(), taskName_="n", args_=[1]), VS.eInvalid,
         ["FE_00293", "FE_00292", "FE_00292", "UE_00124"]),
    ]


@pytest.mark.parametrize("label,make,status,codes", _refusals(), ids=[f[0] for f in _refusals()])
def test_refusals(rep, label, make, status, codes):
    p = make()
    assert p.profileStatus is status and not p.isValid
    assert rep["oec"] + [e[0] for e in rep["err"]] == codes
    for q in ("runnable", "taskRightsMask", "dtaskName", "args", "kwargs", "enclosedPyThread",
              "isAutoStartEnclHThrdEnabled", "timerResource", "internalQueue", "externalQueue"):
        assert getattr(p, q) is None, q
    for q in ("isEnclosingPyThread", "isEnclosingStartupThread", "isInternalQueueEnabled",
              "isExternalQueueEnabled", "isOnSizeBlockingXQueue", "isDrivingXTaskTaskProfile"):
        assert getattr(p, q) is False, q
    assert not p.Freeze(1, "n") and rep["oec"][-1] == "FE_00301"


def test_report_text_of_an_unusable_profile(rep):
    P()
    assert rep["err"] == [("UE_00124", coretaskprf._CoreTDbEngine.GetText(
        coretaskprf._ECoreTextID.eLogMsg_TaskProfile_TID_011))]


def test_refused_runnable_is_not_handed_the_profile(rep):
    r = rbl()
    P(rbl_=r, args_="bad")
    assert not r._isAttachedToFW and holder_of(r) is None


# ------------------------------------------------------------------ setters and freezing

def test_setter_gates(rep):
    r = rbl()
    p = P(rbl_=r, args_=[1])
    assert not p._SetArgs([2]) and rep["oec"] == ["FE_00296"] and p.profileStatus is VS.eInvalid
    assert not p._SetTaskName("x") and rep["oec"][-1] == "FE_00292"
    q = P(rbl_=rbl())
    assert q._SetTaskName(" later ") and q.dtaskName == "later"
    assert not q._SetRunnable(rbl()) and rep["oec"][-1] == "FE_00291" and q.profileStatus is VS.eInvalid
    f = P(rbl_=rbl())
    assert f.Freeze(5, "Task_5")
    rep["oec"].clear()
    assert not f._SetDelayedStartTimeSpan(3) and not f._SetRunnable(rbl())
    assert rep["oec"] == ["FE_00290", "FE_00290"] and f.isFrozen


def test_freeze(rep):
    p = P(rbl_=rbl(), taskName_="given")
    assert p.Freeze() and p.isFrozen and p.dtaskUID is None and p.dtaskName == "given"
    assert not p.Freeze(3, "x") and rep["oec"] == ["FE_00300"] and p.dtaskName == "given"
    q = P(rbl_=rbl(), taskName_="given")
    assert q.Freeze(taskID_=12, taskName_="Task_12")
    assert q.dtaskUID == 12 and q.dtaskName == "Task_12" and q.isValid and q.args == []


def test_handler_list_and_keys(rep):
    P(rbl_=rbl())
    assert _AbsFwProfile._SetProfileHandlersList("_CoreTaskProfile", []) is False
    assert rep["oec"][-1] == "FE_00826"
    lst = P()._GetProfileHandlersList()
    assert [h.attrName for h in lst] == [
        P._ATTR_KEY_RUNNABLE, P._ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE, P._ATTR_KEY_EXTERNAL_QUEUE_SIZE,
        P._ATTR_KEY_INT_QUEUE, P._ATTR_KEY_EXT_QUEUE, P._ATTR_KEY_ENCLOSED_PYTHREAD, P._ATTR_KEY_TASK_NAME,
        P._ATTR_KEY_ARGS, P._ATTR_KEY_KWARGS, P._ATTR_KEY_DELAYED_START_TIME_SPAN, P._ATTR_KEY_RESOURCES_MASK,
        P._ATTR_KEY_TIMER, P._ATTR_KEY_TIMER_PROFILE, P._ATTR_KEY_TIMER_RESOURCE]
    assert lst[0].optAttrsNames == [P._ATTR_KEY_TASK_RIGHTS]
    assert lst[5].optAttrsNames == [P._ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD]
    keys = [getattr(P, n) for n in dir(P) if n.startswith("_ATTR_KEY_")]
    assert len(keys) == 17 and len(set(keys)) == 17 and all(isinstance(k, str) and k for k in keys)
    assert P._ToString(P()) == "_CoreTaskProfile"


# ------------------------------------------------------------------ clean-up

def test_cleanup_releases_owned_objects_and_the_runnable(rep):
    r, res = rbl(), Res()
    p = P(rbl_=r, args_=[1], kwargs_={"k": 1}, tpAttrs_={P._ATTR_KEY_TIMER_RESOURCE: res})
    held_a, held_k = p.args, p.kwargs
    p.CleanUp()
    assert res.cleaned == 1 and held_a == [] and held_k == {}
    assert p.profileAttributes is None and p.profileStatus is None and not p.isValid
    assert p.runnable is None and p.timerResource is None and not p.isEnclosingPyThread
    assert not r._isAttachedToFW and holder_of(r) is None
    p._CleanUp()
    assert res.cleaned == 1
    again = P(rbl_=r)
    assert again.isValid and holder_of(r) is again
    assert rep["oec"] == []


def test_cleanup_of_an_invalid_profile_empties_its_copies(rep):
    r = rbl()
    p = P(rbl_=r, args_=[1], delayedStartMS_=-5)
    assert p.profileStatus is VS.eInvalid
    held = p.profileAttributes[P._ATTR_KEY_ARGS]
    p.CleanUp()
    assert held == []


def test_cleanup_leaves_a_runnable_bound_to_a_task(rep):
    r = rbl()
    p = P(rbl_=r)
    task = d.Task(p)
    r._RblSetTask(task)
    assert r._dTask is task
    p.CleanUp()
    assert holder_of(r) is p
    r._RblSetTask(None)


# ------------------------------------------------------------------ concurrency

def test_concurrent_reads_while_cleaned_up(rep):
    """Readers on several threads see each value or None, never an error,
    while two other threads clean the profile up at once: each owned object
    is released once and the runnable forgets the profile once."""
    r, res = rbl(), Res()
    p = P(rbl_=r, taskName_="n", args_=[1], enclHThrd_=ME, tpAttrs_={P._ATTR_KEY_TIMER_RESOURCE: res})
    assert p.Freeze(9, "Task_9")
    go, errors = threading.Barrier(7), []

    def reader():
        try:
            go.wait(30)
            for _ in range(3000):
                assert p.runnable in (r, None) and p.dtaskUID in (9, None)
                assert p.timerResource in (res, None) and p.args in ([1], [], None)
                assert p.isEnclosingPyThread in (True, False) and p.dtaskName in ("Task_9", None)
                assert p.isValid in (True, False) and p.internalQueue is None
        except Exception as e:  # pragma: no cover
            errors.append(e)

    def cleaner():
        go.wait(30)
        p._CleanUp()
        p.CleanUp()

    ts = [threading.Thread(target=reader) for _ in range(5)] + [threading.Thread(target=cleaner) for _ in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    assert not any(t.is_alive() for t in ts) and errors == []
    assert res.cleaned == 1 and p.runnable is None and holder_of(r) is None


def test_concurrent_constructions(rep):
    errors = []

    def worker(i):
        try:
            for j in range(60):
                p = P(rbl_=rbl(), taskName_=f"t{i}", args_=[j], delayedStartMS_=j)
                assert p.isValid and p.args == [j] and p.delayedStartTimeSpanMS == j
                assert p.Freeze(j, f"n{i}") and p.dtaskName == f"n{i}"
                p.CleanUp()
        except Exception as e:  # pragma: no cover
            errors.append(e)

    ts = [threading.Thread(target=worker, args=(i,)) for i in range(6)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(120)
    assert not any(t.is_alive() for t in ts) and errors == [] and rep["oec"] == []


def test_first_registrations_race_in_a_fresh_interpreter(py_run):
    code = """
import threading
import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
from _rfw.fwssys.fwcore.ipc.tsk import coretaskprf
from _rfw.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile as P
codes = []
coretaskprf.rlogport._LogOEC = lambda bFatal_, errCode_: codes.append(errCode_.name)
R = type("R", (rc._AbsRunnable,), {"_RunExecutable": lambda self: True})
go = threading.Barrier(8)
valid = []
def build():
    r = R()
    go.wait(30)
    valid.append(P(rbl_=r).isValid)
ts = [threading.Thread(target=build) for _ in range(8)]
for t in ts: t.start()
for t in ts: t.join(30)
print(valid.count(True), codes)
"""
    res = py_run(code)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split()[0] == "8" and "FE_00826" not in res.stdout


# ------------------------------------------------------------------ queues

# A stand-in for the message queue module, installed in a fresh interpreter
# before the profile first looks the queue class up.
QUEUE_PRELUDE = """
import sys, types
fake = types.ModuleType("corequeue")
class _CoreQueue:
    made = []
    refuse = False
    def __init__(self, kind, maxSize_):
        self.kind, self.maxSize, self.cleaned = kind, maxSize_, 0
        _CoreQueue.made.append(self)
    @staticmethod
    def GetFiniteQueueDefaultSize():
        return 200
    @staticmethod
    def CreateInstance(maxSize_=None, bFIFO_=True):
        return None if _CoreQueue.refuse else _CoreQueue("plain", maxSize_)
    @staticmethod
    def CreateInstanceBlockingOnSize(maxSize_=None, bFIFO_=True):
        return None if _CoreQueue.refuse else _CoreQueue("blocking", maxSize_)
    def CleanUp(self):
        self.cleaned += 1
fake._CoreQueue = _CoreQueue
sys.modules["_rfw.fwssys.fwmsg.disp.corequeue"] = fake
import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
from _rfw.fwssys.fwcore.ipc.tsk import coretaskprf
from _rfw.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile as P
codes = []
coretaskprf.rlogport._LogOEC = lambda bFatal_, errCode_: codes.append(errCode_.name)
coretaskprf.rlogport._LogErrorEC = lambda errCode_, msg_: codes.append(errCode_.name)
B = {"R": ("_RunExecutable", lambda self: True),
     "XM": ("_ProcessExternalMsg", lambda self, msg_, callback_=None: True),
     "IM": ("_ProcessInternalMsg", lambda self, msg_, callback_=None: True)}
def rbl(apis):
    return type("R", (rc._AbsRunnable,), {B[a][0]: B[a][1] for a in apis.split()})()
"""


@pytest.mark.parametrize("apis,attrs,expect", [
    ("R XM IM", "{}", (("plain", None), ("plain", None))),
    ("R XM", "{P._ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE: True}", (None, ("blocking", 200))),
    ("R XM", "{P._ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE: True, P._ATTR_KEY_EXTERNAL_QUEUE_SIZE: 50}",
     (None, ("blocking", 50))),
    ("R XM", "{P._ATTR_KEY_EXTERNAL_QUEUE_SIZE: 20}", (None, ("plain", 20))),
    ("R IM", "{}", (("plain", None), None)),
])
def test_queues_made_for_the_runnable(py_run, apis, attrs, expect):
    code = QUEUE_PRELUDE + f"""
r = rbl({apis!r})
p = P(rbl_=r, tpAttrs_={attrs})
iq, xq = p.internalQueue, p.externalQueue
assert p.isValid and codes == [], codes
assert p.isInternalQueueEnabled is (iq is not None) and p.isExternalQueueEnabled is (xq is not None)
assert r._iqueue is iq and r._xqueue is xq
out = tuple((q.kind, q.maxSize) if q else None for q in (iq, xq))
p.CleanUp()
assert all(q.cleaned == 1 for q in _CoreQueue.made) and not r._isAttachedToFW
print(repr(out))
"""
    res = py_run(code)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == repr(expect)


@pytest.mark.parametrize("setup,attrs,codes", [
    ("_CoreQueue.refuse = True", "{}", ["FE_00297", "UE_00124"]),
    ("sys.modules['_rfw.fwssys.fwmsg.disp.corequeue'] = None", "{}", ["FE_00297", "UE_00124"]),
    ("", "{P._ATTR_KEY_INT_QUEUE: _CoreQueue('given', 0)}", ["FE_00298", "UE_00124"]),
])
def test_queue_refusals(py_run, setup, attrs, codes):
    code = QUEUE_PRELUDE + f"""
{setup}
r = rbl("R XM")
p = P(rbl_=r, tpAttrs_={attrs})
assert not p.isValid and not r._isAttachedToFW
print(*codes)
"""
    res = py_run(code)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == codes


def test_ready_made_queue_is_taken_over(py_run):
    code = QUEUE_PRELUDE + """
given = _CoreQueue("given", 7)
r = rbl("R XM")
p = P(rbl_=r, tpAttrs_={P._ATTR_KEY_EXT_QUEUE: given})
assert p.isValid and p.externalQueue is given and r._xqueue is given and codes == []
p.CleanUp()
print(given.cleaned, len(_CoreQueue.made))
"""
    res = py_run(code)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["1", "1"]
