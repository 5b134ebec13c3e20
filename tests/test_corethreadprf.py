"""Thread profile: construction, setters, validation, freezing, queries, clean-up."""
import threading

import pytest

from _rfw.fwssys.fwcore.ipc.tsk import corethreadprf
from _rfw.fwssys.fwcore.ipc.tsk.corethreadprf import _CoreThreadProfile as P
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskRightFlag as RF, _TaskTools
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
from _rfw.fwssys.assys.ifs.ifxthread import _ITaskConfig, _IUTAgent, _IUTaskConn
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsFwProfile

VS = _AbsFwProfile._EValidationStatus


class _Cfg(_ITaskConfig):
    def __init__(self, sync=False, xq=False, iq=False):
        self._s, self._x, self._i = sync, xq, iq

    @property
    def isSyncTask(self):
        return self._s

    @property
    def isExternalQueueEnabled(self):
        return self._x

    @property
    def isInternalQueueEnabled(self):
        return self._i


class _Agent(_IUTAgent):
    def __init__(self, cfg, attached=True):
        self._c, self._a = cfg, attached

    @property
    def isAttachedToFW(self):
        return self._a

    @property
    def taskConfig(self):
        return self._c


class _Conn(_IUTaskConn):
    def __init__(self, agent):
        self.agent = agent

    @property
    def _utAgent(self):
        return self.agent


def _conn(**kw):
    attached = kw.pop("attached", True)
    return _Conn(_Agent(_Cfg(**kw), attached))


@pytest.fixture
def rep(monkeypatch):
    """Records the codes, errors and warnings the profile reports."""
    seen = {"oec": [], "err": [], "warn": []}
    port = corethreadprf.rlogport
    monkeypatch.setattr(port, "_LogOEC", lambda bFatal_, errCode_: seen["oec"].append(errCode_.name))
    monkeypatch.setattr(port, "_LogErrorEC", lambda errCode_, msg_: seen["err"].append(errCode_.name))
    monkeypatch.setattr(port, "_LogWarning", lambda msg_: seen["warn"].append(msg_))
    return seen


def _target():
    return _CoreCallable(lambda *a, **k: None)


def test_target_profile_main_path(rep):
    args, kwargs = [1, 2], {"a": 3}
    p = P(thrdTgtCIF_=_target(), taskName_="  worker  ", args_=args, kwargs_=kwargs)
    assert p.isValid and not p.isFrozen and p.profileStatus is VS.eValid
    assert p.dtaskName == "worker"
    assert p.taskRightsMask == RF.eClientTask
    assert p.args == [1, 2] and p.args is not args and p.kwargs == {"a": 3}
    args.append(9)
    assert p.args == [1, 2]
    assert p.utConn is None and p.enclosedPyThread is None and not p._isDrivingXTaskTaskProfile
    assert not p.isEnclosingPyThread and not p.isEnclosingStartupThread
    assert p.isAutoStartEnclHThrdEnabled is None
    assert p.dtaskUID is None
    assert p.Freeze(7, "Thread_7")
    assert p.isFrozen and p.dtaskUID == 7 and p.dtaskName == "Thread_7"
    assert rep["warn"] and "worker" in rep["warn"][0]
    assert p.args is p.args
    assert not p.Freeze(8, "x") and rep["oec"][-1] == "FE_00331"
    assert p.dtaskUID == 7
    held = p.args
    assert p._ToString() == "_CoreThreadProfile"
    p.CleanUp()
    assert held == [] and p.args is None and p.dtaskName is None and not p.isValid
    assert p._ToString() == "_CoreThreadProfile"
    assert rep["err"] == []


def test_connection_profile_defaults(rep):
    c = _conn()
    p = P(utaskConn_=c)
    assert p.isValid and p.utConn is c and p._isDrivingXTaskTaskProfile and p.isDrivingXTaskTaskProfile
    assert p.taskRightsMask == RF.eClientTask | RF.eXTaskTask
    assert P._ATTR_KEY_TASK_NAME not in p.profileAttributes
    assert p.Freeze(thrdName_="X") and p.dtaskUID == 0
    assert p.args == [] and p.kwargs == {}
    assert rep["oec"] == [] and rep["warn"] == []


