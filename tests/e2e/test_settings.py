"""The packet-filter stand-in's settings that change what the daemon meets, end to end. The live
captures are replayed with each setting and without it (FQDN patterns served by the
configuration-database simulator), and what the daemon programmed, read from the firewall
journal, is compared:
- TAPLET_COPY_MODE=1: every packet has kind 10 and is freed after inspection; the same attribute
  sets per connection and the same domain maps.
- TAPLET_SEGMENT=64: every packet longer than 64 bytes comes in several segments; the same
  programming.
- TAPLET_FILTERS with three filters, one unknown to the library: each set names its connection's
  filter; connections of the unknown filter are never programmed, the others as without.
- TAPLET_REVAL_EVERY=7: every seventh packet of a delivery thread asks for domain revalidation
  and is sent straight back; each gets its revalidation reported done first, connections without
  such a packet are programmed as without, and nothing is programmed that the replay without
  the setting did not program.
"""

import collections
import json
import os
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402
import test_dns  # noqa: E402

LIVE = ("dns_live.pcap", "ftp_live.pcap", "http_live.pcap", "smb2_live.pcap", "snmp_live.pcap",
        "tls_live.pcap")
FILTERS = "alpha:5,beta:16777219,!ghost:7"
SETTINGS = {
    "copy": {"TAPLET_COPY_MODE": "1"},
    "segment": {"TAPLET_SEGMENT": "64"},
    "filters": {"TAPLET_FILTERS": FILTERS},
    "reval": {"TAPLET_REVAL_EVERY": "7"},
}


class Run:
    """What one replay programmed."""

    def __init__(self, d):
        self.returncode = d.returncode
        self.output = d.result_output
        self.sanitizer = d.result_sanitizer
        self.summary = d.result_summary or {}
        self.journal = d.result_journal
        self.logs = d.logs()
        messages = [m for _, m in self.logs]
        committed = [i for i, m in enumerate(messages) if "successfully commited config" in m]
        replaying = [i for i, m in enumerate(messages) if "replaying " in m and " captures, " in m]
        self.committed = bool(committed and replaying and committed[0] < replaying[0])
        self.filters = {c["conn"]: c["filter"] for c in self.summary.get("connections", [])}
        # conn -> its attribute sets, counted: the DNS summaries and the application ids of one
        # connection come from different threads, in no fixed order.
        self.sets = collections.defaultdict(collections.Counter)
        self.domains = collections.Counter()  # (op, domain, what it maps to), whatever the filter
        self.set_filters = {}  # conn -> filters its sets name
        for j in self.journal:
            op = j.get("op")
            if op == "conn_attr":
                self.sets[j["conn"]][json.dumps(j["attrs"], sort_keys=True)] += 1
                self.set_filters.setdefault(j["conn"], set()).add(j["filter"])
            elif op == "domain_ip":
                self.domains[(op, j["domain"], json.dumps(j["addrs"]))] += 1
            elif op == "domain_ids":
                self.domains[(op, j["domain"], json.dumps([j["ids"], j["generation"], j["ttl"]]))] += 1
        self.domain_filters = {j["filter"] for j in self.journal if j.get("op") in ("domain_ip", "domain_ids")}

    def sends(self):
        return [j for j in self.journal if j.get("op") == "send"]


def replay(paths, endpoint, env):
    """A replay that meets the patterns from its first packet on: the packet filter feeds nothing
    until the daemon has committed the configuration the simulator sent."""
    with tempfile.TemporaryDirectory(prefix="kiv-gate-") as tmp:
        gate = os.path.join(tmp, "start")

        def open_gate(d):
            d.wait_for_log("successfully commited config", 120)
            open(gate, "w").close()

        return Run(kivtest.run_capture(paths, env=dict(env, TAPLET_START_FILE=gate), harrowdb=endpoint,
                                       timeout=300, while_running=open_gate))


def differences(want, got):
    """Connections whose sets differ, as text, for a failure's detail."""
    conns = sorted(set(want) | set(got), key=str)
    return "; ".join("conn %s: want %s, got %s" % (c, want.get(c), got.get(c))
                     for c in conns if want.get(c) != got.get(c))[:3000]


def check_run(res, name, run):
    res.check("%s: exits 0 by itself" % name, run.returncode == 0,
              "status %s\n%s" % (run.returncode, run.output[-2000:]))
    res.check("%s: patterns committed before the replay" % name, run.committed)
    res.check("%s: no sanitizer report" % name, not run.sanitizer, "\n".join(run.sanitizer)[:3000])
    s = run.summary
    ended = s.get("sent", 0) + sum(int(v) for v in s.get("freed", {}).values())
    res.check("%s: every packet ended once, none leaked" % name,
              s.get("delivered", 0) > 0 and ended == s.get("delivered") and not s.get("leaked") and not s.get("errors"),
              str({k: s.get(k) for k in ("delivered", "sent", "freed", "leaked", "errors")}))


def distinct(sets):
    return {conn: set(counted) for conn, counted in sets.items()}


def check_same(res, name, base, run, counted=True):
    want, got = (base.sets, run.sets) if counted else (distinct(base.sets), distinct(run.sets))
    res.check("%s: the same attribute sets per connection" % name, got == want, differences(want, got))
    res.check("%s: the same domain maps" % name, run.domains == base.domains,
              "missing %s; unexpected %s" % (dict(base.domains - run.domains), dict(run.domains - base.domains)))


