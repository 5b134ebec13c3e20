"""The gate of a send: the connector's error-free query, then the current
task, each asked once per send of a user task, and a send refused by the
query or by an engaged shut-down never asks for the current task. For a connector that keeps its
base's own operations (answered natively after one availability test) as
for one whose availability test is replaced (each operation through its
method, the test asked once per operation); for the connector without
object dictionaries also how often a send takes the connector's lock. Real
user tasks, the real task
manager and dispatcher, in a fresh interpreter (the set-up of
test_xmsg_e2e)."""
import pytest

from test_xmsg_e2e import scenario

CODE = """
    TLS = threading.local()  # set on the counting sender's thread only
    CALLS = {"free": 0, "cur": 0, "avail": 0, "lock": 0}
    def count(key):
        if getattr(TLS, "on", False):
            with LOCK:
                CALLS[key] += 1
    orig_cur = ApiConn._GetCurXTask
    ANSWER = [True]  # the tasks start while it is free of errors
    def free(self):
        count("free")
        return ANSWER[0]
    def cur(self, bRcTask_=False):
        count("cur")
        return orig_cur(self, bRcTask_)
    ApiConn._IsLcErrorFree, ApiConn._GetCurXTask = free, cur
    if SLOTS:
        # a connector whose objects have no dictionary (as the lifecycle
        # manager's), published in place of the prelude's
        class SlotConn(_CoreApiConnector):
            __slots__ = ()
            def __init__(self):
                super().__init__(4711)
            _IsLcErrorFree, _GetCurXTask, _GetXTask = free, cur, ApiConn._GetXTask
        conn._FwCNPublishCoreApiConnector(bDisconnect_=True)
        conn = SlotConn()
        class CountingLock:  # a re-entrant lock counting its takes
            def __init__(self):
                self.lock = threading.RLock()
            def acquire(self, *a, **k):
                count("lock")
                return self.lock.acquire(*a, **k)
            def release(self):
                self.lock.release()
            def __enter__(self):
                count("lock")
                return self.lock.__enter__()
            def __exit__(self, *a):
                return self.lock.__exit__(*a)
        conn._FwCNSetFwApiLock(CountingLock())
        conn._FwCNPublishCoreApiConnector()
    if REPLACED:
        orig_avail = _CoreApiConnector._FwCNIsFwApiAvailable
        def avail(self):
            count("avail")
            return orig_avail(self)
        _CoreApiConnector._FwCNIsFwApiAvailable = avail
    orig_step = Worker.step
    def step(self):
        TLS.on = getattr(self, "counting", False)
        return orig_step(self)
    Worker.step = step
    a, b = Worker(), Worker()
    a.counting = True
    ta, tb = start(a), start(b)
    from _rfw.fwssys.assys import svcsshare as ss
    class Holder:  # the run-state holder: its shut-down answer as the case sets it
        def _HMLZAC(self):
            return ENGAGED
    holder = ss._HMDivCF()
    ANSWER[0] = FREE
    ss._SvcSShare._HMDivCG(Holder())
    a.todo += [("send", (tb.taskUID,), {"msgPayload_": {"n": i}}) for i in range(3)]
    OUT["results"] = results_of(a, 3)
    OUT["delivered"] = th.wait_for(lambda: len(b.msgs) == 3, 30 if SENT else 0.3)
    with LOCK:
        OUT["calls"] = dict(CALLS)
        OUT["reports"] = [r[0] for r in REPORTS]
    ANSWER[0] = True  # the tasks' own stop asks it
    ss._SvcSShare._HMDivCG(holder)
    stop_all()
    th.uninstall(tm)
"""

# (error-free answer, shut-down engaged, connector without object
# dictionaries, availability test replaced, sent, calls over three sends of
# the error-free query / current task / replaced availability test / takes
# of the connector's lock, reports). A replaced availability test is asked by
# each of the connector's operations that a send asks. The takes of the lock
# are asserted for the connector without object dictionaries that keeps the
# base's availability test: four per send (five before the send gate asked
# its operations after one availability test), two per refused send.
def case(free, engaged, slots, replaced):
    sent = free and not engaged
    return (free, engaged, slots, replaced, sent,
            {"free": 3, "cur": 3 if sent else 0, "avail": (9 if sent else 3) if replaced else 0,
             "lock": (4 * 3 if sent else 2 * 3) if slots and not replaced else None},
            [] if sent else ["URGENT WNG"] * 3)


CASES = [case(free, False, slots, replaced) for free in (True, False) for slots in (True, False)
         for replaced in (False, True)] + [case(True, True, slots, False) for slots in (True, False)]


@pytest.mark.parametrize("free, engaged, slots, replaced, sent, calls, reports", CASES,
                         ids=[f"{'free' if c[0] else 'failed'}{'-engaged' if c[1] else ''}"
                              f"-{'slots' if c[2] else 'dict'}{'-replaced-test' if c[3] else ''}" for c in CASES])
def test_each_send_asks_the_error_free_query_then_the_current_task_once(free, engaged, slots, replaced, sent, calls,
                                                                        reports):
    out = scenario(f"    FREE, ENGAGED, SLOTS, REPLACED, SENT = {free!r}, {engaged!r}, {slots!r}, {replaced!r}, "
                   f"{sent!r}\n" + CODE)
    assert all(r > 0 for r in out["results"]) if sent else out["results"] == [0, 0, 0], out
    assert out["delivered"] is sent, out
    if calls["lock"] is None:
        del out["calls"]["lock"], calls["lock"]
    assert out["calls"] == calls, out
    assert out["reports"] == reports, out
