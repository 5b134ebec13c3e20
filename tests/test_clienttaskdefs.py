"""User task definitions: the execution state with its queries and the
mapping from the framework task state, and the user-task mirror: its
construction, state queries, connection and status updates, compound id,
task-owned data and concurrent use."""
import importlib
import threading

import pytest

from conftest import short_name
from _rfw.fwssys.fwmt.utask import clienttaskdefs as D
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskSelfCheckResultID as SCR
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
from zeqkitrte.api.cconsts import CompoundTUID

XS = D._EUTaskXState
M = D._UTaskMirror
ST = _TaskStatus._EState

QUERIES = ["isUtPendingRun", "isUtRunning", "isUtDone", "isUtCanceled", "isUtFailed", "isUtStopping",
           "isUtCanceling", "isUtAborting"]


def test_one_module_object_each():
    full = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttaskdefs")
    assert full is D and importlib.import_module(short_name(full.__name__)) is D


def test_execution_state_members_and_queries():
    assert [(x.name, x.value) for x in XS] == [
        ("eUTInitialized", 0), ("eUTPendingRun", 1), ("eUTRunning", 2), ("eUTDone", 3), ("eUTCanceled", 4),
        ("eUTFailed", 5), ("eUTStopping", 6), ("eUTCanceling", 7), ("eUTAborting", 8)]
    assert XS.eUTInitialized.value == ST.eInitialized.value
    for x in XS:
        assert x.isUtStarted is (x.value > 0)
        assert [getattr(x, q) for q in QUERIES] == [x.value == i + 1 for i in range(8)]
    assert XS.eUTCanceling.compactName == "UTCanceling"


def test_mapping_from_the_framework_task_state():
    expected = {0: XS.eUTInitialized, 1: XS.eUTPendingRun, 2: XS.eUTRunning, 3: XS.eUTDone, 4: XS.eUTCanceled,
                5: XS.eUTFailed, 6: XS.eUTStopping, 9: XS.eUTStopping, 7: XS.eUTCanceling, 8: XS.eUTCanceling}
    for s in ST:
        want = expected.get(s.value, XS.eUTAborting if 10 <= s.value <= 16 else None)
        assert XS._FromTaskState(s) is want, s
    for other in (2, None, XS.eUTRunning, "eRunning"):
        assert XS._FromTaskState(other) is None


MR_QUERIES = ["mrIsStarted", "mrIsDone", "mrIsCanceled", "mrIsFailed", "mrIsCanceling", "mrIsAborting", "mrIsStopping"]


def test_new_mirror():
    agent, cfg = object(), object()
    m = M(agent, cfg, "Alias")
    assert isinstance(m, _AbsSlotsObject)
    assert (m.mrUTAgent, m.mrUTaskProfile, m.mrAliasName, m.mrUTaskName, m.mrUTaskUID) == (agent, cfg, "Alias",
                                                                                          "Alias", None)
    assert (m.mrUTConn, m.mrIsConnected, m._mrUTaskXState, m._mrTaskCompUID) == (None, False, None, None)
    assert m._mrSelfCheckResult is SCR.eScrNA and m.mrIsRcTaskMirror is False
    assert [getattr(m, q) for q in MR_QUERIES] == [False] * 7
    assert m._MrGetUData() is None
    assert M(None, None, None, bRcTM_=True).mrIsRcTaskMirror is True
    # A repeated constructor call keeps the live state.
    m.__init__(None, None, "Other")
    assert (m.mrAliasName, m.mrUTAgent) == ("Alias", agent)


def test_mirrored_state_queries():
    m = M(None, None, "A")
    for x in XS:
        m._MrUpdateTaskStatus(x, False)
        assert m._mrUTaskXState is x
        got = [getattr(m, q) for q in MR_QUERIES]
        assert got == [x.isUtStarted, x.isUtDone, x.isUtCanceled, x.isUtFailed, x.isUtCanceling, x.isUtAborting,
                       x.isUtStopping or x.isUtCanceling], x


