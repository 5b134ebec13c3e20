"""Requests the framework refuses once it is stopping or gone are reported at
the default log level, through zeqkitrte.api in a fresh interpreter.

After StopZeqFW() a task's Join(), the start of a new task and a task's
message send answer False (0) at once: each refusal prints its warning
although the program runs at the default log level (a framework warning is
filtered there), so that a False is never taken silently for a task still
running, a task started or a message sent. The
same holds after JoinZeqFW() for a start, and the join of a task never
started keeps its error line. Every task kind is asked."""
import os
import subprocess
import sys

import pytest

from conftest import PKG_DIR, SAY, TASK_KINDS

PROGRAM = '''
import sys, threading, time
import zeqkitrte.api as zk
E = zk.EExecutionCmdID
KIND = sys.argv[1]
''' + SAY + '''
''' + TASK_KINDS + '''
# a second main task would be refused for being one: the late ones are plain
LATE = "xtask" if KIND == "main_async" else KIND

go, release, sent = threading.Event(), threading.Event(), []

def run():
    # the first run phase lasts until the program's stop has returned, sends
    # one message to its own task then and goes on until the program's join
    # of the task has been answered
    if go.wait(20):
        sent.append(zk.SendMessage(task, msgPayload_={"n": 1}))
        release.wait(20)
    return E.STOP

assert zk.StartZeqFW()
task = make_task(KIND, "Running", run)
assert task.Start()
late = make_task(LATE, "Late", lambda: E.CONTINUE)
never = make_task(LATE, "Never", lambda: E.CONTINUE)
time.sleep(0.2)
say("stopped", zk.StopZeqFW())
say("@@ send after stop")
go.set()
deadline = time.monotonic() + 20
while not sent and time.monotonic() < deadline:
    time.sleep(0.01)
say("answer", bool(sent and sent[0] > 0))
say("@@ join after stop")
say("answer", task.Join(5.0))
release.set()
say("@@ start after stop")
say("answer", late.Start())
say("@@ join of a task never started")
say("answer", never.Join(1.0))
say("@@ framework join")
say("answer", zk.JoinZeqFW())
say("@@ start after join")
say("answer", late.Start())
say("@@ end")
'''


def sections(out):
    """The program's output cut at its '@@' lines: {name: text}, and for
    each name the text from its line to the end."""
    parts, name = {}, None
    for ln in out.splitlines():
        if ln.startswith("@@ "):
            name = ln[3:]
            parts[name] = []
            for v in parts.values():
                if v is not parts[name]:
                    v.append(ln)
        elif name:
            for v in parts.values():
                v.append(ln)
    return {k: "\n".join(v) for k, v in parts.items()}


# the request, what its report must hold, and whether the report may come
# later (an error line goes through the log manager's thread; a warning of a
# refusal is printed at once, before the request answers)
REFUSALS = [
    ("send after stop", ["[WNG]", "Message request rejected: messaging is not available."], False),
    # the lifecycle out of normal operation, or the shut-down under way
    ("join after stop", ["[WNG]", "Cannot join"], False),
    ("start after stop", ["[WNG]", "Late", "Cannot"], False),
    ("join of a task never started", ["Cannot join", "not bound to a framework task"], True),
    ("start after join", ["[WNG]", "Late", "Cannot start the task, the framework is not available."], False),
]


@pytest.mark.parametrize("kind", ["xtask", "xtask_xq", "main_async", "rc", "rc_msg"])
def test_refusals_after_the_stop_are_reported_at_the_default_level(kind, tmp_path):
    src = tmp_path / "refused.py"
    src.write_text(PROGRAM)
    env = dict(os.environ, PYTHONPATH=str(PKG_DIR), PYTHONDONTWRITEBYTECODE="1", PYTHONFAULTHANDLER="1")
    # one stream, in the order of the writes: a report goes to either
    r = subprocess.run([sys.executable, str(src), kind], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       env=env, cwd=str(tmp_path), timeout=120)
    out = r.stdout
    assert r.returncode == 0, out
    parts = sections(out)
    assert "end" in parts, out
    assert "answer True" in parts["framework join"].split("@@")[0], out
    for name, words, later in REFUSALS:
        own = parts[name].split("@@")[0]
        assert "answer False" in own, (name, out)
        report = [ln for ln in (parts[name] if later else own).splitlines() if all(w in ln for w in words)]
        assert report, (name, out)
