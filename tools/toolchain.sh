#!/usr/bin/env bash
# Sets up the toolchain the project builds and tests with, idempotently:
#   - build-time libraries from the machine's own Debian suite (apt-get install),
#   - a free-threaded CPython (--disable-gil, shared) built from Debian's
#     python3.13 source package under $ZEQKIT_TOOLCHAIN,
#   - pybind11 3.x headers and pytest (with what it needs) extracted into the
#     prefix from Debian packages, without installing them into the system.
# Extra suites are reached through a private apt configuration kept under the
# prefix; the machine's own apt set-up is left untouched.
# Every step whose result is already there is skipped.
set -euo pipefail

PREFIX="${ZEQKIT_TOOLCHAIN:-/opt/zeqkit-toolchain}"
# Bump when a step below changes in a way that needs a rebuild of the prefix.
TOOLCHAIN_REV=3
STAMP="$PREFIX/.toolchain-rev"
JOBS="$(nproc)"
# What the interpreter is compiled with beyond its defaults. On x86-64 its
# thread-local reads (the current thread state, read on almost every call
# into the interpreter) go through TLS descriptors rather than a call of
# __tls_get_addr each. The flags are kept in a stamp beside the interpreter:
# an interpreter built with other flags is built again, once.
PY_CFLAGS_NODIST=""
case "$(uname -m)" in x86_64|amd64) PY_CFLAGS_NODIST="-mtls-dialect=gnu2" ;; esac
PY_STAMP="$PREFIX/.python-cflags"
py_current() { [ -x "$PREFIX/bin/python3.13t" ] && [ -f "$PY_STAMP" ] && [ "$(cat "$PY_STAMP")" = "$PY_CFLAGS_NODIST" ]; }

log() { printf '[toolchain] %s\n' "$*" >&2; }

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$TOOLCHAIN_REV" ] \
   && py_current && [ -f "$PREFIX/include/pybind11/pybind11.h" ] \
   && [ -f "$PREFIX/lib/debpython/pykka/__init__.py" ]; then
    # The prefix is complete; only the system libraries may be missing on a
    # fresh machine that reuses a copied prefix.
    if command -v cmake >/dev/null && command -v g++ >/dev/null && command -v ld.lld >/dev/null && command -v strace >/dev/null \
       && [ -f /usr/include/openssl/evp.h ]; then
        exit 0
    fi
fi

# ---------------------------------------------------------------- system deps
SYS_PKGS=(build-essential pkg-config cmake ninja-build ccache dpkg-dev xz-utils
          libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev
          libreadline-dev libncurses-dev uuid-dev libgdbm-dev libexpat1-dev
          binutils lld strace ca-certificates)
