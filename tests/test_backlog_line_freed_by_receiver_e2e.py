"""The back-log line a push wraps a message in is freed by the thread that
drops it last. The sender makes the line and the receiver drops it once it
has processed the message; the line must not wait for the sending thread to
come back to the interpreter (a sender blocked in a wait would hold a line
for every message it sent until it returns).

Through zeqkitrte.api in a fresh interpreter, in the blocked-sender scene of
the message bytes' test: once the receiver took every message, the lines
still alive are counted (collector off) before the sender is released.
Every wait is bounded."""
import pytest

from test_message_bytes_freed_by_receiver_e2e import HELD as BYTES_HELD
from test_send_path_e2e import run

RELEASE = "    s.hold.set()\n"
COUNT = ("    OUT['lines'] = sum(1 for o in gc.get_objects() if type(o).__name__ == '_ARBackLogLine')\n"
         + RELEASE)
assert BYTES_HELD.count(RELEASE) == 1
HELD = BYTES_HELD.replace(RELEASE, COUNT)


@pytest.mark.parametrize("n", [1000, 4000])
def test_the_lines_of_messages_a_receiver_took_are_not_held_for_a_blocked_sender(n):
    out = run(HELD, setting=f"N = {n}\n")
    assert out["received"] and out["sent"] == n and out["taken"] == n, out
    # A line still alive for a taken message is one the sender holds.
    assert out["lines"] < n // 20, out
