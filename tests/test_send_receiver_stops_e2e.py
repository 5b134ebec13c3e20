"""A send to a receiver that stops while the send is under way, through
zeqkitrte.api in a fresh interpreter: three cyclic senders send to three
receivers that are started, stopped after a few milliseconds and joined,
round after round. A receiver that ends between the send's checks and the
construction of the message's header is refused as one that was not
running: the send answers 0 and says why at the default log level; the
sender makes no fatal error and the framework's run ends failure-free.
Every refused send has its report line.

Every wait is bounded; a hang fails the scenario by its time-out."""
import json
import re
import subprocess
import sys
import textwrap

from conftest import PKG_DIR
from test_send_path_e2e import PRELUDE

ROUNDS = 600

PROGRAM = PRELUDE + textwrap.dedent(r"""
    lock, current = threading.Lock(), []

    class Sender(zk.XTask):
        # Each cycle: ten messages to each receiver of the round.
        def __init__(self, alias):
            super().__init__(taskConfig_=cfg(alias, xq=False))
            self.answers = []
        def RunXTask(self, *args, **kwargs):
            with lock:
                rs = list(current)
            for r in rs:
                for i in range(10):
                    self.answers.append(self.SendMessage(r, msgPayload_={"s": 0, "i": i}))
            return zk.EExecutionCmdID.CONTINUE

    senders = [Sender(f"S{i}") for i in range(3)]
    for s in senders:
        assert s.Start()
    for n in range(int(sys.argv[1])):
        rs = [Receiver(f"R{n}_{j}") for j in range(3)]
        for r in rs:
            r.Start()
        with lock:
            current[:] = rs
        time.sleep(0.005)
        for r in rs:
            r.Stop()
        for r in rs:
            r.Join(5.0)
        del rs
    for s in senders:
        s.Stop()
    for s in senders:
        s.Join(5.0)
    answers = [a for s in senders for a in s.answers]
    zk.StopZeqFW()
    zk.JoinZeqFW()
    print("OUT=" + json.dumps({"zeros": answers.count(0), "sent": sum(1 for a in answers if a),
                               "bad": [a for a in answers if not isinstance(a, int)],
                               "free": zk.IsLcFailureFree()}), flush=True)
""")

# The reports of a refused send (an error line of its own, or the note of an
# error the task ignored because it holds one already).
REFUSAL = re.compile(r"Message request rejected|No dispatch target found|Failed to send message")


def test_a_receiver_ending_during_a_send_refuses_it_without_a_fatal_error():
    r = subprocess.run([sys.executable, "-c", PROGRAM, str(ROUNDS)], capture_output=True, text=True, timeout=240,
                       env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    text = r.stdout + r.stderr
    assert r.returncode == 0, text
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    fatal = [ln for ln in text.splitlines() if "[FTL]" in ln or "Invalid message header" in ln or "FAILED" in ln]
    assert not fatal, "\n".join(fatal[:10])
    assert out["free"] is True, text[-4000:]
    assert out["bad"] == [] and out["sent"] > 0 and out["zeros"] > 0, out
    reports = sum(1 for ln in text.splitlines() if REFUSAL.search(ln))
    assert reports == out["zeros"], (reports, out)
