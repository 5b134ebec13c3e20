"""Footprint of the package's libraries: the code text of all of them stays
within its budget, and each module is free of the copies that would
otherwise be repeated in every module: the binding library's formatting of
a fetched interpreter error (one compact definition instead,
src/support/errortext.cpp) and, in the modules built for size, std::string's
out-of-line members (the C++ library's shared instantiation instead,
include/zeqkit/stdstring.hpp)."""
import shutil
import subprocess

import pytest

from conftest import PKG_DIR

FORMAT_SYMBOL = "_ZNK8pybind116detail25error_fetch_and_normalize22format_value_and_traceB5cxx11Ev"
ERROR_STRING_SYMBOL = "_ZN8pybind116detail12error_stringB5cxx11Ev"
FETCH_SYMBOL = "_ZN8pybind116detail25error_fetch_and_normalizeC2EPKc"
# std::string's members that the string operations of a module most often
# instantiate: replace, insert, append, mutate.
STRING_SYMBOLS = (
    "_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE10_M_replaceEmmPKcm",
    "_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE6insertEmPKc",
    "_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE6appendEPKc",
    "_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE6appendEPKcm",
    "_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE9_M_mutateEmmPKcm",
)
TEXT_BUDGET = 12_000_000  # bytes of .text over all libraries of the package
LIBRARIES = sorted(PKG_DIR.rglob("*.so"))


def cache_value(key):
    cache = PKG_DIR.parent / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith(key + ":"):
                return line.split("=", 1)[1]
    return None


def _last_name(so):
    mod = so.name.split(".", 1)[0]
    return so.parent.name if mod == "__init__" else mod


def symbols(so):
    """{name: size} of the defined symbols of a library (its symbol table)."""
    out = subprocess.run(["nm", "-S", "--defined-only", str(so)], capture_output=True, text=True,
                         check=True, timeout=60).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            syms[parts[3]] = int(parts[1], 16)
    return syms


def text_size(so):
    out = subprocess.run(["size", "-A", str(so)], capture_output=True, text=True, check=True, timeout=60).stdout
    return sum(int(p[1]) for p in (ln.split() for ln in out.splitlines()) if len(p) >= 2 and p[0] == ".text")


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
@pytest.mark.parametrize("so", LIBRARIES, ids=lambda p: str(p.relative_to(PKG_DIR)))
def test_each_module_holds_the_compact_error_text(so):
    syms = symbols(so)
    if FETCH_SYMBOL not in syms:
        pytest.skip("the module fetches no interpreter error through the binding library")
    # The library's own definition is about 13 KB; ours forwards in a few bytes.
    assert FORMAT_SYMBOL in syms
    assert syms[FORMAT_SYMBOL] <= 128, f"{so.name}: the binding library's own formatting ({syms[FORMAT_SYMBOL]} bytes)"
    assert syms.get(ERROR_STRING_SYMBOL, 0) <= 1024, f"{so.name}: the binding library's own error_string"


@pytest.mark.skipif(shutil.which("size") is None, reason="size not installed")
def test_code_text_of_all_libraries_within_budget():
    total = sum(text_size(so) for so in LIBRARIES)
    assert LIBRARIES
    assert total <= TEXT_BUDGET, f"code text of the {len(LIBRARIES)} libraries: {total} bytes"


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
@pytest.mark.skipif(cache_value("ZEQKIT_SIZE_BUILD") not in ("ON", "TRUE", "1"),
                    reason="not a build for size (or no build tree beside the package)")
@pytest.mark.parametrize("so", LIBRARIES, ids=lambda p: str(p.relative_to(PKG_DIR)))
def test_modules_built_for_size_share_the_string_members(so):
    hot = set((cache_value("ZEQKIT_HOT_MODULES") or "").split(";"))
    if _last_name(so) in hot:
        pytest.skip("built for speed: keeps its own string members")
    own = [s for s in STRING_SYMBOLS if s in symbols(so)]
    assert not own, f"{so.name} carries its own copy of {own}"
