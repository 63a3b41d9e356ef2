"""Configuration database end to end: the daemon runs against the simulator; a context profile
with an FQDN attribute, a layer-7 generation and a barrier make the active trie match names of
the pattern with the attribute's id (seen through config/match); a clear removes it; a dropped
connection is followed by a new initial synchronisation; the IDS toggle is applied; malformed
input gives an error line and the daemon goes on; the IDS byte is in the dynamic symbol table.
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402

ID5 = "00000000-0000-0000-0500-000000000000"
ID6 = "00000000-0000-0000-0600-000000000000"


def profile(number, pattern):
    # The text format doubles the backslash of the pattern's label separator.
    return ('set CONTEXT_PROFILE id { left: 1 right: 2 } generation: %d attribute { key: '
            '"DOMAIN_NAME" value { text: "%s" number: %d } }'
            % (number, pattern.replace("\\", "\\\\"), number))


def match(daemon, name):
    r = daemon.appctl("config/match", name)
    return r.stdout


def eventually(cond, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def main():
    kivtest.need_daemon()
    sim_path = kivtest.tool_path("harrowdb_sim", "harrowdb_sim")
    if not os.path.exists(sim_path):
        kivtest.skip("simulator not built at %s" % sim_path)
    res = kivtest.Results()

    nm = subprocess.run(["nm", "-D", kivtest.daemon_path()], capture_output=True, text=True)
    res.check("_lumoIdsEnabled exported", any(l.split()[-1:] == ["_lumoIdsEnabled"]
                                              for l in nm.stdout.splitlines()))

    sim = kivtest.Simulator()
    daemon = kivtest.Daemon(hold=True, harrowdb=sim.endpoint)
    # The daemon's threads are never joined by design; that is not what this test checks.
    daemon.env["TSAN_OPTIONS"] += ":report_thread_leaks=0"
    try:
        daemon.start()
        res.check("initial sync", sim.run("wait-syncs 1 30000").startswith("ok"))
        res.check("command socket", daemon.wait_for_socket(60))
        res.check("channel up logged", daemon.wait_for_log("harrowdb channel status turns to UP"))

        sim.run("begin")
        sim.run(profile(5, r".*\.example\.com"))
        sim.run("set LCP_L7 id { left: 9 } generation: 40")
        sim.run("set BARRIER id { left: 1 } barrier: 42")
        sim.run("commit")
        res.check("profile matches", eventually(lambda: ID5 in match(daemon, "www.example.com")),
                  match(daemon, "www.example.com"))
        res.check("other names do not", ID5 not in match(daemon, "www.example.org"))
        res.check("commit logged", daemon.wait_for_log("successfully commited config"))

        sim.run("clear CONTEXT_PROFILE id { left: 1 right: 2 }")
        res.check("clear removes", eventually(
            lambda: "no matching UUIDs found" in match(daemon, "www.example.com")))

        # A profile stored while the daemon is away reaches it only through the new initial
        # synchronisation after it reconnects.
        sim.run("drop")
        sim.run(profile(6, r"mail\.example\.net"))
        res.check("second initial sync", sim.run("wait-syncs 2 30000").startswith("ok"))
        res.check("resynchronised profile matches",
                  eventually(lambda: ID6 in match(daemon, "mail.example.net")))
        res.check("channel down logged",
                  daemon.wait_for_log("harrowdb channel status turns to DOWN", 5))

        sim.run("set SECURITY_FEATURE_TOGGLE id { left: 3 } feature { feature_id: 4 enabled: true }")
        res.check("IDS enabled", daemon.wait_for_log(
            "Lumo: Ids enable update detected, new config = enabled", 15))

        bad = [
            ("inject garbage 64", "is not a known message; dropped", False),
            ("inject badbody CONTEXT_PROFILE", "unable to parse the object body of harrowdb CONTEXT_PROFILE", False),
            ("inject badop CONTEXT_PROFILE 99", "op: 99", False),
            ("raw 0 7 -", "received INVALID type msg from HarrowDB", False),
            ("inject oversize", "exceeds the limit of 4194304 bytes", True),
        ]
        syncs = 2
        number = 10
        for command, line, reconnects in bad:
            sim.run(command)
            res.check("error line for " + command, daemon.wait_for_log(line, 15))
            if reconnects:
                syncs += 1
                res.check("resync after " + command,
                          sim.run("wait-syncs %d 30000" % syncs).startswith("ok"))
            number += 1
            name = "n%d.example.org" % number
            sim.run(profile(number, "n%d\\.example\\.org" % number))
            want = "00000000-0000-0000-%02x00-000000000000" % number
            res.check("still served after " + command,
                      eventually(lambda: want in match(daemon, name)), match(daemon, name))
        res.check("daemon alive", daemon.proc.poll() is None)
    finally:
        daemon.stop()
        sim.close()
    res.check("clean exit", daemon.returncode == 0, "status %s" % daemon.returncode)
    reports = daemon.sanitizer_reports()
    res.check("no sanitizer reports", not reports, "\n".join(reports)[:4000])
    shutil.rmtree(daemon.tmp, ignore_errors=True)
    res.finish()


if __name__ == "__main__":
    main()