def check_copy(res, base, run):
    # Copies carry no end-of-connection kind, so a connection's close never ends its inspection
    # early: a DNS flow over TCP may set its application id again after the close. The sets
    # are the same; how often each is set may not be.
    check_same(res, "copy mode", base, run, counted=False)
    kinds = collections.Counter(j["kind"] for j in run.sends())
    res.check("copy mode: every packet sent back has kind 10", set(kinds) <= {10}, str(kinds))
    freed = run.summary.get("freed", {})
    res.check("copy mode: every other packet freed with reason 3 after inspection",
              int(freed.get("3", 0)) > 0 and int(freed.get("3", 0)) == run.summary.get("delivered", 0) - len(run.sends()),
              "freed %s, %d sent" % (freed, len(run.sends())))


def check_segment(res, base, run):
    check_same(res, "segments", base, run)
    res.check("segments: the same packets sent back",
              sorted((j["conn"], j["len"]) for j in run.sends()) == sorted((j["conn"], j["len"]) for j in base.sends()))
    res.check("segments: packets longer than a segment were replayed",
              any(j["len"] > 64 for j in run.sends()))


def check_filters(res, base, run):
    names = {f.split(":")[0].lstrip("!") for f in FILTERS.split(",")}
    res.check("filters: every connection in a configured filter", set(run.filters.values()) <= names,
              str(collections.Counter(run.filters.values())))
    wrong = {c: f for c, f in run.set_filters.items() if f != {run.filters.get(c)}}
    res.check("filters: each attribute set names its connection's filter", not wrong, str(wrong))
    ghosts = [c for c, f in run.filters.items() if f == "ghost"]
    res.check("filters: connections of the unknown filter are not programmed",
              not any(c in run.sets for c in ghosts), str([c for c in ghosts if c in run.sets]))
    res.check("filters: the unknown filter's lookups fail loudly",
              not ghosts or any("failed to find filter with hash" in m for _, m in run.logs))
    known = {c: v for c, v in base.sets.items() if run.filters.get(c) not in ("ghost", None)}
    res.check("filters: the other connections programmed as without the setting",
              {c: run.sets.get(c) for c in known} == known, differences(known, {c: run.sets.get(c) for c in known}))
    res.check("filters: domain maps only under known filters", run.domain_filters <= {"alpha", "beta"},
              str(run.domain_filters))
    res.check("filters: no domain map the replay without the setting did not program",
              not (run.domains - base.domains), str(dict(run.domains - base.domains)))
    programmed = collections.Counter(run.filters[c] for c in base.sets if c in run.filters)
    res.check("filters: programmed connections of every filter replayed",
              all(programmed.get(f) for f in names), str(programmed))


def check_reval(res, base, run):
    flagged = collections.defaultdict(list)  # conn -> seqs of packets sent straight back
    done = collections.defaultdict(list)  # conn -> seqs of revalidations reported done
    for j in run.journal:
        if j.get("op") == "send" and j["action"] != 0:
            flagged[j["conn"]].append(j["seq"])
        elif j.get("op") == "reval_done":
            done[j["conn"]].append(j["seq"])
    res.check("revalidation: packets asked for it", sum(len(v) for v in flagged.values()) > 0)
    late = {c: (done.get(c), seqs) for c, seqs in flagged.items()
            if len(done.get(c, [])) != len(seqs) or any(d > s for d, s in zip(done.get(c, []), seqs))}
    res.check("revalidation: each such packet reported done before it is sent back", not late, str(late)[:3000])
    errors = [m for _, m in run.logs if "failed to get domain uuid" in m or "failed to set DNS revalidation" in m]
    res.check("revalidation: no revalidation failed", not errors, "\n".join(errors[:10]))
    unflagged = {c: v for c, v in base.sets.items() if c not in flagged}
    res.check("revalidation: connections without such a packet programmed as without the setting",
              len(unflagged) > 0 and {c: run.sets.get(c) for c in unflagged} == unflagged,
              differences(unflagged, {c: run.sets.get(c) for c in unflagged}))
    res.check("revalidation: no domain map the replay without the setting did not program",
              not (run.domains - base.domains), str(dict(run.domains - base.domains)))


CHECKS = {"copy": check_copy, "segment": check_segment, "filters": check_filters, "reval": check_reval}


def main():
    kivtest.need_daemon()
    paths = [os.path.join(kivtest.PCAPS, "live", n) for n in LIVE]
    if not all(os.path.exists(p) for p in paths):
        kivtest.skip("live captures not found under %s" % kivtest.PCAPS)
    if not os.path.exists(kivtest.tool_path("harrowdb_sim", "harrowdb_sim")):
        kivtest.skip("simulator not built")
    res = kivtest.Results()
    sim = test_dns.Simulator()
    try:
        with ThreadPoolExecutor(max_workers=5) as pool:
            base_future = pool.submit(replay, paths, sim.endpoint, {})
            futures = {name: pool.submit(replay, paths, sim.endpoint, env) for name, env in SETTINGS.items()}
            base = base_future.result()
            runs = {name: f.result() for name, f in futures.items()}
    finally:
        sim.close()
    check_run(res, "without a setting", base)
    res.check("without a setting: attribute sets and domain maps programmed",
              len(base.sets) > 10 and sum(1 for k in base.domains if k[0] == "domain_ids") > 0,
              "%d connections, %s" % (len(base.sets), collections.Counter(k[0] for k in base.domains)))
    for name, run in runs.items():
        check_run(res, name, run)
        CHECKS[name](res, base, run)
    res.finish()


if __name__ == "__main__":
    main()
