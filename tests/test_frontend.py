"""The front-end package's share: interface classes, enumerations, the
compound task id and the override marker; what the package imports."""
import enum
import importlib
import typing

import pytest

from conftest import run_py

import zeqkitrte.api as api
from zeqkitrte.api import apiports, cconsts
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject

INTERFACES = {
    "ITask": (object, 22, 14), "ITaskProfile": (object, 14, 0), "ILcFailure": (object, 2, 0),
    "IPayload": (object, 4, 3), "IXPayload": ("IPayload", 1, 2), "IRteConfig": (object, 10, 0),
    "IMessage": (object, 3, 0), "IMessageHeader": (object, 6, 0), "ITaskError": (object, 4, 0),
    "ITaskException": (Exception, 5, 0), "IPTException": (object, 4, 0),
    "IPTWrappedException": ("IPTException", 1, 1), "IRCTask": (object, 1, 0), "IRCCommTask": ("IRCTask", 0, 0),
}
ENUMS = {
    "EExecutionCmdID": {"ABORT": -1, "CANCEL": 0, "STOP": 1, "CONTINUE": 2},
    "EXmsgPredefinedID": {"DontCare": -500, "Broadcast": -499, "MainTask": -498, "MinUserDefinedID": 1},
    "EXmpPredefinedID": {"DefaultSuppliedDataMaxSize": 10240},
    "EProcessStartMethodID": {"SystemDefault": 1, "Spawn": 2, "Fork": 3, "ForkServer": 4},
    "ERtePolicyID": {"eEnableAutoStop": 1, "eEnableForcedAutoStop": 2, "eEnableTerminalMode": 3,
                     "eDisableSubSystemMessaging": 4, "eDisableSubSystemMultiProcessing": 5,
                     "eDisableExceptionTrackingOfChildProcesses": 6, "eDisableLogRDConsoleSink": 7,
                     "eEnableLogRDFileSink": 8, "eEnableLogRDTcpSink": 9},
    "ELineEnding": {"NOLE": 1, "LF": 2, "CR": 3, "CRLF": 4},
}


def module_names(mod):
    return {n for n, v in vars(mod).items() if not n.startswith("__") and not isinstance(v, type(enum))}


def test_package_exports_exactly_the_names_of_its_modules():
    apiports.override  # answered on first read, then in the module's namespace
    names = module_names(apiports) | module_names(cconsts)
    assert names == set(INTERFACES) | set(ENUMS) | {"CompoundTUID", "override"}
    for n in names:
        assert getattr(api, n) is getattr(apiports if hasattr(apiports, n) else cconsts, n)
    # and the public functions and classes, the task classes resolved on first use
    everything = names | set(api._fwapi.__all__) | {"XTask", "XMainTask", "XTaskConfig"}
    assert set(api.__all__) == everything and len(api.__all__) == len(everything)
    ns = {}
    exec("from zeqkitrte.api import *", ns)
    assert everything <= set(ns) and ns["SendMessage"] is api.SendMessage and ns["XTask"] is api.XTask


def test_importing_the_package_loads_no_system_module():
    code = (
        "import sys\n"
        "import zeqkitrte.api\n"
        "from zeqkitrte.api import ITask, CompoundTUID, ERtePolicyID\n"
        "inner = ('zeqkitrte._vexa', 'zeqkitrte._vexaa', 'zeqkitrte._vexag', 'zeqkitrte._vexapia',\n"
        "         '_rfw', '_rfwa', '_rfwg', '_rfwpia')\n"
        "loaded = [m for m in sys.modules if m.startswith(inner)]\n"
        "assert not loaded, loaded\n"
        "assert 'typing' not in sys.modules\n"
        "assert zeqkitrte.api.override is __import__('typing').override\n"
        "assert not sys._is_gil_enabled()\n"
        "print('ok')\n"
    )
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# ----------------------------------------------------------- interfaces

@pytest.mark.parametrize("name", INTERFACES)
def test_interface_classes(name):
    base, n_props, n_ops = INTERFACES[name]
    cls = getattr(apiports, name)
    base = getattr(apiports, base) if isinstance(base, str) else base
    assert cls.__bases__ == (base,) and type(cls) is type
    assert cls.__slots__ == () and cls.__module__ == "zeqkitrte.api.apiports"
    own = vars(cls)
    props = [k for k, v in own.items() if isinstance(v, property)]
    ops = [k for k, v in own.items() if callable(v) and not k.startswith("__")]
    assert (len(props), len(ops)) == (n_props, n_ops)
    obj = cls()
    for p in props:
        assert getattr(obj, p) is None
        with pytest.raises(AttributeError):
            setattr(obj, p, 1)
    with pytest.raises(TypeError):
        cls(1)


@pytest.mark.parametrize("call, args, kwargs", [
    ("Start", (1, 2), {"a": 3}),
    ("Join", (), {"maxWaitTime_": 1.0}),
    ("GetTaskOwnedData", (), {"bDeserialize_": False}),
    ("SetTaskOwnedData", (), {"taskOwnedData_": {}, "bSerialize_": True}),
    ("SetErrorEC", (), {"errorMsg_": "m", "errorCode_": 5}),
    ("SetFatalErrorEC", ("m", 5), {}),
    ("ToString", (), {}),
])
def test_task_interface_operations(call, args, kwargs):
    assert getattr(apiports.ITask(), call)(*args, **kwargs) is None


