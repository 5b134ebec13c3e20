#!/usr/bin/env bash
# Builds every module of the package into build/pkg (sets up the toolchain
# first when it is missing). Usage: tools/build.sh [extra cmake args]
# ZEQKIT_JOBS caps the parallel compile jobs (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/toolchain.sh"
build="${ZEQKIT_BUILD_DIR:-$root/build}"
gen=()
command -v ninja >/dev/null && [ ! -f "$build/CMakeCache.txt" ] && gen=(-G Ninja)
cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j"${ZEQKIT_JOBS:-$(nproc)}"
