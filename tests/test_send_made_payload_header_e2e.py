"""The send request knows the validity and the parameter count of the
payload it has just made from the caller's dictionary, and the validity of
the header it has just built, while their classes keep their own members;
a member replaced on its class (or the class's attribute access) is asked
by its name instead, for every message, and what it answers decides the
send. Through zeqkitrte.api in a fresh interpreter, counting only what the
sender's thread asks inside SendMessage."""
from conftest import out_scenario
from test_sender_message_shortcuts_e2e import N, SEND_SCENARIO

# The scenario's property wrapper, with an answer of its own: the count one
# more than the payload holds (a payload the request must then refuse).
WRONG_COUNT = ("        return _o.__get__(self, type(self))\n",
               "        return _o.__get__(self, type(self)) + 1\n")


def run(module, cls, name, replace=None):
    prelude = f"import threading\nIN_SEND = threading.local()\nMODULE, CLASS, NAME = {module!r}, {cls!r}, {name!r}\n"
    code = SEND_SCENARIO
    if replace:
        assert code.count(replace[0]) == 1
        code = code.replace(*replace).replace("r.done.wait(30)", "(s.finished.wait(30) and r.done.wait(1))")
    return out_scenario(prelude, code, timeout=120)


def test_a_replaced_count_of_the_made_payload_is_read_by_every_send():
    out = run("_rfwg.apigated", "_XPayload", "numParameters")
    assert out["sent"] == N and out["delivered"] and out["got"] == list(range(N)), out
    assert out["calls"] >= N, out


def test_what_a_replaced_count_answers_decides_the_send():
    out = run("_rfwg.apigated", "_XPayload", "numParameters", WRONG_COUNT)
    # every request refused on the count (reported), nothing delivered
    assert out["sent"] == 0 and not out["delivered"] and out["got"] == [], out
    assert out["calls"] >= N, out


# The scenario with its replacement of the member (from the class look-up
# to the message count) put by another.
CUT_FROM, CUT_TO = "cls = getattr(importlib.import_module(MODULE), CLASS)\n", "\nN = "
assert SEND_SCENARIO.count(CUT_FROM) == 1 and SEND_SCENARIO.count(CUT_TO) == 1


def with_replacement(block, refused=False):
    head, rest = SEND_SCENARIO.split(CUT_FROM)
    code = head + block + CUT_TO + rest.split(CUT_TO)[1]
    if refused:
        # nothing arrives: waited for once the sender is done
        assert code.count("r.done.wait(30)") == 1
        code = code.replace("r.done.wait(30)", "(s.finished.wait(30) and r.done.wait(1))")
    return code


# A replaced attribute access of the payload class: the request's reads of
# the payload it made go through it.
GETATTRIBUTE = r"""
reads = {}
cls = importlib.import_module("_rfwg.apigated")._XPayload
def getattribute(self, name, _o=object.__getattribute__):
    if getattr(IN_SEND, "on", 0) and name in ("isValidPayload", "numParameters"):
        with LOCK: reads[name] = reads.get(name, 0) + 1
    return _o(self, name)
cls.__getattribute__ = getattribute
OUT["reads"] = reads
"""


def test_a_replaced_attribute_access_of_the_payload_class_is_asked_by_every_send():
    out = out_scenario("import threading\nIN_SEND = threading.local()\n", with_replacement(GETATTRIBUTE))
    assert out["sent"] == N and out["delivered"] and out["got"] == list(range(N)), out
    assert out["reads"].get("isValidPayload", 0) >= N and out["reads"].get("numParameters", 0) >= N, out


# The header class's constructor wrapped: the header is made by the class
# call, and what it holds then is asked of it. A wrapper that cleans the new
# header up leaves it invalid: every request is refused.
HEADER_INIT = r"""
cls = importlib.import_module("_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl")._XMsgHeaderImpl
orig = cls.__init__
def init(self, *a, **k):
    orig(self, *a, **k)
    if getattr(IN_SEND, "on", 0):
        with LOCK: calls[0] += 1
        if SPOIL: self._CleanUp()
cls.__init__ = init
"""


def header_run(spoil):
    prelude = f"import threading\nIN_SEND = threading.local()\nSPOIL = {spoil!r}\n"
    return out_scenario(prelude, with_replacement(HEADER_INIT, refused=spoil), timeout=120)


def test_a_header_made_by_the_class_call_is_asked_and_sent():
    out = header_run(False)
    assert out["sent"] == N and out["delivered"] and out["got"] == list(range(N)), out
    assert out["calls"] == N, out


def test_a_header_left_invalid_by_the_class_call_refuses_the_send():
    out = header_run(True)
    assert out["sent"] == 0 and not out["delivered"] and out["got"] == [], out
    assert out["calls"] == N, out
