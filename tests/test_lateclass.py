"""Classes of a module built on their first request instead of at load
(include/zeqkit/late.hpp): a probe module built here with the support
headers shows every access path (namespace listing, getattr, from-import,
pickling by reference, help(), inspect, the module's own code), one build for
threads asking at once, and a failed build's error answered the same each
time; then the framework modules that build classes this way keep them out
of a run that does not need them (the framework's own task needs its
foreign-error table) and give them whole on request."""
import json
import pathlib
import sys
import textwrap

import pytest

from conftest import run_py
from test_errortext import build_probe

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    return build_probe(tmp_path_factory, "lateclass_probe", "-O1")


def run_probe(probe, body, timeout=60):
    code = f"import sys, json\nsys.path.insert(0, {str(probe)!r})\nimport lateclass_probe as m\n" + textwrap.dedent(body)
    r = run_py(code, timeout=timeout)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


LISTED_NOT_BUILT = """
late = {"Broken", "Derived", "Plain", "Recursive", "Slow", "json"}
print(json.dumps({"dir": sorted(late & set(dir(m))), "vars": sorted(late & set(vars(m))), "builds": m.builds(),
                  "gil": sys._is_gil_enabled()}))
"""


def test_names_are_listed_before_anything_is_built(probe):
    res = run_probe(probe, LISTED_NOT_BUILT)
    assert res["dir"] == ["Broken", "Derived", "Plain", "Recursive", "Slow", "json"]
    assert res["vars"] == [] and set(res["builds"].values()) == {0}
    assert res["gil"] is False


# access path -> code that reaches Plain (through m) and binds it to `got`
ACCESS = {
    "getattr": "got = getattr(m, 'Plain')",
    "attribute": "got = m.Plain",
    "from_import": "from lateclass_probe import Plain as got",
    "hasattr": "assert hasattr(m, 'Plain'); got = vars(m)['Plain']",
    "pickle_by_reference": "import pickle; got = pickle.loads(pickle.dumps(m.Plain)); assert got is m.Plain",
    "pickle_instance": "import pickle; o = pickle.loads(pickle.dumps(m.Plain())); got = type(o)",
    "help": ("import pydoc; text = pydoc.render_doc(m, renderer=pydoc.plaintext); "
             "assert 'class Plain' in text and 'Twice' in text, text; got = vars(m)['Plain']"),
    "inspect_getmembers": "import inspect; got = dict(inspect.getmembers(m, inspect.isclass))['Plain']",
    "module_code": "got = m.plain_by_handle()",
    "subclass_first": "d = m.Derived; got = d.__bases__[0]",
}


@pytest.mark.parametrize("path", sorted(ACCESS))
def test_every_access_path_gets_the_one_class(probe, path):
    res = run_probe(probe, ACCESS[path] + """
ok = [got is m.Plain, vars(m)['Plain'] is got, got is m.plain_by_handle(), got.__module__, got.__qualname__,
      got().Twice(21), got.__doc__]
print(json.dumps({"ok": ok, "builds": m.builds()}))
""")
    assert res["ok"] == [True, True, True, "lateclass_probe", "Plain", 42, "A class built on its first request."]
    assert res["builds"]["Plain"] == 1


def test_a_name_the_program_assigned_first_is_kept_and_the_module_keeps_its_own(probe):
    res = run_probe(probe, """
m.Plain = "mine"
print(json.dumps({"attr": m.Plain, "own": m.plain_by_handle().__name__, "builds": m.builds()["Plain"]}))
""")
    assert res == {"attr": "mine", "own": "Plain", "builds": 1}


def test_threads_asking_at_once_get_the_same_class_built_once(probe):
    res = run_probe(probe, """
import threading
N = 8
barrier = threading.Barrier(N, timeout=30)
got, errors = [None] * N, []
def ask(i):
    try:
        barrier.wait()
        got[i] = m.Slow if i % 2 else getattr(m, "Slow")
    except BaseException as e:
        errors.append(repr(e))
threads = [threading.Thread(target=ask, args=(i,)) for i in range(N)]
for t in threads: t.start()
for t in threads: t.join(timeout=30)
print(json.dumps({"alive": [t.is_alive() for t in threads].count(True), "errors": errors,
                  "same": len({id(g) for g in got}) == 1 and got[0] is m.Slow, "builds": m.builds()["Slow"]}))
""")
    assert res == {"alive": 0, "errors": [], "same": True, "builds": 1}


def test_a_build_by_the_module_code_shows_in_its_namespace(probe):
    res = run_probe(probe, """
got = m.plain_by_handle()
print(json.dumps({"shown": vars(m).get("Plain") is got, "listed": "Plain" in dir(m), "builds": m.builds()["Plain"]}))
""")
    assert res == {"shown": True, "listed": True, "builds": 1}


