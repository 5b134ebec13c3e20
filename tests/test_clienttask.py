"""User task: construction from an agent and a task configuration (refusals,
validation of the application's task object, booking, alias completion,
mirror, connection, copy back, main task), its state and identity queries,
and the operations it forwards to its connection and mirror with their
caller checks.

The connection module comes later; a small double stands in for it
(utaskconn_double), planted for each test and removed afterwards."""
import importlib
import textwrap

import pytest

import utaskconn_double
from utaskconn_double import conn, rec  # noqa: F401 (fixtures)
from conftest import db_text, run_scenario, short_name
from _rfw.fwssys.assys import svcsshare
from _rfw.fwssys.assys.ifs.ifxthread import _IUTAgent
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskSelfCheckResultID as SCR, _TaskTools
from _rfw.fwssys.fwcore.logging import logport, vlogport
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
from _rfw.fwssys.fwctrl.coreapiconn import _CoreApiConnector
from _rfw.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl
from _rfw.fwssys.fwmt.utask import clienttask as CT
from _rfw.fwssys.fwmt.utask.clienttaskdefs import _EUTaskXState as XS, _UTaskMirror
from _rfw.fwssys.fwmt.xtaskconfext import _XTaskConfExt
from zeqkitrte.api.cconsts import CompoundTUID

UT = CT._ClientTask


# ------------------------------------------------------------ fixtures and doubles

class _XTask:
    """Named like the front-end task base class: its callbacks are the defaults."""

    def RunXTask(self): pass
    def SetUpXTask(self): pass
    def TearDownXTask(self): pass
    def ProcessExternalMessage(self, xmsg_): pass
    def ProcessInternalMessage(self, xmsg_): pass


class Worker(_XTask):
    def RunXTask(self): return True


class Agent(_IUTAgent):
    def __init__(self, xti):
        self._x = xti

    _xtInst = property(lambda self: self._x)


class Api(_CoreApiConnector):
    """A published connector answering the two queries the user task asks."""

    def __init__(self):
        super().__init__(4711)
        self.errorFree, self.cur = True, None

    def _IsLcErrorFree(self): return self.errorFree
    def _GetCurXTask(self, bRcTask_=False): return (self.cur, None)


@pytest.fixture
def api():
    import threading
    c = Api()
    c._FwCNSetFwApiLock(threading.RLock())
    c._FwCNPublishCoreApiConnector()
    yield c
    AP._DepInjection(_EDepInjCmd.eDontCare)


def next_uid():
    return _TaskTools.GetNextTaskID(bClientTask_=True)[0]


_NEW = object()


def build(cfg=_NEW, xti=None, agent=None):
    """A user task; answers (task, number of task ids it booked)."""
    before = next_uid()
    cfg = _XTaskConfImpl() if cfg is _NEW else cfg
    xti = Worker() if xti is None else xti
    t = UT(Agent(xti) if agent is None else agent, cfg)
    return t, next_uid() - before - 1


def config(**settings):
    cfg = _XTaskConfImpl()
    for k, v in settings.items():
        setattr(cfg, k, v)
    return cfg


# ------------------------------------------------------------ module and class

def test_one_module_object_and_class_layout():
    full = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttask")
    assert full is CT and importlib.import_module(short_name(full.__name__)) is CT
    from _rfw.fwssys.assys.ifs.ifxthread import _IClientTask
    assert issubclass(UT, _IClientTask) and UT.__slots__ == ("__utm", "__xf")
    assert UT._ClientTask__lstBCN == [db_text("eLogMsg_ClientTask_TID_030"), db_text("eLogMsg_ClientTask_TID_031")]
    # Loading it imports neither the connection nor the messaging module
    # (asked in a fresh interpreter: other tests load both in this one).
    from conftest import run_py
    r = run_py("import sys\n"
               "import zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttask\n"
               f"print({utaskconn_double.SHORT!r} in sys.modules, "
               "'_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl' in sys.modules)\n", timeout=120)
    assert r.returncode == 0 and r.stdout.split() == ["False", "False"], r.stdout + r.stderr


