#!/usr/bin/env bash
# Builds every module with AddressSanitizer and UndefinedBehaviorSanitizer
# into a build directory of its own and runs the test suite against it.
#
# Usage: tools/sanitize.sh [pytest args...]    (without a test path: all of tests/)
#   ZEQKIT_SANITIZE_DIR  the build directory (default: build-asan)
#   ZEQKIT_JOBS          parallel compile jobs (default: all cores)
#
# The interpreter itself is not instrumented: the sanitizer runtimes of the
# compiler are preloaded into it (and so into every interpreter a test starts,
# which inherits the environment). Leak detection is off: the interpreter
# keeps much of what it allocates until the process ends, and so does the
# build-time table tool, which is built with the same flags. A finding of
# either sanitizer ends the process that made it, so it fails its test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZEQKIT_SANITIZE_DIR:-$root/build-asan}"
python="${ZEQKIT_TOOLCHAIN:-/opt/zeqkit-toolchain}/bin/python3.13t"

flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1"
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# The modules are MODULE libraries: their link takes CMAKE_MODULE_LINKER_FLAGS.
ZEQKIT_BUILD_DIR="$build" bash "$root/tools/build.sh" \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags"

runtimes=""
for lib in libasan.so libubsan.so; do
  path="$("${CXX:-c++}" -print-file-name="$lib")"
  if [ ! -e "$path" ]; then
    echo "sanitize.sh: the compiler has no $lib" >&2
    exit 1
  fi
  runtimes="${runtimes:+$runtimes }$path"
done

# Test paths are taken from the repository root; without one, all of tests/.
cd "$root"
given=0
for a in "$@"; do [ -e "${a%%::*}" ] && given=1; done
[ "$given" = 1 ] || set -- "$@" tests
LD_PRELOAD="$runtimes${LD_PRELOAD:+ $LD_PRELOAD}" \
  ZEQKIT_PKG_DIR="$build/pkg" PYTHONPATH="$build/pkg" PYTHONDONTWRITEBYTECODE=1 \
  "$python" -m pytest -q -p no:cacheprovider --timeout=600 "$@"
