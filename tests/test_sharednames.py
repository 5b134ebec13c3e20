"""Names interned through the support headers go through one table that the
libraries share (include/zeqkit/pyapi.hpp), made and owned by the package's
owner module (_sharednames): the first library to intern a name puts it there,
every other finds it by its text. A probe module built twice here (two
libraries of their own), loaded after the helper as the package loads it,
shows the table shared, the strings the interpreter's own interned ones
(also past the table's capacity, for texts it does not take, and with
threads interning at once), an error the caller has pending left alone, and
the table freed when the interpreter ends; loaded alone, it finds no table
and interns by the interpreter; then the package's libraries are shown
filling the owner's table when they load. The records of the libraries'
native functions are of the owner's one type, each library's own where no
owner is loaded, and outlive neither it nor the interpreter's end."""
import json
import textwrap

import pytest

from conftest import built_modules, library_of, run_py
from test_errortext import ROOT, _compiler, _probe_command, build_named_probes

PROBES = ("names_probe_a", "names_probe_b")


@pytest.fixture(scope="module")
def probes(tmp_path_factory):
    cxx = _compiler()
    if not cxx:
        pytest.skip("no C++ compiler")
    out = tmp_path_factory.mktemp("sharednames")
    src = str(ROOT / "tests" / "sharednames_probe.cpp")
    build_named_probes(_probe_command(cxx, "-O1"), out, {name: [src] for name in PROBES})
    return out


# the owner made from its library as the package initialiser makes it
OWNER = ("import importlib.machinery as _m\n"
         f"_l = _m.ExtensionFileLoader('zeqkitrte._sharednames', {str(library_of('zeqkitrte._sharednames'))!r})\n"
         "_l.exec_module(_l.create_module(_m.ModuleSpec(_l.name, _l, origin=_l.path)))\n")


def run_probes(probes, body, prelude=OWNER, timeout=120):
    code = (f"import sys, json\n{prelude}\nsys.path.insert(0, {str(probes)!r})\n"
            "import names_probe_a as a, names_probe_b as b\n" + textwrap.dedent(body))
    r = run_py(code, timeout=timeout)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_two_libraries_share_one_table(probes):
    res = run_probes(probes, """
    before = [a.table(), b.table()]
    x = a.intern("shared_by_both")
    y = b.intern("shared_by_both")
    print(json.dumps({"before": before, "a": a.table(), "b": b.table(), "owner": a.published(),
                      "same": x is y is sys.intern("shared_by_both")}))
    """)
    assert res["before"] == [[0, 0], [0, 0]]
    assert res["a"][0] != 0 and res["a"] == res["b"] == [res["a"][0], 1]
    # the table found is the owner's, freed with the interpreter's dictionary
    assert res["owner"] == [True, True, res["a"][0]]
    assert res["same"] is True


def test_a_library_loaded_alone_interns_by_the_interpreter(probes):
    # no owner loaded: the probes make no table, and every text still gives
    # the interpreter's interned string
    res = run_probes(probes, """
    texts = ["name", "__name__", "alone_" * 10, "naïve"]
    got = [a.intern(t) for t in texts] + [b.intern(t) for t in texts]
    same = all(g is sys.intern(t) for g, t in zip(got, texts + texts))
    print(json.dumps({"same": same, "tables": [a.table(), b.table()], "owner": a.published()}))
    """, prelude="")
    assert res["same"] is True
    assert res["tables"] == [[0, 0], [0, 0]]
    assert res["owner"] == [False, False, 0]


def test_the_table_is_freed_when_the_interpreter_ends(probes):
    res = run_py(f"import sys\n{OWNER}sys.path.insert(0, {str(probes)!r})\nimport names_probe_a as a\n"
                 "a.intern('before_the_end')\nprint(a.table()[1])\na.report_at_exit()\n", timeout=120)
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
    assert res.stdout.split() == ["1", "table", "at", "exit:", "freed"], res.stdout


