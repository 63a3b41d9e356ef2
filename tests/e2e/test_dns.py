"""DNS learning end to end: with FQDN patterns served by the configuration-database simulator,
the daemon replays DNS captures and the firewall stand-in's journal must hold, for every
answered query, what tshark shows for the answer section: domain-to-id entries of the query
name and its CNAMEs with the ids of the matching patterns, domain-to-IP and cname-to-IP maps
with the answer's addresses and TTLs, and the DNS summary of the connection. Name errors and
CNAME-only answers follow the same rules. Malformed captures (compression loops, bad labels,
forward pointers, truncated answers) must program nothing that tshark does not show, and crash
nothing.
"""

import json
import os
import select
import subprocess
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402

GENERATION = 40
# Pattern -> the FQDN value number whose id the trie returns.
PATTERNS = [
    (r".*\.test", 1),
    (r".*\.org", 2),
    (r".*\.com", 3),
    (r".*\.net", 4),
    (r".*\.arpa", 5),
    (r"www\.example\.test", 6),
]

WELL_FORMED = [
    "live/dns_live.pcap",
    "public/td-dns_udp.pcap",
    "public/td-dns_tcp.pcap",
    "public/td-dnssec.pcap",
    "public/td-edns-opts.pcap",
    "public/dpkt-dns_icmp.pcap",
    "public/ws-dns+icmp.pcapng",
    "public/ws-dns_port.pcap",
    "public/ws-dns-ooo.pcap",
    "synth/dns.pcap",
]
MALFORMED = [
    "public/td-dns-zlip-1.pcap",
    "public/td-dns-zlip-2.pcap",
    "public/td-dns-zlip-3.pcap",
    "public/td-dns-badlabel.pcap",
    "public/td-dns_fwdptr.pcap",
    "public/dpkt-truncated_dns.pcap",
    "public/td-dns-badcookie.pcap",
]


def id_text(number):
    b = bytes(8) + number.to_bytes(4, "little") + bytes(4)
    h = b.hex()
    return "%s-%s-%s-%s-%s" % (h[0:8], h[8:12], h[12:16], h[16:20], h[20:32])


def matching_ids(name):
    """Ids the trie gives for a name: a leading .* label absorbs one or more labels."""
    labels = name.split(".")
    out = set()
    for pattern, number in PATTERNS:
        plabels = pattern.split("\\.")
        if plabels[0] == ".*":
            suffix = plabels[1:]
            if len(labels) > len(suffix) and labels[-len(suffix):] == suffix:
                out.add(id_text(number))
        elif labels == plabels:
            out.add(id_text(number))
    return tuple(sorted(out))


class Multi(list):
    """Values of a key that tshark repeats within one object (equal records)."""


def pairs_hook(pairs):
    grouped = {}
    for k, v in pairs:
        grouped.setdefault(k, []).append(v)
    return {k: (vs[0] if len(vs) == 1 else Multi(vs)) for k, vs in grouped.items()}


def each(value):
    return value if isinstance(value, Multi) else [value]


def records(section):
    """The resource records of a tshark JSON section, in order."""
    if not isinstance(section, dict):
        return []
    return [rr for v in section.values() for rr in each(v) if isinstance(rr, dict)]


def tshark_responses(pcap):
    """One entry per DNS response whose query is in the capture."""
    r = subprocess.run(["tshark", "-n", "-r", pcap, "-Y", "dns.flags.response == 1 && "
                        "dns.response_to", "-T", "json"], capture_output=True, text=True,
                       timeout=300)
    try:
        frames = json.loads(r.stdout or "[]", object_pairs_hook=pairs_hook)
    except ValueError:
        return []
    out = []
    for f in frames:
        layers = f["_source"]["layers"]
        for dns in each(layers.get("dns")):
            if not isinstance(dns, dict):
                continue
            queries = records(dns.get("Queries"))
            if not queries:
                continue
            qname = queries[0].get("dns.qry.name", "").lower()
            rcode = int(dns.get("dns.flags_tree", {}).get("dns.flags.rcode", "0"))
            addrs, cnames = [], []
            for rr in records(dns.get("Answers")):
                t = int(rr.get("dns.resp.type", "0"))
                ttl = int(rr.get("dns.resp.ttl", "0"))
                if t == 1 and "dns.a" in rr:
                    addrs.append((rr["dns.a"], ttl, 1))
                elif t == 28 and "dns.aaaa" in rr:
                    addrs.append((rr["dns.aaaa"], ttl, 28))
                elif t == 5 and "dns.cname" in rr:
                    cnames.append((rr["dns.cname"].lower(), ttl))
            out.append({"qname": qname, "rcode": rcode, "addrs": addrs, "cnames": cnames,
                        "id": int(dns.get("dns.id", "0"), 16)})
    return out


