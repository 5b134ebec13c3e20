"""The bytes a message travels in are freed by the thread that drops them
last. A receiver that takes a message after its sender has moved on drops
the last reference; the bytes must not wait for the sending thread to come
back to the interpreter (a sender blocked in a wait would hold every
message it sent until it returns).

Through zeqkitrte.api in a fresh interpreter: a sender sends its messages
(each with a 4 KiB text) and then blocks; the receiver takes them only once
all are sent, and the memory still allocated then (tracemalloc, collector
off) stays far below the bytes of the messages. Every wait is bounded."""
import pytest

from test_send_path_e2e import run

HELD = r"""
    import gc, tracemalloc
    BIG = "x" * 4096
    SENT = threading.Event()

    class Late(zk.XTask):
        # Takes its first message only once the sender sent its last.
        def __init__(self):
            super().__init__(taskConfig_=cfg("Late"))
            self.n, self.done = 0, threading.Event()
        def RunXTask(self, *args, **kwargs):
            return zk.EExecutionCmdID.CONTINUE
        def ProcessExternalMessage(self, xmsg_):
            if self.n == 0:
                SENT.wait(BOUND)
            p = xmsg_.msgPayload
            if p.GetParameter("b") == BIG and p.GetParameter("i") == self.n:
                self.n += 1
            if self.n == N:
                self.done.set()
            return zk.EExecutionCmdID.CONTINUE

    class Blocked(zk.XTask):
        # Sends N messages, then stays in a wait until released.
        def __init__(self, receiver):
            super().__init__(taskConfig_=cfg("Blocked", xq=False))
            self.receiver, self.ok = receiver, 0
            self.go, self.hold = threading.Event(), threading.Event()
        def RunXTask(self, *args, **kwargs):
            if not self.go.is_set():
                return zk.EExecutionCmdID.CONTINUE
            for i in range(N):
                if self.SendMessage(self.receiver, msgPayload_={"b": BIG, "i": i}):
                    self.ok += 1
            SENT.set()
            self.hold.wait(BOUND)
            return zk.EExecutionCmdID.STOP

    gc.disable()
    r = Late()
    s = Blocked(r)
    start(r, s)
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    s.go.set()
    OUT["received"] = SENT.wait(BOUND) and r.done.wait(BOUND)
    time.sleep(0.2)
    OUT["held"] = tracemalloc.get_traced_memory()[0] - base
    s.hold.set()
    tracemalloc.stop()
    OUT["sent"], OUT["taken"] = s.ok, r.n
    end(s, r)
"""


@pytest.mark.parametrize("n", [500, 2000])
def test_the_bytes_of_messages_a_receiver_took_are_not_held_for_a_blocked_sender(n):
    out = run(HELD, setting=f"N = {n}\n")
    assert out["received"] and out["sent"] == n and out["taken"] == n, out
    # The messages' bytes alone are n * 4 KiB and more.
    assert out["held"] < n * 4096 // 4, out
