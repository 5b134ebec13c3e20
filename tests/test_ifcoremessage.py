"""The message package initialiser and the message interface."""
import pytest

import _rfw.fwssys.fwcore.types.commontypes2 as ct2
import _rfw.fwssys.fwmsg.msg as msg
import _rfw.fwssys.fwmsg.msg.ifcoremessage as ifm

IM = ifm._ICoreMessage


def test_package_binds_the_interface(py_run):
    assert msg._ICoreMessage is IM and hasattr(msg, "__path__")
    # importing the interface module first runs the package initialiser
    r = py_run("import sys, _rfw.fwssys.fwmsg.msg.ifcoremessage as i\n"
               "p = sys.modules['zeqkitrte._vexa._rfw.fwssys.fwmsg.msg']\n"
               "assert p._ICoreMessage is i._ICoreMessage\n"
               "print(sys._is_gil_enabled())")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


def test_built_directly_answers_none():
    m = IM()
    assert IM.__bases__ == (ct2._AbsSlotsObject,) and IM.__slots__ == [] and not hasattr(m, "__dict__")
    assert [m.isValid, m.uniqueID, m.header, m.payload, m.AttachPayload(object()), m.Clone(),
            m._ToString(1, k=2), m._CleanUp()] == [None] * 8
    # the classifications answer the validity without reading a header
    assert [m.isZeqMsg, m.isFwMsg, m.isInternalMsg, m.isBroadcastMsg] == [None] * 4
    assert str(m) == "" and m.ToString() == ""
    with pytest.raises(TypeError):
        m.AttachPayload()
    m.CleanUp()


class Header:
    isZeqMsgHeader, isFwMsgHeader, isInternalMsg, isBroadcastMsg = "zeq", "fw", "int", "bc"


@pytest.mark.parametrize("valid, expected", [
    (True, ["zeq", "fw", "int", "bc"]),
    (1, ["zeq", "fw", "int", "bc"]),
    (False, [False] * 4),
    (0, [0] * 4),
])
def test_classification_reads_header_only_when_valid(valid, expected):
    reads = []

    class Msg(IM):
        __slots__ = ()
        isValid = property(lambda self: valid)

        @property
        def header(self):
            reads.append(1)
            if not valid:
                raise AssertionError("header read of an invalid message")
            return Header()

    m = Msg()
    got = [m.isZeqMsg, m.isFwMsg, m.isInternalMsg, m.isBroadcastMsg]
    assert got == expected and [type(v) for v in got] == [type(v) for v in expected]
    assert len(reads) == (4 if valid else 0)


def test_constructor_chains_to_next_base():
    calls = []

    class Mixin(ct2._AbsSlotsObject):
        __slots__ = ()

        def __init__(self):
            calls.append("mixin")
            super().__init__()

    class Msg(IM, Mixin):
        __slots__ = ()

    Msg()
    assert calls == ["mixin"]


# ------------------------------------------------------------- the header interface

from _rfw.fwssys.fwmsg.msg import _EMessageCluster as CL, _EMessageLabel as L, _EMessagePeer as P  # noqa: E402
from zeqkitrte.api import EXmsgPredefinedID as X  # noqa: E402

IH = ifm._ICoreMessageHeader


def test_header_interface_built_directly():
    assert [k for k in vars(ifm) if k.startswith("_I")] == ["_ICoreMessageHeader", "_ICoreMessage"]
    assert IH.__bases__ == (ct2._AbsSlotsObject,) and IH.__slots__ == []
    ops = [k for k in vars(IH) if k not in ("__module__", "__qualname__", "__slots__", "__doc__")]
    assert ops == ["__init__", "isValid", "isZeqMsgHeader", "isFwMsgHeader", "isInternalMsg", "isBroadcastMsg",
                   "isGlobalBroadcastMsg", "isFwBroadcastMsg", "isXTaskBroadcastMsg", "isDontCareCluster",
                   "isDontCareLabel", "isDontCareReceiver", "typeID", "channelID", "clusterID", "labelID",
                   "senderID", "receiverID", "Clone", "_ToString", "_CleanUp"]
    h = IH()
    assert not hasattr(h, "__dict__")
    assert [getattr(h, p) for p in ops[1:9] + ops[12:18]] == [None] * 14
    assert [h.Clone(), h._CleanUp(), h._ToString(1, 2, k=3)] == [None] * 3
    assert [h.isDontCareCluster, h.isDontCareLabel, h.isDontCareReceiver] == [False] * 3
    assert str(h) == "" and h.ToString() == ""
    h.CleanUp()


def header(valid=True, cluster=None, label=None, receiver=None):
    reads = []

    class Hdr(IH):
        __slots__ = ()
        isValid = property(lambda self: valid)

        def _read(self, name, value):
            reads.append(name)
            return value

        clusterID = property(lambda self: self._read("clusterID", cluster))
        labelID = property(lambda self: self._read("labelID", label))
        receiverID = property(lambda self: self._read("receiverID", receiver))

    return Hdr(), reads


@pytest.mark.parametrize("prop, field, value, expected", [
    ("isDontCareCluster", "cluster", CL.eCDontCare, True),
    ("isDontCareCluster", "cluster", X.DontCare, True),
    ("isDontCareCluster", "cluster", int(CL.eCDontCare), False),  # a plain integer never is
    ("isDontCareCluster", "cluster", CL.eCFrameworkActivity, False),
    ("isDontCareCluster", "cluster", 17, False),
    ("isDontCareCluster", "cluster", P.ePDontCare, False),       # a member of another enumeration
    ("isDontCareLabel", "label", L.eLDontCare, True),
    ("isDontCareLabel", "label", L.eLTmrMgrBackLogAddTimer, False),
    ("isDontCareLabel", "label", X.DontCare, True),
    ("isDontCareReceiver", "receiver", P.ePDontCare, True),
    ("isDontCareReceiver", "receiver", P.ePGlobalBroadcast, False),
    ("isDontCareReceiver", "receiver", X.DontCare, True),
    ("isDontCareReceiver", "receiver", X.MainTask, False),
    ("isDontCareReceiver", "receiver", None, False),
])
def test_dont_care_tests(prop, field, value, expected):
    h, reads = header(**{field: value})
    assert getattr(h, prop) is expected
    assert reads == [field + "ID"]
    bad, reads = header(valid=0, **{field: value})
    assert getattr(bad, prop) is False and reads == []


def test_dont_care_test_lets_a_failing_read_through():
    class Hdr(IH):
        __slots__ = ()
        isValid = property(lambda self: True)

        @property
        def labelID(self):
            raise LookupError("label")

    with pytest.raises(LookupError):
        Hdr().isDontCareLabel
