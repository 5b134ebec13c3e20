"""Task manager: how tasks leave it. The stop of all tasks and the
withdrawal wait for the tasks within one bounded budget and name the ones
that did not end; entries nobody joins (foreign threads that ended, tasks
the monitor's aging cleaned up) do not pile up; and the public task of a
user task is found by the calling thread and by its uid, natively."""
import threading
import time

import pytest

import _rfw.fwssys.fwcore.logging.vlogport as vlogport
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

import taskharness as th
from taskharness import TableTask, WAIT

BUDGET = 1.5  # the shortened stop budget (s) of these tests


def text(tid):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))


@pytest.fixture
def warns(monkeypatch):
    seen = []
    monkeypatch.setattr(vlogport, "_LogWarning", lambda msg_, bForce_=False: seen.append(str(msg_)))
    return seen


@pytest.fixture
def mgr():
    tmgr, proxy = th.install()
    yield tmgr
    th.uninstall(tmgr)


@pytest.fixture
def short_budget(monkeypatch):
    monkeypatch.setattr(_TaskAdminImpl, "_TaskAdminImpl__STOP_WAIT_LIMIT_SEC", BUDGET, raising=False)


class Blocker:
    """A run phase that blocks (ignoring the stop) until released, bounded."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()

    def __call__(self):
        self.entered.set()
        self.release.wait(WAIT)
        return True


def uid_of(task):
    return task.taskEmblem.dtaskUID  # (a cleaned-up task answers no emblem)


def host_of(task):
    return task.dHThrd


# ------------------------------------------------------------ bounded stops

def test_stop_all_returns_within_the_budget_and_lists_the_blocking_task(mgr, short_budget):
    tm = mgr
    blocker = Blocker()
    _, stuck = th.start_user_task(tm, blocker)
    _, calm = th.start_user_task(tm, True)
    assert blocker.entered.wait(WAIT)
    stuckUID, calmUID, stuckHost = uid_of(stuck), uid_of(calm), host_of(stuck)
    try:
        t0 = time.monotonic()
        left = tm._StopAllTasks()
        took = time.monotonic() - t0
        assert left == [stuckUID]
        assert took < BUDGET + 3.0, f"stop-all took {took:.1f} s with a budget of {BUDGET} s"
        # The task that ended is gone and cleaned up; the blocking one stays.
        assert tm._GetTask(calmUID, bDoWarn_=False) is None and not calm.isValid
        assert tm._GetTask(stuckUID, bDoWarn_=False) is stuck
    finally:
        blocker.release.set()
    # Released, it ends on its pending stop and a second stop-all settles it.
    stuckHost.join(WAIT)
    assert not stuckHost.is_alive()
    assert tm._StopAllTasks() == [] and tm._GetTask(stuckUID, bDoWarn_=False) is None


def test_withdrawal_stops_and_joins_owned_tasks_and_reports_the_rest(mgr, short_budget, warns):
    tm = mgr
    blocker = Blocker()
    _, stuck = th.start_user_task(tm, blocker)
    calm = [th.start_user_task(tm, True)[1] for _ in range(2)]
    added = TableTask(8101)
    assert tm._AddTaskEntry(added)
    assert blocker.entered.wait(WAIT)
    hosts = [host_of(t) for t in calm]
    try:
        t0 = time.monotonic()
        assert _TaskAdminImpl._DepInjection(_EDepInjCmd.eDeInject) is True
        took = time.monotonic() - t0
        assert took < BUDGET + 3.0, f"withdrawal took {took:.1f} s with a budget of {BUDGET} s"
        # The owned tasks that ended were joined (no thread left) and cleaned up.
        assert not any(h.is_alive() for h in hosts)
        assert not any(t.isValid for t in calm)
        # The one that did not end is reported with its id; the added entry is
        # dropped without a stop.
        report = [w for w in warns if w.startswith(text("eLogMsg_TaskAdmin_TID_020"))]
        assert len(report) == 1 and str(uid_of(stuck)) in report[0]
        assert added.ops == [] and added.cleanedUp == 0
        assert tm._isTMgrAvailable is False
    finally:
        blocker.release.set()
        host_of(stuck).join(WAIT)
    assert not host_of(stuck).is_alive()


# ------------------------------------------------------------ entries nobody joins

def test_short_lived_foreign_threads_do_not_pile_up(mgr):
    """Each foreign thread is auto-enclosed at its first look-up with
    enclosure (what a log line of the thread asks for) and then ends; the
    entries of ended threads go at the next enclosure."""
    tm = mgr
    uids = []

    def once():
        uids.append(uid_of(tm._GetCurTask(bAutoEncl_=True)))

    for _ in range(200):
        t = threading.Thread(target=once)
        t.start()
        t.join(WAIT)
        assert not t.is_alive()
    assert len(set(uids)) == 200
    kept = [u for u in uids if tm._GetTask(u, bDoWarn_=False) is not None]
    assert len(kept) <= 5, f"{len(kept)} auto-enclosed entries of ended threads are kept"


def test_a_thread_after_an_ended_one_starts_without_its_answers(mgr):
    """A thread keeps its last answers (its current task, the tasks it
    asked for by id) in a per-thread record that an ended thread hands on to
    a later one, emptied: threads that are no task, each started after an
    enclosed one ended, read no current task, again and again, and an
    enclosed one reads its own each time."""
    tm = mgr
    enclosed, plain = [], []

    def encl():
        uid = uid_of(tm._GetCurTask(bAutoEncl_=True))
        enclosed.append((uid, uid_of(tm._GetCurTask()), tm._GetTask(uid, bDoWarn_=False) is not None))

    def other():
        plain.append((tm._GetCurTask(), tm._GetCurTaskEmblem(), tm._GetCurPublicTask()))

    for _ in range(40):
        for fn in (encl, other):
            t = threading.Thread(target=fn)
            t.start()
            t.join(WAIT)
            assert not t.is_alive()
    assert len(enclosed) == 40 and len(plain) == 40
    assert all(uid == again and found for uid, again, found in enclosed)
    assert len({uid for uid, _, _ in enclosed}) == 40
    assert all(answer == (None, None, None) for answer in plain)


def test_threads_that_overlap_and_end_keep_their_own_answers(mgr):
    """Batches of threads that run at once and end while others start, some
    enclosed as tasks, some no task: each reads its own current task (or
    none) and its own task by id, many times over, so two live threads
    sharing one record of answers would read another's."""
    tm = mgr
    errors = []

    def encl(n):
        try:
            me = tm._GetCurTask(bAutoEncl_=True)
            uid = uid_of(me)
            for _ in range(n):
                if tm._GetCurTask() is not me or tm._GetTask(uid, bDoWarn_=False) is not me:
                    errors.append(("enclosed", uid))
                    return
        except Exception as e:  # reported by the assertion below
            errors.append(repr(e))

    def other(n):
        for _ in range(n):
            if tm._GetCurTask() is not None:
                errors.append("no task")
                return

    for r in range(30):
        batch = [threading.Thread(target=(encl, other)[(r + k) % 2], args=(50 + 37 * k,)) for k in range(10)]
        for t in batch:
            t.start()
        for t in batch:
            t.join(WAIT)
            assert not t.is_alive()
    assert errors == []


