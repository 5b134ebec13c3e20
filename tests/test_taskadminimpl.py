"""Task manager: installation, the task table with its look-ups (by id, by
name, by the calling thread), the lifecycle proxy hand-over, the task
operations forwarded to the tasks, the start handshake with its way out,
the user-task start refusals, stop-all with a skip list, and the look-ups
under concurrent table changes."""
import ctypes
import gc
import threading
import weakref
import time
from types import SimpleNamespace

import pytest

import _rfw.fwssys.fwcore.logging.vlogport as vlogport
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskAdmin, _TaskManager, _TTaskAdmin
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskSelfCheckResultID as SCR
from _rfw.fwssys.assys.ifs.iftadminimpl import _ITMgrImpl
from _rfw.fwssys.assys.ifs.ifxthread import _ITTMgr
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

import taskharness as th
from conftest import run_scenario
from taskharness import TableTask, WAIT


def text(tid):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))


@pytest.fixture
def warns(monkeypatch):
    seen = []
    monkeypatch.setattr(vlogport, "_LogWarning", lambda msg_, bForce_=False: seen.append(msg_))
    return seen


@pytest.fixture
def mgr():
    tmgr, proxy = th.install()
    yield tmgr, proxy
    th.uninstall(tmgr)


def run_on_thread(fn):
    """Runs fn on a new thread (bounded) and answers its result."""
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", fn()))
    t.start()
    t.join(WAIT)
    assert not t.is_alive()
    return out["r"]


class Host:
    """A running host thread that runs the calls handed to it."""

    def __init__(self):
        self.todo = []
        self.cv = threading.Condition()
        self.done = False
        self.t = threading.Thread(target=self._loop, daemon=True)
        self.t.start()

    def _loop(self):
        while True:
            with self.cv:
                if not self.cv.wait_for(lambda: self.todo or self.done, WAIT):
                    return
                if self.done and not self.todo:
                    return
                fn, box = self.todo.pop(0)
            box["r"] = fn()
            box["ev"].set()

    def call(self, fn):
        box = {"ev": threading.Event()}
        with self.cv:
            self.todo.append((fn, box))
            self.cv.notify()
        assert box["ev"].wait(WAIT)
        return box["r"]

    def stop(self):
        with self.cv:
            self.done = True
            self.cv.notify()
        self.t.join(WAIT)


def test_installation_and_withdrawal(warns):
    assert _TaskAdmin() is None and _TTaskAdmin() is None
    assert _TaskAdminImpl._DepInjection(_EDepInjCmd.eInject) is True
    inst = _TaskAdmin()
    assert all(isinstance(inst, c) for c in (_TaskManager, _ITMgrImpl, _ITTMgr)) and _TTaskAdmin() is inst
    assert inst.isTMgrAvailable is True and inst._isTMgrAvailable is True
    for cmd in (_EDepInjCmd.eInject, _EDepInjCmd.eReInject, _EDepInjCmd.eFinalize, _EDepInjCmd.eDontCare):
        assert _TaskAdminImpl._DepInjection(cmd) is True and _TaskAdmin() is inst
    proxy = th.LifeProxy()
    assert _TaskAdminImpl._GetLifeProxy() is None
    assert inst._InjectLifeProxy(proxy) is True and _TaskAdminImpl._GetLifeProxy() is proxy
    assert inst._InjectLifeProxy(None) is True and _TaskAdminImpl._GetLifeProxy() is None
    assert inst._InjectLifeProxy(proxy) is True
    assert _TaskAdminImpl._DepInjection(_EDepInjCmd.eDeInject) is True
    assert _TaskAdmin() is None and _TaskAdminImpl._GetLifeProxy() is None
    # The proxy kept the object: later calls answer without raising.
    assert inst._InjectLifeProxy(proxy) is False and inst._isTMgrAvailable is False
    assert inst._AddTaskEntry(TableTask(5001)) is False
    assert inst._StartUTask(th.make_conn()) is False
    assert _TaskAdminImpl._DepInjection(_EDepInjCmd.eDeInject) is True


def test_proxy_reaches_tasks_in_the_table(mgr):
    tm, proxy = mgr
    tm._InjectLifeProxy(None)
    early, owned = TableTask(5101), TableTask(5102)
    owned.proxy = "own"
    assert tm._AddTaskEntry(early) and tm._AddTaskEntry(owned)
    assert early.proxy is None
    assert tm._InjectLifeProxy(proxy) is True
    assert early.proxy is proxy and owned.proxy == "own"  # a task that holds one keeps it
    late = TableTask(5103)
    assert tm._AddTaskEntry(late) and late.proxy is proxy
    assert tm._InjectLifeProxy(None) is True and early.proxy is proxy  # tasks keep theirs


