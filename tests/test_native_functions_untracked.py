"""The package's native functions (the binding's function objects over a
native record) can be in no reference cycle, so the garbage collector does
not track them: a full collection walks none of them. They keep working
through collections, and the objects around them (classes, methods,
properties) are tracked as before."""
import ast

import pytest

from conftest import built_modules, run_py

IMPORT_ALL = "import sys\n" + "".join(f"import {n}\n" for n in built_modules())

# Every native function reachable from a module namespace or a class
# namespace of the package (directly, or inside a static method, class
# method, instance method or property).
GATHER = r"""
import gc, types
def natives(v):
    inner = [v]
    if isinstance(v, (staticmethod, classmethod)):
        inner = [v.__func__]
    elif type(v).__name__ == "instancemethod":
        inner = [v.__func__]
    elif isinstance(v, property):
        inner = [v.fget, v.fset, v.fdel]
    return [f for f in inner if isinstance(f, types.BuiltinFunctionType)
            and type(getattr(f, "__self__", None)).__name__ == "native_function_record"]
found, holders = {}, []
for name, m in list(sys.modules.items()):
    if not name.startswith("zeqkitrte."):
        continue
    for k, v in list(vars(m).items()):
        for f in natives(v):
            found[id(f)] = f
        if isinstance(v, type) and v.__module__ == name:
            for ck, cv in list(vars(v).items()):
                fs = natives(cv)
                for f in fs:
                    found[id(f)] = f
                if fs and cv is not fs[0]:
                    holders.append(cv)
fns = list(found.values())
"""


def test_no_native_function_of_the_package_is_tracked_by_the_collector():
    code = IMPORT_ALL + GATHER + r"""
tracked = [f.__qualname__ for f in fns if gc.is_tracked(f)]
print(len(fns) > 500, len(tracked), tracked[:5])
"""
    r = run_py(code, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[:2] == ["True", "0"], r.stdout


def test_the_native_functions_of_every_library_share_one_record_type():
    # one type in the interpreter for the records, whichever library made
    # them; the records left in module namespaces at the end outlive neither
    # it nor the interpreter (a debug-allocator, development-mode run ends
    # cleanly)
    code = IMPORT_ALL + GATHER + r"""
files = {sys.modules[n].__file__ for n in list(sys.modules) if n.startswith("zeqkitrte.")}
kinds = {type(f.__self__) for f in fns}
print(sum(1 for f in files if f and f.endswith(".so")) > 100, len(kinds), [k.__qualname__ for k in kinds][:3])
"""
    r = run_py(code, env={"PYTHONMALLOC": "debug", "PYTHONDEVMODE": "1"}, timeout=240)
    assert r.returncode == 0 and r.stderr == "", r.stderr[-3000:]
    assert r.stdout.split()[:2] == ["True", "1"], r.stdout


def test_the_holders_of_native_functions_stay_tracked():
    # a class, its properties and methods may be in cycles: left to the collector
    code = IMPORT_ALL + GATHER + r"""
kinds = {}
for h in holders:
    kinds.setdefault(type(h).__name__, []).append(gc.is_tracked(h))
print(sorted(k for k, v in kinds.items() if all(v)))
print(sorted(k for k, v in kinds.items() if not all(v)))
"""
    r = run_py(code, timeout=180)
    assert r.returncode == 0, r.stderr
    tracked, untracked = (ast.literal_eval(line) for line in r.stdout.splitlines())
    assert "property" in tracked and "instancemethod" in tracked, r.stdout
    assert untracked == [], r.stdout


@pytest.mark.parametrize("call,expected", [
    # (a native function reached through the API, what it answers)
    ("SI._GetPythonVer()", "platform.python_version()"),
    ("SI._IsPlatformLinux()", "True"),
    ("TT.IsValidAliasName('ok')", "True"),
    ("TT.IsValidAliasName('not ok')", "False"),
])
def test_native_functions_answer_after_full_collections(call, expected):
    code = r"""
import gc, platform, weakref
from _rfw.fwssys.fwcore.types.commontypes import _SystemInfo as SI
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools as TT
before = %s
for _ in range(3):
    gc.collect()
after = %s
assert before == after == %s, (before, after)
print("ok")
""" % (call, call, expected)
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
