#!/usr/bin/env bash
# The whole daemon beside ndpiReader (Debian's libndpi-bin) on the same captures, in one run.
#
#   bench/pipeline_vs_ndpi.sh [BUILD_DIR [BUILD_DIR...]]
#
# BUILD_DIR holds app/kiv-lumo (default: $KIV_BUILD_DIR or build/normal); with several, each
# daemon gets its own row beside the same ndpiReader figures (before and after a change).
#
# Environment (all optional):
#   PACKETS   packets each measured run processes, roughly (default 2000000)
#   FLOWS     concurrent-flow counts for the generated captures (default "1000 2000 5000 10000 15000")
#   CAPTURES  real captures to measure as well (default: data/demo.pcap)
#   CORES     CPUs the daemon may run on, taskset 0..CORES-1 (default 8; 0 = no limit)
#   REPEAT    runs per side and size, the two sides in turn; the best counts (default 3)
#   OUT       also write the table to this file
#
# The daemon replays a capture looped in memory (TAPLET_LOOP=R), every round as new
# connections. ndpiReader reads the capture repeated R times in one file, each copy an hour
# later and with its addresses moved as the daemon's rounds are (bench/gen_flows.py
# --replicate), so that it too meets every round as new flows. Each side is run
# with R rounds and with 1 round under /usr/bin/time, and its figures are the difference of the
# two: that removes the daemon's fixed 5 s packet-intake pause, its start-up, the capture load
# and the end-of-input wait, and ndpiReader's start-up and report, alike. Packets per second are
# wall-clock; CPU seconds per million packets are user+sys; peak memory is the maxrss of the
# R-round run. Other load on the machine only ever slows a run down, so the best run counts.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("${KIV_BUILD_DIR:-$here/build/normal}")
packets_goal=${PACKETS:-2000000}
flows_list=${FLOWS:-"1000 2000 5000 10000 15000"}
captures=${CAPTURES:-$here/data/demo.pcap}
cores=${CORES:-8}
repeat=${REPEAT:-3}
for b in "${builds[@]}"; do
  [ -x "$b/app/kiv-lumo" ] || { echo "pipeline_vs_ndpi: $b/app/kiv-lumo not built" >&2; exit 1; }
done
command -v ndpiReader >/dev/null || { echo "pipeline_vs_ndpi: ndpiReader not installed (libndpi-bin)" >&2; exit 1; }
for tool in editcap capinfos; do
  command -v "$tool" >/dev/null || { echo "pipeline_vs_ndpi: $tool missing (tshark)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p /var/run/velorn/kiv-lumo
pin=()
if [ "$cores" -gt 0 ]; then pin=(taskset -c "0-$((cores - 1))"); fi

# run_once NAME command... -> "wall cpu maxrss_kb" of one run under /usr/bin/time.
run_once() {
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" || {
    echo "pipeline_vs_ndpi: $name failed; see below" >&2
    tail -n 5 "$work/$name.err" >&2
    exit 1
  }
  tail -n 1 "$work/$name.time" | awk '{ printf "%.3f %.3f %d", $1, $2 + $3, $4 }'
}

# The better (less CPU) of two "wall cpu maxrss" lines; the first may be empty.
better() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    split(b, y, " "); if (a == "") { print b; exit }
    split(a, x, " "); print (y[2] < x[2]) ? b : a }'
}

