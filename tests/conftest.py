import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

PKG_DIR = pathlib.Path(os.environ.get("ZEQKIT_PKG_DIR", pathlib.Path(__file__).resolve().parents[1] / "build" / "pkg")).resolve()
if str(PKG_DIR) not in sys.path:
    sys.path.insert(0, str(PKG_DIR))

SHORT_ROOTS = {
    "zeqkitrte._vexa._rfw": "_rfw",
    "zeqkitrte._vexaa._rfwa": "_rfwa",
    "zeqkitrte._vexag._rfwg": "_rfwg",
    "zeqkitrte._vexapia._rfwpia": "_rfwpia",
}


def built_modules():
    """Full dotted names of every extension module in the package tree."""
    names = []
    for so in sorted(PKG_DIR.rglob("*.so")):
        rel = so.relative_to(PKG_DIR)
        mod = rel.name.split(".", 1)[0]
        # a package initialiser built as an extension module
        names.append(".".join(rel.parent.parts + (() if mod == "__init__" else (mod,))))
    return names


def library_of(full):
    """The shared library of a built module: the module's own file, or the
    package directory's __init__ for a package initialiser."""
    parts = full.split(".")
    own = list(PKG_DIR.joinpath(*parts[:-1]).glob(parts[-1] + ".*.so"))
    return own[0] if own else next(PKG_DIR.joinpath(*parts).glob("__init__.*.so"))


def short_name(full):
    for prefix, short in SHORT_ROOTS.items():
        if full.startswith(prefix + "."):
            return short + full[len(prefix):]
    raise ValueError(full)


# The first line of a child program whose Python stacks child_stacks() is to
# get: on SIGUSR1 the interpreter writes every thread's stack to the
# program's stderr. Nothing else changes (no fault handler, no Python-level
# signal handler; a process the program spawns does not inherit it).
STACKS_ON_SIGUSR1 = "import faulthandler as _fh, signal as _sg; _fh.register(_sg.SIGUSR1, all_threads=True)\n"


# A child program's one-line report: one write per line, so that a report the
# framework prints from another thread cannot split it.
SAY = """
def say(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\\n")
    sys.stdout.flush()
"""


# A child program's churn of a dictionary: with Churn(d, pairs) as c, a
# thread updates d with pairs() (computed on that thread) over and over, so
# that d is changed nearly all the time, in long runs under its lock, until
# the block ends (d then holds the last pair's value; c.rounds counts the
# runs). What the package does to d on load is done while d changes.
CHURN = """
import threading as _th
class Churn:
    def __init__(self, d, pairs):
        self.d, self.pairs, self.rounds = d, pairs, 0
        self.stop, self.first = _th.Event(), _th.Event()
        self.t = _th.Thread(target=self._run, daemon=True)
    def _run(self):
        run = self.pairs() * 20000
        while not self.stop.is_set():
            self.d.update(run)
            self.rounds += 1
            self.first.set()
    def __enter__(self):
        self.t.start()
        assert self.first.wait(30)
        return self
    def __exit__(self, *exc):
        self.stop.set()
        self.t.join(30)
        assert not self.t.is_alive()
"""


# A child program's TAKE_WATCHER_IDS(): takes every dictionary watcher id
# the interpreter has left (none is left for the package afterwards) and
# answers how many it took.
TAKE_WATCHER_IDS = """
import _testcapi
def TAKE_WATCHER_IDS():
    taken = 0
    while True:
        try:
            _testcapi.add_dict_watcher(0)
        except RuntimeError:
            return taken
        taken += 1
"""