missing=()
for p in "${SYS_PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    log "installing system packages: ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# A stale or foreign prefix is rebuilt from scratch.
if [ -d "$PREFIX" ] && { [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$TOOLCHAIN_REV" ]; }; then
    log "prefix $PREFIX is stale; rebuilding it"
    $SUDO rm -rf "$PREFIX"
fi
$SUDO mkdir -p "$PREFIX"
if [ ! -w "$PREFIX" ]; then $SUDO chown "$(id -u):$(id -g)" "$PREFIX"; fi

# ------------------------------------------------------- private apt set-up
APTDIR="$PREFIX/apt"
mirror() {
    # The Debian archive address is whatever the machine's own sources use.
    local uri=""
    if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
        uri="$(awk '/^URIs:/ {print $2}' /etc/apt/sources.list.d/*.sources \
               | grep -v -e security -e updates | grep -i debian | head -n1 || true)"
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri="$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)"
    fi
    [ -n "$uri" ] || { log "no Debian archive address found in the machine's apt sources"; exit 1; }
    printf '%s' "$uri"
}
setup_apt() {
    [ -f "$APTDIR/apt.conf" ] && return 0
    local uri keyring
    uri="$(mirror)"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    mkdir -p "$APTDIR"/{lists/partial,cache/archives/partial,etc/preferences.d,etc/sources.list.d}
    cat > "$APTDIR/etc/sources.list" <<SRC
deb [signed-by=$keyring] $uri trixie main
deb-src [signed-by=$keyring] $uri trixie main
deb [signed-by=$keyring] $uri sid main
SRC
    cat > "$APTDIR/apt.conf" <<CONF
Dir::Etc::SourceList "$APTDIR/etc/sources.list";
Dir::Etc::SourceParts "$APTDIR/etc/sources.list.d";
Dir::Etc::PreferencesParts "$APTDIR/etc/preferences.d";
Dir::State::Lists "$APTDIR/lists";
Dir::Cache "$APTDIR/cache";
Dir::Cache::archives "$APTDIR/cache/archives";
APT::Sandbox::User "root";
CONF
    APT_CONFIG="$APTDIR/apt.conf" apt-get update -qq -o APT::Get::List-Cleanup=0
}
papt() { APT_CONFIG="$APTDIR/apt.conf" "$@"; }

# Fetch the .deb of a package from a given suite into the cache and extract it.
fetch_deb() {   # suite package
    local suite="$1" pkg="$2" dl="$PREFIX/src/debs"
    mkdir -p "$dl"
    ( cd "$dl" && papt apt-get download -qq "$pkg/$suite" >/dev/null )
    local deb
    deb="$(ls -t "$dl"/"${pkg}"_*.deb | head -n1)"
    dpkg -x "$deb" "$PREFIX/src/debroot"
}

# --------------------------------------------------------------- interpreter
if ! py_current; then
    src="$PREFIX/src/python"
    if ! ls "$src"/python3.13_*.orig.tar.* >/dev/null 2>&1; then
        setup_apt
        rm -rf "$src"; mkdir -p "$src"
        log "downloading the python3.13 source package (trixie)"
        ( cd "$src" && papt apt-get source --download-only -qq python3.13/trixie >/dev/null )
    fi
    orig="$(ls "$src"/python3.13_*.orig.tar.* | head -n1)"
    # a tree left by an earlier run (stopped half-way, or built with other
    # flags) would keep its objects: the interpreter's makefile rebuilds an
    # object for a change of its sources only
    rm -rf "$src"/Python-*
    tar -C "$src" -xf "$orig"
    tree="$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'Python-*' | head -n1)"
    buildlog="$src/build.log"
    log "building free-threaded CPython in $tree (output in $buildlog)"
    if ! ( cd "$tree" \
      && ./configure -q --prefix="$PREFIX" --disable-gil --enable-shared \
            --with-ensurepip=no LDFLAGS="-Wl,-rpath,$PREFIX/lib" \
            CFLAGS_NODIST="$PY_CFLAGS_NODIST" \
      && make -s -j"$JOBS" \
      && make -s install ) >"$buildlog" 2>&1; then
        tail -n 40 "$buildlog" >&2
        log "the interpreter's build failed (the whole output is in $buildlog)"
        exit 1
    fi
    rm -rf "$tree"
    # the stamp says what the installed library was built with: checked
    if [ -n "$PY_CFLAGS_NODIST" ] && command -v readelf >/dev/null; then
        for lib in "$PREFIX"/lib/libpython*.so*; do
            [ -f "$lib" ] || continue
            rel="$(readelf -rW "$lib")"
            # libpython3.so only forwards the stable ABI: it has no
            # thread-local data, so there is nothing to check
            grep -q 'R_X86_64_TLSDESC\|R_X86_64_DTPMOD64\|R_X86_64_TPOFF' <<<"$rel" || continue
            if grep -q R_X86_64_DTPMOD64 <<<"$rel" || ! grep -q R_X86_64_TLSDESC <<<"$rel"; then
                log "$lib still reads its thread-local data through __tls_get_addr"
                exit 1
            fi
        done
    fi
    printf '%s' "$PY_CFLAGS_NODIST" > "$PY_STAMP"
fi
PY="$PREFIX/bin/python3.13t"
"$PY" -c 'import sys; assert not sys._is_gil_enabled(), "interpreter has the GIL"'

# ------------------------------------------------- pybind11 and pytest (debs)
SITE="$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
if [ ! -f "$PREFIX/include/pybind11/pybind11.h" ] || [ ! -f "$SITE/zeqkit-debs.pth" ]; then
    setup_apt
    rm -rf "$PREFIX/src/debroot"
    fetch_deb sid pybind11-dev
    for p in python3-pytest python3-pluggy python3-iniconfig python3-packaging python3-pytest-timeout; do
        fetch_deb trixie "$p"
    done
    mkdir -p "$PREFIX/include"
    rm -rf "$PREFIX/include/pybind11"
    cp -r "$PREFIX/src/debroot/usr/include/pybind11" "$PREFIX/include/pybind11"
    mkdir -p "$PREFIX/share/cmake"
    rm -rf "$PREFIX/share/cmake/pybind11"
    cp -r "$PREFIX/src/debroot/usr/lib/cmake/pybind11" "$PREFIX/share/cmake/pybind11" 2>/dev/null \
      || cp -r "$PREFIX"/src/debroot/usr/share/cmake/pybind11 "$PREFIX/share/cmake/pybind11" 2>/dev/null || true
    rm -rf "$PREFIX/lib/debpython"; mkdir -p "$PREFIX/lib/debpython"
    cp -r "$PREFIX"/src/debroot/usr/lib/python3/dist-packages/. "$PREFIX/lib/debpython/"
    echo "$PREFIX/lib/debpython" > "$SITE/zeqkit-debs.pth"
fi
"$PY" -c 'import pytest, pytest_timeout' >/dev/null

# ------------------------------------ pykka (pure Python, for the peer benchmark)
# Optional: bench/bench_peers.py falls back to a plain-Python actor without it.
if [ ! -f "$PREFIX/lib/debpython/pykka/__init__.py" ]; then
    if setup_apt && fetch_deb trixie python3-pykka \
       && [ -d "$PREFIX/src/debroot/usr/lib/python3/dist-packages/pykka" ]; then
        cp -r "$PREFIX"/src/debroot/usr/lib/python3/dist-packages/pykka* "$PREFIX/lib/debpython/"
    else
        log "python3-pykka could not be had: the peer benchmark uses its plain-Python actor"
    fi
fi

echo "$TOOLCHAIN_REV" > "$STAMP"
log "ready: $PY"
