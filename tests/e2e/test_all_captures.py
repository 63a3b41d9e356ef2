"""Every capture end to end: the daemon replays each capture of ../shared/pcaps (live, public,
synth) and the bundled demo capture once, with FQDN patterns served by the configuration-database
simulator, and must exit 0 by itself with every delivered packet ended exactly once (sent back or
freed), nothing leaked, no handle error and no sanitizer report. What it programmed must agree
with tshark: the connection attributes of whatever TLS, HTTP, FTP, SMB and SNMP connections the
capture holds (as test_classify reads them) and the DNS learning of its answers (as test_dns
reads them). One summary line per capture.
"""

import os
import shutil
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402
import test_classify  # noqa: E402
import test_dns  # noqa: E402

DEMO = "data/demo.pcap"
# tshark protocol names -> test_classify's protocol. Earlier entries win a connection tshark
# reads as two (HTTP that tshark decrypts inside TLS is TLS to the daemon).
CLASSIFY_PROTOCOLS = [("tls", "tls"), ("smb2", "smb"), ("ftp", "ftp"), ("snmp", "snmp"),
                      ("http", "http")]
CLASSIFY_LISTED = dict(test_classify.CAPTURES)
DNS_MALFORMED = set(test_dns.MALFORMED)


def all_captures():
    """(label, path) of every capture, labels relative to ../shared/pcaps or the source tree."""
    out = [(os.path.relpath(p, kivtest.PCAPS), p) for p in kivtest.captures()]
    demo = os.path.join(kivtest.SOURCE_DIR, DEMO)
    if os.path.exists(demo):
        out.append((DEMO, demo))
    return out


def protocols(path):
    """Every protocol name tshark sees in some frame of the capture."""
    names = set()
    for row in kivtest.tshark_fields(path, None, ["frame.protocols"]) or []:
        names.update(row[0].split(":"))
    return names


def expected_attributes(label, path):
    """Endpoint pair -> (application id, attributes), for the protocols the capture holds."""
    if label in CLASSIFY_LISTED:
        protos = [CLASSIFY_LISTED[label]]
    else:
        seen = protocols(path)
        protos = [proto for name, proto in CLASSIFY_PROTOCOLS if name in seen]
    want = {}
    for proto in protos:
        for key, value in test_classify.expected_attributes(path, proto).items():
            want.setdefault(key, value)
    return want


def run_daemon(path, endpoint, timeout):
    def committed(d):
        d.committed = d.wait_for_log("successfully commited config", 60)

    return kivtest.run_capture([path], harrowdb=endpoint, timeout=timeout,
                               while_running=committed)


def check_attributes(journal, summary, want):
    """(connections programmed as tshark shows, problems) for the expected connections."""
    conns = {test_classify.conn_key(c["client"], c["server"]): c["conn"]
             for c in summary.get("connections", [])}
    sets, sends = test_classify.journal_by_conn(journal)
    good, problems = 0, []
    for key, (app, attrs) in sorted(want.items(), key=lambda kv: sorted(kv[0])):
        label = " <-> ".join(sorted(key))
        conn = conns.get(key)
        first = sets.get(conn, [None])[0] if conn is not None else None
        if conn is None:
            problems.append("%s unknown to the packet filter" % label)
            continue
        if first is None:
            problems.append("%s not programmed (want app %d, %s)" % (label, app, attrs))
            continue
        apps, got = test_classify.programmed(first)
        if app in apps and got == attrs:
            good += 1
        else:
            problems.append("%s programmed app %s %s, tshark shows app %d %s"
                            % (label, apps, got, app, attrs))
    # An attribute set reaches the firewall before the last packet of its connection returns.
    late = sorted(c for c, lines in sets.items() if lines[-1]["seq"] > max(sends.get(c, [0])))
    if late:
        problems.append("attribute sets after the last send of connections %s" % late)
    return good, problems


def check_dns(journal, path, malformed):
    """(lines found, lines expected, problems). A malformed capture may program less than tshark
    shows, never anything it does not show."""
    want = test_dns.expected_lines(test_dns.tshark_responses(path))
    got = test_dns.journal_lines(journal)
    found = sum(sum((w & g).values()) for w, g in zip(want, got))
    expected = sum(sum(w.values()) for w in want)
    problems = []
    for what, w, g in zip(("domain-to-id entries", "domain-to-IP maps", "DNS summaries"),
                          want, got):
        bad = (g - w) if malformed else (w - g) + (g - w)
        if bad:
            problems.append("%s differ from tshark: %s" % (what, test_dns.diff(w, g)))
    return found, expected, problems


