"""Short import names of the package's modules: the package's own imports by
short name of a module not entered under it yet go by the full name and then
enter the module under the short name too, without going through the alias
finder and loader; a program's import by either name, first or later, from
any thread, gives the one module object."""
import pathlib
import subprocess

import pytest

from conftest import PKG_DIR, SHORT_ROOTS, built_modules, run_py, short_name

IMPORT_ALL = "".join(f"import {n}\n" for n in built_modules())

# Counts the alias loader's loads (an import by short name of a module not
# entered under it yet).
COUNT_ALIAS_LOADS = """import sys, zeqkitrte
aliasLoads = []
_create = zeqkitrte._AliasLoader.create_module
def _counted(self, spec):
    aliasLoads.append(spec.name)
    return _create(self, spec)
zeqkitrte._AliasLoader.create_module = _counted
"""

CHECK_BOTH_NAMES = f"""
roots = {SHORT_ROOTS!r}
pairs = 0
for full, m in list(sys.modules.items()):
    for root, short in roots.items():
        if full == root or full.startswith(root + "."):
            alias = short + full[len(root):]
            if alias in sys.modules:
                assert sys.modules[alias] is m, (full, alias)
                pairs += 1
for name, m in list(sys.modules.items()):
    for root, short in roots.items():
        if name.startswith(short + "."):
            assert sys.modules[root + name[len(short):]] is m, name
assert pairs > 100, pairs
"""


