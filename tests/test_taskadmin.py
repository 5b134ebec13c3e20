"""The task-manager facade: the module functions and one forwarding table of
every operation with its defaults."""
import pytest

import _rfw.fwssys.fwcore.ipc.tsk.taskadmin as ta
import _rfw.fwssys.fwcore.types.commontypes2 as ct2

TM = ta._TaskManager
IMPL_OPS = ["_IsCurTask", "_CreateTask", "_CreateThread", "_GetCurTaskEmblem", "_GetTask", "_GetTaskID",
            "_GetTaskEmblem", "_GetTaskError", "_StartTask", "_StopTask", "_JoinTask", "_SelfCheckTask",
            "_StartUTask", "_StopUTask", "_JoinUTask"]


class Impl(TM):
    """Records each implementation call and answers what the test sets."""
    __slots__ = ("calls", "answer", "available", "positional", "names")

    def __init__(self):
        super().__init__()
        self.calls, self.answer, self.available = [], None, 0
        self.positional, self.names = [], []

    @property
    def _isTMgrAvailable(self):
        self.available += 1
        return self.available % 2 == 1


for _op in IMPL_OPS:
    def _make(op):
        def impl(self, *args, **kwargs):
            # Every argument arrives by keyword, in the order of the parameters.
            self.calls.append((op, args + tuple(kwargs.values())))
            self.positional.extend(args)
            self.names.append(tuple(kwargs))
            return self.answer
        return impl
    setattr(Impl, _op, _make(_op))


@pytest.fixture
def impl():
    old = TM._theTMgrImpl
    inst = Impl()
    TM._theTMgrImpl = inst
    yield inst
    TM._theTMgrImpl = old


N = None
PCHECK = object()
FORWARDS = [
    ("IsCurTask", (5,), {}, "_IsCurTask", (5,)),
    ("CreateTask", (), {}, "_CreateTask", (N,) * 9 + (False, N)),
    ("CreateTask", (), {"fwtPrf_": "prf", "bStart_": True}, "_CreateTask", ("prf",) + (N,) * 8 + (True, N)),
    ("CreateThread", (), {}, "_CreateThread", (N,) * 10),
    ("GetCurTaskEmblem", (), {}, "_GetCurTaskEmblem", ()),
    ("GetTask", (5,), {}, "_GetTask", (5, True)),
    ("GetTaskID", ("t",), {}, "_GetTaskID", ("t",)),
    ("GetTaskEmblem", (5,), {"bDoWarn_": False}, "_GetTaskEmblem", (5, False)),
    ("GetTaskError", (), {}, "_GetTaskError", (N,)),
    ("StartTask", (5,), {}, "_StartTask", (5, N)),
    ("StopTask", (5,), {}, "_StopTask", (5, False, True, N)),
    ("StopTask", (5, True, False, PCHECK), {}, "_StopTask", (5, True, False, PCHECK)),
    ("CancelTask", (5,), {}, "_StopTask", (5, True, True, N)),
    ("CancelTask", (5,), {"bRemoveTask_": False, "tskOpPCheck_": PCHECK}, "_StopTask", (5, True, False, PCHECK)),
    ("JoinTask", (5,), {}, "_JoinTask", (5, N, N)),
    ("SelfCheckTask", (5,), {}, "_SelfCheckTask", (5,)),
    ("StartUTask", ("c",), {}, "_StartUTask", ("c", N)),
    ("StopUTask", ("c",), {}, "_StopUTask", ("c", False, True, N)),
    ("JoinUTask", ("c",), {"timeout_": 2.5}, "_JoinUTask", ("c", 2.5, N)),
]


@pytest.mark.parametrize("op, args, kwargs, implOp, implArgs", FORWARDS)
@pytest.mark.parametrize("answer", [None, False, "result"])
def test_forwarding(impl, op, args, kwargs, implOp, implArgs, answer):
    impl.answer = answer
    assert getattr(ta._TaskAdmin(), op)(*args, **kwargs) is answer
    assert impl.calls == [(implOp, implArgs)]
    assert impl.calls[0][1] == implArgs and all(a is b for a, b in zip(impl.calls[0][1], implArgs) if b is PCHECK)
    assert impl.positional == []


KW_NAMES = [
    ("CancelTask", (7,), ("taskID_", "bCancel_", "bRemoveTask_", "tskOpPCheck_")),
    ("CreateThread", (), ("fwthrdPrf_", "utConn_", "taskName_", "enclHThrd_", "bStart_", "thrdTgtCIF_", "args_",
                          "kwargs_", "tpAttrs_", "tskOpPCheck_")),
    ("StopUTask", ("c",), ("utConn_", "bCancel_", "bCleanupDriver_", "tskOpPCheck_")),
]


@pytest.mark.parametrize("op, args, names", KW_NAMES)
def test_keyword_names_reach_the_implementation(impl, op, args, names):
    getattr(ta._TaskAdmin(), op)(*args)
    assert impl.names == [names]


def test_module_functions_and_availability(impl):
    assert ta._TaskAdmin() is impl and ta._TTaskAdmin() is impl
    assert isinstance(impl, TM) and isinstance(impl, ct2._AbsSlotsObject)
    assert impl.isTMgrAvailable is True and impl.isTMgrAvailable is False and impl.available == 2
    assert impl._TaskManager__impl is impl
    TM._theTMgrImpl = None
    assert ta._TaskAdmin() is None and ta._TTaskAdmin() is None


def test_argument_errors(impl):
    with pytest.raises(TypeError):
        impl.IsCurTask()
    with pytest.raises(TypeError):
        impl.StopTask(5, bCancel=True)
    with pytest.raises(TypeError):
        impl.GetTaskID("a", "b")
    assert impl.calls == []
    with pytest.raises(AttributeError):
        TM().StartTask(5)  # the facade alone has nothing to forward to


def test_load_time_bindings():
    import _rfw.fwssys.assys.ifs.iftadminimpl as ifti
    import _rfw.fwssys.fwcore.ipc.tsk.tasktools as tt
    assert ta._ITMgrImpl is ifti._ITMgrImpl
    assert ta._ETaskSelfCheckResultID is tt._ETaskSelfCheckResultID
