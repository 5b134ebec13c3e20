"""Reliability of the framework's life cycle as a user program meets it: many
fresh interpreters, a few at a time, each starting the framework through the
front-end alone, exchanging ten messages between a producer task and a
consumer task with an external queue, stopping and joining it, listing the
threads left, and trying a second start, which the process refuses (a
framework starts once per process). The cycle is the one of the soak script
bench/soak_fw.py, run here twenty times."""
import importlib.util
import os
import pathlib

import pytest

from conftest import PKG_DIR, db_text

SOAK = pathlib.Path(__file__).resolve().parents[1] / "bench" / "soak_fw.py"
CYCLES, JOBS = 20, 4
BOUND_S = 60  # per interpreter; a cycle takes a few seconds even on a loaded 2-core machine


def soak_module():
    spec = importlib.util.spec_from_file_location("soak_fw", SOAK)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def line_of(lines, text, report):
    at = [n for n, ln in enumerate(lines) if text in ln]
    assert at, f"missing {text!r}\n{report}"
    return at[0]


@pytest.mark.timeout(CYCLES // JOBS * BOUND_S + 120)  # every round of interpreters at its bound, and more
def test_fresh_interpreters_run_a_full_cycle_and_refuse_a_second_start():
    soak = soak_module()
    env = dict(os.environ, PYTHONPATH=str(PKG_DIR))
    cycles = soak.run_cycles(CYCLES, JOBS, BOUND_S, env)
    # the second start's refusal: the one line of the lifecycle manager
    refusal = [db_text("eLogMsg_LcManager_TID_001")]
    not_started = db_text("eLogMsg_CoreApiBase_TID_004")
    exchange = "consumer received: " + str(list(range(soak.MESSAGES)))
    program = ["framework started: True", "framework stopped: True", "framework joined: True",
               "threads left: ['MainThread']", "second start: False"]
    for i, c in enumerate(cycles):
        report = f"cycle #{i} ({c.seconds:.1f} s, exit status {c.returncode}):\n{c.out}\n{c.err}"
        assert not c.hung, report
        lines = c.out.splitlines()
        assert [ln for ln in lines if ln in program] == program, report
        # the refusal comes after the join and before the start's answer
        marks = [line_of(lines, t, report) for t in ["framework joined: True"] + refusal + ["second start: False"]]
        assert marks == sorted(marks) and len(set(marks)) == 3, report
        assert not any(not_started in ln for ln in lines), report
    for i, c in enumerate(cycles):
        lines = c.out.splitlines()
        assert lines.index("framework started: True") < line_of(lines, exchange, c.out) < \
            lines.index("framework stopped: True"), f"cycle #{i}:\n{c.out}\n{c.err}"
        assert c.returncode == 0, f"cycle #{i}:\n{c.out}\n{c.err}"