def test_add_entry_refusals(mgr, warns):
    tm, _ = mgr
    t = TableTask(5201)
    assert tm._AddTaskEntry(t) is True
    assert tm._AddTaskEntry(TableTask(5201)) is False and warns == [text("eLogMsg_TaskAdmin_TID_012")]
    bad = TableTask(5202)
    bad.taskEmblem = None
    nouid = TableTask(5203)
    nouid.taskEmblem.dtaskUID = None
    assert tm._AddTaskEntry(bad) is False and tm._AddTaskEntry(nouid) is False


def test_lookups_by_id_and_name(mgr, warns):
    tm, _ = mgr
    a, b = TableTask(5301, name="alpha", xtask=True), TableTask(5302, name="beta")
    assert tm._AddTaskEntry(a) and tm._AddTaskEntry(b)
    assert tm._GetTask(5301) is a and tm.GetTask(5302) is b
    assert tm._GetTaskEmblem(5302, bDoWarn_=False) is b.taskEmblem
    assert tm._GetTaskID("beta") == 5302 and tm._GetTaskID("gamma") is None
    assert tm._GetTaskError(5301) == "error-of-5301" and tm.GetTaskError(5399) is None
    assert tm._GetTaskErrorByTID(5302) == "error-of-5302"
    assert warns == []
    assert tm._GetTask(5399, bDoWarn_=False) is None and tm._GetTaskEmblem(5399, False) is None
    assert warns == []
    assert tm._GetTask(5399) is None and tm._GetTaskEmblem(5399) is None
    assert warns == [text("eLogMsg_TaskAdmin_TID_010")] * 2
    # A detached task is still found by id (its error and its join).
    tm._DetachTask(a)
    assert tm._GetTaskErrorByTID(5301) == "error-of-5301" and tm._GetTask(5301) is a
    assert tm._GetXTasks(bRunningOnly_=False) == []  # detached tasks are no longer listed


def test_answers_by_id_follow_every_table_change(mgr, warns):
    """A thread keeps its answers by id (also a miss) until the table
    changes: the next look-up after an entry, a detachment or a removal
    answers the table as it is then, on the thread that asked before and on
    any other."""
    tm, _ = mgr
    t = TableTask(5321, xtask=True)
    looks = {
        "task": lambda: tm._GetTask(5321, bDoWarn_=False),
        "facade": lambda: tm.GetTask(5321),
        "emblem": lambda: tm._GetTaskEmblem(5321, False),
        "public": lambda: tm._GetPublicTask(5321),
    }

    def answers():
        return {k: look() for k, look in looks.items()}

    none = dict.fromkeys(looks)
    assert answers() == none and answers() == none
    assert tm._AddTaskEntry(t)
    have = answers()
    assert have["task"] is t and have["facade"] is t and have["emblem"] is t.taskEmblem
    assert answers() == have and run_on_thread(answers) == have
    tm._DetachTask(t)  # a detached task is still found by id
    assert answers() == have and run_on_thread(answers) == have
    assert tm._StopTask(5321) and tm._JoinTask(5321)  # stopped, and removed at its join
    assert answers() == none and run_on_thread(answers) == none
    # Many ids asked by one thread: each answer stays right.
    many = [TableTask(5330 + i) for i in range(100)]
    assert all(tm._AddTaskEntry(x) for x in many)
    for _ in range(2):
        assert all(tm._GetTask(5330 + i, bDoWarn_=False) is x for i, x in enumerate(many))
    # The facade's misses, each warned about (a kept miss too).
    assert warns == [text("eLogMsg_TaskAdmin_TID_010")] * 4


def with_public_task(task):
    """task, given the user's task object a driver of a user task runs (as
    the table finds it: the connection's agent's _xtInst)."""
    xt = SimpleNamespace(uid=task.taskEmblem.dtaskUID)
    task._utConn = SimpleNamespace(_utAgent=SimpleNamespace(_xtInst=xt))
    return task


def by_id_lookups(tm):
    """The look-ups by id, each with what it answers of a table task: the
    methods and the native table's (the ones asked per message)."""
    table = th.native_table()
    return {
        "_GetTask": (lambda id: tm._GetTask(id, bDoWarn_=False), lambda t: t),
        "_GetPublicTask": (tm._GetPublicTask, lambda t: t._utConn._utAgent._xtInst),
        "table Task": (lambda id: table.Task(tm, id), lambda t: t),
        "table TaskEmblem": (lambda id: table.TaskEmblem(tm, id), lambda t: t.taskEmblem),
        "table PublicTask": (lambda id: table.PublicTask(tm, id), lambda t: t._utConn._utAgent._xtInst),
    }