@pytest.mark.parametrize("cb, default", [
    (None, False),
    (_XTask().RunXTask, True),           # bound method inherited unchanged
    (_XTask.SetUpXTask, True),           # plain function of the base
    (Worker().RunXTask, False),          # overridden in the application's class
    (Worker().SetUpXTask, True),
    (print, False),                      # qualified name without a class
    (object(), False),                   # no qualified name: counts as overridden
])
def test_default_callback_decision(cb, default):
    assert UT._ClientTask__IsDefaultCallback(cb) is default


# ------------------------------------------------------------ construction

class Holder:
    """Run-state holder whose shutdown answers come from a list."""

    def __init__(self, *answers):
        self.answers = list(answers)

    def _HMLZAC(self):
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


def test_refused_constructions(conn, rec, monkeypatch, api):
    # Foreign agent: one code-only fatal report, nothing booked.
    t, booked = build(agent=object())
    assert (rec, booked, t._isAttachedToFW, t._taskUID, t._taskConfig) == ([["VFE_00970", None]], 0, False, None, None)
    # Shutdown engaged (or the framework stopped) at the first reading: refused with its reason.
    rec.clear()
    monkeypatch.setattr(svcsshare, "_HMDivCF", lambda h=Holder(True): h)
    cfg = _XTaskConfImpl()
    t, booked = build(cfg)
    assert (rec, booked, t._isAttachedToFW, cfg.isFrozen) == (
        [["UE_00164", db_text("eLogMsg_ClientTask_TID_028")]], 0, False, False)
    # Engaged between the two readings: UE_00164 before the error-free answer counts.
    rec.clear()
    api.errorFree = False
    monkeypatch.setattr(svcsshare, "_HMDivCF", lambda h=Holder(False, True): h)
    t, booked = build(cfg)
    assert (rec, booked, t._isAttachedToFW) == ([["UE_00164", db_text("eLogMsg_ClientTask_TID_028")]], 0, False)
    # Lifecycle not free of errors.
    rec.clear()
    monkeypatch.setattr(svcsshare, "_HMDivCF", lambda h=Holder(False): h)
    t, booked = build(cfg)
    assert (rec, booked, t._isAttachedToFW) == ([["UE_00163", db_text("eLogMsg_ClientTask_TID_027")]], 0, False)
    assert conn.made == [] and cfg.isFrozen is False


def test_success_with_a_plain_configuration(conn, rec):
    cfg = _XTaskConfImpl()
    cfg.isSyncTask = True
    xti = Worker()
    agent = Agent(xti)
    t, booked = build(cfg, agent=agent)
    assert rec == [] and booked == 1 and t._isAttachedToFW is True
    [cc] = conn.made
    prf = cc.prf
    assert isinstance(prf, _XTaskConfExt) and prf is not cfg and prf.isFrozen
    idx = prf._bookedTaskIndex
    assert prf.aliasName == f"XTask_{idx}" and t._taskName == f"XTask_{idx}" and t._taskAliasName == f"XTask_{idx}"
    # The caller's configuration took over the accepted settings and is frozen.
    assert (cfg.isFrozen, cfg.aliasName) == (True, f"XTask_{idx}")
    m = cc.utm
    assert isinstance(m, _UTaskMirror) and m.mrUTaskProfile is cfg and m.mrUTConn is cc and m.mrUTAgent is agent
    assert t._taskCompUID == CompoundTUID(prf._bookedTaskID, idx) and m._mrTaskCompUID == t._taskCompUID
    assert t._isSyncTask is True and t._taskConfig is prf and t._taskUID is None
    assert UT._ClientTask__sgltnID is None
    assert str(t) == f"_ClientTask(XTask_{idx}, uid=None, state=None)"
    # A repeated constructor call keeps the live state.
    t.__init__(object(), _XTaskConfImpl())
    assert t._isAttachedToFW and t._taskName == f"XTask_{idx}" and rec == []


