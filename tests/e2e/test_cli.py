"""The command socket of the running daemon, driven with the real ovs-appctl.

One daemon replays captures on the simulated platform and stays up (hold mode) with context
profiles from the configuration-database simulator. The checks: the command list, statistics
against the packet-filter stand-in's summary, log levels, versions, the configuration dump,
load and match round trip, the thread test, refusals of bad requests, an owner-only socket, a
client that leaves before its reply and a second daemon started on the same socket path; the
daemon must keep serving throughout.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402

PROFILE = r"""
begin
set CONTEXT_PROFILE id { left: 1 right: 2 } generation: 5 attribute { key: "DOMAIN_NAME" value { text: "www\\.example\\.com" number: 5 } value { text: "*\\.example\\.org" number: 6 } }
set LCP_L7 id { left: 9 } generation: 5
commit
"""
ID5 = "00000000-0000-0000-0500-000000000000"
ID6 = "00000000-0000-0000-0600-000000000000"

EARLY_CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(b'{"id":0,"method":"test/threads","params":[]}')
s.close()
"""


def start_simulator(tmp):
    script = os.path.join(tmp, "profile.txt")
    with open(script, "w") as f:
        f.write(PROFILE)
    sim = subprocess.Popen([kivtest.tool_path("harrowdb_sim", "harrowdb_sim"), "--listen",
                            "127.0.0.1:0", "--script", script, "--no-stdin", "--quiet"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = sim.stdout.readline().strip()
    if not line.startswith("listening "):
        sim.kill()
        raise AssertionError("simulator did not start: %r" % line)
    return sim, line.split()[1]


def reply(r):
    """The JSON value of a successful reply, or None."""
    if r.returncode != 0:
        return None
    try:
        return json.loads(r.stdout)
    except ValueError:
        return None


def wait_until(fn, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.2)
    return fn()


def check_commands(res, d):
    r = d.appctl("list-commands")
    names = ["get/loglevel", "set/loglevel", "get/libloglevel", "set/libloglevel",
             "debug/enable", "debug/disable", "get/stats", "get/idsfilterstats",
             "dump/idsfilterstats", "test/threads", "config/dump", "config/load",
             "config/match", "get/version"]
    listed = [line.split()[0] for line in r.stdout.splitlines()[1:] if line.strip()]
    res.check("list-commands shows the 14 commands", all(n in listed for n in names), r.stdout)

    mode = subprocess.run(["nsenter", "-t", str(d.proc.pid), "-m", "stat", "-c", "%a",
                           kivtest.SOCKET], capture_output=True, text=True).stdout.strip()
    res.check("socket is accessible to its owner only", mode == "600", mode)


def check_stats(res, d):
    summary = wait_until(lambda: os.path.exists(d.summary_path) and d.summary(), 120)
    if not res.check("replay finished", bool(summary)):
        return
    stats = reply(d.appctl("get/stats"))
    if not res.check("get/stats answers JSON", isinstance(stats, dict), str(stats)):
        return
    freed = sum(int(v) for v in summary.get("freed", {}).values())
    user = stats.get("tapletuser statistics", {})
    producer = stats.get("producer statistics", {})
    over = stats.get("oversubscription statistics", {})
    want = {
        ("tapletuser statistics", "libtpluser_in"): (user.get("libtpluser_in"), summary["delivered"]),
        ("tapletuser statistics", "libtpluser_out"): (user.get("libtpluser_out"), summary["sent"]),
        ("tapletuser statistics", "reject_out"): (user.get("reject_out"), freed),
        ("tapletuser statistics", "lumo_out"): (user.get("lumo_out"), summary["sent"] + freed),
        ("producer statistics", "packets_in"): (producer.get("packets_in"), summary["delivered"]),
        ("producer statistics", "packets_freed"): (producer.get("packets_freed"), freed),
    }
    for (section, name), (got, expected) in want.items():
        res.check("get/stats %s %s matches the summary" % (section, name), got == expected,
                  "got %s, summary %s" % (got, expected))
    res.check("get/stats sections hold 16 and 8 counters", len(user) == 16 and len(over) == 8,
              "%d %d" % (len(user), len(over)))
    res.check("replay delivered packets", summary["delivered"] > 0, str(summary))


def check_levels(res, d):
    steps = [
        (("set/loglevel", "debug"), {"Set log level": "success"}),
        (("get/loglevel",), {"Logging level": "debug"}),
        (("set/loglevel", "verbose"), {"Set log level": "failed"}),
        (("set/loglevel", "off"), {"Set log level": "failed"}),
        (("get/loglevel",), {"Logging level": "debug"}),
        (("set/loglevel", "info"), {"Set log level": "success"}),
        (("get/loglevel",), {"Logging level": "info"}),
        (("set/libloglevel", "dns", "noise"), {"result": "success"}),
        (("get/libloglevel", "dns"), {"libLogLevel": {"dns": "noise"}}),
        (("set/libloglevel", "dns", "loud"),
         {"result": "valid lib log levels: off, debug, verbose, noise, trace"}),
        (("get/libloglevel", "nosuch"), {"result": "unknown component"}),
    ]
    for args, expected in steps:
        got = reply(d.appctl(*args))
        res.check("%s answers %s" % (" ".join(args), expected), got == expected, str(got))
    every = reply(d.appctl("get/libloglevel", "all")) or {}
    res.check("get/libloglevel all lists 19 components",
              len(every.get("libLogLevel", {})) == 19, str(every))
    lib_lines = [j for j in d.journal() if j.get("op") == "lib_level"]
    res.check("the firewall stand-in saw the level change",
              any(j.get("component") == "dns" and j.get("level") == 3 for j in lib_lines),
              str(lib_lines[-3:]))
    version = reply(d.appctl("get/version")) or {}
    res.check("get/version names the engine", version.get("Name") == "Nerida"
              and version.get("Core Engine") and version.get("Protocol Bundle"), str(version))


def check_config(res, d):
    def match(name):
        got = reply(d.appctl("config/match", name)) or {}
        value = got.get("match result")
        return sorted(value) if isinstance(value, list) else value

    first = wait_until(lambda: match("www.example.com") == [ID5], 60)
    res.check("profiles from the database reach the trie", first, str(match("www.example.com")))
    before = {n: match(n) for n in ("www.example.com", "a.example.org", "nothing.test")}
    res.check("config/match without a match answers the text",
              before["nothing.test"] == "no matching UUIDs found", str(before))

    dump = os.path.join(d.tmp, "config.dump")
    got = reply(d.appctl("config/dump", dump))
    res.check("config/dump writes the file", got == {"result": "config written to " + dump}
              and os.path.isfile(dump), str(got))
    got = reply(d.appctl("config/load", dump))
    res.check("config/load reads it back", got == {"result": "loaded new config from " + dump},
              str(got))
    after = {n: match(n) for n in before}
    res.check("config/match gives the same ids after dump and load", after == before,
              "%s != %s" % (after, before))


def check_threads(res, d):
    start = time.time()
    got = reply(d.appctl("test/threads", timeout=60)) or {}
    took = time.time() - start
    res.check("test/threads reports every thread RUNNING",
              len(got) >= 13 and all(v == "RUNNING" for v in got.values()), str(got))
    res.check("test/threads waits 2 s per module", 7.5 <= took < 30, "%.1f s" % took)


def check_refusals(res, d):
    fifo = os.path.join(d.tmp, "fifo")
    os.mkfifo(fifo)
    cases = [
        (("set/loglevel",), 2, None),
        (("get/loglevel", "extra"), 2, None),
        (("set/libloglevel", "all"), 2, None),
        (("config/dump", "a", "b"), 2, None),
        (("no/such/command",), 2, None),
        (("set/loglevel", "LOUD"), 0, {"Set log level": "failed"}),
        (("config/load", fifo), 0, {"result": "failed"}),
        (("config/load", d.tmp), 0, {"result": "failed"}),
        (("config/load", os.path.join(d.tmp, "missing")), 0, {"result": "failed"}),
        (("config/dump", fifo), 0, {"result": "failed"}),
        (("config/dump", d.tmp), 0, {"result": "failed"}),
        (("get/idsfilterstats", ""), 0,
         {"result": "invalid input, please specify a filter name"}),
        (("get/idsfilterstats", "no-such-filter"), 0,
         {"result": "failed to get stats for the specified filter"}),
    ]
    for args, status, expected in cases:
        r = d.appctl(*args, timeout=20)
        ok = r.returncode == status and (expected is None or reply(r) == expected)
        res.check("%s is refused (status %d)" % (" ".join(repr(a) for a in args), status), ok,
                  "status %d out %r err %r" % (r.returncode, r.stdout, r.stderr))
    # The active configuration survived the refused loads.
    got = reply(d.appctl("config/match", "www.example.com")) or {}
    res.check("refused loads leave the configuration", got.get("match result") == [ID5], str(got))

    subprocess.run(["nsenter", "-t", str(d.proc.pid), "-m", sys.executable, "-c", EARLY_CLIENT,
                    kivtest.SOCKET], timeout=20)
    # Served after the thread test, whose reply has met the closed connection by then.
    r = d.appctl("get/loglevel")
    res.check("a client leaving before its reply does not end the daemon",
              d.proc.poll() is None and reply(r) is not None, r.stderr)


def check_second_daemon(res, d):
    """A second daemon on the same socket path goes on without a command server and leaves the
    running one reachable, also after it has ended."""
    env = dict(d.env)
    env.update({"TAPLET_SUMMARY": os.path.join(d.tmp, "second-summary.json"),
                "OXILFW_JOURNAL": os.path.join(d.tmp, "second-journal.jsonl"),
                "HARROWDB_ENDPOINT": "tcp://127.0.0.1:1", "TAPLET_HOLD": "1"})
    with open(os.path.join(d.tmp, "second-output.txt"), "wb") as out:
        second = subprocess.Popen(["nsenter", "-t", str(d.proc.pid), "-m",
                                   kivtest.daemon_path()], env=env, stdout=out,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        refused = d.wait_for_log("Cannot create kiv-lumo unixctl server: a server answers on "
                                 + kivtest.SOCKET, 60)
        res.check("a second daemon refuses the socket path in use", refused,
                  str([m for _, m in d.logs() if "unixctl" in m][-5:]))
        res.check("the second daemon goes on without a command server", second.poll() is None)
        got = reply(d.appctl("config/match", "www.example.com")) or {}
        res.check("the first daemon still answers beside the second",
                  got.get("match result") == [ID5], str(got))
    finally:
        second.terminate()
        try:
            second.wait(30)
        except subprocess.TimeoutExpired:
            second.kill()
            second.wait()
    got = reply(d.appctl("get/loglevel"))
    res.check("the first daemon still answers after the second ended", got is not None, str(got))


def main():
    kivtest.need_daemon()
    if not os.path.exists(kivtest.tool_path("harrowdb_sim", "harrowdb_sim")):
        kivtest.skip("harrowdb_sim not built")
    res = kivtest.Results()
    caps = [p for p in kivtest.captures("live") if os.path.basename(p).startswith(("dns", "http"))]
    tmp = tempfile.mkdtemp(prefix="kiv-cli-")
    sim, endpoint = start_simulator(tmp)
    try:
        with kivtest.Daemon(caps, hold=True, harrowdb=endpoint) as d:
            if not res.check("command socket appears", d.wait_for_socket(60), d.output()[-2000:]):
                res.finish()
            for step in (check_commands, check_stats, check_levels, check_config, check_threads,
                         check_refusals):
                step(res, d)
            check_second_daemon(res, d)
            res.check("daemon still runs", d.proc.poll() is None, d.output()[-2000:])
            d.stop()
            reports = d.sanitizer_reports()
            res.check("no sanitizer report", not reports, "\n".join(reports)[:4000])
    finally:
        sim.terminate()
        sim.wait(10)
        subprocess.run(["rm", "-rf", tmp])
    res.finish()


if __name__ == "__main__":
    main()
