"""The example programs run as a new user runs them: the built interpreter,
the package directory on PYTHONPATH, from the repository root. Each runs in
a fresh interpreter through a small runner that executes the example with
runpy and then lists the threads still alive; the examples carry no test
hooks. The framework prints its own lines (preamble, log lines, summary,
banner) around the program's, so only the program lines are matched, in
order."""
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import PKG_DIR

ROOT = pathlib.Path(__file__).resolve().parents[1]

RUNNER = """
import runpy, sys, threading
path = sys.argv[1]
sys.argv = [path]
code = 0
try:
    runpy.run_path(path, run_name="__main__")
except SystemExit as e:
    code = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
print("LIVE THREADS:", [t.name for t in threading.enumerate() if t is not threading.main_thread()], flush=True)
sys.exit(code)
"""

EXAMPLES = {
    "first_program": [
        "framework started: True",
        "tasks attached: True True",
        "main task done: True",
        "worker received: [0, 1, 2]",
        "worker done: True",
        "framework joined: True",
        "lifecycle error free: True",
    ],
    "producer_consumer": [
        "framework started: True",
        "consumer received: 100",
        "sum: 4950",
        "framework joined: True",
        "lifecycle error free: True",
    ],
    "callback_task": [
        "framework started: True",
        "setup ran: True",
        "run cycles: 5",
        "teardown ran: True",
        "framework joined: True",
    ],
    "child_process": [
        "framework started: True",
        "child done: True",
        "child supplied: 285",
        "framework joined: True",
    ],
    "worker_pool": [
        "framework started: True",
        "results: 20",
        "sum of squares: 2470",
        "every worker did work: True",
        "workers done: True",
        "framework joined: True",
        "lifecycle error free: True",
    ],
    "request_reply": [
        "framework started: True",
        "requests sent: 5",
        "replies matched: 5",
        "unmatched replies: 0",
        "all answers right: True",
        "framework joined: True",
        "lifecycle error free: True",
    ],
    "periodic_task": [
        "framework started: True",
        "ticks: 5",
        "at least 50 ms apart: True",
        "torn down: True",
        "task done: True",
        "framework joined: True",
        "lifecycle error free: True",
    ],
}

# What the framework prints for an error or a fatal error (a log line of
# its kind, a code-only report), and an exception's traceback.
ERROR_LINE = re.compile(r"\[X?(ERR|FTL)\w*\]|error code: -\d+|^Traceback ")


def run_example(name, timeout=90):
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(PKG_DIR)}
    return subprocess.run([sys.executable, "-c", RUNNER, str(ROOT / "examples" / (name + ".py"))], cwd=ROOT,
                          env=env, capture_output=True, text=True, timeout=timeout)


def lines_in_order(out, expected):
    """The expected lines found, in order, among the lines of out."""
    found, it = [], iter(out.splitlines())
    for want in expected:
        for line in it:
            if line.rstrip() == want:
                found.append(want)
                break
    return found


@pytest.mark.parametrize("name", sorted(EXAMPLES))
def test_example_prints_its_program_lines_and_ends_clean(name):
    r = run_example(name)
    report = "stdout:\n" + r.stdout + "\nstderr:\n" + r.stderr
    assert lines_in_order(r.stdout, EXAMPLES[name]) == EXAMPLES[name], report
    assert r.returncode == 0, report
    assert "LIVE THREADS: []" in r.stdout.splitlines(), report
    assert not [ln for ln in (r.stdout + r.stderr).splitlines() if ERROR_LINE.search(ln)], report


def test_run_script_names_the_examples_when_asked_for_an_unknown_one():
    # Checked before anything is built: a mistyped name costs no build.
    r = subprocess.run(["bash", str(ROOT / "tools" / "run.sh"), "no_such_example"], cwd=ROOT, capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 2, r.stdout + r.stderr
    listed = r.stderr.split("there are:", 1)[1].split()
    assert set(EXAMPLES) | {"rteinfo"} <= set(listed), r.stderr
