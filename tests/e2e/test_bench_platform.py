"""kiv-lumo-bench: the daemon's own main and libraries on the benchmark platform.

The same captures run through the daemon on the simulated platform and through kiv-lumo-bench.
The benchmark platform must hand the daemon the same packets (the same count delivered, sent and
freed, also for moved rounds), end every one exactly once, make the daemon program the firewall
as often as it does on the stand-ins, and end its output with the counts line; an unreadable
capture ends it with status 3 and no counts line.
"""

import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402

BENCH = os.path.join(kivtest.BINARY_DIR, "bench", "kiv-lumo-bench")
LAST = re.compile(r"^packets=(\d+) sent=(\d+) freed=(\d+) leaked=(\d+) seconds=([0-9.]+) "
                  r"pps=(\d+)$")
FW = re.compile(r"oxilfw-bench: calls=\d+ handles_open=(\d+) misuse=(\d+)(.*)$", re.M)


def fw_calls(output):
    m = FW.search(output)
    if not m:
        return None, None, {}
    calls = dict((k, int(v)) for k, v in re.findall(r"(FW_\w+)=(\d+)", m.group(3)))
    return int(m.group(1)), int(m.group(2)), calls


def compare(res, name, runs):
    on_standins, bench = (r.result() for r in runs)
    s = on_standins.result_summary or {}
    lines = bench.result_output.strip().splitlines()
    m = LAST.match(lines[-1]) if lines else None
    res.check("%s: bench exits 0" % name, bench.returncode == 0,
              "status %s, output tail:\n%s" % (bench.returncode, "\n".join(lines[-5:])))
    res.check("%s: last line is the counts line" % name, m is not None,
              lines[-1] if lines else "(no output)")
    if not m or not s:
        return
    packets, sent, freed, leaked = (int(m.group(i)) for i in range(1, 5))
    res.check("%s: same packets delivered" % name, packets == s["delivered"],
              "bench %d, stand-ins %d" % (packets, s["delivered"]))
    res.check("%s: same packets sent and freed" % name,
              (sent, freed) == (s["sent"], sum(s["freed"].values())),
              "bench %d/%d, stand-ins %d/%s" % (sent, freed, s["sent"], s["freed"]))
    res.check("%s: every packet ended once" % name, leaked == 0 and sent + freed == packets,
              m.group(0))
    res.check("%s: seconds and rate given" % name, float(m.group(5)) > 0 and int(m.group(6)) > 0)

    open_handles, misuse, calls = fw_calls(bench.result_output)
    res.check("%s: firewall handles all released, none misused" % name,
              open_handles == 0 and misuse == 0, "open %s, misuse %s" % (open_handles, misuse))
    journal = on_standins.result_journal
    for op, fn in (("conn_attr", "FW_SetConnectionAttr"), ("domain_ip", "FW_SetDomain2IP")):
        want = sum(1 for e in journal if e.get("op") == op)
        res.check("%s: %s as often as on the stand-ins" % (name, fn), calls.get(fn, 0) == want,
                  "bench %d, stand-ins' journal %d %s" % (calls.get(fn, 0), want, op))


def check_unreadable(res, run):
    d = run.result()
    res.check("unreadable capture: status 3", d.returncode == 3, "status %s" % d.returncode)
    res.check("unreadable capture: no counts line",
              not any(LAST.match(l) for l in d.result_output.splitlines()))


def main():
    kivtest.need_daemon()
    if not os.path.exists(BENCH):
        kivtest.skip("kiv-lumo-bench not built at %s (a build without benchmarks)" % BENCH)
    live = kivtest.captures("live")
    if not live:
        kivtest.skip("no captures under %s" % kivtest.PCAPS)
    res = kivtest.Results()
    # Every daemon runs at once; the checks then go in order.
    with ThreadPoolExecutor(max_workers=5) as pool:
        runs = {loop: [pool.submit(kivtest.run_capture, live, loop=loop),
                       pool.submit(kivtest.run_capture, live, loop=loop, program=BENCH)]
                for loop in (1, 3)}
        unreadable = pool.submit(kivtest.run_capture, ["/nonexistent/capture.pcap"],
                                 program=BENCH, timeout=60)
        compare(res, "live captures", runs[1])
        compare(res, "live captures, 3 moved rounds", runs[3])
        check_unreadable(res, unreadable)
    res.finish()


if __name__ == "__main__":
    main()