# The task kinds of a child program: make_task(kind, alias, run) builds a task
# of the kind whose run phase calls run() for its command.
TASK_KINDS = """
def make_task(kind, alias, run):
    if kind.startswith("rc"):
        class Data(zk.RCCommTask if kind == "rc_msg" else zk.RCTask):
            pass
        kw = dict(bMsgTask_=True, cbProcExtMsg_=lambda rct, xmsg_: zk.EExecutionCmdID.CONTINUE) if kind == "rc_msg" else {}
        return zk.CreateRCTask(Data(), cbRun_=lambda rct, *a, **k: run(), aliasName_=alias, bGenericParam_=True,
                               runFreqMS_=10, **kw)
    main = kind == "main_async"
    cfg = zk.XTaskConfig()
    cfg.aliasName = alias
    cfg.runPhaseFrequencyMS = 10
    cfg.isExternalQueueEnabled = kind == "xtask_xq"
    if main:
        cfg.isSyncTask = False
    class Task(zk.XMainTask if main else zk.XTask):
        def RunXTask(self, *args, **kwargs):
            return run()
        def ProcessExternalMessage(self, xmsg_):
            return zk.EExecutionCmdID.CONTINUE
    return Task(taskConfig_=cfg)
"""


# A child program with the framework and a busy task running (the framework's
# join bound 5 s) whose monitor's shutdown switch raises a keyboard interrupt
# the first time a stop reaches it while CUT (set before it) is true.
INTERRUPTED_STOP = r"""
import time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.lc.lifemgr import _LcManager
from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl
E = zk.EExecutionCmdID
_LcManager._LcManager__FW_WAIT_LIMIT_SEC = 5.0
class Busy(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig(); cfg.aliasName = "Busy"; cfg.runPhaseFrequencyMS = 5
        super().__init__(taskConfig_=cfg)
    def RunXTask(self, *a, **k):
        return E.CONTINUE
assert zk.StartZeqFW()
t = Busy(); assert t.Start()
time.sleep(0.3)
real, hits = _LcMonitorImpl._EnableCoordinatedShutdown, []
def once(self, *a, **k):
    if CUT and not hits:
        hits.append(1)
        raise KeyboardInterrupt
    return real(self, *a, **k)
_LcMonitorImpl._EnableCoordinatedShutdown = once
"""


def spawn_lines(src, *args, cwd):
    """Starts the program src (arguments args) in a fresh interpreter with the
    package tree on its path, its stdout and stderr in one pipe. Answers the
    process and a queue of its output lines, None after the last."""
    import queue
    import threading
    env = dict(os.environ, PYTHONPATH=str(PKG_DIR), PYTHONDONTWRITEBYTECODE="1")
    p = subprocess.Popen([sys.executable, str(src), *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, env=env, cwd=str(cwd))
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(ln) for ln in p.stdout] + [lines.put(None)], daemon=True).start()
    return p, lines


def next_line(p, lines, deadline):
    """The next line from spawn_lines' queue (None after the last) and None;
    or, when none came by deadline (time.monotonic()), None and the stacks of
    the child p (it ran STACKS_ON_SIGUSR1)."""
    import queue
    try:
        return lines.get(timeout=max(0.1, deadline - time.monotonic())), None
    except queue.Empty:
        return None, child_stacks(p.pid, python_stacks=True)


def interrupt_when_ready(p, lines, ready, pause=0.0, signals=1):
    """Reads the lines of the child p (spawn_lines; it ran STACKS_ON_SIGUSR1)
    until one starts with ready, then, after pause, sends it SIGINT (signals
    times, 0.05 s apart) and waits for its end. Every wait is bounded; a
    child still running then is killed. Answers its whole output and None,
    or, when it did not get ready or end in time, what it did not do and its
    stacks then."""
    import queue
    out = []
    hung = None
    try:
        deadline = time.monotonic() + 60
        while True:
            ln, late = next_line(p, lines, deadline)
            if late is not None:
                hung = f"was not {ready} within 60 s", late
                break
            assert ln is not None, "".join(out)
            out.append(ln)
            if ln.startswith(ready):
                break
        if hung is None:
            time.sleep(pause)
            for i in range(signals):
                if i:
                    time.sleep(0.05)
                p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                hung = "did not end within 60 s of the SIGINT", child_stacks(p.pid, python_stacks=True)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(10)
    while True:
        try:
            ln = lines.get(timeout=10)
        except queue.Empty:  # a grandchild holds the pipe
            break
        if ln is None:
            break
        out.append(ln)
    return "".join(out), hung