@pytest.mark.parametrize("given, expected", [
    ("frozen", "Frozen"),
    ("ext", "Ext_"),
])
def test_success_without_copy_back(conn, rec, given, expected):
    if given == "frozen":
        cfg = config(aliasName="Frozen")
        cfg._Freeze()
    else:
        cfg = _XTaskConfExt()
        cfg.aliasName = "Ext_"
    t, booked = build(cfg)
    assert t._isAttachedToFW and rec == [] and booked == 1
    [cc] = conn.made
    if given == "ext":
        # The given extended profile is the profile: frozen, held by the connection.
        assert cc.prf is cfg and cfg.isFrozen and cfg.aliasName == f"Ext_{cfg._bookedTaskIndex}"
    else:
        assert cc.prf is not cfg and cfg.aliasName == "Frozen"


@pytest.mark.parametrize("alias, expected", [(None, "<completed>"), ("Beta_", "<completed>"), ("Alpha", "Alpha")])
def test_taken_over_mirror(conn, rec, alias, expected):
    prf = _XTaskConfExt()
    prf.aliasName = "Rc_"
    mirror = _UTaskMirror(None, prf, alias, bRcTM_=True)
    prf._utaskMirror = mirror
    t, _ = build(prf)
    assert t._isAttachedToFW and conn.made[0].utm is mirror
    completed = f"Rc_{prf._bookedTaskIndex}"
    assert mirror.mrAliasName == (completed if expected == "<completed>" else expected)
    assert mirror._mrTaskCompUID == CompoundTUID(prf._bookedTaskID, prf._bookedTaskIndex)
    assert prf._utaskMirror is mirror


def test_connection_refused(conn, rec):
    conn._ClientTaskConn.refuse_card = True
    cfg = _XTaskConfImpl()
    t, booked = build(cfg)
    assert booked == 1 and t._isAttachedToFW is False and t._taskName is None
    assert rec == [["FE_00921", db_text("eLogMsg_ClientTask_TID_002", "Worker")]]
    assert cfg.isFrozen is False and cfg.aliasName is None
    # The double's own check of the profile comes first when the profile is refused there.
    conn._ClientTaskConn.refuse_card = False
    rec.clear()
    prf = _XTaskConfExt()
    mirror = _UTaskMirror(None, prf, None)
    prf._utaskMirror = mirror
    conn._ClientTaskConn.__init__ = (lambda real: lambda self, utm_, xtCfg_: real(self, object(), xtCfg_))(
        conn._ClientTaskConn.__init__)
    t, _ = build(prf)
    assert [r[0] for r in rec] == ["VFE_00014", "FE_00921"] and not t._isAttachedToFW
    # The taken-over mirror keeps the compound id and the alias it got.
    assert mirror._mrTaskCompUID is not None and mirror.mrAliasName == prf.aliasName
    assert prf.isFrozen is False


