"""The package's libraries are opened with lazy binding by the package's
loader (src/zeqkitrte/_libload.cpp) before the interpreter's own open: a load
resolves only the functions that run, the program's dlopen flags are kept
otherwise, and every library still loads with immediate binding (the build
checks each one it links, tools/checkbind.py; this checks the tree)."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import PKG_DIR, library_of, run_py
from test_errortext import _compiler

ROOT = pathlib.Path(__file__).resolve().parents[1]
LIBRARIES = sorted(PKG_DIR.rglob("*.so"))
SVCDISP = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcdisp"


def test_every_library_loads_with_immediate_binding():
    r = run_py(
        "import ctypes, os, sys\n"
        f"bad = []\n"
        f"for p in {[str(p) for p in LIBRARIES]!r}:\n"
        "    try:\n"
        "        ctypes.CDLL(p, os.RTLD_NOW | os.RTLD_LOCAL)\n"
        "    except OSError as e:\n"
        "        bad.append(str(e))\n"
        "print(len(bad), bad)\n", timeout=120)
    assert r.returncode == 0, r.stderr
    assert LIBRARIES and r.stdout.strip() == "0 []", r.stdout


def _plt_slots(so):
    out = subprocess.run(["readelf", "-rW", str(so)], capture_output=True, text=True, check=True, timeout=60).stdout
    return sum("JUMP_SLOT" in line for line in out.splitlines())


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf not installed")
def test_importing_binds_only_the_functions_a_load_calls(tmp_path):
    """The loader's binding report (LD_DEBUG) of the api's import: a
    library opened with immediate binding has every function slot (and every
    data reference besides) bound at its open; lazily, only those its load
    calls."""
    so = library_of(SVCDISP)
    slots = _plt_slots(so)
    assert slots > 50
    log = tmp_path / "bind"
    r = run_py(
        "import sys, os\n"
        "flags = sys.getdlopenflags()\n"
        "import zeqkitrte.api as zk\n"
        f"import {SVCDISP}\n"
        "assert sys.getdlopenflags() == flags == os.RTLD_NOW, (flags, sys.getdlopenflags())\n"
        "# the helper is the loader's tool, not a module the package imports\n"
        "assert not [m for m in sys.modules if 'libload' in m], [m for m in sys.modules if 'libload' in m]\n"
        "print('ok')\n", env={"LD_DEBUG": "bindings", "LD_DEBUG_OUTPUT": str(log)}, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("ok"), r.stdout
    text = "".join(p.read_text(errors="replace") for p in tmp_path.glob("bind*"))
    bound = sum(1 for line in text.splitlines() if f"binding file {so} " in line and "normal symbol" in line)
    assert 0 < bound < slots, (bound, slots)


def test_the_program_s_dlopen_flags_apply_but_for_the_binding():
    """A program that asks for global symbols gets them for the package's
    libraries, as the interpreter's own open would give them."""
    r = run_py(
        "import ctypes, os, sys\n"
        "sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)\n"
        f"import {SVCDISP}\n"
        "assert sys.getdlopenflags() == os.RTLD_NOW | os.RTLD_GLOBAL\n"
        "print(hasattr(ctypes.CDLL(None), 'PyInit_svcdisp'))\n", timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True", r.stdout


def test_helper_opens_what_exists_and_leaves_the_rest_to_the_interpreter():
    r = run_py(
        "import os, sys\n"
        "import zeqkitrte._libload as L\n"
        f"so = {str(library_of(SVCDISP))!r}\n"
        "print(L.open(so, os.RTLD_NOW), L.open(so + '.none', os.RTLD_NOW))\n"
        "for bad in ((), (so,), (so, 1, 2), (1, 1), (so, 'x')):\n"
        "    try:\n"
        "        L.open(*bad)\n"
        "    except TypeError:\n"
        "        pass\n"
        "    else:\n"
        "        raise AssertionError(bad)\n"
        f"import {SVCDISP}\n"
        "print('ok')\n", timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "False", "ok"], r.stdout


CHECKED = {
    "defined": 'extern "C" int zeqkit_probe_value() { return 1; }\n',
    "undefined": 'extern "C" int zeqkit_probe_missing();\nextern "C" int zeqkit_probe_value() { return zeqkit_probe_missing(); }\n',
}


@pytest.mark.parametrize("kind", sorted(CHECKED))
def test_build_check_fails_and_removes_a_library_with_an_undefined_function(tmp_path, kind):
    cxx = _compiler()
    if not cxx:
        pytest.skip("no C++ compiler")
    src = tmp_path / "probe.cpp"
    src.write_text(CHECKED[kind])
    so = tmp_path / "probe.so"
    subprocess.run([cxx, "-fPIC", "-shared", "-o", str(so), str(src)], check=True, timeout=120)
    r = subprocess.run([sys.executable, str(ROOT / "tools" / "checkbind.py"), str(so)],
                       capture_output=True, text=True, timeout=120)
    if kind == "defined":
        assert r.returncode == 0 and so.exists(), r.stderr
    else:
        assert r.returncode != 0 and not so.exists(), (r.returncode, r.stderr)
        assert "zeqkit_probe_missing" in r.stderr, r.stderr
