"""The process agent over real child processes: a child that returns data,
one that raises (its exception handed out through the gateway's factory,
with planted public classes), one terminated by command, agents whose child
never started letting go of their connection without leaving its token
behind, and several threads asking while a child ends.

Each scenario runs in a fresh interpreter (the injection, the frozen
configuration and the registry's slots are process-wide) with the
connection tests' doubles of the process manager and the lifecycle proxy;
children start together from the forkserver, every wait is bounded, and
each scenario kills what is left of its children before it ends."""
import textwrap

from conftest import out_scenario
from test_xproclink_children import CHILDREN

AGENTS = CHILDREN + """
import _rfwa.corerteconfig as rc
import _rfwg.apigatea as aga
from test_xprocdelegate_gate import PlantedPTX as PTX, PlantedPTWX as PTWX
from _rfw.fwssys.fwmp.api.xprocdelegate import _XProcessAgent as XA
rc._CoreRteConfig._GetInstance(bFreeze_=True)

aga._GImpDpy._CPTException, aga._GImpDpy._CPTWrappedException = PTX, PTWX

class Counting(XA):
    # counts the end reports the connection delivers
    reports = []
    def _OnPTerminated(self, tst_, xc_, sd_):
        Counting.reports.append((self._xprocessAliasName, tst_.name))
        return super()._OnPTerminated(tst_, xc_, sd_)

def start(agent, *args):
    assert agent._Start(*args) is True
    STARTED.append(agent._xprocessPID)
def view(a):
    return [a._isAttachedToFW, a._isStarted, a._isTerminated, a._isRunning, a._isDone, a._isFailed,
            a._isTerminatedByCmd, a._xprocessExitCode]
"""


def scenario(code, timeout=180):
    body = "try:\n" + textwrap.indent(textwrap.dedent(code), "    ") + "\nfinally:\n    finish()\n"
    return out_scenario(AGENTS, body, timeout)


def test_agents_over_real_children():
    out = scenario("""
        pm = inject()
        done, failed, term = Counting(tg.ret5), Counting(tg.raise_value), Counting(tg.sleep_bounded)
        served = XA(tg.under_forkserver)
        OUT['before'] = view(done)
        for a in (done, failed, term, served):
            start(a)
        OUT['running'] = view(term)
        OUT['pid'] = [term._xprocessPID == term._XProcessAgent__xpc._processPID, term._xprocessPID > 0]
        R.clear()
        OUT['terminate'] = [term._Terminate(), term._Terminate()]
        OUT['term'] = view(term) + [term._xprocessSuppliedData, term._xprocessException, term._Join(0)]
        OUT['termReports'] = [c for c, _ in R]
        OUT['joins'] = [done._Join(WAIT * 1000), failed._Join(maxWTime_=WAIT * 1000)]
        OUT['done'] = view(done) + [done._xprocessSuppliedData, done._xprocessException, done._xprocessExitCodeAsStr]
        x = failed._xprocessException
        OUT['failed'] = view(failed) + [failed._xprocessSuppliedData, type(x).__name__, x.xcp.code,
                                        type(x.xcp.reason).__name__]
        OUT['reports'] = sorted(n for _, n in Counting.reports)
        OUT['text'] = [str(done) == done._ToString(), 'PDone' in str(done), str(done._xprocessPID) in str(done)]
        OUT['registered'] = [a in pm.agents for a in (done, failed, term)]
        OUT['served'] = [served._Join(WAIT * 1000), served._isDone, served._xprocessSuppliedData,
                         mp.get_start_method(allow_none=True)]
        OUT['gone'] = wait_for(lambda: all(gone(p) for p in STARTED), 15)
        OUT['blocks'] = blocks()
    """)
    assert out["before"] == [True, False, False, False, False, False, False, None]
    assert out["running"] == [True, True, False, True, False, False, False, None]
    assert out["pid"] == [True, True]
    assert out["terminate"] == [True, False]
    assert out["term"] == [False, True, True, False, False, False, True, 50, None, None, True]
    assert "UW" in out["termReports"]  # the connection's warning of the grace it gives
    assert out["joins"] == [True, True]
    assert out["done"] == [False, True, True, False, True, False, False, 0, 5, None, "0:Success"]
    assert out["failed"] == [False, True, True, False, False, True, False, 55, None, "PlantedPTX", 55, "ValueError"]
    assert out["reports"] == ["ePDone", "ePFailed", "ePTermByCmd"]  # each end reported once
    assert out["text"] == [True, True, True]
    assert out["registered"] == [True, True, True]
    assert out["served"] == [True, True, True, None]  # from the forkserver, the process-wide method left unset
    assert out["gone"] is True and out["blocks"] == []


def test_letting_go_of_a_child_never_started_releases_its_token():
    out = scenario("""
        inject()
        a, b, c = XA(tg.ret5), XA(tg.ret5), XA(tg.ret5)
        OUT['made'] = len(blocks())
        OUT['terminate'] = [a._Terminate(), a._isTerminated, a._xprocessExitCode]
        b.CleanUp()
        c._DetachFromFW()
        OUT['detach'] = [c._xprocessExitCode, c._isTerminated, c._isStarted]
        OUT['blocks'] = blocks()
        OUT['start'] = [a._Start(), b._Start(), c._Start()]
    """)
    assert out["made"] == 3
    assert out["terminate"] == [False, True, None]
    assert out["detach"] == [51, True, False]
    assert out["blocks"] == []
    assert out["start"] == [False, False, False]


def test_threads_asking_while_a_child_ends():
    out = scenario("""
        inject()
        a = Counting(tg.ret5)
        start(a)
        go = threading.Barrier(6)
        res, errors = [], []
        def ask():
            try:
                go.wait(timeout=WAIT)
                end = time.monotonic() + WAIT
                while not a._isTerminated and time.monotonic() < end:
                    time.sleep(0.005)
                res.append([a._isTerminated, a._isDone, a._xprocessExitCode, a._xprocessSuppliedData])
            except Exception as e:
                errors.append(repr(e))
        ts = [threading.Thread(target=ask) for _ in range(6)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(WAIT + 10)
        OUT['alive'] = any(t.is_alive() for t in ts)
        OUT['errors'], OUT['res'] = errors, res
        OUT['reports'] = Counting.reports
        OUT['blocks'] = blocks()
    """)
    assert out["alive"] is False and out["errors"] == []
    assert out["res"] == [[True, True, 0, 5]] * 6
    assert len(out["reports"]) == 1 and out["reports"][0][1] == "ePDone"
    assert out["blocks"] == []
