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
# lifecycle's access lock, which the sender's copy of the published connector
# reads unheld without a count (1 per message with one); the user-task
# connections, whose send reads the sender's and the receiver's mirrors
# answer in place (4 per message with those two counts, 2 without; 3 where
# one of the two reads falls back every time, which the bound 2.5 refuses);
# the receiver's task and API guide, which its own steps read without a count
# while its run holds them: the sender's push still counts the task once
# (1.0 per message). Where each read of a step counted them, the task
# measured 1.2 to 2.5 per message as a rule (-1 to 13 at the extremes: the
# difference of two exchanges) and the guide 1.2 to 3.4, with either cycle;
# the byte form the sender makes for the receiver, released by the sender once
# (after the push) and by the receiver's read and clean-up of the line; the
# receiving runnable, which the sender's check of it needs no count of (the
# receiver's own thread releases none per message: any release is the
# sender's).
OWN_RUN = [("_CoreTask", None, 1.4), ("_ARblApiGuide", None, 0.5)]
BOUNDS = [("EXmsgPredefinedID", None, 0.5), ("_ARBackLogLine", 0.9, 1.5), ("_TaskEmblem", None, 4.5),
          ("zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.lockresb._NativeRLock", None, 0.5),
          ("_ClientTaskConn", None, 2.5), ("bytes", None, 3.5),
          ("_ClientTaskRbl", None, 0.5)] + OWN_RUN
# (cycle length in ms, bounds): the receiver's own reads also with a short
# cycle, where a message mostly finds the receiver waiting for it.
CASES = [(1000, BOUNDS), (1, OWN_RUN)]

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
    c = _cfg(alias, xq); c.runPhaseFrequencyMS = CYCLE_MS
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


@pytest.mark.parametrize("cycle_ms, bounds", CASES)
def test_an_exchange_releases_no_shared_reference_it_need_not(probe, monkeypatch, cycle_ms, bounds):
    monkeypatch.setenv("LD_PRELOAD", probe)
    out = out_scenario(f"PROBE, BOUNDS, CYCLE_MS = {probe!r}, {bounds!r}, {cycle_ms}\n", SCENARIO, timeout=180)
    assert out["delivered"] == [True, True] and out["sent"] == [300, 600], out
    over = {
        n: out["per"][n] for n, least, most in bounds
        if out["per"][n] > most or (least is not None and out["per"][n] < least)
    }
    assert not over, (over, out)
