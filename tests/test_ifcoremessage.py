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
