#!/usr/bin/env bash
# The daemon's own cost beside ndpiReader-4.11: kiv-lumo-bench (the daemon's main and libraries on
# the benchmark platform, bench/platform/) and ndpiReader read the same file, both in turn in one
# run, best of REPEAT.
#
#   bench/daemon_vs_ndpi.sh [BUILD_DIR]
#
# BUILD_DIR holds bench/kiv-lumo-bench and bench/bench_engine (default: $KIV_BUILD_DIR or
# build/normal). Runs as root (the daemon gets a private mount namespace, for its command
# socket under /var/run/velorn, so other daemons on the machine are not disturbed).
#
# Inputs (INPUTS, default "mix live"):
#   mix   every Ethernet capture of PCAPS (../shared/pcaps) under MIX_MAX_BYTES (3000000),
#         pcapng converted with editcap, ROUNDS (8) copies with moved addresses
#         (gen_flows.py --mix), as bench/pipeline_vs_ndpi.sh builds it; MIX_FILE uses a file
#         made before;
#   live  the six captures of PCAPS/live, LIVE_ROUNDS (2000) copies with moved addresses
#         (gen_flows.py --mix): every copy is new flows, all alive in the daemon's flow table
#         at once; LIVE_FILE uses a file made before.
#
# Sides, for each input, REPEAT (3) times in turn:
#   ndpiReader-4.11 ($NDPI, default ../shared/bench/ndpiReader-4.11) as `-q -i FILE`, pinned
#     to one core (NDPI_CORE, default the first core after the daemon's): the whole process,
#     user+sys CPU, wall time from start to exit;
#   kiv-lumo-bench pinned to CORES (8) cores, taskset 0..CORES-1, configuration database
#     unreachable: its packet filter reads the file into memory before the clock starts, and
#     the figures are those from the first packet delivered to the last one ended (its
#     "window" and counts lines; perf stat counts the futex calls and context switches of that
#     window only, through its control FIFO). Its whole-process CPU (start-up, the daemon's
#     5 s intake pause with the library's poll threads, reading the file) is given for
#     information. It must exit 0: every packet ended exactly once.
# Then bench_engine alone (one thread, the file's packets held in memory, BM_EngineWorker).
#
# Figures: CPU s/Mpkt is user+sys CPU seconds per million packets of the file; pps is packets
# per second of wall time (ndpiReader: start to exit; kiv-lumo-bench: first delivered to last
# ended); futex/kpkt is futex system calls per 1000 packets; peak MB the maxrss. Best of REPEAT:
# the least CPU, the highest pps, the fewest futex calls and the least memory, each on its own.
# The targets: ndpiReader-4.11's CPU at least 2x kiv-lumo-bench's, and kiv-lumo-bench's pps at
# least 3x ndpiReader-4.11's, on every input.
#
# PROFILE=1 (default) adds one profiled run of kiv-lumo-bench per input, the same window only:
# perf record -e cpu-clock -F 10000, the top TOP (20) functions by own time. OUT also writes the
# report to a file. Needs perf (linux-perf, installed by scripts/setup.sh), editcap, capinfos,
# python3, taskset, unshare.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${KIV_BUILD_DIR:-$here/build/normal}}
bench=$build/bench/kiv-lumo-bench
engine=$build/bench/bench_engine
ndpi=${NDPI:-$here/../shared/bench/ndpiReader-4.11}
repeat=${REPEAT:-3}
cores=${CORES:-8}
inputs=${INPUTS:-"mix live"}
pcaps=${PCAPS:-$here/../shared/pcaps}
mix_max=${MIX_MAX_BYTES:-3000000}
mix_rounds=${ROUNDS:-8}
live_rounds=${LIVE_ROUNDS:-2000}
profile=${PROFILE:-1}
top=${TOP:-20}
ncpu=$(nproc)
ndpi_core=${NDPI_CORE:-$((cores < ncpu ? cores : 0))}

log() { echo "daemon_vs_ndpi: $*" >&2; }
die() { log "$*"; exit 1; }

[ -x "$bench" ] || die "$bench not built (bash scripts/build.sh normal)"
[ -x "$ndpi" ] || die "$ndpi missing (set NDPI)"
for tool in perf editcap capinfos python3 taskset unshare mkfifo /usr/bin/time; do
  command -v "$tool" >/dev/null || die "$tool missing: run scripts/setup.sh (perf comes with linux-perf, editcap and capinfos with tshark)"
