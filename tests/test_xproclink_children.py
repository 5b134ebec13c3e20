"""The process connection with real child processes: the outcomes a child
reports through its exit record or its exit status (done with its data,
failed with its exception, ended by signal or by command), the termination
by command with the reaping of the terminated child (also of one that
ignores the request), the join with its time-out, its refusals and Ctrl-C,
the detach that leaves a running child alone and reaps it once ended, and
the evaluation edges a child cannot produce (an unreadable token header, an
unexpected payload, an evaluation that failed after the token was read).

Each scenario runs in a fresh interpreter (the injection and the policy are
process-wide) and starts its children together; the children come from the
forkserver unless the scenario fixes a method. Every wait is bounded, and
each scenario kills what is left of its children before it ends."""
from conftest import out_scenario
from test_xproclink import PRELUDE

CHILDREN = PRELUDE + """
STARTED = []
def started(agent, *args, **kwargs):
    assert agent.start(*args, **kwargs) is True
    STARTED.append(agent.pid)
    return agent
def host(agent):
    return agent.link._XProcLink__h
def ended(agent, bound=WAIT):
    # the child's end, seen from its process object only (nothing evaluated)
    h = host(agent)
    h.join(bound)
    return h.exitcode
def finish():
    for pid in STARTED:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
def end(agent):
    return [agent.ends[0][0].name, agent.ends[0][1]] if agent.ends else None
"""


def scenario(code, timeout=180):
    import textwrap
    body = "try:\n" + textwrap.indent(textwrap.dedent(code), "    ") + "\nfinally:\n    finish()\n"
    return out_scenario(CHILDREN, body, timeout)


def test_child_outcomes():
    out = scenario("""
        pm = inject()
        rows = {'ret5': tg.ret5, 'none': tg.ret_none, 'value': tg.raise_value, 'exit3': tg.exit3,
                'retRefused': tg.ret_refused, 'raiseRefused': tg.raise_refused, 'forkserver': tg.under_forkserver,
                'args': tg.ret_args}
        agents = {n: Agent(target=t) for n, t in rows.items()}
        for n, a in agents.items():
            if n == 'args':
                started(a, 1, 'two', three=3)
            else:
                started(a)
        OUT['status'] = {n: ended(a) for n, a in agents.items()}
        res = {}
        for n, a in agents.items():
            R.clear()
            label = prefix(a.link._processAliasName, a.pid)
            assert a._isTerminated
            st, xc, sd = a.ends[0]
            data = sd if not isinstance(sd, _PxsTSException) else ['xcp', sd.code]
            reports = [[c, m.replace(label, '<P>') if m else m] for c, m in R]
            if isinstance(sd, _PxsTSException):
                assert reports == [['UE_00255', '<P>' + text('eLogMsg_XProcLink_TID_006', str(sd))]], reports
                reports = ['UE_00255']
            res[n] = [st.name, xc, data, reports, a.link.isValid, len(a.ends)]
        OUT['res'] = res
        OUT['method'] = mp.get_start_method(allow_none=True)
        OUT['blocks'] = blocks()
        OUT['again'] = [a._isTerminated and len(a.ends) for a in agents.values()]
        OUT['gone'] = wait_for(lambda: all(gone(p) for p in STARTED), 10)
    """)
    assert out["status"] == {"ret5": 0, "none": 0, "value": 55, "exit3": 54, "retRefused": 53, "raiseRefused": 52,
                             "forkserver": 0, "args": 0}
    assert out["res"] == {
        "ret5": ["ePDone", 0, 5, [], False, 1],
        "none": ["ePDone", 0, None, [], False, 1],
        "value": ["ePFailed", 55, ["xcp", 55], ["UE_00255"], False, 1],
        "exit3": ["ePFailed", 54, ["xcp", 54], ["UE_00255"], False, 1],
        "retRefused": ["ePFailed", 53, ["xcp", 53], ["UE_00255"], False, 1],
        "raiseRefused": ["ePFailed", 52, ["xcp", 52], ["UE_00255"], False, 1],
        "forkserver": ["ePDone", 0, True, [], False, 1],
        "args": ["ePDone", 0, [[1, "two"], {"three": 3}], [], False, 1],
    }
    assert out["method"] is None and out["blocks"] == []
    assert out["again"] == [1] * 8 and out["gone"]


