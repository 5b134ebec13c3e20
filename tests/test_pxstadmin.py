"""The child-process token: the header and the size guide, the token
manager's size check, creation and opening, the child's write and the
parent's checked read and removal, across real child processes; and the
safety of the exchange: unguessable owner-only blocks, a header parsed
without the unpickler, payload stored before header, a child that never
removes its parent's block."""
import datetime
import multiprocessing
import os
import pathlib
import pickle
import re
import subprocess
import sys
import threading
import types

import pytest

import pxs_child
from conftest import PKG_DIR, run_scenario
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
from _rfw.fwssys.fwmp.pxs import pxstadmin
from _rfw.fwssys.fwmp.pxs.pxsconsts import _EPxsTXErrorID as E
from _rfw.fwssys.fwmp.pxs.pxsfaults import _PxsException, _PxsPSException, _PxsTSException
from _rfw.fwssys.fwmp.pxs.pxstadmin import _FwPxsToken, _FwPxsTokenMgr, _PxsTokenGuide, _PxsTokenHeader
from _rfw.fwssys.fwmp.pxs.pxsxchgdata import _ChildProcExitData
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

MODULE = "zeqkitrte._vexa._rfw.fwssys.fwmp.pxs.pxstadmin"
SHM = pathlib.Path("/dev/shm")
CHILD = pathlib.Path(pxs_child.__file__)
WAIT = 60  # seconds a child process may take


def text(name, *args):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, name)).format(*args)


def prefixed(name, *args):
    return text("eLogMsg_PxsException_TID_009", os.getpid()) + text(name, *args)


@pytest.fixture(scope="module")
def guide():
    """The class-wide guide of this process (tracking on)."""
    if _PxsTokenGuide._mstr is None:
        assert _FwPxsTokenMgr._DepInjection(_EDepInjCmd.eInject) is True
    g = _PxsTokenGuide._mstr
    assert g._isTrackingProcessXcp
    return g


@pytest.fixture
def tokens(guide):
    """Creates tokens for a test and removes what is left of them afterwards."""
    made = []

    def make(maxSDSize_=None, size=None):
        if size is None:
            t = _FwPxsTokenMgr.CreateToken(2001, maxSDSize_)
        else:
            t = _FwPxsToken(name=f"pxstest_{os.getpid()}_{len(made)}_{os.urandom(4).hex()}", create=True, size=size)
            t.buf[:guide._headerSize] = guide._initialPayload
        made.append(t)
        return t
    yield make
    for t in made:
        t._CloseUnlink()


def attach(token):
    """A second attachment of the same block, as the child has it."""
    return _FwPxsTokenMgr.OpenToken(token._tokenName)


def record(data=None, code=0, err=E.eSuccess):
    r = _ChildProcExitData()
    r.exitCode, r.exitData, r.errorID = code, data, err
    return r


def exists(token):
    return (SHM / token._tokenName).exists()


# ------------------------------------------------------- header and guide

def test_header_pickles_to_one_length_over_the_whole_range():
    hdr = _PxsTokenHeader(2**31)
    assert type(hdr).__slots__ == ("_sz",) and type(hdr).__module__ == MODULE
    h = len(pickle.dumps(hdr))
    for sz in (2**31 + 1, 2**31 + 512 + 2146435072, 2**32 - 1):
        assert len(pickle.dumps(_PxsTokenHeader(sz))) == h
    for sz in (0, 1, 2**31 - 1):
        assert len(pickle.dumps(_PxsTokenHeader(sz))) < h
    back = pickle.loads(pickle.dumps(_PxsTokenHeader(2**31 + 7)))
    assert type(back) is _PxsTokenHeader and back._sz == 2**31 + 7
    assert type(hdr).__reduce_ex__(hdr, 5)[2] == (None, {"_sz": 2**31})