def child_stacks(pid, python_stacks=False, timeout=60):
    """What a child that did not end in time is doing, for the message of the
    failure, taken before it is killed: with python_stacks (the child ran
    STACKS_ON_SIGUSR1) its Python stacks, which it writes to its own stderr,
    and the native stacks of all its threads (gdb; its answer is the text
    returned). Every step is bounded."""
    if python_stacks:
        try:
            os.kill(pid, signal.SIGUSR1)
        except ProcessLookupError:
            return "(ended before its stacks were taken)"
        time.sleep(1.0)  # to its stderr before gdb stops it
    try:
        g = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                            "-ex", "thread apply all bt"], capture_output=True, text=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        # a frame of a template function runs to thousands of characters
        text = "\n".join(ln[:300] for ln in (g.stdout + g.stderr).splitlines())
    except (OSError, subprocess.TimeoutExpired) as e:
        text = f"(no native stacks: {e!r})"
    return "----- native stacks (gdb) of pid %d\n%s" % (pid, text)


def run_py(code, *, env=None, timeout=120):
    """Runs code in a fresh interpreter with the package tree on its path.
    An interpreter that does not end within timeout fails the test with what
    it printed, the native stacks of its threads and their Python stacks (its
    fault handler prints them when it is aborted)."""
    e = dict(os.environ)
    e["PYTHONPATH"] = str(PKG_DIR)
    e.setdefault("PYTHONFAULTHANDLER", "1")
    if env:
        e.update(env)
    args = [sys.executable, "-c", code]
    with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=e) as p:
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            stacks = child_stacks(p.pid)
            p.send_signal(signal.SIGABRT)
            try:
                out, err = p.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                try:
                    out, err = p.communicate(timeout=30)
                except subprocess.TimeoutExpired:  # a grandchild holds the pipes
                    out, err = "(not read)", "(not read)"
            raise AssertionError(f"the interpreter did not end within {timeout} s; it printed:\n{out[-4000:]}\n"
                                 f"and on its error stream (the Python stacks last):\n{err[-12000:]}\n"
                                 f"{stacks}") from None
    return subprocess.CompletedProcess(args, p.returncode, out, err)


@pytest.fixture
def py_run():
    return run_py


@pytest.fixture
def fw_reports(monkeypatch):
    """Names of the error codes reported directly (vlogport._LogOEC) and as bad
    use (logport._LogBadUseEC), in order."""
    from _rfw.fwssys.fwcore.logging import logport, vlogport
    from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

    seen = []
    monkeypatch.setattr(vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append(_EFwErrorCode(errCode_).name))
    monkeypatch.setattr(logport, "_LogBadUseEC", lambda errCode_, msg_=None: seen.append(_EFwErrorCode(errCode_).name))
    return seen


def run_scenario(prelude, code, timeout=120):
    """Runs prelude and the (indented) code in a fresh interpreter; passes
    when the code ran to its end."""
    import textwrap
    r = run_py(prelude + textwrap.dedent(code) + "\nprint('DONE')\n", timeout=timeout)
    assert r.returncode == 0 and "DONE" in r.stdout, r.stdout + r.stderr
    return r


def out_scenario(prelude, code, timeout=120):
    """Runs prelude and the (indented) code in a fresh interpreter; the code
    fills the dictionary OUT (defined by the prelude) with JSON values, which
    this answers."""
    import json
    import textwrap
    r = run_py(prelude + textwrap.dedent(code) + "\nprint('OUT=' + json.dumps(OUT))\n", timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])


def db_text(tid, *args):
    """The text tid of the text database filled with args."""
    from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid)).format(*args)
