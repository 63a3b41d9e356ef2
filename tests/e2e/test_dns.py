"""DNS learning end to end: with FQDN patterns served by the configuration-database simulator,
the daemon replays DNS captures and the firewall stand-in's journal must hold, for every
answered query, what tshark shows for the answer section: domain-to-id entries of the query
name and its CNAMEs with the ids of the matching patterns, domain-to-IP and cname-to-IP maps
with the answer's addresses and TTLs, and the DNS summary of the connection. Name errors and
CNAME-only answers follow the same rules. Malformed captures (compression loops, bad labels,
forward pointers, truncated answers) must program nothing that tshark does not show, and crash
nothing. Crafted answers must teach addresses only under the names they belong to, and only
when they answer a query of their flow that asked the same name, type and class.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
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


def ip_checksum(header):
    total = sum(struct.unpack("!10H", header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def ip_frame(src, dst, proto, l4):
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), 1, 0, 64, proto, 0,
                     bytes(src), bytes(dst))
    ip = ip[:10] + struct.pack("!H", ip_checksum(ip)) + ip[12:]
    return b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00" + ip + l4


def udp_frame(src, dst, sport, dport, payload):
    return ip_frame(src, dst, 17, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload)


def tcp_frame(src, dst, sport, dport, seq, ack, flags, payload=b""):
    return ip_frame(src, dst, 6, struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags,
                                             65535, 0, 0) + payload)


def tcp_exchange(client, server, sport, dport, messages):
    """A TCP connection: handshake, then (from_client, DNS message) each behind its length, or
    (from_client, bytes, False) sent as they are."""
    seq = {True: 1000, False: 5000}
    frames = [tcp_frame(client, server, sport, dport, 999, 0, 0x02),
              tcp_frame(server, client, dport, sport, 4999, 1000, 0x12),
              tcp_frame(client, server, sport, dport, 1000, 5000, 0x10)]
    for from_client, m, *framed in messages:
        if framed != [False]:
            m = struct.pack("!H", len(m)) + m
        a, b, pa, pb = (client, server, sport, dport) if from_client else (server, client, dport, sport)
        frames.append(tcp_frame(a, b, pa, pb, seq[from_client], seq[not from_client], 0x18, m))
        seq[from_client] += len(m)
    return frames


def name(*labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\x00"


QNAME = name(b"evil", b"example", b"test")


def dns_message(txid, response, question, answers=b"", ancount=0, rcode=0, qdcount=1):
    flags = (0x8180 | rcode) if response else 0x0100
    return struct.pack("!HHHHHH", txid, flags, qdcount, ancount, 0, 0) + question + answers


def question(qname=QNAME, qtype=1, qclass=1):
    return qname + struct.pack("!HH", qtype, qclass)


def a_rr(owner, ttl, addr):
    return owner + struct.pack("!HHIH", 1, 1, ttl, 4) + bytes(addr)


CRAFTED_GOOD_TXN = 0x4006


# Query/response pairs whose responses are malformed in one place each. The header is 12 bytes
# and the question starts right after it, so offset 12 is the query name.
def crafted_exchanges():
    q = question()
    answer_at = 12 + len(q)
    good = a_rr(b"\xc0\x0c", 300, [192, 0, 2, 1])
    cases = [
        # An answer whose owner name points at itself.
        ([good.replace(b"\xc0\x0c", struct.pack("!H", 0xC000 | answer_at), 1)], 1),
        # A label length with the reserved 01 top bits.
        ([b"\x44abcd\x00" + good[2:]], 1),
        # Two answers announced, the second cut short.
        ([good, good[:9]], 2),
        # A good answer followed by one whose owner name runs off the end.
        ([good, b"\x3fxyz"], 2),
        # A CNAME whose target loops back on itself.
        ([b"\xc0\x0c" + struct.pack("!HHIH", 5, 1, 60, 2) +
          struct.pack("!H", 0xC000 | (answer_at + 12))], 1),
        # An answer section longer than any name may be: 130 labels of one byte.
        ([b"".join(b"\x01a" for _ in range(130)) + b"\x00" + good[2:]], 1),
        # A well-formed answer, so the capture shows learning goes on around the bad ones.
        ([good], 1),
    ]
    assert CRAFTED_GOOD_TXN == 0x4000 + len(cases) - 1
    frames = []
    client, server = [10, 0, 0, 1], [10, 0, 0, 53]
    for i, (answers, count) in enumerate(cases):
        txid = 0x4000 + i
        sport = 40000 + i
        frames.append(udp_frame(client, server, sport, 53, dns_message(txid, False, q)))
        frames.append(udp_frame(server, client, 53, sport,
                                dns_message(txid, True, q, b"".join(answers), count)))
    return frames


def cname_rr(owner, ttl, target):
    return owner + struct.pack("!HHIH", 5, 1, ttl, len(target)) + target


# Exchanges whose answers must be learned only under the names they belong to, with the maps
# they must leave: names that have no text form are refused, records of other owners are left
# out, a CNAME chain is followed whatever order it stands in, and multicast DNS and LLMNR teach
# nothing.
def owner_exchanges():
    client, server = [10, 0, 0, 1], [10, 0, 0, 53]
    www = name(b"www", b"example", b"test")
    q = question(www)
    edge = name(b"edge", b"example", b"net")
    cdn = name(b"cdn", b"example", b"test")
    exchanges = [
        # Control bytes, and a dot inside a label.
        (client, server, 41000, 53, question(name(b"\x01\x02\x03", b"evil", b"example", b"test")),
         [a_rr(b"\xc0\x0c", 300, [192, 0, 2, 1])]),
        (client, server, 41001, 53, question(name(b"a.b", b"evil", b"example", b"test")),
         [a_rr(b"\xc0\x0c", 300, [192, 0, 2, 2])]),
        # Another owner's address first, then the chain backwards.
        (client, server, 41002, 53, q,
         [a_rr(name(b"other", b"example", b"test"), 300, [192, 0, 2, 66]),
          a_rr(edge, 60, [192, 0, 2, 3]), cname_rr(cdn, 30, edge), cname_rr(b"\xc0\x0c", 40, cdn)]),
        # Multicast DNS: a host's own query and its announcement, both to the group; a unicast
        # exchange on the port. LLMNR asked of one host.
        ([10, 0, 0, 7], [224, 0, 0, 251], 5353, 5353,
         question(name(b"printer", b"local")), [a_rr(b"\xc0\x0c", 120, [10, 0, 0, 7])]),
        (client, [10, 0, 0, 7], 41003, 5353, question(name(b"printer", b"local")),
         [a_rr(b"\xc0\x0c", 120, [10, 0, 0, 7])]),
        (client, [10, 0, 0, 8], 41004, 5355, question(name(b"fileserver")),
         [a_rr(b"\xc0\x0c", 30, [10, 0, 0, 8])]),
        (client, server, 41005, 53, question(name(b"good", b"example", b"test")),
         [a_rr(b"\xc0\x0c", 300, [192, 0, 2, 9])]),
    ]
    frames = []
    for i, (a, b, sport, dport, qq, answers) in enumerate(exchanges):
        txid = 0 if dport in (5353, 5355) else 0x5000 + i
        frames.append(udp_frame(a, b, sport, dport, dns_message(txid, False, qq)))
        resp = dns_message(txid, True, qq, b"".join(answers), len(answers))
        if b == [224, 0, 0, 251]:
            frames.append(udp_frame(a, b, sport, dport, resp))  # to the group, like the query
        else:
            frames.append(udp_frame(b, a, dport, sport, resp))
    wanted = {
        "www.example.test": [("192.0.2.3", 60)],
        "cdn.example.test": [("192.0.2.3", 60)],
        "edge.example.net": [("192.0.2.3", 60)],
        "good.example.test": [("192.0.2.9", 300)],
    }
    return frames, wanted


# Exchanges where only a response to a query of the flow may teach, and only its own answers:
# a query carrying an answer section, LLMNR over TCP, a malformed exchange before a good one on
# the same five-tuple, a response naming another question (name, type or class) under the
# query's id, and an error response carrying an address. Returns the frames, the maps they must
# leave, and names that must get no domain-to-id entry either.
def forged_exchanges():
    client, server = [10, 0, 0, 1], [10, 0, 0, 53]
    A = lambda addr, ttl=300: a_rr(b"\xc0\x0c", ttl, addr)
    frames = []

    def udp(sport, txid, asked, answered=None, answers=(), rcode=0, query_answers=(), respond=True):
        q = question(*asked) if isinstance(asked, tuple) else question(asked)
        frames.append(udp_frame(client, server, sport, 53,
                                dns_message(txid, False, q, b"".join(query_answers), len(query_answers))))
        if respond:
            r = q if answered is None else question(*answered)
            frames.append(udp_frame(server, client, 53, sport,
                                    dns_message(txid, True, r, b"".join(answers), len(answers), rcode)))

    forged = name(b"forged", b"example", b"test")
    udp(42000, 0x6001, forged, answers=[A([192, 0, 2, 5])], query_answers=[A([10, 10, 10, 10])])
    udp(42001, 0x6002, name(b"lonely", b"example", b"test"),
        query_answers=[A([10, 10, 10, 11])], respond=False)
    # LLMNR over TCP teaches nothing; DNS over TCP does.
    fileserver = question(name(b"fileserver"))
    frames.extend(tcp_exchange(client, [10, 0, 0, 8], 43000, 5355, [
        (True, struct.pack("!HHHHHH", 0x6100, 0, 1, 0, 0, 0) + fileserver),
        (False, struct.pack("!HHHHHH", 0x6100, 0x8000, 1, 1, 0, 0) + fileserver + A([10, 0, 0, 8], 30))]))
    over_tcp = question(name(b"tcp", b"example", b"test"))
    frames.extend(tcp_exchange(client, server, 43001, 53, [
        (True, dns_message(0x6101, False, over_tcp)),
        (False, dns_message(0x6101, True, over_tcp, A([192, 0, 2, 6], 30), 1))]))
    # A malformed query answered with FORMERR, then a good exchange on the same five-tuple; over
    # TCP the malformed query comes without its length, so its first bytes read as one.
    after = name(b"after", b"malformed", b"test")
    bad = dns_message(0x6200, False, b"\x3fxyz")
    formerr = dns_message(0x6200, True, b"", rcode=1, qdcount=0)
    frames.append(udp_frame(client, server, 44000, 53, bad))
    frames.append(udp_frame(server, client, 53, 44000, formerr))
    udp(44000, 0x6201, after, answers=[A([192, 0, 2, 7])])
    after_tcp = question(name(b"after", b"malformed-tcp", b"test"))
    frames.extend(tcp_exchange(client, server, 44001, 53, [
        (True, bad, False), (False, formerr), (True, dns_message(0x6202, False, after_tcp)),
        (False, dns_message(0x6202, True, after_tcp, A([192, 0, 2, 12]), 1))]))
    # Responses to another question under the query's id, then the query's own response.
    harmless = name(b"harmless", b"example", b"net")
    api = name(b"api", b"corp", b"example", b"test")
    udp(45000, 0x6300, harmless, answered=(api,), answers=[A([203, 0, 113, 66])])
    udp(45000, 0x6300, harmless, answered=(harmless, 28), answers=[A([203, 0, 113, 67])])
    udp(45000, 0x6300, harmless, answered=(harmless, 1, 3), answers=[A([203, 0, 113, 68])])
    udp(45000, 0x6300, harmless, answers=[A([192, 0, 2, 8])])
    # A name error carrying an address.
    udp(46000, 0x6400, name(b"www", b"shop", b"example", b"test"), rcode=3,
        answers=[A([203, 0, 113, 77])])
    wanted = {
        "forged.example.test": [("192.0.2.5", 300)],
        "tcp.example.test": [("192.0.2.6", 30)],
        "after.malformed.test": [("192.0.2.7", 300)],
        "after.malformed-tcp.test": [("192.0.2.12", 300)],
        "harmless.example.net": [("192.0.2.8", 300)],
    }
    return frames, wanted, ["api.corp.example.test", "fileserver", "lonely.example.test"]


def learned_maps(journal):
    got = {}
    for j in journal:
        if j.get("op") == "domain_ip":
            got.setdefault(j["domain"], []).extend((a["ip"], a["ttl"]) for a in j["addrs"])
    return got


def check_owner_exchanges(path, wanted, endpoint):
    checks = []
    d = run_daemon(path, endpoint)
    checks.append(("owners: exits 0", d.returncode == 0, d.result_output[-2000:]))
    got = learned_maps(d.result_journal)
    checks.append(("owners: addresses learned only under their own names", got == wanted,
                   "got %s, want %s" % (got, wanted)))
    return checks


def check_forged_exchanges(path, wanted, unnamed, endpoint):
    checks = []
    d = run_daemon(path, endpoint)
    checks.append(("forged: exits 0", d.returncode == 0, d.result_output[-2000:]))
    got = learned_maps(d.result_journal)
    checks.append(("forged: only responses to the flow's own queries teach", got == wanted,
                   "got %s, want %s" % (got, wanted)))
    named = {j["domain"] for j in d.result_journal if j.get("op") == "domain_ids"}
    checks.append(("forged: nothing programmed for names no query of theirs asked",
                   not named & set(unnamed), str(sorted(named))))
    # The name error is still one: its name and summary, without the address.
    errors = [a["dns"] for j in d.result_journal if j.get("op") == "conn_attr"
              for a in j["attrs"] if a.get("key") == 17
              and a["dns"].get("domain") == "www.shop.example.test"]
    checks.append(("forged: the name error is summarised without its address",
                   [(e["rrtype"], e["rcode"]) for e in errors] == [(0, 3)]
                   and "www.shop.example.test" in named, str(errors)))
    return checks


def write_pcap(path, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, frame in enumerate(frames):
            f.write(struct.pack("<IIII", 1700000000 + i // 10, (i % 10) * 1000, len(frame),
                                len(frame)))
            f.write(frame)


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


def endpoints(layers):
    """(client side, server side) text of a frame, as (source, destination)."""
    ip = layers.get("ip") or layers.get("ipv6") or {}
    ip = each(ip)[-1] if ip else {}
    src = ip.get("ip.src") or ip.get("ipv6.src")
    dst = ip.get("ip.dst") or ip.get("ipv6.dst")
    l4 = layers.get("udp") or layers.get("tcp") or {}
    l4 = each(l4)[-1] if l4 else {}
    sport = l4.get("udp.srcport") or l4.get("tcp.srcport")
    dport = l4.get("udp.dstport") or l4.get("tcp.dstport")
    return (src, sport), (dst, dport)


def tshark_responses(pcap):
    """One entry per DNS response whose query went earlier the other way on the same ports.
    Pairing is done here rather than by tshark, which drops it for malformed responses."""
    r = subprocess.run(["tshark", "-n", "-r", pcap, "-Y", "dns", "-T", "json"],
                       capture_output=True, text=True, timeout=300)
    try:
        frames = json.loads(r.stdout or "[]", object_pairs_hook=pairs_hook)
    except ValueError:
        return []
    asked = set()
    out = []
    for f in frames:
        layers = f["_source"]["layers"]
        src, dst = endpoints(layers)
        for dns in each(layers.get("dns")):
            if not isinstance(dns, dict) or "dns.id" not in dns:
                continue
            txid = int(dns["dns.id"], 16)
            flags = dns.get("dns.flags_tree", {})
            if flags.get("dns.flags.response") != "1":
                asked.add((txid, src, dst))
                continue
            if (txid, dst, src) not in asked:
                continue
            queries = records(dns.get("Queries"))
            if not queries:
                continue
            qname = queries[0].get("dns.qry.name", "").lower()
            rcode = int(flags.get("dns.flags.rcode", "0"))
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
                        "id": txid})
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


class Simulator(kivtest.Simulator):
    """The configuration-database simulator, preloaded with the patterns."""

    def __init__(self):
        values = " ".join('value { text: "%s" number: %d }' % (p.replace("\\", "\\\\"), n)
                          for p, n in PATTERNS)
        super().__init__(("begin",
                          'set CONTEXT_PROFILE id { left: 1 right: 2 } generation: %d attribute { '
                          'key: "DOMAIN_NAME" %s }' % (GENERATION, values),
                          "set LCP_L7 id { left: 9 } generation: %d" % GENERATION,
                          "commit"))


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


def check_capture(rel, malformed, endpoint, learned_txn=None):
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
    if learned_txn is not None:
        summaries = got[2]
        check("well-formed answer among them learned",
              any(e[3] == learned_txn for entries in summaries for e in entries), str(summaries))
    return checks


def main():
    kivtest.need_daemon()
    sim_path = kivtest.tool_path("harrowdb_sim", "harrowdb_sim")
    if not os.path.exists(sim_path):
        kivtest.skip("simulator not built at %s" % sim_path)
    res = kivtest.Results()
    sim = Simulator()
    crafted_dir = tempfile.mkdtemp(prefix="kiv-dns-")
    crafted = os.path.join(crafted_dir, "crafted-malformed-dns.pcap")
    write_pcap(crafted, crafted_exchanges())
    owners = os.path.join(crafted_dir, "crafted-owners-dns.pcap")
    owner_frames, owner_maps = owner_exchanges()
    write_pcap(owners, owner_frames)
    forged = os.path.join(crafted_dir, "crafted-forged-dns.pcap")
    forged_frames, forged_maps, forged_unnamed = forged_exchanges()
    write_pcap(forged, forged_frames)
    try:
        jobs = [(rel, False, None) for rel in WELL_FORMED] + [(rel, True, None) for rel in MALFORMED]
        jobs.append((crafted, True, CRAFTED_GOOD_TXN))
        with ThreadPoolExecutor(max_workers=4) as pool:
            futures = [pool.submit(check_capture, rel, bad, sim.endpoint, txn)
                       for rel, bad, txn in jobs]
            futures.append(pool.submit(check_owner_exchanges, owners, owner_maps, sim.endpoint))
            futures.append(pool.submit(check_forged_exchanges, forged, forged_maps,
                                       forged_unnamed, sim.endpoint))
            for f in futures:
                for name, ok, detail in f.result():
                    res.check(name, ok, detail)
    finally:
        sim.close()
        shutil.rmtree(crafted_dir, ignore_errors=True)
    res.finish()


if __name__ == "__main__":
    main()
