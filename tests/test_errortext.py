"""The text of a fetched interpreter error (what() of the binding library's
error_already_set and its internal error_string()) comes from one compact
definition linked into every module (src/support/errortext.cpp) instead of
the library's inline copy in each (tests/test_footprint.py checks the built
modules). The text is unchanged: a probe module built with the library's own
formatting and one built with ours give the same bytes for every kind of
error."""
import json
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

from conftest import PKG_DIR, run_py
from test_footprint import FORMAT_SYMBOL, cache_value, symbols

ROOT = pathlib.Path(__file__).resolve().parents[1]


def _compiler():
    return cache_value("CMAKE_CXX_COMPILER") or shutil.which("c++") or shutil.which("g++")


def _pybind11_include():
    return cache_value("ZEQKIT_PYBIND11_INCLUDE") or str(pathlib.Path(sys.executable).resolve().parents[1] / "include")


def _probe_command(cxx, *flags):
    """The compile line of a probe module built against the support headers
    (sources and output to be appended)."""
    return [cxx, "-std=c++20", *flags, "-fPIC", "-shared", "-fvisibility=hidden", "-DPYBIND11_SIMPLE_GIL_MANAGEMENT",
            f"-I{ROOT / 'include'}", f"-I{_pybind11_include()}", f"-I{sysconfig.get_paths()['include']}"]


def build_probe(tmp_path_factory, name, *flags):
    """Builds the probe module tests/<name>.cpp (skips without a compiler);
    the directory that holds it."""
    cxx = _compiler()
    if not cxx:
        pytest.skip("no C++ compiler")
    out = tmp_path_factory.mktemp(name)
    target = out / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = _probe_command(cxx, *flags) + [str(ROOT / "tests" / (name + ".cpp")), "-o", str(target)]
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
    except subprocess.TimeoutExpired:
        raise AssertionError("building the probe took longer than 240 s") from None
    assert p.returncode == 0, p.stdout[-4000:]
    return out


def build_named_probes(base, out, builds):
    """Builds {module name: sources} at once into out with the compile line
    base, each with PROBE_NAME set to its module name."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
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


@pytest.fixture(scope="module")
def probes(tmp_path_factory):
    cxx = _compiler()
    if not cxx:
        pytest.skip("no C++ compiler")
    out = tmp_path_factory.mktemp("probes")
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    base = _probe_command(cxx, "-O2", "-ffunction-sections", "-Wl,--gc-sections")
    builds = {
        "probe_stock": [str(ROOT / "tests" / "errortext_probe.cpp")],
        "probe_ours": [str(ROOT / "tests" / "errortext_probe.cpp"), str(ROOT / "src" / "support" / "errortext.cpp")],
    }
    build_named_probes(base, out, builds)
    syms = symbols(out / ("probe_ours" + suffix))
    assert syms[FORMAT_SYMBOL] <= 128, "the compact definition did not replace the library's in the probe"
    assert symbols(out / ("probe_stock" + suffix))[FORMAT_SYMBOL] > 4096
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