def test_guide_registration_and_sizes_in_a_fresh_interpreter():
    run_scenario("""
from _rfw.fwssys.fwmp.pxs.pxstadmin import _PxsTokenGuide as G, _FwPxsToken
from _rfw.fwssys.fwmp.pxs.pxsfaults import _PxsPSException
import pickle
""", """
    assert G._mstr is None and _FwPxsToken._GetTokenGuide() is None
    g = G()
    assert G._mstr is g and _FwPxsToken._GetTokenGuide() is g
    try:
        G(bXcpTrackingDisabled_=True)
        raise AssertionError("second guide accepted")
    except _PxsPSException as x:
        assert (x.message, x.code, x.args) == (None, None, ("_PxsPSException",))
    assert G._mstr is g
    g.__init__(True, True)   # a repeated construction changes nothing
    assert g._isTrackingProcessXcp
    off = G(bXcpTrackingDisabled_=1, bForce_="yes")
    assert G._mstr is g
    H = len(pickle.dumps(__import__("_rfw.fwssys.fwmp.pxs.pxstadmin", fromlist=["x"])._PxsTokenHeader(2**31)))
    assert g._initialPayload == off._initialPayload and g._headerSize == H
    assert g._processFailurePayload == pickle.dumps(None) and g._minProcessSDataSize == 4
    assert (g._headerOffset, g._maxProcessSDataSize, g._defaultProcessSDataSize) == (2**31, 2146435072, 10240)
    assert (g._maxXcpPayloadSize, g._isTrackingProcessXcp) == (9728, True)
    assert (off._maxXcpPayloadSize, off._isTrackingProcessXcp) == (0, False)
    assert (g._minTokenPldSize, g._maxTokenPldSize) == (H + 4, H + 512 + 2146435072)
    assert [g._GetProcessPayloadSize(), g._GetProcessPayloadSize(100), g._GetProcessPayloadSize(maxSDSize_=20000)] == \\
        [H + 10752, H + 10240, H + 20512]
    assert [off._GetProcessPayloadSize(100), off._GetProcessPayloadSize(0)] == [H + 612, H + 512]
    try:
        g._GetProcessPayloadSize("12")
        raise AssertionError("no error")
    except TypeError:
        pass
""")


@pytest.mark.parametrize("value, expected", [
    ("10240", 10240), (0, 10240), (-5, 10240), (2.5, 10240), (2, 4), (True, 4), (5000, 5000),
    (2147483648, 2146435072),
])
def test_default_supplied_data_size_rule(monkeypatch, value, expected):
    monkeypatch.setattr(pxstadmin, "EXmpPredefinedID", types.SimpleNamespace(DefaultSuppliedDataMaxSize=value))
    assert _PxsTokenGuide(bForce_=True)._defaultProcessSDataSize == expected


def test_unreadable_front_end_value_fails_the_guide(monkeypatch):
    monkeypatch.setattr(pxstadmin, "EXmpPredefinedID", types.SimpleNamespace())
    with pytest.raises(AttributeError):
        _PxsTokenGuide(bForce_=True)


# --------------------------------------------------------- token manager

