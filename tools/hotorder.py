#!/usr/bin/env python3
"""Writes the link order of the package's code: the functions that a run
executes, so that the link puts them side by side at the start of each
library's code and the rest after them.

The kernel maps a library's file pages in blocks around every page touched
(64 KiB), so code that a run executes, spread thin over a library, makes
nearly all of it resident; packed together it makes resident only the blocks
it fills. The list (cmake/hotorder.txt) holds one line per function, in the
order wanted: its symbol name (as in the symbol table: mangled, with the
compiler's suffixes such as .isra.0) and the last names of the modules whose
library executed it, separated by spaces. The configure step splits it into
one symbol ordering file per module (--split); only the functions that the
module's own library executed go first in it, so that a function that runs
in one library does not draw its unused copies in the others forward. A name
that no longer exists is skipped by the linker and a new function goes with
the cold rest, so a stale list costs locality, never the build.

Input: callgrind profiles taken with --demangle=no of the runs that matter,
given first the ones whose order counts most. Within each profile the
functions go by their own instruction count, highest first; names already
listed by an earlier profile keep their place. Only functions of the
package's libraries are listed.

--profile takes the profiles and writes the list (from the worktree, with
the build in build/pkg; written aside first, as the list may be read):
  python3 tools/hotorder.py --profile /tmp/hotprof [build/pkg] > /tmp/hotorder.txt
  mv /tmp/hotorder.txt cmake/hotorder.txt
They are, in this order: fifteen idle cycles of a framework with one task
(the footprint benchmark's scenario, cut by callgrind dumps), the start of
the idle run up to its idle point, a round trip of 300 messages between two
tasks, and the rest of the idle run (stop, join, exit). So the code that an
idle framework has run (its start and its cycles) comes first, side by
side, and fills no more blocks of pages than it needs; the message path
comes next, then the code of the stop.
A build with the layout applied (the listed functions in a code segment
of their own, .text.hot) shows valgrind only the rest of its code: a
profile of it sees none of the functions listed already. --profile tells
such a package by its sections and then merges: the functions of the
existing list (cmake/hotorder.txt) keep their order, each with the modules
of the list and of the profiles, and the functions the profiles add follow
in the profiles' order; names gone from the code stay listed (the linker
skips them). A module whose library would keep no function outside the
list is left out of it (its whole code runs at load, and the layout would
leave its .text empty). A fresh list in the profiles' order alone, stale names
dropped, comes from a build without the layout, e.g.
  ZEQKIT_BUILD_DIR=/tmp/unordered bash tools/build.sh -DZEQKIT_LINK_ORDER=OFF
  python3 tools/hotorder.py --profile /tmp/hotprof /tmp/unordered/pkg > /tmp/hotorder.txt
Split the list (done by the configure step):
  python3 tools/hotorder.py --split cmake/hotorder.txt <directory>
The layout script of one module (done before each link of a module that has
an ordering file), from the base layout and the module's object files:
  python3 tools/hotorder.py --script cmake/codelayout.ld <ordering> <out.ld> <object>...
"""
import collections
import os
import re
import subprocess
import sys

PACKAGE_MARK = "/zeqkitrte/"
# "fn=(id) name", "fn=(id)" (compressed, a name given before) or "fn=name".
NAMED = re.compile(r"^\((\d+)\)(?: (.*))?$")


def _resolve(table, value):
    """The name of a (possibly compressed) file/object/function reference."""
    m = NAMED.match(value)
    if not m:
        return value
    ident, name = m.groups()
    if name is not None:
        table[ident] = name
        return name
    return table.get(ident, "")


def module_of(obj):
    """The last name of the module whose library is at path obj."""
    base = os.path.basename(obj).split(".", 1)[0]
    return os.path.basename(os.path.dirname(obj)) if base == "__init__" else base


