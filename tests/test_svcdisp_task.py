"""The dispatcher service on its framework task: the singleton and its
clean-up, the registration of dispatch filters while it runs, messages
between framework tasks through the runnables' send, and the dispatcher
under concurrent senders, registrations and its own clean-up.

Every scenario runs in a fresh interpreter (the dispatcher is a process-wide
singleton) with the task manager of tests/taskharness.py."""
import textwrap

import pytest
from conftest import db_text, out_scenario
from test_svcdisp import BASE_PRELUDE

PRELUDE = BASE_PRELUDE + r'''
import queue
from _rfw.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile as TP
wait_for = th.wait_for


class Sink(rc._AbsRunnable):
    """Records the unique ids of the messages it processes; `pause` seconds each."""

    def __init__(self, pause=0.0):
        rc._AbsRunnable.__init__(self)
        self.seen, self.pause = [], pause
        self._xcard.runPhaseFreqMS = 1

    def _ProcessExternalMsg(self, msg_, callback_=None):
        self.seen.append(msg_.uniqueID)
        if self.pause:
            time.sleep(self.pause)
        return True


class Sender(rc._AbsRunnable):
    """Sends to the receivers `send` hands it (a list of task ids) through its
    send, on its own thread; records each send's answer. The hand-over is a
    queue: a plan handed while the run takes the previous one is never lost."""

    def __init__(self):
        rc._AbsRunnable.__init__(self)
        self.plans, self.answers, self.uids = queue.SimpleQueue(), [], []
        self._xcard.runPhaseFreqMS = 1

    def send(self, plan):
        self.plans.put(list(plan))

    def _RunExecutable(self):
        while True:
            try:
                plan = self.plans.get_nowait()
            except queue.Empty:
                return True
            for to in plan:
                m = M.CreateMessage(P.ePDontCare, to)
                self.uids.append(m.uniqueID)
                self.answers.append(self.sent(m))

    def sent(self, m):
        return self._SendMessage(m)


def start_task(r, **attrs):
    t = _TaskManager._theTMgrImpl._CreateTask(rbl_=r, tpAttrs_=attrs or None, bStart_=True)
    assert t is not None and wait_for(lambda: t.isRunning), "task does not run"
    return t


def stop_task(t):
    t.StopTask()
    assert t.JoinTask(timeout_=WAIT) is True


def start_dispatcher():
    d = SD._GetInstance(True)
    assert d is not None and d.Start()
    assert wait_for(lambda: d.isRunning), "the dispatcher does not run"
    return d


def stop_dispatcher(d):
    t = d._dTask
    d.Stop()
    assert wait_for(lambda: not t.isAlive), "the dispatcher's task does not end"


def dispatcher_and_sink():
    # the dispatcher running and one receiver registered with it
    d = start_dispatcher()
    sink = Sink()
    t = start_task(sink)
    assert wait_for(lambda: d._numRegisterations == 1), d._numRegisterations
    return d, sink, t, sink._agentTaskID
'''


def scenario(code, timeout=240):
    return out_scenario(PRELUDE, code, timeout)


