#!/usr/bin/env bash
# Instructions per packet of the engine alone: bench_engine's one-thread run under callgrind,
# counting only BM_EngineWorker (set-up and capture loading left out), divided by its calls of
# nrdpi_worker_pdu_set. Callgrind counts instructions, not time: the figure is the same on a
# loaded machine.
#
#   bench/engine_callgrind.sh BENCH_ENGINE [CAPTURE...]
#     BENCH_ENGINE  a built bench_engine (build/normal/bench/bench_engine)
#     CAPTURE       a capture to run (KIV_BENCH_CAPTURE); without any, the live captures
#
# Prints one line per run: the capture ("live" for the default), packets, instructions, and
# instructions per packet.
set -eu
bin=$(realpath "$1")
shift
command -v valgrind >/dev/null || { echo "engine_callgrind.sh: valgrind is needed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # run LABEL [CAPTURE]
  local out=$work/callgrind.out
  if [ $# -gt 1 ]; then
    KIV_BENCH_CAPTURE=$2 valgrind --tool=callgrind --callgrind-out-file="$out" \
      --toggle-collect='*BM_EngineWorker*' "$bin" --benchmark_filter='BM_EngineWorker/.*threads:1$' \
      >/dev/null 2>"$work/err"
  else
    env -u KIV_BENCH_CAPTURE valgrind --tool=callgrind --callgrind-out-file="$out" \
      --toggle-collect='*BM_EngineWorker*' "$bin" --benchmark_filter='BM_EngineWorker/.*threads:1$' \
      >/dev/null 2>"$work/err"
  fi
  python3 - "$out" "$1" <<'PY'
import re, sys
total, calls, names, target = 0, 0, {}, False
for line in open(sys.argv[1]):
    m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(3): names[m.group(2)] = m.group(3)
        if m.group(1) == "cfn": target = "nrdpi_worker_pdu_set" == names.get(m.group(2), "")
        continue
    if line.startswith("calls=") and target:
        calls += int(line.split()[0][6:])
        target = False
    elif line.startswith(("summary:", "totals:")):
        total = max(total, int(line.split()[1]))
if not calls:
    sys.exit("%s: no calls of nrdpi_worker_pdu_set recorded" % sys.argv[2])
print("%s: %d packets, %d instructions, %.1f per packet" % (sys.argv[2], calls, total, total / calls))
PY
}

if [ $# -eq 0 ]; then
  run live
else
  for c in "$@"; do run "$(basename "$c")" "$(realpath "$c")"; done
fi
