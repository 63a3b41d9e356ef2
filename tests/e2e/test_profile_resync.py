"""Configuration database end to end: a context profile removed from the database while the
daemon is disconnected is gone after the reconnect. The initial synchronisation that follows
the reconnect is the database's whole state, so config/match stops returning the ids of the
removed profile, and the profiles still stored keep matching.
"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402

CORP = "00000000-0000-0000-c900-000000000000"  # value 201 of profile (1 : 2)
SHOP = "00000000-0000-0000-6500-000000000000"  # value 101 of profile (1 : 1)
COMMITTED = "successfully commited config"


def match(daemon, name):
    return daemon.appctl("config/match", name).stdout


def wait_for_lines(daemon, needle, n, timeout=30):
    """Waits until `n` log lines contain `needle`."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if sum(needle in m for _, m in daemon.logs()) >= n:
            return True
        if daemon.proc.poll() is not None:
            break
        time.sleep(0.05)
    return sum(needle in m for _, m in daemon.logs()) >= n


def main():
    kivtest.need_daemon()
    sim_path = kivtest.tool_path("harrowdb_sim", "harrowdb_sim")
    if not os.path.exists(sim_path):
        kivtest.skip("simulator not built at %s" % sim_path)
    res = kivtest.Results()

    profiles = os.path.join(kivtest.SOURCE_DIR, "data", "demo-profiles.txt")
    sim = kivtest.Simulator(["load " + profiles])
    daemon = kivtest.Daemon(hold=True, harrowdb=sim.endpoint)
    # The daemon's threads are never joined by design; that is not what this test checks.
    daemon.env["TSAN_OPTIONS"] += ":report_thread_leaks=0"
    try:
        daemon.start()
        res.check("initial sync", sim.run("wait-syncs 1 30000").startswith("ok"))
        res.check("command socket", daemon.wait_for_socket(60))
        res.check("initial sync applied", wait_for_lines(daemon, COMMITTED, 1))
        res.check("profile (1 : 2) matches", CORP in match(daemon, "x.corp.example.test"),
                  match(daemon, "x.corp.example.test"))
        daemon.appctl("set/loglevel", "debug")

        # Held in an open transaction, the clear never reaches the daemon as a change: it can
        # learn of it only from the initial sync after the reconnect, whenever that comes.
        sim.run("begin")
        sim.run("clear CONTEXT_PROFILE id { left: 1 right: 2 }")
        sim.run("drop")
        res.check("second initial sync", sim.run("wait-syncs 2 30000").startswith("ok"))
        res.check("second initial sync applied", wait_for_lines(daemon, COMMITTED, 2))
        after = match(daemon, "x.corp.example.test")
        res.check("removed profile no longer matches",
                  CORP not in after and "no matching UUIDs found" in after, after)
        res.check("removal logged", any(
            "deleting context profile 01000000-0000-0000-0200-000000000000 (1 : 2)" in m
            for _, m in daemon.logs()))
        res.check("profile (1 : 1) still matches", SHOP in match(daemon, "www.shop.example.test"),
                  match(daemon, "www.shop.example.test"))
        sim.run("commit")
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