def test_answers_by_id_keep_the_number_the_id_gave(mgr, warns):
    """An id that is no plain int is converted once per look-up: an
    __index__ that answers a different number each time finds the task of
    the number it gave, and the asking thread's later look-ups of either
    number still answer the task of that number."""
    tm, _ = mgr
    tasks = {uid: with_public_task(TableTask(uid, xtask=True)) for uid in (7001, 7002)}
    assert all(tm._AddTaskEntry(t) for t in tasks.values())

    class Flip:
        def __init__(self):
            self.calls = 0

        def __index__(self):
            self.calls += 1
            return 7001 if self.calls % 2 else 7002

    for name, (look, item) in by_id_lookups(tm).items():
        def case():  # a thread of its own: no answers kept from another case
            flip = Flip()
            got = look(flip)
            return got, flip.calls, look(7001), look(7002), look(7001)
        want = (item(tasks[7001]), 1, item(tasks[7001]), item(tasks[7002]), item(tasks[7001]))
        assert (name, run_on_thread(case)) == (name, want)
    assert warns == []


def tasks_come_and_go(tm, ids, ask, make, rounds=200):
    """Runs a reader thread per id, each asking ask(k) (the number of its
    look-ups that found an object and of those that found none) pass after
    pass, while the tasks make(readers) answers (one per id) are entered,
    removed and freed, round after round. Answers per reader the hits and
    misses, and how many of the tasks were freed within their round."""
    stop, errors = threading.Event(), []
    passes = [0] * len(ids)  # per reader: the passes it completed
    hits = [0] * len(ids)  # per reader: the look-ups that found an object
    misses = [0] * len(ids)  # and the ones that found none
    freed = done = 0

    def reader(k):
        try:
            while not stop.is_set():
                found, missed = ask(k)
                hits[k] += found
                misses[k] += missed
                passes[k] += 1
        except Exception as e:  # pragma: no cover
            errors.append(e)

    def two_passes_since(since):  # the second began after since was read
        return errors or all(n > m + 1 for n, m in zip(passes, since))

    rs = [threading.Thread(target=reader, args=(k,)) for k in range(len(ids))]
    for r in rs:
        r.start()
    try:
        # A fixed number of rounds. In each, every reader makes a whole pass
        # while the tasks are in the table (all its look-ups find them) and
        # one after they went; the removals run while the readers go on, so
        # passes and table changes interleave, however slow the machine.
        for done in range(1, rounds + 1):
            tasks = make(rs)
            assert all(tm._AddTaskEntry(t) for t in tasks)
            gone = [weakref.ref(t) for t in tasks]
            del tasks  # the table holds the last references
            seen = list(passes)
            assert th.wait_for(lambda: two_passes_since(seen)) and errors == []
            assert all(tm._StopTask(uid) and tm._JoinTask(uid) for uid in ids)
            seen = list(passes)
            assert th.wait_for(lambda: two_passes_since(seen)) and errors == []
            freed += sum(w() is None for w in gone)
    finally:
        stop.set()
        for r in rs:
            r.join(WAIT)
    assert not any(r.is_alive() for r in rs) and errors == [] and done == rounds
    assert all(tm._GetTask(uid, bDoWarn_=False) is None for uid in ids)
    return hits, misses, freed


def test_answers_by_id_while_their_tasks_come_and_go(mgr):
    """Readers that keep asking for ids, through the look-ups made per
    message too, while the tasks of those ids are entered, removed and freed
    get either nothing or the object of that id, never an object that was
    freed or one of another id."""
    tm, _ = mgr
    ids = [6100 + i for i in range(4)]
    table = th.native_table()

    def ask(k):
        found = 0
        for uid in ids:
            t, e = tm._GetTask(uid, bDoWarn_=False), table.TaskEmblem(tm, uid)
            p, q = table.PublicTask(tm, uid), tm._GetPublicTask(uid)
            assert t is None or t.taskEmblem.dtaskUID == uid
            assert e is None or e.dtaskUID == uid
            assert p is None or p.uid == uid
            assert q is None or q.uid == uid
            found += sum(x is not None for x in (t, e, p, q))
        return found, 4 * len(ids) - found

    hits, misses, _ = tasks_come_and_go(
        tm, ids, ask, lambda _: [with_public_task(TableTask(uid, xtask=True)) for uid in ids])
    # No reader kept an answer of an earlier table.
    assert min(hits) >= 200 * len(ids) * 4 and min(misses) >= 200 * len(ids) * 4


