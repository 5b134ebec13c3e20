"""A message between two tasks releases no reference to an object its own
thread does not own where none is needed: such a release is an atomic write
on a line that every other thread using the object writes too (enumeration
members every sender reads, the line the receiver pops). Counted by type
with a preloaded stand-in for the interpreter's shared release, around an
exchange through zeqkitrte.api in a fresh interpreter; every wait is
bounded."""
import sysconfig

import pytest

from conftest import out_scenario
from test_errortext import build_probe
from test_receiver_shortcuts_e2e import RECEIVER, SENDER, START

# (type, most releases per message): the public DontCare the dispatcher's
# match reads of the header's cluster and label; the back-log line, released
# once by its receiver (never by the sender after the push); the emblems of
# the sender and the receiver.
BOUNDS = [("EXmsgPredefinedID", 0.5), ("_ARBackLogLine", 1.5), ("_TaskEmblem", 5.0)]

SCENARIO = r"""
import ctypes, json, os, threading, time
import zeqkitrte.api as zk

probe = ctypes.CDLL(PROBE)
probe.SharedReleases.restype = ctypes.c_long
probe.SharedReleases.argtypes = [ctypes.c_char_p]
OUT = {}
N = 300
""" + SENDER + RECEIVER + START + r"""
time.sleep(0.05)
before = {n: probe.SharedReleases(n.encode()) for n, _ in BOUNDS}
s.go.set()
OUT["delivered"] = r.done.wait(60)
OUT["sent"] = s.sent if s.finished.wait(30) else None
time.sleep(0.2)
OUT["per"] = {n: (probe.SharedReleases(n.encode()) - before[n]) / N for n, _ in BOUNDS}
r.Stop(); s.Join(10.0); r.Join(10.0)
zk.StopZeqFW(); zk.JoinZeqFW()
"""


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    out = build_probe(tmp_path_factory, "sharedrelease_probe", "-O1")
    return str(out / ("sharedrelease_probe" + sysconfig.get_config_var("EXT_SUFFIX")))


def test_an_exchange_releases_no_shared_reference_it_need_not(probe, monkeypatch):
    monkeypatch.setenv("LD_PRELOAD", probe)
    out = out_scenario(f"PROBE, BOUNDS = {probe!r}, {BOUNDS!r}\n", SCENARIO, timeout=180)
    assert out["delivered"] and out["sent"] == 300, out
    over = {n: out["per"][n] for n, most in BOUNDS if out["per"][n] > most}
    assert not over, out
