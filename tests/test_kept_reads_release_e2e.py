"""What a task's send reads from a framework class attribute (the task
manager the framework installs) is not kept past the read by the send's
own reads: once the class holds something else, only the message header's
snapshot of the manager (one record per manager installed) still holds the
object it held before. Through zeqkitrte.api in a fresh interpreter.

Every wait is bounded; a hang fails the scenario by its time-out."""
from test_send_path_e2e import run

# A stand-in that forwards to the installed manager is put in its place for
# a round of sends, then the manager is put back: no read of the send holds the stand-in.
RELEASED = r"""
    import gc
    from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager as TM
    real = TM.__dict__["_theTMgrImpl"]
    class StandIn:
        def __getattr__(self, name):
            return getattr(real, name)
    r = Receiver("Receiver")
    s = Sender("Sender", 1, r, 5)
    start(r, s)
    stand_in = StandIn()
    TM._theTMgrImpl = stand_in
    try:
        s.go.set()
        OUT["answers"] = s.ok if s.done.wait(BOUND) else None
        OUT["all"] = wait_for(lambda: r.count() == 5, BOUND)
    finally:
        TM._theTMgrImpl = real
    gc.collect()
    # held now by the name here and by the message header's snapshot of
    # the manager (one record per manager installed, by its design) only
    OUT["holders"] = sys.getrefcount(stand_in) - 1
    end(s, r)
"""


def test_a_replaced_task_manager_is_not_held_by_the_sends_once_the_class_holds_another():
    out = run(RELEASED)
    assert out["answers"] == 5 and out["all"] is True, out
    assert out["holders"] <= 2, out