def executed(path):
    """{function name: own instruction count} and {function name: {module}}
    of the package's libraries in one callgrind profile."""
    objects, functions = {}, {}
    own = collections.OrderedDict()
    where = collections.defaultdict(set)
    obj = fn = ""
    skip_next = False
    with open(path, errors="replace") as f:
        for line in f:
            if skip_next:  # the inclusive cost line that follows a call
                skip_next = False
                continue
            if line.startswith("ob="):
                obj = _resolve(objects, line[3:].rstrip("\n"))
            elif line.startswith("fn="):
                fn = _resolve(functions, line[3:].rstrip("\n"))
                if PACKAGE_MARK in obj:
                    own.setdefault(fn, 0)
                    where[fn].add(module_of(obj))
            elif line.startswith("cob="):
                _resolve(objects, line[4:].rstrip("\n"))
            elif line.startswith("cfn="):
                _resolve(functions, line[4:].rstrip("\n"))
            elif line.startswith("calls="):
                skip_next = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                if PACKAGE_MARK in obj and fn in own:
                    parts = line.split()
                    if len(parts) >= 2 and parts[1].isdigit():
                        own[fn] += int(parts[1])
    return own, where


def usable(name):
    """A symbol name the linker can find: not an address (code without a
    symbol, e.g. PLT entries) and not demangled (a profile taken without
    --demangle=no)."""
    return bool(name) and not name.startswith("0x") and " " not in name and "(" not in name


def order(profiles):
    """[(function name, [module])] in link order."""
    names, modules = [], collections.defaultdict(set)
    for path in profiles:
        own, where = executed(path)
        demangled = [n for n in own if n and not n.startswith("0x") and not usable(n)]
        if demangled and len(demangled) * 10 > len(own):
            raise SystemExit(f"{path}: demangled names; take the profile with --demangle=no")
        for name in sorted(own, key=lambda n: -own[n]):
            if usable(name):
                if name not in modules:
                    names.append(name)
                modules[name] |= where[name]
    return [(name, sorted(modules[name])) for name in names]


def read_list(listing):
    """[(function name, [module])] of a written list, in its order."""
    names = []
    with open(listing) as f:
        for line in f:
            parts = line.split()
            if parts and not parts[0].startswith("#"):
                names.append((parts[0], parts[1:]))
    return names


def merge(listed, profiled):
    """The functions of the list listed in its order, each with its modules
    and those the profile gives it, then the functions new to the list in
    the profile's order."""
    modules = collections.OrderedDict((name, set(mods)) for name, mods in listed)
    for name, mods in profiled:
        modules.setdefault(name, set()).update(mods)
    return [(name, sorted(mods)) for name, mods in modules.items()]


def libraries(pkg):
    """The paths of the libraries of the package pkg."""
    return [os.path.join(where, lib) for where, _, files in os.walk(pkg) for lib in files if lib.endswith(".so")]


def laid_out(pkg):
    """Whether a library of the package pkg has the layout applied (a
    .text.hot section): a profile of it sees only the code outside it."""
    for lib in libraries(pkg):
        out = subprocess.run(["objdump", "-h", lib], capture_output=True, text=True, check=True).stdout
        if " .text.hot " in out:
            return True
    return False


# The functions of the C runtime's start-up code, which the layout puts with
# the executed code whatever the list holds.
RUNTIME_FUNCTIONS = frozenset(("deregister_tm_clones", "register_tm_clones", "__do_global_dtors_aux",
                               "frame_dummy"))
# A line of objdump -t: address, seven flag characters, section, size, the
# visibility if not the default, name.
SYMBOL = re.compile(r"^([0-9a-f]+) .{7} (\S+)\s+([0-9a-f]+)\s+(?:\.hidden |\.protected |\.internal )?(\S+)$")


def functions_by_address(lib):
    """{address: {name}} of the functions a library defines, and the
    addresses of those in its .text (the code that the layout leaves out
    of the executed code)."""
    out = subprocess.run(["objdump", "-t", lib], capture_output=True, text=True, check=True).stdout
    names, rest = collections.defaultdict(set), set()
    for line in out.splitlines():
        m = SYMBOL.match(line)
        if not m or " F " not in line or int(m.group(3), 16) == 0:
            continue
        address, section, name = int(m.group(1), 16), m.group(2), m.group(4)
        names[address].add(name)
        if section == ".text" and name not in RUNTIME_FUNCTIONS:
            rest.add(address)
    return names, rest