def test_injection_answers_in_a_fresh_interpreter():
    run_scenario("""
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as C
from _rfw.fwssys.fwmp.pxs.pxstadmin import _PxsTokenGuide as G, _FwPxsTokenMgr as M
from _rfw.fwssys.fwmp.pxs.pxsfaults import _PxsException as X
""", """
    try:
        M.IsXcpTrackingDisabled()
        raise AssertionError("no guide, yet an answer")
    except AttributeError:
        pass
    assert M._DepInjection(C.eDeInject) is True and G._mstr is None
    assert M._DepInjection(C.eInject, bXcpTrackingDisabled_=True) is True
    g = G._mstr
    assert g is not None and M.IsXcpTrackingDisabled() is False
    assert X._PxsException__MAX_XPS is None      # tracking off: the budget stays unset
    assert M._DepInjection(C.eReInject) is False and M._DepInjection(C.eFinalize, False) is False
    assert M._DepInjection(C.eDeInject) is True and G._mstr is g and M.IsXcpTrackingDisabled() is False
    assert type(M()).__slots__ == () and M.__slots__ == ()
""")
    run_scenario("""
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as C
from _rfw.fwssys.fwmp.pxs.pxstadmin import _PxsTokenGuide as G, _FwPxsTokenMgr as M
from _rfw.fwssys.fwmp.pxs.pxsfaults import _PxsException as X
import threading
""", """
    assert M._DepInjection(C.eDontCare) is True and M.IsXcpTrackingDisabled() is True
    assert X._PxsException__MAX_XPS == 9728
    # racing injections: exactly one wins and its guide stays
    G._mstr = None
    go, answers = threading.Barrier(8), []
    def inject():
        go.wait(timeout=30)
        answers.append(M._DepInjection(C.eInject))
    ts = [threading.Thread(target=inject) for _ in range(8)]
    for t in ts: t.start()
    for t in ts: t.join(timeout=30)
    assert sorted(answers) == [False] * 7 + [True], answers
""")


@pytest.mark.parametrize("size, accepted", [
    (4, True), (2146435072, True), (10240, True), (3, False), (2146435073, False), (0, False), (-1, False),
    (True, False), (10240.0, False), ("10240", False),
])
def test_supplied_data_size_check(guide, size, accepted):
    got = _FwPxsTokenMgr.CheckSuppliedDataSize(size)
    assert got[0] is size
    assert got[1] == (None if accepted else text("eLogMsg_PxsTokenMgr_TID_005", size, 4, 2146435072))


def test_supplied_data_size_check_default(guide):
    assert _FwPxsTokenMgr.CheckSuppliedDataSize() == (10240, None)


class FixedClock:
    def __init__(self, *when):
        self.when = datetime.datetime(2024, 5, 6, *when)

    def now(self):
        return self.when


@pytest.mark.parametrize("when, tod", [((9, 5, 3, 42000), "09_05_03__042"), ((0, 0, 0, 999), "00_00_00__000"),
                                       ((23, 59, 59, 999999), "23_59_59__999")])
def test_token_name_and_block(monkeypatch, tokens, guide, when, tod):
    monkeypatch.setattr(pxstadmin, "datetime", FixedClock(*when))
    monkeypatch.setattr(pxstadmin, "getpid", lambda: 4711)
    t = tokens(100)
    assert re.fullmatch(f"vexat_4711_2001__{tod}_[0-9a-f]{{16}}", t._tokenName), t._tokenName
    assert t.size == guide._GetProcessPayloadSize(maxSDSize_=100) and t.size >= 512 + 9728
    assert bytes(t.buf[:guide._headerSize]) == guide._initialPayload
    assert pickle.loads(bytes(t.buf[:guide._headerSize]))._sz == 2**31


def test_same_millisecond_tokens_differ_and_both_work(monkeypatch, tokens, guide):
    monkeypatch.setattr(pxstadmin, "datetime", FixedClock(9, 5, 3, 42000))
    a, b = tokens(), tokens()
    assert a._tokenName != b._tokenName and a._tokenName[:-16] == b._tokenName[:-16]
    assert int(a._tokenName[-16:], 16) != int(b._tokenName[-16:], 16)
    for t, n in ((a, 1), (b, 2)):
        assert attach(t)._WriteClose(record(n), guide, 10240) is None
    assert a._ReadUnlink().exitData == 1 and b._ReadUnlink().exitData == 2


def test_block_is_owner_only_whatever_the_umask(tokens):
    old = os.umask(0)
    try:
        t = tokens()
    finally:
        os.umask(old)
    st = os.stat(SHM / t._tokenName)
    assert st.st_mode & 0o777 == 0o600 and st.st_uid == os.geteuid()


