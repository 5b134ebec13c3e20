"""Message ping-pong between two tasks with blocking external queues: every
answer is taken as soon as it arrives, not after the receiver's pause."""
import threading
import time

import pytest

from conftest import out_scenario

Q = pytest.importorskip("zeqkitrte._vexa._rfw.fwssys.fwmsg.disp.corequeue")._CoreQueue

LONG_PAUSE_MS = 5000


def _pop_with_arrival(q, arrive):
    """Runs PopBlockingQueue with a long pause while arrive() runs on another
    thread 0.2 s later; answers what the pop took and how long it took."""
    t = threading.Timer(0.2, arrive)
    t0 = time.monotonic()
    t.start()
    try:
        got = q.PopBlockingQueue(sleepTimeMS_=LONG_PAUSE_MS)
    finally:
        t.join(10)
    return got, time.monotonic() - t0


def test_an_arrival_ends_the_pause_of_a_blocking_pop():
    q = Q.CreateInstanceBlockingOnSize(4)
    got, took = _pop_with_arrival(q, lambda: q.PushNowait("x"))
    assert got == "x" and took < LONG_PAUSE_MS / 2000
    q.CleanUp()


def test_the_clean_up_ends_the_pause_of_a_blocking_pop():
    q = Q.CreateInstanceBlockingOnSize(4)
    got, took = _pop_with_arrival(q, q.CleanUp)
    assert got is None and took < LONG_PAUSE_MS / 2000


PRELUDE = """
import json, threading, time
import zeqkitrte.api as zk
OUT = {}
"""


def test_two_thousand_round_trips_between_blocking_queue_tasks():
    out = out_scenario(PRELUDE, """
        N = 2000
        STOP, CONTINUE = zk.EExecutionCmdID.STOP, zk.EExecutionCmdID.CONTINUE
        done = threading.Event()
        refused = []

        def config(alias, setup=False):
            cfg = zk.XTaskConfig()
            cfg.aliasName = alias
            cfg.isExternalQueueEnabled = True
            cfg.isExternalQueueBlocking = True
            cfg.isSetupPhaseEnabled = setup
            return cfg

        class Echo(zk.XTask):
            def __init__(self):
                super().__init__(taskConfig_=config("Echo"))
                self.peer, self.got = None, 0

            def ProcessExternalMessage(self, xmsg_):
                k = xmsg_.msgPayload.GetParameter("n")
                if k < 0:
                    return STOP
                self.got += 1
                if not self.SendMessage(self.peer, msgPayload_={"n": k, "tag": "pong"}):
                    refused.append(("pong", k))
                return CONTINUE

        class Pinger(zk.XTask):
            def __init__(self, peer):
                super().__init__(taskConfig_=config("Pinger", setup=True))
                self.peer, self.answers = peer, 0

            def send(self, k):
                if not self.SendMessage(self.peer, msgPayload_={"n": k, "tag": "ping"}):
                    refused.append(("ping", k))

            def SetUpXTask(self, *args, **kwargs):
                self.send(0)
                return CONTINUE

            def ProcessExternalMessage(self, xmsg_):
                self.answers += 1
                k = xmsg_.msgPayload.GetParameter("n") + 1
                if k < N:
                    self.send(k)
                    return CONTINUE
                self.SendMessage(self.peer, msgPayload_={"n": -1, "tag": "end"})
                done.set()
                return STOP

        OUT["started"] = zk.StartZeqFW()
        b = Echo()
        a = Pinger(b)
        b.peer = a
        b.Start()
        a.Start()
        # 2,000 round trips take well under a second when each answer is
        # taken as it arrives; a pause per message (0.1 s) would need minutes
        OUT["completed"] = done.wait(timeout=60)
        OUT["answers"], OUT["echoed"], OUT["refused"] = a.answers, b.got, refused
        OUT["joined"] = [t.Join(5.0) for t in (a, b)]
        zk.StopZeqFW()
        OUT["fwJoined"] = zk.JoinZeqFW()
    """, timeout=150)
    assert out["started"] is True
    assert out["refused"] == []
    assert out["completed"] is True and out["answers"] == out["echoed"] == 2000, out
    assert out["joined"] == [True, True] and out["fwJoined"] is True
