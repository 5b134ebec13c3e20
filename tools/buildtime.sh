#!/usr/bin/env bash
# Measures one clean build of a source tree (default: this one) with ccache
# off, in a fresh temporary build directory, and prints its wall and CPU
# seconds (CPU = user + sys of every process of the build).
#
# Usage: tools/buildtime.sh [-j N] [--units] [--keep] [source-dir] [-- cmake args...]
#   -j N      parallel jobs (default: ZEQKIT_JOBS, else all cores)
#   --units   also log each compile's own CPU time and report the longest
#             units, the critical path of the build graph and the wall a
#             build at -jN would take at the least (see tools/buildtime.py)
#   --keep    keep the build directory (its path is printed)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${ZEQKIT_JOBS:-$(nproc)}"
units=0
keep=0
src="$root"
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --units) units=1; shift ;;
    --keep) keep=1; shift ;;
    --) shift; cmake_args=("$@"); break ;;
    *) src="$(cd "$1" && pwd)"; shift ;;
  esac
done
python="${ZEQKIT_TOOLCHAIN:-/opt/zeqkit-toolchain}/bin/python3.13t"

dir="$(mktemp -d "${TMPDIR:-/tmp}/zeqkit-buildtime.XXXXXX")"
[ "$keep" = 1 ] || trap 'rm -rf "$dir"' EXIT
export CCACHE_DISABLE=1

cxx_args=()
if [ "$units" = 1 ]; then
  # The compiler behind a wrapper that appends "<cpu s> <wall s> <output>"
  # of every compile to units.log.
  cxx="$(command -v "${CXX:-c++}")"
  cat >"$dir/cxx" <<EOF
#!/usr/bin/env bash
out=-
prev=
for a in "\$@"; do
  [ "\$prev" = -o ] && out="\$a"
  prev="\$a"
done
exec /usr/bin/time -a -o "$dir/units.log" -f "%U %S %e \$out" "$cxx" "\$@"
EOF
  chmod +x "$dir/cxx"
  cxx_args=(-DCMAKE_CXX_COMPILER="$dir/cxx")
fi

cmake -S "$src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "${cxx_args[@]}" "${cmake_args[@]}" >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; exit 1; }
[ "$units" = 1 ] && : >"$dir/units.log"

# Wall and CPU of the build alone (the configure step is not counted).
start=$(date +%s.%N)
/usr/bin/time -o "$dir/build.time" -f "%U %S" \
  cmake --build "$dir/build" -j"$jobs" >"$dir/build.log" 2>&1 ||
  { tail -n 50 "$dir/build.log"; exit 1; }
end=$(date +%s.%N)
read -r user sys <"$dir/build.time"
"$python" - "$start" "$end" "$user" "$sys" "$jobs" <<'EOF'
import sys
start, end, user, sys_, jobs = map(float, sys.argv[1:])
print(f"jobs {int(jobs)}  wall {end - start:.1f} s  cpu {user + sys_:.1f} s"
      f" (user {user:.1f}, sys {sys_:.1f})")
EOF
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$units" = 1 ]; then
  "$python" "$root/tools/buildtime.py" "$dir/build" "$dir/units.log" "$jobs"
fi
[ "$keep" = 1 ] && echo "build directory: $dir"
exit 0