def keeping_code(names, pkg):
    """names without the modules whose library would keep no function in
    its .text: listed with all of its code, a module would have its .text
    left empty (at the address of what follows it), so such a module, whose
    code runs whole anyway, is better left out of the list; a function left
    without a module goes. Libraries not in pkg count as keeping code."""
    libs = {module_of(lib): lib for lib in libraries(pkg)}
    listed = collections.defaultdict(set)
    for name, modules in names:
        for module in modules:
            listed[module].add(name)
    emptied = set()
    for module, functions in listed.items():
        if module in libs:
            by_address, rest = functions_by_address(libs[module])
            if all(by_address[a] & functions for a in rest):
                emptied.add(module)
    kept = [(name, [m for m in modules if m not in emptied]) for name, modules in names]
    return [(name, modules) for name, modules in kept if modules], sorted(emptied)


def write_if_changed(path, content):
    """Writes content to path unless the file holds it already (a new time
    stamp would relink the module)."""
    try:
        with open(path) as f:
            if f.read() == content:
                return
    except OSError:
        pass
    with open(path + ".tmp", "w") as f:
        f.write(content)
    os.replace(path + ".tmp", path)


def split(listing, outdir):
    """Writes <outdir>/<module>.txt, the symbol ordering file of each module
    the list names, each only when its content changes (a new time stamp
    would relink the module); removes those of modules it no longer names."""
    per = collections.defaultdict(list)
    with open(listing) as f:
        for line in f:
            parts = line.split()
            if not parts or parts[0].startswith("#"):
                continue
            for module in parts[1:]:
                per[module].append(parts[0])
    os.makedirs(outdir, exist_ok=True)
    for module, names in per.items():
        path = os.path.join(outdir, module + ".txt")
        write_if_changed(path, "".join(n + "\n" for n in names))
    for entry in os.listdir(outdir):
        if entry.endswith(".txt") and entry[:-4] not in per:
            os.remove(os.path.join(outdir, entry))


# The start-up code of the C runtime and the C library's static part come in
# one code section per file, and run at every load.
RUNTIME_CODE = ("*crti.o", "*crtbeginS.o", "*crtendS.o", "*crtn.o", "*libc_nonshared.a:*")


