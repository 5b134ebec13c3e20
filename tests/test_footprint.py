"""Footprint of the package's libraries: the code text of all of them stays
within its budget, and each module is free of the copies that would
otherwise be repeated in every module: the binding library's formatting of
a fetched interpreter error (one compact definition instead,
src/support/errortext.cpp) and, in the modules built for size, std::string's
out-of-line members (the C++ library's shared instantiation instead,
include/zeqkit/stdstring.hpp). Linked with lld, each library's code starts
with the functions a run executes (cmake/hotorder.txt), side by side, and the
call stubs before them, so that the cold rest stays out of memory."""
import pathlib
import platform
import shutil
import subprocess
import sysconfig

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
ROOT = pathlib.Path(__file__).resolve().parents[1]
HOT_LIST = ROOT / "cmake" / "hotorder.txt"
# Bytes of functions outside the list that may lie among the listed ones:
# the start-up code of the C runtime comes in one section, of which only a
# part runs.
HOT_GAP_LIMIT = 4096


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


def symbol_table(so):
    """[(address, size, type letter, name)] of the defined symbols of a library."""
    out = subprocess.run(["nm", "-S", "--defined-only", str(so)], capture_output=True, text=True,
                         check=True, timeout=60).stdout
    return [(int(p[0], 16), int(p[1], 16), p[2], p[3]) for p in (ln.split() for ln in out.splitlines())
            if len(p) == 4]


def symbols(so):
    """{name: size} of the defined symbols of a library (its symbol table)."""
    return {name: size for _, size, _, name in symbol_table(so)}


def text_size(so):
    out = subprocess.run(["size", "-A", str(so)], capture_output=True, text=True, check=True, timeout=60).stdout
    # the code a run executes (.text.hot, in an ordered link) and the rest
    return sum(int(p[1]) for p in (ln.split() for ln in out.splitlines())
               if len(p) >= 2 and p[0] in (".text", ".text.hot"))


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


# The interned names the libraries use are one table that they share
# (zeqkit::shared_names in include/zeqkit/pyapi.hpp), made by the one module
# that owns it: a library keeps only its pointer to the owner's record. A
# table kept by each library (once include/zeqkit/names.hpp's) hashes its
# names all over it, so every page of it becomes resident in every library
# loaded.
NAME_TABLE_SYMBOL = "_ZZN6zeqkit12names_detail8TheTableEvE1t"
SHARED_NAMES_MARK = "12shared_names"
SHARED_NAMES_DATA_BUDGET = 64  # a pointer, or the owner's record


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
@pytest.mark.parametrize("so", LIBRARIES, ids=lambda p: str(p.relative_to(PKG_DIR)))
def test_no_library_keeps_a_name_table_of_its_own(so):
    table = symbol_table(so)
    assert NAME_TABLE_SYMBOL not in {name for *_, name in table}, f"{so.name}: keeps a name table of its own"
    data = {name: size for _, size, kind, name in table if kind in "bBdDrRvV" and SHARED_NAMES_MARK in name}
    assert all(size <= SHARED_NAMES_DATA_BUDGET for size in data.values()), f"{so.name}: {data}"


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


def listed_modules():
    """{module last name: [function]} of the committed link order."""
    per = {}
    if HOT_LIST.exists():
        for line in HOT_LIST.read_text().splitlines():
            parts = line.split()
            if parts and not parts[0].startswith("#"):
                for module in parts[1:]:
                    per.setdefault(module, []).append(parts[0])
    return per


def ordered_build():
    return (cache_value("ZEQKIT_SIZE_BUILD") in ("ON", "TRUE", "1") and cache_value("ZEQKIT_LINK_ORDER") != "OFF"
            and shutil.which("ld.lld") is not None and HOT_LIST.exists())


def sections(so):
    """{section name: (address, size)} of a library."""
    out = subprocess.run(["readelf", "-SW", str(so)], capture_output=True, text=True, check=True, timeout=60).stdout
    found = {}
    for line in out.splitlines():
        parts = line.replace("[ ", "[").split()
        if len(parts) >= 6 and parts[0].startswith("[") and parts[1].startswith("."):
            found[parts[1]] = (int(parts[3], 16), int(parts[5], 16))
    return found


def functions_by_address(so):
    """{address: (size, names)} of the functions of a library."""
    funcs = {}
    for addr, size, kind, name in symbol_table(so):
        if kind in "tTwW":
            old = funcs.get(addr, (0, set()))
            funcs[addr] = (max(size, old[0]), old[1] | {name})
    return funcs