daemon_env=(env HARROWDB_ENDPOINT=tcp://127.0.0.1:1)

check_summary() { # rounds packets_per_round
  python3 - "$work/summary.json" "$1" "$2" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
want = int(sys.argv[2]) * int(sys.argv[3])
ended = s["sent"] + s["send_failed"] + sum(s["freed"].values())
if s["delivered"] != want or ended != want or s["leaked"] or s["errors"]:
    print("pipeline_vs_ndpi: WARNING: delivered %d of %d, ended %d, leaked %d, errors %d"
          % (s["delivered"], want, ended, s["leaked"], s["errors"]), file=sys.stderr)
PY
}

rows=()
bench_capture() { # label capture flows
  local label=$1 capture=$2 flows=$3
  local per_round
  per_round=$(capinfos -c -M "$capture" | awk '/Number of packets/ { print $NF }')
  local rounds=$(((packets_goal + per_round - 1) / per_round))
  [ "$rounds" -ge 2 ] || rounds=2

  editcap -F pcap "$capture" "$work/one.pcap"
  python3 "$here/bench/gen_flows.py" --replicate "$work/one.pcap" --rounds "$rounds" \
    --out "$work/rounds.pcap" >/dev/null

  # Every repetition runs both sides, one after the other, so that a slow spell of the machine
  # meets them alike; the best run of each counts.
  local n1="" nn="" k b i r
  local -a d1 dn
  for ((k = 0; k < repeat; k++)); do
    # One step each: a failed run's status must reach set -e.
    r=$(run_once ndpi1 ndpiReader -q -i "$capture")
    n1=$(better "$n1" "$r")
    r=$(run_once ndpiN ndpiReader -q -i "$work/rounds.pcap")
    nn=$(better "$nn" "$r")
    for i in "${!builds[@]}"; do
      b=${builds[$i]}
      r=$(run_once daemon1 "${daemon_env[@]}" TAPLET_CAPTURE="$capture" TAPLET_LOOP=1 \
        "${pin[@]}" "$b/app/kiv-lumo")
      d1[$i]=$(better "${d1[$i]:-}" "$r")
      r=$(run_once daemonN "${daemon_env[@]}" TAPLET_CAPTURE="$capture" TAPLET_LOOP="$rounds" \
        "${pin[@]}" "$b/app/kiv-lumo")
      dn[$i]=$(better "${dn[$i]:-}" "$r")
    done
  done
  rm -f "$work/rounds.pcap"
  for i in "${!builds[@]}"; do
    b=${builds[$i]}
    "${daemon_env[@]}" TAPLET_SUMMARY="$work/summary.json" TAPLET_CAPTURE="$capture" \
      TAPLET_LOOP="$rounds" "${pin[@]}" "$b/app/kiv-lumo" >/dev/null 2>"$work/check.err" || {
      echo "pipeline_vs_ndpi: check run failed; see below" >&2
      tail -n 5 "$work/check.err" >&2
      exit 1
    }
    check_summary "$rounds" "$per_round"
    add_row "$label" "$(basename "$b")" "$flows" "$per_round" "$rounds" "${d1[$i]}" "${dn[$i]}" "$n1" "$nn"
  done
}

add_row() { # label build flows per_round rounds d1 dn n1 nn
  local label=$1 build=$2 flows=$3 per_round=$4 rounds=$5 d1=$6 dn=$7 n1=$8 nn=$9
  rows+=("$(awk -v label="$label" -v build="$build" -v flows="$flows" -v per="$per_round" -v r="$rounds" \
    -v d1="$d1" -v dn="$dn" -v n1="$n1" -v nn="$nn" 'BEGIN {
      split(d1, a, " "); split(dn, b, " "); split(n1, c, " "); split(nn, d, " ")
      p = per * (r - 1)
      dw = b[1] - a[1]; if (dw <= 0) dw = 0.001
      dc = b[2] - a[2]; if (dc <= 0) dc = 0.001
      nw = d[1] - c[1]; if (nw <= 0) nw = 0.001
      nc = d[2] - c[2]; if (nc <= 0) nc = 0.001
      printf "| %s | %s | %s | %d x %d | %.0f | %.2f | %.0f | %.0f | %.2f | %.0f | %.2f |",
        label, build, flows, per, r, p / dw, dc * 1e6 / p, b[3] / 1024, p / nw, nc * 1e6 / p,
        d[3] / 1024, (p / dc) / (p / nc)
    }')")
  echo "pipeline_vs_ndpi: ${rows[-1]}" >&2
}

for capture in ${captures//,/ }; do
  bench_capture "$(basename "$capture")" "$capture" "-"
done
for n in $flows_list; do
  python3 "$here/bench/gen_flows.py" --flows "$n" --out "$work/flows$n.pcap" >/dev/null
  bench_capture "gen_flows $n" "$work/flows$n.pcap" "$n"
  rm -f "$work/flows$n.pcap"
done

{
  echo "daemon: ${builds[*]}; $([ "$cores" -gt 0 ] && echo "taskset to $cores cores" || echo "all cores") ($(nproc) online); load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "ndpiReader: $(ndpiReader -h 2>&1 | grep -m1 -o 'nDPI [0-9.]*' || echo 'version unknown'), one thread"
  echo
  echo "| capture | build | flows alive | packets x rounds | daemon pkt/s | daemon CPU s/Mpkt | daemon maxrss MB | ndpiReader pkt/s | ndpiReader CPU s/Mpkt | ndpiReader maxrss MB | pkt per CPU s, daemon/ndpiReader |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee ${OUT:+"$OUT"}