def test_enclosed_thread_with_connection_and_name(rep):
    me = threading.current_thread()
    c = _conn(sync=True)
    p = P(enclHThrd_=me, utaskConn_=c)
    assert p.isValid and p.utConn is c and p.enclosedPyThread is me
    assert p.dtaskName == me.name
    assert p.isAutoStartEnclHThrdEnabled is False
    assert p.taskRightsMask == RF.eClientTask | RF.eXTaskTask
    assert p.isEnclosingPyThread
    assert p.isEnclosingStartupThread is _TaskTools.IsStartupThread(me)
    other = threading.Thread(target=lambda: None)
    p3 = P(enclHThrd_=other)
    assert p3.isEnclosingPyThread and not p3.isEnclosingStartupThread
    p2 = P(enclHThrd_=me, taskName_="  named ", bASEnclHThrd_=True)
    assert p2.dtaskName == "named" and p2.isAutoStartEnclHThrdEnabled is True
    assert p2.taskRightsMask == RF.eClientTask
    assert rep["oec"] == []


@pytest.mark.parametrize("kw,codes", [
    (dict(), ["UE_00098"]),
    (dict(args_=[1]), ["FE_00348", "UE_00098"]),
    (dict(taskName_="n"), ["UE_00098"]),
    (dict(tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: RF.eClientTask}), ["UE_00098"]),
])
def test_profile_left_without_driver(kw, codes, rep):
    p = P(**kw)
    assert p.profileStatus is VS.eNone and not p.isValid
    assert rep["oec"] + rep["err"] == codes
    assert not p.Freeze(1, "n") and rep["oec"][-1] == "FE_00332"


@pytest.mark.parametrize("make,codes", [
    (lambda: P(taskName_="a", tpAttrs_={P._ATTR_KEY_TASK_NAME: "b"}), ["FE_00328"]),
    (lambda: P(thrdTgtCIF_=_target(), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: RF.eClientTask | 0x100}), ["FE_00329"]),
    (lambda: P(thrdTgtCIF_=_target(), utaskConn_=_conn()), ["FE_00330"]),
    (lambda: P(thrdTgtCIF_=_target(), enclHThrd_=threading.current_thread()), ["FE_00330"]),
    (lambda: P(thrdTgtCIF_=_target(), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: RF.eCoreTask}), ["FE_00342"]),
    (lambda: P(utaskConn_=_conn(), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: RF.eClientTask}), ["FE_00338"]),
    (lambda: P(utaskConn_=_conn(xq=True)), ["FE_00357"]),
    (lambda: P(utaskConn_=_conn(iq=True)), ["FE_00357"]),
    (lambda: P(utaskConn_=_conn(sync=True)), ["FE_00358"]),
    (lambda: P(enclHThrd_=threading.current_thread(), utaskConn_=_conn()), ["FE_00358"]),
    (lambda: P(utaskConn_=_conn(attached=False)), ["FE_00355"]),
    (lambda: P(utaskConn_=_Conn(None)), ["FE_00354"]),
    (lambda: P(utaskConn_=_Conn(object())), ["FE_00356"]),
    (lambda: P(thrdTgtCIF_=_target(), args_=(1,)), []),
    (lambda: P(thrdTgtCIF_=_target(), kwargs_=[1]), []),
    (lambda: P(enclHThrd_=threading.current_thread(), bASEnclHThrd_=1), []),
])
def test_refusals(make, codes, rep):
    p = make()
    assert p.profileStatus is VS.eInvalid and not p.isValid
    assert rep["oec"][:len(codes)] == codes
    for q in ("utConn", "threadTarget", "enclosedPyThread", "dtaskName", "taskRightsMask", "args", "kwargs"):
        assert getattr(p, q) is None
    assert not p.isEnclosingPyThread


def test_tpattrs_none_value_is_ignored_and_not_a_dict(rep):
    p = P(thrdTgtCIF_=_target(), taskName_="a", tpAttrs_={P._ATTR_KEY_TASK_NAME: None})
    assert p.isValid and p.dtaskName == "a"
    q = P(thrdTgtCIF_=_target(), tpAttrs_=[1])
    assert q.profileStatus is VS.eInvalid
    invalid_target = _CoreCallable(None)
    r = P(thrdTgtCIF_=invalid_target)
    assert r.profileStatus is VS.eInvalid


def test_setters_status_gate(rep):
    p = P(utaskConn_=_conn())
    assert not p.SetThreadTarget(_target())
    assert rep["oec"] == ["FE_00340"] and p.profileStatus is VS.eInvalid
    assert not p._isDrivingXTaskTaskProfile
    assert not p.SetXTaskConn(_conn())
    assert rep["oec"][-1] == "FE_00337"
    f = P(thrdTgtCIF_=_target())
    assert f.Freeze(1, "n")
    rep["oec"].clear()
    assert not f.SetArgs([1])
    assert rep["oec"] == ["FE_00347"] and f.isFrozen
    assert not f.SetEnclosedPyThread(threading.current_thread())
    assert rep["oec"][1:] == ["FE_00343", "FE_00344"] and f.profileStatus is VS.eInvalid


