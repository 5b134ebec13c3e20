"""Sends to receivers that are stopped and dropped while the sends go on,
through zeqkitrte.api in a fresh interpreter: three cyclic senders address
the receivers of the round by task id only (nothing of theirs holds a
receiver), and each round's receivers are started, stopped after a few
milliseconds, joined and dropped, so that the next round's receivers are
often made where the freed ones were. A send answers an int; every message
a receiver takes was addressed to that very receiver (an answer kept for a
freed receiver would put a message into a queue it no longer has, or refuse
a live one), and the dropped receivers and their runnables are all freed (a
send that keeps a hold of a receiver would keep them). No accepted message is
lost: each send that answered success was either taken by its receiver or
counted in that receiver's report of the messages it ended with unprocessed
(a push that lands just after the receiver's last count would be neither).

Every wait is bounded; a hang fails the scenario by its time-out."""
import json
import re
import subprocess
import sys

from conftest import PKG_DIR
from test_send_path_e2e import PRELUDE

ROUNDS = 300

PROGRAM = PRELUDE + r"""
import gc
lock, current = threading.Lock(), []
wrong, taken = [], [0]

class Target(zk.XTask):
    # Counts what it takes; records any message addressed to another one.
    def __init__(self, num):
        super().__init__(taskConfig_=cfg(f"T{num}"))
        self.num = num
    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        to = xmsg_.msgPayload.GetParameter("to")
        with lock:
            taken[0] += 1
            if to != self.num:
                wrong.append((to, self.num))
        return zk.EExecutionCmdID.CONTINUE

def round_ids():
    with lock:
        return list(current)

class Sender(zk.XTask):
    # Each cycle: five messages to each receiver of the round, by task id.
    answers = None
    def RunXTask(self, *args, **kwargs):
        self.answers += [self.SendMessage(uid, msgPayload_={"to": num, "i": i}) for uid, num in round_ids()
                         for i in range(5)]
        return zk.EExecutionCmdID.CONTINUE

def live():
    # the receivers and the runnables of all tasks (the senders' too)
    gc.collect()
    return sum(1 for o in gc.get_objects() if type(o) is Target or type(o).__name__ == "_ClientTaskRbl")

senders = [Sender(taskConfig_=cfg(f"S{i}", xq=False)) for i in range(3)]
for s in senders:
    s.answers = []
    assert s.Start()
time.sleep(0.05)
before = live()
for n in range(int(sys.argv[1])):
    rs = [Target(n * 3 + j) for j in range(3)]
    for r in rs:
        r.Start()
    with lock:
        current[:] = [(r.taskUID, r.num) for r in rs]
    time.sleep(0.004)
    for r in rs:
        r.Stop()
    for r in rs:
        r.Join(5.0)
    with lock:
        current[:] = []
    del rs, r
assert all([s.Stop() is not False for s in senders]) and all([s.Join(5.0) is not False for s in senders])
answers = sum((s.answers for s in senders), [])
zk.StopZeqFW()
zk.JoinZeqFW()
print("OUT=" + json.dumps({"sent": sum(1 for a in answers if a), "bad": [a for a in answers if type(a) is not int][:5],
                           "wrong": wrong[:5], "taken": taken[0], "live": [before, live()], "free": zk.IsLcFailureFree()}),
      flush=True)
"""


def test_receivers_dropped_during_sends_take_only_their_own_messages_and_are_freed():
    r = subprocess.run([sys.executable, "-c", PROGRAM, str(ROUNDS)], capture_output=True, text=True, timeout=240,
                       env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    text = r.stdout + r.stderr
    assert r.returncode == 0, text[-4000:]
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    fatal = [ln for ln in text.splitlines() if "[FTL]" in ln or "FAILED" in ln]
    assert not fatal, "\n".join(fatal[:10])
    assert out["bad"] == [] and out["wrong"] == [], out
    # something went through, and no taken message was one no send accepted
    assert 0 < out["taken"] <= out["sent"], out
    assert out["live"][1] <= out["live"][0], out
    discarded = sum(int(n) for n in re.findall(r"ended with (\d+) message\(s\)", text))
    assert out["sent"] == out["taken"] + discarded, (out, discarded)
    assert out["free"] is True, out