def test_own_answers_while_the_tasks_come_and_go(mgr):
    """Host threads that keep asking for their own task, through the
    look-ups made per log line and message too, while another thread enters,
    removes and frees those tasks (the table holds the last reference) get
    either nothing or what their own task has, never an object that was
    freed or one of another host's task."""
    tm, _ = mgr
    ids = [6200 + i for i in range(4)]
    table = th.native_table()

    def ask(k):
        uid = ids[k]
        t, e, f = tm._GetCurTask(), tm._GetCurTaskEmblem(), table.CurTaskEmblem(tm)
        r, p, q = tm._GetProxyInfoReplacementData(), tm._GetCurPublicTask(), table.CurPublicTask(tm)
        assert t is None or t.taskEmblem.dtaskUID == uid
        assert e is None or e.dtaskUID == uid
        assert f is None or f.dtaskUID == uid
        assert r in ((None, False), (f"own-{uid}", True))
        assert p is None or p.uid == uid
        assert q is None or q.uid == uid
        found = sum(x is not None for x in (t, e, f, p, q)) + (r[1] is True)
        return found, 6 - found

    def make(hosts):
        return [with_public_task(TableTask(uid, name=f"own-{uid}", hthrd=h, xtask=True, enclosing=True))
                for uid, h in zip(ids, hosts)]

    hits, misses, freed = tasks_come_and_go(tm, ids, ask, make)
    # No host kept an answer of an earlier table.
    assert min(hits) >= 200 * 6 and min(misses) >= 200 * 6
    # Each round's tasks were freed while the hosts went on asking.
    assert freed == 200 * len(ids)


def test_lookups_by_calling_thread(mgr):
    tm, _ = mgr
    host = Host()
    try:
        t = TableTask(5401, name="hosted", hthrd=host.t, xtask=True)
        assert tm._AddTaskEntry(t)

        def probe():
            return (tm._GetCurTask(), tm._IsCurTask(5401), tm.IsCurTask(5402), tm._GetCurTaskEmblem(),
                    tm.GetCurTaskEmblem(), tm._GetProxyInfoReplacementData(), tm._GetTaskError())

        inside = host.call(probe)
        assert inside == (t, True, False, t.taskEmblem, t.taskEmblem, ("hosted", True), "error-of-5401")
        outside = probe()
        assert outside == (None, False, False, None, None, (None, False), None)
        # Repeated look-ups answer the same; a change of the table is seen at once.
        assert host.call(probe) == inside
        tm._DetachTask(t)
        assert host.call(lambda: (tm._GetCurTask(), tm._IsCurTask(5401))) == (None, False)
        other = TableTask(5402, name="second", hthrd=host.t)
        assert tm._AddTaskEntry(other)
        assert host.call(lambda: tm._GetProxyInfoReplacementData()) == ("second", False)
    finally:
        host.stop()
    # The ended host thread's ident may be reused: another thread is not taken for it.
    assert run_on_thread(lambda: tm._GetCurTask()) is None


def test_a_threads_last_answer_keeps_nothing_of_a_task_that_left(mgr):
    """What a thread asked last of its own task (task, emblem, replacement
    data, public task) does not keep that task alive once it left the
    table: it is freed though its host thread, still running, never asks
    again; and a new task hosted there is what the next look-ups answer."""
    tm, _ = mgr
    host = Host()
    table = th.native_table()

    class Public:  # the user's task object, weakly referable
        pass

    def leave(task):  # out of the table (an enclosed thread is not joined)
        uid = task.taskEmblem.dtaskUID
        tm._DetachTask(task)
        task.isTerminated = True
        tm._JoinTask(uid)
        assert tm._GetTask(uid, bDoWarn_=False) is None

    def hosted(uid, name):
        task = with_public_task(TableTask(uid, name=name, hthrd=host.t, xtask=True, enclosing=True))
        task._utConn._utAgent._xtInst = Public()
        return task

    try:
        t = hosted(5451, "left")
        assert tm._AddTaskEntry(t)

        def probe():  # what the host's thread is answered, as ids (its calls keep no object)
            got = (tm._GetCurTask(), tm._GetCurTaskEmblem(), table.CurTaskEmblem(tm),
                   tm._GetProxyInfoReplacementData(), tm._GetCurPublicTask(), table.CurPublicTask(tm))
            return tuple(x if type(x) is tuple else id(x) for x in got)

        def answers(task):
            if task is None:
                return (id(None),) * 3 + ((None, False),) + (id(None),) * 2
            pub = task._utConn._utAgent._xtInst
            return (id(task), id(task.taskEmblem), id(task.taskEmblem), (task.dtaskName, True), id(pub), id(pub))

        assert host.call(probe) == answers(t)
        gone = [weakref.ref(x) for x in (t, t.taskEmblem, t._utConn._utAgent._xtInst)]
        leave(t)
        del t
        gc.collect()
        assert [w() for w in gone] == [None] * 3
        other = hosted(5452, "next")
        assert tm._AddTaskEntry(other)
        assert host.call(probe) == answers(other)
        leave(other)
        assert host.call(probe) == answers(None)
    finally:
        host.stop()