def test_ends_from_outside_and_by_command():
    out = scenario("""
        pm = inject()
        marks = {n: f'/tmp/xproc-{os.getpid()}-{n}' for n in ('slow', 'deaf')}
        a = {'kill': Agent(target=tg.sleep_bounded), 'term': Agent(target=tg.sleep_bounded),
             'slow': Agent(target=tg.slow_to_terminate), 'deaf': Agent(target=tg.ignore_termination)}
        for n, ag in a.items():
            started(ag, marks[n]) if n in marks else started(ag)
        assert wait_for(lambda: all(os.path.exists(m) for m in marks.values()))
        os.kill(a['kill'].pid, signal.SIGKILL)
        os.kill(a['term'].pid, signal.SIGTERM)
        res = {}
        for n in ('kill', 'term'):
            ended(a[n])
            R.clear()
            label = prefix(a[n].link._processAliasName, a[n].pid)
            assert a[n]._isTerminated
            res[n] = [end(a[n]), a[n].ends[0][2], [[c, m.replace(label, '<P>')] for c, m in R]]
        OUT['outside'] = res
        OUT['outsideText'] = [text('eLogMsg_XProcLink_TID_011', -9),
                              text('eLogMsg_XProcLink_TID_011', X._FromInt2Str(-signal.SIGTERM))]
        # by command: the child is still alive right after the request
        cmd = {}
        for n in ('slow', 'deaf'):
            ag = a[n]
            pid, h = ag.pid, host(ag)
            label = prefix(ag.link._processAliasName, pid)
            R.clear()
            t0 = time.monotonic()
            ok = ag.terminate()
            cmd[n] = [ok, end(ag), ag.ends[0][2], [[c, m.replace(label, '<P>')] for c, m in R],
                      ag.link.isValid, ag.link._TerminateProcess(), round(time.monotonic() - t0, 1) < 2]
            cmd[n + 'Reaped'] = wait_for(lambda: gone(pid) and h._closed, 12)
        OUT['cmd'] = cmd
        OUT['cmdText'] = [text('eLogMsg_XProcLink_TID_014', 300),
                          text('eLogMsg_XProcLink_TID_010', 'None', X.eInvalidExitCodeByHostProc.value)]
        OUT['blocks'] = blocks()
    """)
    kill_txt, term_txt = out["outsideText"]
    assert out["outside"]["kill"] == [["ePFailed", -9], None, [["UE_00247", "<P>" + kill_txt]]]
    assert out["outside"]["term"] == [["ePTermByCmd", -15], None, [["W", "<P>" + term_txt]]]
    urgent, invalid = out["cmdText"]
    for n in ("slow", "deaf"):
        assert out["cmd"][n] == [True, ["ePTermByCmd", 50], None, [["UW", "<P>" + urgent], ["W", "<P>" + invalid]],
                                 False, False, True], n
        assert out["cmd"][n + "Reaped"], n
    assert out["blocks"] == []


def test_terminated_child_under_fork_leaves_no_zombie():
    out = scenario("""
        mp.set_start_method('fork')
        pm = inject()
        marker = f'/tmp/xproc-{os.getpid()}-fork'
        ag = started(Agent(target=tg.slow_to_terminate), marker)
        assert wait_for(lambda: os.path.exists(marker))
        pid, h = ag.pid, host(ag)
        OUT['parent'] = open(f'/proc/{pid}/stat').read().split(')')[1].split()[1] == str(os.getpid())
        OUT['term'] = [ag.terminate(), end(ag)]
        OUT['reaped'] = wait_for(lambda: gone(pid) and h._closed, 10)
    """)
    assert out["parent"] and out["term"] == [True, ["ePTermByCmd", 50]] and out["reaped"]


