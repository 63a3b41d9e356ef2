#!/usr/bin/env python3
"""Replays each capture through several daemons at once and compares what every run programmed:
per connection, its attribute sets in the order they were set (the DNS summaries, which the DPI
worker sets, apart from the sets the data-path drain writes: the two threads meet in no fixed
order), and the domain entries (domain to addresses, domain to ids) as a whole. What the daemon programs must follow from the packets
and their order alone, whichever thread gets where first.

    python3 tests/e2e/replays.py [--runs N] [--jobs J] CAPTURE_OR_FOLDER...

Folders are searched for *.pcap and *.pcapng. J captures are replayed at a time, each by N
daemons at once (defaults 5 and 4). Prints each capture whose runs differ, with the first
difference, then one line of totals; exits 1 when any capture's runs differ or a run failed.
Needs root (the daemons run in mount namespaces, see kivtest.py) and a built daemon
(KIV_BINARY_DIR, default build/).
"""

import argparse
import json
import os
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402


def programmed(journal):
    """What a run programmed, in a form two runs can be compared by: {"conns": {conn: [attrs,
    ...]}, "domains": sorted entries}. Sequence numbers and packet sends are left out."""
    conns, domains = {}, []
    for e in journal:
        op = e.get("op")
        if op == "conn_attr":
            summary = any(a.get("key") == 17 for a in e.get("attrs") or [])
            conns.setdefault("%s%s" % (e.get("conn"), " (DNS summaries)" if summary else ""), []).append(
                json.dumps([e.get("filter"), e.get("attrs")], sort_keys=True))
        elif op in ("domain_ip", "domain_ids"):
            entry = {k: v for k, v in e.items() if k != "seq"}
            domains.append(json.dumps(entry, sort_keys=True))
    return {"conns": conns, "domains": sorted(domains)}


def first_difference(a, b):
    for conn in sorted(set(a["conns"]) | set(b["conns"])):
        x, y = a["conns"].get(conn, []), b["conns"].get(conn, [])
        if x != y:
            return "connection %s: %s against %s" % (conn, x, y)
    only_a = sorted(set(a["domains"]) - set(b["domains"]))
    only_b = sorted(set(b["domains"]) - set(a["domains"]))
    if a["domains"] != b["domains"]:
        return "domain entries: %s against %s" % (only_a[:3], only_b[:3])
    return ""


def replay_together(capture, runs, env=None):
    """Starts `runs` daemons on the capture at once and waits for all; returns one
    (programmed, exit status, problem) per run."""
    daemons = [kivtest.Daemon([capture], env=env) for _ in range(runs)]
    out = []
    try:
        for d in daemons:
            d.start()
        for d in daemons:
            problem = ""
            try:
                d.wait(kivtest_timeout())
            except AssertionError as err:
                problem = str(err).splitlines()[0]
            out.append((programmed(d.journal()), d.returncode, problem))
    finally:
        for d in daemons:
            d.__exit__(None, None, None)
    return out


def kivtest_timeout():
    return 600 if kivtest.SANITIZE else 180


def compare(capture, runs, env=None):
    """Replays the capture `runs` times at once; returns "" when every run programmed the same
    and ended alike (a capture the daemon cannot read is refused by every run with the same
    status), else what differed."""
    results = replay_together(capture, runs, env)
    for i, (_, rc, problem) in enumerate(results):
        if problem or rc is None or rc < 0 or rc >= 124:
            return "run %d: %s" % (i + 1, problem or "exit status %s" % rc)
    first, first_rc = results[0][0], results[0][1]
    for i, (p, rc, _) in enumerate(results[1:], 2):
        if rc != first_rc:
            return "run 1 exited %s, run %d %s" % (first_rc, i, rc)
        diff = first_difference(first, p)
        if diff:
            return "run 1 and run %d differ: %s" % (i, diff)
    return ""


def captures_in(paths):
    out = []
    for p in paths:
        if os.path.isdir(p):
            for root, _, files in os.walk(p):
                out += [os.path.join(root, f) for f in files if f.endswith((".pcap", ".pcapng"))]
        else:
            out.append(p)
    return sorted(out, key=os.path.basename)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()
    kivtest.need_daemon()
    files = captures_in(args.paths)
    with ThreadPoolExecutor(args.jobs) as pool:
        verdicts = list(pool.map(lambda f: (f, compare(f, args.runs)), files))
    differing = [(f, v) for f, v in verdicts if v]
    for f, v in differing:
        print("%s | %s" % (os.path.basename(f), v[:600]))
    print(json.dumps({"captures": len(files), "runs": args.runs, "same": len(files) - len(differing),
                      "differing": len(differing)}))
    sys.exit(1 if differing else 0)


if __name__ == "__main__":
    main()
