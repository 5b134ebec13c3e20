"""The sender's per-message path asks a few functions of the framework's
modules natively while the module holds its own; a function replaced on its
module, before the framework starts or while it runs, is called by its name
instead, for every message, and the exchange still delivers every message.
Through zeqkitrte.api in a fresh interpreter (the sender, the receiver and the
start of the receiver's shortcut scenarios)."""
import pytest

from conftest import out_scenario
from test_receiver_shortcuts_e2e import RECEIVER, SENDER, START

SCENARIO = r"""
import importlib, json, threading, time
import zeqkitrte.api as zk

OUT = {}
calls = [0]
LOCK = threading.Lock()  # the threads count at once: no lost increment
def replace():
    mod = importlib.import_module(MODULE)
    if SIBLING:
        setattr(mod, NAME, getattr(mod, SIBLING))
        return
    orig = getattr(mod, NAME)
    def replaced(*a, _o=orig, **k):
        with LOCK: calls[0] += 1
        return _o(*a, **k)
    setattr(mod, NAME, replaced)

N = 5
""" + SENDER + RECEIVER + r"""
if WHEN == "before the start":
    replace()
""" + START + r"""
if WHEN == "once running":
    replace()
if WHEN == "after an exchange":
    # the shortcuts asked (and their answers kept) by a first exchange,
    # then the function replaced and a second sender started
    s.go.set()
    OUT["first"] = s.finished.wait(30) and r.done.wait(30) and s.sent
    replace()
    r.done.clear(); r.got.clear()
    s = S(r); s.Start()
    end = time.monotonic() + 30
    while not s.isRunning and time.monotonic() < end: time.sleep(0.01)
calls[0] = 0
s.go.set()
OUT["sent"] = s.sent if s.finished.wait(30) else None
OUT["delivered"] = r.done.wait(30 if OUT["sent"] else 0.5)
OUT["got"] = sorted(r.got)
OUT["calls"] = calls[0]
r.Stop(); s.Join(10); r.Join(10)
zk.StopZeqFW(); zk.JoinZeqFW()
"""

# (module, function, the module's function put in its place or None for a
# counting wrapper of the original, calls at least per message, messages
# sent); the sender has no external queue.
REPLACED = [
    # the request's check, then the core thread's before the dispatch
    ("_rfw.fwssys.assys.svcsshare", "_IsSenderExternalQueueSupportMandatory", None, 2, 5),
    # the core thread's messaging gate (it answers False while messaging is on)
    ("_rfw.fwssys.assys.svcsshare", "_WarnOnDisabledSubsysMsg", None, 1, 5),
    # another C function of the same module, which answers True: a sender
    # without an external queue is refused every message, and messaging
    # counts as off for every send
    ("_rfw.fwssys.assys.svcsshare", "_IsSenderExternalQueueSupportMandatory", "_IsAutoCreateClusterEnabled", 0, 0),
    ("_rfw.fwssys.assys.svcsshare", "_WarnOnDisabledSubsysMsg", "_IsAutoCreateClusterEnabled", 0, 0),
]
# Replaced before the start (the modules that ask it load later, one of
# them with the first message), once the tasks run, or after a first
# exchange of messages.
WHEN = ["before the start", "once running", "after an exchange"]


@pytest.mark.parametrize("when", WHEN)
@pytest.mark.parametrize("module,name,sibling,per_msg,sent", REPLACED,
                         ids=[n + (f"-by-{b}" if b else "") for _, n, b, _, _ in REPLACED])
def test_a_function_replaced_on_its_module_is_called_for_every_message(module, name, sibling, per_msg, sent, when):
    prelude = f"MODULE, NAME, SIBLING, WHEN = {module!r}, {name!r}, {sibling!r}, {when!r}\n"
    out = out_scenario(prelude, SCENARIO, timeout=120)
    assert out["sent"] == sent and out["delivered"] == (sent == 5), out
    assert out["got"] == list(range(sent))
    assert out["calls"] >= 5 * per_msg, out
    assert out.get("first", 5) == 5, out