class Conn:
    def __init__(self, connected):
        self._isUTConnected = connected


def test_connection_status_update_and_detach():
    agent, agent2 = object(), object()
    m = M(agent, None, "A")
    conn = Conn(True)
    m._MrUpdateConn(conn, agent2, True)
    assert (m.mrUTConn, m.mrUTAgent, m.mrIsConnected) == (conn, agent2, True)
    conn._isUTConnected = 0
    assert m.mrIsConnected is False
    m._MrUpdateTaskStatus(XS.eUTRunning, False)
    assert (m.mrUTConn, m.mrUTAgent) == (conn, agent2)
    m._MrUpdateTaskStatus(XS.eUTDone, True)
    assert (m.mrUTConn, m.mrUTAgent, m.mrIsConnected, m.mrIsDone) == (None, None, False, True)


def test_reported_identity_alias_and_self_check():
    m = M(None, None, "Worker_")
    m.mrAliasName = "Worker_3"
    assert m.mrUTaskName == "Worker_3"
    m._MrUpdateTaskID(70003, "Worker_3_T")
    assert (m.mrUTaskUID, m.mrUTaskName) == (70003, "Worker_3_T")
    m._mrSelfCheckResult = SCR.eScrOK
    assert m._mrSelfCheckResult is SCR.eScrOK
    assert "Worker_3" in m._ToString()


def test_compound_uid_is_kept_once():
    m = M(None, None, "A")
    m._mrTaskCompUID = (1, 2)
    assert m._mrTaskCompUID is None
    first = CompoundTUID(70001, 1)
    m._mrTaskCompUID = first
    m._mrTaskCompUID = CompoundTUID(70002, 2)
    assert m._mrTaskCompUID is first


def test_task_owned_data():
    m = M(None, None, "A")
    data = {"k": [1, 2]}
    m._MrSetUData(data)
    assert m._MrGetUData() is data and m._MrGetUData(False) is data
    m._MrSetUData(data, bSer_=True)
    got = m._MrGetUData()
    assert got == data and got is not data
    assert isinstance(m._MrGetUData(bDeser_=False), bytes)
    # Raw bytes stored without serialisation are handed back as they are.
    m._MrSetUData(b"raw")
    assert m._MrGetUData() == b"raw"


def test_failed_serialisation_stores_nothing(monkeypatch):
    from _rfw.fwssys.fwcore.logging import logport
    seen = []
    monkeypatch.setattr(logport, "_LogErrorEC", lambda errCode_, msg_=None, bECSM_=False: seen.append(errCode_))
    m = M(None, None, "A")
    m._MrSetUData("kept")
    m._MrSetUData(threading.Lock(), bSer_=True)
    assert m._MrGetUData() == "kept" and len(seen) == 1


def test_concurrent_readers_and_writers():
    """Readers on 6 threads while two writers update state and connection:
    every answer is one of the values written, and all threads end."""
    m = M(None, None, "A")
    conns = [Conn(True), Conn(False)]
    stop = threading.Event()
    bad = []

    def reader():
        while not stop.is_set():
            x = m._mrUTaskXState
            if x is not None and not isinstance(x, XS):
                bad.append(x)
            c = m.mrUTConn
            if c is not None and c not in conns:
                bad.append(c)
            if m.mrIsConnected not in (True, False):
                bad.append("conn")

    def writer(i):
        for n in range(3000):
            m._MrUpdateConn(conns[n % 2], None, False)
            m._MrUpdateTaskStatus(XS(n % 9), n % 5 == 0)

    rs = [threading.Thread(target=reader) for _ in range(6)]
    ws = [threading.Thread(target=writer, args=(i,)) for i in range(2)]
    for t in rs + ws:
        t.start()
    for t in ws:
        t.join(timeout=60)
    stop.set()
    for t in rs:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in rs + ws)
    assert bad == []
