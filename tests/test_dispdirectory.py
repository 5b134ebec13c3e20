"""The dispatch registry as far as it is built without cards, and the
declared dispatch filter."""
import threading

import pytest

import _rfw.fwssys.fwcore.types.commontypes2 as ct2
import _rfw.fwssys.fwmsg.disp.dispdirectory as dd
import _rfw.fwssys.fwmsg.disp.dispsieve as ds
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex

R = dd._DispatchRegistry


@pytest.mark.parametrize("args, kwargs, task, callback", [
    ((), {}, False, True),
    ((True,), {}, True, False),
    ((), {"bTaskRegistry_": True}, True, False),
    ((0,), {}, 0, True),
])
def test_kind_and_fresh_state(args, kwargs, task, callback):
    r = R(*args, **kwargs)
    assert r._isTaskRegistry == task and type(r._isTaskRegistry) is type(task)
    assert r._isCallbackRegistry is callback
    assert r._regSize == 0 and r._ToString() == "" and str(r) == ""
    assert isinstance(r._DispatchRegistry__ma, _Mutex) and r._DispatchRegistry__t is None
    r.CleanUp()


def test_clean_up_once():
    r = R(True)
    mtx = r._DispatchRegistry__ma
    r.CleanUp()
    assert r._DispatchRegistry__ma is None and r._DispatchRegistry__bT is None
    assert mtx._isValid is False
    assert (r._isTaskRegistry, r._isCallbackRegistry, r._regSize, r._ToString()) == (False, False, 0, None)
    r.CleanUp()
    r._CleanUp()
    assert r._regSize == 0


def test_size_while_cleaned_up_from_another_thread():
    regs = [R() for _ in range(50)]
    errors = []

    def read():
        try:
            for _ in range(20):
                for r in regs:
                    assert r._regSize == 0
                    assert r._isCallbackRegistry in (True, False)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=read) for _ in range(3)]
    for t in threads:
        t.start()
    for r in regs:
        r.CleanUp()
    for t in threads:
        t.join(timeout=60)
    assert not errors


def test_declared_filter():
    F = ds._DispatchFilter
    assert F.__bases__ == (ct2._AbsSlotsObject,)
    assert F.__slots__ == ("__c", "__l", "__s", "__r", "__ch", "__t", "__bD")
    assert [(m.name, m.value) for m in ds._EDFCtorErrID] == [
        ("eNone", 0), ("eBadMsgType", 1), ("eBadMsgChannel", 2), ("eInvalidParams", 3),
        ("eBadInternalMsgFilter", 4), ("eBadDefaultDispatchFilter", 5), ("eCodingMismatchBroadcastDispatchFilter", 6)]
    assert F._CreateDefaultDispatchFilter(receiverID_=1002).isDefaultDispatchFilter is True