def test_param_setters_twice_and_wrong_type(rep):
    p = P(thrdTgtCIF_=_target(), args_=[])
    assert p.isValid and p.args == []
    assert not p.SetArgs([1])
    assert rep["oec"] == ["FE_00349"] and p.profileStatus is VS.eInvalid
    q = P(thrdTgtCIF_=_target(), kwargs_={})
    assert not q.SetKwargs({"a": 1}) and rep["oec"][-1] == "FE_00352"


def test_freeze_refusals(rep):
    p = P(thrdTgtCIF_=_target())
    assert not p.Freeze(3)
    assert rep["oec"] == ["FE_00334"] and p.profileStatus is VS.eInvalid
    c = _conn()
    q = P(utaskConn_=c)
    c.agent = None
    assert not q.Freeze(3, "n")
    assert rep["oec"][-1] == "FE_00333" and q.profileStatus is VS.eInvalid


def test_cleanup_of_invalid_profile_empties_arguments(rep):
    p = P(thrdTgtCIF_=_target(), args_=[1, 2], kwargs_={"k": 1})
    held_a, held_k = p.args, p.kwargs
    p.SetArgs([3])  # refused, turns the profile invalid
    assert p.args is None
    p.CleanUp()
    assert held_a == [] and held_k == {}
    assert p.profileAttributes is None


def test_handler_list_registered_once(rep):
    P(thrdTgtCIF_=_target())
    handlers = _AbsFwProfile._SetProfileHandlersList("_CoreThreadProfile", [])
    assert handlers is False and rep["oec"][-1] == "FE_00826"
    lst = P(thrdTgtCIF_=_target())._GetProfileHandlersList()
    assert [h.attrName for h in lst] == [P._ATTR_KEY_ENCLOSED_PYTHREAD, P._ATTR_KEY_XTASK_CONN,
                                         P._ATTR_KEY_THREAD_TARGET, P._ATTR_KEY_ARGS, P._ATTR_KEY_KWARGS]
    assert lst[0].optAttrsNames == [P._ATTR_KEY_XTASK_CONN, P._ATTR_KEY_TASK_NAME, P._ATTR_KEY_TASK_RIGHTS,
                                    P._ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD]


def test_keys_are_distinct():
    keys = [P._ATTR_KEY_XTASK_CONN, P._ATTR_KEY_THREAD_TARGET, P._ATTR_KEY_ENCLOSED_PYTHREAD,
            P._ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD, P._ATTR_KEY_TASK_NAME, P._ATTR_KEY_TASK_RIGHTS,
            P._ATTR_KEY_ARGS, P._ATTR_KEY_KWARGS, P._CoreThreadProfile__ATTR_KEY_TASK_ID]
    assert len(set(keys)) == 9 and all(isinstance(k, str) and k for k in keys)


def test_validate_utaskconn_static(rep):
    v = P._CoreThreadProfile__ValidateUTaskConn
    assert v() is True
    assert v(enclHThrd_=threading.current_thread()) is True
    assert v(enclHThrd_=object()) is False


def test_concurrent_first_constructions(rep):
    """Profiles built on several threads at once are each complete and valid."""
    errors = []

    def worker(i):
        try:
            for j in range(100):
                p = P(thrdTgtCIF_=_target(), taskName_=f"t{i}", args_=[j])
                assert p.isValid and p.args == [j]
                assert p.Freeze(j, f"n{i}")
                p.CleanUp()
        except Exception as e:  # pragma: no cover
            errors.append(e)

    ts = [threading.Thread(target=worker, args=(i,)) for i in range(6)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    assert not any(t.is_alive() for t in ts) and errors == []


def test_enclosed_thread_setter_without_thread_is_refused(rep, fw_reports):
    p = P()
    assert p.SetEnclosedPyThread(None) is False
    assert p.profileStatus is VS.eInvalid and fw_reports == ["FE_00103"]


def test_first_registrations_race_in_a_fresh_interpreter(py_run):
    """Eight threads construct the first profiles of the process at once:
    the handler list is registered once and every profile is valid."""
    code = """
import threading
from _rfw.fwssys.fwcore.ipc.tsk import corethreadprf
from _rfw.fwssys.fwcore.ipc.tsk.corethreadprf import _CoreThreadProfile as P
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
codes = []
corethreadprf.rlogport._LogOEC = lambda bFatal_, errCode_: codes.append(errCode_.name)
go = threading.Barrier(8)
valid = []
def build():
    go.wait(30)
    valid.append(P(thrdTgtCIF_=_CoreCallable(lambda: None)).isValid)
ts = [threading.Thread(target=build) for _ in range(8)]
for t in ts: t.start()
for t in ts: t.join(30)
print(valid.count(True), codes)
"""
    r = py_run(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[0] == "8" and "FE_00826" not in r.stdout