def on_a_native_thread(first, then):
    """Runs first and then on one native thread (not made by threading),
    each in a thread state of its own: first as the thread's start routine,
    then as the destructor of a thread-specific value, called as the thread
    ends, after first's thread state was deleted. Answers both results."""
    libc = ctypes.CDLL(None, use_errno=True)
    routine = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)
    dtor = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
    key, out, ended = ctypes.c_uint(), {}, threading.Event()

    def run(name, fn):
        try:
            out[name] = fn()
        except BaseException as e:  # pragma: no cover - reported below
            out[name] = e

    def start(_):
        run("first", first)
        libc.pthread_setspecific(key, ctypes.c_void_p(1))  # the destructor runs as the thread ends
        return None

    def destroy(_):
        run("then", then)
        ended.set()

    start_cb, destroy_cb = routine(start), dtor(destroy)
    assert libc.pthread_key_create(ctypes.byref(key), destroy_cb) == 0
    tid = ctypes.c_ulong()
    assert libc.pthread_create(ctypes.byref(tid), None, start_cb, None) == 0
    finished = ended.wait(WAIT)
    if finished:
        assert libc.pthread_join(tid, None) == 0  # it has ended its last call
    else:  # pragma: no cover - left to itself, the callbacks are never freed
        libc.pthread_detach(tid)
        on_a_native_thread.kept = (start_cb, destroy_cb)
    assert finished
    libc.pthread_key_delete(key)
    for v in out.values():
        if isinstance(v, BaseException):
            raise v
    return out["first"], out["then"]


def test_lookups_by_calling_thread_state(mgr):
    """A native thread that calls into the interpreter twice does so in two
    thread states, each with a thread object of its own: the task hosted by
    the first is not the second's, though the table did not change between."""
    tm, _ = mgr
    table = th.native_table()
    made = []

    def probe():
        return (tm._GetCurTask(), tm._IsCurTask(5461), tm._GetCurTaskEmblem(), table.CurTaskEmblem(tm),
                tm._GetProxyInfoReplacementData(), tm._GetCurPublicTask(), table.CurPublicTask(tm))

    def first():
        t = with_public_task(TableTask(5461, name="native", hthrd=threading.current_thread(), xtask=True,
                                       enclosing=True))
        assert tm._AddTaskEntry(t)
        made.append(t)
        return probe()

    try:
        inside, after = on_a_native_thread(first, probe)
        t = made[0]
        pub = t._utConn._utAgent._xtInst
        assert inside == (t, True, t.taskEmblem, t.taskEmblem, ("native", True), pub, pub)
        assert after == (None, False, None, None, (None, False), None, None)
    finally:
        for t in made:
            tm._DetachTask(t)


def test_auto_enclosure_of_a_foreign_thread(mgr):
    tm, proxy = mgr

    def enclose():
        first = tm._GetCurTask(bAutoEncl_=True)
        return (first, tm._GetCurTask(True), tm._GetCurTask(), first.isAutoEnclosed,
                first._PcGetLifeProxy() is proxy, tm._GetProxyInfoReplacementData()[0] == first.dtaskName)

    task, again, plain, auto, hasProxy, named = run_on_thread(enclose)
    assert again is task and plain is task and auto and hasProxy and named
    uid = task.taskEmblem.dtaskUID
    assert tm._GetTask(uid, bDoWarn_=False) is task
    assert tm._GetCurTask() is None  # the test thread is not enclosed by that
    # The thread has ended: its entry goes, and it is neither stopped nor joined.
    assert tm._StopAllTasks() == [] and tm._GetTask(uid, bDoWarn_=False) is None


def test_task_operations_are_forwarded(mgr):
    tm, _ = mgr
    host = Host()
    try:
        hosted = TableTask(5501, hthrd=host.t)
        t = TableTask(5502)
        assert tm._AddTaskEntry(hosted) and tm._AddTaskEntry(t)
        pc = object()
        assert tm.SelfCheckTask(5502) == "checked" and tm.SelfCheckTask(5599) == SCR.eScrNA
        assert host.call(lambda: tm.StopTask(5502, tskOpPCheck_=pc)) is True
        assert t.ops[-1] == ("stop", False, pc, hosted)  # the calling task goes with it
        assert tm.CancelTask(5502) is True and t.ops[-1][1] is True
        assert tm.StopTask(5599) is False
        assert tm.JoinTask(5599) is True  # nothing to wait for
        assert tm.JoinTask(5502, timeout_="tmo", tskOpPCheck_=pc) is True
        assert t.ops[-1] == ("join", "tmo", pc, None)
        # Stopped with removal and ended: the join took it out; not created here, so not cleaned up.
        assert tm._GetTask(5502, bDoWarn_=False) is None and t.cleanedUp == 0
    finally:
        host.stop()


