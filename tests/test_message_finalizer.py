"""The objects a message is made of (framework message, header and payload,
the API message and header, the receiver's back-log line) are dropped natively once cleaned up; an object
dropped without its clean-up is still counted by the object base, a
subclass's objects too, and a __del__ assigned to the class is called for
every object. Run in a fresh interpreter."""
import json
import subprocess
import sys
import textwrap

import pytest

from conftest import PKG_DIR

PROGRAM = textwrap.dedent(r"""
    import json, sys
    import zeqkitrte.api as zk
    from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject as Base, _AOCommon
    from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload
    from _rfw.fwssys.fwmsg.msg.coremessage import _CoreMessage
    from _rfw.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader
    from _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl import _XMsgObjImpl
    from _rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
    from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable

    def missing():
        return _AOCommon._AOCommon__totalNumMissingManagedCleanup
    def dropped(cls, clean):
        # the count of objects dropped without their clean-up, for one object dropped
        before = missing()
        o = cls.__new__(cls)
        Base.__init__(o)
        if clean:
            o.CleanUp()
        del o
        return missing() - before
    def replaced(cls):
        # a __del__ assigned to the class: called for a cleaned-up object and a dropped one
        calls = []
        real = Base.__del__
        def counted(self):
            calls.append(1)
            real(self)
        cls.__del__ = counted
        try:
            n = [dropped(cls, True), dropped(cls, False)]
        finally:
            del cls.__del__
        return [n, len(calls), dropped(cls, True), dropped(cls, False), len(calls)]

    rows = {}
    for cls in (_CorePayload, _CoreMessage, _CoreMessageHeader, _XMsgObjImpl, _XMsgHeaderImpl,
                _AbsRunnable._ARBackLogLine):
        sub = type("Sub" + cls.__name__, (cls,), {"__slots__": ()})
        rows[cls.__name__] = {"clean": dropped(cls, True), "not clean": dropped(cls, False),
                              "subclass clean": dropped(sub, True), "subclass not clean": dropped(sub, False),
                              "replaced": replaced(cls)}
    print("RESULT", json.dumps(rows))
    print("GIL", sys._is_gil_enabled())
""")


@pytest.fixture(scope="module")
def rows():
    res = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, timeout=120,
                         env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    assert res.returncode == 0, res.stdout + res.stderr
    assert "GIL False" in res.stdout
    line = next(x for x in res.stdout.splitlines() if x.startswith("RESULT "))
    return json.loads(line[len("RESULT "):])


@pytest.mark.parametrize("cls", ["_CorePayload", "_CoreMessage", "_CoreMessageHeader", "_XMsgObjImpl",
                                 "_XMsgHeaderImpl", "_ARBackLogLine"])
def test_dropped_objects_are_counted_unless_cleaned_up(rows, cls):
    row = rows[cls]
    assert [row["clean"], row["not clean"], row["subclass clean"], row["subclass not clean"]] == [0, 1, 0, 1]
    # the assigned __del__ ran for both objects; once removed, the class counts as before
    assert row["replaced"] == [[0, 1], 2, 0, 1, 2]
