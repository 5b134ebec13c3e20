"""TCP endpoints (tcpendpoint): host socket, listener, connected endpoint.
Every socket here is bound to the loopback address."""
import ipaddress
import socket
import threading
import time

import pytest

import _rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint as TE
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI

HOST = "127.0.0.1"
CRLF, CR, LF = "\r\n", "\r", "\n"
Listener = TE._TCPListenerSocket


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def connect_async(lst, out):
    """Connects a client to the listener on a thread; the socket lands in
    out. The listener listens first, so the peer is not refused before the
    listener's own _Listen runs."""
    lst._hostSocket.listen(1)

    def run():
        c = socket.create_connection((HOST, lst._port), timeout=5)
        out.append(c)
    t = threading.Thread(target=run)
    t.start()
    return t


@pytest.fixture
def pair():
    """A connected endpoint (from _Listen) and the client socket of its peer."""
    lst = Listener(ip_=HOST, port_=0, timeout_=5.0)
    clients = []
    t = connect_async(lst, clients)
    ep = lst._Listen()
    t.join(5)
    lst._CleanUp()
    assert ep is not None and clients
    client = clients[0]
    client.settimeout(5)
    yield ep, client
    ep._CleanUp()
    client.close()


def received(client, marker_ep):
    """Everything the client receives up to the marker END."""
    assert marker_ep._Send("END")
    buf = b""
    while not buf.endswith(b"END"):
        chunk = client.recv(4096)
        assert chunk
        buf += chunk
    return buf[:-3]


# --------------------------------------------------------- invalid endpoint

def test_endpoint_from_something_that_is_no_socket():
    ep = TE._TCPEndpoint("not a socket", TE._IpAddress(HOST, 1))
    flags = [ep._isValid, ep._isConnected, ep._isBlocking, ep._isNonBlocking, ep._isInfiniteBlocking,
             ep._isTimeoutBlocking, ep._isHostSocket, ep._isListenerSocket]
    assert flags == [False] * 8
    assert [ep._ip, ep._port, ep._peerIP, ep._peerPort, ep._timeout, ep._socket] == [None] * 6
    assert ep._Send("abc") is False and str(ep) == "" and ep._ToString() == ""
    ep._Close()
    ep._CleanUp()
    assert ep._isValid is False


@pytest.mark.parametrize("family,kind", [(socket.AF_UNIX, socket.SOCK_STREAM), (socket.AF_INET, socket.SOCK_DGRAM)],
                         ids=["unix", "datagram"])
def test_endpoint_refuses_a_socket_that_is_no_ipv4_stream_socket(family, kind):
    with socket.socket(family, kind) as s:
        with pytest.raises(ValueError, match="IPv4 stream socket"):
            TE._TCPEndpoint(s, TE._IpAddress(HOST, 1))
        assert s.fileno() != -1  # the caller's socket is left as it was


# ------------------------------------------------------------ host sockets

@pytest.mark.parametrize("ip,port,kind", [
    ("localhost", 0, ipaddress.AddressValueError),
    ("127.0.0", 0, ValueError),
    (HOST, 70000, OverflowError),
    (HOST, "80", TypeError),
])
def test_host_socket_failures_are_collected(ip, port, kind):
    errs = []
    h = TE._TCPHostSocket(ip, port, xenvl_=errs)
    assert not h._isValid and h._ip is None and len(errs) == 1 and isinstance(errs[0], kind)
    silent = TE._TCPHostSocket(ip, port)
    assert not silent._isValid


def test_host_socket_binds_and_reports():
    h = TE._TCPHostSocket(HOST, 0)
    assert h._isValid and h._isHostSocket and not h._isListenerSocket and not h._isConnected
    assert h._ip == HOST and h._port > 0 and h._hostSocket is h._socket
    assert h._peerIP is None and h._peerPort is None and str(h) == ""
    h._Close()
    assert h._isValid
    h._CleanUp()
    assert not h._isValid and h._socket is None


@pytest.mark.parametrize("timeout,blocking,nonblocking,infinite,timed", [
    (None, True, False, True, False),
    (0.05, True, False, False, True),
    (0.0, False, True, False, False),
])
def test_blocking_queries(timeout, blocking, nonblocking, infinite, timed):
    lst = Listener(HOST, 0, timeout_=timeout)
    try:
        got = (lst._isBlocking, lst._isNonBlocking, lst._isInfiniteBlocking, lst._isTimeoutBlocking)
        assert got == (blocking, nonblocking, infinite, timed)
        assert all(isinstance(x, bool) for x in got) and lst._timeout == timeout
        assert lst._isHostSocket and lst._isListenerSocket
    finally:
        lst._CleanUp()


# ---------------------------------------------------------------- listener

@pytest.mark.parametrize("port,shown", [("8080", "8080"), (8080.0, "8080.0"), (65536, "65536"), (0, "0"),
                                        (-1, "-1"), (None, "None")])