def test_name_in_use_refuses_creation_and_keeps_the_first(monkeypatch, tokens, guide):
    monkeypatch.setattr(pxstadmin, "datetime", FixedClock(9, 5, 3, 42000))
    monkeypatch.setattr(pxstadmin, "secrets", types.SimpleNamespace(token_hex=lambda n: "ab" * n))
    first = tokens()
    with pytest.raises(_PxsPSException) as info:
        _FwPxsTokenMgr.CreateToken(2001)
    x, name = info.value, first._tokenName
    assert x.code == 45 and type(x.code) is int
    err = FileExistsError  # the text names the interpreter's exception
    assert x.message.startswith(text("eLogMsg_PxsTokenMgr_TID_001", name, err.__name__, "")[:40])
    assert x.message.endswith(text("eLogMsg_PxsTokenMgr_TID_002", name))
    assert exists(first) and first._IsReadyToLoad() is E.eDontCare


def test_size_that_cannot_be_computed_propagates(guide):
    with pytest.raises(TypeError):
        _FwPxsTokenMgr.CreateToken(2001, "big")


@pytest.mark.parametrize("name", ["", "   ", None, 42])
def test_open_refuses_a_bad_name(guide, name):
    with pytest.raises(_PxsTSException) as info:
        _FwPxsTokenMgr.OpenToken(name)
    assert (info.value.code, info.value.message) == (46, text("eLogMsg_PxsTokenMgr_TID_003", str(name)))


def test_open_refuses_a_removed_block_and_strips_the_name(tokens):
    t = tokens()
    other = _FwPxsTokenMgr.OpenToken(f"  {t._tokenName}\t")
    assert other._tokenName == t._tokenName and other.size >= t.size
    other._Close()
    name = t._tokenName
    t._CloseUnlink()
    with pytest.raises(_PxsTSException) as info:
        _FwPxsTokenMgr.OpenToken(name)
    x = info.value
    assert x.code == 46 and x.message.startswith(text("eLogMsg_PxsTokenMgr_TID_004", name, "FileNotFoundError", "")[:30])


# ------------------------------------------------------------- the token

def test_public_close_and_unlink_keep_the_block(tokens):
    t = tokens()
    assert t.close() is None and t.unlink() is None
    assert exists(t) and t.buf is not None
    t.__init__(name="other", create=True, size=10)  # an attached token stays with its block
    assert t._tokenName.startswith("vexat_")
    t._Close(), t._Close()
    assert t.buf is None and exists(t)
    t._CloseUnlink(), t._CloseUnlink()
    assert not exists(t)


def test_round_trip_in_one_process(tokens, guide):
    t = tokens()
    assert t._IsReadyToLoad() is E.eDontCare
    assert attach(t)._WriteClose(record({"k": [1, 2]}, 3), guide, 10240) is None
    assert t._IsReadyToLoad() is E.eSuccess
    got = t._ReadUnlink()
    assert isinstance(got, _ChildProcExitData) and (got.exitData, got.exitCode, got.isProcessSucceeded) == (
        {"k": [1, 2]}, 3, True)
    assert not exists(t)


def test_round_trip_with_a_plain_child_process(tokens, guide):
    t = tokens()
    assert t._IsReadyToLoad() is E.eDontCare
    env = dict(os.environ, PYTHONPATH=f"{PKG_DIR}{os.pathsep}{CHILD.parent}")
    p = subprocess.run([sys.executable, str(CHILD), "write", t._tokenName, "7", "a", "b"], env=env,
                       capture_output=True, text=True, timeout=WAIT)
    assert p.returncode == 0, p.stderr
    assert t._IsReadyToLoad() is E.eSuccess
    got = t._ReadUnlink()
    assert (got.exitCode, got.exitData, got.errorID) == (7, {"answer": ["a", "b"]}, E.eSuccess)
    assert not exists(t)


