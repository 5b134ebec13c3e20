"""Concurrency stress of user tasks through their real connections and the
real task manager: tasks without and with an external queue started,
queried, stopped and joined from many threads at once."""
import threading

import taskharness as H
from rbldoubles import dispatcher_attrs  # noqa: F401  (fixture of rt)
from test_clienttaskconn_e2e import rt, runs  # noqa: F401  (fixture)
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager


def test_many_tasks_started_queried_stopped_and_joined_from_many_threads(rt):
    """8 user tasks (half with an external queue) started from 4 threads,
    queried from 2 more, stopped and joined from others: everything ends
    within the bound, every task in a final state, the table empty."""
    impl = _TaskManager._theTMgrImpl
    # With a tear-down phase, each driver leaves the task table at the end of
    # its run (a join that finds the task ended never reaches the table).
    agents = [H.make_user_task(H.MsgXTask() if i % 2 else H.XTask(), runPhaseFrequencyMS=2,
                               isExternalQueueEnabled=bool(i % 2), isTeardownPhaseEnabled=True)
              for i in range(8)]
    errors, started = [], []
    stop = threading.Event()

    def guarded(fn):
        def body(*args):
            try:
                fn(*args)
            except BaseException as x:  # noqa: BLE001 - collected for the assertion
                errors.append(repr(x))
        return body

    @guarded
    def starter(k):
        for a in agents[k::4]:
            started.append(a.Start())

    @guarded
    def asker():
        while not stop.is_set():
            for a in agents:
                (a.isRunning, a.isStarted, a.currentRunPhaseIterationNo, a.taskUID, a.isTerminated)

    @guarded
    def stopper(k):
        for a in agents[k::2]:
            a.Stop()
            a.Join(float(H.WAIT))

    askers = [threading.Thread(target=asker) for _ in range(2)]
    for t in askers:
        t.start()
    starters = [threading.Thread(target=starter, args=(k,)) for k in range(4)]
    for t in starters:
        t.start()
    for t in starters:
        t.join(H.WAIT)
    assert started == [True] * 8
    assert H.wait_for(lambda: all(len(runs(a._xtInst)) >= 2 for a in agents))
    uids = [a.taskUID for a in agents]
    stoppers = [threading.Thread(target=stopper, args=(k,)) for k in range(2)]
    for t in stoppers:
        t.start()
    for t in stoppers:
        t.join(H.WAIT * 2)
    stop.set()
    for t in askers:
        t.join(H.WAIT)
    assert not any(t.is_alive() for t in starters + stoppers + askers)
    assert errors == []
    assert all(a.isTerminated and not a.isAttachedToFW for a in agents)
    # Every driver has ended: the task manager's sweep finds none still
    # running, and the table is empty after it (a driver whose end no join
    # reached waits for the sweep).
    assert impl._StopAllTasks() == []
    assert impl._GetXTasks(False, False, True, None) == []
    assert all(impl._GetTask(u, bDoWarn_=False) is None or not impl._GetTask(u, bDoWarn_=False).isRunning
               for u in uids)
