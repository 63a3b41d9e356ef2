"""The daemon's main job on the bundled capture: starts the configuration-database simulator
with sample context profiles, runs kiv-lumo on data/demo.pcap with the simulated platform, and
prints what it programmed into the firewall stand-in, readably."""

import json
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "build", "normal")
os.environ["KIV_BINARY_DIR"] = build
os.environ["KIV_SOURCE_DIR"] = here
sys.path.insert(0, os.path.join(here, "tests", "e2e"))
import kivtest  # noqa: E402

CAPTURE = os.path.join(here, "data", "demo.pcap")
PROFILES = os.path.join(here, "data", "demo-profiles.txt")

KEY_NAMES = {0: "app-id", 1: "tls-version", 2: "tls-cipher", 3: "smb-version", 4: "http-method",
             6: "ftp-command", 17: "dns"}


def attr_text(a):
    name = KEY_NAMES.get(a.get("key"), "key %s" % a.get("key"))
    if "int" in a:
        v = a["int"]
        if a.get("key") in (1, 2, 3):
            return "%s=0x%x" % (name, v)
        return "%s=%s" % (name, v)
    if "str" in a:
        return "%s=%s" % (name, a["str"])
    if "dns" in a:
        return "%s=%s" % (name, json.dumps(a["dns"], sort_keys=True))
    return json.dumps(a)


def main():
    sim = kivtest.Simulator(["load " + PROFILES])
    endpoint = sim.endpoint
    try:
        d = kivtest.Daemon([CAPTURE], harrowdb=endpoint, hold=True, keep=True)
        d.start()
        try:
            if not os.path.exists(d.summary_path):
                deadline = time.time() + 60
                while time.time() < deadline and not os.path.exists(d.summary_path):
                    if d.proc.poll() is not None:
                        break
                    time.sleep(0.2)
            # Past the flow table's next once-a-second expiry pass, so that the flow counters
            # read the same on every run.
            time.sleep(1.5)
            stats = d.appctl("get/stats")
            match = d.appctl("config/match", "www.shop.example.test")
        finally:
            d.stop()
        journal = d.journal()
        summary = d.summary() if os.path.exists(d.summary_path) else {}
    finally:
        sim.close()

    conns = {c["conn"]: c for c in summary.get("connections", [])}
    print("kiv-lumo on %s" % os.path.relpath(CAPTURE, here))
    print("\nConnection attributes programmed (every distinct attribute, and how many sets):")
    # A connection's sets come from more than one thread (DNS summaries from a DPI worker, the
    # rest from the data-path writer), so their order varies: attributes are shown by key.
    per_conn = {}
    for e in journal:
        if e.get("op") == "conn_attr":
            texts, count = per_conn.get(e.get("conn"), ([], 0))
            for a in e.get("attrs", []):
                t = (a.get("key", -1), attr_text(a))
                if t not in texts:
                    texts.append(t)
            per_conn[e.get("conn")] = (texts, count + 1)
    def where(conn):
        c = conns.get(conn, {})
        return (c.get("proto", ""), c.get("server", ""), c.get("client", ""))

    for conn, (texts, count) in sorted(per_conn.items(), key=lambda item: where(item[0])):
        c = conns.get(conn, {})
        who = "%s %s -> %s" % (c.get("proto", "?"), c.get("client", "?"), c.get("server", "?"))
        shown = ", ".join(t for _, t in sorted(texts, key=lambda kt: kt[0]))
        print("  %-38s %s  (%d %s)" % (who, shown, count, "set" if count == 1 else "sets"))
    print("\nDomain maps learned from DNS:")
    for e in sorted(journal, key=lambda e: (e.get("domain", ""), json.dumps(e.get("addrs")))):
        if e.get("op") == "domain_ip":
            addrs = ", ".join("%s (ttl %s)" % (a["ip"], a["ttl"]) for a in e.get("addrs", []))
            print("  %-28s -> %s" % (e.get("domain"), addrs or "(empty)"))
    print("\nDomain ids (context-profile FQDN attributes):")
    for e in sorted(journal, key=lambda e: (e.get("domain", ""), e.get("ttl", 0),
                                            ",".join(e.get("ids") or []))):
        if e.get("op") == "domain_ids":
            print("  %-28s -> %s (generation %s, ttl %s)" % (
                e.get("domain"), ", ".join(e.get("ids", [])) or "(none)", e.get("generation"),
                e.get("ttl")))
    print("\nconfig/match www.shop.example.test: %s" % match.stdout.strip())
    print("\nCounters from get/stats (non-zero):")
    try:
        counters = json.loads(stats.stdout)
    except ValueError:
        counters = {"reply": stats.stdout.strip() or stats.stderr.strip()}
    for group in sorted(counters):
        values = counters[group]
        if isinstance(values, dict):
            shown = ["%s=%s" % (k, v) for k, v in sorted(values.items()) if v]
            print("  %s:" % group)
            for i in range(0, len(shown), 3):
                print("    " + "  ".join("%-36s" % x for x in shown[i:i + 3]))
        else:
            print("  %s: %s" % (group, values))
    print("\nPackets: delivered %s, sent %s, freed %s, leaked %s" % (
        summary.get("delivered"), summary.get("sent"), summary.get("freed"), summary.get("leaked")))
    import shutil
    shutil.rmtree(d.tmp, ignore_errors=True)
    return 0 if summary and not summary.get("leaked") else 1


if __name__ == "__main__":
    sys.exit(main())
