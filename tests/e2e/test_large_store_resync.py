"""Configuration database end to end, with a store larger than one 4 MiB frame: the store grows
past the cap by ordinary transactions, then the connection drops. The initial synchronisation
after the reconnect goes in several frames and is applied whole: every profile still matches,
the one removed from the database while the daemon was away is gone, and the first ordinary
transaction after the resync removes nothing it does not name.
"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402

PROFILES = 90000       # about 12 MB of updates in a synchronisation
PER_TRANSACTION = 10000
FIRST_NUMBER = 10000
SHOP = "00000000-0000-0000-6500-000000000000"  # value 101 of demo profile (1 : 1)
CORP = "00000000-0000-0000-c900-000000000000"  # value 201 of demo profile (1 : 2)
LATER = "00000000-0000-0000-e703-000000000000"  # value 999


def value_id(number):
    b = [(number >> (8 * i)) & 0xff for i in range(4)]
    return "00000000-0000-0000-%02x%02x-%02x%02x00000000" % tuple(b)


def pattern(i):
    return "h%05d\\.big\\.example\\.test" % i


def write_store(path):
    with open(path, "w") as f:
        for start in range(0, PROFILES, PER_TRANSACTION):
            f.write("begin\n")
            for i in range(start, min(PROFILES, start + PER_TRANSACTION)):
                f.write('set CONTEXT_PROFILE id { left: %d right: 5 } generation: 7 '
                        'display_name: "profile %05d of the large store" attribute { key: '
                        '"DOMAIN_NAME" value { text: "%s" number: %d } }\n'
                        % (1000 + i, i, pattern(i).replace("\\", "\\\\"), FIRST_NUMBER + i))
            f.write("commit\n")


def status(sim):
    reply = sim.run("status")
    return dict(kv.split("=") for kv in reply.split()[1:])


def eventually(cond, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def dumped(daemon, path):
    """The active trie as config/dump writes it: expression to the set of its ids."""
    r = daemon.appctl("config/dump", path, timeout=120)
    table, expression = {}, None
    if "config written to" not in r.stdout:
        return table
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("EXPRESSION: "):
                expression = line[len("EXPRESSION: "):]
                table[expression] = set()
            elif line.startswith("UUID: ") and expression is not None:
                table[expression].add(line[len("UUID: "):])
    return table


def main():
    kivtest.need_daemon()
    sim_path = kivtest.tool_path("harrowdb_sim", "harrowdb_sim")
    if not os.path.exists(sim_path):
        kivtest.skip("simulator not built at %s" % sim_path)
    res = kivtest.Results()
    slow = 10 if os.environ.get("KIV_SANITIZE") else 1

    profiles = os.path.join(kivtest.SOURCE_DIR, "data", "demo-profiles.txt")
    sim = kivtest.Simulator()
    sim.run("load " + profiles)
    # Two log lines per update at INFO would be half a million lines here.
    daemon = kivtest.Daemon(hold=True, harrowdb=sim.endpoint, env={"KIV_LOG_LEVEL": "WARNING"})
    # The daemon's threads are never joined by design; that is not what this test checks.
    daemon.env["TSAN_OPTIONS"] += ":report_thread_leaks=0"
    store = os.path.join(daemon.tmp, "store.txt")
    write_store(store)
    match = lambda name: daemon.appctl("config/match", name).stdout
    try:
        daemon.start()
        res.check("initial sync", sim.run("wait-syncs 1 30000").startswith("ok"))
        res.check("command socket", daemon.wait_for_socket(60))
        res.check("demo profiles applied", eventually(lambda: SHOP in match("www.shop.example.test"),
                                                      30))

        sim.run("load " + store, timeout=300 * slow)
        last = "h%05d.big.example.test" % (PROFILES - 1)
        res.check("the store grew past a frame by ordinary transactions",
                  eventually(lambda: value_id(FIRST_NUMBER + PROFILES - 1) in match(last),
                             120 * slow))
        before = status(sim)

        # Held in an open transaction, the clear reaches the daemon only through the sync.
        sim.run("begin")
        sim.run("clear CONTEXT_PROFILE id { left: 1 right: 2 }")
        sim.run("drop")
        res.check("second initial sync sent",
                  sim.run("wait-syncs 2 %d" % (120000 * slow), timeout=130 * slow)
                  .startswith("ok"))
        after = status(sim)
        res.check("the sync went in several frames",
                  int(after["transactions"]) == int(before["transactions"]) + 1 and
                  int(after.get("frames", 0)) >= int(before.get("frames", 0)) + 2,
                  "%s -> %s" % (before, after))
        res.check("profile removed while away is gone",
                  eventually(lambda: CORP not in match("x.corp.example.test"), 120 * slow),
                  match("x.corp.example.test"))

        # The first ordinary transactions after the resync: the clear, then a new profile.
        sim.run("commit")
        sim.run('set CONTEXT_PROFILE id { left: 1 right: 9 } generation: 8 attribute { key: '
                '"DOMAIN_NAME" value { text: "later\\\\.example\\\\.test" number: 999 } }')
        res.check("a later profile arrives",
                  eventually(lambda: LATER in match("later.example.test"), 120 * slow))

        table = dumped(daemon, os.path.join(daemon.tmp, "dump.txt"))
        missing = [i for i in range(PROFILES)
                   if table.get(pattern(i)) != {value_id(FIRST_NUMBER + i)}]
        res.check("every profile of the store still matches", not missing,
                  "%d missing, first %s" % (len(missing), missing[:5]))
        res.check("the demo profiles that stayed still match",
                  SHOP in match("www.shop.example.test") and
                  table.get("www\\.shop\\.example\\.test") == {SHOP}, match("www.shop.example.test"))
        res.check("the removed profile's pattern is gone", "[^.]+\\.corp\\.example\\.test" not in table)
        res.check("nothing said about an incomplete sync", not any(
            "initial sync incomplete" in m or "cut off" in m for _, m in daemon.logs()))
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