def ended_user_task(tm):
    """A user task whose run phase ends it at once; answers the connection
    and its driver once the driver's thread has ended."""
    conn, task = th.start_user_task(tm, False)
    host = host_of(task)
    host.join(WAIT)
    assert not host.is_alive() and task.isTerminated
    return conn, task


def test_task_cleaned_up_by_aging_is_joined_and_leaves_the_table(mgr):
    tm = mgr
    conn, task = ended_user_task(tm)
    uid = uid_of(task)
    task.CleanUp()  # what the monitor's aging does to a terminated user task
    assert not task.isValid
    assert tm.JoinUTask(conn, timeout_=None) is True
    assert tm._GetTask(uid, bDoWarn_=False) is None


def test_tasks_cleaned_up_by_aging_are_purged_and_never_left_over(mgr):
    tm = mgr
    aged = [ended_user_task(tm)[1] for _ in range(2)]
    uids = [uid_of(t) for t in aged]
    for t in aged:
        t.CleanUp()
    # The next insertion purges them, without a second clean-up and without a join.
    assert tm._AddTaskEntry(TableTask(8201))
    assert all(tm._GetTask(u, bDoWarn_=False) is None for u in uids)
    # One aged after that insertion is settled as ended by stop-all, not listed.
    late = ended_user_task(tm)[1]
    lateUID = uid_of(late)
    late.CleanUp()
    assert tm._StopAllTasks(lstSkipTaskIDs_=[8201]) == []
    assert tm._GetTask(lateUID, bDoWarn_=False) is None


# ------------------------------------------------------------ public-task look-ups

def lookups(tm, uid):
    """Both look-ups, through the methods and through the native table."""
    table = th.native_table()
    return ((tm._GetCurPublicTask(), tm._GetPublicTask(uid)),
            (table.CurPublicTask(tm), table.PublicTask(tm, uid)))


