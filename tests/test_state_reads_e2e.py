"""What a sender reads of its receivers' tasks on every message (their
state, bound task, queue), through zeqkitrte.api in a fresh interpreter.
One sender sends to more receivers than a thread keeps copies of, in turn;
receivers are stopped between rounds, and new ones started: every send to
a live receiver arrives, every send to a stopped one is refused, in every
round, whatever the sending thread read of it before.

Every wait is bounded; a hang fails the scenario by its time-out."""
import pytest

from test_send_path_e2e import run

ROUNDS = r"""
    import queue
    RECEIVERS, PER = 20, 5   # more receivers than a thread keeps copies of

    class Turns(zk.XTask):
        # Sends each round it is given, PER messages to each receiver in
        # turn, and notes the answer of every send.
        def __init__(self):
            super().__init__(taskConfig_=cfg("Turns", xq=False))
            self.rounds, self.answers = queue.SimpleQueue(), queue.SimpleQueue()
        def RunXTask(self, *args, **kwargs):
            try:
                k, targets = self.rounds.get_nowait()
            except queue.Empty:
                return zk.EExecutionCmdID.CONTINUE
            got = {}
            for i in range(PER):
                for name, r in targets:
                    ok = self.SendMessage(r, msgPayload_={"s": k, "i": i})
                    got.setdefault(name, []).append(bool(ok))
            self.answers.put(got)
            return zk.EExecutionCmdID.CONTINUE

    rcvs = {f"R{k}": Receiver(f"R{k}") for k in range(RECEIVERS)}
    s = Turns()
    start(*rcvs.values(), s)

    def of_round(r, k):
        with r.lock:
            return sum(1 for x in r.got if x[0] == k)

    def round_(k, live):
        s.rounds.put((k, sorted(rcvs.items())))
        got = s.answers.get(timeout=BOUND)
        arrived = wait_for(lambda: all(of_round(rcvs[n], k) == PER for n in live), BOUND)
        return {"answers": got, "arrived": arrived, "received": {n: of_round(r, k) for n, r in rcvs.items()}}

    names = list(rcvs)
    OUT["all live"] = round_(1, names)
    end(*[rcvs[n] for n in names[1::2]])           # every second one stopped
    OUT["some stopped"] = round_(2, names[0::2])
    for n in names[1:8:2]:                          # four of them replaced
        rcvs[n] = Receiver(n + "b")
    start(*[rcvs[n] for n in names[1:8:2]])
    OUT["restarted"] = round_(3, names[0::2] + names[1:8:2])
    end(s, *rcvs.values())
"""


def test_sender_sees_each_receivers_current_state():
    out = run(ROUNDS)
    names = [f"R{k}" for k in range(20)]
    expected = {
        "all live": set(names),
        "some stopped": set(names[0::2]),
        "restarted": set(names[0::2] + names[1:8:2]),
    }
    for key, live in expected.items():
        r = out[key]
        assert r["arrived"] is True, (key, r)
        assert r["answers"] == {n: [n in live] * 5 for n in names}, (key, r)
        assert r["received"] == {n: 5 if n in live else 0 for n in names}, (key, r)