def test_stop_without_removal_keeps_the_entry(mgr):
    tm, _ = mgr
    t = TableTask(5601)
    assert tm._AddTaskEntry(t)
    assert tm._StopTask(5601, bRemoveTask_=False) is True and tm._JoinTask(5601) is True
    assert tm._GetTask(5601, bDoWarn_=False) is t


def test_start_handshake(mgr, warns):
    tm, _ = mgr
    encl = TableTask(5701, enclosing=True)
    assert tm._AddTaskEntry(encl)
    assert tm.StartTask(5701) is True and encl.ops[-1][1] is None  # no semaphore for an enclosed thread

    class Gives(TableTask):
        def StartTask(self, semStart_=None, tskOpPCheck_=None, curTask_=None):
            self.ops.append(("start", semStart_))
            self.dHThrd = threading.Thread(target=lambda: (time.sleep(0.12), semStart_.Give()))
            self.dHThrd.start()
            return True

    g = Gives(5702)
    assert tm._AddTaskEntry(g)
    assert tm.StartTask(5702) is True and g.ops[-1][1] is not None
    g.dHThrd.join(WAIT)

    class Silent(TableTask):
        def StartTask(self, semStart_=None, tskOpPCheck_=None, curTask_=None):
            self.dHThrd = threading.Thread(target=lambda: time.sleep(0.2))
            self.dHThrd.start()
            return True

    s = Silent(5703)
    assert tm._AddTaskEntry(s)
    t0 = time.monotonic()
    assert tm.StartTask(5703) is None
    assert time.monotonic() - t0 < WAIT and warns == [text("eLogMsg_TaskAdmin_TID_014")]
    refused = TableTask(5704)
    refused.StartTask = lambda **kw: False
    assert tm._AddTaskEntry(refused) and tm.StartTask(5704) is None
    assert tm.StartTask(5799) is None


def test_user_task_start_refusals(mgr, warns):
    tm, _ = mgr
    assert tm.StartUTask(object()) is False and warns == []
    assert tm.StopUTask(th.make_conn()) is False and tm.JoinUTask(th.make_conn()) is True


@pytest.mark.parametrize("queue", ["xq", "iq"])
def test_user_task_with_a_queue_runs_on_a_framework_task(mgr, warns, queue):
    """A message-capable user task is no longer refused: it is driven by a
    framework task whose runnable is the client-task runnable."""
    from _rfw.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
    from _rfw.fwssys.fwmt.utask.clienttaskrbl import _ClientTaskRbl
    tm, _ = mgr
    c = th.make_conn(**{queue: True}, startArgs=(3,))
    assert tm.StartUTask(c) is True and warns == []
    task = c.bound[0][0][0]
    # Bound once in the task's constructor; its state changes follow.
    assert all(b == ((task,), {}) for b in c.bound) and len(c.bound) >= 3
    assert type(task) is _CoreTask and type(task.sendOperator) is _ClientTaskRbl
    assert task.sendOperator._xcard.args == (3,)
    assert th.wait_for(lambda: c.cycles >= 2)
    assert tm.StopUTask(c) is True and tm.JoinUTask(c, timeout_=None) is True
    assert task.isTerminated or not task.isValid


def test_stop_all_honours_the_skip_list(mgr):
    tm, _ = mgr
    tasks = [TableTask(5800 + i) for i in range(4)]
    for t in tasks:
        assert tm._AddTaskEntry(t)
    tasks[3].StopTask = lambda **kw: True  # never ends
    left = tm._StopAllTasks(lstSkipTaskIDs_=[5800])
    assert left == [5803]
    assert tasks[0].ops == [] and [o[0] for o in tasks[1].ops] == ["stop", "join"]
    assert tm._GetTask(5800, False) is tasks[0] and tm._GetTask(5801, False) is None
    assert tm._GetTask(5803, False) is tasks[3]


def test_xtask_listing(mgr):
    tm, _ = mgr
    a, b, c = TableTask(5901, xtask=True), TableTask(5902, xtask=True), TableTask(5903)
    b.isRunning = False
    for t in (a, b, c):
        assert tm._AddTaskEntry(t)
    assert tm._GetXTasks() == [5901]
    assert tm._GetXTasks(bRunningOnly_=False) == [5901, 5902]
    assert tm._GetXTasks(bRunningOnly_=False, bUID_=False, lstUIDs_=[5902]) == [b]
    assert tm._HMDivCH() is None and tm._HMDivCB() is None and tm._SetLcMonitorImpl("mon") is None