@pytest.mark.parametrize("queue", [False, True], ids=["thread-driver", "task-with-queue"])
def test_public_task_lookups(mgr, queue):
    tm = mgr
    seen = {}
    ran = threading.Event()

    def run():
        if not ran.is_set():
            seen["inside"] = lookups(tm, seen["uid"])
            ran.set()
        return True

    conn = th.make_conn(xq=queue)
    xt = conn.agent._xtInst
    xt.runResult = run
    seen["uid"] = conn.agent.taskConfig._bookedTaskID
    assert tm.StartUTask(conn) is True
    task = conn.bound[0][0][0]
    uid = uid_of(task)
    assert uid == seen["uid"]
    assert ran.wait(WAIT)
    assert seen["inside"] == ((xt, xt),) * 2
    # Another thread drives no user task: the uid still finds it.
    assert lookups(tm, uid) == ((None, xt),) * 2
    # The table's task look-up answers what GetTask answers.
    found = tm.GetTask(uid)
    assert found is not None and th.native_table().Task(tm, uid) is found

    def foreign():
        tm._GetCurTask(bAutoEncl_=True)  # enclosed, yet it drives no user task
        return lookups(tm, uid)

    out = []
    t = threading.Thread(target=lambda: out.append(foreign()))
    t.start()
    t.join(WAIT)
    assert out == [((None, xt),) * 2]
    assert lookups(tm, 987654) == ((None, None),) * 2 and tm._GetPublicTask(None) is None
    # Joined, the entry and its public task are gone.
    assert tm.StopUTask(conn) is True and tm.JoinUTask(conn, timeout_=None) is True
    assert lookups(tm, uid) == ((None, None),) * 2


def test_synchronous_user_task_on_an_enclosed_thread_is_found(mgr):
    """A synchronous user task encloses the calling thread, which may have
    an entry already (an auto-enclosed foreign thread): the look-up by the
    calling thread answers the user task all the same."""
    tm = mgr
    out = {}

    def body():
        tm._GetCurTask(bAutoEncl_=True)
        conn = th.make_conn(sync=True, freqMS=0)
        xt = conn.agent._xtInst

        def run():
            out["inside"] = tm._GetCurPublicTask()
            return False

        xt.runResult = run
        out["xt"] = xt
        out["started"] = tm.StartUTask(conn)
        out["joined"] = tm.JoinUTask(conn, timeout_=None)
        out["after"] = tm._GetCurPublicTask()

    t = threading.Thread(target=body)
    t.start()
    t.join(WAIT)
    assert not t.is_alive()
    assert out["started"] is True and out["inside"] is out["xt"]
    assert out["joined"] is True and out["after"] is None  # joined: its entry is gone


# ------------------------------------------------------------ lingering host threads

@pytest.fixture
def urgent(monkeypatch):
    seen = []
    monkeypatch.setattr(vlogport, "_LogUrgentWarning", lambda msg_, *a, **k: seen.append(str(msg_)))
    return seen


# (how long the host thread goes on after its task ended, the stop budget,
#  whether the stop-all sees it end, whether the give-up is reported)
LINGER = [
    (1.4, 3.0, True, False),    # longer than the short while an ended task's thread used to get
    (None, 1.5, False, True),   # outlives the budget: listed and reported once
]


@pytest.mark.parametrize("lingers, budget, ends, reported", LINGER)
def test_stop_all_gives_a_lingering_host_thread_the_rest_of_its_budget(mgr, monkeypatch, urgent,
                                                                        lingers, budget, ends, reported):
    monkeypatch.setattr(_TaskAdminImpl, "_TaskAdminImpl__STOP_WAIT_LIMIT_SEC", budget, raising=False)
    tm = mgr
    release = threading.Event()
    host = threading.Thread(target=lambda: release.wait(WAIT if lingers is None else lingers), daemon=True)
    host.start()
    task = TableTask(8301, name="Lingering", hthrd=host)   # stopped, it ends at once; its thread goes on
    assert tm._AddTaskEntry(task)
    try:
        t0 = time.monotonic()
        left = tm._StopAllTasks()
        took = time.monotonic() - t0
        assert took < budget + 2.0, f"stop-all took {took:.1f} s with a budget of {budget} s"
        assert left == ([] if ends else [8301]), (left, took)
        assert host.is_alive() is not ends
        lines = [u for u in urgent if "8301" in u]
        if reported:
            assert len(lines) == 1 and "Lingering" in lines[0] and f"{budget:.3f}" in lines[0], urgent
            tm._StopAllTasks()   # a second join that gives up says nothing more
            assert [u for u in urgent if "8301" in u] == lines, urgent
        else:
            assert lines == [], urgent
    finally:
        release.set()
        host.join(WAIT)
    assert not host.is_alive()
