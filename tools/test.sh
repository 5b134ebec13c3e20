#!/usr/bin/env bash
# Runs all tests: sets up the toolchain and builds when needed, then ctest
# (pytest behaviour tests against the built modules). Extra arguments go to
# ctest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/build.sh"
build="${ZEQKIT_BUILD_DIR:-$root/build}"
ctest --test-dir "$build" --output-on-failure --verbose "$@"
