#!/usr/bin/env bash
# The main job: builds what is missing, then runs an example program on the
# built run-time environment: examples/first_program.py, or the example
# named by the first argument (tools/run.sh worker_pool; any program of
# examples/, listed when the name is unknown). Further arguments go to the
# program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
example="${1:-first_program}"
[ $# -gt 0 ] && shift
example="${example%.py}"
if [ ! -f "$root/examples/$example.py" ]; then
    echo "tools/run.sh: no example '$example'; there are:" $(cd "$root/examples" && ls *.py | sed 's/\.py$//') >&2
    exit 2
fi
bash "$root/tools/build.sh" >/dev/null
build="${ZEQKIT_BUILD_DIR:-$root/build}"
cd "$root"
PYTHONPATH="$build/pkg" exec "${ZEQKIT_TOOLCHAIN:-/opt/zeqkit-toolchain}/bin/python3.13t" \
    "$root/examples/$example.py" "$@"