# (texts interned, names the table then holds, what the case stands for)
CASES = [
    ('["name", "self", "__name__", "", "x", "a" * 300]', 6, "plain names, the empty text, a long one"),
    ('["naïve", "名前", "emoji_\U0001F600"]', 0, "texts the table does not take"),
    ('[f"probe_name_{i}" for i in range(20000)]', 16384 * 3 // 4, "more names than the table holds"),
]


@pytest.mark.parametrize("texts,held,_what", CASES, ids=["plain", "non_ascii", "past_capacity"])
def test_interned_strings_are_the_interpreters(probes, texts, held, _what):
    res = run_probes(probes, f"""
    texts = {texts}
    got = [a.intern(t) for t in texts] + [b.intern(t) for t in reversed(texts)]
    want = [sys.intern(t) for t in texts]
    want += want[::-1]
    bad = [t for t, g, w in zip(texts + texts[::-1], got, want) if g is not w or g != w]
    print(json.dumps({{"bad": bad[:5], "n": len(got), "held": a.table()[1]}}))
    """)
    assert res["bad"] == [] and res["n"] == 2 * len(eval(texts))
    assert res["held"] == held


def test_threads_interning_at_once_get_one_string_each(probes):
    res = run_probes(probes, """
    import threading
    texts = [f"threaded_{i}" for i in range(3000)]
    start = threading.Barrier(8, timeout=30)
    results, errors = {}, []
    def work(k):
        try:
            start.wait()
            mod = a if k % 2 else b
            results[k] = [mod.intern(t) for t in (texts if k % 3 else texts[::-1])]
        except BaseException as e:
            errors.append(repr(e))
    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads: t.start()
    for t in threads: t.join(60)
    alive = sum(t.is_alive() for t in threads)
    want = {t: sys.intern(t) for t in texts}
    bad = sum(1 for r in results.values() for s in r if s is not want[str(s)])
    print(json.dumps({"alive": alive, "errors": errors, "runs": len(results), "bad": bad, "used": a.table()[1]}))
    """)
    assert res["alive"] == 0 and res["errors"] == [] and res["runs"] == 8
    assert res["bad"] == 0
    assert res["used"] == 3000  # each name in one slot, however many threads put it there


def test_a_pending_error_is_left_to_the_caller(probes):
    # the first interning of the library makes or finds the table: it must
    # neither clear nor replace the error the caller has set
    res = run_probes(probes, """
    pending = a.intern_raising("while_raising")
    later = a.intern("after_raising") is sys.intern("after_raising")
    print(json.dumps({"pending": pending, "later": later, "table": a.table()}))
    """)
    assert res["pending"] == "pending"
    assert res["later"] is True and res["table"][0] != 0


def test_the_package_libraries_fill_the_table(probes):
    # the libraries of the package intern their names through the same
    # table: after they load, it holds their names and the probe's interning
    # finds them there
    imports = "".join(f"import {n}\n" for n in built_modules())
    res = run_probes(probes, """
    import zeqkitrte.api
    s = a.intern("__name__")
    print(json.dumps({"table": a.table(), "owner": a.published(), "same": s is sys.intern("__name__")}))
    """, prelude=imports, timeout=180)
    assert res["same"] is True
    assert res["table"][1] > 1000, res
    assert res["owner"] == [True, True, res["table"][0]]


# (prelude, whether the two libraries' records share one type)
RECORD_TYPES = [(OWNER, True), ("", False)]


@pytest.mark.parametrize("prelude,shared", RECORD_TYPES, ids=["owner", "alone"])
def test_native_function_records_take_the_owners_type(probes, prelude, shared):
    # the records' type is the owner's; without one, each library makes its
    # own and shares it with none. Functions kept in module globals and in a
    # cycle live until the end, past the owner dropping the type, in a
    # debug-allocator, development-mode interpreter.
    code = (f"import sys, json, gc\n{prelude}\nsys.path.insert(0, {str(probes)!r})\n"
            "import names_probe_a as a, names_probe_b as b\n" + textwrap.dedent("""
    fa, fb = a.function(), b.function()
    ta, tb = type(fa.__self__), type(fb.__self__)
    class Cycle: pass
    c = Cycle(); c.me = c; c.fns = [a.function(), b.function()]; del c
    a.kept = fa; sys.kept = [fb]
    print(json.dumps({"same": ta is tb, "own": ta is type(a.function().__self__), "calls": [fa(n=2), fb(3)],
                      "name": ta.__qualname__}))
    """))
    r = run_py(code, env={"PYTHONMALLOC": "debug", "PYTHONDEVMODE": "1"}, timeout=120)
    assert r.returncode == 0 and r.stderr == "", r.stdout[-3000:] + r.stderr[-3000:]
    res = json.loads(r.stdout.strip().splitlines()[-1])
    assert res == {"same": shared, "own": True, "calls": [4, 6], "name": "native_function_record"}