def test_loading_every_module_by_its_full_name_takes_no_alias_load():
    # (the roots themselves, four packages, may come through it)
    r = run_py(COUNT_ALIAS_LOADS + IMPORT_ALL + CHECK_BOTH_NAMES
               + f"print(sorted(set(aliasLoads) - set({sorted(SHORT_ROOTS.values())!r})))\n", timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[]", r.stdout


# (module, how the program imports it first, then second)
CASES = [
    ("zeqkitrte._vexa._rfw.fwtdb.coretdbengine", "short", "full"),
    ("zeqkitrte._vexa._rfw.fwtdb.coretdbengine", "full", "short"),
    ("zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes", "short", "full"),
    ("zeqkitrte._vexag._rfwg.apigate", "short", "full"),
    ("zeqkitrte._vexapia._rfwpia.rlogport", "full", "short"),
    ("zeqkitrte._vexa._rfw.fwssys.fwcore.types", "short", "full"),  # a package
]


@pytest.mark.parametrize("full,first,second", CASES)
def test_a_program_import_by_either_name_gives_the_one_module(full, first, second):
    short = short_name(full)
    names = {"short": short, "full": full}
    code = COUNT_ALIAS_LOADS + f"""
import importlib
a = importlib.import_module({names[first]!r})
b = importlib.import_module({names[second]!r})
assert a is b is sys.modules[{full!r}] is sys.modules[{short!r}], (a, b)
assert a.__name__ == {full!r}, a.__name__
print(sorted(set(aliasLoads) & {{{short!r}}}))
"""
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    # a program's import by the short name of a module not entered under it
    # goes through the alias loader, as before
    assert r.stdout.strip() == f"[{short!r}]"


@pytest.mark.parametrize("full,attr", [
    ("zeqkitrte._vexa._rfw.fwtdb.coretdbengine", "_CoreTDbEngine"),
    ("zeqkitrte._vexa._rfw.fwssys.fwerrh.logs.zeqexception", "_ZeqException"),
])
def test_threads_importing_both_names_at_once_get_the_module_loaded_completely(full, attr):
    short = short_name(full)
    code = f"""
import importlib, sys, threading
import zeqkitrte
go = threading.Barrier(8)
got = []
def load(name):
    go.wait(timeout=30)
    m = importlib.import_module(name)
    got.append((m, hasattr(m, {attr!r})))
ts = [threading.Thread(target=load, args=({short!r} if i % 2 else {full!r},)) for i in range(8)]
for t in ts: t.start()
for t in ts: t.join(timeout=60)
assert not any(t.is_alive() for t in ts)
assert len(got) == 8 and len({{id(m) for m, _ in got}}) == 1 and all(h for _, h in got), got
assert sys.modules[{short!r}] is sys.modules[{full!r}] is got[0][0]
print("ok")
"""
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_a_module_whose_load_fails_is_entered_under_neither_name(tmp_path):
    # a package initialiser of the package that raises: neither name stays
    code = COUNT_ALIAS_LOADS + """
import importlib, pathlib, zeqkitrte._vexa._rfw as pkg
d = pathlib.Path(%r) / "broken"
d.mkdir()
(d / "__init__.py").write_text("raise RuntimeError('broken on purpose')\\n")
pkg.__path__.append(%r)
for name in ("_rfw.broken", "zeqkitrte._vexa._rfw.broken"):
    try:
        importlib.import_module(name)
    except RuntimeError as e:
        assert "broken on purpose" in str(e), e
    else:
        raise AssertionError("the broken module loaded")
    assert "_rfw.broken" not in sys.modules and "zeqkitrte._vexa._rfw.broken" not in sys.modules
print("ok")
""" % (str(tmp_path), str(tmp_path))
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# What a program loads first: its whole run (the framework started with one
# task, then stopped) or one module of the package that imports others.
PARENT_CASES = [
    ("plain_run", "import sys; sys.path.insert(0, %r); import idlefw; idlefw.idle_with_one_task(lambda: None)"),
    ("one_module", "import zeqkitrte._vexa._rfw.fwssys.fwcore.base.coreargparser"),
    ("api", "import zeqkitrte.api as zk; zk.StartZeqFW(); zk.StopZeqFW(); zk.JoinZeqFW()"),
]


@pytest.mark.parametrize("label,load", PARENT_CASES, ids=[c[0] for c in PARENT_CASES])
def test_every_short_name_entered_has_its_packages_entered_under_short_names_too(label, load):
    # as the import system enters every package of a module before the module
    import pathlib
    bench = str(pathlib.Path(__file__).resolve().parent.parent / "bench")
    code = (load % bench if "%r" in load else load) + f"""
import sys
roots = {sorted(SHORT_ROOTS.values())!r}
short = [n for n in list(sys.modules) if n.split(".", 1)[0] in roots]
missing = sorted({{n.rpartition(".")[0] for n in short if "." in n}} - set(sys.modules))
print(len(short) > 0, missing)
"""
    r = run_py(code, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1] == "True []", r.stdout


def test_the_native_table_of_short_roots_is_the_package_s_own():
    # the short roots that the libraries' imports by C string know are those
    # of the package initialiser's alias table, each with its dot
    import ast
    import pathlib
    import re
    src = pathlib.Path(__file__).resolve().parents[1] / "src"
    init = ast.parse((src / "zeqkitrte" / "__init__.py").read_text())
    aliases = next(ast.literal_eval(n.value) for n in init.body if isinstance(n, ast.Assign)
                   and any(isinstance(t, ast.Name) and t.id == "_ALIASES" for t in n.targets))
    # (the table's rows are made by the build from the alias table)
    table = (src / "support" / "attrnames.cpp").read_text()
    body = re.search(r"kRoots\[\]\[2\] = \{(.*?)\n\};", table, re.S).group(1)
    assert body.strip() == "#include <zeqkit/shortroots.hpp>", body
    rows = PKG_DIR.parent / "generated" / "zeqkit" / "shortroots.hpp"
    if not rows.is_file():
        pytest.skip("no build tree beside the package")
    body = "\n".join(ln for ln in rows.read_text().splitlines() if not ln.startswith("//"))
    roots = re.findall(r'\{"([^"]*)", "([^"]*)"\}', body)
    assert len(roots) == len(re.findall(r"\{", body)), body
    assert {s: f for s, f in roots} == {s + ".": f + "." for s, f in aliases.items()}
    assert aliases == {short: full for full, short in SHORT_ROOTS.items()}


# A program's hook that is to see the short names the package's own modules
# import by, installed after the package, before a module of it that imports
# others loads: (hook, how many short names it sees at least; a finder is
# asked for each package of a name as well)
HOOK = """import sys, builtins, zeqkitrte
seen = []
"""
# (records in seen each name builtins.__import__ is called for)
SPY_IMPORT = """
real = builtins.__import__
def spy(name, *a, **k):
    seen.append(name)
    return real(name, *a, **k)
builtins.__import__ = spy
"""
HOOKS = {
    "a finder ahead of the package's": (HOOK + """
class Spy:
    @staticmethod
    def find_spec(name, path=None, target=None):
        seen.append(name)
        return None
sys.meta_path.insert(0, Spy)
""", 3),
    "a finder instance ahead of the package's": (HOOK + """
class Spy:
    def find_spec(self, name, path=None, target=None):
        seen.append(name)
        return None
sys.meta_path.insert(0, Spy())
""", 3),
    "a replaced __import__": (HOOK + SPY_IMPORT, 1),
}


@pytest.mark.parametrize("name", list(HOOKS))
def test_a_program_s_import_hook_sees_the_short_names_the_package_imports_by(name):
    hook, least = HOOKS[name]
    code = hook + """
import zeqkitrte._vexa._rfw.fwssys.fwcore.base.coreargparser as m
assert sys.modules[m.__name__] is m
short = sorted({n for n in seen if n.startswith("_rfw.")})
print(len(short), short[:3])
"""
    r = run_py(code, timeout=120)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout.split()[0]) >= least, r.stdout


