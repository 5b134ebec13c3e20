"""File and TCP log sinks, the sink base under concurrent use, and the
colour text (the console sink's own cases are in test_logrd)."""
import logging
import socket
import threading
import time

import pytest

import _rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint as TE
import _rfw.fwssys.fwcore.logrd.logitem as li
import _rfw.fwssys.fwcore.logrd.rdoutlets as ro

T = li._ELRType
E = li._EColorCode
L = li._LogItem
HOST = "127.0.0.1"


def texts(sink):
    return [r._recToStr for r in sink._LogSinkBase__d]


class FakeLogger:
    """Collects the texts given to info; raises at the given call."""

    def __init__(self, raiseAt=None):
        self.lines, self.calls, self.raiseAt = [], 0, raiseAt

    def info(self, msg):
        self.calls += 1
        if self.calls == self.raiseAt:
            raise OSError("disk full")
        self.lines.append(msg)


# ================================================================== file sink

def test_file_sink_shape():
    sink = ro._FileSink(FakeLogger())
    assert issubclass(ro._FileSink, ro._LogSinkBase) and ro._FileSink.__slots__ == ("__l",)
    assert ro._TCPSink.__slots__ == ("__s", "__t") and not hasattr(sink, "__dict__")
    assert sink.capacity == 1000 and sink.isValidSink and sink.isActiveSink and not sink.isHighLightingEnabled
    with pytest.raises(TypeError):
        ro._FileSink()
    defined = {n for n, v in vars(ro).items() if isinstance(v, type) and v.__module__ == ro.__name__}
    assert defined == {"_LogSinkBase", "_ConsoleSink", "_FileSink", "_TCPSink"}


def test_file_sink_writes_plain_text_and_answers_the_last_error():
    log = FakeLogger()
    sink = ro._FileSink(pyLogger_=log)
    for text, colour, t in [("a", E.RED, T.LR_ERR), ("b", E.BLUE, T.LR_KPI), ("c", E.GREEN, T.LR_FREE)]:
        sink.AddLR(L(text, color_=colour, logType_=t))
    assert sink.Flush() is T.LR_ERR
    assert log.lines == ["a", "b", "c"] and texts(sink) == []
    assert sink._FlushLR(L("d")) is True and log.lines[-1] == "d"
    assert sink.Flush(L("e", logType_=T.LR_FTL)) is T.LR_FTL and log.lines[-1] == "e"