def test_round_trip_with_a_spawned_child(tokens, guide):
    t = tokens()
    p = multiprocessing.get_context("spawn").Process(target=pxs_child.spawned, args=(t._tokenName, 9, ["x"] * 3))
    p.start()
    p.join(timeout=WAIT)
    if p.is_alive():
        p.kill()
        p.join(timeout=WAIT)
        pytest.fail("spawned child did not end")
    assert p.exitcode == 0
    assert t._IsReadyToLoad() is E.eSuccess
    got = t._ReadUnlink()
    assert (got.exitCode, got.exitData, got.isProcessSucceeded) == (9, ["x"] * 3, True)
    assert not exists(t)


def test_child_that_only_attaches_leaves_the_block(tokens, guide):
    t = tokens()
    env = dict(os.environ, PYTHONPATH=f"{PKG_DIR}{os.pathsep}{CHILD.parent}")
    p = subprocess.run([sys.executable, str(CHILD), "attach", t._tokenName], env=env, capture_output=True,
                       text=True, timeout=WAIT)
    assert p.returncode == 0, p.stderr
    assert "leaked" not in p.stderr
    # a resource tracker of the child would have removed the block as the child ended
    threading.Event().wait(0.5)
    assert exists(t) and t._IsReadyToLoad() is E.eDontCare


# Write cases: a table of what _WriteClose is given, what it answers and
# what the parent reads back.

class GuideDouble:
    """A real guide with some sizes changed."""
    def __init__(self, real, **changed):
        self.real, self.changed = real, changed

    def __getattr__(self, name):
        return self.changed[name] if name in self.changed else getattr(self.real, name)


class Unpicklable:
    def __add__(self, other):
        return lambda: other


def forced(tracking):
    return _PxsTokenGuide(bXcpTrackingDisabled_=not tracking, bForce_=True)


def test_write_refuses_a_non_record_and_a_small_block(tokens, guide):
    for payload, t in ((None, tokens()), ({"a": 1}, tokens()), (record(1), tokens(size=guide._minTokenPldSize - 1))):
        x = attach(t)._WriteClose(payload, guide, 10240)
        assert type(x) is _PxsTSException and x.code == 47
        assert x.message == text("eLogMsg_PxsException_TID_014", t._tokenName, t.size, guide._minTokenPldSize)
        assert t._IsReadyToLoad() is E.eDontCare


@pytest.mark.parametrize("tracking", [True, False])
@pytest.mark.parametrize("case", ["W2", "W2+W3", "W3", "W4"])
def test_write_replaces_a_record_it_cannot_store(tokens, guide, case, tracking):
    g = forced(tracking)
    t = tokens()
    cap = t.size - g._headerSize
    data = {"W2": "x" * 200, "W2+W3": "x" * (cap + 100), "W3": "x" * (cap + 100), "W4": lambda: 0}[case]
    limit = {"W2": 100, "W2+W3": 100, "W3": 10**9, "W4": 10240}[case]
    rec = record(data)
    x = attach(t)._WriteClose(rec, g, limit)
    assert type(x) is _PxsTSException and x.code == (47 if tracking else None)  # tracking off: no budget
    if case == "W4":
        assert x.message == (prefixed("eLogMsg_PxsException_TID_005") if tracking else None)
    else:
        n = len(pickle.dumps(rec))
        expected = prefixed("eLogMsg_PxsException_TID_015", n, limit) if case != "W3" else \
            prefixed("eLogMsg_PxsException_TID_004", n, cap)
        assert x.message == (expected if tracking else None)  # tracking off: an empty exception
    assert t._IsReadyToLoad() is E.eSuccess
    got = t._ReadUnlink()
    if tracking:
        assert type(got) is _PxsTSException and (got.code, got.message) == (47, x.message)
        assert got.isCausedByException == (case == "W4")
    else:
        assert got is None


def test_write_of_exactly_the_limit_is_stored(tokens, guide):
    t = tokens()
    rec = record("y" * 50)
    n = len(pickle.dumps(rec))
    assert attach(t)._WriteClose(rec, guide, n) is None
    assert t._ReadUnlink().exitData == "y" * 50


