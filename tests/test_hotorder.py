"""tools/hotorder.py: the link order written from callgrind profiles, and its
split into one symbol ordering file per module."""
import importlib.util
import os
import subprocess
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SPEC = importlib.util.spec_from_file_location("hotorder", ROOT / "tools" / "hotorder.py")
hotorder = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(hotorder)

PKG = "/x/pkg/zeqkitrte"
# A profile in callgrind's compressed form: an object or function named once
# with its number, then by the number alone; a call line is followed by the
# inclusive cost of the call, which is not the caller's own.
PROFILE = f"""# callgrind format
version: 1
events: Ir

ob=(1) {PKG}/a/alpha.cpython-313t-x86_64-linux-gnu.so
fl=(1) ???
fn=(1) _ZN1a4coldEv
0 5
cob=(2) /usr/lib/libc.so.6
cfn=(2) memcpy
calls=1 0
0 100000
fn=(3) _ZN1a3hotEv
0 900
fn=(4) 0x0000000000004a30
0 50
ob=(3) {PKG}/b/beta/__init__.cpython-313t-x86_64-linux-gnu.so
fn=(5) _ZN1b3runEv
0 10
fn=(3)
0 1
ob=(2)
fn=(2)
0 7000
"""


@pytest.fixture
def profile(tmp_path):
    path = tmp_path / "run.cg"
    path.write_text(PROFILE)
    return path


def test_own_cost_and_modules_of_the_package_functions(profile):
    own, where = hotorder.executed(profile)
    # memcpy belongs to another library; the call's cost is not cold()'s own.
    assert own == {"_ZN1a4coldEv": 5, "_ZN1a3hotEv": 901, "0x0000000000004a30": 50, "_ZN1b3runEv": 10}
    assert where["_ZN1a3hotEv"] == {"alpha", "beta"}
    assert where["_ZN1b3runEv"] == {"beta"}


@pytest.mark.parametrize("first, second, expected", [
    # one profile: by own cost, addresses without a symbol left out
    (PROFILE, None, ["_ZN1a3hotEv", "_ZN1b3runEv", "_ZN1a4coldEv"]),
    # a later profile keeps the earlier one's order and adds what is new
    (PROFILE, PROFILE.replace("_ZN1b3runEv", "_ZN1c3newEv"),
     ["_ZN1a3hotEv", "_ZN1b3runEv", "_ZN1a4coldEv", "_ZN1c3newEv"]),
    (PROFILE.replace("0 900", "0 1"), None, ["_ZN1b3runEv", "_ZN1a4coldEv", "_ZN1a3hotEv"]),
], ids=["one profile", "two profiles", "by own cost"])
def test_order(tmp_path, first, second, expected):
    paths = []
    for i, text in enumerate(t for t in (first, second) if t is not None):
        paths.append(tmp_path / f"p{i}.cg")
        paths[-1].write_text(text)
    assert [name for name, _ in hotorder.order(paths)] == expected


def test_a_demangled_profile_is_refused(tmp_path):
    path = tmp_path / "demangled.cg"
    path.write_text(PROFILE.replace("_ZN1a3hotEv", "a::hot()").replace("_ZN1a4coldEv", "a::cold()")
                    .replace("_ZN1b3runEv", "b::run()"))
    with pytest.raises(SystemExit, match="demangle"):
        hotorder.order([path])


def test_split_writes_each_module_its_functions_once(tmp_path, profile):
    listing = tmp_path / "hotorder.txt"
    out = tmp_path / "order"
    with open(listing, "w") as f:
        f.write("# comment\n")
        for name, modules in hotorder.order([profile]):
            f.write(" ".join([name, *modules]) + "\n")
    out.mkdir()
    (out / "gone.txt").write_text("_ZN4gone1fEv\n")
    hotorder.split(listing, out)
    assert sorted(p.name for p in out.iterdir()) == ["alpha.txt", "beta.txt"]
    assert (out / "alpha.txt").read_text().split() == ["_ZN1a3hotEv", "_ZN1a4coldEv"]
    assert (out / "beta.txt").read_text().split() == ["_ZN1a3hotEv", "_ZN1b3runEv"]
    # Unchanged content keeps the file (and its time stamp: no relink).
    stamp = (out / "alpha.txt").stat().st_mtime_ns
    os.utime(out / "alpha.txt", ns=(stamp - 10**9, stamp - 10**9))
    hotorder.split(listing, out)
    assert (out / "alpha.txt").stat().st_mtime_ns == stamp - 10**9


