"""A received message is restored from its byte form into objects of the
API's message and header classes, their fields written in place. A
`__new__` put on one of those classes that answers an object of another
class on the receiving thread gets each message refused and reported (a
TypeError that names both classes), never written into the foreign object,
which would corrupt the heap. Each case runs in an interpreter of its own."""
import subprocess
import sys

import pytest

from conftest import PKG_DIR
from test_receiver_shortcuts_e2e import RECEIVER, SENDER, START

# The sender's thread makes its messages with the class's own __new__; any
# other thread (the receiver's, restoring them) gets an object of another
# class from it.
PROGRAM = r"""
import importlib, sys, threading, time
import zeqkitrte.api as zk
N = 3
mod, name = sys.argv[1].rsplit(".", 1)
cls = getattr(importlib.import_module(mod), name)
""" + SENDER + RECEIVER + r"""
class Other:
    __slots__ = ()

ST, CALLS = set(), [0]
run, orig = S.RunXTask, cls.__new__
def sender_run(s, *a, **k):
    ST.add(threading.current_thread().name)
    return run(s, *a, **k)
S.RunXTask = sender_run
def new(c, *a, **k):
    if threading.current_thread().name in ST:
        return orig(c)
    CALLS[0] += 1
    return Other()
cls.__new__ = new
""" + START + r"""
s.go.set()
s.finished.wait(10)
end = time.monotonic() + 10
while CALLS[0] < N and time.monotonic() < end:
    time.sleep(0.01)
time.sleep(0.2)
print("RESULT", s.sent, r.got, CALLS[0] >= N, flush=True)
r.Stop(); s.Join(10); r.Join(10); zk.StopZeqFW(); zk.JoinZeqFW()
"""

CLASSES = [
    "zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl._XMsgHeaderImpl",
    "zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl._XMsgObjImpl",
]


@pytest.mark.parametrize("qualname", CLASSES, ids=lambda q: q.rsplit(".", 1)[1])
def test_a_new_answering_another_class_refuses_each_received_message(qualname):
    res = subprocess.run([sys.executable, "-c", PROGRAM, qualname], capture_output=True, text=True, timeout=120,
                         env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR),
                              "PYTHONDONTWRITEBYTECODE": "1"})
    out = res.stdout + res.stderr
    assert res.returncode == 0, out
    assert "RESULT 3 [] True" in res.stdout, out
    name = qualname.rsplit(".", 1)[1]
    assert out.count(f"{name}.__new__ answered an object of class Other, not of its own") >= 3, out
