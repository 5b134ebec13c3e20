"""A message between two tasks releases no reference to an object its own
thread does not own where none is needed: such a release is an atomic write
on a line that every other thread using the object writes too (enumeration
members every sender reads, the line the receiver pops). Counted by type
with a preloaded stand-in for the interpreter's shared release, around a
pair of exchanges through zeqkitrte.api in a fresh interpreter; every wait is
bounded."""
import sysconfig

import pytest

from conftest import out_scenario
from test_errortext import build_probe
from test_receiver_shortcuts_e2e import RECEIVER, SENDER

# (type, fewest and most releases per message, None: no floor): the public
# DontCare the dispatcher's match reads of the header's cluster and label; the
# back-log line, released once by its receiver (never by the sender after the
# push; its floor shows that the probe counts at all); the emblems of the
# sender and the receiver (4 per message where none is needed, 5 else); the
# receiving runnable, which the sender's check of it needs no count of (the
# receiver's own thread releases none per message: any release is the
# sender's).
BOUNDS = [("EXmsgPredefinedID", None, 0.5), ("_ARBackLogLine", 0.9, 1.5), ("_TaskEmblem", None, 4.5),
          ("_ClientTaskRbl", None, 0.5)]

SCENARIO = r"""
import ctypes, json, os, threading, time
import zeqkitrte.api as zk

probe = ctypes.CDLL(PROBE)
probe.SharedReleases.restype = ctypes.c_long
probe.SharedReleases.argtypes = [ctypes.c_char_p]
OUT = {"delivered": [], "sent": []}
""" + SENDER + RECEIVER + r"""
# Idle cycles release emblems too: a long cycle keeps them few, and the
# difference of two exchanges (N and 2N messages) drops those and the
# exchange's fixed cost.
_cfg = cfg
def cfg(alias, xq):
    c = _cfg(alias, xq); c.runPhaseFrequencyMS = 1000
    return c
zk.StartZeqFW()
def exchange():
    r = R(); s = S(r)
    r.Start(); s.Start()
    end = time.monotonic() + 30
    while not (r.isRunning and s.isRunning) and time.monotonic() < end: time.sleep(0.01)
    time.sleep(0.05)
    before = {n: probe.SharedReleases(n.encode()) for n, _, _ in BOUNDS}
    s.go.set()
    OUT["delivered"].append(r.done.wait(60))
    OUT["sent"].append(s.sent if s.finished.wait(30) else None)
    time.sleep(0.2)
    counts = {n: probe.SharedReleases(n.encode()) - before[n] for n, _, _ in BOUNDS}
    r.Stop(); s.Join(10.0); r.Join(10.0)
    return counts
N = 300
once = exchange()
N = 600
twice = exchange()
OUT["per"] = {n: (twice[n] - once[n]) / 300 for n, _, _ in BOUNDS}
zk.StopZeqFW(); zk.JoinZeqFW()
"""


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    out = build_probe(tmp_path_factory, "sharedrelease_probe", "-O1")
    return str(out / ("sharedrelease_probe" + sysconfig.get_config_var("EXT_SUFFIX")))


def test_an_exchange_releases_no_shared_reference_it_need_not(probe, monkeypatch):
    monkeypatch.setenv("LD_PRELOAD", probe)
    out = out_scenario(f"PROBE, BOUNDS = {probe!r}, {BOUNDS!r}\n", SCENARIO, timeout=180)
    assert out["delivered"] == [True, True] and out["sent"] == [300, 600], out
    over = {
        n: out["per"][n] for n, least, most in BOUNDS
        if out["per"][n] > most or (least is not None and out["per"][n] < least)
    }
    assert not over, (over, out)