def test_lookups_under_concurrent_table_changes(mgr):
    tm, _ = mgr
    stop = threading.Event()
    errors = []
    hosts = []
    barrier = threading.Barrier(5)

    def hosted(i):
        try:
            me = TableTask(6000 + i, name=f"h{i}", hthrd=threading.current_thread(), enclosing=True)
            barrier.wait(WAIT)
            for k in range(200):
                assert tm._AddTaskEntry(me)
                assert tm._GetCurTask() is me and tm._IsCurTask(6000 + i)
                assert tm._GetProxyInfoReplacementData() == (f"h{i}", False)
                tm._DetachTask(me)
                assert tm._GetCurTask() is None
                tm._JoinTask(6000 + i)  # leaves the detached list once ended
                me.isTerminated = True
                tm._JoinTask(6000 + i)
                me.isTerminated = False
        except Exception as e:  # pragma: no cover
            errors.append(e)

    def reader():
        try:
            barrier.wait(WAIT)
            while not stop.is_set():
                assert tm._GetCurTask() is None and tm._GetCurTaskEmblem() is None
                assert _TaskAdmin() is tm
                tm._GetTask(6000, bDoWarn_=False)
        except Exception as e:  # pragma: no cover
            errors.append(e)

    ts = [threading.Thread(target=hosted, args=(i,)) for i in range(3)]
    rs = [threading.Thread(target=reader) for _ in range(2)]
    for t in ts + rs:
        t.start()
    for t in ts:
        t.join(WAIT * 3)
    stop.set()
    for t in rs:
        t.join(WAIT)
    assert not any(t.is_alive() for t in ts + rs) and errors == []
    assert all(tm._GetTask(6000 + i, bDoWarn_=False) is None for i in range(3))


def test_framework_thread_created_started_stopped_and_joined(mgr):
    """A thread with a callable target, created and started through the
    facade: it runs on its own thread, and the join takes the entry out and
    cleans the thread up, since the task manager created it."""
    from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
    tm, proxy = mgr
    seen = []
    go = threading.Event()

    def target(*args, **kwargs):
        seen.append((args, threading.current_thread()))
        go.wait(WAIT)

    th_ = tm.CreateThread(thrdTgtCIF_=_CoreCallable(target), args_=[1, 2], bStart_=True)
    assert th_ is not None and th_.isRunning  # the start returned once the thread ran
    uid = th_.taskEmblem.dtaskUID
    assert tm.GetTask(uid) is th_ and th_._PcGetLifeProxy() is proxy
    assert tm.StopTask(uid) is True
    assert tm.GetTask(uid, bDoWarn_=False) is th_  # marked, not removed, until joined
    go.set()
    assert tm.JoinTask(uid) is True
    assert seen and seen[0][0] == (1, 2) and seen[0][1] is not threading.current_thread()
    assert tm.GetTask(uid, bDoWarn_=False) is None and th_._isInvalid


# ------------------------------------------------------------ faults at the edges

REINIT_PRELUDE = f"""
import sys, threading, time
sys.path.insert(0, {str(__import__("pathlib").Path(__file__).resolve().parent)!r})
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from taskharness import TableTask, WAIT
"""


def test_repeated_init_under_concurrent_queries():
    """A repeated __init__ while other threads ask for their current task
    keeps the live state: no hang, no crash, the answers stay those of the
    table the object had."""
    run_scenario(REINIT_PRELUDE, """
        o = _TaskAdminImpl()
        kept = TableTask(7001, name="kept")
        assert o._AddTaskEntry(kept)
        errors, counts = [], []
        stop = threading.Event()
        ready = threading.Barrier(4)

        def query():
            try:
                ready.wait(WAIT)
                n = 0
                while not stop.is_set():
                    assert o._GetCurTask() is None and o._GetCurTaskEmblem() is None
                    assert o._IsCurTask(1) is False
                    n += 1
                counts.append(n)
            except BaseException as e:
                errors.append(e)

        ts = [threading.Thread(target=query) for _ in range(3)]
        for t in ts:
            t.start()
        ready.wait(WAIT)
        end = time.monotonic() + 2.0
        inits = 0
        while time.monotonic() < end:
            o.__init__()
            inits += 1
        stop.set()
        for t in ts:
            t.join(WAIT)
        assert not any(t.is_alive() for t in ts), "a query thread is stuck"
        assert errors == [], errors
        assert len(counts) == 3 and all(n > 0 for n in counts) and inits > 0
        # The object answers as before: its table and its availability.
        assert o._isTMgrAvailable is True and o._GetTask(7001, bDoWarn_=False) is kept
        o._CleanUp()
        assert o._isTMgrAvailable is False
        o.__init__()
        assert o._isTMgrAvailable is False  # nor is a cleaned-up manager brought back
    """, timeout=30)


