"""The interpreter step of tools/toolchain.sh against a stand-in source
package: an interpreter the script stamps as built with its flags must have
been compiled with them, also when an earlier run left its build tree behind
(a run stopped half-way, or one of a script that used other flags)."""
import os
import pathlib
import platform
import shutil
import subprocess
import tarfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "tools" / "toolchain.sh"

CONFIGURE = """#!/bin/sh
prefix=; nodist=
for a in "$@"; do case "$a" in --prefix=*) prefix="${a#--prefix=}";; CFLAGS_NODIST=*) nodist="${a#CFLAGS_NODIST=}";; esac; done
printf 'PREFIX=%s\\nCFLAGS_NODIST=%s\\n' "$prefix" "$nodist" > Makefile
cat Makefile.pre >> Makefile
"""
# objects depend on their sources only, as the interpreter's own makefile has it
MAKEFILE = """all: libpython.so
tls.o: tls.c
\tcc -O2 -fPIC $(CFLAGS_NODIST) -c tls.c -o tls.o
libpython.so: tls.o
\tcc -shared -o $@ tls.o
install: all
\tmkdir -p $(PREFIX)/lib $(PREFIX)/bin
\tcp libpython.so $(PREFIX)/lib/
\tprintf '#!/bin/sh\\nexit 1\\n' > $(PREFIX)/bin/python3.13t; chmod +x $(PREFIX)/bin/python3.13t
"""
SYS_PKGS = ("build-essential pkg-config cmake ninja-build ccache dpkg-dev xz-utils libssl-dev zlib1g-dev libffi-dev "
            "libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev uuid-dev libgdbm-dev "
            "libexpat1-dev binutils lld strace ca-certificates").split()


def _installed(p):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True, timeout=30)
    return "install ok installed" in r.stdout


def _source_package(prefix, work):
    tree = work / "Python-3.13.5"
    tree.mkdir(parents=True)
    (tree / "tls.c").write_text("__thread int counter;\nint bump(void) { return ++counter; }\n")
    (tree / "configure").write_text(CONFIGURE)
    (tree / "configure").chmod(0o755)
    (tree / "Makefile.pre").write_text(MAKEFILE)
    src = prefix / "src" / "python"
    src.mkdir(parents=True)
    with tarfile.open(src / "python3.13_3.13.5.orig.tar.xz", "w:xz") as t:
        t.add(tree, arcname="Python-3.13.5")
    (prefix / ".toolchain-rev").write_text("3\n")
    return src


@pytest.mark.skipif(platform.machine() not in ("x86_64", "amd64") or shutil.which("readelf") is None
                    or shutil.which("dpkg-query") is None, reason="x86-64 with binutils and dpkg only")
@pytest.mark.parametrize("leftover_flags", [None, ""], ids=["fresh", "tree left by a run without the flags"])
def test_stamped_interpreter_is_built_with_the_flags(tmp_path, leftover_flags):
    if not all(_installed(p) for p in SYS_PKGS):
        pytest.skip("the script would install system packages")
    prefix = tmp_path / "prefix"
    src = _source_package(prefix, tmp_path / "mk")
    if leftover_flags is not None:
        subprocess.run(["tar", "-C", str(src), "-xf", str(src / "python3.13_3.13.5.orig.tar.xz")], check=True,
                       timeout=60)
        tree = src / "Python-3.13.5"
        subprocess.run(["./configure", f"--prefix={prefix}", f"CFLAGS_NODIST={leftover_flags}"], cwd=tree,
                       check=True, timeout=60)
        subprocess.run(["make", "-s", "tls.o"], cwd=tree, check=True, timeout=60)
    # the stand-in interpreter fails the script's first check after the build
    subprocess.run(["bash", str(SCRIPT)], env=dict(os.environ, ZEQKIT_TOOLCHAIN=str(prefix)),
                   capture_output=True, text=True, timeout=120)
    assert (prefix / ".python-cflags").read_text() == "-mtls-dialect=gnu2"
    rel = subprocess.run(["readelf", "-rW", str(prefix / "lib" / "libpython.so")], capture_output=True, text=True,
                         check=True, timeout=60).stdout
    assert "R_X86_64_DTPMOD64" not in rel and "R_X86_64_TLSDESC" in rel, rel