def test_singleton_and_clean_up():
    out = scenario("""
        OUT["before"] = [SD._GetInstance(), SD._GetInstance(False), SD._SvcDispatcher__sgltn]
        d = SD._GetInstance(True)
        prf = SD._SvcDispatcher__tskPrf
        OUT["created"] = [d is SD._GetInstance(True), d is SD._GetInstance(), take(), d._rblType.name,
                          d._fwSID.name, FS._GetFwsInstance(FID.eSvcDisp) is d, prf.isValid,
                          d._isSelfManagingInternalQueue]
        iq, iam = d._SvcDispatcher__iq, d._SvcDispatcher__iam
        OUT["fresh"] = [d._SvcDispatcher__tr._regSize, iq.qsize, iq.capacity, d._SvcDispatcher__p,
                        iam._DeliveryRetryMap__mr, iam._DeliveryRetryMap__map, SD._SvcDispatcher__IRRESP_THRESHOLD,
                        SD._DispBackLogLine._MAX_RETRY_COUNT, d._xcard.runPhaseFreqMS, d._xcard.cyclicCeaseTimespanMS,
                        type(d._SvcDispatcher__ma).__name__, type(d._SvcDispatcher__md).__name__,
                        type(d._SvcDispatcher__a).__name__, d._numRegisterations]
        OUT["text"] = [d.ToString(), d.ToString(annex_="ignored")]
        # a second dispatcher is reported and never becomes the singleton; its clean-up leaves the first alone
        other = SD()
        OUT["second"] = [take(), SD._GetInstance() is d, other is not d]
        other.CleanUp()
        OUT["second gone"] = [SD._GetInstance() is d, SD._SvcDispatcher__tskPrf is prf, prf.isValid,
                              d._SvcDispatcher__iq is iq, iq.capacity]
        d.CleanUp()
        OUT["cleaned"] = [SD._GetInstance(), SD._SvcDispatcher__tskPrf, prf.isValid, d._ToString(), d.ToString(),
                          d._SvcDispatcher__iq, d._SvcDispatcher__ma, d._SvcDispatcher__md, d._SvcDispatcher__p,
                          d._isSelfManagingInternalQueue, d._numRegisterations, iq.capacity, take()]
        d.CleanUp()
        again = SD._GetInstance(True)
        OUT["again"] = [again is not d, SD._SvcDispatcher__tskPrf is not prf, again._SvcDispatcher__iq.capacity]
        again.CleanUp()
        OUT["gil"] = sys._is_gil_enabled()
    """)
    assert out["before"] == [None, None, None]
    assert out["created"] == [True, True, [], "eFwDsprRbl", "eSvcDisp", True, True, True]
    assert out["fresh"] == [0, 0, 200, [], 9, None, 9, 3, 20, 20, "_Mutex", "_Mutex", "_TimeAlert", 0]
    text, annexed = out["text"]
    assert text.endswith(db_text("eSvcDispatcher_ToString_001", 0)) and annexed == text
    # reported first; the service base then refuses the second registration under the dispatcher's id
    assert out["second"][0][0] == ["OEC", "VFE_00061"] and out["second"][1:] == [True, True]
    assert out["second gone"] == [True, True, True, True, 200]
    assert out["cleaned"] == [None, None, False, None, "", None, None, None, None, True, 0, None, []]
    assert out["again"] == [True, True, 200]
    assert out["gil"] is False


def test_registration_follows_the_dispatchers_run():
    out = scenario("""
        d = SD._GetInstance(True)
        a = dd.Agent(1002)
        flt = lambda: F._CreateDefaultDispatchFilter(receiverID_=1002)
        OUT["before"] = [d._RegisterAgentDispatchFilter(flt(), a), d._DeregisterAgentDispatchFilter(flt(), a),
                         d._numRegisterations, d._SvcDispatcher__tr._regSize]
        start_dispatcher()
        OUT["running"] = [d._RegisterAgentDispatchFilter(flt(), a), d._numRegisterations,
                          d._RegisterAgentDispatchFilter(flt(), a), d._numRegisterations,
                          d._RegisterAgentDispatchFilter(None, a), d._RegisterAgentDispatchFilter("flt", a),
                          d._DeregisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=1003), a),
                          d._DeregisterAgentDispatchFilter(flt(), a), d._numRegisterations,
                          d._DeregisterAgentDispatchFilter(flt(), a)]
        d._RegisterAgentDispatchFilter(flt(), a)
        stop_dispatcher(d)
        OUT["stopped"] = [d._RegisterAgentDispatchFilter(flt(), a), d._DeregisterAgentDispatchFilter(flt(), a),
                          d._numRegisterations, d._SvcDispatcher__tr._regSize, take()]
        d.CleanUp()
    """)
    assert out["before"] == [False, False, 0, 0]
    assert out["running"] == [True, 1, True, 1, False, False, False, True, 0, False]
    assert out["stopped"] == [False, False, 0, 1, []]