def test_file_sink_with_a_real_logger(tmp_path):
    path = tmp_path / "sink.log"
    logger = logging.getLogger("zeqkit-test-file-sink")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    handler = logging.FileHandler(path, encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(message)s"))
    logger.addHandler(handler)
    try:
        sink = ro._FileSink(logger)
        sink.AddLR(L("first", color_=E.RED, logType_=T.LR_ERR))
        sink.AddLR(L("zweite Zeile äö", color_=E.YELLOW, logType_=T.LR_WNG))
        assert sink.Flush() is T.LR_ERR
        handler.flush()
        assert path.read_text(encoding="utf-8") == "first\nzweite Zeile äö\n"
        sink._CleanUp()
        assert sink.isValidSink is False and logger.handlers == [handler]  # the logger is not closed
    finally:
        logger.removeHandler(handler)
        handler.close()


def test_file_sink_without_logger_keeps_the_newest_records():
    sink = ro._FileSink(None)
    assert sink.isValidSink is False and sink.isActiveSink is True
    for i in range(1001):
        sink.AddLR(L(str(i), logType_=T.LR_ERR if i == 1 else T.LR_INF))
    assert sink.Flush() is T.LR_ERR  # the first record (1) is an error, its write fails
    assert texts(sink) == [str(i) for i in range(1, 1001)]
    assert sink._FlushLR(L("x")) is False
    sink._CleanUp()  # not valid: nothing happens
    assert len(texts(sink)) == 1000
    log = FakeLogger()
    sink._FileSink__l = log
    assert sink.Flush() is T.LR_ERR and log.lines == ["1 log lines were dropped"] + [str(i) for i in range(1, 1001)]


def test_logger_error_keeps_the_record_that_raised_and_the_later_ones():
    log = FakeLogger(raiseAt=3)
    sink = ro._FileSink(log)
    for i in range(1, 6):
        sink.AddLR(L(f"r{i}"))
    with pytest.raises(OSError):
        sink.Flush()
    assert log.lines == ["r1", "r2"] and texts(sink) == ["r3", "r4", "r5"]
    sink.AddLR(L("r6"))
    assert sink.Flush() is T.LR_FREE
    assert log.lines == ["r1", "r2", "r3", "r4", "r5", "r6"] and texts(sink) == []


def test_file_sink_clean_up():
    log = FakeLogger()
    sink = ro._FileSink(log)
    sink.AddLR(L("x"))
    sink._CleanUp()
    sink.AddLR(L("y"))
    assert (sink.Flush(), sink.capacity, sink._FileSink__l, sink.isValidSink) == (T.LR_FREE, None, None, False)
    assert sink._LogSinkBase__d is None and log.lines == []


# ================================================================= colour text

@pytest.mark.parametrize("colour, add_end, expected", [
    (E.NONE, True, "abc"), (E.NONE, False, "abc"), (E.END, False, "\x1b[0mabc"),
    (E.BLUE, True, "\x1b[34mabc\x1b[0m"),
])
def test_color_text(colour, add_end, expected):
    assert ro._LogSinkBase._ColorText("abc", colour, add_end) == expected
    assert ro._FileSink._ColorText(txt_="abc", color_=colour, bAddEnd_=add_end) == expected


# ================================================================= the buffer

@pytest.mark.parametrize("cap, kept", [(3, ["2", "3", "4"]), (0, []), (None, [str(i) for i in range(5)])])
def test_capacity_behaves_as_a_deque_maxlen(cap, kept):
    sink = ro._LogSinkBase(cap)
    for i in range(5):
        sink.AddLR(L(str(i)))
    assert sink.capacity == cap and texts(sink) == kept
    assert sink._LogSinkBase__d.maxlen == cap


@pytest.mark.parametrize("cap, error", [(-1, ValueError), (2.0, TypeError), ("3", TypeError)])
def test_unusable_capacity_is_refused_as_a_deque_refuses_it(cap, error):
    with pytest.raises(error):
        ro._LogSinkBase(cap)


class Recording(ro._LogSinkBase):
    """A Python sink: records what it writes, fails at a chosen write, and can
    run a hook while writing."""
    __slots__ = ("written", "failAt", "hook")

    def __init__(self, failAt=None, hook=None, capacity=1000):
        super().__init__(capacity)
        self.written, self.failAt, self.hook = [], failAt, hook

    def _FlushLR(self, logRec_):
        assert type(logRec_) is L
        if self.hook:
            self.hook(self, logRec_)
        if self.failAt is not None and len(self.written) + 1 >= self.failAt:
            return False
        self.written.append(logRec_._recToStr)
        return True


def test_unwritten_records_go_back_in_front_of_records_added_meanwhile():
    def hook(sink, rec):
        if rec._recToStr == "a":
            sink.AddLR(L("new1"))
            sink.AddLR(L("new2"))
    sink = Recording(failAt=2, hook=hook)
    for t in "abc":
        sink.AddLR(L(t))
    sink.Flush()
    assert sink.written == ["a"] and texts(sink) == ["b", "c", "new1", "new2"]


def test_put_back_keeps_the_newest_capacity_records():
    def hook(sink, rec):
        if rec._recToStr == "a":
            for i in range(3):
                sink.AddLR(L(f"n{i}"))
    sink = Recording(failAt=2, hook=hook, capacity=4)
    for t in "abc":
        sink.AddLR(L(t))
    sink.Flush()
    assert sink.written == ["a"] and texts(sink) == ["c", "n0", "n1", "n2"]


def test_nested_flush_on_the_writing_thread_does_not_wait():
    seen = []

    def hook(sink, rec):
        if rec._recToStr == "a":
            sink.AddLR(L("late"))
            seen.append(sink.Flush())                # leaves the buffer for the next flush
            seen.append(sink.Flush(L("now", logType_=T.LR_ERR)))  # written at once
    sink = Recording(hook=hook)
    sink.AddLR(L("a"))
    sink.AddLR(L("b"))
    assert sink.Flush() is T.LR_FREE
    assert seen == [T.LR_FREE, T.LR_ERR]
    assert sink.written == ["now", "a", "b"] and texts(sink) == ["late"]


def test_flushes_of_one_sink_never_write_at_the_same_time():
    inside, overlaps = [0], []
    lock = threading.Lock()

    def hook(sink, rec):
        with lock:
            inside[0] += 1
            overlaps.append(inside[0])
        time.sleep(0.0005)
        with lock:
            inside[0] -= 1
    sink = Recording(hook=hook)
    stop = threading.Event()

    def flusher():
        while not stop.is_set():
            sink.Flush()
    fs = [threading.Thread(target=flusher) for _ in range(3)]
    [f.start() for f in fs]
    for i in range(300):
        sink.AddLR(L(str(i)))
        if i % 50 == 0:
            time.sleep(0.01)
    deadline = time.monotonic() + 30
    while texts(sink) and time.monotonic() < deadline:
        time.sleep(0.01)
    stop.set()
    [f.join(30) for f in fs]
    assert max(overlaps) == 1
    assert sink.written == [str(i) for i in range(300)]


def test_concurrent_adds_and_flushes_lose_and_double_nothing():
    log = FakeLogger()
    sink = ro._FileSink(log)
    producers, per = 4, 200  # below the capacity even if no flush ran
    stop = threading.Event()
    barrier = threading.Barrier(producers + 1)

    def produce(p):
        barrier.wait(10)
        for i in range(per):
            sink.AddLR(L(f"{p}:{i}", logType_=T.LR_ERR if i % 97 == 0 else T.LR_INF))

    def flush():
        barrier.wait(10)
        while not stop.is_set():
            sink.Flush()
    ps = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    f = threading.Thread(target=flush)
    [t.start() for t in ps + [f]]
    [t.join(60) for t in ps]
    stop.set()
    f.join(60)
    sink.Flush()
    assert sorted(log.lines) == sorted(f"{p}:{i}" for p in range(producers) for i in range(per))
    for p in range(producers):
        mine = [int(x.split(":")[1]) for x in log.lines if x.startswith(f"{p}:")]
        assert mine == list(range(per))


def test_clean_up_while_others_add_and_flush():
    log = FakeLogger()
    sink = ro._FileSink(log)
    errors = []

    def work():
        try:
            for i in range(500):
                sink.AddLR(L(str(i)))
                sink.Flush()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    ts = [threading.Thread(target=work) for _ in range(4)]
    [t.start() for t in ts]
    time.sleep(0.01)
    sink._CleanUp()
    [t.join(60) for t in ts]
    assert not errors and sink.capacity is None and sink.Flush() is T.LR_FREE


# ================================================================== TCP sink

@pytest.fixture
def peers():
    """Makes (endpoint, client socket) pairs over loopback; closes them after."""
    made = []

    def make(rcvbuf=None, sndbuf=None):
        lst = TE._TCPListenerSocket(ip_=HOST, port_=0, timeout_=5.0)
        lst._hostSocket.listen(1)
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        client.settimeout(5)
        client.connect((HOST, lst._port))
        ep = lst._Listen()
        lst._CleanUp()
        assert ep is not None and ep._isConnected
        if sndbuf:
            ep._socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
        made.append((ep, client))
        return ep, client
    yield make
    for ep, client in made:
        ep._CleanUp()
        client.close()


def read_all(client, n=None, timeout=5.0):
    """Bytes from the client until n bytes arrived, or until end of stream."""
    client.settimeout(timeout)
    buf = b""
    while n is None or len(buf) < n:
        try:
            chunk = client.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
    return buf


@pytest.mark.parametrize("terminator, text, wire", [
    (None, "abc", b"abc"), ("", "abc", b"abc"), ("\n", "abc", b"abc\n"), ("\r", "abc", b"abc\r"),
    ("\r\n", "abc", b"abc\r\n"), ("\r\n", "abc\r\n", b"abc\r\n"), ("\r\n", "abc\n", b"abc\r\n"),
    ("\r\n", "abc\r", b"abc\r\n"), ("\n", "abc\n", b"abc\n"), ("\n", "grüß €", "grüß €\n".encode()),
])
def test_tcp_line_on_the_wire(peers, terminator, text, wire):
    ep, client = peers()
    sink = ro._TCPSink(terminator_=terminator)
    sink._SetSocket(ep)
    sink.AddLR(L(text, color_=E.RED, logType_=T.LR_WNG))
    sink.AddLR(L("end", logType_=T.LR_INF))
    assert sink.Flush() is T.LR_FREE
    end = ("end" + (terminator or "")).encode()
    assert read_all(client, len(wire) + len(end)) == wire + end
    assert sink.isActiveSink is True


def test_tcp_sink_addresses_and_replacement(peers):
    sink = ro._TCPSink("\n")
    assert (sink.isActiveSink, sink._ip, sink._port, sink._peerIP, sink._peerPort) == (False, None, None, None, None)
    ep1, c1 = peers()
    sink._SetSocket(ep1)
    assert sink._TCPSink__s is ep1 and sink._TCPSink__t == "\n"
    assert (sink._ip, sink._port) == (ep1._ip, ep1._port) and sink._peerPort == c1.getsockname()[1]
    assert sink._peerIP == HOST
    ep2, c2 = peers()
    sink._SetSocket(ep2)
    assert read_all(c1) == b"" and ep1._socket is None  # the old peer sees end of stream
    sink.Flush(L("to two"))
    assert read_all(c2, 7) == b"to two\n"
    sink._SetSocket(None)
    assert sink.isActiveSink is False and sink._peerIP is None
    assert read_all(c2) == b""


def test_tcp_sink_clean_up_closes_the_peer(peers):
    ep, client = peers()
    sink = ro._TCPSink("\n")
    sink._SetSocket(ep)
    sink.AddLR(L("kept?"))
    sink._CleanUp()
    assert read_all(client) == b""
    assert (sink._TCPSink__s, sink._TCPSink__t, sink.capacity, sink.isActiveSink) == (None, None, None, False)
    sink._CleanUp()


class FakeEndpoint:
    """An endpoint whose peer breaks at the given send."""

    def __init__(self, breakAt=None):
        self.sent, self.breakAt, self.connected, self.closed, self.cleaned = [], breakAt, True, 0, 0
        self._socket = None
        self._ip, self._port, self._peerIP, self._peerPort = "127.0.0.1", 1, "127.0.0.1", 2

    @property
    def _isConnected(self):
        return self.connected

    def _Send(self, msg_, terminator_=None):
        if self.breakAt is not None and len(self.sent) + 1 >= self.breakAt:
            self.connected = False
            return False
        self.sent.append(msg_ + (terminator_ or ""))
        return True

    def _Close(self, bShutdown_=True):
        self.closed += 1

    def _CleanUp(self):
        self.cleaned += 1


def test_peer_breaking_at_the_third_of_five_records():
    sink = ro._TCPSink("\n")
    ep = FakeEndpoint(breakAt=3)
    sink._SetSocket(ep)
    types = [T.LR_INF, T.LR_WNG, T.LR_ERR, T.LR_FTL, T.LR_INF]
    for i, t in enumerate(types, 1):
        sink.AddLR(L(f"r{i}", logType_=t))
    assert sink.Flush() is T.LR_ERR  # the type of the failed record counts
    assert ep.sent == ["r1\n", "r2\n"] and ep.closed == 1 and ep.cleaned == 0
    assert sink.isActiveSink is False and sink._TCPSink__s is None and sink._ip is None and sink._peerPort is None
    assert texts(sink) == ["r3", "r4", "r5"]
    nxt = FakeEndpoint()
    sink._SetSocket(nxt)
    assert sink.Flush() is T.LR_FTL and nxt.sent == ["r3\n", "r4\n", "r5\n"] and texts(sink) == []
    # A single record is not buffered when it cannot be written.
    sink._SetSocket(None)
    assert sink.Flush(L("lost", logType_=T.LR_ERR)) is T.LR_ERR and texts(sink) == []
    assert nxt.cleaned == 1


class BreakingEndpoint(FakeEndpoint):
    """An endpoint whose own clean-up fails."""

    def _CleanUp(self):
        super()._CleanUp()
        raise OSError("endpoint clean-up failed")


@pytest.mark.parametrize("bad", ["junk", 42, "raw socket", FakeLogger])
def test_tcp_sink_takes_only_an_endpoint_and_always_cleans_up(peers, bad):
    ep, client = peers()
    sink = ro._TCPSink("\n")
    sink._SetSocket(ep)
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        bad = raw if bad == "raw socket" else bad() if isinstance(bad, type) else bad
        with pytest.raises(TypeError, match="TCP endpoint"):
            sink._SetSocket(bad)
        with pytest.raises(TypeError, match="TCP endpoint"):
            sink._TCPSink__s = bad
    finally:
        raw.close()
    # The sink goes on with the endpoint it held.
    assert sink._TCPSink__s is ep and sink.isActiveSink is True and sink._peerIP == HOST
    sink.AddLR(L("still"))
    assert sink.Flush() is T.LR_FREE and read_all(client, 6) == b"still\n"
    # Its clean-up finishes even when the endpoint's own fails; the failure is
    # reported after the sink is clean.
    broken = BreakingEndpoint()
    sink._SetSocket(broken)
    sink.AddLR(L("dropped"))
    with pytest.raises(OSError, match="endpoint clean-up failed"):
        sink._CleanUp()
    assert broken.cleaned == 1
    assert (sink._TCPSink__s, sink.capacity, sink.isActiveSink, sink._peerIP) == (None, None, False, None)
    assert sink.Flush() is T.LR_FREE
    sink._CleanUp()


def test_inactive_sink_keeps_the_newest_records_and_sends_them_oldest_first(peers):
    sink = ro._TCPSink("\n")
    for i in range(1, 1006):
        sink.AddLR(L(str(i)))
    assert sink.Flush() is T.LR_FREE
    assert texts(sink) == [str(i) for i in range(6, 1006)]
    sink.Flush([L(str(i)) for i in range(1500)])
    assert texts(sink) == [str(i) for i in range(500, 1500)]
    ep, client = peers()
    sink._SetSocket(ep)
    assert sink.Flush() is T.LR_FREE
    # told first: the 5 records the bound dropped, then the 500 the list's replacement dropped
    wire = ("505 log lines were dropped\n" + "".join(f"{i}\n" for i in range(500, 1500))).encode()
    assert read_all(client, len(wire)) == wire and texts(sink) == []


def test_an_empty_line_without_terminator_keeps_the_peer(peers):
    ep, client = peers()
    sink = ro._TCPSink()
    sink._SetSocket(ep)
    for t in ["", "x", "", "y"]:
        sink.AddLR(L(t))
    assert sink.Flush() is T.LR_FREE
    assert sink.isActiveSink is True and texts(sink) == []
    assert read_all(client, 2) == b"xy"
    assert sink._FlushLR(L("")) is True and sink.isActiveSink is True


def test_a_peer_that_stops_reading_is_dropped_within_the_budget(peers):
    ep, stalled = peers(rcvbuf=4096, sndbuf=4096)
    sink = ro._TCPSink("\n")
    sink._SetSocket(ep)
    lines = [f"{i:04d}" + "x" * 65530 for i in range(40)]
    for text in lines:
        sink.AddLR(L(text))
    t0 = time.monotonic()
    assert sink.Flush() is T.LR_FREE
    took = time.monotonic() - t0
    assert took < 3.0, took  # flush budget 0.5 s, with a generous margin
    assert sink.isActiveSink is False
    left = texts(sink)
    assert left and left == lines[len(lines) - len(left):]
    written = len(lines) - len(left)
    got = read_all(stalled)
    whole = b"".join((t + "\n").encode() for t in lines[:written])
    assert got.startswith(whole) and len(got) - len(whole) < 65536 + 1
    # The next peer gets everything from the failed record on.
    ep2, reader = peers()
    sink._SetSocket(ep2)
    received = []
    t = threading.Thread(target=lambda: received.append(
        read_all(reader, sum(len(x) + 1 for x in left), timeout=30)))
    t.start()
    deadline = time.monotonic() + 60
    while texts(sink) and time.monotonic() < deadline:
        sink.Flush()
    t.join(60)
    assert texts(sink) == []
    assert received == [b"".join((x + "\n").encode() for x in left)]


def test_python_subclasses_of_the_sinks_use_their_own_members():
    class Quiet(ro._TCPSink):
        __slots__ = ()

        @property
        def isActiveSink(self):
            return False
    q = Quiet("\n")
    ep = FakeEndpoint()
    q._SetSocket(ep)
    q.AddLR(L("held"))
    assert q.Flush() is T.LR_FREE and ep.sent == [] and texts(q) == ["held"]

    class Upper(ro._FileSink):
        __slots__ = ()

        def _FlushLR(self, logRec_):
            return super()._FlushLR(L(logRec_._recToStr.upper()))
    log = FakeLogger()
    u = Upper(log)
    u.AddLR(L("abc"))
    u.Flush([L("def")])
    u.Flush()
    assert log.lines == ["DEF", "ABC"]