def check_capture(label, path, endpoint, timeout):
    """(one summary line, problems)."""
    try:
        return check_one(label, path, endpoint, timeout)
    except Exception as e:  # a broken run is this capture's failure, not the whole suite's
        return "capture %s: not checked" % label, ["%s: %s" % (type(e).__name__, str(e)[:3000])]


def check_one(label, path, endpoint, timeout):
    problems = []
    want = expected_attributes(label, path)
    try:
        d = run_daemon(path, endpoint, timeout)
    except AssertionError as e:
        return "capture %s: did not exit by itself" % label, [str(e)[:3000]]
    if d.returncode != 0:
        problems.append("exit status %s; output:\n%s" % (d.returncode, d.result_output[-2000:]))
    if not d.committed:
        problems.append("patterns never committed")
    s = d.result_summary
    if s is None:
        problems.append("no taplet summary")
        s = {}
    sent = int(s.get("sent", 0))
    freed = sum(int(v) for v in s.get("freed", {}).values())
    delivered = int(s.get("delivered", -1))
    leaked, errors = int(s.get("leaked", 0)), int(s.get("errors", 0))
    # The firewall stand-in reports each handle never released as a "leak" journal line.
    fw_leaked = sum(1 for e in d.result_journal if e.get("op") == "leak")
    if s and (sent + freed != delivered or leaked or errors or fw_leaked):
        problems.append("packets not ended exactly once: delivered %d, sent %d, freed %s, "
                        "leaked %d %s, errors %d, firewall handles leaked %d"
                        % (delivered, sent, s.get("freed"), leaked,
                           s.get("leaked_handles", [])[:10], errors, fw_leaked))
    good, attr_problems = check_attributes(d.result_journal, s, want)
    problems += attr_problems
    found, expected, dns_problems = check_dns(d.result_journal, path, label in DNS_MALFORMED)
    problems += dns_problems
    if d.result_sanitizer:
        problems.append("sanitizer report:\n" + "\n".join(d.result_sanitizer)[:4000])
    ended = "%d packets ended (%d sent, %d freed)" % (sent + freed, sent, freed)
    if sent + freed != delivered:
        ended += " of %d delivered" % delivered
    line = "capture %s: exit %s, %s, %d leaked, %d errors, attributes %d/%d, dns %d/%d%s, " \
           "sanitizer %s" % (label, d.returncode, ended, leaked, errors, good, len(want), found,
                             expected, " (malformed)" if label in DNS_MALFORMED else "",
                             "report" if d.result_sanitizer else "clean")
    return line, problems


def main():
    kivtest.need_daemon()
    if not os.path.isdir(kivtest.PCAPS):
        kivtest.skip("no captures at %s" % kivtest.PCAPS)
    sim_path = kivtest.tool_path("harrowdb_sim", "harrowdb_sim")
    if not os.path.exists(sim_path):
        kivtest.skip("simulator not built at %s" % sim_path)
    if not shutil.which("tshark"):
        kivtest.skip("tshark not installed")
    caps = all_captures()
    if not caps:
        kivtest.skip("no captures under %s" % kivtest.PCAPS)
    cpus = os.cpu_count() or 2
    # Other end-to-end tests run beside this one under ctest; sanitizer daemons are heavy.
    workers = max(1, min(3, cpus // 4)) if kivtest.SANITIZE else min(8, cpus)
    timeout = 300 if kivtest.SANITIZE else 120
    res = kivtest.Results()
    sim = test_dns.Simulator()
    try:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            futures = [pool.submit(check_capture, label, path, sim.endpoint, timeout)
                       for label, path in caps]
            for f in futures:
                line, problems = f.result()
                if problems:
                    res.failed += 1
                    print("FAIL", line)
                    for p in problems:
                        print("    " + p.replace("\n", "\n    "))
                else:
                    res.passed += 1
                    print(line)
                sys.stdout.flush()
    finally:
        sim.close()
    res.finish()


if __name__ == "__main__":
    main()