def test_messages_between_framework_tasks_through_the_send():
    out = scenario("""
        d = start_dispatcher()
        sinks = [Sink() for _ in range(3)]
        tasks = [start_task(s) for s in sinks]
        ids = [s._agentTaskID for s in sinks]
        assert wait_for(lambda: d._numRegisterations == 3), d._numRegisterations
        snd = Sender()
        st = start_task(snd)
        # unicast to each receiver, then one message to the first receiver again
        snd.send(ids + [ids[0]])
        # a receiver may take a message before its sender has noted the send's answer
        assert wait_for(lambda: sum(len(s.seen) for s in sinks) == 4 and len(snd.answers) == 4)
        OUT["unicast"] = [list(snd.answers), [s.seen for s in sinks] == [[snd.uids[0], snd.uids[3]], [snd.uids[1]],
                                                                      [snd.uids[2]]]]
        # a replaced _DispatchMessage of the class is honoured by the send
        seen = []
        real = SD.__dict__["_DispatchMessage"]
        SD._DispatchMessage = lambda self, msg_: seen.append(msg_.uniqueID) or real(self, msg_)
        snd.send([ids[1]])
        assert wait_for(lambda: len(sinks[1].seen) == 2 and len(snd.answers) == 5)
        SD._DispatchMessage = real
        OUT["replaced"] = [seen == [snd.uids[-1]], snd.answers[-1]]
        OUT["reports"] = take()
        for t in tasks + [st]:
            stop_task(t)
        stop_dispatcher(d)
        d.CleanUp()
        OUT["gil"] = sys._is_gil_enabled()
    """)
    assert out["unicast"] == [[True, True, True, True], True]
    assert out["replaced"] == [True, True]
    assert out["reports"] == []
    assert out["gil"] is False


def test_concurrent_senders_receivers_and_registrations():
    out = scenario("""
        d = start_dispatcher()
        fast = [Sink() for _ in range(3)]
        slow = Sink(pause=0.002)
        tasks = [start_task(s) for s in fast] + [start_task(slow, **{TP._ATTR_KEY_EXTERNAL_QUEUE_SIZE: 4})]
        rcvs = fast + [slow]
        ids = [s._agentTaskID for s in rcvs]
        assert wait_for(lambda: d._numRegisterations == 4)
        PER = 60
        sent = {}  # sender index -> [(receiver id, uid)]
        errors = []
        stop = threading.Event()

        def send(k):
            mine = []
            try:
                for i in range(PER):
                    for to in ids:
                        m = M.CreateMessage(P.ePDontCare, to)
                        mine.append((to, m.uniqueID))
                        d._DispatchMessage(m)
            except BaseException as x:
                errors.append(repr(x))
            sent[k] = mine

        def churn(k):
            a = dd.Agent(5000 + k)
            try:
                while not stop.is_set():
                    d._RegisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=5000 + k), a)
                    d._DeregisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=5000 + k), a)
            except BaseException as x:
                errors.append(repr(x))

        from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
        senders = [tm.CreateThread(thrdTgtCIF_=_CoreCallable(lambda k=k: send(k)), bStart_=True) for k in range(8)]
        churners = [threading.Thread(target=churn, args=(k,)) for k in range(2)]
        for c in churners:
            c.start()
        t0 = time.monotonic()
        assert wait_for(lambda: len(sent) == 8 and all(s.isDone for s in senders), 120), "senders do not end"
        stop.set()
        for c in churners:
            c.join(30)
        # everything processed or accounted for, within the bound
        total = lambda: sum(len(r.seen) for r in rcvs)
        wait_for(lambda: d._SvcDispatcher__iq.qsize == 0 and total() >= 8 * PER * 3, 60)
        time.sleep(0.2)
        reports = take()
        OUT["bound"] = time.monotonic() - t0 < 180
        OUT["errors"] = errors
        given_up = set()
        irresponsive = set()
        import re
        for r in reports:
            if r[0] == "WNG" and "Gave up" in r[1] or r[0] == "WNG" and "retries" in r[1]:
                given_up.add(r[1])
            if r[0] == "WNG" and "maximum" in r[1]:
                irresponsive.add(r[1])
        # every message lost for a receiver has its own drop line
        drops = {(int(m.group(1)), int(m.group(2))) for r in reports if r[0] == "DROP"
                 for m in [re.search(r"Message (-?\\d+) for receiver task .* \\(id (\\d+)\\) was dropped", r[1])] if m}
        by_rcv = {to: [] for to in ids}
        for k, mine in sent.items():
            for to, uid in mine:
                by_rcv[to].append((k, uid))
        res = {}
        for r, to in zip(rcvs, ids):
            seen = r.seen
            dup = len(seen) != len(set(seen))
            missing = [uid for _, uid in by_rcv[to] if uid not in set(seen)]
            accounted = all(any(str(uid) in g for g in given_up) for uid in missing) or \\
                any(str(to) in x for x in irresponsive)
            told = all((uid, to) in drops for uid in missing)
            order = True
            pos = {u: i for i, u in enumerate(seen)}
            for k in range(8):
                mine = [pos[uid] for (kk, uid) in by_rcv[to] if kk == k and uid in pos]
                order = order and mine == sorted(mine)
            res[str(to)] = dict(dup=dup, missing=len(missing), accounted=accounted or not missing, order=order,
                                n=len(seen), told=told)
        OUT["receivers"] = res
        OUT["fast"] = [str(i) for i in ids[:3]]
        OUT["other reports"] = sorted({r[0] for r in reports} - {"WNG", "DROP"})
        for t in tasks:
            stop_task(t)
        stop_dispatcher(d)
        d.CleanUp()
    """, timeout=300)
    assert out["errors"] == [] and out["bound"] is True
    for tid, r in out["receivers"].items():
        assert r["dup"] is False and r["accounted"] is True and r["told"] is True, (tid, r)
        if tid in out["fast"]:
            # the receivers that always take the message get every one, in each sender's order
            assert r["missing"] == 0 and r["order"] is True, (tid, r)
    assert out["other reports"] == []