def test_a_failed_build_raises_the_same_kind_of_error_each_time(probe):
    res = run_probe(probe, """
m.FAIL_BUILDS = True
seen, errors = [], []
for ask in (lambda: m.Broken, lambda: getattr(m, "Broken"), lambda: __import__("lateclass_probe").Broken):
    try:
        ask()
        seen.append("built")
    except ValueError as e:
        errors.append(e)  # kept, so that no id is used again
        c = e.__cause__
        seen.append((id(e), str(e), type(e).__name__, id(c) if c is not None else None,
                     None if c is None else [type(c).__name__, str(c), c.__traceback__ is None]))
m.FAIL_BUILDS = False
try:
    hasattr(m, "Broken")
    has = "answered"
except ValueError as e:
    has = str(e)
print(json.dumps({"seen": seen, "builds": m.builds()["Broken"], "has": has, "listed": "Broken" in dir(m)}))
""")
    seen = res["seen"]
    assert [s[1:3] for s in seen] == [["the build of Broken failed", "ValueError"]] * 3
    assert len({s[0] for s in seen}) == 3, "one error object raised more than once"
    # the first asker gets the error as raised; each later one a new error
    # caused by the one kept, which holds no traceback
    assert seen[0][3] is None and seen[1][3] == seen[2][3] is not None
    assert seen[1][4] == ["ValueError", "the build of Broken failed", True]
    assert res["builds"] == 1 and res["has"] == "the build of Broken failed" and res["listed"] is True


# error the build raises -> whether it is kept (else the next request builds again)
FAILURE_KINDS = {
    "ValueError": True,
    "ImportError": True,
    "MemoryError": False,
    "RecursionError": False,
    "KeyboardInterrupt": False,
    "SystemExit": False,
}


@pytest.mark.parametrize("kind", sorted(FAILURE_KINDS))
def test_only_an_error_of_the_build_itself_is_kept(probe, kind):
    res = run_probe(probe, f"""
m.FAIL_BUILDS = {kind}
out = []
for fail in (True, False):
    if not fail:
        m.FAIL_BUILDS = False
    try:
        out.append(m.Broken.__name__)
    except BaseException as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps({{"out": out, "builds": m.builds()["Broken"]}}))
""")
    failed = [kind, "the build of Broken failed"]
    if FAILURE_KINDS[kind]:
        assert res == {"out": [failed, failed], "builds": 1}
    else:
        assert res == {"out": [failed, "Broken"], "builds": 2}


def test_a_build_that_asks_for_itself_raises_instead_of_waiting(probe):
    res = run_probe(probe, """
m.FAIL_BUILDS = True
out = []
for _ in range(2):
    try:
        m.Recursive
        out.append("built")
    except RuntimeError as e:
        out.append(str(e))
print(json.dumps({"out": out, "builds": m.builds()["Recursive"]}))
""", timeout=30)
    assert res["out"] == ["lateclass_probe.Recursive is asked for while it is being built"] * 2
    assert res["builds"] == 1


def test_unknown_names_and_imported_entries_behave_as_before(probe):
    res = run_probe(probe, """
try:
    m.Missing
    missing = None
except AttributeError as e:
    missing = str(e)
import json as j
print(json.dumps({"missing": missing, "json": m.json is j, "builds": m.builds()}))
""")
    assert res["missing"] == "module 'lateclass_probe' has no attribute 'Missing'"
    assert res["json"] is True and set(res["builds"].values()) == {0}


# ------------------------------------------------ the framework's late classes

# module -> the classes it builds on their first request
LATE = {
    "_rfw.fwssys.fwcore.logging.vlogport": ["_VFatalError", "_VSystemExit"],
    "_rfw.fwssys.fwcore.lc.lifexstate": ["_LcSetupFailure", "_LcFailureIFImpl"],
    "_rfw.fwssys.fwerrh.pcfaulthandler": ["_PcErrorBin", "_PcFEBinTable"],
}

TESTS = str(ROOT / "tests")