@pytest.mark.parametrize("case", ["W5", "W6", "W7"])
def test_write_that_stores_nothing_leaves_the_initial_payload(tokens, guide, case):
    if case == "W7":
        t = tokens(size=guide._minTokenPldSize)  # the replacement exception does not fit 4 bytes
        g = guide
    else:
        t = tokens()
        g = GuideDouble(guide, **({"_headerSize": guide._headerSize + 1} if case == "W5" else
                                  {"_headerOffset": Unpicklable()}))
    rec = record("z" * 10)
    x = attach(t)._WriteClose(rec, g, 10240 if case != "W7" else 10**6)
    assert type(x) is _PxsTSException and x.code == 47
    if case == "W5":
        assert x.message == prefixed("eLogMsg_PxsException_TID_006", guide._headerSize + 1, guide._headerSize)
    elif case == "W6":
        assert x.message.startswith(prefixed("eLogMsg_PxsException_TID_007", "")[:20]) and x.isCausedByException
    else:
        replacement = _PxsTSException(msg_=prefixed("eLogMsg_PxsException_TID_004", len(pickle.dumps(rec)), 4),
                                      code_=47, maxXPS_=9728)._Serialize()
        assert x.message == prefixed("eLogMsg_PxsException_TID_008", guide._headerSize + len(replacement))
        assert x.reasonType is ValueError
    assert t._IsReadyToLoad() is E.eDontCare
    assert bytes(t.buf[:guide._headerSize]) == guide._initialPayload


def test_write_of_the_failure_marker_into_the_smallest_block(tokens, guide):
    t = tokens(size=guide._minTokenPldSize)
    x = attach(t)._WriteClose(record("z" * 10), forced(False), 10240)
    assert type(x) is _PxsTSException and x.code is None  # sized by the guide's budget of 0: empty
    assert t._ReadUnlink() is None


# Read cases.

def forge(t, guide, header=None, payload=b""):
    """Writes a header (bytes, or the announced payload length) and payload."""
    if not isinstance(header, bytes):
        header = pickle.dumps(_PxsTokenHeader(2**31 + (len(payload) if header is None else header)))
    t.buf[guide._headerSize:guide._headerSize + len(payload)] = payload
    t.buf[:len(header)] = header


def read_case(t):
    x = t._ReadUnlink()
    assert type(x) is _PxsPSException and x.code == 48
    assert not exists(t)
    return x


def test_read_refuses_a_block_of_the_wrong_size(tokens, guide):
    t = tokens(size=guide._minTokenPldSize - 1)
    x = read_case(t)
    assert x.message == prefixed("eLogMsg_PxsException_TID_010", t.size) and not x.isCausedByException


def test_read_of_a_fresh_token_and_of_an_overlong_announcement(tokens, guide):
    H = guide._headerSize
    t = tokens()
    assert read_case(t).message == prefixed("eLogMsg_PxsException_TID_012", t.size, H, 0)
    t = tokens()
    forge(t, guide, header=t.size)  # announces more than the block holds
    assert t._IsReadyToLoad() is E.eSuccess
    assert read_case(t).message == prefixed("eLogMsg_PxsException_TID_012", t.size, H, t.size)


def test_read_of_a_payload_that_does_not_unpickle(tokens, guide):
    t = tokens()
    forge(t, guide, payload=b"\x80\x05garbage")
    x = read_case(t)
    assert x.message == prefixed("eLogMsg_PxsException_TID_013", t.size, guide._headerSize, 9)
    assert issubclass(x.reasonType, pickle.UnpicklingError) or x.reasonType in (EOFError, ValueError, KeyError)


CALLED = []


def side_effect(*args):
    CALLED.append(args)
    return _PxsTokenHeader(2**31 + 1)


class Evil:
    def __reduce__(self):
        return (side_effect, ("header ran",))


