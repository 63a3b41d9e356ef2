#!/usr/bin/env bash
# Configures and builds one flavour of the project: normal (default), asan or tsan.
#   scripts/build.sh [normal|asan|tsan]   -> build directory build/<flavour>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-normal}
jobs=${JOBS:-$(nproc)}
dir="$here/build/$flavour"
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$flavour" in
  normal) ;;
  asan) args+=(-DKIV_SANITIZE=address -DKIV_FUZZ=ON -DKIV_BENCH=OFF
               -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  tsan) args+=(-DKIV_SANITIZE=thread -DKIV_BENCH=OFF) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S "$here" -B "$dir" "${args[@]}" >/dev/null
log="$dir/build.log"
if ! cmake --build "$dir" -j"$jobs" >"$log" 2>&1; then
  grep -E -A6 'error:|Error [0-9]|undefined reference' "$log" | head -n 120
  echo "build: $flavour FAILED (full log: $log)" >&2
  exit 1
fi
grep -E 'warning:' "$log" | sort -u | head -n 40 || true
echo "build: $flavour ready in $dir"
