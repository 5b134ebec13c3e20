"""The send request knows the validity and the parameter count of the
payload it has just made from the caller's dictionary, and the validity of
the header it has just built, while their classes keep their own members;
a member replaced on its class (or the class's attribute access) is asked
by its name instead, for every message, and what it answers decides the
send. Through zeqkitrte.api in a fresh interpreter, counting only what the
sender's thread asks inside SendMessage."""
import pytest

from conftest import out_scenario
from test_receiver_shortcuts_e2e import RECEIVER, SENDER, START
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


# The receiver's exchange with the sender's loop replaced by SEND_ALL(s)
# (defined by the caller's code, before it): N is the number of messages
# the receiver waits for.
LOOP = '        for i in range(N): s.sent += bool(s.SendMessage(s.r, msgPayload_={"n": i}))\n'
assert SENDER.count(LOOP) == 1
EXCHANGE = SENDER.replace(LOOP, "        SEND_ALL(s)\n") + RECEIVER + START + r"""
s.go.set()
OUT["finished"] = s.finished.wait(30)
OUT["delivered"] = r.done.wait(30)
OUT["got"] = sorted(r.got)
r.Stop(); s.Join(10.0); r.Join(10.0)
zk.StopZeqFW(); zk.JoinZeqFW()
"""
HEAD = """import importlib, json, threading, time
import zeqkitrte.api as zk
import _rfw.fwssys.fwcore.ipc.fws.runnablecore, _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl
"""

# A dictionary subclass whose copy() is a subclass with a __len__ of its
# own that raises on its first call only: the payload's container is that
# copy, and its count is asked once per send, by name, and what it raises
# is the send's.
FLAKY_LEN = HEAD + r"""
OUT = {"lens": 0, "results": []}
N = 2  # delivered: the first send raises
class Box(dict):
    def __len__(self):
        OUT["lens"] += 1
        if OUT["lens"] == 1:
            raise RuntimeError("first len")
        return dict.__len__(self)
class D(dict):
    def copy(self):
        return Box(self)
def SEND_ALL(s):
    for i in range(3):
        try:
            OUT["results"].append(repr(s.SendMessage(s.r, msgPayload_=D({"n": i}))))
        except Exception as e:
            OUT["results"].append("raised " + repr(e))
""" + EXCHANGE


def test_a_container_copied_to_a_subclass_is_counted_once_per_send_by_its_own_len():
    out = out_scenario("", FLAKY_LEN, timeout=120)
    assert out["finished"] and out["delivered"], out
    assert out["lens"] == 3, out
    assert out["results"][0] == "raised RuntimeError('first len')", out
    assert not any(r.startswith("raised") or r in ("None", "False", "0") for r in out["results"][1:]), out
    assert out["got"] == [1, 2], out


# The payload class's member NAME replaced after K sends went out (the
# member kept natively until then) by a getter counting its reads inside
# the sends, and after K more by one whose answer WRONG makes of the true
# one refuses the request: K sends per phase, what each answered, and the
# reads per phase.
LATE = HEAD + r"""
OUT = {"results": [], "calls": []}
K = 6
N = 2 * K  # delivered: the last phase is refused
IN_SEND = threading.local()
calls = [0]
cls = importlib.import_module("_rfwg.apigated")._XPayload
orig = cls.__dict__.get(NAME) or getattr(cls, NAME)
def counted(self, _o=orig):
    calls[0] += getattr(IN_SEND, "on", 0)
    return _o.__get__(self, type(self))
def wrong(self, _o=orig):
    calls[0] += getattr(IN_SEND, "on", 0)
    return WRONG(_o.__get__(self, type(self)))
def SEND_ALL(s):
    for phase, getter in enumerate([None, counted, wrong]):
        if getter:
            setattr(cls, NAME, property(getter))
        calls[0] = 0
        for i in range(K):
            IN_SEND.on = 1
            try:
                OUT["results"].append(bool(s.SendMessage(s.r, msgPayload_={"n": phase * K + i})))
            finally:
                IN_SEND.on = 0
        OUT["calls"].append(calls[0])
""" + EXCHANGE

# (member, what the wrong getter answers, reads per send: accepted, refused)
LATE_CASES = [
    ("numParameters", "lambda n: n + 1", 1, 1),
    # the request's check and the message's; a refused request stops at the first
    ("isValidPayload", "lambda v: False", 2, 1),
]


@pytest.mark.parametrize("name,wrong,per_send,per_refused", LATE_CASES, ids=[c[0] for c in LATE_CASES])
def test_a_member_replaced_after_sends_went_out_is_read_by_the_later_sends(name, wrong, per_send, per_refused):
    out = out_scenario(f"NAME = {name!r}\nWRONG = {wrong}\n", LATE, timeout=120)
    k = 6
    assert out["finished"] and out["delivered"], out
    assert out["results"] == [True] * (2 * k) + [False] * k, out
    assert out["calls"] == [0, k * per_send, k * per_refused], out
    assert out["got"] == list(range(2 * k)), out