def expected_lines(responses):
    """Multisets of the journal entries the responses must produce."""
    ids, ips, summaries = Counter(), Counter(), Counter()
    for r in responses:
        if not (r["addrs"] or r["cnames"] or r["rcode"]):
            continue  # answered without usable data: dropped
        if not r["qname"]:
            continue
        m = matching_ids(r["qname"])
        ids[(r["qname"], m, GENERATION, 0)] += 1
        for name, ttl in r["cnames"]:
            ids[(name, m, GENERATION, ttl)] += 1
        addrs = tuple((a, t) for a, t, _ in r["addrs"])
        if addrs:
            ips[(r["qname"], addrs)] += 1
        for name, _ in r["cnames"]:
            ips[(name, addrs)] += 1
        entries = [(r["qname"], rr, r["rcode"], r["id"]) for _, _, rr in r["addrs"]]
        if r["rcode"]:
            entries.append((r["qname"], 0, r["rcode"], r["id"]))
        if entries:
            summaries[tuple(entries)] += 1
    return ids, ips, summaries


def dns_entry(attr):
    d = attr.get("dns", {})
    return (d.get("domain"), d.get("rrtype"), d.get("rcode"),
            d.get("txn"))


def journal_lines(journal):
    ids, ips, summaries = Counter(), Counter(), Counter()
    for j in journal:
        op = j.get("op")
        if op == "domain_ids":
            ids[(j["domain"], tuple(sorted(j["ids"])), j["generation"], j["ttl"])] += 1
        elif op == "domain_ip":
            ips[(j["domain"], tuple((a["ip"], a["ttl"]) for a in j["addrs"]))] += 1
        elif op == "conn_attr":
            entries = tuple(dns_entry(a) for a in j["attrs"] if a.get("key") == 17)
            if entries:
                summaries[entries] += 1
    return ids, ips, summaries


class Simulator:
    """The configuration-database simulator, preloaded with the patterns."""

    def __init__(self):
        args = [kivtest.tool_path("harrowdb_sim", "harrowdb_sim"), "--listen", "127.0.0.1:0",
                "--quiet"]
        values = " ".join('value { text: "%s" number: %d }' % (p.replace("\\", "\\\\"), n)
                          for p, n in PATTERNS)
        for cmd in ("begin",
                    'set CONTEXT_PROFILE id { left: 1 right: 2 } generation: %d attribute { '
                    'key: "DOMAIN_NAME" %s }' % (GENERATION, values),
                    "set LCP_L7 id { left: 9 } generation: %d" % GENERATION,
                    "commit"):
            args += ["--cmd", cmd]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        first = self.proc.stdout.readline().strip() if ready else ""
        if not first.startswith("listening "):
            raise AssertionError("simulator did not start: %r" % first)
        self.endpoint = first.split()[1]

    def close(self):
        self.proc.kill()
        self.proc.wait()


def run_daemon(path, endpoint):
    d = kivtest.Daemon([path], harrowdb=endpoint, keep=True)
    d.start()
    try:
        committed = d.wait_for_log("successfully commited config", 60)
        d.wait(300)
    finally:
        d.stop()
    d.result_journal = d.journal()
    d.result_sanitizer = d.sanitizer_reports()
    d.result_output = d.output()
    d.committed = committed
    return d


def diff(want, got):
    missing = want - got
    extra = got - want
    return "missing %s; unexpected %s" % (dict(missing), dict(extra))


def check_capture(rel, malformed, endpoint):
    checks = []

    def check(what, ok, detail=""):
        checks.append(("%s: %s" % (rel, what), ok, detail))

    path = os.path.join(kivtest.PCAPS, rel)
    if not os.path.exists(path):
        return checks
    want = expected_lines(tshark_responses(path))
    try:
        d = run_daemon(path, endpoint)
    except AssertionError as e:
        check("exits by itself", False, str(e)[:3000])
        return checks
    check("patterns committed before the replay", d.committed)
    check("exits 0", d.returncode == 0, "status %s\n%s" % (d.returncode, d.result_output[-2000:]))
    check("no sanitizer report", not d.result_sanitizer, "\n".join(d.result_sanitizer)[:3000])
    got = journal_lines(d.result_journal)
    for what, w, g in zip(("domain-to-id entries", "domain-to-IP maps", "DNS summaries"),
                          want, got):
        if malformed:
            check(what + " all shown by tshark", not (g - w), diff(w, g))
        else:
            check(what + " as tshark shows them", w == g, diff(w, g))
    return checks


def main():
    kivtest.need_daemon()
    sim_path = kivtest.tool_path("harrowdb_sim", "harrowdb_sim")
    if not os.path.exists(sim_path):
        kivtest.skip("simulator not built at %s" % sim_path)
    res = kivtest.Results()
    sim = Simulator()
    try:
        jobs = [(rel, False) for rel in WELL_FORMED] + [(rel, True) for rel in MALFORMED]
        with ThreadPoolExecutor(max_workers=4) as pool:
            futures = [pool.submit(check_capture, rel, bad, sim.endpoint) for rel, bad in jobs]
            for f in futures:
                for name, ok, detail in f.result():
                    res.check(name, ok, detail)
    finally:
        sim.close()
    res.finish()


if __name__ == "__main__":
    main()