def test_first_user_task_and_main_task_in_a_fresh_interpreter():
    prelude = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        import utaskconn_double
        from _rfw.fwssys.assys.ifs.ifxthread import _IUTAgent
        from _rfw.fwssys.assys.svcsshare import _SvcSShare
        from _rfw.fwssys.fwcore.logging import logport
        from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl
        from _rfw.fwssys.fwmt.utask.clienttask import _ClientTask
        from _rfw.fwssys.fwmt.xtaskconfext import _XTaskConfExt
        seen = []
        logport._XLogErrorEC = lambda errCode_, msg_=None, bECSM_=False: seen.append(errCode_.name)
        class _XMainTask:
            def RunXTask(self): pass
        class Main(_XMainTask):
            isAttachedToFW = True
            def RunXTask(self): return True
        class Agent(_IUTAgent):
            def __init__(self, x): self._x = x
            _xtInst = property(lambda self: self._x)
    """ % str(__import__("pathlib").Path(__file__).parent))
    run_scenario(prelude, """
        with utaskconn_double.planted():
            t = _ClientTask(Agent(Main()), _XTaskConfImpl())
            assert t._isAttachedToFW and t._taskName == "XTask_1", t._taskName
            from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskIDDefines
            assert tuple(t._taskCompUID) == (_TaskIDDefines._UTASK_ID_BASE + 1, 1), t._taskCompUID
            assert _ClientTask._ClientTask__sgltnID is None
            main = Main()
            mt = _ClientTask(Agent(main), _XTaskConfExt(bMainXT_=True))
            assert mt._isAttachedToFW and _ClientTask._ClientTask__sgltnID == id(main)
            assert _SvcSShare._GetMainXTask() is main and seen == []
            second = _XTaskConfExt(bMainXT_=True)
            t = _ClientTask(Agent(Main()), second)
            assert not t._isAttachedToFW and seen == ["UE_00167"] and second._bookedTaskID is not None
            assert _ClientTask._ClientTask__sgltnID == id(main)
            t = _ClientTask(Agent(Main()), _XTaskConfImpl())
            assert t._isAttachedToFW and t._taskName == "XTask_4"
            # Detaching the main task withdraws it from the subsystem share.
            mt._DetachFromFW()
            assert _SvcSShare._GetMainXTask() is None and not mt._isAttachedToFW
    """)


# ------------------------------------------------------------ validation

def cls_with(*names, base=_XTask):
    """A task class named like an application class defining the callbacks named."""
    ns = {n: (lambda self, *a: True) for n in names}
    return type("App", (base,), ns)


class Bare:
    """A task object without any callback."""


def ext(**settings):
    p = _XTaskConfExt()
    for k, v in settings.items():
        setattr(p, k, v)
    return p


def msg(tid, *args):
    return db_text(tid, *args)


class Aliased(_XTaskConfExt):
    """A profile whose alias name is stored as given: what the setter would refuse."""
    __slots__ = ("an",)

    aliasName = property(lambda self: self.an, lambda self, v: setattr(self, "an", v))


def aliased(an):
    p = Aliased()
    p.an = an
    return p


VALIDATION = [
    # (id, configuration maker, task class, expected reports, attached)
    ("not a configuration", lambda: None, Worker, [["UE_00165", msg("eLogMsg_ClientTask_TID_003", "NoneType")]], False),
    ("invalid configuration", lambda: (lambda c: (c._CleanUp(), c)[1])(_XTaskConfImpl()), Worker,
     [["UE_00165", msg("eLogMsg_ClientTask_TID_003", "_XTaskConfImpl")]], False),
    ("alias not usable", lambda: aliased("a b"), Worker,
     [["UE_00268", msg("eLogMsg_ClientTask_TID_029", "a b")]], False),
    ("alias not text", lambda: aliased(7), Worker, [["UE_00168", msg("eLogMsg_ClientTask_TID_007", "int")]], False),
    ("blank alias", lambda: aliased(" \t "), Worker, [["WNG", msg("eLogMsg_ClientTask_TID_008", "")]], True),
    ("external queue, no callback", lambda: ext(isExternalQueueEnabled=True), type("App", (), {"RunXTask": lambda s: 1}),
     [["UE_00172", msg("eLogMsg_ClientTask_TID_011", "App", "ProcessExternalMessage")]], False),
    ("external queue, default callback", lambda: ext(isExternalQueueEnabled=True), Worker, [], True),
    ("external queue off, overridden", lambda: ext(), cls_with("RunXTask", "ProcessExternalMessage"),
     [["DBG", msg("eLogMsg_ClientTask_TID_012", "App", "ProcessExternalMessage")]], True),
    ("internal callback overridden", lambda: ext(), cls_with("RunXTask", "ProcessInternalMessage"),
     [["DBG", msg("eLogMsg_ClientTask_TID_010", "App", "ProcessInternalMessage")]], True),
    ("run callback not overridden", lambda: ext(), _XTask,
     [["UE_00173", msg("eLogMsg_ClientTask_TID_011", "XTask", "RunXTask")]], False),
    ("blocking queue, run overridden", lambda: ext(isExternalQueueBlocking=True), Worker,
     [["WNG", msg("eLogMsg_ClientTask_TID_022", "Worker", "RunXTask")]], True),
    ("set-up on, no callback", lambda: ext(isSetupPhaseEnabled=True), type("App", (), {"RunXTask": lambda s: 1}),
     [["UE_00174", msg("eLogMsg_ClientTask_TID_011", "App", "SetUpXTask")]], False),
    ("set-up off, overridden", lambda: ext(), cls_with("RunXTask", "SetUpXTask"),
     [["DBG", msg("eLogMsg_ClientTask_TID_016", "App", "SetUpXTask")]], True),
    ("tear-down on, no callback", lambda: ext(isTeardownPhaseEnabled=True), type("App", (), {"RunXTask": lambda s: 1}),
     [["UE_00175", msg("eLogMsg_ClientTask_TID_011", "App", "TearDownXTask")]], False),
    ("tear-down off, overridden", lambda: ext(), cls_with("RunXTask", "TearDownXTask"),
     [["DBG", msg("eLogMsg_ClientTask_TID_017", "App", "TearDownXTask")]], True),
    ("tear-down on, default", lambda: ext(isTeardownPhaseEnabled=True), Worker, [], True),
    ("single cycle", lambda: ext(runPhaseFrequencyMS=0), Worker, [], True),
]


@pytest.mark.parametrize("make, cls, reports, attached", [v[1:] for v in VALIDATION], ids=[v[0] for v in VALIDATION])
def test_validation(conn, rec, make, cls, reports, attached):
    cfg = make()
    t, booked = build(cfg, xti=cls())
    assert rec == reports
    assert t._isAttachedToFW is attached
    assert booked == (0 if reports and reports[0][0] == "UE_00165" else 1)
    if not attached:
        assert t._taskName is None and conn.made == []
    elif isinstance(cfg, Aliased) and cfg.an != "a b":
        assert cfg.an == "_ClientTask" and t._taskName == "_ClientTask"     # the blank alias replaced


class Tampered(_XTaskConfExt):
    """A profile whose timing answers pass the setters' rules but not the validation's."""
    __slots__ = ("freq", "mpt", "run")

    runPhaseFrequencyMS = property(lambda self: self.freq)
    runPhaseMaxProcessingTimeMS = property(lambda self: self.mpt)
    isRunPhaseEnabled = property(lambda self: self.run)


@pytest.mark.parametrize("freq, mpt, run, code, text", [
    (-1, 50, True, "UE_00176", ("eLogMsg_ClientTask_TID_018", -1, "Worker")),
    (10, 0, True, "UE_00177", ("eLogMsg_ClientTask_TID_021", 0, "Worker")),
    (10, 1, False, "FE_00922", ("eLogMsg_ClientTask_TID_015", "Worker", "RunXTask")),
])
def test_validation_of_timing_and_run_phase(conn, rec, freq, mpt, run, code, text):
    p = Tampered()
    p.freq, p.mpt, p.run = freq, mpt, run
    t, _ = build(p)
    assert rec == [[code, msg(*text)]] and not t._isAttachedToFW
    # A given profile is not cleaned up on failure.
    assert p.isValid and p._bookedTaskID is not None


class Queues(_XTaskConfExt):
    """A profile whose queue answers are set by the test: combinations the
    setters never produce."""
    __slots__ = ("iq", "xq", "bq")

    isInternalQueueEnabled = property(lambda self: self.iq)
    isExternalQueueEnabled = property(lambda self: self.xq)
    isExternalQueueBlocking = property(lambda self: self.bq)


@pytest.mark.parametrize("iq, xq, bq, cls, code, text", [
    (True, False, False, type("App", (), {"RunXTask": lambda s: 1}), "UE_00170",
     ("eLogMsg_ClientTask_TID_011", "App", "ProcessInternalMessage")),
    (False, False, True, Worker, "UE_00171", ("eLogMsg_ClientTask_TID_013", "Worker")),
])
def test_validation_of_queue_combinations(conn, rec, iq, xq, bq, cls, code, text):
    p = Queues()
    p.iq, p.xq, p.bq = iq, xq, bq
    t, booked = build(p, xti=cls())
    assert rec == [[code, msg(*text)]] and not t._isAttachedToFW and booked == 1


class BadAlias(_XTaskConfImpl):
    """A valid configuration whose alias name a profile refuses to copy."""
    aliasName = property(lambda self: "a b")


def test_configuration_whose_copy_is_refused(conn, rec):
    t, booked = build(BadAlias())
    codes = [r[0] for r in rec]
    assert codes == ["UE_00267", "UE_00166"] and booked == 0 and not t._isAttachedToFW
    assert rec[-1][1].startswith(msg("eLogMsg_ClientTask_TID_004", "")), rec[-1][1]


def test_made_profile_is_cleaned_up_on_failure(conn, rec, monkeypatch):
    cleaned = []
    orig = _XTaskConfExt._CleanUp
    monkeypatch.setattr(_XTaskConfExt, "_CleanUp", lambda self: (cleaned.append(self), orig(self))[1])
    cfg = _XTaskConfImpl()
    t, booked = build(cfg, xti=_XTask())
    assert [r[0] for r in rec] == ["UE_00173"] and booked == 1
    assert len(cleaned) == 1 and cleaned[0] is not cfg and not cleaned[0].isValid and cfg.isValid


def test_alias_completion_prefixes(conn, rec):
    from _rfw.fwssys.fwmt.xtaskconfext import _XTaskConfExt as E
    cases = [(E(), "XTask_"), (E(rctInst_=object()), "RCTask_")]
    q = E()
    q.isExternalQueueEnabled = True
    cases.append((q, "CXTask_"))
    rq = E(rctInst_=object())
    rq.isExternalQueueEnabled = True
    cases.append((rq, "CRCTask_"))
    for prf, prefix in cases:
        t, _ = build(prf)
        assert t._isAttachedToFW and prf.aliasName == f"{prefix}{prf._bookedTaskIndex}", prf.aliasName
    assert rec == []


# ------------------------------------------------------------ state queries

STATES = ["_isStarted", "_isPendingRun", "_isRunning", "_isDone", "_isCanceled", "_isFailed", "_isStopping",
          "_isCanceling", "_isAborting"]
ALL_BOOLS = ["_isAttachedToFW"] + STATES + ["_isTerminated", "_isTerminating"]


def test_invalid_task_answers(rec):
    t = UT(object(), None)
    assert [getattr(t, q) for q in ALL_BOOLS] == [False] * 12
    assert (t._taskUID, t._taskName, t._taskConfig, t._taskAliasName, t._taskCompUID, t._currentError) == (None,) * 6
    assert (t._curRunPhaseIterationNo, t._isSyncTask, t._isErrorFree, t._isFatalErrorFree) == (-1, False, False, False)
    assert (t._Start(1), t._Stop(), t._SelfCheck(), t._Join(), t._ClearCurrentError()) == (False, False, False, True, False)
    assert (t._GetTaskOwnedData(), t._SetTaskOwnedData(1), t._DetachFromFW(), t._SetTaskError(True, "m")) == (None,) * 4
    assert str(t) == t._ToString() == "_ClientTask" and t._ToString(False) == "_ClientTask"


@pytest.mark.parametrize("state", list(XS))
def test_state_queries_connected_and_disconnected(conn, rec, state):
    cfg = _XTaskConfImpl()
    t, _ = build(cfg)
    cc = conn.made[0]
    assert [getattr(t, q) for q in STATES] == [False] * 9      # no task bound yet
    cc.state = state
    connected = [getattr(t, q) for q in STATES]
    assert connected == [state.isUtStarted, state.isUtPendingRun, state.isUtRunning, state.isUtDone,
                         state.isUtCanceled, state.isUtFailed, state.isUtStopping, state.isUtCanceling,
                         state.isUtAborting]
    assert t._isTerminated is (state.isUtDone or state.isUtFailed or state.isUtCanceled)
    assert t._isTerminating is (state.isUtStopping or state.isUtCanceling or state.isUtAborting)
    assert t._isAttachedToFW and t._taskConfig is cc.prf
    cc._DisconnectUTask()
    disconnected = [getattr(t, q) for q in STATES]
    assert disconnected == [state.isUtStarted, False, False, state.isUtDone, state.isUtCanceled, state.isUtFailed,
                            state.isUtStopping or state.isUtCanceling, state.isUtCanceling, state.isUtAborting]
    assert not t._isAttachedToFW and t._taskConfig is cfg
    assert str(t).endswith(f"state={state.compactName})")


def test_identity_after_binding_and_iteration_number(conn, rec):
    t, _ = build()
    cc = conn.made[0]
    assert t._curRunPhaseIterationNo == -1
    cc.iterNo = 0
    assert t._curRunPhaseIterationNo == 0
    cc.utm._MrUpdateTaskID(70001, "Bound")
    assert (t._taskUID, t._taskName) == (70001, "Bound")
    assert t._ToString(False).startswith("_ClientTask(Bound, uid=70001, state=None, alias=XTask_")


# ------------------------------------------------------------ forwarding and caller checks

def test_forwarding_to_the_connection(conn, rec):
    t, _ = build()
    cc = conn.made[0]
    cc.answers.update(_StartUTask="started", _StopUTask="stopped", _JoinUTask="joined",
                      _PcSelfCheck=SCR.eScrOK)
    assert t._Start(1, k=2) == "started" and t._Stop(bCancel_=True) == "stopped" and t._Join(0.5) == "joined"
    assert t._SelfCheck() is True
    for nok in (SCR.eScrStop, SCR.eScrAbort):
        cc.answers["_PcSelfCheck"] = nok
        assert t._SelfCheck() is False
    assert cc.calls[:3] == [("_StartUTask", (1,), {"k": 2}),
                            ("_StopUTask", (), {"bCancel_": True, "bCleanupDriver_": True}),
                            ("_JoinUTask", (0.5,), {})]
    assert (t._isErrorFree, t._isFatalErrorFree) == (True, True)
    cc.error = type("E", (), {"isFatalError": False})()
    assert (t._currentError, t._isErrorFree, t._isFatalErrorFree) == (cc.error, False, True)
    cc.error.isFatalError = True
    assert t._isFatalErrorFree is False
    t._SetTaskOwnedData({"k": [1]}, bSer_=True)
    assert t._GetTaskOwnedData() == {"k": [1]} and t._GetTaskOwnedData(False) != {"k": [1]}
    t._DetachFromFW()
    assert cc.calls[-1] == ("_DisconnectUTask", (), {"bDetachApiRequest_": True})
    assert not t._isAttachedToFW and t._Join() is True and t._Start() is False
    assert t._GetTaskOwnedData() == {"k": [1]}


class Cur:
    def __init__(self, uid):
        self.taskUID = uid


def test_caller_checks_of_the_error_calls(conn, rec, api):
    t, _ = build()
    cc = conn.made[0]
    cc.utm._MrUpdateTaskID(70007, "Me")
    cc.answers["_ClearCurrentError"] = "cleared"
    api.cur = None                                  # no task on this thread
    assert t._ClearCurrentError() is True and t._SetTaskError(True, "m") is None and cc.calls == []
    api.cur = Cur(70008)                            # another task's thread
    assert t._ClearCurrentError() is False
    t._SetTaskError(True, "m", 5)
    t._SetTaskError(False, "m")
    assert rec == [["UE_00004", msg("eLogMsg_ClientTask_TID_014", 70007)],
                   ["UE_00005", msg("eLogMsg_ClientTask_TID_026", 70007)],
                   ["UE_00005", msg("eLogMsg_ClientTask_TID_025", 70007)]] and cc.calls == []
    api.cur = Cur(70007)                            # the task itself
    assert t._ClearCurrentError() == "cleared"
    t._SetTaskError(True, "m", 5)
    assert cc.calls == [("_ClearCurrentError", (), {}), ("_SetTaskError", (True, "m", 5), {})]
    cc._DisconnectUTask()
    assert t._ClearCurrentError() is True           # not attached


def test_caller_checks_of_queue_triggering(conn, rec, api, monkeypatch):
    plain, _ = build()
    xq, _ = build(ext(isExternalQueueEnabled=True))
    bq, _ = build(ext(isExternalQueueBlocking=True))
    rec.clear()                 # the blocking queue's warning about the run phase
    for t, cc in zip((plain, xq, bq), conn.made):
        cc.utm._MrUpdateTaskID(71000 + conn.made.index(cc), "T")
        cc.answers["_TriggerQueueProcessing"] = 3
    api.cur = Cur(71001)
    assert plain._TriggerQueueProcessing(False) == -1
    assert plain._TriggerQueueProcessing(True) == -1
    assert bq._TriggerQueueProcessing(True) == -1
    assert xq._TriggerQueueProcessing(True) == 3
    api.cur = Cur(1)
    assert xq._TriggerQueueProcessing(True) == -1
    api.cur = None
    assert xq._TriggerQueueProcessing(True) == -1
    assert rec == [["UE_00006", msg("eLogMsg_ClientTask_TID_005", "internal")],
                   ["UE_00007", msg("eLogMsg_ClientTask_TID_005", "external")],
                   ["UE_00008", msg("eLogMsg_ClientTask_TID_023", 71002)],
                   ["UE_00009", msg("eLogMsg_ClientTask_TID_024", "external")]]
    assert conn.made[1].calls == [("_TriggerQueueProcessing", (True,), {})]
    monkeypatch.setattr(svcsshare, "_WarnOnDisabledSubsysMsg", lambda bForce_=False, annexID_=None: True)
    api.cur = Cur(71001)
    assert xq._TriggerQueueProcessing(True) == -1 and len(conn.made[1].calls) == 1


def test_send_message():
    assert UT._SendXMsg(None, object()) is False
    detached = type("Tx", (), {"isDetachedFromFW": True, "taskUID": 1})()
    assert UT._SendXMsg(detached, object()) is None
    # The messaging module comes later: a stand-in message class, in a fresh
    # interpreter (the user task keeps the class it found first).
    run_scenario(textwrap.dedent("""
        import sys, types
        mod = types.ModuleType("zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl")
        class _XMsgObjImpl: pass
        mod._XMsgObjImpl = _XMsgObjImpl
        sys.modules[mod.__name__] = sys.modules["_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl"] = mod
        from _rfw.fwssys.fwcore.ipc.tsk import taskadmin
        from _rfw.fwssys.fwmt.utask.clienttask import _ClientTask
        class Conn:
            def __init__(self): self.sent = []
            def _SendXMsg(self, xmsg_): self.sent.append(xmsg_); return "sent"
        class Task:
            def __init__(self, running, conn): self.isRunning, self._utConn = running, conn
        class TMgr:
            def __init__(self, tasks): self.tasks, self.asked = tasks, []
            def GetTask(self, taskID_, bDoWarn_=True): self.asked.append(taskID_); return self.tasks.get(taskID_)
        class Tx:
            isDetachedFromFW = False
            def __init__(self, uid): self.taskUID = uid
    """), """
        c = Conn()
        mgr = TMgr({5: Task(True, c), 6: Task(False, c), 7: Task(True, None)})
        taskadmin._TaskManager._theTMgrImpl = mgr
        assert taskadmin._TaskAdmin() is mgr
        m = _XMsgObjImpl()
        assert _ClientTask._SendXMsg(Tx(5), object()) is False        # not a message
        assert mgr.asked == []
        rows = [(Tx(4), False), (Tx(6), False), (Tx(7), False), (Tx(5), "sent")]
        for tx, want in rows:
            assert _ClientTask._SendXMsg(tx, m) == want, tx.taskUID
        assert mgr.asked == [4, 6, 7, 5] and c.sent == [m]
        assert _ClientTask._SendXMsg(tx_=Tx(5), xmsg_=m) == "sent"
    """)


# ---------------------------------------------- the send path that fails to load

@pytest.mark.parametrize("blocked", ["_rfwg.apigatee", "_rfw.fwssys.fwmt.utask.clienttaskagent"])
def test_send_path_that_cannot_be_loaded_is_reported_once(blocked):
    # The first send looks for the front-end task's path; a module that
    # fails to import then is reported once (every send after it goes by
    # name), asked in a fresh interpreter where nothing has sent yet.
    from conftest import run_py
    r = run_py("import sys\n"
               "import zeqkitrte.api\n"
               f"sys.modules[{blocked!r}] = None\n"
               "from _rfw.fwssys.fwmt.utask.clienttask import _ClientTask\n"
               "send = _ClientTask._SendXMsg\n"
               "for _ in range(3):\n"
               "    try:\n"
               "        send(object(), None)  # a sender without the task's members\n"
               "    except AttributeError:\n"
               "        pass\n"
               "print('sent', flush=True)\n", timeout=120)
    assert r.returncode == 0 and r.stdout.split() == ["sent"], r.stdout + r.stderr
    assert r.stderr.count("Exception ignored looking for the send path") == 1, r.stderr
    assert r.stderr.count("Traceback") == 1 and ("ImportError" in r.stderr or "ModuleNotFoundError" in r.stderr)