# What the module's objects hold (symbol: code section) and what the layout
# of the module then puts into its executed code, in the order's order.
SCRIPT_CASES = [
    pytest.param({"_ZN1a3hotEv": ".text._ZN1a3hotEv", "_ZN1a4coldEv": ".text._ZN1a4coldEv"},
                 ["*(.text._ZN1a3hotEv)"], id="listed function only"),
    pytest.param({"_ZN1aC1Ev": ".text._ZN1aC2Ev", "_ZN1aC2Ev": ".text._ZN1aC2Ev"},
                 ["*(.text._ZN1aC2Ev)"], id="alias in the section of its twin, once"),
    pytest.param({}, [], id="listed function not in the objects"),
]


@pytest.mark.parametrize("objects, patterns", SCRIPT_CASES)
def test_script_puts_the_listed_functions_into_the_executed_code(tmp_path, monkeypatch, objects, patterns):
    order = tmp_path / "m.txt"
    order.write_text("_ZN1a3hotEv\n_ZN1aC1Ev\n_ZN1aC2Ev\n")
    out = tmp_path / "m.ld"
    monkeypatch.setattr(hotorder, "code_sections", lambda objs: objects)
    hotorder.script(str(ROOT / "cmake" / "codelayout.ld"), str(order), str(out), ["m.o"])
    text = out.read_text()
    hot = text.split(".text.hot : {", 1)[1].split("}", 1)[0].split()
    runtime = [f"{lib}(.text" for lib in hotorder.RUNTIME_CODE]
    assert [p for p in hot if p.startswith("*(")] == patterns
    assert all(r in text for r in runtime)
    # the rest of the code in a segment of its own, a page after it; the tables after the code
    assert ": AT(ADDR(.text))" in text and text.index(".text.hot") < text.index(".eh_frame_hdr")


def test_script_without_objdump_writes_the_base_layout(tmp_path, monkeypatch):
    order = tmp_path / "m.txt"
    order.write_text("_ZN1a3hotEv\n")
    out = tmp_path / "m.ld"

    def missing(objs):
        raise FileNotFoundError("objdump")

    monkeypatch.setattr(hotorder, "code_sections", missing)
    hotorder.script(str(ROOT / "cmake" / "codelayout.ld"), str(order), str(out), ["m.o"])
    assert out.read_text() == (ROOT / "cmake" / "codelayout.ld").read_text()


def test_merge_keeps_the_lists_order_and_adds_the_new_functions_after_it():
    listed = [("_ZN1a3hotEv", ["alpha"]), ("_ZN4gone1fEv", ["beta"]), ("_ZN1b3runEv", ["beta"])]
    profiled = [("_ZN1c3newEv", ["gamma"]), ("_ZN1b3runEv", ["alpha"]), ("_ZN1d4lateEv", ["beta"])]
    assert hotorder.merge(listed, profiled) == [
        ("_ZN1a3hotEv", ["alpha"]), ("_ZN4gone1fEv", ["beta"]), ("_ZN1b3runEv", ["alpha", "beta"]),
        ("_ZN1c3newEv", ["gamma"]), ("_ZN1d4lateEv", ["beta"])]


@pytest.mark.parametrize("section, expected", [(".text.hot", True), (".text.other", False), (None, False)])
def test_a_package_with_the_layout_applied_is_told_by_its_sections(tmp_path, section, expected):
    src = tmp_path / "m.c"
    src.write_text("int f(void) { return 1; }\n")
    lib = tmp_path / "pkg" / "zeqkitrte" / "m.so"
    lib.parent.mkdir(parents=True)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(src)], check=True, timeout=60)
    if section:  # the code in an output section of that name, as the layout makes it
        subprocess.run(["objcopy", f"--rename-section=.text={section}", str(lib)], check=True, timeout=60)
    assert hotorder.laid_out(str(tmp_path / "pkg")) is expected