def test_join():
    out = scenario("""
        import _thread
        pm = inject()
        a = started(Agent(target=tg.sleep_bounded))
        b = started(Agent(target=tg.sleep_then_return, ), 1.0)
        sleeps = []
        real = _TaskTools.SleepMS
        def counting(timeMS_, bSMS_=False):
            sleeps.append(timeMS_)
            return real(timeMS_)
        _TaskTools.SleepMS = staticmethod(counting)
        t0 = time.monotonic()
        OUT['limited'] = [a.link._JoinProcess(timeout_=250), sleeps.count(100), time.monotonic() - t0]
        t0 = time.monotonic()
        OUT['unusable'] = [a.link._JoinProcess(timeout_='never'), time.monotonic() - t0 < 1]
        sleeps.clear()
        OUT['ending'] = [b.link._JoinProcess(timeout_=20000), end(b), b.ends[0][2], sleeps.count(100)]
        sleeps.clear()
        t0 = time.monotonic()  # a float is seconds, as for the join of a task
        OUT['seconds'] = [a.link._JoinProcess(timeout_=1.2), sleeps.count(100), time.monotonic() - t0]
        a.attached = False
        OUT['detached'] = a.link._JoinProcess(timeout_=1000)
        a.attached = True
        # Ctrl-C on the main thread while the join waits for the child's exit
        booked, joining = [], threading.Event()
        import _rfw.fwssys.assys.svcsshare as share
        share_book = share._BookKBI
        share._BookKBI = lambda wngMsg_, bIgnoreWng_=False: booked.append(wngMsg_)
        prev = signal.signal(signal.SIGINT, signal.default_int_handler)
        def interrupter():
            if joining.wait(10):
                time.sleep(0.3)
                _thread.interrupt_main()
        threading.Thread(target=interrupter, daemon=True).start()
        t0 = time.monotonic()
        joining.set()
        try:
            a.link._JoinProcess(timeout_=30000)
            joined = 'returned'
        except KeyboardInterrupt:
            joined = 'raised'
        label = f'{a.link._processAliasName}:{a.pid}'
        OUT['ctrlc'] = [joined, booked == [text('eMisc_Shared_KeyboardInterrupt', prefix(a.link._processAliasName, a.pid),
                                                text('eLogMsg_XProcLink_TID_012', label))], time.monotonic() - t0 < 10]
        signal.signal(signal.SIGINT, prev)
        # another failure within the join's loop: urgent warning and the fatal code
        looks, attachedProp = [], Agent._isAttachedToFW
        def broken(self):
            looks.append(1)
            if len(looks) > 1:
                raise OSError('poll broke')
            return True
        Agent._isAttachedToFW = property(broken)
        R.clear()
        OUT['broken'] = [a.link._JoinProcess(timeout_=1000),
                         R == [('UW', text('eLogMsg_XProcLink_TID_023', label, 'poll broke')), ('VFE_00969', None)]]
        Agent._isAttachedToFW = attachedProp
        _TaskTools.SleepMS = staticmethod(real)
        os.kill(a.pid, signal.SIGKILL)
        OUT['killed'] = [a.link._JoinProcess(), end(a), blocks()]
    """)
    # The join waits on the child's exit, not in sleeps of its own step:
    # it runs its time-out to the end without sampling.
    limited, polls, elapsed = out["limited"]
    assert limited is False and polls == 0 and 0.25 <= elapsed < 5
    limited, polls, elapsed = out["seconds"]
    assert limited is False and polls == 0 and 1.2 <= elapsed < 10
    assert out["unusable"] == [False, True]
    assert out["ending"] == [True, ["ePDone", 0], "slept", 0]
    assert out["detached"] is False
    assert out["ctrlc"] == ["raised", True, True]  # booked, then raised to the caller
    assert out["broken"] == [False, True]
    assert out["killed"] == [True, ["ePFailed", -9], []]


