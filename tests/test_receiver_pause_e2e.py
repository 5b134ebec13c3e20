"""A receiver between two run cycles: a message pushed to its external queue
is served at once rather than after the rest of the pause, the run callback
keeps its period, and a stop or the framework's stop still ends the pause at
once. Each case runs through zeqkitrte.api in a fresh interpreter."""
import re

import pytest

from conftest import run_py

SCENARIO = r"""
import sys, threading, time
import zeqkitrte.api as zk
E = zk.EExecutionCmdID
KIND, PERIOD, COUNT, END = sys.argv[1], int(sys.argv[2]), 6, sys.argv[3]
BOUND = 20.0

class Box:
    # what the receiver saw: the cycle number at each message
    def __init__(self):
        self.cycles, self.at, self.all = 0, [], threading.Event()
    def cycle(self):
        self.cycles += 1
        return E.CONTINUE
    def message(self, xmsg_):
        self.at.append((self.cycles, xmsg_.msgPayload.GetParameter("n")))
        if len(self.at) == COUNT:
            self.all.set()
        return E.CONTINUE

def config(alias, period, queue):
    cfg = zk.XTaskConfig()
    cfg.aliasName = alias
    cfg.isExternalQueueEnabled = queue
    cfg.runPhaseFrequencyMS = period
    return cfg

class Receiver(zk.XTask):
    def __init__(self, box):
        super().__init__(taskConfig_=config("Receiver", PERIOD, True))
        self.box = box
    def RunXTask(self, *a, **k):
        return self.box.cycle()
    def ProcessExternalMessage(self, xmsg_):
        return self.box.message(xmsg_)

class MainReceiver(zk.XMainTask):
    def __init__(self, box):
        cfg = config("MainReceiver", PERIOD, True)
        cfg.isSyncTask = False
        super().__init__(taskConfig_=cfg)
        self.box = box
    def RunXTask(self, *a, **k):
        return self.box.cycle()
    def ProcessExternalMessage(self, xmsg_):
        return self.box.message(xmsg_)

class Data(zk.RCCommTask):
    def __init__(self, box):
        super().__init__()
        self.box = box

def rc_run(rct, *a, **k):
    return rct.box.cycle()

def rc_ext(rct, xmsg_, *a, **k):
    return rct.box.message(xmsg_)

class Sender(zk.XTask):
    def __init__(self, peer):
        super().__init__(taskConfig_=config("Sender", 0, False))
        self.peer, self.ids = peer, []
    def RunXTask(self, *a, **k):
        self.ids = [self.SendMessage(self.peer, msgPayload_={"n": n}) for n in range(COUNT)]
        return E.STOP

assert zk.StartZeqFW()
box = Box()
if KIND == "callback_task":
    rcv = zk.CreateRCTask(Data(box), cbRun_=rc_run, cbProcExtMsg_=rc_ext, aliasName_="RCReceiver", bMsgTask_=True,
                          bGenericParam_=True, runFreqMS_=PERIOD)
else:
    rcv = (MainReceiver if KIND == "async_main_task" else Receiver)(box)
rcv.Start()
deadline = time.monotonic() + BOUND
while box.cycles < 1 and time.monotonic() < deadline:
    time.sleep(0.005)
snd = Sender(rcv)
snd.Start()
snd.Join(BOUND * 1000)
print("SENT", all(i > 0 for i in snd.ids), len(snd.ids), flush=True)
print("RECEIVED", box.all.wait(BOUND), sorted(n for _, n in box.at), flush=True)
print("CYCLES AT RECEIPT", sorted({c for c, _ in box.at}), flush=True)
t0 = time.monotonic()
if END == "stop":
    rcv.Stop()
    rcv.Join(BOUND * 1000)
    print("ENDED", not rcv.isRunning, round(time.monotonic() - t0, 3), flush=True)
zk.StopZeqFW()
assert zk.JoinZeqFW()
print("ENDED ALL", round(time.monotonic() - t0, 3), flush=True)
"""

