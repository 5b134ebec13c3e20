"""Checks that hold for every built module: one exported symbol, both
import names give one module object, no GIL after import."""
import importlib
import json
import shutil
import subprocess
import sys

import pytest

from conftest import built_modules, library_of, run_py, short_name

MODULES = built_modules()


def test_modules_were_built():
    assert "zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes" in MODULES


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
@pytest.mark.parametrize("full", MODULES)
def test_exports_only_module_initialiser(full):
    so = library_of(full)
    out = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_" + full.rsplit(".", 1)[1]]


def test_no_gil_after_importing_everything():
    code = (
        "import importlib, sys\n"
        f"for m in {MODULES!r}:\n"
        "    importlib.import_module(m)\n"
        "    assert not sys._is_gil_enabled(), m\n"
        "print('ok')\n"
    )
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
    assert "GIL" not in r.stderr


# The front-end package has no short import name.
FRONT_END = "zeqkitrte.api"
# The owner of the package's shared names has no short import name either,
# and offers no class.
LOADER_HELPER = "zeqkitrte._sharednames"
SYSTEM_MODULES = [m for m in MODULES if not m.startswith(FRONT_END + ".") and m != LOADER_HELPER]
FRONT_END_MODULES = [m for m in MODULES if m.startswith(FRONT_END + ".")]


def test_front_end_modules_were_built_without_short_names():
    assert {"zeqkitrte.api.cconsts", "zeqkitrte.api.apiports"} <= set(FRONT_END_MODULES)
    for full in FRONT_END_MODULES:
        with pytest.raises(ValueError):
            short_name(full)


@pytest.mark.parametrize("full", FRONT_END_MODULES)
def test_front_end_module_by_its_full_name(full):
    code = (
        "import importlib, sys\n"
        f"a = importlib.import_module({full!r})\n"
        f"assert sys.modules[{full!r}] is a and importlib.import_module({full!r}) is a\n"
        f"assert a.__name__ == {full!r}, a.__name__\n"
        "defined = [v for v in vars(a).values() if isinstance(v, type) and v.__module__.startswith('zeqkitrte')]\n"
        "assert defined\n"
        "api = sys.modules['zeqkitrte.api']\n"
        "for v in defined:\n"
        "    # or shown as a class of the package that offers it to its users\n"
        f"    assert v.__module__ == {full!r} or (v.__module__ == api.__name__ and getattr(api, v.__name__) is v), \\\n"
        "        (v, v.__module__)\n"
        "assert not sys._is_gil_enabled()\n"
        "print('ok')\n"
    )
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# One fresh interpreter checks many modules, each only while nothing has
# loaded it yet, so that its first import is by the name the case gives
# first; the modules that an earlier check loaded as its dependencies are
# left to the next fresh interpreter, until every module has been checked.
BOTH_NAMES = r"""
import importlib, json, sys
later = []
for full, short, shortFirst in CASES:
    if full in sys.modules:
        later.append([full, short, shortFirst])
        continue
    first, second = (short, full) if shortFirst else (full, short)
    a = importlib.import_module(first)
    b = importlib.import_module(second)
    assert a is b, (a, b)
    assert sys.modules[full] is sys.modules[short] is a, full
    assert a.__name__ == full, a.__name__
    for v in vars(a).values():
        if isinstance(v, type):
            if v.__module__ in (full, short):
                assert v.__module__ == full, (v, v.__module__)
            assert not v.__module__.startswith(("_rfw", "_rfwa", "_rfwg", "_rfwpia")), v
print(json.dumps(later))
"""


@pytest.mark.parametrize("short_first", [False, True])
def test_both_import_names_give_one_module(short_first):
    cases = [[full, short_name(full), short_first] for full in SYSTEM_MODULES]
    rounds = 0
    while cases:
        # every round checks at least its first module
        assert rounds < len(SYSTEM_MODULES), cases
        rounds += 1
        r = run_py(f"CASES = {cases!r}\n" + BOTH_NAMES)
        assert r.returncode == 0, r.stderr
        later = json.loads(r.stdout)
        assert len(later) < len(cases), later
        cases = later


def test_short_name_of_missing_module_fails_cleanly():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("_rfw.fwssys.no_such_module")


def test_concurrent_first_imports_agree():
    code = (
        "import importlib, sys, threading\n"
        "full = 'zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes'\n"
        "short = '_rfw.fwssys.fwcore.types.commontypes'\n"
        "got = []\n"
        "barrier = threading.Barrier(8)\n"
        "def worker(i):\n"
        "    barrier.wait()\n"
        "    got.append(importlib.import_module(full if i % 2 else short))\n"
        "ts = [threading.Thread(target=worker, args=(i,)) for i in range(8)]\n"
        "[t.start() for t in ts]; [t.join() for t in ts]\n"
        "assert len(got) == 8 and all(m is got[0] for m in got)\n"
        "assert not sys._is_gil_enabled()\n"
        "print('ok')\n"
    )
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_interpreter_is_free_threaded():
    assert hasattr(sys, "_is_gil_enabled") and not sys._is_gil_enabled()