def test_detach_and_release():
    out = scenario("""
        pm = inject()
        run = started(Agent(target=tg.sleep_bounded))
        quick = started(Agent(target=tg.ret5))
        later = started(Agent(target=tg.ret5))
        ended(quick); ended(later)
        pid, h = run.pid, host(run)
        R.clear()
        OUT['running'] = [run._DetachFromFW().name, run.ends, run.link.isValid, gone(pid), len(blocks())]
        OUT['quick'] = [quick._DetachFromFW().name, quick.ends, quick.link.isValid]
        os.kill(pid, signal.SIGKILL)
        OUT['reaped'] = wait_for(lambda: gone(pid) and h._closed, 10)
        # the end seen by a state query: the connection releases itself
        link = later.link
        OUT['query'] = [link._GetPState().name, end(later), link.isValid, link._GetPState(), link._processPID]
        OUT['blocks'] = blocks()
    """)
    assert out["running"] == ["ePRunning", [], False, False, 2]  # the other two still hold theirs
    assert out["quick"] == ["ePDone", [], False]
    assert out["reaped"]
    assert out["query"] == ["ePDone", ["ePDone", 0], False, None, None]
    assert out["blocks"] == []


def test_evaluation_edges():
    out = scenario("""
        from multiprocessing import shared_memory
        pm = inject()
        bad = started(Agent(target=tg.sleep_bounded))
        odd = started(Agent(target=tg.sleep_bounded))
        late = started(Agent(target=tg.raise_value))
        # an unreadable header, while the child still runs
        name = bad.link._XProcLink__t._tokenName
        shm = shared_memory.SharedMemory(name, track=False)
        shm.buf[:8] = b'\\xff' * 8
        shm.close()
        pid, h = bad.pid, host(bad)
        R.clear()
        label = prefix(bad.link._processAliasName, pid)
        assert bad._isTerminated
        OUT['header'] = [end(bad), [[c, m.replace(label, '<P>')] for c, m in R], bad.link.isValid]
        OUT['headerText'] = text('eLogMsg_XProcLink_TID_017')
        os.kill(pid, signal.SIGKILL)
        OUT['reaped'] = wait_for(lambda: gone(pid) and h._closed, 10)
        # a payload of an unexpected type, in a block laid out as the token layer lays it out
        import pickle
        g = _FwPxsToken._GetTokenGuide()
        ip, ho = bytes(g._initialPayload), g._headerOffset
        off = ip.find(b'\\x8a\\x05' + ho.to_bytes(5, 'little')) + 2
        data = pickle.dumps({'not': 'a record'})
        shm = shared_memory.SharedMemory(odd.link._XProcLink__t._tokenName, track=False)
        shm.buf[len(ip):len(ip) + len(data)] = data
        shm.buf[:len(ip)] = ip[:off] + (ho + len(data)).to_bytes(5, 'little') + ip[off + 5:]
        shm.close()
        R.clear()
        oddPid = odd.pid
        label = prefix(odd.link._processAliasName, oddPid)
        assert odd._isTerminated
        OUT['odd'] = [end(odd), [[c, m.replace(label, '<P>')] for c, m in R]]
        OUT['oddText'] = text('eLogMsg_XProcLink_TID_016', 'dict')
        os.kill(oddPid, signal.SIGKILL)
        # the evaluation fails after the token was read: the next one decides by the exit status
        ended(late)
        real = logport._LogErrorEC
        def once(errCode_, msg_=None):
            logport._LogErrorEC = real
            raise RuntimeError('report failed')
        logport._LogErrorEC = once
        try:
            late.link._GetPState()
            OUT['late1'] = None
        except RuntimeError as e:
            OUT['late1'] = [str(e), late.link._XProcLink__t is None, late.link.isValid]
        R.clear()
        label = prefix(late.link._processAliasName, late.pid)
        OUT['late2'] = [late.link._GetPState().name, end(late), [[c, m.replace(label, '<P>')] for c, m in R]]
        OUT['blocks'] = blocks()
    """)
    assert out["header"] == [["ePFailed", 41], [["UE_00249", "<P>" + out["headerText"]]], False]
    assert out["reaped"]
    (state, reports) = out["odd"]
    assert state == ["ePFailed", 49] and [c for c, _ in reports] == ["UE_00115"]
    assert out["oddText"] in reports[0][1] and reports[0][1].startswith("<P>")
    assert out["late1"] == ["report failed", True, True]
    # the host process object went with the first evaluation: no exit status is left
    import conftest
    assert out["late2"] == ["ePFailed", ["ePFailed", 50],
                            [["UE_00247", "<P>" + conftest.db_text("eLogMsg_XProcLink_TID_010", "None", 50)]]]
    assert out["blocks"] == []


