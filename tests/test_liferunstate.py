"""The lifecycle run-state holder: its queries per state, the update rules,
the process-wide registration and its readers racing its writer."""
import enum
import textwrap
import threading

import pytest

import _rfw.fwssys.assys.svcsshare as ss
import _rfw.fwssys.fwcore.logging.vlogport as vp
from _rfw.fwssys.assys.ifs.ifliferunstate import _HCSLZ
from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest
from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ

K = _HCLZ._HCLZK
QUERIES = ("_HMLZAA", "_HMLZAB", "_HMLZAC", "_HMLZAG", "_HMLZAH", "_HMLZAJ", "_HMLZBB")


def answers(h):
    return tuple(getattr(h, q)() for q in QUERIES)


def test_flag_enumeration():
    assert issubclass(K, enum.IntFlag) and issubclass(_HCLZ, _HCSLZ)
    assert [(m.name, m.value) for m in K] == [
        ("eRStLcNormal", 1), ("eRStLcFailure", 2), ("eRStCsdsRnunning", 16), ("eRStCsdsStopped", 32)]
    assert K.eRStIdle == 0 and K.__qualname__ == "_HCLZ._HCLZK"


@pytest.mark.parametrize("updates, bits, want", [
    # AA     AB     AC     AG     AH     AJ     BB
    ([], K.eRStIdle, (False, False, False, False, False, False, False)),
    ([{}], K.eRStLcNormal, (True, False, False, False, False, False, False)),
    ([{"bFailure_": True}], K.eRStLcFailure, (False, True, False, False, False, False, False)),
    ([{"bCsdsEnabled_": True}], K.eRStLcNormal | K.eRStCsdsRnunning,
     (True, False, True, True, True, False, True)),
    ([{"bCsdsEnabled_": True}, {"bCsdsStopped_": True}], K.eRStLcNormal | K.eRStCsdsStopped,
     (True, False, True, True, False, True, False)),
])
def test_queries_per_state(updates, bits, want):
    h = _HCLZ()
    for u in updates:
        assert h._HMLZBC(**u) is None
    assert h._HCLZ__bm == bits and isinstance(h._HCLZ__bm, K)
    assert answers(h) == want
    assert h._HMLZAK() is None and str(h) == "" and h._HCLZ__ToString() == ""


@pytest.mark.parametrize("before, failure, after", [
    ([], False, K.eRStLcNormal),
    ([], True, K.eRStLcFailure),
    ([{}], False, K.eRStLcNormal),
    ([{}], True, K.eRStLcFailure),
    ([{"bFailure_": True}], False, K.eRStLcFailure),
    ([{"bFailure_": True}, {}, {}], True, K.eRStLcFailure),
])
def test_lifecycle_bits(before, failure, after):
    h = _HCLZ()
    for u in before:
        h._HMLZBC(**u)
    h._HMLZBC(bFailure_=failure)
    assert h._HCLZ__bm == after


N, R, S = K.eRStLcNormal, K.eRStCsdsRnunning, K.eRStCsdsStopped


@pytest.mark.parametrize("before, call, after", [
    ([], dict(bCsdsEnabled_=True), N | R),
    ([], dict(bCsdsStopped_=True), N),  # a stop without a run is not recorded
    ([], dict(bCsdsEnabled_=True, bCsdsStopped_=True), N | S),
    ([dict(bCsdsEnabled_=True)], dict(bCsdsEnabled_=True), N | R),
    ([dict(bCsdsEnabled_=True)], dict(bCsdsStopped_=True), N | S),
    ([dict(bCsdsEnabled_=True)], dict(bCsdsEnabled_=True, bCsdsStopped_=True), N | S),
    ([dict(bCsdsEnabled_=True), dict(bCsdsStopped_=True)], dict(bCsdsEnabled_=True), N | S),
    ([dict(bCsdsEnabled_=True), dict(bCsdsStopped_=True)], dict(bCsdsStopped_=True), N | S),
    ([dict(bFailure_=True)], dict(bCsdsEnabled_=True), K.eRStLcFailure | R),
])
def test_shutdown_bits(before, call, after):
    h = _HCLZ()
    for u in before:
        h._HMLZBC(**u)
    h._HMLZBC(**call)
    assert h._HCLZ__bm == after


