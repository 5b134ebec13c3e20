"""The core thread's native send for a caller that has just found the sending
task running (the user task's hand-over uses it) skips the state read only
for a thread that keeps the class's own _SendMessage: any other object, and
a thread whose class finds another _SendMessage, is asked through its
member, whose answer or error comes back unchanged."""
import ctypes

import pytest

from test_send_kept_members_e2e import ROUNDS
from test_send_path_e2e import run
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



def test_a_thread_whose_object_has_its_own_send_is_asked_through_it():
    # an instance dictionary shadows the class's send: not the native one
    class WithDict(_CoreThread):
        pass

    o = WithDict.__new__(WithDict)
    o._SendMessage = lambda msg_: ("own", msg_)
    assert send_running()(o, "m") == ("own", "m")


# Through zeqkitrte.api, a task driven by its thread's loop sends 5 messages
# per round; after a first round a member on the way to its state is
# replaced by one that counts its calls on the sending thread (LIE: one that
# answers every second call with the stopped state). The count per send
# tells whether the core thread's send read the state again.
DRIVEN = r"""
    import importlib
    cls = getattr(importlib.import_module(MODULE), CLASS)
    real = cls.__dict__[MEMBER]
    sender, calls = [], []
    def counted(self, *args):
        got = real.__get__(self, type(self))(*args) if KIND == "method" else real.__get__(self, type(self))
        if sender and threading.get_ident() == sender[0] and getattr(self, "dtaskAlias", "Rounds") == "Rounds":
            calls.append(1)
            if LIE and len(calls) % 2 == 0 and got is cls._EState.eRunning:
                return cls._EState.eProcessingStopped
        return got
""" + ROUNDS + r"""
    class Quiet(Rounds):
        # counts only the reads of its sends
        def RunXTask(self, *args, **kwargs):
            try:
                return super().RunXTask(*args, **kwargs)
            finally:
                sender[:] = []
    r = Receiver("Receiver")
    s = Quiet(r, 5)
    start(r, s)
    release(s)
    OUT["first"] = wait_for(lambda: r.count() == 5, BOUND)
    setattr(cls, MEMBER, counted if KIND == "method" else property(counted))
    try:
        release(s)
    finally:
        setattr(cls, MEMBER, real)
    OUT["calls"], OUT["ok"] = len(calls), s.ok
    OUT["arrived"] = wait_for(lambda: r.count() == s.ok, BOUND)
    end(s, r)
"""


@pytest.mark.parametrize("module, cls, member, kind, lie, calls, admitted", [
    # the holder's state read replaced: read by the hand-over and again by
    # the core thread's send, whose answer refuses each send
    ("_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus", "_GetStateID", "method", False, 10, 5),
    ("_rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_TaskStatus", "_GetStateID", "method", True, 10, 0),
    # the task's state getter replaced: its loop no longer reads the state
    # natively, the core thread's send reads it once through the getter
    ("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_AbsCoreTask", "dtaskStatusID", "getter", False, 5, 5),
], ids=["read-twice", "second-read-refuses", "undriven-getter"])
def test_a_driven_sender_reads_its_state_again_unless_one_native_read_answers(module, cls, member, kind, lie, calls,
                                                                           admitted):
    out = run(DRIVEN, setting=f"MODULE = {module!r}\nCLASS = {cls!r}\nMEMBER = {member!r}\nKIND = {kind!r}\n"
                              f"LIE = {lie!r}\n")
    assert out["first"] and out["arrived"], out
    assert (out["calls"], out["ok"] - 5) == (calls, admitted), out