done
[ "$(id -u)" = 0 ] || die "run as root (the daemon runs in a private mount namespace)"
perf stat -e syscalls:sys_enter_futex -x, -o /dev/null true 2>/dev/null ||
  die "perf cannot count system calls (the syscalls:sys_enter_futex tracepoint); needs root and tracefs"
[ "$cores" -le "$ncpu" ] || die "CORES=$cores but this machine has $ncpu"
have_engine=1
[ -x "$engine" ] || { have_engine=0; log "$engine not built: no bench_engine row"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pin=(taskset -c "0-$((cores - 1))")
mkdir -p /var/run/velorn

# ---- inputs -------------------------------------------------------------------------------

packets_of() { capinfos -c -M "$1" | awk '/Number of packets/ { print $NF }'; }

make_mix() { # -> $work/mix.pcap
  local list=()
  mapfile -t list < <(bash "$here/bench/mix_captures.sh" "$pcaps" "$mix_max" "$work" 2>/dev/null)
  [ ${#list[@]} -gt 0 ] || die "no Ethernet capture in $pcaps"
  python3 "$here/bench/gen_flows.py" --mix "${list[@]}" --rounds "$mix_rounds" \
    --out "$work/mix.pcap" 2>/dev/null >&2
  rm -f "$work"/conv*.pcap
}

make_live() { # -> $work/live.pcap
  local list=("$pcaps"/live/*.pcap)
  [ -e "${list[0]}" ] || die "no captures in $pcaps/live"
  python3 "$here/bench/gen_flows.py" --mix "${list[@]}" --rounds "$live_rounds" \
    --out "$work/live.pcap" >&2
}

input_file() { # NAME -> path
  case "$1" in
    mix) if [ -n "${MIX_FILE:-}" ]; then echo "$MIX_FILE"; else make_mix; echo "$work/mix.pcap"; fi ;;
    live) if [ -n "${LIVE_FILE:-}" ]; then echo "$LIVE_FILE"; else make_live; echo "$work/live.pcap"; fi ;;
    *) die "unknown input $1 (mix or live)" ;;
  esac
}

input_label() { # NAME
  case "$1" in
    mix) echo "shared mix (Ethernet captures < $mix_max B x $mix_rounds)" ;;
    live) echo "live captures x $live_rounds" ;;
  esac
}

# ---- runs ---------------------------------------------------------------------------------

# run_ndpi FILE -> "cpu wall maxrss_kb"
run_ndpi() {
  local t0 t1
  t0=$EPOCHREALTIME
  /usr/bin/time -f "%U %S %M" -o "$work/ndpi.time" taskset -c "$ndpi_core" "$ndpi" -q -i "$1" \
    >"$work/ndpi.out" 2>&1 || { tail -n 5 "$work/ndpi.out" >&2; die "ndpiReader failed on $1"; }
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" '{ printf "%.4f %.4f %d\n", $1 + $2, b - a, $3 }' "$work/ndpi.time"
}

# ndpi_futex FILE -> futex calls of one whole ndpiReader run
ndpi_futex() {
  perf stat -x, -e syscalls:sys_enter_futex -o "$work/ndpi.stat" -- taskset -c "$ndpi_core" \
    "$ndpi" -q -i "$1" >/dev/null 2>&1
  awk -F, '/sys_enter_futex/ { print $1 + 0 }' "$work/ndpi.stat"
}

# The daemon in a private mount namespace: its command socket folder is its own.
in_namespace=(unshare --mount --propagation private sh -c
  'mount -t tmpfs -o mode=0755 tmpfs /var/run/velorn && mkdir -p /var/run/velorn/kiv-lumo && exec "$@"' sh)
bench_env=(env HARROWDB_ENDPOINT=tcp://127.0.0.1:1)

# run_bench FILE [perf record args...] -> "cpu_window seconds pps futex cswitch maxrss_kb cpu_whole packets"
# With perf record arguments the run is profiled instead of counted (its figures are not used).
run_bench() {
  local file=$1
  shift
  rm -f "$work/ctl" "$work/ack"
  mkfifo "$work/ctl" "$work/ack"
  local perfcmd=(perf stat -D -1 --control "fifo:$work/ctl,$work/ack" -x, -o "$work/bench.stat"
                 -e task-clock,syscalls:sys_enter_futex,context-switches)
  [ $# -gt 0 ] && perfcmd=(perf record -D -1 --control "fifo:$work/ctl,$work/ack" -q "$@")
  /usr/bin/time -f "%U %S %M" -o "$work/bench.time" "${perfcmd[@]}" -- "${in_namespace[@]}" \
    "${bench_env[@]}" TAPLET_CAPTURE="$file" TAPLET_PERF_CONTROL="$work/ctl,$work/ack" \
    "${pin[@]}" "$bench" >"$work/bench.out" 2>"$work/bench.err" || {
    tail -n 5 "$work/bench.err" >&2
    tail -n 3 "$work/bench.out" >&2
    die "kiv-lumo-bench failed on $file (not every packet ended exactly once, or it crashed)"
  }
  [ $# -gt 0 ] && return 0
  python3 - "$work/bench.out" "$work/bench.stat" "$work/bench.time" <<'PY'
import re, sys
out = open(sys.argv[1]).read().splitlines()
last = re.match(r"packets=(\d+) sent=\d+ freed=\d+ leaked=0 seconds=([0-9.]+) pps=\d+$", out[-1])
win = next((re.search(r"cpu_user=([0-9.]+) cpu_sys=([0-9.]+)", l) for l in out
            if l.startswith("window ")), None)
if not last or not win:
    sys.exit("kiv-lumo-bench: no counts line")
stat = {}
for line in open(sys.argv[2]):
    f = line.strip().split(",")
    if len(f) > 2 and f[0].replace(".", "").isdigit():
        stat[f[2]] = float(f[0])
u, s, rss = open(sys.argv[3]).read().split()[-3:]
packets, seconds = int(last.group(1)), float(last.group(2))
print("%.4f %.6f %.0f %d %d %d %.4f %d" % (
    float(win.group(1)) + float(win.group(2)), seconds, packets / seconds,
    stat.get("syscalls:sys_enter_futex", -1), stat.get("context-switches", -1), int(rss),
    float(u) + float(s), packets))
PY
}

# run_engine FILE -> "cpu_s_per_mpkt pps_per_cpu_s"
run_engine() {
  KIV_BENCH_CAPTURE="$1" "$engine" --benchmark_filter='threads:1$' --benchmark_format=json \
    --benchmark_repetitions="$repeat" >"$work/engine.json" 2>/dev/null
  python3 - "$work/engine.json" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
b = min(runs, key=lambda r: r["cpu_time"])
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
pps = b["packets_per_pass"] / (b["cpu_time"] * scale)
print("%.4f %.0f" % (1e6 / pps, pps))
PY
}

# ---- the report ---------------------------------------------------------------------------

report=()
say() { report+=("$*"); }

say "kiv-lumo-bench ($bench) beside $(basename "$ndpi"), best of $repeat, the sides in turn"
say "machine: $ncpu CPUs, kiv-lumo-bench on CPUs 0-$((cores - 1)), ndpiReader on CPU $ndpi_core; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
say ""
say "| input | side | packets | CPU s | CPU s/Mpkt | pps | futex/kpkt | peak MB | ndpiReader CPU / this | this pps / ndpiReader pps |"
say "|---|---|---|---|---|---|---|---|---|---|"
verdicts=()
profiles=()
for name in $inputs; do
  file=$(input_file "$name")
  label=$(input_label "$name")
  packets=$(packets_of "$file")
  log "$label: $file, $packets packets"
  nc="" nw="" nm="" bc="" bp="" bf="" bm="" bw="" bcs=""
  for ((k = 0; k < repeat; k++)); do
    r=$(run_ndpi "$file")
    read -r c w m <<<"$r"
    nc=$(awk -v a="$nc" -v b="$c" 'BEGIN { print (a == "" || b < a) ? b : a }')
    nw=$(awk -v a="$nw" -v b="$w" 'BEGIN { print (a == "" || b < a) ? b : a }')
    nm=$(awk -v a="$nm" -v b="$m" 'BEGIN { print (a == "" || b < a) ? b : a }')
    r=$(run_bench "$file")
    read -r c s p f cs m whole delivered <<<"$r"
    log "  round $((k + 1)): ndpiReader ${nc}s; kiv-lumo-bench ${c}s CPU, ${s}s, $p pps, $f futex, $cs switches"
    bc=$(awk -v a="$bc" -v b="$c" 'BEGIN { print (a == "" || b < a) ? b : a }')
    bp=$(awk -v a="$bp" -v b="$p" 'BEGIN { print (a == "" || b > a) ? b : a }')
    bf=$(awk -v a="$bf" -v b="$f" 'BEGIN { print (a == "" || b < a) ? b : a }')
    bcs=$(awk -v a="$bcs" -v b="$cs" 'BEGIN { print (a == "" || b < a) ? b : a }')
    bm=$(awk -v a="$bm" -v b="$m" 'BEGIN { print (a == "" || b < a) ? b : a }')
    bw=$(awk -v a="$bw" -v b="$whole" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  nf=$(ndpi_futex "$file")
  row() { # side cpu pps futex rss_kb [ratios]
    awk -v l="$label" -v s="$1" -v n="$packets" -v c="$2" -v p="$3" -v f="$4" -v m="$5" \
        -v rc="$6" -v rp="$7" 'BEGIN {
      printf "| %s | %s | %d | %.3f | %.3f | %s | %s | %s | %s | %s |", l, s, n, c, c * 1e6 / n,
        p == "-" ? "-" : sprintf("%.0f", p), f == "-" ? "-" : sprintf("%.2f", f * 1000 / n),
        m == "-" ? "-" : sprintf("%.0f", m / 1024), rc, rp }'
  }
  npps=$(awk -v n="$packets" -v w="$nw" 'BEGIN { printf "%.0f", n / w }')
  bpps=$(awk -v n="$packets" -v d="$delivered" -v p="$bp" 'BEGIN { printf "%.0f", p * n / d }')
  rcpu=$(awk -v a="$nc" -v b="$bc" 'BEGIN { printf "%.2f", a / b }')
  rpps=$(awk -v a="$bpps" -v b="$npps" 'BEGIN { printf "%.2f", a / b }')
  say "$(row "ndpiReader-4.11 (whole process)" "$nc" "$npps" "$nf" "$nm" 1.00 1.00)"
  say "$(row "kiv-lumo-bench (first delivered to last ended)" "$bc" "$bpps" "$bf" "$bm" "$rcpu" "$rpps")"
  say "$(row "kiv-lumo-bench, whole process (start-up, 5 s pause, file read)" "$bw" - - "$bm" \
        "$(awk -v a="$nc" -v b="$bw" 'BEGIN { printf "%.2f", a / b }')" -)"
  if [ "$have_engine" = 1 ]; then
    r=$(run_engine "$file")
    read -r ec epps <<<"$r"
    say "$(row "bench_engine alone (1 thread, packets in memory)" \
          "$(awk -v e="$ec" -v n="$packets" 'BEGIN { print e * n / 1e6 }')" - - - \
          "$(awk -v a="$nc" -v e="$ec" -v n="$packets" 'BEGIN { printf "%.2f", a / (e * n / 1e6) }')" -)"
  fi
  verdicts+=("$label: ndpiReader CPU / kiv-lumo-bench CPU $rcpu (target 2: $(awk -v r="$rcpu" 'BEGIN { print (r >= 2) ? "met" : "not met" }')), kiv-lumo-bench pps / ndpiReader pps $rpps (target 3: $(awk -v r="$rpps" 'BEGIN { print (r >= 3) ? "met" : "not met" }')); context switches per 1000 packets $(awk -v c="$bcs" -v n="$packets" 'BEGIN { printf "%.2f", c * 1000 / n }')")
  if [ "$profile" = 1 ]; then
    run_bench "$file" -e cpu-clock -F 10000 -o "$work/perf.data"
    profiles+=("" "Profile of kiv-lumo-bench on $label, first delivered to last ended (perf record -e cpu-clock -F 10000; perf report --no-children --sort dso,sym; top $top by own time):" "")
    while IFS= read -r line; do profiles+=("$line"); done < <(
      perf report -i "$work/perf.data" --no-children --sort dso,sym --stdio 2>/dev/null |
        awk -v top="$top" '/^#/ || NF == 0 { next } { sub(/^ +/, ""); print substr($0, 1, 140); if (++n >= top) exit }')
    rm -f "$work/perf.data"
  fi
  [ -z "${MIX_FILE:-}" ] && [ "$name" = mix ] && rm -f "$work/mix.pcap"
  [ -z "${LIVE_FILE:-}" ] && [ "$name" = live ] && rm -f "$work/live.pcap"
done
say ""
for v in "${verdicts[@]}"; do say "$v"; done
for p in "${profiles[@]}"; do say "$p"; done
say ""
say "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${OUT:-}" ]; then printf '%s\n' "${report[@]}" >"$OUT"; fi
printf '%s\n' "${report[@]}"