def test_waiting_passes_of_the_reaper():
    """A terminated child that ignores the request is killed and reaped by
    the waiting pass of the process manager's withdrawal, and by the one at
    interpreter exit; neither waits beyond the grace and its bound."""
    import os
    import signal
    import time
    out = scenario("""
        pm = inject()
        marks = [f'/tmp/xproc-{os.getpid()}-deaf{i}' for i in (1, 2)]
        a = started(Agent(target=tg.ignore_termination), marks[0])
        b = started(Agent(target=tg.ignore_termination), marks[1])
        assert wait_for(lambda: all(os.path.exists(m) for m in marks))
        pidA, hA = a.pid, host(a)
        assert a.terminate() is True
        t0 = time.monotonic()
        OUT['withdraw'] = [L._DepInjection(K.eDeInject, KEY), time.monotonic() - t0]
        OUT['reaped'] = [hA._closed, wait_for(lambda: gone(pidA), 5)]
        # the other one is left to the exit
        OUT['pid'] = b.pid
        assert b.terminate() is True
        STARTED.remove(OUT['pid'])
        OUT['t'] = time.time()
    """)
    pid = out["pid"]
    try:
        assert out["withdraw"][0] is True and out["withdraw"][1] < 5 + 1 + 3
        assert out["reaped"] == [True, True]
        # the scenario's interpreter has ended: the exit pass killed the child
        deadline = time.monotonic() + 5
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not os.path.exists(f"/proc/{pid}")
        assert time.time() - out["t"] < 5 + 1 + 10
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_with_the_process_manager_service():
    """End to end with the real process-manager service on its framework
    task: the connection registers there with its confirmed uid, the
    service's cycle reads the agent until the child's end is evaluated and
    drops the entry, and its tear-down detaches the agent of a child that
    still runs, which keeps running until the test ends it."""
    out = scenario("""
        from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService as FS
        from _rfw.fwssys.fwcore.ipc.fws.svcprocmgr import _SvcProcMgr
        from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID as F
        tm, proxy = th.install()
        FS._DepInjection(K.eDeInject, None, None)
        FS._DepInjection(K.eInject, None, [F.eSvcMain, F.eSvcProcMgr])
        svc = _SvcProcMgr._GetInstance(bCreate_=True)
        assert svc.Start() and wait_for(lambda: svc.isRunning)
        inject(svc)
        done = Agent(target=tg.ret5)
        run = Agent(target=tg.sleep_bounded)
        table = lambda: sorted(_SvcProcMgr._SvcProcMgr__tbl or {})
        OUT['registered'] = [done.link._xprocessUID, run.link._xprocessUID, table()]
        started(done); started(run)
        # the service's cycle evaluates the ended child through its agent
        OUT['dropped'] = [wait_for(lambda: table() == [run.link._xprocessUID]), end(done)]
        pid, h = run.pid, host(run)
        task = svc._dTask
        svc.Stop()
        assert wait_for(lambda: not task.isAlive), 'the process manager did not end'
        OUT['detached'] = [run.attached, run.ends, run.link.isValid, gone(pid)]
        os.kill(pid, signal.SIGKILL)
        OUT['reaped'] = wait_for(lambda: gone(pid) and h._closed, 10)
        OUT['blocks'] = blocks()
        th.uninstall(tm)
    """)
    assert out["registered"] == [2001, 2002, [2001, 2002]]
    assert out["dropped"] == [True, ["ePDone", 0]]
    assert out["detached"] == [False, [], False, False]
    assert out["reaped"] and out["blocks"] == []


