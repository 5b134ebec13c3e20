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
