#!/usr/bin/env bash
# The whole daemon beside ndpiReader on the same captures, in one run, the sides in turn.
#
#   bench/pipeline_vs_ndpi.sh [BUILD_DIR [BUILD_DIR...]]
#
# BUILD_DIR holds app/kiv-lumo (default: $KIV_BUILD_DIR or build/normal); with several, each
# daemon gets its own rows beside the same ndpiReader figures (before and after a change).
#
# Peers: ndpiReader-4.11 ($NDPI, default ../shared/bench/ndpiReader-4.11 beside the repository),
# the one that counts, and Debian's ndpiReader (libndpi-bin, nDPI 4.2) as a second row when it is
# installed. Both run as `ndpiReader -q -i FILE`, one thread.
#
# Environment (all optional):
#   ROUNDS    copies of the shared captures in the mix (default 8); MIX=0 leaves the mix out
#   PCAPS     folder of the shared captures (default ../shared/pcaps beside the repository)
#   MIX_MAX_BYTES  captures at least this large stay out of the mix (default 3000000)
#   PACKETS   packets each measured run of the other captures processes, roughly (default 2000000)
#   FLOWS     concurrent-flow counts for the generated captures (default "1000 2000 5000 10000
#             15000"; empty: none)
#   CAPTURES  real captures to measure as well, comma- or space-separated (default
#             data/demo.pcap; empty: none)
#   CORES     CPUs the daemon may run on, taskset 0..CORES-1 (default 8; 0 = no limit)
#   REPEAT    runs per side and capture, all sides in turn; the best counts (default 3)
#   PROFILE   0: no profile (default 1: two profiled daemon runs on the mix, needs perf)
#   ONLY_PROFILE  1: no measured runs, only the profile of the mix (FLOWS and CAPTURES unused)
#   MIX_FILE  an existing mix to use instead of building one (gen_flows.py --mix output)
#   OUT       also write the report to this file
#
# The daemon runs with the configuration database unreachable (HARROWDB_ENDPOINT=tcp://127.0.0.1:1)
# and without the firewall journal; on the mix it runs once more with the journal written to
# /dev/null (OXILFW_JOURNAL), which every end-to-end test has on, so the cost of the journal shows.
#
# Mix ("whole process"): every Ethernet capture in PCAPS smaller than MIX_MAX_BYTES (converted to
# microsecond pcap with editcap where needed; other link types are left out), concatenated with
# time going forward, ROUNDS copies each with its addresses moved (bench/gen_flows.py --mix), so
# that every copy is new flows to both sides. Both sides read this one file once (the daemon with
# TAPLET_LOOP=1), and the figures are those of the whole process: CPU seconds user+sys from
# start to exit, including start-up, the capture load and the end of input (the daemon's wall
# time also holds its fixed 5 s packet-intake pause, which costs no CPU, so no packets per
# second are given for the mix).
#
# Other captures ("difference"): the daemon's packet filter reads the capture R times
# (TAPLET_LOOP=R), streaming the file anew every round, each round as new connections; the peers read the capture repeated R times in one file, each
# copy an hour later and with its addresses moved as the daemon's rounds are (gen_flows.py
# --replicate). Each side is run with R rounds and with 1 round, and its figures are the
# difference of the two: that removes start-up, the capture load, the end of input and the
# daemon's 5 s pause alike. bench/PERF.md keeps them as information; bench/daemon_vs_ndpi.sh
# measures the daemon without the stand-ins.
#
# Figures: CPU s/Mpkt is user+sys CPU seconds per million packets; peak memory is the maxrss of
# the (R-round) run; "4.11 / this" is ndpiReader-4.11's CPU seconds over this side's for the same
# packets (2 means this side needs half the CPU of ndpiReader-4.11). Other load on the machine
# only ever slows a run down, so the run with the least CPU counts, and its maxrss is given.
# After the runs, one more daemon run of each capture writes the packet filter's summary, which is
# checked: every packet read was delivered and ended, no handle leaked.
#
# Profile: two more runs on the mix of the last daemon given (journal off), each under perf, giving
# two tables.
# Own time: `perf record -e cpu-clock -F 2000 -g`, then `perf report --no-children --sort
# dso,sym`: every sample counts for the function it was taken in (what a stand-in spends in libc
# or the kernel counts there). The functions of the daemon's binary are grouped by the source
# file their debug information names (nm -l): platform/ (the stand-ins) or the daemon's own
# folders; a library template instantiated in the binary goes by the namespaces in its name.
# libpcap counts to the stand-ins (the packet filter reads the captures with it). The kernel's
# share is split by what entered it, the first system call or page fault in each kernel sample's
# stack (perf script); libc's by the name of the function.
# By caller: `perf record -e cpu-clock -F 1000 --call-graph dwarf,16384` (the binary has no frame
# pointers), stacks read with perf script: every sample counts for the innermost frame of its
# stack that is in libpcap or in the daemon's binary with a source file of its own (same
# grouping), so the time spent in libc, the kernel and inlined library templates counts to the
# code that called them. Samples without such a frame (threads that only sleep in a library,
# start-up before main, stacks deeper than the 16 KB copied or cut short where unwinding stops)
# stay unattributed, split by whether the stack reached its thread's start. The headline
# gives the stand-ins' share of the daemon's CPU from this table.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("${KIV_BUILD_DIR:-$here/build/normal}")
packets_goal=${PACKETS:-2000000}
flows_list=${FLOWS-"1000 2000 5000 10000 15000"}
captures=${CAPTURES-$here/data/demo.pcap}
cores=${CORES:-8}
repeat=${REPEAT:-3}
mix_rounds=${ROUNDS:-8}
mix_on=${MIX:-1}
pcaps=${PCAPS:-$here/../shared/pcaps}
mix_max=${MIX_MAX_BYTES:-3000000}
profile=${PROFILE:-1}
# A build's name in the tables: its folder's name, or its whole path when builds share one.
build_name() {
  local n count=0 x
  n=$(basename "$1")
  for x in "${builds[@]}"; do [ "$(basename "$x")" = "$n" ] && count=$((count + 1)); done
  if [ "$count" -gt 1 ]; then echo "$1"; else echo "$n"; fi
}
only_profile=${ONLY_PROFILE:-0}
mix_file=${MIX_FILE:-}
ndpi=${NDPI:-$here/../shared/bench/ndpiReader-4.11}

