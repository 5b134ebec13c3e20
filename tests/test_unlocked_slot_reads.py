"""The slots that other threads read without the owner's lock: a task's
status holder, host thread and emblem, a status holder's task, state cell and
mutex. Python cannot assign them through their private slot names (only
the owner's own writes, which wait for readers, replace them); the task's
setters still replace them, and every replaced value goes at once; readers
racing replacements only ever see a value that was stored; and a task read
so from another thread is collected once dropped, whether the reading
thread has ended or still runs, and finalised at exit. Every wait is
bounded."""
import gc
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from conftest import PKG_DIR
from test_acoretask import Task
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus

S = _TaskStatus._EState
WAIT = 10


class Thread:
    """A host thread double that is alive."""
    native_id = 4711

    def is_alive(self):
        return True


class Owner:
    """What a holder reads of its task, as a double that weak references reach."""

    class Emblem:
        isEnclosingPyThread = False

    def __init__(self):
        self.dHThrd, self.isEnclosingPyThread, self.dxUnit, self.taskEmblem = Thread(), False, None, self.Emblem()


def _holder_of(t, owner=None):
    # A holder of the task's mutex, running; its own task a double when
    # owner is given (a holder takes no weak reference itself).
    return _TaskStatus(t if owner is None else owner, t._tstMtx, S.eRunning)


# owner, private slot name, the value it holds
SLOTS = {
    "task status holder": (lambda t: t, "_AbsCoreTask__tst", lambda t: t._tskState),
    "task host thread": (lambda t: t, "_AbsCoreTask__dht", lambda t: t._dHThrd),
    "task emblem": (lambda t: t, "_AbsCoreTask__tb", lambda t: t._tskBadge),
    "holder task": (lambda t: t._tskState, "_TaskStatus__t", lambda t: t),
    "holder cell": (lambda t: t._tskState, "_TaskStatus__ai", lambda t: t._tskState._TaskStatus__ai),
    "holder mutex": (lambda t: t._tskState, "_TaskStatus__ma", lambda t: t._tstMtx),
}


@pytest.mark.parametrize("name", list(SLOTS))
def test_a_slot_read_without_the_lock_cannot_be_assigned_from_python(name):
    owner_of, slot, held = SLOTS[name]
    t = Task(thrd=Thread())
    owner = owner_of(t)
    before = getattr(owner, slot)
    assert before is held(t)
    with pytest.raises(AttributeError):
        setattr(owner, slot, object())
    with pytest.raises(AttributeError):
        delattr(owner, slot)
    assert getattr(owner, slot) is before


# setter, its slot, the state read afterwards
SETTERS = {
    "_tskState": ("_AbsCoreTask__tst", S.eRunning),
    "_dHThrd": ("_AbsCoreTask__dht", S.eInitialized),
    "_tskBadge": ("_AbsCoreTask__tb", S.eInitialized),
}


@pytest.mark.parametrize("setter", list(SETTERS))
def test_the_task_setters_replace_and_release(setter):
    slot, state = SETTERS[setter]
    t = Task()
    owner = Owner()
    if setter == "_tskState":
        t._tskState, gone = _holder_of(t, owner), weakref.ref(owner)
        new = _holder_of(t)
    elif setter == "_dHThrd":
        t._dHThrd = owner.dHThrd
        gone, new = weakref.ref(owner.dHThrd), Thread()
    else:
        t._tskBadge = owner.taskEmblem
        gone, new = weakref.ref(owner.taskEmblem), t._tskBadge.__class__()
    del owner
    setattr(t, setter, new)
    assert getattr(t, setter) is new and getattr(t, slot) is new
    gc.collect()
    assert gone() is None
    assert t.dtaskStatusID is state