@pytest.mark.skipif(shutil.which("nm") is None or shutil.which("readelf") is None, reason="binutils not installed")
@pytest.mark.skipif(not ordered_build(), reason="no ordered link (lld missing, ordering off or no size build)")
@pytest.mark.parametrize("so", LIBRARIES, ids=lambda p: str(p.relative_to(PKG_DIR)))
def test_executed_code_comes_first(so):
    listed = listed_modules().get(_last_name(so))
    if not listed:
        pytest.skip("the link order names no function of this module")
    order_file = PKG_DIR.parent / "hotorder" / f"{_last_name(so)}.txt"
    assert order_file.exists(), f"no ordering file {order_file} made from {HOT_LIST}"
    assert order_file.read_text().split() == listed
    secs = sections(so)
    lo = secs.get(".text.hot", secs[".text"])[0]
    hi = sum(secs[".text"])
    hot = set(listed)
    funcs = sorted((a, s, bool(n & hot)) for a, (s, n) in functions_by_address(so).items() if lo <= a < hi)
    last_hot = max((i for i, f in enumerate(funcs) if f[2]), default=-1)
    assert last_hot >= 0, f"{so.name}: none of the {len(listed)} listed functions is in the library"
    gap = sum(s for a, s, h in funcs[:last_hot] if not h)
    assert gap <= HOT_GAP_LIMIT, f"{so.name}: {gap} bytes of unlisted functions among the listed ones"


# The order of sections the layout script (cmake/codelayout.ld) sets: (the
# section that comes first, the one after it).
SECTION_ORDER = [
    pytest.param(".plt", ".text", id="call stubs before the code"),
    pytest.param(".plt", ".text.hot", id="call stubs before the executed code"),
    pytest.param(".text.hot", ".text", id="executed code before the rest"),
    pytest.param(".eh_frame", ".gcc_except_table", id="exception tables after the unwind data"),
    pytest.param(".text", ".eh_frame_hdr", id="unwind search table after the code"),
    pytest.param(".text", ".eh_frame", id="unwind data after the code"),
]


@pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")
@pytest.mark.skipif(not ordered_build(), reason="no ordered link (lld missing, ordering off or no size build)")
@pytest.mark.parametrize("first, then", SECTION_ORDER)
@pytest.mark.parametrize("so", LIBRARIES, ids=lambda p: str(p.relative_to(PKG_DIR)))
def test_section_placement(so, first, then):
    secs = sections(so)
    if first not in secs or then not in secs:
        pytest.skip(f"the library has no {first if first not in secs else then}")
    assert secs[first][0] < secs[then][0], f"{so.name}: {then} comes before {first}"


def segments(so):
    """[(flags, {section name})] of the loadable segments of a library, in order."""
    out = subprocess.run(["readelf", "-lW", str(so)], capture_output=True, text=True, check=True, timeout=60).stdout
    headers, mapping = out.split("Program Headers:", 1)[1].split("Section to Segment mapping:", 1)
    # One line per program header after the column titles; the interpreter's
    # request line, where present, is no header of its own.
    kinds = [ln.split() for ln in headers.splitlines()[2:] if ln.strip() and not ln.strip().startswith("[")]
    sections_of = [ln.split()[1:] for ln in mapping.splitlines() if ln.split()[:1] and ln.split()[0].isdigit()]
    return [(kind[-2], set(names)) for kind, names in zip(kinds, sections_of) if kind[0] == "LOAD"]


def load_segment_of(so, section):
    """(start, end) of the addresses of the loadable segment that holds section."""
    out = subprocess.run(["readelf", "-lW", str(so)], capture_output=True, text=True, check=True, timeout=60).stdout
    spans = [(int(p[2], 16), int(p[2], 16) + int(p[5], 16)) for p in (ln.split() for ln in out.splitlines())
             if p[:1] == ["LOAD"]]
    return next(span for span, (_, names) in zip(spans, segments(so)) if section in names)


@pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")
@pytest.mark.skipif(not ordered_build(), reason="no ordered link (lld missing, ordering off or no size build)")
@pytest.mark.parametrize("so", LIBRARIES, ids=lambda p: str(p.relative_to(PKG_DIR)))
def test_executed_code_in_a_segment_of_its_own(so):
    # The kernel maps the blocks of pages around each page touched, but no
    # further than the mapping: with a page between them, the executed code
    # and the rest are two mappings, and the rest stays out of memory.
    if not listed_modules().get(_last_name(so)):
        pytest.skip("the link order names no function of this module")
    secs = sections(so)
    assert ".text.hot" in secs, f"{so.name}: the executed code shares the segment of the rest"
    hot, rest = load_segment_of(so, ".text.hot"), load_segment_of(so, ".text")
    assert hot != rest, f"{so.name}: the executed code shares the segment of the rest"
    assert rest[0] - hot[1] >= 4096, f"{so.name}: the two code segments touch (one mapping)"


# What only an exception that passes reads: in a read-only segment of its own,
# so that the kernel's mapping of the blocks around each page that loading
# touches (the dynamic symbols, relocations and constants) does not bring it in.
COLD_TABLES = (".eh_frame_hdr", ".eh_frame", ".gcc_except_table")


@pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")
@pytest.mark.skipif(not ordered_build(), reason="no ordered link (lld missing, ordering off or no size build)")
@pytest.mark.parametrize("so", LIBRARIES, ids=lambda p: str(p.relative_to(PKG_DIR)))
def test_unwind_and_exception_tables_in_a_segment_of_their_own(so):
    segs = segments(so)
    cold = [(f, s) for f, s in segs if s & set(COLD_TABLES)]
    assert len(cold) == 1, f"{so.name}: the tables lie in {len(cold)} segments"
    flags, names = cold[0]
    assert flags == "R", f"{so.name}: the tables are mapped {flags}"
    assert names <= set(COLD_TABLES), f"{so.name}: {sorted(names - set(COLD_TABLES))} share their segment"


def linked_with_lld(so):
    out = subprocess.run(["readelf", "-p", ".comment", str(so)], capture_output=True, text=True, timeout=60).stdout
    return "LLD" in out


@pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")
@pytest.mark.parametrize("so", LIBRARIES, ids=lambda p: str(p.relative_to(PKG_DIR)))
def test_relative_relocations_packed_where_the_linker_can(so):
    keys = ("ZEQKIT_HAVE_LLD_RELR", "ZEQKIT_HAVE_LLD_RELR_MARK") if linked_with_lld(so) else ("ZEQKIT_HAVE_RELR",)
    if not any(cache_value(k) == "1" for k in keys):
        pytest.skip("the linker of this build packs no relative relocations")
    dynamic = subprocess.run(["readelf", "-d", str(so)], capture_output=True, text=True, check=True,
                             timeout=60).stdout
    assert "(RELR)" in dynamic, f"{so.name}: relative relocations not packed"
    # Without the version record the loader refuses a library with them.
    versions = subprocess.run(["readelf", "-V", str(so)], capture_output=True, text=True, check=True,
                              timeout=60).stdout
    assert "GLIBC_ABI_DT_RELR" in versions, f"{so.name}: no GLIBC_ABI_DT_RELR among the versions it needs"


# Weak references of the compiler's start-up code that nothing in the process
# defines: left to the loader, each would be looked up, in vain, through every
# library of the scope for every module loaded.
UNDEFINED_WEAK = ("__gmon_start__", "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable")


def dynamic_undefined(so):
    """Names the library's dynamic symbol table leaves to the loader."""
    out = subprocess.run(["readelf", "--dyn-syms", "-W", str(so)], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    return {p[7].split("@")[0] for p in (ln.split() for ln in out.splitlines())
            if len(p) >= 8 and p[0].endswith(":") and p[6] == "UND"}


@pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")
@pytest.mark.parametrize("so", LIBRARIES, ids=lambda p: str(p.relative_to(PKG_DIR)))
def test_start_up_code_leaves_no_weak_look_up_to_the_loader(so):
    undefined = dynamic_undefined(so)
    assert "PyModuleDef_Init" in undefined, f"{so.name}: the table was not read"
    left = sorted(undefined.intersection(UNDEFINED_WEAK))
    assert not left, f"{so.name} leaves {left} to the loader"


# Relocations by which a module's code reaches thread-local data, and what
# each means for a read: a call of __tls_get_addr (general and local
# dynamic), or a place in the loader's static block, which a module loaded
# late may not claim (initial and local exec).
TLS_RELOCATIONS = [
    ("R_X86_64_DTPMOD64", "reads thread-local data through __tls_get_addr"),
    ("R_X86_64_TPOFF64", "claims static thread-local room"),
    ("R_X86_64_TPOFF32", "claims static thread-local room"),
]


@pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")
@pytest.mark.skipif(cache_value("ZEQKIT_HAVE_TLS_GNU2") != "1",
                    reason="the compiler of this build has no TLS descriptors")
@pytest.mark.parametrize("so", LIBRARIES, ids=lambda p: str(p.relative_to(PKG_DIR)))
def test_thread_local_reads_go_through_descriptors(so):
    relocations = subprocess.run(["readelf", "-rW", str(so)], capture_output=True, text=True, check=True,
                                 timeout=60).stdout
    dynamic = subprocess.run(["readelf", "-dW", str(so)], capture_output=True, text=True, check=True,
                             timeout=60).stdout
    found = [f"{kind} ({meaning})" for kind, meaning in TLS_RELOCATIONS if kind in relocations]
    assert not found, f"{so.name}: {found}"
    assert "STATIC_TLS" not in dynamic, f"{so.name} needs static thread-local room"


@pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")
@pytest.mark.skipif(platform.machine() not in ("x86_64", "amd64"), reason="TLS descriptors are built on x86-64 only")
def test_the_interpreters_thread_local_reads_go_through_descriptors():
    # the toolchain builds the interpreter's library with TLS descriptors: its
    # current-thread read is on almost every call into the interpreter
    lib = pathlib.Path(sysconfig.get_config_var("LIBDIR")) / sysconfig.get_config_var("INSTSONAME")
    if not lib.is_file():
        pytest.skip(f"no shared interpreter library at {lib}")
    relocations = subprocess.run(["readelf", "-rW", str(lib)], capture_output=True, text=True, check=True,
                                 timeout=60).stdout
    assert "R_X86_64_DTPMOD64" not in relocations and "R_X86_64_TLSDESC" in relocations, lib