def test_start_wait_has_a_last_resort(mgr, warns, fw_reports, monkeypatch):
    """A host thread that lives on without ever giving the start semaphore
    holds the start only up to the class's limit; the give-up is reported."""
    tm, _ = mgr
    monkeypatch.setattr(_TaskAdminImpl, "_TaskAdminImpl__START_WAIT_LIMIT_SEC", 0.3, raising=False)
    release = threading.Event()

    class Stuck(TableTask):
        def StartTask(self, semStart_=None, tskOpPCheck_=None, curTask_=None):
            self.dHThrd = threading.Thread(target=lambda: release.wait(WAIT * 1.5), daemon=True)
            self.dHThrd.start()
            return True

    t = Stuck(5705)
    t.isRunning = False
    assert tm._AddTaskEntry(t)
    try:
        t0 = time.monotonic()
        assert tm.StartTask(5705) is None
        assert time.monotonic() - t0 < WAIT / 2
        assert warns == [text("eLogMsg_TaskAdmin_TID_014")] and fw_reports == ["VFE_00265"]
        assert t.dHThrd.is_alive()  # the task is left to itself, its entry stays
        assert tm._GetTask(5705, bDoWarn_=False) is t
    finally:
        release.set()
        t.dHThrd.join(WAIT)


BAD_IDS = [2**70, 2**63, -2**63 - 1, 10**19]


@pytest.mark.parametrize("bad", BAD_IDS, ids=["2**70", "2**63", "-2**63-1", "10**19"])
def test_ids_outside_64_bits_are_unknown_ids(mgr, warns, bad):
    """Every operation that takes a task id answers an id outside the 64-bit
    range as it answers any id no task has, and leaves no error pending."""
    tm, _ = mgr
    known = TableTask(5990)
    assert tm._AddTaskEntry(known)
    calls = {
        "_GetTask": lambda i: tm._GetTask(i),
        "_GetTaskEmblem": lambda i: tm._GetTaskEmblem(i),
        "_GetTaskError": lambda i: tm._GetTaskError(i),
        "_GetTaskErrorByTID": lambda i: tm._GetTaskErrorByTID(i),
        "_StartTask": lambda i: tm._StartTask(i),
        "_StopTask": lambda i: tm._StopTask(i),
        "_JoinTask": lambda i: tm._JoinTask(i),
        "_SelfCheckTask": lambda i: tm._SelfCheckTask(i),
        "_IsCurTask": lambda i: tm._IsCurTask(i),
        "_GetXTasks": lambda i: tm._GetXTasks(bRunningOnly_=False, lstUIDs_=[i]),
        "_StopAllTasks": lambda i: tm._StopAllTasks(lstSkipTaskIDs_=[i, 5990]),
        "_DepInjection": lambda i: _TaskAdminImpl._DepInjection(i),
        "CancelTask": lambda i: tm.CancelTask(i),
        "IsCurTask": lambda i: tm.IsCurTask(i),
    }
    for name, call in calls.items():
        del warns[:]
        expected = call(5999)  # an id no task has
        expectedWarns = list(warns)
        del warns[:]
        assert call(bad) == expected, name
        assert warns == expectedWarns, name
    assert _TaskAdmin() is tm and tm._GetTask(5990, bDoWarn_=False) is known and known.ops == []


def test_lookups_of_a_subclass_and_of_an_object_without_its_state():
    """The look-ups find the state of an object of the class itself at once and
    that of a subclass's object through the full check; an object whose
    __init__ never ran, of either class, is refused with AttributeError."""
    class Sub(_TaskAdminImpl):
        pass

    o = Sub()
    kept = TableTask(7101, name="sub")
    try:
        assert o._AddTaskEntry(kept)
        assert o._GetTask(7101, bDoWarn_=False) is kept
        assert o._GetCurTask() is None and o._GetCurTaskEmblem() is None and o._IsCurTask(7101) is False
        assert run_on_thread(lambda: o._GetTask(7101, bDoWarn_=False)) is kept
    finally:
        o._CleanUp()
    for cls in (_TaskAdminImpl, Sub):
        bare = cls.__new__(cls)
        for ask in (bare._GetCurTaskEmblem, bare._GetCurTask, lambda: bare._GetTask(7101)):
            with pytest.raises(AttributeError, match="not initialised"):
                ask()