def test_phase_kept_unchecked_and_positional_arguments():
    h = _HCLZ()
    h._HMLZBC(sdPhase_=_ELcSDRequest.eRPreShutdown)
    assert h._HMLZAK() is _ELcSDRequest.eRPreShutdown and h._HCLZ__cph is _ELcSDRequest.eRPreShutdown
    h._HMLZBC()
    assert h._HMLZAK() is _ELcSDRequest.eRPreShutdown
    h._HMLZBC(False, True, False, _ELcSDRequest.eRShutdown)
    assert h._HMLZAK() is _ELcSDRequest.eRShutdown and h._HMLZAH()
    odd = object()
    h._HMLZBC(sdPhase_=odd)
    assert h._HMLZAK() is odd
    with pytest.raises(TypeError):
        h._HMLZBC(bOther_=True)
    with pytest.raises(TypeError):
        _HCLZ(1)


def test_registration_and_getter_in_fresh_interpreter(py_run):
    code = textwrap.dedent("""
        import sys, threading
        from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
        assert _HCLZ._HCLZ__sgltn is None
        got, go = [], threading.Barrier(16)
        def first():
            go.wait(10)
            got.append(_HCLZ._HMLZBA())
        ts = [threading.Thread(target=first) for _ in range(16)]
        for t in ts: t.start()
        for t in ts: t.join(30)
        assert len(got) == 16 and len({id(g) for g in got}) == 1, got
        one = got[0]
        assert _HCLZ._HMLZBA() is one and _HCLZ._HCLZ__sgltn is one
        other = _HCLZ()
        other._HMLZBC(bFailure_=True)
        assert _HCLZ._HMLZBA() is one and _HCLZ._HCLZ__sgltn is one and not one._HMLZAB()
        assert not sys._is_gil_enabled()
        print("ok")
    """)
    r = py_run(code)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_first_construction_registers(py_run):
    code = textwrap.dedent("""
        from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
        a = _HCLZ(); b = _HCLZ()
        assert _HCLZ._HMLZBA() is a and _HCLZ._HCLZ__sgltn is a and b is not a
        print("ok")
    """)
    r = py_run(code)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_installed_holder_answers_share_and_logging():
    h = _HCLZ()
    saved_share, saved_log = ss._SvcSShare._HMDivCE(), vp._HMDivCE()
    try:
        ss._SvcSShare._HMDivCG(h)
        vp._VLoggingImpl._HMDivCG(h)
        assert ss._HMDivCF() is h and vp._HMDivCE() is h
        h._HMLZBC(bCsdsEnabled_=True, sdPhase_=_ELcSDRequest.eRPreShutdown)
        assert ss._HMDivCF()._HMLZAC() and ss._HMDivCF()._HMLZAK() is _ELcSDRequest.eRPreShutdown
    finally:
        ss._SvcSShare._HMDivCG(saved_share)
        vp._VLoggingImpl._HMDivCG(saved_log)


def test_subclass_keeps_the_state():
    class Sub(_HCLZ):
        pass

    s = Sub()
    s._HMLZBC(bCsdsEnabled_=True)
    assert s._HMLZAH() and isinstance(s, _HCSLZ)
    del s


def test_readers_against_writer():
    """Readers never see both lifecycle bits, nor an engaged shutdown that
    disengages again: each answer comes from one published state."""
    seqs = [
        [dict(), dict(bCsdsEnabled_=True), dict(bCsdsStopped_=True)],
        [dict(bCsdsEnabled_=True, sdPhase_=_ELcSDRequest.eRPreShutdown),
         dict(sdPhase_=_ELcSDRequest.eRShutdown), dict(bFailure_=True), dict(bCsdsStopped_=True)],
    ]
    for seq in seqs:
        for _ in range(50):
            h = _HCLZ()
            stop = threading.Event()
            bad = []

            def read():
                engaged = False
                while not stop.is_set():
                    bm = h._HCLZ__bm  # one load
                    if K.eRStLcNormal in bm and K.eRStLcFailure in bm:
                        bad.append("both lifecycle bits")
                    if R in bm and S in bm:
                        bad.append("running and stopped")
                    if not (h._HMLZAA() or h._HMLZAB() or bm == K.eRStIdle):
                        bad.append("lifecycle bit lost")
                    e = h._HMLZAC()
                    if engaged and not e:
                        bad.append("engaged then not")
                    engaged = engaged or e
                    h._HMLZAK()

            readers = [threading.Thread(target=read) for _ in range(4)]
            for t in readers:
                t.start()
            for u in seq:
                h._HMLZBC(**u)
            stop.set()
            for t in readers:
                t.join(10)
                assert not t.is_alive()
            assert not bad, bad[:3]
            assert h._HMLZAJ() and h._HMLZAC() and not h._HMLZAH()
