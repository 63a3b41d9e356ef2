"""Classification end to end: the daemon replays TLS, HTTP, FTP, SMB and SNMP captures, and the
firewall stand-in's journal must hold, for every connection tshark shows the attribute for, a
connection attribute set with the application id and the attribute tshark shows (TLS version
and cipher, HTTP method, FTP command, SMB dialect, SNMP version id). Every attribute set is
committed before a packet of its connection is sent back.
"""

import os
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402

KNOWN_TLS = {0x02FF, 0x0300, 0x0301, 0x0302, 0x0303, 0x0304}
FTP_MAP = {"RETR": "GET", "STOR": "PUT", "LIST": "LS"}
SNMP_APP = {0: 5358, 1: 5359, 2: 5359, 3: 5360}

CAPTURES = [
    ("live/tls_live.pcap", "tls"),
    ("live/http_live.pcap", "http"),
    ("live/ftp_live.pcap", "ftp"),
    ("live/smb2_live.pcap", "smb"),
    ("live/snmp_live.pcap", "snmp"),
    ("public/ws-tls12-aes256gcm.pcap", "tls"),
    ("public/ws-tls13-rfc8446.pcap", "tls"),
    ("public/ws-tls-renegotiation.pcap", "tls"),
    ("public/ws-tls-fragmented-handshakes.pcap", "tls"),
    ("public/ws-tls12-dsb.pcapng", "tls"),
    ("public/ws-rsasnakeoil2.pcap", "tls"),
    ("public/dpkt-http.pcap", "http"),
    ("public/dpkt-nb6-http.pcap", "http"),
    ("public/ws-http.pcap", "http"),
    ("public/ws-http-ooo.pcap", "http"),
    ("public/ws-smb300-aes-128-ccm.pcap", "smb"),
    ("public/ws-smb311-aes-128-ccm.pcap", "smb"),
]


def endpoint(ip, port):
    return ("[%s]:%s" % (ip, port)) if ":" in ip else ("%s:%s" % (ip, port))


def conn_key(a, b):
    return frozenset((a, b))


def journal_by_conn(journal):
    """Per connection: its attribute sets in journal order, and the sequence numbers of its
    sends."""
    sets, sends = {}, {}
    for j in journal:
        if j.get("op") == "conn_attr":
            sets.setdefault(j["conn"], []).append(j)
        elif j.get("op") == "send":
            sends.setdefault(j["conn"], []).append(j["seq"])
    return sets, sends


def programmed(conn_attr):
    """(application ids under key 0, {key: value} of the other attributes) of a conn_attr line."""
    apps, values = [], {}
    for a in conn_attr["attrs"]:
        if a["key"] == 0:
            apps.append(a["int"])
        elif "int" in a:
            values[a["key"]] = a["int"]
        elif "str" in a:
            values[a["key"]] = a["str"]
    return apps, values


def first(value):
    return value.split(",")[0] if value else ""


def rows(pcap, display_filter, l4, fields):
    """tshark rows as (endpoint pair, [field values]). Frames inside PPPoE or L2TP tunnels are
    left out: the packet filter never hands them to the daemon."""
    display_filter = "(%s) && !pppoes && !l2tp" % display_filter
    got = kivtest.tshark_fields(pcap, display_filter,
                                ["ip.src", "ipv6.src", l4 + ".srcport", "ip.dst", "ipv6.dst",
                                 l4 + ".dstport"] + fields)
    out = []
    for r in got or []:
        r += [""] * (6 + len(fields) - len(r))
        src = endpoint(first(r[0]) or first(r[1]), first(r[2]))
        dst = endpoint(first(r[3]) or first(r[4]), first(r[5]))
        out.append((conn_key(src, dst), r[6:]))
    return out


