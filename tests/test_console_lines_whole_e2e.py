"""Log lines of several cyclic tasks and plain threads printed at once,
through zeqkitrte.api in a fresh interpreter: every line reaches the console
whole (colour codes, header and the text it was logged with, in one write)
and none is lost, whether the output is the interpreter's own standard
output or a stream the program put in its place.

An error entry stays with the task that logged it and is emptied at the
task's next step; a console write that waits behind another thread's lines
must still print the text as logged, not what is left of the entry by then."""
import re

import pytest

from conftest import run_py

TASKS, CYCLES, THREADS, LINES = 8, 300, 4, 300

PROGRAM = r"""
import sys, threading
import zeqkitrte.api as zk
REPLACED = @REPLACED@
TASKS, CYCLES, THREADS, LINES = @COUNTS@
S, C = zk.EExecutionCmdID.STOP, zk.EExecutionCmdID.CONTINUE

class Writes:
    # a program's own stream: every write() kept as it came
    def __init__(self):
        self.writes = []
    def write(self, s):
        self.writes.append(s)
        return len(s)
    def flush(self):
        pass

class Logging(zk.XTask):
    def __init__(self, alias):
        cfg = zk.XTaskConfig()
        cfg.aliasName = alias
        cfg.runPhaseFrequencyMS = 1
        super().__init__(taskConfig_=cfg)
        self.n = 0
    def RunXTask(self, *a, **k):
        self.n += 1
        zk.LogError(f"MARK task {self.aliasName} line {self.n} END")
        return S if self.n >= CYCLES else C

def plain(i):
    for n in range(1, LINES + 1):
        zk.LogError(f"MARK thread P{i} line {n} END")

real = sys.stdout
real.write(f"started {zk.StartZeqFW()}\n"); real.flush()
out = Writes() if REPLACED else real
sys.stdout = out
ts = [Logging(f"T{i}") for i in range(TASKS)]
ths = [threading.Thread(target=plain, args=(i,), name=f"P{i}") for i in range(THREADS)]
started = all(t.Start() for t in ts)
for th in ths:
    th.start()
for th in ths:
    th.join(60)
joined = all(t.Join(60.0) for t in ts) and not any(th.is_alive() for th in ths)
sys.stdout = real
if REPLACED:
    for w in out.writes:
        real.write("WRITE " + ascii(w) + "\n")
real.write(f"ran {started} {joined}\n"); real.flush()
real.write(f"framework {zk.StopZeqFW()} {zk.JoinZeqFW()}\n"); real.flush()
"""

# one printed log line: colour code and reset around it or neither
LINE = re.compile(r"(\x1b\[\d+m)?\[\d\d:\d\d:\d\d\.\d{3}\]\[ERR\]\[[^\]\[]+\] "
                  r"MARK (task T\d+|thread P\d+) line (\d+) END(\x1b\[0m)?")


def expected():
    return ({(f"task T{i}", n) for i in range(TASKS) for n in range(1, CYCLES + 1)} |
            {(f"thread P{i}", n) for i in range(THREADS) for n in range(1, LINES + 1)})


def parse(lines):
    """The (writer, number) of every whole line, and the lines that are not one."""
    whole, broken = [], []
    for ln in lines:
        m = LINE.fullmatch(ln)
        if m and bool(m.group(1)) == bool(m.group(4)):
            whole.append((m.group(2), int(m.group(3))))
        else:
            broken.append(ln)
    return whole, broken


@pytest.mark.parametrize("replaced", [False, True], ids=["interpreter-stdout", "program-stream"])
def test_lines_logged_at_once_reach_the_console_whole_and_none_is_lost(replaced):
    program = PROGRAM.replace("@REPLACED@", repr(replaced)).replace("@COUNTS@", repr((TASKS, CYCLES, THREADS, LINES)))
    r = run_py(program, timeout=120)
    out = r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and "ran True True" in lines and "framework True True" in lines, out[-4000:]
    if replaced:
        # one write() a line, the line feed with it
        writes = [eval(ln[len("WRITE "):]) for ln in lines if ln.startswith("WRITE ")]
        assert writes and all(w.endswith("\n") and w.count("\n") == 1 for w in writes), [
            w for w in writes if not w.endswith("\n") or w.count("\n") != 1][:5]
        printed = [w[:-1] for w in writes if "MARK" in w or "\x1b" in w]
    else:
        printed = [ln for ln in lines if "MARK" in ln or "\x1b" in ln]
    whole, broken = parse(printed)
    assert broken == [], (len(broken), broken[:5])
    assert sorted(whole) == sorted(expected()), (len(whole), sorted(expected() - set(whole))[:5])
