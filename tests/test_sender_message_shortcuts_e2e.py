"""The core thread's send reads an API header's channel and type, and the
message's construction its payload's validity,
natively while their classes keep those properties; a property replaced on
its class is called by its name instead, for every message, and the
exchange still delivers every message. Through zeqkitrte.api in a fresh
interpreter: the receiver's shortcut scenario, counting only the reads the
sender's thread makes inside SendMessage (the receiver's own reads vary
with the timing)."""
import json
import re
import textwrap

import pytest

from conftest import out_scenario, run_py
from test_receiver_shortcuts_e2e import RECEIVER, SCENARIO, SENDER, START

SEND = 's.sent += bool(s.SendMessage(s.r, msgPayload_={"n": i}))'
N = 40
assert SEND in SCENARIO and SCENARIO.count("calls[0] += 1") == 3 and SCENARIO.count("\nN = 5\n") == 1
SEND_SCENARIO = (SCENARIO.replace("calls[0] += 1", "calls[0] += getattr(IN_SEND, 'on', 0)")
                 .replace(SEND, f"IN_SEND.on = 1; {SEND}; IN_SEND.on = 0").replace("\nN = 5\n", f"\nN = {N}\n"))

# (module, class, property, reads per message inside the send)
REPLACED = [
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl", "_XMsgHeaderImpl", "channelID", 1),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl", "_XMsgHeaderImpl", "typeID", 1),
    # the request's check of the payload it made, and the message's
    ("_rfwg.apigated", "_XPayload", "isValidPayload", 2),
    # a message the send owns answers its validity from its header's kinds
    # only while its class keeps these: replaced, each step asks them again
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl", "isValid", 7),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl", "header", 6),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl", "isInternalMsg", 2),
    # not a read of the send's validity (the message asks its framework
    # header natively, with or without the shortcut): its one read per
    # message stays one, neither added nor dropped
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl", "_XMsgHeaderImpl", "isValid", 1),
]


@pytest.mark.parametrize("module,cls,name,per_msg", REPLACED, ids=[f"{c}.{n}" for _, c, n, _ in REPLACED])
def test_a_property_replaced_on_its_class_is_read_by_every_send(module, cls, name, per_msg):
    prelude = f"import threading\nIN_SEND = threading.local()\nMODULE, CLASS, NAME = {module!r}, {cls!r}, {name!r}\n"
    out = out_scenario(prelude, SEND_SCENARIO, timeout=120)
    assert out["sent"] == N and out["delivered"] and out["got"] == list(range(N)), out
    assert out["calls"] == N * per_msg, out


# A member of the message class replaced while the sender's messages go:
# at the send of message AT, either between two sends (once the send before
# has read the message through the class's own members) or inside the send
# (by the subsystem check the framework thread's send makes first, after
# the connection's checks have read the message). The replacement counts its
# reads inside each send; isValid answers False inside the sends, header a
# stand-in that is not an intra-process header for message AT only.
REPLACED_LATER = r"""
import json, threading, time
import zeqkitrte.api as zk
import _rfw.fwssys.fwcore.ipc.fws.runnablecore, _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl
import _rfw.fwssys.assys.svcsshare as sss
from _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl import _XMsgObjImpl
OUT = {}
IN_SEND = threading.local()
LOCK = threading.Lock()
state = {"i": -1, "replaced": False, "per": {}}
orig_warn = sss._WarnOnDisabledSubsysMsg
orig = _XMsgObjImpl.__dict__[WHAT]
class T:
    isTIntraProcess = False
class Stand:
    channelID = None; typeID = T(); isInternalMsg = False
def get(self):
    on = getattr(IN_SEND, "on", 0)
    if on:
        with LOCK: state["per"][str(state["i"])] = state["per"].get(str(state["i"]), 0) + 1
    if WHAT == "isValid":
        return False if on else orig.__get__(self, type(self))
    return Stand() if on and state["i"] == AT else orig.__get__(self, type(self))
def replace():
    if not state["replaced"]:
        state["replaced"] = True
        setattr(_XMsgObjImpl, WHAT, property(get))
def warn(*a, **k):
    if INSIDE and getattr(IN_SEND, "on", 0) and state["i"] == AT: replace()
    return orig_warn(*a, **k)
sss._WarnOnDisabledSubsysMsg = warn
N = 6
results = []
""" + SENDER.replace(
    'for i in range(N): s.sent += bool(s.SendMessage(s.r, msgPayload_={"n": i}))',
    'for i in range(N):\n'
    '            state["i"] = i\n'
    '            if not INSIDE and i == AT: replace()\n'
    '            IN_SEND.on = 1; ok = bool(s.SendMessage(s.r, msgPayload_={"n": i})); IN_SEND.on = 0\n'
    '            results.append(ok); s.sent += ok') + RECEIVER + START + r"""
s.go.set()
OUT["finished"] = s.finished.wait(30)
end = time.monotonic() + 30
while len(r.got) < sum(results) and time.monotonic() < end: time.sleep(0.01)
OUT["results"] = results
OUT["per"] = state["per"]
OUT["got"] = sorted(r.got)
r.Stop(); s.Join(10.0); r.Join(10.0)
zk.StopZeqFW()
OUT["clean"] = zk.JoinZeqFW() and zk.IsLcFailureFree()
"""

AT = 3
DELIVERED = {"isValid": [True] * AT + [False] * 3, "header": [True] * AT + [False, True, True]}


def replaced_later(what, inside):
    code = f"WHAT, AT, INSIDE = {what!r}, {AT}, {inside!r}\n" + textwrap.dedent(REPLACED_LATER)
    r = run_py(code + "\nprint('OUT=' + json.dumps(OUT))\n", timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    return out, r.stdout + r.stderr


@pytest.mark.parametrize("inside", [False, True], ids=["between two sends", "inside the send"])
@pytest.mark.parametrize("what", ["isValid", "header"])
def test_a_message_member_replaced_on_the_way_is_read_by_the_sends_after_it(what, inside):
    out, log = replaced_later(what, inside)
    assert out["finished"] and out["results"] == DELIVERED[what], out
    assert out["got"] == [i for i, ok in enumerate(DELIVERED[what]) if ok], out
    assert "AttributeError" not in log and "Traceback" not in log, log
    if what == "isValid":
        # each message after it is refused at its validity, the first read
        # of it: nothing reaches the dispatcher. A message built before the
        # replacement is refused by the framework thread's send (one report
        # of the failed send), the later ones when they are built.
        assert out["per"] == {str(i): 1 for i in range(AT, 6)}, out
        assert log.count("Failed to send message") == (1 if inside else 0) and "Fatal error" not in log, log
        assert out["clean"], out
    else:
        # the stand-in header is refused as not intra-process, a fatal
        # report; the messages after it read the header by name as many
        # times as each step of the send asks it (message AT: those after
        # the replacement)
        assert out["per"] == {str(AT): 2 if inside else 3, str(AT + 1): 6, str(AT + 2): 6}, out
        codes = re.findall(r"Fatal error occurred, error code: (-?\d+)\.", log)
        # one fatal report (its line and the lifecycle's summary of it):
        # the refusal VFE_00949 as the log shows its code
        assert codes == ["-6585", "-6585"], log
        assert log.count("Failed to send message") == 1, log
        assert not out["clean"], out
