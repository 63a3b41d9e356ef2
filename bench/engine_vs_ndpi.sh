#!/usr/bin/env bash
# The engine beside ndpiReader (Debian's libndpi-bin) on the same capture, one thread each,
# compared in packets per CPU second.
#
#   bench/engine_vs_ndpi.sh [BUILD_DIR] [CAPTURE] [ROUNDS]
#
# BUILD_DIR holds bench/bench_engine (default: $KIV_BUILD_DIR or ./build). CAPTURE defaults to
# the live captures beside the sources joined into one file. ndpiReader reads the capture
# repeated ROUNDS times (default 3000) in one file, each copy an hour after the one before (as
# the engine benchmark's passes are); its rate is taken from the difference against one copy,
# so that its start-up does not count against it. The engine's rate comes from its benchmark's
# CPU time per pass over the capture held in memory. Each side is run three times and its best
# run counts, since other load on the machine only ever slows a run down.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${KIV_BUILD_DIR:-$here/build}}
capture=${2:-}
rounds=${3:-3000}
bench="$build/bench/bench_engine"
[ -x "$bench" ] || { echo "engine_vs_ndpi: $bench not built" >&2; exit 1; }
command -v ndpiReader >/dev/null || { echo "engine_vs_ndpi: ndpiReader not installed (libndpi-bin)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$capture" ]; then
  capture="$work/live.pcap"
  mergecap -a -F pcap -w "$capture" "$here"/../shared/pcaps/live/*.pcap
fi

cpu_of() { # command... -> user+sys seconds of the command's fastest of three runs
  local best=""
  for _ in 1 2 3; do
    /usr/bin/time -f "%U %S" -o "$work/time" "$@" >"$work/out" 2>&1
    local t
    t=$(awk '{ printf "%.3f", $1 + $2 }' "$work/time")
    best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$best"
}

packets=$(ndpiReader -i "$capture" -q -l 1 2>/dev/null | awk '/IP packets:/ { print $3; exit }')
if [ -z "$packets" ]; then
  ndpiReader -i "$capture" -l 1 >"$work/one" 2>&1 || true
  packets=$(awk '/IP packets:/ { print $3; exit }' "$work/one")
fi
copies=()
for ((i = 0; i < rounds; i++)); do
  editcap -F pcap -t $((i * 3600)) "$capture" "$work/copy$i.pcap"
  copies+=("$work/copy$i.pcap")
done
mergecap -a -F pcap -w "$work/rounds.pcap" "${copies[@]}"
rm -f "${copies[@]}"
one=$(cpu_of ndpiReader -i "$capture")
many=$(cpu_of ndpiReader -i "$work/rounds.pcap")
ndpi_own=$(awk '/nDPI throughput:/ { print $3, $4; exit }' "$work/out")
ndpi_pps=$(awk -v p="$packets" -v l="$rounds" -v a="$one" -v b="$many" \
  'BEGIN { d = b - a; if (d <= 0) d = 0.001; printf "%.0f", p * (l - 1) / d }')

KIV_BENCH_CAPTURE="$capture" "$bench" --benchmark_filter='threads:1$' --benchmark_format=json \
  --benchmark_repetitions=3 >"$work/engine.json" 2>/dev/null
engine_pps=$(python3 - "$work/engine.json" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
b = min(runs, key=lambda r: r["cpu_time"])
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
print("%.0f" % (b["packets_per_pass"] / (b["cpu_time"] * scale)))
PY
)
echo "capture: $capture ($packets IP packets)"
echo "ndpiReader: $ndpi_pps packets per CPU second ($rounds rounds: ${many}s, 1 round: ${one}s; its own throughput line: $ndpi_own pps)"
echo "engine:     $engine_pps packets per CPU second"
awk -v e="$engine_pps" -v n="$ndpi_pps" 'BEGIN { printf "ratio engine/ndpiReader: %.2f\n", e / n }'
