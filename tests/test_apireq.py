"""The front-end's request record and request kinds: the record's four
fields and its constructor, the plain enumeration of the 52 kinds with
their names and groups."""
import enum
import threading
import types

import pytest

from zeqkitrte.api._apireq import _ApiRequest, _EApiReqKind

from test_apigate_exec import TABLE

KINDS = list(TABLE)  # the kinds in table order


def test_kinds_are_a_plain_enumeration_in_table_order():
    assert issubclass(_EApiReqKind, enum.Enum) and not issubclass(_EApiReqKind, int)
    assert [m.name for m in _EApiReqKind] == KINDS
    assert [m.value for m in _EApiReqKind] == list(range(52))
    for m in _EApiReqKind:
        assert m._hpKN == m.name and m._hpKN is m._hpKN
        assert m._hpP is (m.value < 5)
    first = _EApiReqKind.eSendMessage
    # == is identity: a member equals nothing else, not even its value
    assert first == first and first != _EApiReqKind.eBroadcastMessage and first != 1
    assert all((a == b) is (a is b) for a in _EApiReqKind for b in _EApiReqKind)


def test_record_fields_defaults_and_rebinding():
    k = _EApiReqKind.eLogInfo
    r = _ApiRequest(k)
    assert r._hpK is k and r._hpA == () and r._hpA3 is None
    assert isinstance(r._hpA2, types.MappingProxyType) and len(r._hpA2) == 0
    # one shared read-only empty mapping for every record made without keywords
    assert _ApiRequest(k, kwargs_=None)._hpA2 is r._hpA2
    with pytest.raises(TypeError):
        r._hpA2["x"] = 1
    args, kw, out = [1], {"a": 2}, []
    r = _ApiRequest(k, args, kw, out)
    assert r._hpA is args and r._hpA2 is kw and r._hpA3 is out
    r2 = _ApiRequest(kind_=k, out_=out, kwargs_=kw, args_=args)
    assert (r2._hpK, r2._hpA, r2._hpA2, r2._hpA3) == (k, args, kw, out)
    r._hpA2 = None
    assert r._hpA2 is None
    r._hpK = "anything"
    assert r._hpK == "anything"
    with pytest.raises(AttributeError):
        del r._hpA
    with pytest.raises(AttributeError):
        r.other = 1
    assert {n for n in dir(r) if n.startswith("_hp")} == {"_hpK", "_hpA", "_hpA2", "_hpA3"}


@pytest.mark.parametrize("call", [
    lambda: _ApiRequest(),
    lambda: _ApiRequest(1, 2, 3, 4, 5),
    lambda: _ApiRequest(1, kind_=1),
    lambda: _ApiRequest(1, extra_=1),
    lambda: _ApiRequest.__new__(_ApiRequest),
])
def test_record_constructor_refusals(call):
    with pytest.raises(TypeError):
        call()


def test_record_generic_construction_and_no_subclass():
    r = _ApiRequest.__new__(_ApiRequest, _EApiReqKind.eGetPlatform, (1,), out_=[])
    assert r._hpK is _EApiReqKind.eGetPlatform and r._hpA == (1,) and r._hpA3 == []
    with pytest.raises(TypeError):
        type("Sub", (_ApiRequest,), {})


def test_record_rebound_while_read_from_threads():
    """One record rebound by a thread while others read it: no crash, every
    read gives one of the values written."""
    r = _ApiRequest(_EApiReqKind.eLogInfo, [0])
    stop = threading.Event()
    seen = []

    def writer():
        i = 0
        while not stop.is_set():
            r._hpA = [i]
            r._hpA2 = {"i": i}
            i += 1

    def reader():
        ok = True
        for _ in range(20000):
            ok = ok and isinstance(r._hpA, list) and isinstance(r._hpA2, (dict, types.MappingProxyType))
        seen.append(ok)

    w = threading.Thread(target=writer)
    readers = [threading.Thread(target=reader) for _ in range(3)]
    w.start()
    for t in readers:
        t.start()
    for t in readers:
        t.join(60)
    stop.set()
    w.join(60)
    assert seen == [True] * 3 and not w.is_alive()
