"""A send's direct push and the receiver's state: the push may answer the
receiver's state from the operating check made just before it, but only
while nothing between the two runs application code. Each case puts
application code between them (a replaced member the dispatch reads of the
receiver, or a callback it asks) that makes the receiver's state read
"done" from then on: the push must see it, so the message is not handed to
the receiver and the send answers False. The control case puts nothing there
and the message arrives.

Every scenario runs in a fresh interpreter (the dispatcher is a process-wide
singleton) with the task manager of tests/taskharness.py."""
import re
import textwrap

import pytest
from conftest import out_scenario
from test_svcdisp_task import PRELUDE, SEND_TWICE

SETUP = r'''
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus as TS
ARMED, FLIPPED, CALLS, HOLDER = False, [], [], []
real_state = TS.__dict__["_GetStateID"]


def state(self):
    # the receiver's state holder reads "done" once flipped
    if FLIPPED and self is FLIPPED[0]:
        return TS._EState.eDone
    return real_state(self)


TS._GetStateID = state


def flip():
    # armed: the receiver's state reads "done" from now on
    global ARMED
    if ARMED:
        ARMED = False
        CALLS.append(1)
        FLIPPED.append(HOLDER[0])
'''

# The receiver (sink, its task t and task id rid, made here) and what runs
# between its operating check and the push (flip() there, armed for the
# second send).
BETWEEN = {
    "none": """
        sink = Sink()
        t = start_task(sink)
        rid = sink._agentTaskID
        assert wait_for(lambda: d._numRegisterations == 1), d._numRegisterations
    """,
    "task id": """
        class TidSink(Sink):
            @property
            def _agentTaskID(self):
                flip()
                return rc._AbsRunnable._agentTaskID.__get__(self)
        sink = TidSink()
        t = start_task(sink)
        rid = sink._agentTaskID
        assert wait_for(lambda: d._numRegisterations == 1), d._numRegisterations
    """,
    "emblem id": """
        sink = Sink()
        t = start_task(sink)
        rid = sink._agentTaskID
        assert wait_for(lambda: d._numRegisterations == 1), d._numRegisterations
        E = type(sink.taskEmblem)
        real_uid = E.__dict__["dtaskUID"]
        def uid(self):
            flip()
            return real_uid.__get__(self)
        E.dtaskUID = property(uid)
    """,
    "task emblem": """
        sink = Sink()
        t = start_task(sink)
        rid = sink._agentTaskID
        assert wait_for(lambda: d._numRegisterations == 1), d._numRegisterations
        ft = sink._AbsRunnable__ft
        TC = type(ft)
        real_te = next(k.__dict__["taskEmblem"] for k in TC.__mro__ if "taskEmblem" in k.__dict__)
        def emblem(self):
            if self is ft:
                flip()
            return real_te.__get__(self, TC)
        TC.taskEmblem = property(emblem)
    """,
    "callback": """
        from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
        ASKED = []
        class Flipping(_CoreCallable):
            # flips at the second question of the armed send on its thread:
            # the registry's look-up asks first, the target's check second
            @property
            def isValid(self):
                if ARMED:
                    ASKED.append(threading.get_ident())
                    if ASKED.count(ASKED[0]) == 2:
                        flip()
                return _CoreCallable.isValid.__get__(self)
        sink = Sink()
        t = start_task(sink)
        rid = sink._agentTaskID
        assert wait_for(lambda: d._numRegisterations == 1), d._numRegisterations
        # the default registration gives way to one with a callback
        assert d._DeregisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=rid), sink)
        assert d._RegisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=rid), sink,
                                              Flipping(lambda *a: None))
        assert wait_for(lambda: d._numRegisterations == 1), d._numRegisterations
    """,
}


@pytest.mark.parametrize("case", sorted(BETWEEN))
def test_the_push_sees_a_state_changed_by_application_code_after_the_check(case):
    out = scenario("""
        d = start_dispatcher()
    """ + textwrap.indent(textwrap.dedent(BETWEEN[case]), " " * 8) + """
        HOLDER.append(t._AbsCoreTask__tst)
    """ + SEND_TWICE + """
        time.sleep(0.2)  # a message pushed would be processed by now
        OUT["calls"] = len(CALLS)
        OUT["answers"] = list(snd.answers)
        OUT["seen"] = len(sink.seen)
        OUT["rid"] = rid
        # the receiver's own thread may report on its state too (code only);
        # the refused send's reports are the ones asked of here
        OUT["reports"] = [r for r in take() if r[0] != "OEC"]
        FLIPPED[:] = []
        ARMED = False
        stop_task(st)
        stop_task(t)
        stop_dispatcher(d)
        d.CleanUp()
        OUT["gil"] = sys._is_gil_enabled()
    """)
    if case == "none":
        assert out["calls"] == 0
        assert out["answers"] == [True, True]
        assert out["seen"] == 2
        assert out["reports"] == []
    else:
        assert out["calls"] == 1
        assert out["answers"] == [True, False]
        assert out["seen"] == 1
        # the refused push is told, and so is the message lost for the receiver
        rid = out["rid"]
        assert [r[0] for r in out["reports"]] == ["WNG", "DROP"], out["reports"]
        assert out["reports"][0][1].startswith(f"Receiver task {rid} aborted delivery, message dropped for it: ")
        assert re.fullmatch(rf"Message -?\d+ for receiver task .* \(id {rid}\) was dropped: "
                            r"the receiver aborted the delivery\.", out["reports"][1][1]), out["reports"]
    assert out["gil"] is False


def scenario(code, timeout=240):
    return out_scenario(PRELUDE + SETUP, code, timeout)