def test_listener_parameter_check_refuses_bad_ports(port, shown):
    r = Listener._CheckListenerParams(ip_=HOST, port_=port, timeout_=Listener._DEFAULT_LISTENER_TIMEOUT)
    assert type(r) is ValueError
    assert str(r) == "Invalid port number " + shown + ", expecting positive integer number <= 65535."


@pytest.mark.parametrize("port", [1, 65535, True])
def test_listener_parameter_check_passes_good_ports(port):
    r = Listener._CheckListenerParams(ip_=HOST, port_=port)
    assert r is None or not str(r).startswith("Invalid port number")


def test_listener_parameter_check_on_free_and_taken_ports():
    port = free_port()
    assert Listener._CheckListenerParams(ip_=HOST, port_=port, timeout_=0.05) is None
    with socket.socket() as s:  # the port is free again afterwards
        s.bind((HOST, port))
        s.listen(1)
        r = Listener._CheckListenerParams(ip_=HOST, port_=port)
        assert isinstance(r, OSError)
    assert isinstance(Listener._CheckListenerParams(ip_="localhost", port_=port), ValueError)


def test_listen_times_out_then_accepts():
    lst = Listener(ip_=HOST, port_=0, timeout_=Listener._DEFAULT_LISTENER_TIMEOUT)
    t0 = time.monotonic()
    assert lst._Listen() is None
    assert time.monotonic() - t0 < 5 and lst._isValid
    lst._hostSocket.settimeout(5)
    clients = []
    t = connect_async(lst, clients)
    ep = lst._Listen(backlog_=2)
    t.join(5)
    try:
        assert ep is not None and ep._isValid and ep._isConnected
        assert not ep._isHostSocket and not ep._isListenerSocket
        assert ep._peerIP == HOST and ep._peerPort == clients[0].getsockname()[1]
        assert ep._ip == HOST and ep._port == lst._port
        # A connection without a time-out of its own gets the send time-out.
        assert ep._timeout == TE._TCPEndpoint._DEFAULT_SEND_TIMEOUT and ep._isTimeoutBlocking
    finally:
        if ep is not None:
            ep._CleanUp()
        clients[0].close()
        lst._CleanUp()
    assert not lst._isValid and lst._ip is None and lst._Listen() is None


# ----------------------------------------------------------------- sending

@pytest.mark.parametrize("msg,term,wire,ok", [
    ("abc", None, b"abc", True),
    ("", None, b"", False),
    ("abc\n", CRLF, b"abc\r\n", True),
    ("abc\r", CRLF, b"abc\r\n", True),
    ("abc\r\n", CRLF, b"abc\r\n", True),
    ("", CRLF, b"\r\n", True),
    ("abc\n\n", CRLF, b"abc\n\r\n", True),
    ("abc\r", LF, b"abc\r\n", True),
    ("abc\n", LF, b"abc\n", True),
    ("abc", CR, b"abc\r", True),
    ("abc", "", b"abc", True),
    ("abc", DI.eInject, b"abc", True),
    ("z\u00df\u20ac", LF, "z\u00df\u20ac\n".encode(), True),
    (b"abc", None, b"", False),
    ("a\ud800", LF, b"", False),
])
def test_line_exchange(pair, msg, term, wire, ok):
    ep, client = pair
    assert ep._Send(msg, terminator_=term) is ok
    assert received(client, ep) == wire


def test_many_lines_arrive_whole_and_in_order(pair):
    ep, client = pair
    lines = [f"line {i} " + "x" * (i % 500) for i in range(300)]
    for line in lines:
        assert ep._Send(line, CRLF)
    data = received(client, ep)
    assert data.decode().split("\r\n") == lines + [""]


def test_close_ends_the_connected_state(pair):
    ep, client = pair
    ep._Close()
    assert ep._isValid and not ep._isConnected and ep._Send("abc") is False
    ep._Close()
    ep._CleanUp()
    assert not ep._isValid and client.recv(10) == b""


def test_close_without_shutdown(pair):
    ep, client = pair
    ep._Close(bShutdown_=False)
    assert not ep._isConnected and client.recv(10) == b""


def test_broken_connection(pair):
    ep, client = pair
    client.close()
    results = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        results.append(ep._Send("x" * 1000, LF))
        if not results[-1]:
            break
        time.sleep(0.01)
    assert results[-1] is False


def test_a_peer_that_stops_reading_cannot_block_the_sender(monkeypatch):
    monkeypatch.setattr(TE._TCPEndpoint, "_DEFAULT_SEND_TIMEOUT", 0.3)
    lst = Listener(ip_=HOST, port_=0, timeout_=5.0)
    clients = []
    t = connect_async(lst, clients)
    ep = lst._Listen()
    t.join(5)
    lst._CleanUp()
    try:
        assert ep._timeout == 0.3
        line = "y" * 65536
        t0 = time.monotonic()
        sent = 0
        while sent < 2000 and ep._Send(line, LF):
            sent += 1
        assert sent < 2000 and time.monotonic() - t0 < 30
    finally:
        ep._CleanUp()
        clients[0].close()
