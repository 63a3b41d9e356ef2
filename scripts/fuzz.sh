#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time, seeded from the project's corpora and
# the shared captures. Fails on any finding.
#   scripts/fuzz.sh BUILD_DIR [SECONDS]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=${2:-20}
status=0
# Reads of a dead frame are caught only with this option; a caller's own options come after it
# and so win.
export ASAN_OPTIONS="detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
shopt -s nullglob
seeds=$(mktemp -d)
# Seeds from the shared captures (when present): OUT/fuzz_proto_<name>/...
if [ -d "$here/../shared/pcaps" ]; then
  bash "$here/tests/fuzz/seeds.sh" "$seeds" "$here/../shared/pcaps" >/dev/null 2>&1 || true
fi
for fuzzer in "$build"/tests/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  work=$(mktemp -d)
  corpus=("$work")
  [ -d "$here/tests/fuzz/corpus/$name" ] && corpus+=("$here/tests/fuzz/corpus/$name")
  [ -d "$seeds/$name" ] && corpus+=("$seeds/$name")
  if "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
      "${corpus[@]}" >"$work/log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    echo "fuzz: $name ok (${execs:-?} executions in ${seconds}s)"
  else
    echo "fuzz: $name FAILED"
    tail -n 40 "$work/log"
    status=1
  fi
  rm -rf "$work"
done
rm -rf "$seeds"
exit $status
