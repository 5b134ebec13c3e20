"""The core thread's native send for a caller that has just found the sending
task running (the user task's hand-over uses it) skips the state read only
for a thread that keeps the class's own _SendMessage: any other object, and
a thread whose class finds another _SendMessage, is asked through its
member, whose answer or error comes back unchanged."""
import ctypes

import pytest

from _rfw.fwssys.fwcore.ipc.tsk import corethread as ctm
from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread


def send_running():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    base = get(ctm._CAPI, b"zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.corethread._CAPI")
    assert ctypes.c_int.from_address(base).value == 1
    slots = (ctypes.c_void_p * 2).from_address(base)  # version, then the send
    return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)(slots[1])


class Plain:
    def __init__(self):
        self.calls = []

    def _SendMessage(self, msg_):
        self.calls.append(msg_)
        return ("plain", msg_)


class OwnSend(_CoreThread):
    calls = []  # noted per class: made without its constructor

    def _SendMessage(self, msg_):
        OwnSend.calls.append(msg_)
        return ("override", msg_)


class Raising(Plain):
    def _SendMessage(self, msg_):
        raise LookupError(msg_)


@pytest.mark.parametrize("make, want, calls", [
    (Plain, ("plain", "m"), lambda o: o.calls),
    (lambda: OwnSend.__new__(OwnSend), ("override", "m"), lambda o: OwnSend.calls),
])
def test_any_other_sender_is_asked_through_its_member(make, want, calls):
    OwnSend.calls.clear()
    o = make()
    assert send_running()(o, "m") == want
    assert calls(o) == ["m"]


def test_an_error_of_the_member_comes_back():
    with pytest.raises(LookupError, match="m"):
        send_running()(Raising(), "m")