# The build's reading of the alias table (cmake/aliases.cmake): a table's
# body and the rows it gives, or what the failed configure says.
ALIAS_ROWS = """include("{root}/cmake/aliases.cmake")
zeqkit_alias_rows("${{INIT}}" rows)
file(WRITE "${{OUT}}" "${{rows}}")
"""
ALIAS_CASES = [
    pytest.param('    "_a": "p.a",\n    "_b": "p.q.b",\n', [("_a", "p.a"), ("_b", "p.q.b")], id="entries"),
    pytest.param('    # closed by the line "}" below\n    "_a": "p.a",\n    "_b": "p.b",\n',
                 [("_a", "p.a"), ("_b", "p.b")], id="a brace in a comment"),
    pytest.param('    "_a": "p.a",  # note: short; [x]\n    # "_c": "p.c",\n    "_b": "p.b",\n',
                 [("_a", "p.a"), ("_b", "p.b")], id="colons, separators and an entry in comments"),
    pytest.param('    "_a": "p.a", "_b": "p.b"\n', [("_a", "p.a"), ("_b", "p.b")], id="two on a line"),
    pytest.param("    \"_a\": 'p.a',\n", "is no entry", id="an entry in another form"),
    pytest.param('    "_a": "p.a",\n    _b: "p.b",\n', "is no entry", id="a name for a key"),
    pytest.param("    # none\n", "no entry", id="empty"),
]


@pytest.mark.parametrize("body, expected", ALIAS_CASES)
def test_the_build_reads_every_entry_of_the_alias_table(tmp_path, body, expected):
    root = pathlib.Path(__file__).resolve().parents[1]
    init = tmp_path / "__init__.py"
    init.write_text("import sys\n\n_ALIASES = {\n" + body + "}\n_PREFIX = {}\n")
    script = tmp_path / "rows.cmake"
    script.write_text(ALIAS_ROWS.format(root=root))
    out = tmp_path / "rows.txt"
    run = subprocess.run(["cmake", f"-DINIT={init}", f"-DOUT={out}", "-P", str(script)],
                         capture_output=True, text=True, timeout=60)
    if isinstance(expected, str):
        assert run.returncode != 0 and expected in run.stderr, run.stderr
    else:
        assert run.returncode == 0, run.stderr
        assert out.read_text() == "".join(f'    {{"{s}.", "{f}."}},\n' for s, f in expected)


