"""Errors that a receiver logs while it processes its messages, through
zeqkitrte.api in a fresh interpreter: an error logged in one message's
processing is held by the task until the end of that step takes it, so the
next message finds the task error free again; a fatal error logged there
ends the task's run at that message, its later messages unprocessed; and a
receiver that logs nothing processes every message with no error held."""
from conftest import run_py

SCRIPT = r'''
import os, threading, time
import zeqkitrte.api as zk
C = zk.EExecutionCmdID.CONTINUE
N = 12
MODE = os.environ["MSGERR_MODE"]

def cfg(alias, xq):
    c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = 2
    return c

class Rcv(zk.XTask):
    def __init__(self):
        super().__init__(taskConfig_=cfg("Rcv", True))
        self.held, self.each = [], threading.Semaphore(0)
    def RunXTask(self, *a, **k): return C
    def ProcessExternalMessage(self, xmsg_):
        n = xmsg_.msgPayload.GetParameter("n")
        before = (self.isErrorFree, self.currentError is None)
        after = None
        if MODE == "error" and n % 2:
            zk.LogError(f"message error {n}")
            after = (self.isErrorFree, self.currentError is not None)
        elif MODE == "fatal" and n == 3:
            self.held.append((n, before, after))
            self.each.release()
            zk.LogFatal(f"message fatal {n}")  # raises the task's failure out of here
        self.held.append((n, before, after))
        self.each.release()
        return C

class Snd(zk.XTask):
    def __init__(self, r):
        super().__init__(taskConfig_=cfg("Snd", False)); self.r, self.sent = r, 0
    def RunXTask(self, *a, **k):
        # one message a step of the receiver: the next once it has the last
        for i in range(N):
            if not self.SendMessage(self.r, msgPayload_={"n": i}):
                break
            self.sent += 1
            if not self.r.each.acquire(timeout=10):
                break
        return zk.EExecutionCmdID.STOP

print(f"started {zk.StartZeqFW()}", flush=True)
r = Rcv(); s = Snd(r)
r.Start()
end = time.monotonic() + 30
while not r.isRunning and time.monotonic() < end:
    time.sleep(0.005)
s.Start()
s.Join(60.0)
if r.isRunning:
    r.Stop()
r.Join(30.0)
ok = [n for n, b, a in r.held if b == (True, True) and a in (None, (False, True))]
print(f"RESULT sent={s.sent} got={[n for n, b, a in r.held]} ok={ok} with={[n for n, b, a in r.held if a]}", flush=True)
print(f"framework {zk.StopZeqFW()} {zk.JoinZeqFW()}", flush=True)
'''

ALL = list(range(12))


def result(mode):
    r = run_py(SCRIPT, env={"MSGERR_MODE": mode}, timeout=120)
    out = r.stdout + r.stderr
    line = [ln for ln in r.stdout.splitlines() if ln.startswith("RESULT ")]
    assert "started True" in r.stdout and len(line) == 1, out
    return line[0], out


def test_an_error_a_message_logs_is_taken_by_its_step_and_the_next_message_finds_none():
    line, out = result("error")
    odd = [n for n in ALL if n % 2]
    assert line == f"RESULT sent=12 got={ALL} ok={ALL} with={odd}", out
    assert out.count("message error ") >= len(odd), out


def test_a_quiet_receiver_processes_every_message_with_no_error_held():
    line, out = result("quiet")
    assert line == f"RESULT sent=12 got={ALL} ok={ALL} with=[]", out


def test_a_fatal_error_a_message_logs_ends_the_run_at_that_message():
    line, out = result("fatal")
    # the message sent while the failure is on its way may still be queued: never processed
    assert line.endswith(" got=[0, 1, 2, 3] ok=[0, 1, 2, 3] with=[]"), out
    assert "message fatal 3" in out, out
