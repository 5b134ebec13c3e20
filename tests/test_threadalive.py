"""The host-thread liveness read natively from threading.Thread's internals
(zeqkit/threadalive.hpp, used by the task status holder for every state read).

The native read depends on how this interpreter's threading module keeps a
thread's start flag and handle. These tests fail loudly when that changes: on
this interpreter the read must run without the Python code of
Thread.is_alive, and answer as is_alive does. A threading module that differs
at load turns the native read off."""
import contextlib
import pathlib
import sys
import threading
import time

import pytest

from conftest import CHURN, TAKE_WATCHER_IDS, out_scenario, run_scenario
from test_taskstatus import S, _real_threads, holder

TESTS = str(pathlib.Path(__file__).resolve().parent)


@contextlib.contextmanager
def python_liveness_calls():
    """The starts of Thread.is_alive's and Event.is_set's Python code on this
    thread while the block runs."""
    mon = sys.monitoring
    tool = next(t for t in range(6) if mon.get_tool(t) is None)
    codes = [threading.Thread.is_alive.__code__, threading.Event.is_set.__code__]
    me, seen = threading.get_ident(), []

    def started(code, offset):
        if threading.get_ident() == me:
            seen.append(code.co_qualname)

    mon.use_tool_id(tool, "zeqkit-threadalive-test")
    try:
        mon.register_callback(tool, mon.events.PY_START, started)
        for c in codes:
            mon.set_local_events(tool, c, mon.events.PY_START)
        yield seen
    finally:
        for c in codes:
            mon.set_local_events(tool, c, 0)
        mon.register_callback(tool, mon.events.PY_START, None)
        mon.free_tool_id(tool)


def test_liveness_is_read_natively_and_agrees_with_is_alive():
    # New, started, ended and the main thread: read natively. The last one
    # (a start flag that is no threading.Event) is asked through is_alive:
    # the control that the counting sees a fall-back.
    gate, threads = _real_threads()
    names = ["new", "started", "ended", "main", "odd"]
    try:
        holders = [holder(S.eRunning, thrd=t)[0] for t in threads]
        calls = []
        for h in holders:
            with python_liveness_calls() as seen:
                assert h._GetStateID() is S.eRunning
            calls.append(seen)
        answers = [t.is_alive() for t in threads]
    finally:
        gate.set()
    assert calls[:4] == [[]] * 4, (
        "threading.Thread's internals are no longer what the native liveness read expects: "
        f"it fell back to Thread.is_alive ({dict(zip(names, calls))}); update zeqkit/threadalive.hpp")
    assert calls[4] == ["Thread.is_alive"]
    assert answers == [False, True, False, True, True]
    # At eRunning the holder flags a host thread whose liveness disagrees.
    assert [h._TaskStatus__bM for h in holders] == [not a for a in answers]


def test_a_threading_module_that_differs_at_load_is_asked_through_is_alive():
    # Thread.is_alive replaced before the package loads by one that reads
    # more than the start flag and the handle: the native read would answer
    # True for a started thread this is_alive calls dead.
    run_scenario(f"import sys; sys.path.insert(0, {TESTS!r})\n", """
        import threading
        def is_alive(self):
            assert self._initialized
            return self._started.is_set() and not self._handle.is_done() and self.name != "ghost"
        threading.Thread.is_alive = is_alive
        from test_taskstatus import S, holder  # loads the package now
        gate = threading.Event()
        ghost = threading.Thread(target=gate.wait, args=(10,), name="ghost", daemon=True)
        ghost.start()
        try:
            h = holder(S.eRunning, thrd=ghost)[0]
            assert h._GetStateID() is S.eRunning
            assert ghost.is_alive() is False and h._TaskStatus__bM is True, h._TaskStatus__bM
        finally:
            gate.set()
    """)