def test_readers_racing_replacements_see_only_stored_values():
    # Readers on several threads read the host thread, the holder and the
    # state (through the holder's read of the task) while one thread keeps
    # replacing both; each replaced value is collected (a holder's through
    # the task double it holds).
    t = Task()
    t._dHThrd, t._tskState = Thread(), _holder_of(t)
    stored_thr, stored_tst = {id(t._dHThrd)}, {id(t._tskState)}
    keep = [t._dHThrd, t._tskState]   # stored values stay alive, so their ids stay unique
    stop, bad, errors = threading.Event(), [], []

    def reader():
        try:
            while not stop.is_set():
                th, st = t.dHThrd, t._tskState
                if id(th) not in stored_thr or id(st) not in stored_tst:
                    bad.append((th, st))
                if t.dtaskStatusID is not S.eRunning:
                    bad.append(t.dtaskStatusID)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    readers = [threading.Thread(target=reader) for _ in range(6)]
    for r in readers:
        r.start()
    owners = []
    try:
        for _ in range(3000):
            owner = Owner()
            th, st = owner.dHThrd, _holder_of(t, owner)
            owners.append(weakref.ref(owner))
            keep += [th, st]
            stored_thr.add(id(th))
            stored_tst.add(id(st))
            t._dHThrd = th
            t._tskState = st
            del owner, th, st
    finally:
        stop.set()
        for r in readers:
            r.join(WAIT)
    assert not any(r.is_alive() for r in readers)
    assert not errors and not bad, (errors, bad[:3])
    t._dHThrd, t._tskState = None, None
    del keep
    gc.collect()
    assert all(w() is None for w in owners)


def test_holder_reads_racing_its_re_initialisation_answer_a_whole_state():
    # Readers on several threads ask a holder's state while one thread keeps
    # initialising it again with another task and mutex: each read answers
    # the running state or, between the clean-up and the new fields, none;
    # every task the holder let go is collected.
    t = Task()
    h = _holder_of(t, Owner())
    stop, bad, errors = threading.Event(), [], []

    def reader():
        try:
            while not stop.is_set():
                st = h._GetStateID()
                if st is not S.eRunning and st is not None:
                    bad.append(st)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    readers = [threading.Thread(target=reader) for _ in range(6)]
    for r in readers:
        r.start()
    owners = []
    try:
        for _ in range(3000):
            owner = Owner()
            owners.append(weakref.ref(owner))
            _TaskStatus.__init__(h, owner, _Mutex(), S.eRunning)
            del owner
    finally:
        stop.set()
        for r in readers:
            r.join(WAIT)
    assert not any(r.is_alive() for r in readers)
    assert not errors and not bad, (errors, bad[:3])
    assert h._GetStateID() is S.eRunning
    h._CleanUp()
    gc.collect()
    assert all(w() is None for w in owners)


PRELUDE = textwrap.dedent(r"""
    import gc, sys, threading, weakref
    sys.path.insert(0, TESTS)
    from test_acoretask import Task
    from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus

    class Thread:
        native_id = 4711
        def is_alive(self):
            return True

    class Final(Task):
        __slots__ = ("__weakref__",)
        def __del__(self):
            print("FINALISED", flush=True)

    def read(t):
        return [t.dtaskStatusID.name, t.dHThrd is not None, t._tskState is not None]

    task = Final(thrd=Thread())
    task._tskState = _TaskStatus(task, task._tstMtx, _TaskStatus._EState.eRunning)
    gone = weakref.ref(task)
    EXPECTED = ["eRunning", True, True]
""")

