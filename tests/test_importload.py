"""What loading the package imports: standard modules that only some later
call needs are imported by the first call that needs them, once, and not
while the package loads."""
from conftest import built_modules, run_py

# imported by the first call that needs them: platform (the system
# information queries of commontypes), string (the alias-name check of
# tasktools)
CALL_TIME = ("platform", "string")

IMPORT_ALL = "import sys\n" + "".join(f"import {n}\n" for n in built_modules())


# The interpreter's logging package, which the run-time configuration's file
# handler derives from at load, imports string itself: the modules of the
# package never do.
IMPORTERS = """import builtins
_imp = builtins.__import__
importers = []
def _record(name, globals=None, *args, **kwargs):
    if name in CALL_TIME and name not in sys.modules:
        importers.append((name, (globals or {}).get("__name__")))
    return _imp(name, globals, *args, **kwargs)
builtins.__import__ = _record
"""


def test_loading_the_whole_package_leaves_them_unimported():
    r = run_py(f"import sys\nCALL_TIME = {CALL_TIME!r}\n" + IMPORTERS + IMPORT_ALL
               + "builtins.__import__ = _imp\n"
               + "print(sorted(m for m in CALL_TIME if m in sys.modules and (m, 'logging') not in importers))\n"
               + "print(importers)\n", timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["[]", "[('string', 'logging')]"]


def test_first_calls_import_them_once_and_answer_from_any_thread():
    code = IMPORT_ALL + r"""
import threading
from _rfw.fwssys.fwcore.types.commontypes import _SystemInfo as SI
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools as TT
answers, go = [], threading.Barrier(8)
def ask():
    go.wait(timeout=30)
    answers.append((SI._GetPlatform(), SI._GetPythonVer(), SI._IsPlatformLinux(),
                    TT.IsValidAliasName("ok"), TT.IsValidAliasName("not ok"), TT.IsValidAliasName("tab\there")))
ts = [threading.Thread(target=ask) for _ in range(8)]
for t in ts: t.start()
for t in ts: t.join(timeout=30)
import platform, string
assert len(answers) == 8 and len(set(answers)) == 1, answers
assert answers[0] == (platform.system(), platform.python_version(), True, True, False, False), answers[0]
print(sorted(m for m in ("platform", "string") if m in sys.modules))
"""
    r = run_py(code, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["['platform',", "'string']"]
