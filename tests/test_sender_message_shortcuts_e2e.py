"""The core thread's send reads an API header's channel and type, and the
message's construction its payload's validity,
natively while their classes keep those properties; a property replaced on
its class is called by its name instead, for every message, and the
exchange still delivers every message. Through zeqkitrte.api in a fresh
interpreter: the receiver's shortcut scenario, counting only the reads the
sender's thread makes inside SendMessage (the receiver's own reads vary
with the timing)."""
import pytest

from conftest import out_scenario
from test_receiver_shortcuts_e2e import SCENARIO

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
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl", "_XMsgHeaderImpl", "isValid", 1),
]


@pytest.mark.parametrize("module,cls,name,per_msg", REPLACED, ids=[f"{c}.{n}" for _, c, n, _ in REPLACED])
def test_a_property_replaced_on_its_class_is_read_by_every_send(module, cls, name, per_msg):
    prelude = f"import threading\nIN_SEND = threading.local()\nMODULE, CLASS, NAME = {module!r}, {cls!r}, {name!r}\n"
    out = out_scenario(prelude, SEND_SCENARIO, timeout=120)
    assert out["sent"] == N and out["delivered"] and out["got"] == list(range(N)), out
    assert out["calls"] == N * per_msg, out
