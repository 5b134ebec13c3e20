"""The class attributes that answer natively: the gateway's registry slots
that import their provider on the first read, and the life guard's class
value found at the first alive check. Each is a descriptor of a type of its
module that only reads: the program cannot make one, an assignment to the
attribute replaces it (and putting it back answers the value again), and
the class's dictionary keeps it while every read answers the value."""
import pytest

from conftest import run_py

SHAPE = r"""
import importlib
exec(BEFORE)
owner = getattr(importlib.import_module(MODULE), CLASS)
d = vars(owner)[ATTR]
t = type(d)
assert (t.__module__, t.__name__, t.__doc__) == (TYPE_MODULE, TYPE_NAME, DOC), (t.__module__, t.__name__, t.__doc__)
assert hasattr(t, "__get__") and not hasattr(t, "__set__") and not hasattr(t, "__delete__")
try:
    t()
except TypeError:
    pass
else:
    raise AssertionError("a descriptor made by the program")
assert REPR(repr(d)), repr(d)
got = getattr(owner, ATTR)
assert ANSWER(got), got
assert vars(owner)[ATTR] is d
setattr(owner, ATTR, "mine")
assert getattr(owner, ATTR) == "mine" and vars(owner)[ATTR] == "mine"
setattr(owner, ATTR, d)
assert ANSWER(getattr(owner, ATTR))
exec(AFTER)
print("ok")
"""

CASES = {
    "registry slot": dict(
        # the gateway places its stand-ins when the framework starts
        BEFORE="import zeqkitrte.api as zk\nassert zk.StartZeqFW()",
        AFTER="zk.StopZeqFW()\nassert zk.JoinZeqFW() and zk.IsLcFailureFree()",
        MODULE="_rfwg.apigatea", CLASS="_GImpDpy", ATTR="_CXMsgCtlImpl",
        TYPE_MODULE="zeqkitrte._vexag._rfwg.apigatea", TYPE_NAME="_GLateSlot",
        DOC="A class attribute imported on its first read.",
        REPR="lambda r: r.endswith('xmsgctlimpl._XMsgCtlImpl, imported on first read>')",
        ANSWER="lambda v: v is importlib.import_module('_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl')._XMsgCtlImpl"),
    "class value": dict(
        BEFORE="", AFTER="",
        MODULE="_rfw.fwssys.fwcore.lc.lifeguard", CLASS="_LifeGuard",
        ATTR="_LifeGuard__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE",
        TYPE_MODULE="zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifeguard", TYPE_NAME="_GClassValue",
        DOC="A class attribute that answers a value kept natively.",
        REPR="lambda r: r.startswith('<zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifeguard._GClassValue object at ')",
        ANSWER="lambda v: v is None"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_native_class_attribute_reads_its_value_and_yields_to_an_assignment(case):
    c = CASES[case]
    head = "".join(f"{k} = {v!r}\n" for k, v in c.items() if k not in ("REPR", "ANSWER"))
    head += f"REPR = {c['REPR']}\nANSWER = {c['ANSWER']}\n"
    r = run_py("import importlib\n" + head + SHAPE, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.split()[-1:] == ["ok"], r.stdout
