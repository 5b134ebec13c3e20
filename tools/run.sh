#!/usr/bin/env bash
# The main job: builds what is missing, then runs the example program on the
# built run-time environment.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/build.sh" >/dev/null
build="${ZEQKIT_BUILD_DIR:-$root/build}"
PYTHONPATH="$build/pkg" exec "${ZEQKIT_TOOLCHAIN:-/opt/zeqkit-toolchain}/bin/python3.13t" \
    "$root/examples/rteinfo.py" "$@"