for b in "${builds[@]}"; do
  [ -x "$b/app/kiv-lumo" ] || { echo "pipeline_vs_ndpi: $b/app/kiv-lumo not built" >&2; exit 1; }
done
[ -x "$ndpi" ] || { echo "pipeline_vs_ndpi: $ndpi missing (set NDPI)" >&2; exit 1; }
for tool in editcap capinfos python3; do
  command -v "$tool" >/dev/null || { echo "pipeline_vs_ndpi: $tool missing" >&2; exit 1; }
done

# The peers: name and program, the one that counts first.
peer_names=("ndpiReader-4.11")
peer_bins=("$ndpi")
if command -v ndpiReader >/dev/null; then
  peer_names+=("ndpiReader $(ndpiReader -h 2>&1 | grep -m1 -o 'nDPI [0-9.]*' | cut -d' ' -f2 || true) (Debian)")
  peer_bins+=("$(command -v ndpiReader)")
else
  echo "pipeline_vs_ndpi: Debian's ndpiReader not installed (libndpi-bin); only ndpiReader-4.11" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p /var/run/velorn/kiv-lumo
pin=()
if [ "$cores" -gt 0 ]; then pin=(taskset -c "0-$((cores - 1))"); fi
daemon_env=(env HARROWDB_ENDPOINT=tcp://127.0.0.1:1)
journal_env=(OXILFW_JOURNAL=/dev/null)
log() { echo "pipeline_vs_ndpi: $*" >&2; }

# run_once NAME command... -> "wall cpu maxrss_kb" of one run under /usr/bin/time.
run_once() {
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" || {
    log "$name failed; see below"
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

# run_daemon NAME BUILD CAPTURE LOOP [VAR=VALUE...] -> "wall cpu maxrss_kb"
run_daemon() {
  local name=$1 b=$2 capture=$3 loop=$4
  shift 4
  run_once "$name" "${daemon_env[@]}" "$@" TAPLET_CAPTURE="$capture" TAPLET_LOOP="$loop" \
    "${pin[@]}" "$b/app/kiv-lumo"
}

# check_summary BUILD CAPTURE LOOP PACKETS: one more run that writes the summary, checked.
check_summary() {
  local b=$1 capture=$2 loop=$3 packets=$4
  rm -f "$work/summary.json"
  "${daemon_env[@]}" TAPLET_SUMMARY="$work/summary.json" TAPLET_CAPTURE="$capture" \
    TAPLET_LOOP="$loop" "${pin[@]}" "$b/app/kiv-lumo" >/dev/null 2>"$work/check.err" || {
    log "check run failed; see below"
    tail -n 5 "$work/check.err" >&2
    exit 1
  }
  python3 - "$work/summary.json" "$packets" "$(basename "$capture")" "$work/check.err" <<'PY' >&2
import json, sys
s = json.load(open(sys.argv[1]))
skipped = sum(s.get("skipped", {}).values())
want = int(sys.argv[2]) - skipped
ended = s["sent"] + s["send_failed"] + sum(s["freed"].values())
# The firewall stand-in reports each handle never released on standard error.
fw_leaked = sum(1 for line in open(sys.argv[4], errors="replace") if "never released" in line)
bad = (s["delivered"] != want or ended != want or s["leaked"] or s["errors"]
       or fw_leaked)
print("pipeline_vs_ndpi: %s%s: delivered %d of %d (%d not IP or short), ended %d, leaked %d, "
      "errors %d, firewall handles leaked %d"
      % ("WARNING: " if bad else "check ", sys.argv[3], s["delivered"], want, skipped, ended,
         s["leaked"], s["errors"], fw_leaked))
PY
}

rows=()
# add_row CAPTURE METHOD SIDE PACKETS "wall cpu maxrss" REF_CPU [PKT_PER_S]
add_row() {
  rows+=("$(awk -v c="$1" -v m="$2" -v s="$3" -v p="$4" -v f="$5" -v ref="$6" -v rate="${7:--}" 'BEGIN {
      split(f, x, " "); cpu = x[2] > 0 ? x[2] : 0.001
      printf "| %s | %s | %s | %d | %.2f | %s | %.3f | %.2f | %.0f | %.2f |",
        c, m, s, p, x[1], rate, x[2], x[2] * 1e6 / p, x[3] / 1024, ref / cpu }')")
  log "${rows[-1]}"
}

# diff "wall cpu rss" of the 1-round run, of the R-round run -> "wall cpu rss" of the difference
diff_runs() {
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ")
    w = y[1] - x[1]; if (w <= 0) w = 0.001; c = y[2] - x[2]; if (c <= 0) c = 0.001
    printf "%.3f %.3f %d", w, c, y[3] }'
}

# The mix: $mix (MIX_FILE or built here), $mix_packets and $mix_label for the runs on it.
make_mix() {
  if [ -n "$mix_file" ]; then
    [ -r "$mix_file" ] || { log "$mix_file not readable (MIX_FILE)"; exit 1; }
    mix=$mix_file
    mix_packets=$(capinfos -c -M "$mix" | awk '/Number of packets/ { print $NF }')
    mix_label="mix $(basename "$mix")"
    log "$mix_label: $mix_packets packets"
    return
  fi
  local list=() skipped
  mapfile -t list < <(bash "$here/bench/mix_captures.sh" "$pcaps" "$mix_max" "$work" \
                        2>"$work/skipped.txt")
  skipped=$(awk '/^skipped / { print $2 }' "$work/skipped.txt")
  [ ${#list[@]} -gt 0 ] || { log "no Ethernet capture in $pcaps"; exit 1; }
  # gen_flows leaves out what capinfos calls Ethernet but whose link type field says more.
  local made
  made=$(python3 "$here/bench/gen_flows.py" --mix "${list[@]}" --rounds "$mix_rounds" \
    --out "$work/mix.pcap" 2>/dev/null)
  rm -f "$work"/conv*.pcap
  local used
  mix=$work/mix.pcap
  mix_packets=$(capinfos -c -M "$mix" | awk '/Number of packets/ { print $NF }')
  used=$(awk '{ for (i = 1; i < NF; i++) if ($(i + 1) ~ /^captures/) print $i }' <<<"$made")
  mix_label="mix $used x $mix_rounds"
  log "$mix_label: $used Ethernet captures of $pcaps under $mix_max bytes ($((skipped + ${#list[@]} - used)) of other link types left out), $mix_packets packets"
}

# The mix: whole processes on one file.
bench_mix() {
  local packets=$mix_packets
  local -A best=()
  local k i j r
  for ((k = 0; k < repeat; k++)); do
    for j in "${!peer_bins[@]}"; do
      r=$(run_once "peer$j" "${peer_bins[$j]}" -q -i "$mix")
      best[p$j]=$(better "${best[p$j]:-}" "$r")
    done
    for i in "${!builds[@]}"; do
      r=$(run_daemon daemon "${builds[$i]}" "$mix" 1)
      best[d$i]=$(better "${best[d$i]:-}" "$r")
      r=$(run_daemon daemonj "${builds[$i]}" "$mix" 1 "${journal_env[@]}")
      best[j$i]=$(better "${best[j$i]:-}" "$r")
    done
  done
  local ref
  ref=$(cut -d' ' -f2 <<<"${best[p0]}")
  for j in "${!peer_bins[@]}"; do
    add_row "$mix_label" "whole process" "${peer_names[$j]}" "$packets" "${best[p$j]}" "$ref"
  done
  for i in "${!builds[@]}"; do
    local name
    name=$(build_name "${builds[$i]}")
    add_row "$mix_label" "whole process" "daemon $name" "$packets" "${best[d$i]}" "$ref"
    add_row "$mix_label" "whole process" "daemon $name, journal on" "$packets" "${best[j$i]}" "$ref"
    journal_notes+=("$(awk -v n="$name" -v a="${best[d$i]}" -v b="${best[j$i]}" 'BEGIN {
      split(a, x, " "); split(b, y, " ")
      printf "journal on / journal off, daemon %s on the mix: %.2f x the CPU seconds", n, y[2] / x[2] }')")
    check_summary "${builds[$i]}" "$mix" 1 "$packets"
  done
}

# Another capture: the difference of an R-round and a 1-round run of each side.
bench_capture() { # label capture
  local label=$1 capture=$2
  local per_round
  per_round=$(capinfos -c -M "$capture" | awk '/Number of packets/ { print $NF }')
  local rounds=$(((packets_goal + per_round - 1) / per_round))
  [ "$rounds" -ge 2 ] || rounds=2

  editcap -F pcap "$capture" "$work/one.pcap"
  python3 "$here/bench/gen_flows.py" --replicate "$work/one.pcap" --rounds "$rounds" \
    --out "$work/rounds.pcap" >/dev/null

  # Every repetition runs all sides, one after the other, so that a slow spell of the machine
  # meets them alike.
  local -A best=()
  local k i j r
  for ((k = 0; k < repeat; k++)); do
    for j in "${!peer_bins[@]}"; do
      # One step each: a failed run's status must reach set -e.
      r=$(run_once peer1 "${peer_bins[$j]}" -q -i "$work/one.pcap")
      best[p1$j]=$(better "${best[p1$j]:-}" "$r")
      r=$(run_once peerN "${peer_bins[$j]}" -q -i "$work/rounds.pcap")
      best[pN$j]=$(better "${best[pN$j]:-}" "$r")
    done
    for i in "${!builds[@]}"; do
      r=$(run_daemon daemon1 "${builds[$i]}" "$capture" 1)
      best[d1$i]=$(better "${best[d1$i]:-}" "$r")
      r=$(run_daemon daemonN "${builds[$i]}" "$capture" "$rounds")
      best[dN$i]=$(better "${best[dN$i]:-}" "$r")
    done
  done
  rm -f "$work/rounds.pcap"
  local packets=$((per_round * (rounds - 1))) method="difference, $per_round x $rounds" d ref
  d=$(diff_runs "${best[p10]}" "${best[pN0]}")
  ref=$(cut -d' ' -f2 <<<"$d")
  for j in "${!peer_bins[@]}"; do
    d=$(diff_runs "${best[p1$j]}" "${best[pN$j]}")
    add_row "$label" "$method" "${peer_names[$j]}" "$packets" "$d" "$ref" \
      "$(awk -v p="$packets" -v d="$d" 'BEGIN { split(d, x, " "); printf "%.0f", p / x[1] }')"
  done
  for i in "${!builds[@]}"; do
    d=$(diff_runs "${best[d1$i]}" "${best[dN$i]}")
    add_row "$label" "$method" "daemon $(build_name "${builds[$i]}")" "$packets" "$d" "$ref" \
      "$(awk -v p="$packets" -v d="$d" 'BEGIN { split(d, x, " "); printf "%.0f", p / x[1] }')"
    check_summary "${builds[$i]}" "$capture" "$rounds" "$((per_round * rounds))"
  done
}

# perf_daemon NAME RECORD_OPTIONS...: one daemon run on the mix under perf record -> NAME.data
# perf starts the daemon itself: stacks of a process that was exec'd from env or taskset under
# perf often fail to unwind past libc.
perf_daemon() {
  local name=$1
  shift
  "${daemon_env[@]}" TAPLET_CAPTURE="$mix" TAPLET_LOOP=1 "${pin[@]}" perf record "$@" \
    -o "$work/$name.data" -- "${builds[-1]}/app/kiv-lumo" >/dev/null 2>"$work/$name.err" && return
  log "perf record $* failed; see below"
  tail -n 5 "$work/$name.err" >&2
  return 1
}

# The profile of the daemon on the mix, grouped: own time, then by caller.
profile_mix() {
  local b=${builds[-1]} src
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$b/CMakeCache.txt" 2>/dev/null || true)
  [ -n "$src" ] || src=$here
  perf_daemon perf -e cpu-clock -F 2000 -g || return 0
  perf report -i "$work/perf.data" --no-children --sort dso,sym --stdio -g none --no-demangle \
    --percent-limit 0 -t $'\t' 2>/dev/null >"$work/report.txt"
  perf script -i "$work/perf.data" -F ip,sym --no-demangle 2>/dev/null >"$work/stacks.txt" || true
  rm -f "$work/perf.data"
  : >"$work/callers.txt"
  if perf_daemon callers -e cpu-clock -F 1000 --call-graph dwarf,16384; then
    perf script -i "$work/callers.data" -F ip,sym,dso --no-demangle 2>/dev/null \
      >"$work/callers.txt" || true
    rm -f "$work/callers.data"
  fi
  nm --defined-only -l "$b/app/kiv-lumo" >"$work/nm.txt" 2>/dev/null || true
  echo
  echo "Profile of daemon $(build_name "$b") on $mix_label, journal off."
  echo "Own time: perf record -e cpu-clock -F 2000 -g, perf report --no-children --sort dso,sym"
  echo "(every sample counts for the function it was taken in)"
  python3 - "$work/report.txt" "$work/nm.txt" "$work/stacks.txt" "$src" "$(cd "$b" && pwd)" \
    "$work/callers.txt" <<'PY'
import os, re, subprocess, sys

report, nm, stacks, src, build, callers = sys.argv[1:7]
files = {}
for line in open(nm, errors="replace"):
    head, _, where = line.rstrip("\n").partition("\t")
    parts = head.split(" ", 2)
    if where and len(parts) == 3:
        files[parts[2]] = where.rsplit(":", 1)[0]

entries = []
for line in open(report, errors="replace"):
    if line.startswith("#") or "\t" not in line:
        continue
    fields = line.rstrip("\n").split("\t")
    if len(fields) < 3 or not fields[0].strip().endswith("%"):
        continue
    pct = float(fields[0].strip().rstrip("%"))
    dso, sym = fields[1].strip(), fields[2].strip()
    sym = re.sub(r"^\[.\]\s*", "", sym)
    entries.append([pct, dso, sym])

names = subprocess.run(["c++filt"], input="\n".join(e[2] for e in entries), text=True,
                       capture_output=True).stdout.split("\n")
for e, name in zip(entries, names):
    e.append(name or e[2])

STANDIN = ("taplet::", "oxilfw::", "OxilFirewall::", "simplat::", "kiv::net::", "kiv::sha::",
           "kiv::AsioKivProvider", "kiv::control::", "PQUtil::")
DAEMON = ("quendel::", "kiv::", "DpiCLI::", "ovs::", "Locks::")
WAIT = re.compile(r"futex|mutex|pthread_cond|rwlock|lll_|spin|sched_yield|sem_|nanosleep|"
                  r"pthread_join|pthread_once")
ALLOC = re.compile(r"malloc|free|_int_|tcache|realloc|calloc|^_Zn[wa]m|^_Zd[la]Pv|"
                   r"consolidate|unlink_chunk|arena")
COPY = re.compile(r"mem(cpy|move|set|cmp)")

# The kernel's time goes by what entered it: the first system call or fault in the sample's stack.
SYS = r"^__(x64|se|do|ia32)_sys_"
ENTRY = [(re.compile(r"exc_page_fault|do_user_addr_fault|handle_mm_fault"), "page faults"),
         (re.compile(SYS + r"futex"), "futex: locks, wake-ups"),
         (re.compile(SYS + r"((clock_)?nanosleep|sched_yield|.*poll.*|p?select.*)$"), "sleeps"),
         (re.compile(SYS + r"(read|pread64|readv|openat|mmap|munmap|brk|madvise|mprotect|"
                     r"execve|exit_group)$"), "file reads, memory maps, start and exit"),
         (re.compile(SYS), "other system calls")]
kernel_why, kernel_samples, samples = {}, 0, 0
block = []
for line in list(open(stacks, errors="replace")) + [""]:
    line = line.strip()
    if line:
        block.append(line.split(" ", 1) + [""])
        continue
    samples += 1 if block else 0
    if block and re.match(r"f{8}", block[0][0]):
        why = "interrupts, scheduler, returns to user"
        for _, fn, _ in block:
            hit = next((w for r, w in ENTRY if r.search(fn)), None)
            if hit:
                why = hit
                break
        kernel_why[why] = kernel_why.get(why, 0) + 1
        kernel_samples += 1
    block = []

# A function of the daemon's binary by the source file it is defined in; None if not ours.
def by_file(sym):
    where = files.get(sym, "")
    for root in (src, build):
        if where.startswith(root + "/"):
            rel = where[len(root) + 1:].split("/")
            if rel[0] == "platform":
                return "stand-ins", "platform/" + (rel[1] if len(rel) > 2 else "")
            return "daemon", rel[0] + "/" if len(rel) > 1 else rel[0]
    return None

def group(dso, sym, name):
    if dso == "kiv-lumo":
        hit = by_file(sym)
        if hit:
            return hit
        if any(t in name for t in STANDIN):
            return "stand-ins", "library code for the stand-ins (by name)"
        if any(t in name for t in DAEMON):
            return "daemon", "library code for the daemon (by name)"
        if sym.startswith("0x") or sym == "[unknown]":
            return "other", "kiv-lumo, no symbol"
        lib = "openvswitch" if "openvswitch" in where else "std, boost, protobuf"
        return "other", "library code in the binary (%s)" % lib
    if dso.startswith("libpcap"):
        return "stand-ins", "libpcap"
    if dso.startswith("[kernel"):
        return "kernel", None
    if re.match(r"(libc|libstdc\+\+|libgcc_s|libm|ld-linux)[.-]", dso) or dso == "[vdso]":
        if WAIT.search(sym):
            return "libc", "locks, wake-ups"
        if ALLOC.search(sym):
            return "libc", "malloc, new, free"
        if COPY.search(sym):
            return "libc", "memcpy, memmove"
        return "libc", "other"
    return "other", "library " + dso

totals, areas = {}, {}
for e in entries:
    g, a = group(e[1], e[2], e[3])
    e.append(g)
    totals[g] = totals.get(g, 0) + e[0]
    if a:
        areas[(g, a)] = areas.get((g, a), 0) + e[0]
for why, n in kernel_why.items():
    areas[("kernel", why)] = totals.get("kernel", 0) * n / kernel_samples

print("%d samples of 0.5 ms\n" % samples)
print("| group | area | share % |")
print("|---|---|---|")
for g in sorted(totals, key=lambda g: -totals[g]):
    print("| %s | (all) | %.1f |" % (g, totals[g]))
    for (gg, a), v in sorted(areas.items(), key=lambda kv: -kv[1]):
        if gg == g:
            print("| | %s | %.1f |" % (a, v))
print()
print("| top symbols | group | dso | share % |")
print("|---|---|---|---|")
for e in sorted(entries, key=lambda e: -e[0])[:15]:
    name = e[3] if len(e[3]) <= 100 else e[3][:97] + "..."
    print("| %s | %s | %s | %.2f |" % (name.replace("|", "\\|"), e[4], e[1], e[0]))

# By caller: each sample to the innermost frame in libpcap or in one of our source files; of the
# rest, those whose stack does not reach a thread's start show how well perf could unwind. An
# inlined frame is printed with "(inlined)" in place of its object, which is that of the next
# real frame below it.
UNATTRIBUTED = "unattributed (library threads without a daemon frame, e.g. sleeps)"
counts, n = {}, 0
for block in open(callers, errors="replace").read().split("\n\n"):
    frames = []
    for line in block.splitlines():
        m = re.match(r"\s*[0-9a-f]+ (.*) \((.*)\)$", line)
        if m:
            frames.append([m.group(1), os.path.basename(m.group(2))])
    if not frames:
        continue
    n += 1
    dso = ""
    for f in reversed(frames):
        if f[1] == "inlined":
            f[1] = dso
        dso = f[1]
    hit = None
    for sym, dso in frames:
        if dso.startswith("libpcap"):
            hit = ("stand-ins", "libpcap")
        elif dso == "kiv-lumo":
            hit = by_file(sym)
        if hit:
            break
    if not hit:
        whole = re.match(r"(__)?clone3?$|_start$|_dl_start_user$|start_thread$|__libc_start_",
                         frames[-1][0])
        hit = (UNATTRIBUTED, "stack to the thread's start" if whole else
               "stack cut short (unwinding stopped in a library)")
    key = hit
    counts[key] = counts.get(key, 0) + 1
if n:
    share = {}
    for (g, a), v in counts.items():
        share[g] = share.get(g, 0) + 100.0 * v / n
    print()
    print("By caller: perf record -e cpu-clock -F 1000 --call-graph dwarf,16384; every sample counts")
    print("for the innermost frame of its stack in libpcap or in a source file of the daemon's")
    print("binary, so libc's and the kernel's time counts to the code that called it; %d samples"
          " of 1 ms\n" % n)
    print("| group | area | share % |")
    print("|---|---|---|")
    for g in sorted(share, key=lambda g: (g == UNATTRIBUTED, -share[g])):
        print("| %s | (all) | %.1f |" % (g, share[g]))
        for (gg, a), v in sorted(counts.items(), key=lambda kv: -kv[1]):
            if gg == g and a:
                print("| | %s | %.1f |" % (a, 100.0 * v / n))
    print()
    print("stand-ins: %.1f%% of the daemon's CPU, the daemon's own code: %.1f%%, unattributed: %.1f%%"
          % (share.get("stand-ins", 0), share.get("daemon", 0), share.get(UNATTRIBUTED, 0)))
else:
    print("\nno profile by caller: perf record --call-graph dwarf gave no stacks")
PY
}

journal_notes=()
mix_label=""
if [ "$only_profile" != 0 ]; then
  mix_on=1
  profile=1
  captures=""
  flows_list=""
fi
[ "$mix_on" = 0 ] || make_mix
[ "$mix_on" = 0 ] || [ "$only_profile" != 0 ] || bench_mix
for capture in ${captures//,/ }; do
  bench_capture "$(basename "$capture")" "$capture"
done
for n in $flows_list; do
  python3 "$here/bench/gen_flows.py" --flows "$n" --out "$work/flows$n.pcap" >/dev/null
  bench_capture "gen_flows $n" "$work/flows$n.pcap"
  rm -f "$work/flows$n.pcap"
done

{
  echo "daemon: ${builds[*]}; $([ "$cores" -gt 0 ] && echo "taskset to $cores cores" || echo "all cores") ($(nproc) online); load average $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$only_profile" = 0 ]; then
    echo "peers: ${peer_names[*]}, one thread each; REPEAT=$repeat, the run with the least CPU counts"
    echo
    echo "| capture | method | side | packets | wall s | pkt/s | CPU s | CPU s/Mpkt | maxrss MB | CPU s 4.11 / this |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
  fi
  [ ${#journal_notes[@]} -eq 0 ] || { echo; printf '%s\n' "${journal_notes[@]}"; }
  if [ "$mix_on" != 0 ] && [ "$profile" != 0 ]; then
    if command -v perf >/dev/null; then
      profile_mix
    else
      echo
      echo "no profile: perf is not installed"
    fi
  fi
} | tee ${OUT:+"$OUT"}