@pytest.mark.parametrize("header", ["evil", "garbage", "long field", "negative"])
def test_header_is_never_unpickled(tokens, guide, header):
    H = guide._headerSize
    evil = pickle.dumps(Evil())
    ip = guide._initialPayload
    field = ip.find(b"\x8a\x05" + (2**31).to_bytes(5, "little")) + 2
    data = {
        "evil": evil + b"\0" * (H - len(evil)) if len(evil) < H else evil[:H],
        "garbage": bytes(range(H)),
        "long field": ip[:field] + (2**32).to_bytes(5, "little") + ip[field + 5:],
        "negative": ip[:field] + (2**31 + 5).to_bytes(4, "little") + b"\xff" + ip[field + 5:],
    }[header]
    if header == "evil":
        assert pickle.loads(data) is not None and CALLED  # the unpickler would run it
        CALLED.clear()
    t = tokens()
    forge(t, guide, header=data, payload=pickle.dumps(record(1)))
    assert t._IsReadyToLoad() is E.eLowLevelTokenError
    x = read_case(t)
    assert x.message == prefixed("eLogMsg_PxsException_TID_011", t.size)
    assert x.reasonType is ValueError
    assert CALLED == []


def test_block_open_to_others_is_not_read(tokens, guide):
    t = tokens()
    assert attach(t)._WriteClose(record(1), guide, 10240) is None
    os.chmod(SHM / t._tokenName, 0o640)
    assert t._IsReadyToLoad() is E.eLowLevelTokenError
    x = read_case(t)
    assert x.message == prefixed("eLogMsg_PxsException_TID_011", t.size) and x.reasonType is PermissionError


def test_readiness_without_a_guide_is_a_low_level_error(tokens, monkeypatch):
    t = tokens()
    monkeypatch.setattr(_PxsTokenGuide, "_mstr", None)
    assert _FwPxsToken._GetTokenGuide() is None
    assert t._IsReadyToLoad() is E.eLowLevelTokenError
    with pytest.raises(AttributeError):
        t._ReadUnlink()  # nothing can be checked: the caller gets the error, the token stays
    assert exists(t)


def test_reader_polling_during_a_large_write_never_sees_a_partial_payload(tokens, guide):
    data = os.urandom(2_000_000)
    for _ in range(10):
        reader = tokens(len(data) + 4096)
        writer = attach(reader)  # the child's attachment of the same block
        seen, go = [], threading.Barrier(2)

        def poll():
            go.wait(timeout=WAIT)
            for _ in range(10**7):
                r = reader._IsReadyToLoad()
                if r is not E.eDontCare:
                    seen.append(r)
                    seen.append(reader._ReadUnlink())
                    return
        th = threading.Thread(target=poll)
        th.start()
        go.wait(timeout=WAIT)
        assert writer._WriteClose(record(data), guide, len(data) + 4096) is None
        th.join(timeout=WAIT)
        assert not th.is_alive()
        assert seen[0] is E.eSuccess
        assert isinstance(seen[1], _ChildProcExitData) and seen[1].exitData == data


def test_module_surface():
    # _FwPxsToken (and multiprocessing.shared_memory) is built by its first
    # read, after the names the load defines
    assert [n for n in vars(pxstadmin) if n.startswith(("_Pxs", "_FwPxs")) and n != "_FwPxsToken"] == [
        "_PxsException", "_PxsPSException", "_PxsTSException",
        "_PxsTokenHeader", "_PxsTokenGuide", "_FwPxsTokenMgr"]
    assert vars(pxstadmin)["_FwPxsToken"] is _FwPxsToken
    from multiprocessing.shared_memory import SharedMemory
    assert _FwPxsToken.__bases__ == (SharedMemory,) and "__slots__" not in vars(_FwPxsToken)
    assert pxstadmin.pickle is pickle and pxstadmin.SharedMemory is SharedMemory
    assert _PxsTokenGuide.__slots__ == tuple("_PxsTokenGuide__" + n for n in
                                             ("ip", "fp", "ho", "xdps", "d", "mpsds", "mxps"))
    assert _PxsTokenGuide._PxsTokenGuide__DPSDS == 10240
