"""A reference that several threads read and replace at once (the state
record's subsequent-exception and first-fatal-log references): every read
hands out an intact object that was stored, every replaced object is
released exactly once and only after its last reader let go, and the
object stored last stays. Readers and writers run on several threads for a
bounded time."""
import gc
import sys
import threading
import time
import weakref

import pytest

from _rfw.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig as C
from _rfw.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy as P
from _rfw.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl as O
from _rfw.fwssys.fwcore.logging import logadmindata as lad

PASS = 23
SECONDS = 1.5   # the hammering runs this long
BOUND = 60.0    # every join ends by then


class Item:
    __slots__ = ("writer", "seq", "check", "__weakref__")

    def __init__(self, writer, seq):
        self.writer, self.seq, self.check = writer, seq, writer * 1_000_003 + seq

    def CleanUp(self):    # the record cleans up what it still holds
        pass


@pytest.fixture
def data():
    pol = P(PASS)
    opts = O(PASS, pol, None)
    cfg = C(PASS, pol, opts)
    d = lad._LogAdminData(cfg)
    assert d.isValid
    yield d
    d.CleanUp()
    for x in (cfg, opts, pol):
        x.CleanUpByOwnerRequest(PASS)


@pytest.mark.parametrize("member", ["subSeqXcp", "firstFatalLog"])
@pytest.mark.parametrize("readers,writers", [(6, 2), (2, 6), (4, 4)])
def test_reads_beside_replacements(data, member, readers, writers):
    stop = threading.Event()
    released = []                   # (writer, seq) of every object let go (appends are atomic)
    stored = [0] * writers          # objects stored per writer
    reads = [0] * readers
    bad = []

    def gone(key):
        released.append(key)

    def write(w):
        seq = 0
        while not stop.is_set():
            it = Item(w, seq)
            weakref.finalize(it, gone, (w, seq))
            setattr(data, member, it)
            del it
            seq += 1
        stored[w] = seq

    def read(r):
        n = 0
        while not stop.is_set():
            x = getattr(data, member)
            if x is not None:
                if type(x) is not Item or x.check != x.writer * 1_000_003 + x.seq:
                    bad.append(repr(x))
                    return
                n += 1
        reads[r] = n

    ts = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    ts += [threading.Thread(target=read, args=(r,)) for r in range(readers)]
    for t in ts:
        t.start()
    time.sleep(SECONDS)
    stop.set()
    end = time.monotonic() + BOUND
    for t in ts:
        t.join(max(0.0, end - time.monotonic()))
    assert not any(t.is_alive() for t in ts)
    assert not bad
    assert all(reads) and all(stored)
    last = getattr(data, member)
    assert type(last) is Item
    setattr(data, member, None)
    del last
    gc.collect()
    # Every object stored was let go exactly once, the last one too once
    # it was replaced.
    assert len(released) == len(set(released)) == sum(stored)
    assert set(released) == {(w, s) for w in range(writers) for s in range(stored[w])}


def test_gil_stays_off():
    assert not sys._is_gil_enabled()


HELD_READ = """
import sys, threading, time, weakref
sys.path.insert(0, PROBE)
import heldread_probe as m


class Owner:
    __slots__ = ("v",)


class Value:
    pass


m.bind(Owner, "v")
o = Owner()
m.set(o, Value())
FREED = []
w = weakref.ref(o.v, lambda _: FREED.append(m.inside()))  # freed while a read still reads o?
HELD = []
reader = threading.Thread(target=lambda: HELD.append(m.read(o)))
reader.start()
t0 = time.monotonic()
while not m.inside() and time.monotonic() - t0 < 30:
    time.sleep(0.001)
assert m.inside()
writer = threading.Thread(target=m.set, args=(o, Value()))
writer.start()
writer.join(0.3)
during = [writer.is_alive(), list(FREED)]
m.release()
reader.join(30)
writer.join(30)
print([during, reader.is_alive() or writer.is_alive(), FREED, HELD, w() is None])
"""


def test_a_held_read_keeps_the_slot_value_until_it_ends(tmp_path_factory):
    # A write of a slot of an object that a reader has announced waits for
    # the read to end before it gives the old value back: the old value is
    # freed only then (never while the reader may still load it).
    from conftest import run_py
    from test_errortext import build_probe
    probe = build_probe(tmp_path_factory, "heldread_probe", "-O1")
    r = run_py(f"PROBE = {str(probe)!r}\n" + HELD_READ, timeout=90)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert r.stdout.split("\n")[-2] == str([[True, []], False, [False], [True], True])