@pytest.mark.parametrize("laid_out", [True, False], ids=["laid out", "without the layout"])
def test_profile_of_a_laid_out_build_is_merged_with_the_list(tmp_path, monkeypatch, capsys, profile, laid_out):
    listing = tmp_path / "hotorder.txt"
    listing.write_text("# made before\n_ZN4gone1fEv beta\n_ZN1b3runEv alpha\n")
    monkeypatch.setattr(hotorder, "LIST", str(listing))
    monkeypatch.setattr(hotorder, "profile", lambda outdir, pkg: [str(profile)])
    monkeypatch.setattr(hotorder, "laid_out", lambda pkg: laid_out)
    assert hotorder.main(["hotorder.py", "--profile", str(tmp_path / "prof"), str(tmp_path / "pkg")]) == 0
    lines = [l for l in capsys.readouterr().out.splitlines() if not l.startswith("#")]
    if laid_out:
        assert lines == ["_ZN4gone1fEv beta", "_ZN1b3runEv alpha beta", "_ZN1a3hotEv alpha beta",
                         "_ZN1a4coldEv alpha"]
    else:
        assert lines == ["_ZN1a3hotEv alpha beta", "_ZN1b3runEv beta", "_ZN1a4coldEv alpha"]


def test_a_laid_out_build_with_an_empty_list_is_refused(tmp_path, monkeypatch, profile):
    # (the output redirected onto the list empties it before the tool reads it)
    listing = tmp_path / "hotorder.txt"
    listing.write_text("")
    monkeypatch.setattr(hotorder, "LIST", str(listing))
    monkeypatch.setattr(hotorder, "profile", lambda outdir, pkg: [str(profile)])
    monkeypatch.setattr(hotorder, "laid_out", lambda pkg: True)
    with pytest.raises(SystemExit, match="lists nothing"):
        hotorder.main(["hotorder.py", "--profile", str(tmp_path / "prof"), str(tmp_path / "pkg")])


# A small library (functions f and g, h another name of f) and the functions
# the list gives it: a module whose library would keep no function in its
# .text is left out of the list (the layout would leave its .text empty).
KEEP_CASES = [
    pytest.param(["f", "g"], None, False, id="all of its code listed"),
    pytest.param(["h", "g"], None, False, id="a function listed by its other name"),
    pytest.param(["f"], None, True, id="a function left in .text"),
    pytest.param(["f"], ".text.hot", False, id="laid out: the executed code is not the rest"),
]


@pytest.mark.parametrize("functions, section, kept", KEEP_CASES)
def test_a_module_left_with_no_code_outside_the_list_is_left_out(tmp_path, functions, section, kept):
    src = tmp_path / "m.c"
    src.write_text("int f(int x) { return x * 3 + 1; }\nint h(int) __attribute__((alias(\"f\")));\n"
                   "int g(int x) { return f(x) * f(x + 2); }\n")
    lib = tmp_path / "pkg" / "zeqkitrte" / "m.so"
    lib.parent.mkdir(parents=True)
    subprocess.run(["cc", "-O1", "-shared", "-fPIC", "-o", str(lib), str(src)], check=True, timeout=60)
    if section:
        subprocess.run(["objcopy", f"--rename-section=.text={section}", str(lib)], check=True, timeout=60)
    # "other" has no library in the package: it counts as keeping code
    names = [(name, ["m", "other"] if name == "f" else ["m"]) for name in functions]
    result, emptied = hotorder.keeping_code(names, str(tmp_path / "pkg"))
    if kept:
        assert (result, emptied) == (names, [])
    else:
        assert emptied == ["m"]
        assert result == ([("f", ["other"])] if "f" in functions else [])


def test_the_list_keeps_every_module_of_the_build():
    # the written list is its own fixed point: no module of it is left out
    pkg = pathlib.Path(os.environ.get("ZEQKIT_PKG_DIR", ROOT / "build" / "pkg"))
    if not any(pkg.rglob("*.so")):
        pytest.skip(f"no build in {pkg}")
    listed = hotorder.read_list(ROOT / "cmake" / "hotorder.txt")
    assert hotorder.keeping_code(listed, str(pkg)) == (listed, [])