def code_sections(objects):
    """{symbol: name of its code section} of the object files."""
    found = {}
    for obj in objects:
        out = subprocess.run(["objdump", "-t", obj], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            secs = [t for t in parts[1:-1] if t.startswith(".text")]
            if secs and len(parts) >= 5:
                found.setdefault(parts[-1], secs[0])
    return found


def script(layout, ordering, out, objects):
    """Writes out, the layout script of one module: the base layout, and
    the code sections of the functions the ordering file names (the code a
    run executes) in an output section of their own, .text.hot, which lld
    puts into a code segment of its own ahead of the rest of the code; a
    page between the two leaves them separate mappings, so that the kernel,
    which maps the blocks of pages around each page touched, maps none of
    the rest with the executed code. Written only when its content changes."""
    with open(ordering) as f:
        names = [n for n in f.read().split() if n]
    with open(layout) as f:
        base = f.read()
    try:
        where = code_sections(objects)
    except (OSError, subprocess.CalledProcessError) as e:
        # without objdump the module links with the base layout, as unordered
        print(f"hotorder.py: {e}: {out} is the base layout", file=sys.stderr)
        where = None
    patterns = [f"*({where[n]})" for n in names if n in where] if where else []
    patterns = list(dict.fromkeys([f"{lib}(.text .text.*)" for lib in RUNTIME_CODE] + patterns))
    head, _, rest = base.partition("/* The executed code */")
    body = "\n".join(f"    {p}" for p in patterns)
    content = base if where is None else (head + "/* made by tools/hotorder.py --script from the ordering of this module */\n"
               "SECTIONS { .plt : { *(.plt) } } INSERT AFTER .fini;\n"
               "SECTIONS {\n  .text.hot : {\n" + body + "\n  }\n"
               "  .text (ALIGN(0x1000) + 0x1000) : AT(ADDR(.text)) { *(.text .text.*) }\n"
               + rest.split("/* The tables */", 1)[1].split("SECTIONS {", 1)[1].rsplit("} INSERT AFTER .text;", 1)[0]
               + "} INSERT AFTER .plt;\n")
    write_if_changed(out, content)


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/opt/zeqkit-toolchain/bin/python3.13t"
LIST = os.path.join(ROOT, "cmake", "hotorder.txt")
# The footprint scenario with a dump of the profile at the idle point.
IDLE_DRIVER = """
import os, subprocess, sys, time
sys.argv = [sys.argv[0]]
import idlefw
def dump():
    subprocess.run(["callgrind_control", "-d", str(os.getpid())], capture_output=True, timeout=120)
    time.sleep(1.5)  # fifteen idle cycles of the task
    subprocess.run(["callgrind_control", "-d", str(os.getpid())], capture_output=True, timeout=120)
    return True
result, ok = idlefw.idle_with_one_task(dump)
sys.exit(0 if ok else 1)
"""
PROFILE_TIMEOUT = 900  # seconds for one run under callgrind


def profile(outdir, pkg):
    """Runs the scenarios under callgrind into outdir; the profiles in the
    order of the list."""
    os.makedirs(outdir, exist_ok=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([pkg, os.path.join(ROOT, "tests"),
                                                        os.path.join(ROOT, "bench")]))
    runs = {
        "idle.cg": ["-c", IDLE_DRIVER],
        "rt.cg": [os.path.join(ROOT, "bench", "bench_fw.py"), "--child", "roundtrip", "300"],
    }
    for name, args in runs.items():
        out = os.path.join(outdir, name)
        for old in os.listdir(outdir):
            if old == name or old.startswith(name + "."):
                os.remove(os.path.join(outdir, old))
        subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}",
                        PYTHON, *args], env=env, cwd=ROOT, check=True, capture_output=True,
                       timeout=PROFILE_TIMEOUT)
    start, cycles = (os.path.join(outdir, f"idle.cg.{i}") for i in (1, 2))
    if not (os.path.exists(start) and os.path.exists(cycles)):
        raise SystemExit("the idle run was not cut at its idle point (no callgrind_control?)")
    return [cycles, start, os.path.join(outdir, "rt.cg"), os.path.join(outdir, "idle.cg")]


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(argv) >= 2 else 2
    if argv[1] == "--split":
        if len(argv) != 4:
            print(__doc__)
            return 2
        split(argv[2], argv[3])
        return 0
    if argv[1] == "--script":
        if len(argv) < 6:
            print(__doc__)
            return 2
        script(argv[2], argv[3], argv[4], argv[5:])
        return 0
    if argv[1] == "--profile":
        if len(argv) not in (3, 4):
            print(__doc__)
            return 2
        pkg = os.path.abspath(argv[3]) if len(argv) == 4 else os.path.join(ROOT, "build", "pkg")
        names = order(profile(argv[2], pkg))
        if laid_out(pkg):
            listed = read_list(LIST)
            if not listed:
                raise SystemExit(f"{pkg} has the layout applied, but {LIST} lists nothing to merge with"
                                 " (the output redirected onto it?)")
            names = merge(listed, names)
            print(f"{pkg} has the layout applied: merged with {LIST} ({len(listed)} listed,"
                  f" {len(names) - len(listed)} added)", file=sys.stderr)
        names, emptied = keeping_code(names, pkg)
        if emptied:
            print(f"left out (all of their code listed): {' '.join(emptied)}", file=sys.stderr)
    else:
        names = order(argv[1:])
    out = sys.stdout
    out.write("# Functions of the package that a run executes, in link order, each with the modules\n"
              "# whose library executed it; made by tools/hotorder.py.\n")
    for name, modules in names:
        out.write(" ".join([name, *modules]) + "\n")
    print(f"{len(names)} functions", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
