"""The core thread's send reads the message's header and the header's
channel and type, and the message's construction its payload's validity,
natively while their classes keep those properties; a
property replaced on its class is called by its name instead, for every
message, and the exchange still delivers every message. Through
zeqkitrte.api in a fresh interpreter (the receiver's shortcut scenario and
its check)."""
import pytest

from test_receiver_shortcuts_e2e import test_a_member_replaced_on_its_class_is_called_for_every_message as check

# (module, class, property, calls at least per message): the send's own
# read and those the rest of the exchange makes through the property.
REPLACED = [
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl", "header", 8),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl", "_XMsgHeaderImpl", "channelID", 1),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl", "_XMsgHeaderImpl", "typeID", 1),
    # the request's check of the payload it made, and the message's
    ("_rfwg.apigated", "_XPayload", "isValidPayload", 2),
]


@pytest.mark.parametrize("module,cls,name,per_msg", REPLACED, ids=[f"{c}.{n}" for _, c, n, _ in REPLACED])
def test_a_property_replaced_on_its_class_is_read_for_every_send(module, cls, name, per_msg):
    check(module, cls, name, per_msg)