# A library's import by C string of a module that sys.modules holds already:
# faultlog's late name "traceback" is such an import, made on its first read.
# (what the program does before that read, what the read then shows)
LATE_TRACEBACK = """import builtins, sys
import zeqkitrte._vexa._rfw.fwssys.fwerrh.logs.faultlog as faultlog
assert "traceback" not in sys.modules
"""
ENTERED_CASES = {
    "the module entered": ("import traceback\n", "got is sys.modules['traceback'] and hasattr(got, 'format_exc')"),
    "None entered in its place": ("sys.modules['traceback'] = None\n",
                                  "isinstance(got, ModuleNotFoundError) and 'halted' in str(got)"),
    "a program's object entered in its place": ("sys.modules['traceback'] = stand = object()\n", "got is stand"),
    "a replaced __import__": ("import traceback\nseen = []\n" + SPY_IMPORT,
                              "got is traceback and seen == ['traceback']"),
}


@pytest.mark.parametrize("case", list(ENTERED_CASES))
def test_an_import_by_c_string_of_an_entered_module_answers_what_the_import_system_would(case):
    before, check = ENTERED_CASES[case]
    code = LATE_TRACEBACK + before + f"""
try:
    got = faultlog.traceback
except ImportError as e:
    got = e
print({check})
"""
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True", r.stdout


# One thread imports a module and is held while the module runs (entered in
# sys.modules, not initialised yet); another thread's import by C string of
# that module must wait for the module to be complete, as the import system's
# own import of it waits, not answer the module half made.
HALF_MADE = LATE_TRACEBACK + """import importlib.machinery as M, threading, time
entered, release = threading.Event(), threading.Event()
class Held:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != "traceback":
            return None
        spec = M.PathFinder.find_spec(name, path)
        run = spec.loader.exec_module
        def held(module):
            entered.set()
            release.wait(30)
            run(module)
        spec.loader.exec_module = held
        return spec
sys.meta_path.insert(0, Held)
got = {}
def importer():
    import traceback
def reader():
    try:
        got["module"] = faultlog.traceback
    except BaseException as e:
        got["error"] = e
a = threading.Thread(target=importer)
a.start()
assert entered.wait(30)
b = threading.Thread(target=reader)
b.start()
waiting, deadline = False, time.monotonic() + 30
while not waiting and b.is_alive() and time.monotonic() < deadline:
    f = sys._current_frames().get(b.ident)
    while f is not None and f.f_code.co_name != "_lock_unlock_module":
        f = f.f_back
    waiting = f is not None
    time.sleep(0.002)
early = dict(got)
release.set()
a.join(30)
b.join(30)
assert not a.is_alive() and not b.is_alive()
m = got.get("module")
print(waiting, early, m is sys.modules["traceback"] and hasattr(m, "format_exc"))
"""


def test_an_import_by_c_string_waits_for_a_module_another_thread_still_initialises():
    r = run_py(HALF_MADE)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True {} True", r.stdout


# The module's own code puts another object in its place in sys.modules while
# another thread's import by C string waits for it: that thread gets the object
# sys.modules holds once the wait ends, as the import system's way gives.
REPLACED_WHILE_WAITING = HALF_MADE.replace("""            run(module)
""", """            run(module)
            sys.modules["traceback"] = stand
""").replace("got = {}\n", "got = {}\nstand = type(sys)('stand')\nstand.format_exc = None\n").replace(
    """m is sys.modules["traceback"] and hasattr(m, "format_exc")""", """m is stand""")


def test_an_import_by_c_string_answers_what_the_module_left_in_its_place():
    assert REPLACED_WHILE_WAITING != HALF_MADE
    r = run_py(REPLACED_WHILE_WAITING)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True {} True", r.stdout