def test_clean_up_while_senders_and_the_cycle_run():
    out = scenario("""
        d = start_dispatcher()
        full = Sink(pause=0.5)
        tasks = [start_task(full, **{TP._ATTR_KEY_EXTERNAL_QUEUE_SIZE: 2})]
        to = full._agentTaskID
        assert wait_for(lambda: d._numRegisterations == 1)
        answers, after, errors = [], [], []
        cleaned, stop = threading.Event(), threading.Event()
        lines = []

        def send():
            try:
                while not stop.is_set():
                    m = M.CreateMessage(P.ePDontCare, to)
                    late = cleaned.is_set()  # the dispatch starts after the clean-up ended
                    r = d._DispatchMessage(m)
                    (after if late else answers).append(r)
            except BaseException as x:
                errors.append(repr(x))

        from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
        senders = [tm.CreateThread(thrdTgtCIF_=_CoreCallable(send), bStart_=True) for _ in range(4)]
        assert wait_for(lambda: len(answers) > 100)
        iq = d._SvcDispatcher__iq
        # keep the lines queued now, to see them released; the senders fill
        # the back log meanwhile, so a line whose way back finds it full is
        # this test's own and is released here
        for _ in range(iq.qsize):
            x = iq.PopNowait()
            if x is None:
                break
            if iq.PushNowait(x):
                lines.append(x)
            else:
                x.CleanUp()
        d.CleanUp()
        cleaned.set()
        assert wait_for(lambda: len(after) > 200, 60)
        stop.set()
        assert wait_for(lambda: all(s.isDone for s in senders), 60), "senders do not end"
        OUT["late"] = [len(after) > 0, set(after) == {False}, True in answers]
        OUT["errors"] = errors
        OUT["released"] = [ln._msgDump is None for ln in lines]
        OUT["codes"] = sorted({r[1] for r in take() if r[0] == "OEC"})
        for t in tasks:
            stop_task(t)
    """, timeout=300)
    assert out["errors"] == []
    assert out["late"] == [True, True, True]
    assert all(out["released"])
    assert "VFE_00063" in out["codes"]


# Application code that runs within a send after the registry asked a
# receiver whether it operates (a filter or a callback of the framework's
# class replaced by a subclass, the registry's look-up replaced on its class) and ends that
# receiver's run meanwhile: the dispatcher's own check of the target sees it,
# so no push is made to the receiver and the drop is reported as one for a
# receiver that is no longer valid (no push is refused by it).
APP_CODE_IN_THE_LOOK_UP = {
    "filter": """
        f0 = F._CreateDefaultDispatchFilter(receiverID_=rid)
        assert d._RegisterAgentDispatchFilter(
            ending(F)(f0.typeID, f0.channelID, f0.clusterID, f0.labelID, f0.senderID, f0.receiverID), sink)
    """,
    "callback": """
        from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
        assert d._RegisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=rid), sink,
                                              ending(_CoreCallable)(lambda *a: None))
    """,
    "registry": """
        from _rfw.fwssys.fwmsg.disp.dispdirectory import _DispatchRegistry as R
        real = R.__dict__["_GetAllDispatchTargets"]
        def look_up(self, msgHdr_):
            res = real(self, msgHdr_)
            if ARMED:
                end_run()
            return res
        R._GetAllDispatchTargets = look_up
    """,
}