# a run of the framework -> what it does between the start and the stop
RUNS = {
    "start_and_stop": "",
    "two_tasks_exchanging_messages": """
N = 20
class R(zk.XTask):
    def __init__(s): super().__init__(taskConfig_=cfg("R")); s.n = 0; s.done = threading.Event()
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.n += 1
        if s.n == N: s.done.set()
        return zk.EExecutionCmdID.CONTINUE
class S(zk.XTask):
    def __init__(s, r): super().__init__(taskConfig_=cfg("S", False)); s.r = r; s.sent = 0
    def RunXTask(s, *a, **k):
        for i in range(N):
            s.sent += bool(s.SendMessage(s.r, msgPayload_={"n": i}))
        return zk.EExecutionCmdID.STOP
r = R(); s = S(r)
assert r.Start() and s.Start()
assert r.done.wait(60) and s.sent == N, (r.n, s.sent)
r.Stop(); s.Join(30); r.Join(30)
""",
    "a_child_process": """
import multiprocessing
multiprocessing.set_start_method("spawn", force=True)
sys.path.insert(0, %r)
import xproc_targets
k = zk.XProcess(xproc_targets.ret5, aliasName_="Kid")
assert k.Start() and k.Join(60.0) and k.isDone and k.suppliedData == 5, (k.isDone, k.suppliedData)
""" % TESTS,
}

RUN = """
import json, sys, threading
import zeqkitrte.api as zk
def cfg(alias, xq=True):
    c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = 10; return c
assert zk.StartZeqFW("--fw-log-level warning")
%s
zk.StopZeqFW(); zk.JoinZeqFW()
late = %r
print(json.dumps({m: [n for n in names if n in vars(sys.modules[m])] for m, names in late.items()}))
"""


# what every started run builds: the foreign-error table of the framework's
# own task, which listens to the errors of other tasks
STARTED = {"_rfw.fwssys.fwerrh.pcfaulthandler": ["_PcFEBinTable"]}


@pytest.mark.parametrize("run", sorted(RUNS))
def test_a_run_that_needs_none_of_them_builds_none(run):
    r = run_py(RUN % (RUNS[run], LATE), timeout=180)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    built = json.loads(r.stdout.strip().splitlines()[-1])
    assert built == {m: STARTED.get(m, []) for m in LATE}


def test_an_import_of_the_api_builds_none():
    r = run_py("""
import json, sys
import zeqkitrte.api
import _rfw.fwssys.fwcore.logging.vlogport, _rfw.fwssys.fwcore.lc.lifexstate, _rfw.fwssys.fwerrh.pcfaulthandler
late = %r
print(json.dumps({m: [n for n in names if n in vars(sys.modules[m])] for m, names in late.items()}))
""" % (LATE,), timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == {m: [] for m in LATE}


def test_a_run_whose_framework_code_builds_one_shows_it():
    # the control of the runs above: a failed task's run asks the framework
    # for its failure, whose snapshot class is built by the framework's own
    # code and then shows in the module's namespace
    body = """
class T(zk.XTask):
    def __init__(s): super().__init__(taskConfig_=cfg("T", False))
    def RunXTask(s, *a, **k): raise ValueError("boom")
t = T()
assert t.Start()
t.Join(30.0)  # a float bound is in seconds
"""
    code = RUN.replace("zk.StopZeqFW(); zk.JoinZeqFW()\n",
                       "zk.StopZeqFW(); zk.JoinZeqFW()\nassert zk.GetLcFailure() is not None\n")
    assert code != RUN
    r = run_py(code % (body, LATE), timeout=180)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    built = json.loads(r.stdout.strip().splitlines()[-1])
    assert "_LcFailureIFImpl" in built["_rfw.fwssys.fwcore.lc.lifexstate"], built


def test_the_failure_snapshot_keeps_the_interface_imported_at_load():
    r = run_py("""
import json, sys
import zeqkitrte.api as zk
import _rfw.fwssys.fwcore.lc.lifexstate as lx
class Other:
    pass
lx.ILcFailure = Other
cls = lx._LcFailureIFImpl
print(json.dumps({"base": cls.__bases__[0] is zk.ILcFailure, "sub": issubclass(cls, zk.ILcFailure),
                  "other": issubclass(cls, Other)}))
""", timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == {"base": True, "sub": True, "other": False}


@pytest.mark.parametrize("mod,name", [(m, n) for m, names in sorted(LATE.items()) for n in names])
def test_each_is_listed_and_given_whole_on_request(mod, name):
    r = run_py(f"""
import importlib, json, pickle, sys
m = importlib.import_module({mod!r})
listed = {name!r} in dir(m) and {name!r} not in vars(m)
cls = getattr(m, {name!r})
print(json.dumps({{"listed": listed, "type": isinstance(cls, type), "module": cls.__module__, "name": cls.__qualname__,
                  "kept": vars(m)[{name!r}] is cls, "pickled": pickle.loads(pickle.dumps(cls)) is cls,
                  "gil": sys._is_gil_enabled()}}))
""", timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    res = json.loads(r.stdout.strip().splitlines()[-1])
    assert res == {"listed": True, "type": True, "module": res["module"], "name": name, "kept": True,
                   "pickled": True, "gil": False}
    assert res["module"].endswith(mod.split(".")[-1])
