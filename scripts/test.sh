#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test: a normal build, an ASan+UBSan build
# (with the fuzz targets, each run for a bounded time) and a ThreadSanitizer build.
#   scripts/test.sh [normal|asan|tsan ...]   (default: all three)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
flavours=("$@")
[ ${#flavours[@]} -gt 0 ] || flavours=(normal asan tsan)
jobs=${JOBS:-$(nproc)}
failed=()
for f in "${flavours[@]}"; do
  echo "=== $f: build"
  if ! bash "$here/scripts/build.sh" "$f"; then
    failed+=("$f:build")
    continue
  fi
  echo "=== $f: tests"
  if ! (cd "$here/build/$f" && ctest -j"$jobs" --output-on-failure --timeout 900); then
    failed+=("$f:tests")
  fi
  if [ "$f" = asan ]; then
    echo "=== asan: fuzz targets"
    bash "$here/scripts/fuzz.sh" "$here/build/asan" "${FUZZ_SECONDS:-20}" || failed+=("asan:fuzz")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test runs passed: ${flavours[*]}"