def test_a_thread_that_found_itself_is_read_anew_once_the_running_table_changes():
    # A task's thread asking about itself is answered alive from its entry in
    # the running-thread table, and keeps that answer while the table stays
    # as it was; once the table changes (its entry gone, its start flag
    # cleared: is_alive says dead) the next read reads it anew.
    out, done = {}, threading.Event()

    def read(me):
        h = holder(S.eRunning, thrd=me)[0]
        return h._GetStateID(), h._TaskStatus__bM, me.is_alive()

    def body():
        try:
            me, ident = threading.current_thread(), threading.get_ident()
            out["first"], out["again"] = read(me), read(me)
            entry = threading._active.pop(ident)
            me._started.clear()
            try:
                out["gone"] = read(me)
            finally:
                me._started.set()
                threading._active[ident] = entry
            out["back"] = read(me)
        finally:
            done.set()

    t = threading.Thread(target=body, daemon=True)
    t.start()
    assert done.wait(30)
    t.join(30)
    assert out == {"first": (S.eRunning, False, True), "again": (S.eRunning, False, True),
                   "gone": (S.eRunning, True, False), "back": (S.eRunning, False, True)}, out


def _other_thread_reads(change):
    """A running thread asked about from this thread: read, read again (the
    answer kept), then `change` applied to it mid-stream and read once more;
    each read as (state, mismatch flag, is_alive)."""
    gate, started = threading.Event(), threading.Event()
    t = threading.Thread(target=lambda: (started.set(), gate.wait(30)), daemon=True)
    t.start()
    assert started.wait(30)
    h = holder(S.eRunning, thrd=t)[0]

    def read():
        return h._GetStateID(), h._TaskStatus__bM, t.is_alive()

    try:
        reads = [read(), read()]
        undo = change(t, gate)
        reads.append(read())
        if undo:
            undo()
            reads.append(read())
    finally:
        gate.set()
        t.join(30)
    return reads


def _ended(t, gate):
    gate.set()
    t.join(30)


def _left_table(t, gate):
    entry = threading._active.pop(t.ident)
    t._started.clear()

    def undo():
        t._started.set()
        threading._active[t.ident] = entry
    return undo


def _reentered(t, gate):
    # The table changes (another thread starts and ends) while the thread
    # keeps running: the next read looks again and still finds it.
    other = threading.Thread(target=lambda: None)
    other.start()
    other.join(30)


ALIVE, DEAD = (S.eRunning, False, True), (S.eRunning, True, False)


@pytest.mark.parametrize("change, expected", [
    (_ended, [ALIVE, ALIVE, DEAD]),
    (_left_table, [ALIVE, ALIVE, DEAD, ALIVE]),
    (_reentered, [ALIVE, ALIVE, ALIVE]),
], ids=["thread_ends", "entry_gone_start_flag_cleared", "table_changes_thread_runs"])
def test_another_thread_found_running_is_read_anew_once_the_running_table_changes(change, expected):
    # A sender asking about its receiver's host thread message after message
    # keeps the answer "alive" while the running-thread table stays as it
    # was; a change of the table makes the next read look again.
    assert _other_thread_reads(change) == expected


def test_an_ended_thread_reads_dead_after_a_load_while_the_running_table_changed():
    # The task status module loads while another thread keeps changing the
    # running-thread table (its own entry, as every thread start and end
    # does): the table's later changes are still counted, so a thread found
    # running reads dead once it has ended. Each load races the changes
    # once; several fresh interpreters make a lost watch all but certain to
    # show.
    for _ in range(8):
        run_scenario(f"import sys; sys.path.insert(0, {TESTS!r})\n" + CHURN, """
            import threading
            import zeqkitrte.api
            spare = threading.Thread()  # never started: the entry's other value
            def pairs():
                me = threading.get_ident()
                return [(me, spare), (me, threading.current_thread())]
            with Churn(threading._active, pairs):
                import test_taskstatus  # loads the task status module now
            from test_threadalive import ALIVE, DEAD, _ended, _other_thread_reads
            reads = _other_thread_reads(_ended)
            assert reads == [ALIVE, ALIVE, DEAD], reads
        """)


