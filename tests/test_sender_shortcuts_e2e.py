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
def replace():
    mod = importlib.import_module(MODULE)
    orig = getattr(mod, NAME)
    def replaced(*a, _o=orig, **k):
        calls[0] += 1
        return _o(*a, **k)
    setattr(mod, NAME, replaced)

N = 5
""" + SENDER + RECEIVER + r"""
if WHEN == "before the start":
    replace()
""" + START + r"""
if WHEN == "once running":
    replace()
calls[0] = 0
s.go.set()
OUT["delivered"] = r.done.wait(30)
OUT["got"] = sorted(r.got)
OUT["sent"] = s.sent if s.finished.wait(30) else None
OUT["calls"] = calls[0]
r.Stop(); s.Join(10); r.Join(10)
zk.StopZeqFW(); zk.JoinZeqFW()
"""

# (module, function, calls at least per message); the sender has no
# external queue.
REPLACED = [
    # the request's check, then the core thread's before the dispatch
    ("_rfw.fwssys.assys.svcsshare", "_IsSenderExternalQueueSupportMandatory", 2),
    # the core thread's messaging gate (it answers False while messaging is on)
    ("_rfw.fwssys.assys.svcsshare", "_WarnOnDisabledSubsysMsg", 1),
]
# Replaced before the start (the modules that ask it load later, one of
# them with the first message) or once the tasks run.
WHEN = ["before the start", "once running"]


@pytest.mark.parametrize("when", WHEN)
@pytest.mark.parametrize("module,name,per_msg", REPLACED, ids=[n for _, n, _ in REPLACED])
def test_a_function_replaced_on_its_module_is_called_for_every_message(module, name, per_msg, when):
    prelude = f"MODULE, NAME, WHEN = {module!r}, {name!r}, {when!r}\n"
    out = out_scenario(prelude, SCENARIO, timeout=120)
    assert out["sent"] == 5 and out["delivered"], out
    assert out["got"] == [0, 1, 2, 3, 4]
    assert out["calls"] >= 5 * per_msg, out