# A sender's two sends to the receiver rid (sink), the second one with ARMED
# set: the first arrives, and the second has an answer.
SEND_TWICE = """
        snd = Sender()
        st = start_task(snd)
        snd.send([rid])
        assert wait_for(lambda: len(sink.seen) == 1 and len(snd.answers) == 1)
        take()
        ARMED = True
        snd.send([rid])
        assert wait_for(lambda: len(snd.answers) == 2)
"""


@pytest.mark.parametrize("case", sorted(APP_CODE_IN_THE_LOOK_UP))
def test_a_receiver_ended_by_application_code_within_the_look_up(case):
    out = scenario("""
        d, sink, t, rid = dispatcher_and_sink()
        slot = rc._AbsRunnable._AbsRunnable__t
        ARMED, HELD, CALLS = False, [], []
        def end_run():
            # the receiver's run ends: its task reference goes (put back below)
            global ARMED
            ARMED = False
            CALLS.append(1)
            HELD.append(slot.__get__(sink))
            slot.__set__(sink, None)
        def ending(base):
            # a subclass whose validity ends the receiver's run once armed
            class Ending(base):
                @property
                def isValid(self):
                    if ARMED:
                        end_run()
                    return base.isValid.__get__(self)
            return Ending
    """ + textwrap.indent(textwrap.dedent(APP_CODE_IN_THE_LOOK_UP[case]), " " * 8) + SEND_TWICE + """
        slot.__set__(sink, HELD[0])
        OUT["calls"] = len(CALLS)
        OUT["answers"] = list(snd.answers)
        OUT["seen"] = len(sink.seen)
        # the receiver's own thread may see the ended run too (its code-only
        # report); the send's reports come first
        OUT["reports"] = [r for r in take() if r[0] != "OEC"]
        stop_task(st)
        stop_task(t)
        stop_dispatcher(d)
        d.CleanUp()
        OUT["gil"] = sys._is_gil_enabled()
    """)
    assert out["calls"] == 1
    assert out["answers"] == [True, False]
    assert out["seen"] == 1
    assert [r[0] for r in out["reports"]] == ["WNG"]
    assert out["reports"][0][1].startswith("Invalid dispatch target, message dropped for it: ")
    assert out["gil"] is False


def test_a_look_up_replaced_and_put_back_during_a_send_ends_its_one_answer():
    # Another thread keeps replacing the registry's look-up on its class and
    # putting it back while a sender sends. A send whose look-up call found
    # the replacement ran application code after the registry asked the
    # receiver whether it operates; the dispatcher's check of its target then
    # asks again, even when the look-up was put back before the call ended
    # (the class still finds it then). Asked: the receiver's framework task's
    # cease state, which the question reads (counted on the sender's thread).
    out = scenario("""
        from _rfw.fwssys.fwmsg.disp.dispdirectory import _DispatchRegistry as R
        d, sink, t, rid = dispatcher_and_sink()
        ft = sink._AbsRunnable__ft
        TC = type(ft)
        cease = next(k.__dict__["ceaseTLBState"] for k in TC.__mro__ if "ceaseTLBState" in k.__dict__)
        ASKS, SENDER, MID, AFTER = [0], [None], [None], []

        def counted(self):
            if self is ft and threading.get_ident() == SENDER[0]:
                ASKS[0] += 1
            return cease.__get__(self, TC)
        TC.ceaseTLBState = property(counted)

        real = R.__dict__["_GetAllDispatchTargets"]
        def look_up(self, msgHdr_):
            res = real(self, msgHdr_)
            if threading.get_ident() == SENDER[0]:
                MID[0] = ASKS[0]
            return res

        class Probe(Sender):
            def sent(self, m):
                SENDER[0], MID[0] = threading.get_ident(), None
                answer = self._SendMessage(m)
                if MID[0] is not None:
                    AFTER.append(ASKS[0] - MID[0])
                return answer

        stop = threading.Event()
        def toggle():
            while not stop.is_set():
                R._GetAllDispatchTargets = look_up
                R._GetAllDispatchTargets = real
        tgs = [threading.Thread(target=toggle) for _ in range(4)]
        snd = Probe()
        st = start_task(snd)
        for tg in tgs:
            tg.start()
        sent = 0
        try:
            for _ in range(20):
                snd.send([rid] * 500)
                sent += 500
                assert wait_for(lambda: len(snd.answers) == sent and len(sink.seen) == sent)
        finally:
            stop.set()
            for tg in tgs:
                tg.join(10)
        R._GetAllDispatchTargets = real
        TC.ceaseTLBState = cease
        OUT["toggler ended"] = not any(tg.is_alive() for tg in tgs)
        OUT["answers"] = [len(snd.answers), all(snd.answers)]
        # asked after the replacement's return: the target's check and the push
        OUT["replaced calls"] = len(AFTER)
        OUT["answered from before"] = sum(1 for n in AFTER if n < 2)
        take()
        stop_task(st)
        stop_task(t)
        stop_dispatcher(d)
        d.CleanUp()
        OUT["gil"] = sys._is_gil_enabled()
    """)
    assert out["toggler ended"] and out["answers"] == [10000, True]
    assert out["replaced calls"] > 0
    assert out["answered from before"] == 0
    assert out["gil"] is False