def test_forked_process_starts_with_its_own_reaper():
    """A process forked while the reaper holds a terminated child of its
    parent reaps its own terminated children and leaves the parent's
    alone."""
    out = scenario("""
        mp.set_start_method('fork')
        pm = inject()
        marks = [f'/tmp/xproc-{os.getpid()}-f{i}' for i in (1, 2)]
        a = started(Agent(target=tg.ignore_termination), marks[0])
        assert wait_for(lambda: os.path.exists(marks[0]))
        assert a.terminate() is True     # the parent's reaper holds it now
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                b = Agent(target=tg.slow_to_terminate)
                assert b.start(marks[1]) and wait_for(lambda: os.path.exists(marks[1]), 10)
                bpid, h = b.pid, host(b)
                assert b.terminate() is True
                code = 0 if wait_for(lambda: gone(bpid) and h._closed, 10) else 2
            finally:
                os._exit(code)
        deadline = time.monotonic() + 30
        status = None
        while time.monotonic() < deadline:
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = os.waitstatus_to_exitcode(st)
                break
            time.sleep(0.05)
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        OUT['child'] = status
        OUT['parentReaped'] = wait_for(lambda: gone(STARTED[0]), 10)
    """)
    assert out["child"] == 0 and out["parentReaped"]


def test_a_child_that_delivered_its_result_is_waited_for_as_it_exits():
    """A child whose exit record is complete while it still runs is exiting:
    the evaluation that reads the record waits for its exit (up to the close
    wait), so the end it reports is the child's; one that takes longer goes
    to the reaper and the withdrawal's waiting pass waits for its exit
    (bounded) instead of leaving it behind, and then no reaper thread is
    left."""
    out = scenario("""
        pm = inject()
        rows = {'quick': 0.05, 'slow': 0.9}
        agents = {n: started(Agent(target=tg.slow_exit), d) for n, d in rows.items()}
        hosts = {n: host(a) for n, a in agents.items()}
        pids = {n: a.pid for n, a in agents.items()}
        tok = {n: a.link._XProcLink__t for n, a in agents.items()}
        # the exit record is complete before the child ends
        assert wait_for(lambda: all(t._IsReadyToLoad().name != 'eDontCare' for t in tok.values()))
        res = {}
        for n, a in agents.items():
            t0 = time.monotonic()
            assert a._isTerminated
            res[n] = [end(a), a.ends[0][2], gone(pids[n]), hosts[n]._closed, round(time.monotonic() - t0, 2) <= 2]
        OUT['evaluated'] = res
        reapers = lambda: [t.name for t in threading.enumerate() if t.name == 'xproclink-reaper']
        OUT['reaperBefore'] = reapers()
        t0 = time.monotonic()
        OUT['withdraw'] = [L._DepInjection(K.eDeInject, KEY), time.monotonic() - t0 < 2 + 2 + 3]
        OUT['after'] = [gone(pids['slow']), hosts['slow']._closed, reapers()]
    """)
    assert out["evaluated"] == {
        "quick": [["ePDone", 0], 5, True, True, True],   # ended within the evaluation
        "slow": [["ePDone", 0], 5, False, False, True],  # still exiting: the reaper has it
    }
    assert out["reaperBefore"] == ["xproclink-reaper"]
    assert out["withdraw"] == [True, True]
    assert out["after"] == [True, True, []]