CASES = {
    "ended reader": r"""
        got = []
        th = threading.Thread(target=lambda: got.extend(read(task)))
        th.start()
        th.join(10)
        assert not th.is_alive() and got == EXPECTED, got
        task._CleanUp()
        del task
        gc.collect()
        print("COLLECTED" if gone() is None else "KEPT", flush=True)
    """,
    "running reader": r"""
        got, done, stop = [], threading.Event(), threading.Event()
        def reader():
            got.extend(read(task))
            done.set()
            stop.wait(10)
        th = threading.Thread(target=reader)
        th.start()
        assert done.wait(10) and got == EXPECTED, got
        task._CleanUp()
        del task
        gc.collect()
        print("COLLECTED" if gone() is None else "KEPT", flush=True)
        stop.set()
        th.join(10)
    """,
    # read by a thread that has ended; the task is dropped only by the
    # program's exit handlers
    "at exit": r"""
        import atexit
        got = []
        th = threading.Thread(target=lambda: got.extend(read(task)))
        th.start()
        th.join(10)
        assert got == EXPECTED, got
        def at_exit():
            global task
            task._CleanUp()
            del task
            gc.collect()
            print("COLLECTED" if gone() is None else "KEPT", flush=True)
        atexit.register(at_exit)
    """,
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_task_read_from_another_thread_is_collected_once_dropped(case):
    import os
    tests = os.path.dirname(os.path.abspath(__file__))
    code = f"TESTS = {tests!r}\n" + PRELUDE + textwrap.dedent(CASES[case])
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.split()
    assert "COLLECTED" in lines, r.stdout + r.stderr
    assert lines.count("FINALISED") == 1, r.stdout + r.stderr


FREEING_RACE = textwrap.dedent(r"""
    import sys, threading, time
    sys.path.insert(0, TESTS)
    from test_acoretask import Task, TT
    from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
    from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
    S = _TaskStatus._EState

    class Thread:
        __slots__ = ("tag",)
        native_id = 4711
        def __init__(self):
            self.tag = 0xABCDEF
        def is_alive(self):
            return True

    class Owner:
        class Emblem:
            isEnclosingPyThread = False
        def __init__(self):
            self.dHThrd, self.isEnclosingPyThread, self.dxUnit, self.taskEmblem = Thread(), False, None, self.Emblem()

    t = Task()
    t._dHThrd, t._tskState = Thread(), _TaskStatus(t, t._tstMtx, S.eRunning)
    Emblem = type(t._tskBadge)
    h = _TaskStatus(Owner(), _Mutex(), S.eRunning)
    stop, bad, errors = threading.Event(), [], []

    def reader():
        try:
            while not stop.is_set():
                th, st, tb = t.dHThrd, t._tskState, t._tskBadge
                if type(th) is not Thread or th.tag != 0xABCDEF or type(st) is not _TaskStatus or type(tb) is not Emblem:
                    bad.append((type(th), type(st), type(tb)))
                if t.dtaskStatusID is not S.eRunning:
                    bad.append(t.dtaskStatusID)
                if h._GetStateID() not in (S.eRunning, None):
                    bad.append(h._GetStateID())
        except BaseException as e:
            errors.append(repr(e))

    readers = [threading.Thread(target=reader) for _ in range(8)]
    for r in readers:
        r.start()
    end = time.monotonic() + 2
    try:
        while time.monotonic() < end:
            # nothing but the slot keeps a replaced value: each goes at once
            t._dHThrd = Thread()
            t._tskState = _TaskStatus(Owner(), t._tstMtx, S.eRunning)
            t._tskBadge = Emblem(taskName_="t1", taskID_=1001, threadUID_=7, taskType_=TT.eCoreTask)
            _TaskStatus.__init__(h, Owner(), _Mutex(), S.eRunning)
    finally:
        end_readers(readers, stop)
    assert not errors and not bad, (errors, bad[:3])
    print("RACED", flush=True)
""")


MEMBER_RACE = textwrap.dedent(r"""
    import sys, threading
    sys.path.insert(0, TESTS)
    from test_acoretask import Task, XPH, CTX, SCR

    class Odd:
        # a value that is no member: the writer drops it at once, so a
        # reader that took it without the lock would touch freed memory
        __slots__ = ("tag",)
        isDontCare = False  # what the API context read asks of its value
        def __init__(self):
            self.tag = 0xABCDEF

    t = Task()
    # record slot, the members it holds in turn
    CASES = [("_tskXPhase", list(XPH)), ("_selfCheckResult", list(SCR)), ("_tskApiCtx", list(CTX))]
    stop, bad, errors = threading.Event(), [], []

    def reader(name, members):
        try:
            while not stop.is_set():
                v = getattr(t, name)
                if v not in members and not (type(v) is Odd and v.tag == 0xABCDEF):
                    bad.append((name, v))
        except BaseException as e:
            errors.append(e)

    readers = [threading.Thread(target=reader, args=c) for c in CASES for _ in range(2)]
    for r in readers:
        r.start()
    try:
        for i in range(20000):
            for name, members in CASES:
                setattr(t, name, members[i % len(members)] if i % 2 else Odd())
    finally:
        end_readers(readers, stop)
    assert not errors and not bad, (errors, bad[:3])
    # the API context keeps the one before while the current one is eDontCare
    t._tskApiCtx = CTX.eDontCare
    t._tskApiCtx = CTX.eDontCare
    prev = [c for c in CTX if c is not CTX.eDontCare][0]
    t._tskApiCtx = prev
    t._tskApiCtx = CTX.eDontCare
    assert t._tskApiCtx is prev, t._tskApiCtx
    print("RACED", flush=True)
""")


# The replaced values are kept by nobody else, so a reader that took one
# without its announcement (or, for a record slot, without the task's lock
# where the value is no enumeration member) would touch freed memory (a
# crash or a wrong object); each race runs in its own interpreter so that a
# crash fails the test.
RACES = {"announced slots": FREEING_RACE, "record slots holding members or not": MEMBER_RACE}
END_READERS = textwrap.dedent(r"""
    def end_readers(readers, stop):
        stop.set()
        for r in readers:
            r.join(10)
        assert not any(r.is_alive() for r in readers)
""")


@pytest.mark.parametrize("race", list(RACES))
def test_readers_racing_replacements_that_free_the_old_values(race):
    import os
    tests = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run([sys.executable, "-c", f"TESTS = {tests!r}\n" + END_READERS + RACES[race]], capture_output=True,
                       text=True, timeout=120,
                       env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    assert r.returncode == 0 and "RACED" in r.stdout.split(), (r.returncode, r.stdout + r.stderr[-2000:])


FORK_RACE = textwrap.dedent(r"""
    import ctypes, os, signal, sys, threading, time
    sys.path.insert(0, TESTS)
    from test_acoretask import Task
    from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
    S = _TaskStatus._EState

    class Thread:
        native_id = 4711
        def is_alive(self):
            return True

    # the interpreter's fork pauses the other threads where they may stop;
    # the C library's, called from native code, takes them wherever they are
    fork = os.fork if WAY == "interpreter" else ctypes.CDLL(None).fork
    t = Task()
    t._dHThrd, t._tskState = Thread(), _TaskStatus(t, t._tstMtx, S.eRunning)
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            t.dHThrd, t._tskState

    readers = [threading.Thread(target=reader) for _ in range(6)]
    for r in readers:
        r.start()
    forks, end = 0, time.monotonic() + 20
    try:
        while forks < 100 and time.monotonic() < end:
            time.sleep(0.002)
            pid = fork()
            if pid == 0:
                # the slots the readers were reading, replaced in the child
                th, st = Thread(), _TaskStatus(t, t._tstMtx, S.eRunning)
                t._dHThrd, t._tskState = th, st
                os._exit(0 if t.dHThrd is th and t._tskState is st else 3)
            bound = time.monotonic() + 5
            while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < bound:
                time.sleep(0.005)
            if not done[0]:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                print("HUNG after", forks, flush=True)
                break
            assert os.waitstatus_to_exitcode(done[1]) == 0, done
            forks += 1
    finally:
        stop.set()
        for r in readers:
            r.join(10)
    assert not any(r.is_alive() for r in readers)
    print("FORKS", forks, flush=True)
""")


@pytest.mark.parametrize("way", ["interpreter", "native"])
def test_a_child_forked_while_threads_read_replaces_the_slots_they_read(way):
    # A fork taken while other threads are in the middle of a read leaves
    # those threads out of the child: the child's replacement of what they
    # read must not wait for them. Each child must end within its bound.
    import os
    tests = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c",
                        f"TESTS = {tests!r}\nWAY = {way!r}\n" + FORK_RACE], capture_output=True, text=True, timeout=120,
                       env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    out = r.stdout.split("\n")
    assert r.returncode == 0 and "FORKS 100" in out, (r.returncode, r.stdout + r.stderr[-2000:])

