"""The text of a fetched interpreter error (what() of the binding library's
error_already_set and its internal error_string()) comes from one compact
definition linked into every module (src/support/errortext.cpp) instead of
the library's inline copy in each. The text is unchanged: a probe module
built with the library's own formatting and one built with ours give the
same bytes for every kind of error; and every built module holds the compact
definition, not the library's (which would cost about 15 KB per module)."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

from conftest import PKG_DIR, run_py

ROOT = pathlib.Path(__file__).resolve().parents[1]
FORMAT_SYMBOL = "_ZNK8pybind116detail25error_fetch_and_normalize22format_value_and_traceB5cxx11Ev"
ERROR_STRING_SYMBOL = "_ZN8pybind116detail12error_stringB5cxx11Ev"
TEXT_BUDGET = 12_000_000  # bytes of .text over all libraries of the package


def _cache_value(key):
    cache = PKG_DIR.parent / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith(key + ":"):
                return line.split("=", 1)[1]
    return None


def _compiler():
    return _cache_value("CMAKE_CXX_COMPILER") or shutil.which("c++") or shutil.which("g++")


def _pybind11_include():
    return _cache_value("ZEQKIT_PYBIND11_INCLUDE") or str(pathlib.Path(sys.executable).resolve().parents[1] / "include")


def _symbols(so):
    """{name: size} of the defined symbols of a library (its symbol table)."""
    out = subprocess.run(["nm", "-S", "--defined-only", str(so)], capture_output=True, text=True,
                         check=True, timeout=60).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            syms[parts[3]] = int(parts[1], 16)
    return syms


def _text_size(so):
    out = subprocess.run(["size", "-A", str(so)], capture_output=True, text=True, check=True, timeout=60).stdout
    return sum(int(p[1]) for p in (ln.split() for ln in out.splitlines()) if len(p) >= 2 and p[0] == ".text")


LIBRARIES = sorted(PKG_DIR.rglob("*.so"))


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
@pytest.mark.parametrize("so", LIBRARIES, ids=lambda p: str(p.relative_to(PKG_DIR)))
def test_each_module_holds_the_compact_error_text(so):
    syms = _symbols(so)
    if "_ZN8pybind116detail25error_fetch_and_normalizeC2EPKc" not in syms:
        pytest.skip("the module fetches no interpreter error through the binding library")
    # The library's own definition is about 13 KB; ours forwards in a few bytes.
    assert FORMAT_SYMBOL in syms
    assert syms[FORMAT_SYMBOL] <= 128, f"{so.name}: the binding library's own formatting ({syms[FORMAT_SYMBOL]} bytes)"
    assert syms.get(ERROR_STRING_SYMBOL, 0) <= 1024, f"{so.name}: the binding library's own error_string"


@pytest.mark.skipif(shutil.which("size") is None, reason="size not installed")
def test_code_text_of_all_libraries_within_budget():
    total = sum(_text_size(so) for so in LIBRARIES)
    assert LIBRARIES
    assert total <= TEXT_BUDGET, f"code text of the {len(LIBRARIES)} libraries: {total} bytes"


@pytest.fixture(scope="module")
def probes(tmp_path_factory):
    cxx = _compiler()
    if not cxx:
        pytest.skip("no C++ compiler")
    out = tmp_path_factory.mktemp("probes")
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    base = [cxx, "-std=c++20", "-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-ffunction-sections",
            "-Wl,--gc-sections", "-DPYBIND11_SIMPLE_GIL_MANAGEMENT", f"-I{ROOT / 'include'}",
            f"-I{_pybind11_include()}", f"-I{sysconfig.get_paths()['include']}"]
    builds = {
        "probe_stock": [str(ROOT / "tests" / "errortext_probe.cpp")],
        "probe_ours": [str(ROOT / "tests" / "errortext_probe.cpp"), str(ROOT / "src" / "support" / "errortext.cpp")],
    }
    procs = {name: subprocess.Popen(base + [f"-DPROBE_NAME={name}", *srcs, "-o", str(out / (name + suffix))],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
             for name, srcs in builds.items()}
    for name, p in procs.items():
        try:
            text, _ = p.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate(timeout=30)
            raise AssertionError(f"building {name} took longer than 240 s") from None
        assert p.returncode == 0, text[-4000:]
    syms = _symbols(out / ("probe_ours" + suffix))
    assert syms[FORMAT_SYMBOL] <= 128, "the compact definition did not replace the library's in the probe"
    assert _symbols(out / ("probe_stock" + suffix))[FORMAT_SYMBOL] > 4096
    return out


# name -> Python source of the argument given to the probe (a callable that
# raises, or an exception object raised without a traceback).
CASES = {
    "plain": "def f():\n    raise ValueError('plain text')\narg = f",
    "nested frames": "def a():\n    raise KeyError('k')\ndef b():\n    a()\ndef c():\n    b()\narg = c",
    "empty message": "def f():\n    raise RuntimeError()\narg = f",
    "non-ascii and surrogate": "def f():\n    raise ValueError('caf\\u00e9 \\u20ac \\udcff end')\narg = f",
    "str raises": ("class E(Exception):\n    def __str__(self):\n        raise TypeError('no str')\n"
                   "def f():\n    raise E()\narg = f"),
    "str raises, its str raises": ("class D(Exception):\n    def __str__(self):\n        raise ValueError('deep')\n"
                                   "class E(Exception):\n    def __str__(self):\n        raise D()\n"
                                   "def f():\n    raise E()\narg = f"),
    "str not a str": ("class E(Exception):\n    def __str__(self):\n        return 5\n"
                      "def f():\n    raise E()\narg = f"),
    "notes": ("def f():\n    e = OSError(2, 'gone')\n    e.add_note('first')\n    e.add_note('second \\udc80')\n"
              "    raise e\narg = f"),
    "notes not a list": "def f():\n    e = ValueError('v')\n    e.__notes__ = ('a',)\n    raise e\narg = f",
    "note not a str": "def f():\n    e = ValueError('v')\n    e.__notes__ = ['ok', 7]\n    raise e\narg = f",
    "no traceback": "arg = ValueError('set from C')",
    "no traceback, str raises": ("class E(Exception):\n    def __str__(self):\n        raise TypeError('no str')\n"
                                 "arg = E()"),
    "raised in C": "import functools\narg = functools.partial(int, 'not a number')",
    "file name not ascii": ("ns = {}\nexec(compile('def g():\\n    raise LookupError(\"x\")\\n', 'f\\u00efle.py', 'exec'), ns)\n"
                            "arg = ns['g']"),
    "subclass with args": ("class Mine(ArithmeticError):\n    pass\ndef f():\n    raise Mine(1, 'two', 3.0)\narg = f"),
}


def test_error_text_is_the_binding_library_s(probes):
    code = ("import json, sys\nsys.path.insert(0, %r)\nimport probe_stock, probe_ours\nres = {}\n"
            "cases = json.loads(%r)\n"
            "for name, src in cases.items():\n"
            "    row = {}\n"
            "    for fn in ('what', 'error_string'):\n"
            "        for mod in (probe_stock, probe_ours):\n"
            "            ns = {}\n"
            "            exec(src, ns)\n"
            "            row[fn + ' ' + mod.__name__] = getattr(mod, fn)(ns['arg']).decode('utf-8', 'surrogateescape')\n"
            "    res[name] = row\n"
            "print(json.dumps(res))\n"
            "assert not sys._is_gil_enabled()\n") % (str(probes), json.dumps(CASES))
    p = run_py(code, timeout=120)
    assert p.returncode == 0, p.stderr[-4000:]
    res = json.loads(p.stdout)
    assert set(res) == set(CASES)
    for name, row in res.items():
        for fn in ("what", "error_string"):
            assert row[fn + " probe_ours"] == row[fn + " probe_stock"], (name, fn, row)
    # What the texts hold, so that equal texts cannot both be empty or wrong.
    w = {name: row["what probe_ours"] for name, row in res.items()}
    assert w["plain"].startswith("ValueError: plain text\n\nAt:\n  ")
    assert w["nested frames"].count("): ") == 4 and "): a\n" in w["nested frames"]
    assert w["empty message"].startswith("RuntimeError: <EMPTY MESSAGE>")
    assert "caf\u00e9 \u20ac \\udcff end" in w["non-ascii and surrogate"]
    assert w["str raises"].startswith("E: <MESSAGE UNAVAILABLE DUE TO ANOTHER EXCEPTION>\n\nAt:\n")
    assert w["str raises"].endswith("\nMESSAGE UNAVAILABLE DUE TO EXCEPTION: TypeError: no str\n\nAt:\n"
                                    + w["str raises"].split("\nMESSAGE UNAVAILABLE DUE TO EXCEPTION: TypeError: no str\n\nAt:\n")[1])
    assert "MESSAGE UNAVAILABLE DUE TO EXCEPTION: D: <MESSAGE UNAVAILABLE" in w["str raises, its str raises"]
    assert "EXCEPTION: ValueError: deep" in w["str raises, its str raises"]
    assert w["notes"].startswith("FileNotFoundError[WITH __notes__]: [Errno 2] gone\n__notes__ (len=2):\nfirst\nsecond \\udc80\n\nAt:")
    assert "\nFAILURE obtaining len(__notes__): SystemError: " in w["notes not a list"]
    assert "\nok\nFAILURE obtaining __notes__[1]: TypeError: " in w["note not a str"]
    assert w["no traceback"] == "ValueError: set from C"
    assert w["no traceback, str raises"] == ("E: <MESSAGE UNAVAILABLE DUE TO ANOTHER EXCEPTION>\n\n"
                                             "MESSAGE UNAVAILABLE DUE TO EXCEPTION: TypeError: no str\n\nAt:\n"
                                             + w["no traceback, str raises"].split("\n\nAt:\n", 1)[1])
    assert w["raised in C"] == "ValueError: invalid literal for int() with base 10: 'not a number'"
    assert "  f\u00efle.py(2): g\n" in w["file name not ascii"]
    assert w["subclass with args"].startswith("Mine: (1, 'two', 3.0)\n\nAt:\n")
    assert res["plain"]["error_string probe_ours"] == w["plain"]