KINDS = ["xtask_with_queue", "async_main_task", "callback_task"]
ALL = "RECEIVED True [0, 1, 2, 3, 4, 5]"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("end", ["stop", "framework_stop"])
def test_messages_end_a_long_pause_at_once_and_a_stop_still_ends_it(kind, end):
    # A 30 s period: the messages are served during the first pause (no
    # second cycle has run), and the stop ends that pause long before its end.
    r = run_py(SCENARIO.replace("sys.argv[1], int(sys.argv[2]), 6, sys.argv[3]", f"{kind!r}, 30000, 6, {end!r}"),
               timeout=120)
    out = r.stdout + r.stderr
    assert "SENT True 6" in r.stdout, out
    assert ALL in r.stdout, out
    assert "CYCLES AT RECEIPT [1]" in r.stdout, out
    # print() writes its text and its newline apart (the program prints one
    # text each): a framework line written between the two (the server's
    # undelivered balls are reported) may end the program's own line, so the
    # figure is read where it is printed
    ended = [float(m.group(1)) for m in re.finditer(r"^ENDED (?:True |False |ALL )?([0-9]+(?:\.[0-9]+)?)",
                                                    r.stdout, re.M)]
    assert ended and max(ended) < 15.0, out
    if end == "stop":
        assert "ENDED True" in r.stdout, out
    assert r.returncode == 0, out


@pytest.mark.parametrize("kind", KINDS)
def test_six_messages_queued_to_a_300_ms_task_are_all_processed(kind):
    r = run_py(SCENARIO.replace("sys.argv[1], int(sys.argv[2]), 6, sys.argv[3]", f"{kind!r}, 300, 6, 'stop'"),
               timeout=120)
    out = r.stdout + r.stderr
    assert "SENT True 6" in r.stdout and ALL in r.stdout, out
    assert "ENDED True" in r.stdout and r.returncode == 0, out


RALLY = r"""
import sys, threading, time
import zeqkitrte.api as zk
E = zk.EExecutionCmdID
END, BOUND = sys.argv[1], 20.0

def config(alias):
    cfg = zk.XTaskConfig()
    cfg.aliasName = alias
    cfg.isExternalQueueEnabled = True
    cfg.runPhaseFrequencyMS = 30000
    return cfg

class Player(zk.XTask):
    # answers every ball at once, so both players wait only briefly for the
    # next one; RunXTask of the server serves the first ball
    def __init__(self, alias, serve):
        super().__init__(taskConfig_=config(alias))
        self.peer, self.serve, self.count, self.rallied = None, serve, 0, threading.Event()
    def RunXTask(self, *a, **k):
        if self.serve:
            self.serve = False
            self.SendMessage(self.peer, msgPayload_={"n": 0})
        return E.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        self.count += 1
        if self.count == 300:
            self.rallied.set()
        self.SendMessage(self.peer, msgPayload_={"n": self.count})
        return E.CONTINUE

assert zk.StartZeqFW()
a, b = Player("Server", False), Player("Returner", False)
a.peer, b.peer = b, a
b.Start()
a.serve = True
a.Start()
print(f"RALLIED {a.rallied.wait(BOUND)}", flush=True)
t0 = time.monotonic()
if END == "stop":
    # the returner ends in the midst of the rally; the server's balls then
    # find no receiver and its wait for an answer is a long one
    b.Stop()
    b.Join(BOUND * 1000)
    print(f"ENDED {not b.isRunning} {round(time.monotonic() - t0, 3)}", flush=True)
    a.Stop()
    a.Join(BOUND * 1000)
    print(f"ENDED {not a.isRunning} {round(time.monotonic() - t0, 3)}", flush=True)
zk.StopZeqFW()
assert zk.JoinZeqFW()
print(f"ENDED ALL {round(time.monotonic() - t0, 3)}", flush=True)
"""


@pytest.mark.parametrize("end", ["stop", "framework_stop"])
def test_a_stop_ends_tasks_in_the_midst_of_a_rally_at_once(end):
    # Both tasks wait between the balls only as long as the other takes to
    # answer (their pauses run 30 s); a stop still ends each of them at once.
    r = run_py(RALLY.replace("sys.argv[1], 20.0", f"{end!r}, 20.0"), timeout=120)
    out = r.stdout + r.stderr
    assert "RALLIED True" in r.stdout, out
    # print() writes its text and its newline apart (the program prints one
    # text each): a framework line written between the two (the server's
    # undelivered balls are reported) may end the program's own line, so the
    # figure is read where it is printed
    ended = [float(m.group(1)) for m in re.finditer(r"^ENDED (?:True |False |ALL )?([0-9]+(?:\.[0-9]+)?)",
                                                    r.stdout, re.M)]
    assert ended and max(ended) < 15.0, out
    if end == "stop":
        assert r.stdout.count("ENDED True") == 2, out
    assert r.returncode == 0, out
