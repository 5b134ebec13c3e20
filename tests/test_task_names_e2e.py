"""Log lines name a task as its user knows it: by the alias the user gave it
(by the one generated for it where there is none), for every kind of task,
through zeqkitrte.api in a fresh interpreter."""
import pytest

from conftest import run_py

PRELUDE = r'''
import zeqkitrte.api as zk
S, C = zk.EExecutionCmdID.STOP, zk.EExecutionCmdID.CONTINUE

def lines():
    zk.LogInfo("info line of the task")
    zk.LogWarning("warning line of the task")
    zk.LogError("error line of the task")

def config(alias, **settings):
    cfg = zk.XTaskConfig()
    if alias is not None:
        cfg.aliasName = alias
    for k, v in settings.items():
        setattr(cfg, k, v)
    return cfg

def task_class(base):
    class Task(base):
        def __init__(self, alias, **settings):
            super().__init__(taskConfig_=config(alias, **settings))
        def RunXTask(self, *a, **k):
            lines()
            return S
        def ProcessExternalMessage(self, *a, **k):
            return C
    return Task

Named, Main = task_class(zk.XTask), task_class(zk.XMainTask)

def rc_run(*a, **k):
    lines()
    return S

def rc_msg(*a, **k):
    return C

print("started", zk.StartZeqFW(), flush=True)
'''

KINDS = {
    "task": 't = Named("Alpha")',
    "task without alias": "t = Named(None)",
    "task with an external queue": 't = Named("Beta", isExternalQueueEnabled=True)',
    "asynchronous main task": 't = Main("Gamma")',
    "synchronous main task": 't = Main("Delta", isSyncTask=True)',
    "callback task": 't = zk.CreateRCTask(zk.RCTask(), cbRun_=rc_run, aliasName_="Epsilon")',
    "callback task with messages": ('t = zk.CreateRCTask(zk.RCCommTask(), cbRun_=rc_run, cbProcExtMsg_=rc_msg, '
                                    'aliasName_="Zeta", bMsgTask_=True)'),
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_lines_a_task_logs_name_it_by_its_alias(kind):
    r = run_py(PRELUDE + KINDS[kind] + r'''
print("ALIAS=" + str(t.aliasName), flush=True)
print(f"start={t.Start()}", flush=True)
print(f"joined={t.Join(20.0)}", flush=True)
print(f"framework joined={zk.JoinZeqFW()}", flush=True)
''', timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0 and "start=True" in r.stdout and "framework joined=True" in r.stdout, out
    alias = [ln[6:] for ln in r.stdout.splitlines() if ln.startswith("ALIAS=")][0]
    assert alias and alias != "None", out
    for what in ("info", "warning", "error"):
        said = [ln for ln in r.stdout.splitlines() if f"{what} line of the task" in ln]
        assert len(said) == 1 and f"[{alias}]" in said[0], (what, out)
