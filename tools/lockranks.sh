#!/usr/bin/env bash
# Runs the tests against a build that checks the lock order at run time
# (-DZEQKIT_LOCK_RANKS=ON, see include/zeqkit/lock.hpp): every thread keeps
# the ranks of the locks it holds, and a take out of order ends the process
# with both locks' names (a failed test, or a crashed child interpreter).
# Builds into its own directory (build-lockranks, or ZEQKIT_LOCKRANKS_DIR).
# Usage: tools/lockranks.sh [pytest arguments; default: the whole suite]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZEQKIT_LOCKRANKS_DIR:-$root/build-lockranks}"
ZEQKIT_BUILD_DIR="$build" bash "$root/tools/build.sh" -DZEQKIT_LOCK_RANKS=ON
py="${ZEQKIT_TOOLCHAIN:-/opt/zeqkit-toolchain}/bin/python3.13t"
cd "$root"
if [ "$#" -eq 0 ]; then set -- tests; fi
ZEQKIT_PKG_DIR="$build/pkg" PYTHONPATH="$build/pkg" PYTHONDONTWRITEBYTECODE=1 \
    exec "$py" -m pytest -q -p no:cacheprovider --timeout=300 "$@"