def test_no_watcher_id_left_is_reported_once_per_table_and_the_reads_stay_right():
    # With every dictionary watcher id taken before the package loads, the
    # two tables it would watch (the running threads, copyreg's dispatch
    # table) are not: each load says so once, as a warning, and the running
    # table is then looked up at every read.
    run_scenario(f"import sys; sys.path.insert(0, {TESTS!r})\n" + TAKE_WATCHER_IDS, """
        import warnings
        import zeqkitrte.api
        assert TAKE_WATCHER_IDS() > 0
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            import test_taskstatus  # loads the task status module now
            import _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl
        texts = [(w.category, str(w.message)) for w in seen]
        assert texts == [(RuntimeWarning, "no dictionary watcher id is left: a dictionary's changes go uncounted "
                                          "and it is looked up at every use")] * 2, texts
        from test_threadalive import ALIVE, DEAD, _ended, _left_table, _other_thread_reads
        assert _other_thread_reads(_ended) == [ALIVE, ALIVE, DEAD]
        assert _other_thread_reads(_left_table) == [ALIVE, ALIVE, DEAD, ALIVE]
    """)


def test_the_package_takes_three_dictionary_watcher_ids():
    # The interpreter leaves few dictionary watcher ids to extensions: the
    # package takes one for the running threads, one for copyreg's dispatch
    # table and one for the namespaces whose functions native callers keep
    # (svcsshare's count, shared by every module that keeps one).
    prelude = f"import json, sys; sys.path.insert(0, {TESTS!r})\n" + TAKE_WATCHER_IDS + "OUT = {}\n"
    load = """
        import zeqkitrte.api
        import test_taskstatus  # loads the task status module now
        import _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl
        import _rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl
        import _rfw.fwssys.fwcore.ipc.tsk.corethread
        OUT["free"] = TAKE_WATCHER_IDS()
    """
    free = [out_scenario(prelude, code)["free"] for code in ('OUT["free"] = TAKE_WATCHER_IDS()\n', load)]
    assert free[0] - free[1] == 3, free


def test_answers_kept_for_many_other_threads_from_several_askers():
    # More threads than the answers one asker keeps, asked round robin from
    # several threads at once while they run and after they have ended:
    # a running thread reads alive, an ended one dead, from every asker.
    gate, joined = threading.Event(), threading.Event()
    threads = [threading.Thread(target=gate.wait, args=(30,), daemon=True) for _ in range(12)]
    for t in threads:
        t.start()
    holders = [holder(S.eRunning, thrd=t)[0] for t in threads]
    errors, rounds_after, stop = [], [0] * 4, threading.Event()

    def ask(k):
        try:
            while not stop.is_set():
                ended = joined.is_set()
                for t, h in zip(threads, holders):
                    running = not gate.is_set()
                    assert h._GetStateID() is S.eRunning
                    flag = h._TaskStatus__bM
                    if running and flag and not gate.is_set():
                        errors.append(("running thread read dead", t.name))
                    if ended and not flag:
                        errors.append(("ended thread read alive", t.name))
                if ended:
                    rounds_after[k] += 1
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    askers = [threading.Thread(target=ask, args=(k,), daemon=True) for k in range(4)]
    for a in askers:
        a.start()
    time.sleep(0.3)
    gate.set()
    for t in threads:
        t.join(30)
    joined.set()
    end = time.monotonic() + 30
    while min(rounds_after) < 3 and time.monotonic() < end:
        time.sleep(0.01)
    stop.set()
    for a in askers:
        a.join(30)
    assert not any(a.is_alive() for a in askers)
    assert errors == []
    assert min(rounds_after) >= 3


def test_a_thread_class_whose_is_alive_changes_between_reads_is_asked_anew():
    # A running thread of a subclass of threading.Thread, asked about again
    # and again: read natively while the class has Thread's own is_alive, and
    # through the class's own method from the read after that method is
    # given to the class (here one that calls the thread dead), natively
    # again once it is taken away.
    class Host(threading.Thread):
        pass

    gate, started = threading.Event(), threading.Event()
    t = Host(target=lambda: (started.set(), gate.wait(30)), daemon=True)
    t.start()
    assert started.wait(30)
    h = holder(S.eRunning, thrd=t)[0]
    reads = []

    def read():
        with python_liveness_calls() as seen:
            got = h._GetStateID(), h._TaskStatus__bM
        reads.append((got, seen))

    try:
        read()
        read()
        Host.is_alive = lambda self: False
        read()
        read()
        del Host.is_alive
        read()
    finally:
        gate.set()
        t.join(30)
    alive, dead = (S.eRunning, False), (S.eRunning, True)
    assert reads == [(alive, []), (alive, []), (dead, []), (dead, []), (alive, [])], reads