def test_a_receiver_that_withdraws_its_filter_in_its_push_and_sends_again():
    # The receiver's class replaces its push: once armed, the push withdraws
    # the receiver's only filter and sends once more to it from within the
    # dispatch, on the sender's thread. The first message is delivered; the
    # second finds no receiver and is reported; the withdrawn filter lives
    # while the first dispatch still reads its target and is freed once that
    # dispatch has ended.
    out = scenario("""
        from _rfw.fwssys.fwmsg.msg import _EMessageChannel as C, _EMessageCluster as CL
        from _rfw.fwssys.fwmsg.msg import _EMessageLabel as L, _EMessageType as T
        GONE, PUSH, ARMED = [], {}, [False]  # the flag kept off the class: no write to it mid-dispatch

        class Noted(F):
            __slots__ = ()

            def __del__(self):
                GONE.append(1)

        class Withdrawing(Sink):
            def _PushMessage(self, msg_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None,
                             callback_=None):
                if ARMED[0]:
                    ARMED[0] = False
                    PUSH["withdrawn"] = d._DeregisterAgentDispatchFilter(key(), self)
                    PUSH["size"] = d._numRegisterations
                    PUSH["again"] = snd.sent(M.CreateMessage(P.ePDontCare, rid))
                    PUSH["gone"] = len(GONE)
                    PUSH["same thread"] = threading.get_ident() == SENDER[0]
                return super()._PushMessage(msg_, msgDump_, pldDump_, bCustomPL_, customDesCB_, callback_)

        class Probe(Sender):
            def sent(self, m):
                SENDER[0] = threading.get_ident()
                return self._SendMessage(m)

        SENDER = [None]
        d = start_dispatcher()
        sink = Withdrawing()
        t = start_task(sink)
        assert wait_for(lambda: d._numRegisterations == 1), d._numRegisterations
        rid = sink._agentTaskID
        # the receiver's filter, one whose end is seen
        assert d._DeregisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=rid), sink) is True
        fields = (T.eTIntraProcess, C.eChInterTask, CL.eCDontCare, L.eLDontCare, P.ePDontCare, rid)
        key = lambda: F.CreateDispatchFilter(*fields)  # an equal filter
        noted = Noted(*fields)
        assert d._RegisterAgentDispatchFilter(noted, sink) is True
        del noted
        snd = Probe()
        st = start_task(snd)
        snd.send([rid])  # unarmed: delivered through the filter
        assert wait_for(lambda: len(sink.seen) == 1 and len(snd.answers) == 1)
        take()
        ARMED[0] = True
        snd.send([rid])
        assert wait_for(lambda: len(snd.answers) == 2)
        OUT["gone after"] = len(GONE)
        assert wait_for(lambda: len(sink.seen) == 2)
        OUT["push"] = PUSH
        OUT["answers"] = list(snd.answers)
        OUT["seen"] = sink.seen == snd.uids[:2]
        OUT["reports"] = [r[0] for r in take()]
        stop_task(st)
        stop_task(t)
        stop_dispatcher(d)
        d.CleanUp()
        OUT["gil"] = sys._is_gil_enabled()
    """)
    assert out["push"] == {"withdrawn": True, "size": 0, "again": False, "gone": 0, "same thread": True}
    assert out["gone after"] == 1
    assert out["answers"] == [True, True] and out["seen"] is True
    assert out["reports"] == ["UE_00061"], out["reports"]
    assert out["gil"] is False
