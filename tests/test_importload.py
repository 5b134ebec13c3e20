"""What loading the package imports: standard modules that only some later
call needs are imported by the first call that needs them, once, and not
while the package loads."""
import ast
import os
import pathlib
import shutil

import pytest

from conftest import PKG_DIR, built_modules, run_py

# imported by the first call that needs them: platform (the system
# information queries of commontypes), string (the alias-name check of
# tasktools), ipaddress (the address check of a TCP host socket), re (the
# platform tests of commontypes), argparse and gettext (the first read of
# coreargparser's parser class)
CALL_TIME = ("platform", "string", "ipaddress", "re", "argparse", "gettext")

IMPORT_ALL = "import sys\n" + "".join(f"import {n}\n" for n in built_modules())


# Records who imports one of CALL_TIME first (the interpreter's logging
# package imports string itself; no module of the package loads logging).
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
               + "print(sorted(m for m in CALL_TIME if m in sys.modules))\n"
               + "print(importers)\n", timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["[]", "[]"]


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


def test_tcp_endpoint_module_gives_the_address_class_on_first_read():
    code = IMPORT_ALL + r"""
from _rfw.fwssys.fwcore.ipc.ipcp import tcpendpoint as te
assert "ipaddress" not in sys.modules
cls = te.IPv4Address
import ipaddress
assert cls is ipaddress.IPv4Address and te.IPv4Address is cls
try:
    te.NoSuchName
except AttributeError as e:
    assert "NoSuchName" in str(e), e
else:
    raise AssertionError("an unknown module attribute was answered")
print("ok")
"""
    r = run_py(code, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["ok"]


# The platform tests answer as the regular expression of their name would
# (case ignored, a closing newline let through): a plain name without re, a
# name that is an expression through re on its first use; the first read of
# the parser class (eight threads at once) builds it once, on argparse's
# parser, and the module lists it before that read.
FIRST_USES = {
    "platform test": r"""
from _rfw.fwssys.fwcore.types.commontypes import _SystemInfo as SI
import os
assert "re" not in sys.modules
got = [SI._IsPlatformLinux(), SI._IsPlatformWindows(), SI._IsPlatformMacOS()]
system = os.uname().sysname
PLAIN = [system, system.upper(), system.lower(), system[:-1], system + "x", "Windows", "Darwin", "", "x" + system]
plain = [SI._SystemInfo__IsPlatform(n) for n in PLAIN]
assert "re" not in sys.modules
EXPRESSIONS = [system[0] + "." + system[2:], system[:2] + "[a-z]*", "(?-i:" + system.upper() + ")", ".*", "a|" + system]
expressions = [SI._SystemInfo__IsPlatform(n) for n in EXPRESSIONS]
assert "re" in sys.modules
import platform, re
assert got == [platform.system() == n for n in ("Linux", "Windows", "Darwin")], got
def ref(n, s=system):
    return re.compile("^{}$".format(n), re.IGNORECASE).match(s) is not None
assert plain == [ref(n) for n in PLAIN] and plain[:3] == [True] * 3 and not any(plain[3:]), plain
assert expressions == [ref(n) for n in EXPRESSIONS] == [True, True, False, True, True], expressions
print("ok")
""",
    "alias name check": r"""
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools as TT
NAMES = ["ok", "not ok", "tab\there", "cr\rx", "vt\x0bx", "ff\x0cx", "a_b", "", "nbsp\xa0x", "\u2003em"]
got = [TT.IsValidAliasName(n) for n in NAMES]
assert "string" not in sys.modules and "re" not in sys.modules
import string
assert got == [n != "" and n.isprintable() and not any(c in n for c in string.whitespace) for n in NAMES], got
string.whitespace += "_"
assert TT.IsValidAliasName("a_b") is False and TT.IsValidAliasName("ab") is True
print("ok")
""",
    "parser class": r"""
from _rfw.fwssys.fwcore.base import coreargparser as cap
assert "argparse" not in sys.modules and "gettext" not in sys.modules
assert "_CoreArgParser" in dir(cap) and "_CoreArgParser" not in vars(cap)
got = read_at_once(cap, "_CoreArgParser")
import argparse
cls = got[0]
assert len(got) == 8 and all(c is cls for c in got), got
assert cap._CoreArgParser is cls and vars(cap)["_CoreArgParser"] is cls
assert issubclass(cls, argparse.ArgumentParser) and cls.__module__ == cap.__name__
p = cls("prog")
p.AddArgument("--level", choices=["a", "b"])
assert p.Parse(["--level", "a"]).level == "a" and p.isErrorFree
p.Parse(["--level", "c"])
assert not p.isErrorFree and "invalid choice" in p.errorMessage
print("ok")
""",
}


@pytest.mark.parametrize("case", sorted(FIRST_USES))
def test_first_use_imports_what_the_load_left_out(case):
    code = "import sys\n" + READ_AT_ONCE + FIRST_USES[case]
    r = run_py(code, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["ok"]


# The start options of a start without option words are their defaults,
# had without the argument parser; the parser (argparse, gettext) is built
# once by the first request that needs it: a read of the shared parser or
# its usage text (eight threads at once), a start with option words, a
# start with a refused word (reported with the parser's usage); a parser
# class that the program put into the parser's module parses every start,
# words or none.
START_OPTIONS = r"""
import sys
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl as O
from _rfw.fwssys.fwcore.base import coreargparser as cap
PARSER = "_SvcOptionsImpl__PARSER"
NOT_BUILT = ("argparse", "gettext", "locale")
calls = []
if CASE == "parser class replaced":
    real = cap._CoreArgParser
    class Mine(real):
        def Parse(self, args_=None, namespace_=None):
            calls.append(list(args_))
            return super().Parse(args_, namespace_)
    cap._CoreArgParser = Mine
ok = zk.StartZeqFW(WORDS)
print(ok, sorted(m for m in NOT_BUILT if m in sys.modules), file=sys.stderr)
if CASE == "parser read":
    assert ok and not any(m in sys.modules for m in NOT_BUILT)
    got = read_at_once(O, PARSER)
    p = got[0]
    assert len(got) == 8 and all(g is p for g in got) and getattr(O, PARSER) is p, got
    assert type(p) is cap._CoreArgParser and p.isErrorFree and "argparse" in sys.modules
    usage = O._GetUsage()
    assert usage == p.GetUsage() and usage.startswith("usage: zeqkitrte") and "--fw-log-level" in usage, usage
    assert O._SvcOptionsImpl__USAGE is usage and O._SvcOptionsImpl__PARSER is p
    assert p.Parse(["--log-level", "debug"]).log_level == "debug"
elif CASE == "options given":
    assert ok and "argparse" in sys.modules and type(getattr(O, PARSER)) is cap._CoreArgParser
elif CASE == "option refused":
    assert ok is False and type(getattr(O, PARSER)) is cap._CoreArgParser
elif CASE == "parser class replaced":
    assert ok and len(calls) >= 2 and all(c == [] for c in calls) and type(getattr(O, PARSER)) is Mine, calls
if ok:
    zk.StopZeqFW()
    assert zk.JoinZeqFW() and zk.IsLcFailureFree()
print("done")
"""


@pytest.mark.parametrize("case, words", [
    ("parser read", None),
    ("options given", "--fw-log-level warning --disable-log-timestamp"),
    ("option refused", "--fw-log-level bogus"),
    ("parser class replaced", None),
])
def test_start_options_build_their_parser_on_first_use(case, words):
    r = run_py(f"CASE = {case!r}\nWORDS = {words!r}\n" + READ_AT_ONCE + START_OPTIONS, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.split()[-1:] == ["done"], r.stdout + r.stderr
    if case == "option refused":
        assert "invalid choice: 'bogus'" in r.stdout + r.stderr and "usage: zeqkitrte" in r.stdout + r.stderr


# Importing the API alone starts no thread and takes no threading module:
# the package's own locks (its loaders' collector pause, its alias finder's
# install) are the interpreter's basic locks; a later first use of threads
# loads threading as usual.
API_ALONE = r"""
import sys
import zeqkitrte.api as zk
print(sorted(m for m in ("threading", "warnings", "_weakrefset") if m in sys.modules))
import _rfw.fwssys.fwcore.types.commontypes as ct
import threading
assert ct.__name__ == "zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes" and threading.active_count() == 1
print("ok")
"""


def test_importing_the_api_alone_loads_no_threading():
    r = run_py(API_ALONE, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["[]", "ok"], r.stdout


# Automatic garbage collection while modules of the package load: a gc
# callback records every automatic collection that starts while the body of
# a module of the package runs (beneath the loader's exec_module, in the
# call that the import machinery makes to run the module).
GC_PAUSE = r"""
import gc, importlib, sys, threading
import zeqkitrte
during = []
def watch(phase, info):
    if phase != "start":
        return
    f, running = sys._getframe(1), False
    while f is not None:
        if f.f_code.co_name == "_call_with_frames_removed":
            running = True
        elif running and f.f_code.co_name == "exec_module":
            name = getattr(f.f_locals.get("module"), "__name__", "")
            if name.startswith("zeqkitrte."):
                during.append(name)
                return
        f = f.f_back
gc.callbacks.append(watch)
gc.set_threshold(50)
NAMES = [n for n in NAMES if n not in ("zeqkitrte._vexa._rfw.fwssys.fwcore.base.coreargparser",)]

# a program that has automatic collection off finds it off
gc.disable()
for n in NAMES[:5]:
    importlib.import_module(n)
assert not gc.isenabled()

# a load that fails leaves it on
gc.enable()
CTS = ("_rfw.fwssys.fwcore.types.commontypes", "zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes")
kept = {CT: sys.modules.get(CT) for CT in CTS}
for CT in CTS:
    sys.modules[CT] = None
try:
    import _rfw.fwssys.fwcore.base.coreargparser
except ImportError:
    pass
else:
    raise AssertionError("loaded without commontypes")
finally:
    for CT in CTS:
        if kept[CT] is None:
            del sys.modules[CT]
        else:
            sys.modules[CT] = kept[CT]
assert gc.isenabled()

# loads on one thread, then on several at once: none is interrupted by an
# automatic collection, and collection is on afterwards
half = len(NAMES) // 2
for n in NAMES[5:half]:
    importlib.import_module(n)
assert gc.isenabled()
rest = NAMES[half:]
failed, go = [], threading.Barrier(4)
def load(part):
    try:
        go.wait(timeout=30)
        for n in part:
            importlib.import_module(n)
    except BaseException as e:
        failed.append(repr(e))
ts = [threading.Thread(target=load, args=(rest[i::4],)) for i in range(4)]
for t in ts: t.start()
for t in ts: t.join(timeout=120)
assert not failed and not any(t.is_alive() for t in ts), failed
assert gc.isenabled() and during == [], during
print(len(NAMES))
"""


def test_no_automatic_collection_while_modules_of_the_package_load():
    names = built_modules()
    r = run_py(f"NAMES = {names!r}\n" + GC_PAUSE, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(len(names) - 1)]


def _packages():
    """Full names of the package directories below zeqkitrte whose
    initialiser is a source file."""
    root = pathlib.Path(PKG_DIR)
    return sorted(".".join(p.parent.relative_to(root).parts) for p in root.joinpath("zeqkitrte").rglob("__init__.py")
                  if p.parent != root / "zeqkitrte")


def test_package_initialisers_load_as_the_path_finder_gives_them():
    packages = _packages()
    assert len(packages) > 10, packages
    code = f"PACKAGES = {packages!r}\n" + r"""
import importlib, importlib.machinery as M, sys
opened = []
sys.addaudithook(lambda ev, args: ev == "open" and str(args[0]).endswith("__init__.py")
                 and opened.append(str(args[0])))
import zeqkitrte
for full in PACKAGES:
    m = importlib.import_module(full)
    ref = M.PathFinder.find_spec(full, sys.modules[full.rpartition(".")[0]].__path__)
    s = m.__spec__
    assert (s.name, s.origin, s.cached, s.submodule_search_locations, s.parent, s.has_location) == \
        (ref.name, ref.origin, ref.cached, ref.submodule_search_locations, ref.parent, ref.has_location), (s, ref)
    assert isinstance(s.loader, M.SourceFileLoader) and m.__loader__ is s.loader, s.loader
    assert m.__file__ == ref.origin and m.__path__ == ref.submodule_search_locations, m
    assert s.loader.get_source(full) == ref.loader.get_source(full)
    with open(ref.origin, "rb") as f:
        assert s.loader.get_data(ref.origin) == f.read()
short = {"zeqkitrte._vexa._rfw": "_rfw", "zeqkitrte._vexaa._rfwa": "_rfwa", "zeqkitrte._vexag._rfwg": "_rfwg",
         "zeqkitrte._vexapia._rfwpia": "_rfwpia"}
for full, s in short.items():
    if full in PACKAGES:
        assert importlib.import_module(s) is sys.modules[full]
origins = {sys.modules[n].__file__ for n in PACKAGES}
assert origins <= set(opened), sorted(origins - set(opened))
print(len(PACKAGES))
"""
    r = run_py(code, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(len(packages))]


# Package initialisers that hold comments only, on a copy of the package
# tree: while such a file is the one the build listed, its package module is
# made without its byte code being read and looks as if the file had run;
# an initialiser changed since the build (its size or its time stamp), or a
# list missing or not readable, takes the normal way and runs the file.
PLAIN_INITS = r"""
import importlib, os, sys
opened = []
sys.addaudithook(lambda ev, args: ev == "open" and "__pycache__" in str(args[0]) and opened.append(str(args[0])))
import zeqkitrte
if NORMAL:
    zeqkitrte._plainInits.clear()
root = zeqkitrte.__path__[0]
out = []
for rel in RELS:
    name = "zeqkitrte." + rel.rpartition("/")[0].replace("/", ".")
    m = importlib.import_module(name)
    s = m.__spec__
    out.append((name, sorted(vars(m)), m.__file__, m.__path__, m.__package__, m.__cached__, m.__doc__,
                m.__loader__ is s.loader, type(s.loader).__name__, s.loader.path, s.origin, s.cached, s.parent,
                s._initializing, m.__builtins__ is vars(__import__("builtins")), getattr(m, "X", None)))
print(repr(out))
from importlib.util import source_from_cache
print(sorted({os.path.relpath(source_from_cache(p), root) for p in opened if p.startswith(root)} - {"__init__.py"}))
"""


def _plainRun(tree, rels, normal=False):
    r = run_py(f"RELS = {rels!r}\nNORMAL = {normal}\n" + PLAIN_INITS, env={"PYTHONPATH": str(tree)}, timeout=120)
    assert r.returncode == 0, r.stderr
    made, opened = r.stdout.strip().splitlines()
    return ast.literal_eval(made), ast.literal_eval(opened)


def _withCode(tree, rel, same_size):
    # code in place of the comment (of the same size, or longer), newer
    path = tree / "zeqkitrte" / rel
    st = path.stat()
    text = "X = 1  #" + "-" * (st.st_size - 9) + "\n" if same_size else "X = 1\n" + path.read_text()
    path.write_text(text)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))


PLAIN_CASES = {
    "as built": lambda tree, rel: None,
    "changed, same size": lambda tree, rel: _withCode(tree, rel, True),
    "changed, longer": lambda tree, rel: _withCode(tree, rel, False),
    "no list": lambda tree, rel: (tree / "zeqkitrte" / "_plaininits.txt").unlink(),
    "a list not readable": lambda tree, rel: (tree / "zeqkitrte" / "_plaininits.txt").write_text("a\tb\n"),
}


@pytest.mark.parametrize("case", list(PLAIN_CASES))
def test_comment_only_initialisers_make_their_package_modules_as_if_run(tmp_path, case):
    listed = (PKG_DIR / "zeqkitrte" / "_plaininits.txt").read_text().splitlines()
    rels = [ln.split("\t")[0] for ln in listed]
    # every initialiser below zeqkitrte that holds comments only is listed
    plain = sorted(str(p.relative_to(PKG_DIR / "zeqkitrte")) for p in (PKG_DIR / "zeqkitrte").rglob("__init__.py")
                   if p.parent != PKG_DIR / "zeqkitrte"
                   and all(not ln.strip() or ln.lstrip().startswith("#") for ln in p.read_text().splitlines()))
    assert rels == plain and len(rels) > 10, (rels, plain)
    tree = tmp_path / "pkg"
    shutil.copytree(PKG_DIR, tree, symlinks=True)
    changed = "_vexa/_rfw/fwssys/fwctrl/__init__.py"
    assert changed in rels
    ref, refOpened = _plainRun(tree, rels, normal=True)
    PLAIN_CASES[case](tree, changed)
    made, opened = _plainRun(tree, rels)
    assert refOpened == rels, refOpened  # (the byte code of each, read on the normal way)
    if case == "as built":
        assert made == ref and opened == []
    elif case.startswith("changed"):
        i = rels.index(changed)
        assert made[i][-1] == 1 and made[:i] + made[i + 1:] == ref[:i] + ref[i + 1:], made[i]
        assert opened == [changed], opened
    else:
        assert made == ref and opened == refOpened


# The extension modules of the package get the spec the path finder gives
# them (the finder of the package answers them from the listings of the
# package's directories).
MODULE_SPECS = r"""
import importlib, importlib.machinery as M, sys
import zeqkitrte
for full in NAMES:
    m = importlib.import_module(full)
    parent = full.rpartition(".")[0]
    ref = M.PathFinder.find_spec(full, sys.modules[parent].__path__)
    s = m.__spec__
    assert (s.name, s.origin, s.cached, s.submodule_search_locations, s.parent, s.has_location) == \
        (ref.name, ref.origin, ref.cached, ref.submodule_search_locations, ref.parent, ref.has_location), (s, ref)
    assert isinstance(s.loader, type(ref.loader)) and (s.loader.name, s.loader.path) == (ref.loader.name, ref.loader.path)
    assert m.__loader__ is s.loader and m.__file__ == ref.origin, m
print(len(NAMES))
"""


def test_extension_modules_load_with_the_spec_the_path_finder_gives_them():
    names = [n for n in built_modules() if n != "zeqkitrte._sharednames"]
    r = run_py(f"NAMES = {names!r}\n" + MODULE_SPECS, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(len(names))]


# The directory listings of the package's finder, on a tree of its own: each
# kind of entry gets the path finder's spec or is left to the path finder
# (None); a file added after its directory was listed is left to the path
# finder, a file removed is forgotten once the caches are invalidated.
TREE_CASES = r"""
import importlib, importlib.machinery as M, os, sys
import zeqkitrte
ext = M.EXTENSION_SUFFIXES[0]
def put(rel):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "w").close()
for rel in ("mod" + ext, "src.py", "both" + ext, "both.py", "pkg/__init__.py", "xpkg/__init__" + ext,
            "srcpkg/__init__.py", "srcpkg/mod.py", "nsdir/x.txt", "shadow/__init__.py", "shadow" + ext):
    put(rel)
tree = zeqkitrte._tree
def same(name):
    got, ref = tree.find_spec(name, [root]), M.PathFinder.find_spec(name, [root])
    assert got is not None, name
    assert (got.name, got.origin, got.cached, got.submodule_search_locations, got.has_location) ==         (ref.name, ref.origin, ref.cached, ref.submodule_search_locations, ref.has_location), (got, ref)
    assert isinstance(got.loader, type(ref.loader)) and got.loader.path == ref.loader.path, (got.loader, ref.loader)
for name in ("mod", "src", "both", "pkg", "xpkg", "srcpkg", "shadow"):
    same("zeqkitrte.t." + name)
for name in ("nsdir", "absent"):
    assert tree.find_spec("zeqkitrte.t." + name, [root]) is None, name
for path in ([root + "/"], ["relative/dir"], [os.fsencode(root)], None):
    assert tree.find_spec("zeqkitrte.t.mod", path) is None, path
put("late" + ext)
assert tree.find_spec("zeqkitrte.t.late", [root]) is None
os.remove(os.path.join(root, "mod" + ext))
importlib.invalidate_caches()
assert tree.find_spec("zeqkitrte.t.mod", [root]) is None
same("zeqkitrte.t.late")
print("ok")
"""


def test_the_package_finder_answers_from_its_listings_as_the_path_finder(tmp_path):
    r = run_py(f"root = {str(tmp_path)!r}\n" + TREE_CASES, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["ok"]


# Standard modules that a plain run (import zeqkitrte.api, StartZeqFW,
# StopZeqFW, JoinZeqFW) has no use for: child processes, their tokens and
# signals, callback signature checks, the file and TCP log sinks, call-stack
# captures and the system queries load them on their first use (and the
# override marker, typing.override, its first read: the modules mark their
# methods at load as it does); the
# serialisers call pickle's C core (the pickle module and its struct are
# loaded by a program's own read of a module's `pickle`), the start
# options' help layout takes its width without shutil (and its archive
# modules), a start without option words has their defaults without the
# argument parser (argparse, gettext, locale: built when options are given or
# the parser is asked for), and the platform tests compare the system's name
# without a regular expression.
NOT_USED_BY_A_PLAIN_RUN = (
    "multiprocessing", "multiprocessing.context", "multiprocessing.process", "multiprocessing.shared_memory",
    "multiprocessing.resource_tracker", "multiprocessing.spawn", "multiprocessing.util", "subprocess",
    "secrets", "hmac", "hashlib", "random", "signal", "atexit", "mmap",
    "inspect", "ast", "dis", "tokenize",
    "logging", "socket", "selectors", "ipaddress",
    "traceback", "textwrap", "platform", "string",
    "pickle", "struct", "shutil", "fnmatch", "zlib", "bz2", "lzma", "typing",
    "argparse", "gettext", "locale", "re",
)

# Modules of the package that a plain run has no use for, by the feature
# whose first use loads them (a kind of the per-kind run below names the
# features it uses).
MESSAGES = ("_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl", "_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl",
            "_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_rfwg.apigated", "_rfw.fwssys.fwmsg.msg.coremessage",
            "_rfw.fwssys.fwmsg.msg.corepayload", "_rfw.fwssys.fwmsg.msg.coremessagehdr")
CALLBACK_TASKS = ("_rfw.fwssys.fwmt.api.rctaskdelegate", "_rfw.fwssys.fwmt.xcbentry",
                  "_rfw.fwssys.fwcore.base.sigprobe")
CHILD_PROCESSES = ("_rfw.fwssys.fwmp.api.xmptoolsimpl", "_rfw.fwssys.fwmp.api.xprocdelegate")
# what only a child's start needs: its launch policy, the token error ids and
# the data-exchange records (the start's finalize step injects the process
# link and builds the token guide without them)
CHILD_START = ("_rfw.fwssys.fwmp.api.mplaunchpolicy", "_rfw.fwssys.fwmp.pxs.pxsconsts",
               "_rfw.fwssys.fwmp.pxs.pxsxchgdata", "_rfw.fwssys.fwmp.xprocstatus")
TCP = ("_rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint",)
TIMERS = ("_rfw.fwssys.fwcore.ipc.fws.coretimer", "_rfw.fwssys.fwcore.ipc.fws.svctimeradmin")
TASK_ERRORS = ("_rfwg.apigatec",)
LOG_REDIRECTION = ("_rfw.fwssys.fwcore.ipc.fws.svclogrd", "_rfw.fwssys.fwcore.logrd.iflogrdservice")
OURS_NOT_USED_BY_A_PLAIN_RUN = MESSAGES + CALLBACK_TASKS + CHILD_PROCESSES + CHILD_START + TCP + TIMERS \
    + LOG_REDIRECTION + TASK_ERRORS

# What eight threads read at once as obj.name.
READ_AT_ONCE = r"""
import threading
def read_at_once(obj, name):
    got, go = [], threading.Barrier(8)
    def read():
        go.wait(timeout=30)
        got.append(getattr(obj, name))
    ts = [threading.Thread(target=read) for _ in range(8)]
    for t in ts: t.start()
    for t in ts: t.join(timeout=60)
    return got
"""

# Whether a module of the package (by its short name) is loaded, under
# either of its names.
LOADED = r"""
def full(short):
    top, _, rest = short.partition(".")
    return {"_rfw": "zeqkitrte._vexa._rfw", "_rfwa": "zeqkitrte._vexaa._rfwa",
            "_rfwg": "zeqkitrte._vexag._rfwg"}[top] + "." + rest
def loaded(short):
    return short in sys.modules or full(short) in sys.modules
"""

PLAIN_RUN = r"""
import sys
import zeqkitrte.api as zk
assert zk.StartZeqFW()
zk.StopZeqFW()
assert zk.JoinZeqFW() and zk.IsLcFailureFree()
print(sorted(m for m in NOT_USED if m in sys.modules))
print(sorted(m for m in OURS if loaded(m)))
"""


def test_a_plain_start_and_stop_loads_none_of_the_modules_it_does_not_use():
    r = run_py(f"NOT_USED = {NOT_USED_BY_A_PLAIN_RUN!r}\nOURS = {OURS_NOT_USED_BY_A_PLAIN_RUN!r}\nimport sys\n"
               + LOADED + PLAIN_RUN, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-2:] == ["[]", "[]"], r.stdout


# Shared libraries outside the package that a plain run has no use for: the
# text table is deciphered by the package's own cipher, so no cryptography
# library is mapped (the interpreter's own modules that need one load it
# when a program imports them).
LIBS_NOT_USED_BY_A_PLAIN_RUN = ("libcrypto", "libssl")

MAPPED_LIBS = r"""
import os, sys
import zeqkitrte.api as zk
assert zk.StartZeqFW()
zk.StopZeqFW()
assert zk.JoinZeqFW() and zk.IsLcFailureFree()
with open("/proc/self/maps") as f:
    names = {os.path.basename(line.split()[-1]).split(".so")[0] for line in f if ".so" in line}
print(sorted(n for n in names if n in NOT_USED))
print("_hashlib" in sys.modules, "_ssl" in sys.modules)
"""


def test_a_plain_run_maps_none_of_the_libraries_it_does_not_use():
    r = run_py(f"NOT_USED = {LIBS_NOT_USED_BY_A_PLAIN_RUN!r}\n" + MAPPED_LIBS, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-2:] == ["[]", "False False"], r.stdout


# The registry slots of the gateway that only some requests reach: after
# the start they hold stand-ins; the first read (eight threads at once)
# imports the provider, every reader gets the provider itself, and the
# class's dictionary still holds the stand-in (resolving a slot writes
# nothing into the class).
LATE_SLOTS = r"""
import sys, threading
import zeqkitrte.api as zk
import _rfwg.apigatea as aga
assert zk.StartZeqFW()
G = aga._GImpDpy
assert not any(loaded(module) for _, module, _ in SLOTS), [m for _, m, _ in SLOTS if loaded(m)]
for slot, module, name in SLOTS:
    standIn = vars(G)[slot]
    assert repr(standIn) in (f"<{m}.{name}, imported on first read>" for m in (module, full(module))), slot
    got = read_at_once(G, slot)
    provider = getattr(__import__(module, fromlist=["x"]), name)
    assert len(got) == 8 and all(g is provider for g in got), (slot, got)
    assert vars(G)[slot] is standIn and getattr(G, slot) is provider, slot
zk.StopZeqFW()
assert zk.JoinZeqFW() and zk.IsLcFailureFree()
print(len(SLOTS))
"""

SLOTS = [
    ("_CXMsgCtlImpl", "_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl", "_XMsgCtlImpl"),
    ("_CRCTAgent", "_rfw.fwssys.fwmt.api.rctaskdelegate", "_RCTAgent"),
    ("_CRCMTAgent", "_rfw.fwssys.fwmt.api.rctaskdelegate", "_RCMTAgent"),
    ("_CXMPToolsImpl", "_rfw.fwssys.fwmp.api.xmptoolsimpl", "_XMPToolsImpl"),
    ("_CXProcessAgent", "_rfw.fwssys.fwmp.api.xprocdelegate", "_XProcessAgent"),
    ("_CXMessage", "_rfwg.apigated", "_XMessage"),
    ("_CXPayload", "_rfwg.apigated", "_XPayload"),
    ("_CXTaskError", "_rfwg.apigatec", "_XTaskError"),
    ("_CXTskXcp", "_rfwg.apigatec", "_XTskXcp"),
    ("_CPTException", "_rfwg.apigatec", "_PTException"),
    ("_CPTWrappedException", "_rfwg.apigatec", "_PTWrappedException"),
]


def test_registry_slots_of_later_requests_import_their_provider_on_first_read():
    r = run_py(f"SLOTS = {SLOTS!r}\nimport sys\n" + LOADED + READ_AT_ONCE + LATE_SLOTS, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.split()[-1:] == [str(len(SLOTS))], r.stdout


# A late slot's reads keep the registry class's attribute cache valid (its
# version, read through the interpreter's test module, stays the same): the
# first read, a read whose import fails (it raises, the next read imports),
# and a program's own assignment, which replaces the slot (putting the
# stand-in back answers the provider again).
LATE_SLOT_READS = r"""
import sys, _testcapi
import zeqkitrte.api as zk
import _rfwg.apigatea as aga
assert zk.StartZeqFW()
G = aga._GImpDpy
slot, module, name = SLOT
standIn = vars(G)[slot]
getattr(G, "__no_such_attribute__", None)   # gives the class a version
version = _testcapi.type_get_version(G)
assert version != 0
if CASE == "failed import":
    saved = {n: sys.modules.pop(n, None) for n in (module, full(module))}
    sys.modules[module] = sys.modules[full(module)] = None
    try:
        getattr(G, slot)
    except ImportError:
        pass
    else:
        raise AssertionError("a failed import was not raised")
    for n, m in saved.items():
        if m is None:
            del sys.modules[n]
        else:
            sys.modules[n] = m
    assert _testcapi.type_get_version(G) == version, "the failed read changed the class"
provider = getattr(__import__(module, fromlist=["x"]), name)
if CASE == "assignment":
    mine = type("Mine", (), {})
    setattr(G, slot, mine)
    assert getattr(G, slot) is mine and vars(G)[slot] is mine
    setattr(G, slot, standIn)
    getattr(G, "__no_such_attribute__", None)
    version = _testcapi.type_get_version(G)
    assert version != 0
assert getattr(G, slot) is provider and getattr(G(), slot) is provider
assert vars(G)[slot] is standIn
assert _testcapi.type_get_version(G) == version, "a read changed the class"
zk.StopZeqFW()
assert zk.JoinZeqFW()
print("OK")
"""


@pytest.mark.parametrize("case", ["first read", "failed import", "assignment"])
@pytest.mark.parametrize("slot", [SLOTS[0], SLOTS[3]], ids=lambda s: s[0])
def test_reading_a_late_slot_writes_nothing_into_the_registry_class(case, slot):
    pytest.importorskip("_testcapi")
    r = run_py(f"SLOT = {slot!r}\nCASE = {case!r}\nimport sys\n" + LOADED + LATE_SLOT_READS, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.split()[-1:] == ["OK"], r.stdout


# The first request of each such feature, through zeqkitrte.api, loads the
# modules it needs (and answers as the interpreter does).
FEATURE_RUN = r"""
import os, sys, tempfile, threading
import zeqkitrte.api as zk
if FEATURE == "log redirection":
    before = sorted(m for m in MODULES if loaded(m))
    path = os.path.join(tempfile.mkdtemp(), "run.log")
    zk.RtePolicyConfigure(zk.ERtePolicyID.eEnableLogRDFileSink, fwrdFileSinkPath_=path)
assert zk.StartZeqFW()
if FEATURE != "log redirection":
    before = sorted(m for m in MODULES if loaded(m))
if FEATURE == "child-process tools":
    import multiprocessing
    assert zk.GetDefinedStartMethodsNameList() == multiprocessing.get_all_start_methods()
elif FEATURE == "child process":
    p = zk.XProcess(len, "abc")
    assert not p.isStarted
elif FEATURE == "children started from several threads":
    sys.path.insert(0, TESTS)
    import xproc_targets
    kids, failed, go = {}, [], threading.Barrier(4)
    def run(i):
        try:
            go.wait(timeout=30)
            k = zk.XProcess(xproc_targets.ret_args, aliasName_=f"Kid{i}_")
            kids[i] = k
            assert k.Start(i, n=i)
            assert k.Join(60.0)
        except BaseException as e:
            failed.append(repr(e))
    ts = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in ts: t.start()
    for t in ts: t.join(timeout=120)
    assert not failed and not any(t.is_alive() for t in ts), failed
    got = {i: (k.isDone, k.isFailed, k.exitCode, k.suppliedData) for i, k in kids.items()}
    assert got == {i: (True, False, 0, [[i], {"n": i}]) for i in range(4)}, got
elif FEATURE == "task errors on several tasks at once":
    seen, go = [], threading.Barrier(4)
    class Faulty(zk.XTask):
        def __init__(self, i):
            super().__init__(taskConfig_=zk.XTaskConfig())
            self.i = i
        def RunXTask(self, *a, **k):
            go.wait(timeout=30)
            self.SetError(f"fault {self.i}")
            e = self.currentError
            seen.append((type(e).__name__, e.message, e.isFatalError))
            self.ClearCurrentError()
            return zk.EExecutionCmdID.STOP
    ts = [Faulty(i) for i in range(4)]
    assert all(t.Start() for t in ts)
    assert all(t.Join(30.0) for t in ts)
    assert sorted(seen) == [("_XTaskError", f"fault {i}", False) for i in range(4)], seen
zk.StopZeqFW()
assert zk.JoinZeqFW()
print(before)
print(sorted(m for m in MODULES if loaded(m)))
"""


@pytest.mark.parametrize("feature, modules", [
    ("child-process tools", ("_rfw.fwssys.fwmp.api.xmptoolsimpl", "_rfw.fwssys.fwmp.api.mplaunchpolicy")),
    ("child process", ("_rfw.fwssys.fwmp.api.xprocdelegate", "_rfw.fwssys.fwmp.pxs.pxsconsts",
                       "_rfw.fwssys.fwmp.xprocstatus")),
    ("children started from several threads", CHILD_PROCESSES[1:] + CHILD_START),
    ("log redirection", LOG_REDIRECTION),
    ("task errors on several tasks at once", TASK_ERRORS),
])
def test_the_first_request_of_a_feature_loads_its_modules(feature, modules):
    r = run_py(f"FEATURE = {feature!r}\nMODULES = {modules!r}\nTESTS = {str(pathlib.Path(__file__).parent)!r}\n"
               "import sys\n" + LOADED + FEATURE_RUN, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[-2:] == ["[]", repr(sorted(modules))], r.stdout


# Module attributes answered on their first read: (module, name, what the
# answer must be, with v the answer). Each is read by eight threads at once;
# all get the one object, which the module keeps in its namespace.
LATE_NAMES = [
    ("_rfw.fwssys.fwcore.base.sigprobe", "_CallableSignature",
     "issubclass(v, __import__('inspect').Signature) and v.__module__ == mod.__name__"),
    ("_rfw.fwssys.fwcore.base.sigprobe", "_PySignature", "v is __import__('inspect').Signature"),
    ("_rfw.fwssys.fwmt.xcbentry", "_CallableSignature",
     "v is __import__('_rfw.fwssys.fwcore.base.sigprobe', fromlist=['x'])._CallableSignature"),
    ("_rfwa.corerteconfig", "_RDFileHandler", "issubclass(v, __import__('logging').FileHandler)"),
    ("_rfwa.corerteconfig", "logging", "v is __import__('logging')"),
    ("_rfw.fwssys.fwmp.pxs.pxstadmin", "_FwPxsToken",
     "v.__bases__ == (__import__('multiprocessing.shared_memory', fromlist=['x']).SharedMemory,)"),
    ("_rfw.fwssys.fwmp.pxs.pxstadmin", "secrets", "v is __import__('secrets')"),
    ("_rfw.fwssys.fwmp.xproclink", "_PyProcess", "v is __import__('multiprocessing').Process"),
    ("_rfw.fwssys.fwmp.api.xprocdelegate", "_XProcLink",
     "v is __import__('_rfw.fwssys.fwmp.xproclink', fromlist=['x'])._XProcLink"),
    ("_rfw.fwssys.fwmp.api.mplaunchpolicy", "multiprocessing", "v is __import__('multiprocessing')"),
    ("_rfw.fwssys.fwmp.pxs.pxsconsts", "SIGKILL", "v is __import__('signal').SIGKILL"),
    ("_rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint", "_PySocket", "v is __import__('socket').socket"),
    ("_rfw.fwssys.fwerrh.logs.faultlog", "traceback", "v is __import__('traceback')"),
    ("_rfw.fwssys.fwcore.base.basetools", "datetime", "v is __import__('datetime').datetime"),
    ("_rfw.fwssys.fwcore.logrd.rdoutlets", "_TCPEndpoint",
     "v is __import__('_rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint', fromlist=['x'])._TCPEndpoint"),
    ("_rfw.fwssys.fwcore.ipc.fws.svclogrd", "_TCPListenerSocket",
     "v is __import__('_rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint', fromlist=['x'])._TCPListenerSocket"),
    ("_rfw.fwssys.fwcore.ipc.fws.svcmainbase", "_SvcLogRD",
     "v is __import__('_rfw.fwssys.fwcore.ipc.fws.svclogrd', fromlist=['x'])._SvcLogRD"),
    ("_rfw.fwssys.fwcore.ipc.fws.svcdisp", "_CoreMessage",
     "v is __import__('_rfw.fwssys.fwmsg.msg.coremessage', fromlist=['x'])._CoreMessage"),
    ("_rfw.fwssys.fwcore.logrd.logrdcourier", "_ILogRDService",
     "v is __import__('_rfw.fwssys.fwcore.logrd.iflogrdservice', fromlist=['x'])._ILogRDService"),
] + [(m, name, f"v is __import__({src!r}, fromlist=['x']).{name}") for m, srcs in (
    ("_rfw.fwssys.fwmp.xproclink", (("_rfw.fwssys.fwmp.api.mplaunchpolicy", "_MPLaunchPolicy"),
                                    ("_rfw.fwssys.fwmp.pxs.pxsconsts", "_EPxsTXErrorID"),
                                    ("_rfw.fwssys.fwmp.pxs.pxsxchgdata", "_PxsDataExchange"),
                                    ("_rfw.fwssys.fwmp.pxs.pxsxchgdata", "_ChildProcExitData"),
                                    ("_rfw.fwssys.fwmp.pxs.pxsconsts", "_PxsSeed"),
                                    ("_rfw.fwssys.fwmp.xprocstatus", "_EPState"),
                                    ("_rfw.fwssys.fwmp.xprocstatus", "_XProcStatus"))),
    ("_rfw.fwssys.assys.ifs.ifxproc", (("_rfw.fwssys.fwmp.xprocstatus", "_EPState"),)),
    ("_rfw.fwssys.fwmp.pxs.pxstadmin", (("_rfw.fwssys.fwmp.pxs.pxsconsts", "_EPxsTXErrorID"),
                                        ("_rfw.fwssys.fwmp.pxs.pxsxchgdata", "_ChildProcExitData"))),
) for src, name in srcs]

LATE_READS = r"""
import importlib, sys, threading
for modName, name, check in LATE_NAMES:
    mod = importlib.import_module(modName)
    got = read_at_once(mod, name)
    assert len(got) == 8 and all(g is got[0] for g in got), (modName, name, got)
    v = got[0]
    assert eval(check), (modName, name, v)
    assert vars(mod)[name] is v and getattr(mod, name) is v, (modName, name)
    try:
        getattr(mod, name + "_none_such")
    except AttributeError as e:
        assert name + "_none_such" in str(e) and mod.__name__ in str(e), e
    else:
        raise AssertionError((modName, "an unknown name was answered"))
print(len(LATE_NAMES))
"""


def test_late_names_answer_one_object_from_any_thread():
    r = run_py(f"LATE_NAMES = {LATE_NAMES!r}\n" + READ_AT_ONCE + LATE_READS, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(len(LATE_NAMES))]


# A run with one task of each kind, through zeqkitrte.api: the task does its
# work (a message where the kind takes messages) and ends; the run loads none
# of NOT_USED_BY_A_PLAIN_RUN but what that kind uses: inspect (and the
# modules it loads) for the signature check of a callback task's callbacks.
KIND_RUN = r"""
import sys, time
import zeqkitrte.api as zk
S, C = zk.EExecutionCmdID.STOP, zk.EExecutionCmdID.CONTINUE
assert zk.StartZeqFW()
done = []

def config(queue, freq=5):
    cfg = zk.XTaskConfig()
    cfg.isExternalQueueEnabled = queue
    cfg.runPhaseFrequencyMS = freq
    return cfg

class Worker(zk.XTask):
    def __init__(self, queue):
        super().__init__(taskConfig_=config(queue))
    def RunXTask(self, *a, **k):
        if KIND == "xtask":
            done.append(1)
            return S
        return C
    def ProcessExternalMessage(self, xmsg_):
        done.append(xmsg_.msgPayload.GetParameter("n"))
        return S

class Rx(zk.RCCommTask):
    pass

def on_msg(rct, msg, *a, **k):
    done.append(msg.msgPayload.GetParameter("n"))
    return S

def rc_run(rct, *a, **k):
    done.append(1)
    return S

if KIND in ("xtask", "xtask with queue"):
    w = Worker(KIND != "xtask")
    assert w.Start()
elif KIND == "callback task":
    w = zk.CreateRCTask(zk.RCTask(), cbRun_=rc_run, bGenericParam_=True, runFreqMS_=5)
    assert w.Start()
elif KIND == "callback task with queue":
    w = zk.CreateRCTask(Rx(), cbProcExtMsg_=on_msg, bMsgTask_=True, bBlockingExtQ_=True, bGenericParam_=True)
    assert w.Start()
else:
    w = None

class Main(zk.XMainTask):
    def RunXTask(self, *a, **k):
        if w is not None and KIND.endswith("with queue"):
            assert self.SendMessage(w, msgPayload_={"n": 7}) > 0
        else:
            done.append(1)
        return S

if KIND == "sync main task":
    m = Main()
else:
    m = Main(taskConfig_=config(False))
assert m.Start()
assert m.Join(10.0)
if w is not None:
    assert w.Join(10.0)
zk.StopZeqFW()
assert zk.JoinZeqFW() and zk.IsLcFailureFree()
assert done and done[-1] in (1, 7), done
print(sorted(mod for mod in NOT_USED if mod in sys.modules))
print(sorted(mod for mod in OURS if loaded(mod)))
"""

TASK = set()
CALLBACKS = TASK | {"inspect", "ast", "dis", "tokenize", "re"}


# kind, the standard modules it may load, the modules of the package it
# loads (all others of OURS_NOT_USED_BY_A_PLAIN_RUN stay unloaded)
@pytest.mark.parametrize("kind, allowed, ours", [
    ("xtask", TASK, ()),
    ("xtask with queue", TASK, MESSAGES),
    ("sync main task", TASK, ()),
    ("async main task", TASK, ()),
    ("callback task", CALLBACKS, CALLBACK_TASKS),
    ("callback task with queue", CALLBACKS, CALLBACK_TASKS + MESSAGES),
])
def test_a_run_of_each_task_kind_loads_only_what_the_kind_uses(kind, allowed, ours):
    r = run_py(f"KIND = {kind!r}\nNOT_USED = {NOT_USED_BY_A_PLAIN_RUN!r}\nOURS = {OURS_NOT_USED_BY_A_PLAIN_RUN!r}\n"
               "import sys\n" + LOADED + KIND_RUN, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    loaded = set(ast.literal_eval(r.stdout.splitlines()[-2]))
    assert loaded <= allowed, loaded - allowed
    assert ast.literal_eval(r.stdout.splitlines()[-1]) == sorted(ours)


# The modules that show the override marker beside the methods they mark:
# loading one loads no typing; its `override` is the interpreter's marker on
# the first read, by way of the module it names.
SHOWS_OVERRIDE = [
    ("_rfw.fwssys.fwerrh.logs.faultlog", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwcore.logrd.rdoutlets", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwcore.ipc.tsk.corethread", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwcore.ipc.tsk.coretask", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwcore.ipc.tsk.ataskact", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwcore.ipc.tsk.coretaskprf", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwcore.ipc.tsk.corethreadprf", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwcore.ipc.fws.coremain", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwcore.ipc.fws.svcmain", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwcore.ipc.fws.svclogrd", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwcore.lc.liferunstate", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwmt.api.xtaskconfimpl", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwmt.xtaskconfext", "_rfw.fwssys.fwmt.api.xtaskconfimpl"),
    ("_rfw.fwssys.fwmt.utask.clienttask", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwmt.api.rctaskdelegate", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwmsg.msg.corepayload", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwmp.api.xprocdelegate", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfw.fwssys.fwmp.pxs.pxstadmin", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfwa.corerteconfig", "_rfw.fwssys.fwcore.types.commontypes"),
    ("_rfwg.apigatec", "zeqkitrte.api"),
    ("_rfwg.apigated", "zeqkitrte.api"),
    ("_rfwg.apigatee", "zeqkitrte.api"),
]

SHOWN_OVERRIDE = r"""
import importlib, sys
mod = importlib.import_module(MODULE)
assert "typing" not in sys.modules, MODULE
assert "override" not in vars(mod) and "override" not in vars(importlib.import_module(FROM))
import typing
assert mod.override is typing.override and vars(mod)["override"] is typing.override
assert importlib.import_module(FROM).override is typing.override
print("ok")
"""


@pytest.mark.parametrize("module, source", SHOWS_OVERRIDE, ids=[m for m, _ in SHOWS_OVERRIDE])
def test_a_module_marking_its_methods_loads_no_typing_and_shows_the_marker(module, source):
    r = run_py(f"MODULE = {module!r}\nFROM = {source!r}\n" + SHOWN_OVERRIDE, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.split() == ["ok"]


# With typing loaded before the common definitions, their marker is the
# interpreter's from the load on, and the modules mark through it.
MARKER_WITH_TYPING = r"""
import sys, typing
import _rfw.fwssys.fwcore.types.commontypes as ct
assert vars(ct)["override"] is typing.override
import _rfw.fwssys.fwcore.ipc.tsk.coretask as m
assert m.override is typing.override
print("ok")
"""


def test_with_typing_loaded_first_the_marker_is_bound_at_load():
    r = run_py(MARKER_WITH_TYPING, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.split() == ["ok"]


# The package's source files are shipped with their byte code: a process that
# writes none of its own (PYTHONDONTWRITEBYTECODE, a read-only tree) compiles
# none of them.
SOURCE_FILES = sorted(str(p.relative_to(PKG_DIR)) for p in PKG_DIR.rglob("*.py"))


@pytest.mark.parametrize("rel", SOURCE_FILES)
def test_each_source_file_has_current_byte_code(rel):
    import importlib.util
    src = PKG_DIR / rel
    cached = pathlib.Path(importlib.util.cache_from_source(str(src)))
    assert cached.is_file(), cached
    header = cached.read_bytes()[:16]
    st = src.stat()
    assert header[:4] == importlib.util.MAGIC_NUMBER
    assert int.from_bytes(header[4:8], "little") == 0  # checked by time stamp and size
    assert int.from_bytes(header[8:12], "little") == int(st.st_mtime) & 0xFFFFFFFF
    assert int.from_bytes(header[12:16], "little") == st.st_size & 0xFFFFFFFF


NO_COMPILE = r"""
import builtins, sys
compiled = []
_compile = builtins.compile
def record(source, filename, *args, **kwargs):
    if str(filename).startswith(PKG):
        compiled.append(str(filename))
    return _compile(source, filename, *args, **kwargs)
builtins.compile = record
import zeqkitrte.api as zk
zk.StartZeqFW(); zk.StopZeqFW(); zk.JoinZeqFW()
builtins.compile = _compile
loaded = sorted(m.__file__ for m in list(sys.modules.values())
                if getattr(m, "__file__", None) and m.__file__.startswith(PKG) and m.__file__.endswith(".py"))
print(len(loaded) > 10, compiled)
"""


def test_a_plain_run_compiles_no_source_file_of_the_package():
    r = run_py(f"PKG = {str(PKG_DIR)!r}\n" + NO_COMPILE, env={"PYTHONDONTWRITEBYTECODE": "1"}, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.split("\n")[-2] == "True []", r.stdout