def expected_attributes(pcap, proto):
    """Endpoint pair -> (application id that must be in key 0, {key: value})."""
    want = {}
    if proto == "tls":
        for key, (version, supported, cipher) in rows(
                pcap, "tls.handshake.type == 2", "tcp",
                ["tls.handshake.version", "tls.handshake.extensions.supported_version",
                 "tls.handshake.ciphersuite"]):
            if key in want or not cipher:
                continue
            v = int(first(supported) or first(version), 0)
            want[key] = (199, {1: v if v in KNOWN_TLS else 0x02FF, 2: int(first(cipher), 0)})
    elif proto == "http":
        for key, (method,) in rows(pcap, "http.request", "tcp", ["http.request.method"]):
            if key not in want and method:
                want[key] = (67, {4: first(method)})
    elif proto == "ftp":
        for key, (command,) in rows(pcap, "ftp.request", "tcp", ["ftp.request.command"]):
            if key not in want and first(command) in FTP_MAP:
                want[key] = (45, {6: FTP_MAP[first(command)]})
    elif proto == "smb":
        for key, (dialect,) in rows(pcap, "smb2.cmd == 0 && smb2.flags.response == 1", "tcp",
                                    ["smb2.dialect"]):
            if key not in want and dialect:
                want[key] = (185, {3: int(first(dialect), 0)})
    elif proto == "snmp":
        for key, (version,) in rows(pcap, "snmp", "udp", ["snmp.version"]):
            if key not in want and version and int(first(version)) in SNMP_APP:
                want[key] = (SNMP_APP[int(first(version))], {})
    return want


def check_capture(rel, proto):
    checks = []
    name = rel

    def check(what, ok, detail=""):
        checks.append(("%s: %s" % (name, what), ok, detail))

    path = os.path.join(kivtest.PCAPS, rel)
    if not os.path.exists(path):
        return checks, "missing capture"
    want = expected_attributes(path, proto)
    try:
        d = kivtest.run_capture([path], timeout=300)
    except AssertionError as e:
        check("exits by itself", False, str(e)[:3000])
        return checks, None
    check("exits 0", d.returncode == 0, "status %s\n%s" % (d.returncode, d.result_output[-2000:]))
    check("no sanitizer report", not d.result_sanitizer, "\n".join(d.result_sanitizer)[:3000])
    summary = d.result_summary or {}
    conns = {}
    for c in summary.get("connections", []):
        conns[conn_key(c["client"], c["server"])] = c["conn"]

    sets, sends = journal_by_conn(d.result_journal)

    if not want:
        checks.append(("%s: tshark shows no %s attributes; only exit and order checked"
                       % (name, proto), True, ""))
    for key, (app, attrs) in sorted(want.items(), key=lambda kv: sorted(kv[0])):
        label = " <-> ".join(sorted(key))
        conn = conns.get(key)
        if conn is None:
            check("%s known to the packet filter" % label, False)
            continue
        first_set = sets.get(conn, [None])[0]
        if first_set is None:
            check("%s programmed" % label, False, "no conn_attr line")
            continue
        apps, got = programmed(first_set)
        check("%s application id %d" % (label, app), app in apps, "key 0 holds %s" % apps)
        check("%s attributes %s" % (label, attrs), got == attrs, "programmed %s" % got)

    # The attribute record of a packet reaches the firewall before the packet returns.
    late = [c for c, lines in sets.items() if lines[-1]["seq"] > max(sends.get(c, [0]))]
    check("every attribute set precedes a send of its connection", not late,
          "connections %s" % late)
    return checks, None


def main():
    kivtest.need_daemon()
    res = kivtest.Results()
    with ThreadPoolExecutor(max_workers=4) as pool:
        futures = [(rel, pool.submit(check_capture, rel, proto)) for rel, proto in CAPTURES]
        for rel, f in futures:
            checks, skipped = f.result()
            if skipped:
                res.skip(rel, skipped)
            for name, ok, detail in checks:
                res.check(name, ok, detail)
    res.finish()


if __name__ == "__main__":
    main()