@pytest.mark.parametrize("call, args, kwargs", [
    ("SetTaskOwnedData", (), {}),               # required argument missing
    ("Join", (), {"timeout_": 1}),              # unknown keyword
    ("Stop", (True,), {}),                      # too many arguments
])
def test_task_interface_call_shapes(call, args, kwargs):
    with pytest.raises(TypeError):
        getattr(apiports.ITask(), call)(*args, **kwargs)


def test_payload_operations_and_replaced_getter():
    p = apiports.IXPayload()
    assert p.IsIncludingParameter(paramKey_="k") is None and p.GetParameter("k") is None
    assert p.UpdatePayloadContainer({"a": 1}) is None and p.SetParameter("k", 1) is None
    assert apiports.IPTWrappedException().IsReasonType(cls_=ValueError) is None

    class Payload(_AbsSlotsObject, apiports.IPayload):
        __slots__ = ("_d",)

        def __init__(self):
            _AbsSlotsObject.__init__(self)
            apiports.IPayload.__init__(self)
            self._d = {"a": 1}

        isValidPayload = apiports.IPayload.isValidPayload.getter(lambda self: self._d is not None)
        numParameters = apiports.IPayload.numParameters.getter(lambda self: len(self._d))

    pl = Payload()
    assert isinstance(pl, apiports.IPayload)
    assert pl.isValidPayload is True and pl.numParameters == 1 and pl.isMarshalingRequired is None
    assert not hasattr(pl, "__dict__")


@pytest.mark.parametrize("name", [n for n in INTERFACES if n != "ITaskException"])
def test_interfaces_combine_with_slotted_system_classes(name):
    iface = getattr(apiports, name)

    class Base(_AbsSlotsObject):
        __slots__ = ("_b",)

    cls = type("Impl", (Base, iface), {"__slots__": ("_x",)})
    obj = cls()
    iface.__init__(obj)
    obj._x = 1
    assert isinstance(obj, iface) and not hasattr(obj, "__dict__")


def test_task_exception_keeps_its_arguments():
    class XTskXcp(apiports.ITaskException):
        __slots__ = ()

        def __init__(self, *args):
            apiports.ITaskException.__init__(self)

    with pytest.raises(apiports.ITaskException) as info:
        raise XTskXcp("boom", 7)
    assert info.value.args == ("boom", 7) and info.value.uniqueID is None
    assert issubclass(apiports.ITaskException, Exception)


def test_zeqexception_recognises_task_exceptions_of_the_real_package():
    code = (
        "import zeqkitrte.api as api\n"
        "import _rfw.fwssys.fwerrh.logs.zeqexception as zx\n"
        "from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID\n"
        "name = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_ZeqException_TID_010)\n"
        "X = type(name, (api.ITaskException,), {})\n"
        "Y = type('Other', (api.ITaskException,), {})\n"
        "assert zx.ITaskException is api.ITaskException\n"
        "print(zx._HMETA(X()), zx._HMETA(Y()), zx._HMETA(ValueError()))\n"
    )
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "False", "False"]


def test_override_is_the_interpreters_marker():
    assert apiports.override is typing.override is api.override


# ---------------------------------------------------------- enumerations

@pytest.mark.parametrize("name", ENUMS)
def test_enumeration_members(name):
    cls = getattr(cconsts, name)
    assert issubclass(cls, enum.IntEnum) and cls.__module__ == "zeqkitrte.api.cconsts"
    assert {m.name: m.value for m in cls} == ENUMS[name]
    assert len(set(cls)) == len(cls.__members__)          # unique, no aliases
    for m in cls:
        assert cls(m.value) is m
        assert bool(m) is (m.value != 0)


def test_enumeration_relations():
    E, X = cconsts.EExecutionCmdID, cconsts.EXmsgPredefinedID
    for m in E:
        assert _EExecutionCmdID.ConvertFrom(m) is _EExecutionCmdID(m.value)
    assert _EExecutionCmdID(E.STOP.value).name == "eStopOrNOK"
    assert _EExecutionCmdID(E.CONTINUE.value).name == "eContinueOrOK"
    assert X.DontCare.value <= X.Broadcast.value and X.DontCare.value != 0
    assert all(m.value < X.MinUserDefinedID.value for m in X if m is not X.MinUserDefinedID)
    bits = [1 << m.value for m in cconsts.ERtePolicyID]
    assert len(set(bits)) == 9 and all(b < (1 << 31) and b & (b - 1) == 0 for b in bits)
    assert cconsts.EProcessStartMethodID.SystemDefault.name == "SystemDefault"
    assert isinstance(cconsts.ERtePolicyID.eEnableAutoStop | cconsts.ERtePolicyID.eEnableTerminalMode, int)


# ---------------------------------------------------------- CompoundTUID

def test_compound_tuid():
    C = cconsts.CompoundTUID
    c = C(1002, None)
    uid, index = c
    assert (uid, index) == (1002, None) and (c.uid, c.index) == (1002, None)
    assert isinstance(c, tuple) and len(c) == 2 and not hasattr(c, "__dict__")
    assert c == (1002, None) and hash(c) == hash((1002, None)) and c != 1002
    assert c < 2000 and c <= 1002 and c > 1000 and c >= 1002
    assert 1000 < c and 1002 <= c and 2000 > c and 1002 >= c
    assert not (c < 1002) and not (c > 1002)
    assert {c: "x"}[(1002, None)] == "x"
    assert C(2001, 1) == (2001, 1)
    with pytest.raises(AttributeError):
        c.uid = 5


def test_modules_import_by_full_name_only():
    for full in ("zeqkitrte.api.apiports", "zeqkitrte.api.cconsts"):
        assert importlib.import_module(full).__name__ == full
