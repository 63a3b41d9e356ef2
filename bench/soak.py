#!/usr/bin/env python3
"""Bounded soak run of the whole daemon.

The real daemon (best the ThreadSanitizer build) replays a mix of captures many times over
(TAPLET_LOOP: every round is a new set of connections) while, at the same time, the
configuration-database simulator pushes context profiles (sets, clears, transactions, dropped
connections that force a new initial synchronisation) and two threads drive the command socket
with ovs-appctl (statistics, log levels, matches, dump and load of the configuration, the thread
test, versions). A sampler reads the daemon's memory, threads and descriptors once a second (or as
configured).

At the end the run must show: every delivered packet ended exactly once (delivered == sent +
freed, nothing leaked, no handle error, no firewall handle left), every round programmed the
same attributes as the first, every command answered, the configuration pushed last is the one
matched, memory flat after the warm-up, no sanitizer report and exit status 0 on SIGTERM.

Usage (as root; the daemon runs in a private mount namespace, see tests/e2e/kivtest.py):

    bash scripts/build.sh tsan
    python3 bench/soak.py [--build build/tsan] [--minutes 5 | --rounds N] [--seed 1]
                          [--report soak.json] [--keep]

--minutes picks the number of rounds from --rate (rounds per second of the chosen build; the
default suits the ThreadSanitizer build on 8 cores); --rounds sets it directly. Every loop is
bounded in count and time. The exit status is 1 when any check fails; --report writes every
check, the memory samples and the counters as JSON. tests/e2e/test_soak_short.py runs the same
soak for well under a minute in every build flavour.
"""

import argparse
import collections
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import kivtest  # noqa: E402

FILTER = "nic-0-velorn-sfw"

# FQDN patterns pushed in context profiles, each with a name that it alone matches; most are
# names that the captures' DNS answers carry, so DNS learning matches them while they change.
PATTERNS = [
    (r"www\.example\.test", "www.example.test"),
    (r".*\.cdn\.example\.test", "edge.cdn.example.test"),
    (r"[^.]+\.corp\.example\.test", "api.corp.example.test"),
    (r".*\.example\.org", "mail.example.org"),
    (r"www\.wireshark\.org", "www.wireshark.org"),
    (r"ipv4\.icanhazip\.com", "ipv4.icanhazip.com"),
    (r"example\.com", "example.com"),
    (r"www\.shop\.example\.test", "www.shop.example.test"),
]
NO_MATCH = "nothing.invalid"
NO_MATCH_TEXT = "no matching UUIDs found"
ENGINE_FLOWS = 15000  # the DPI engine's flow table (classify/dpi_engine.h kEngineFlows)
PROFILES = 6  # context profile ids { left: 1 right: 1..PROFILES }
LIB_COMPONENTS = ["core", "conn", "attr", "dns", "domain", "ids", "reval", "io", "l7", "misc"]
LIB_LEVELS = ["off", "debug", "verbose", "noise", "trace"]


def fqdn_id(number):
    """The FQDN attribute id as the daemon prints it: 8 zero bytes, the number little-endian,
    4 zero bytes, in memory order."""
    b = bytes(8) + struct.pack("<I", number) + bytes(4)
    h = b.hex()
    return "%s-%s-%s-%s-%s" % (h[0:8], h[8:12], h[12:16], h[16:20], h[20:32])


def capture_frames(paths):
    """Frames in the captures as capinfos counts them, or None without capinfos."""
    if not shutil.which("capinfos"):
        return None
    total = 0
    for path in paths:
        r = subprocess.run(["capinfos", "-c", "-M", path], capture_output=True, text=True,
                           timeout=60)
        m = re.search(r"Number of packets:\s*(\d+)", r.stdout)
        if not m:
            return None
        total += int(m.group(1))
    return total


def round_period(conns):
    """Connections per round in the summary's list: rounds repeat the same connections with
    other addresses, so the protocols and ports repeat with that period."""
    keys = [(x["proto"], x["client"].rsplit(":", 1)[-1], x["server"].rsplit(":", 1)[-1])
            for x in conns]
    for p in range(1, len(keys) // 2 + 1):
        if keys[:p] == keys[p:2 * p] and all(keys[i] == keys[i - p] for i in range(p, len(keys))):
            return p
    return len(keys)


def default_captures():
    caps = kivtest.captures("live", "public", "synth")
    demo = os.path.join(kivtest.SOURCE_DIR, "data", "demo.pcap")
    if os.path.exists(demo):
        caps.append(demo)
    return caps


class Checks:
    """Named pass/fail results, thread-safe; printed and handed to kivtest.Results by callers."""

    def __init__(self):
        self.items = []
        self.lock = threading.Lock()

    def check(self, name, ok, detail=""):
        with self.lock:
            self.items.append((name, bool(ok), detail))
        return ok

    def failed(self):
        return [i for i in self.items if not i[1]]


class ProfileModel:
    """What the database holds, so that the final state of the daemon can be predicted."""

    def __init__(self, rng):
        self.rng = rng
        self.profiles = {}  # profile number -> [(pattern index, attribute number)]
        self.refused = set()  # cleared without the old body: the daemon keeps them
        self.next_number = 1000
        self.generation = 1

    def new_values(self):
        picks = self.rng.sample(range(len(PATTERNS)), self.rng.randint(1, 3))
        out = []
        for p in picks:
            self.next_number += 1
            out.append((p, self.next_number))
        return out

    def set_line(self, profile, values):
        self.refused.discard(profile)
        self.generation += 1
        attrs = " ".join('value { text: "%s" number: %d }'
                         % (PATTERNS[p][0].replace("\\", "\\\\"), n) for p, n in values)
        return ('set CONTEXT_PROFILE id { left: 1 right: %d } generation: %d attribute { key: '
                '"DOMAIN_NAME" %s }' % (profile, self.generation, attrs))

    def expected(self, name_index):
        ids = sorted(fqdn_id(n) for values in self.profiles.values() for p, n in values
                     if p == name_index)
        return ids or NO_MATCH_TEXT


def reply_json(r):
    if r is None or r.returncode != 0:
        return None
    try:
        return json.loads(r.stdout)
    except ValueError:
        return None


def match_value(d, name):
    got = reply_json(d.appctl("config/match", name)) or {}
    value = got.get("match result")
    return sorted(value) if isinstance(value, list) else value


class Soak:
    def __init__(self, rounds, captures=None, seed=1, deadline=None, appctl_threads=2,
                 push_interval=(0.05, 0.3), drop_every=20.0, threads_every=45.0, keep=False, pushes=True, slots=2048,
                 rss_growth_mb=96, rss_growth_pct=25, warmup_fraction=0.4, sample_every=1.0,
                 log=print):
        self.rounds = rounds
        self.captures = captures or default_captures()
        self.rng = random.Random(seed)
        self.seed = seed
        # Time for the whole replay; beyond it the run is a failure, not a longer wait.
        self.deadline = deadline or (60 + rounds * 2.0)
        self.appctl_threads = appctl_threads
        self.push_interval = push_interval
        self.drop_every = drop_every
        self.threads_every = threads_every
        self.keep = keep
        self.pushes_on = pushes
        self.slots = slots
        self.rss_growth_mb = rss_growth_mb
        self.rss_growth_pct = rss_growth_pct
        self.warmup_fraction = warmup_fraction
        self.sample_every = sample_every
        self.log = log
        self.checks = Checks()
        self.stop = threading.Event()
        self.samples = []  # (seconds since start, VmRSS kB, threads, descriptors)
        self.commands = collections.Counter()
        self.command_failures = []
        self.pushes = collections.Counter()
        self.push_failures = []
        self.last_packets_in = 0
        # When get/stats first showed packets: the daemon holds its intake for a few seconds
        # after start, and the memory check's warm-up counts from here.
        self.intake_seconds = None
        self.t0 = time.time()
        self.info = {}

    # ---- helpers running beside the replay -------------------------------------------------

    def find_daemon_pid(self, root, timeout=30):
        """The daemon's pid: kivtest starts unshare, which execs sh, which execs the daemon;
        also look among the children in case a step forks instead."""
        want = os.path.realpath(kivtest.daemon_path())
        deadline = time.time() + timeout
        while time.time() < deadline:
            todo = [root]
            while todo:
                pid = todo.pop()
                try:
                    if os.path.realpath("/proc/%d/exe" % pid) == want:
                        return pid
                    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                        todo += [int(x) for x in f.read().split()]
                except OSError:
                    pass
            time.sleep(0.05)
        return None

    def sampler(self, pid, t0):
        while not self.stop.wait(self.sample_every):
            try:
                with open("/proc/%d/status" % pid) as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
                rss = int(status["VmRSS"].split()[0])
                threads = int(status["Threads"])
                fds = len(os.listdir("/proc/%d/fd" % pid))
            except (OSError, KeyError, ValueError):
                return
            self.samples.append((time.time() - t0, rss, threads, fds))

    def command(self, d, args, expect=None, timeout=30):
        """One ovs-appctl call; a reply other than a JSON value (or `expect`) is a failure."""
        name = args[0]
        self.commands[name] += 1
        try:
            r = d.appctl(*args, timeout=timeout)
        except subprocess.TimeoutExpired:
            r = None
        if r is None or r.returncode != 0:
            self.command_failures.append((args, "at %.1f s: status %s err %r" % (
                time.time() - self.t0,
                r.returncode if r else "timeout", (r.stderr if r else "")[-300:])))
            return None
        if name == "list-commands":
            return r.stdout
        value = reply_json(r)
        if value is None or (expect is not None and value != expect):
            self.command_failures.append((args, "reply %r" % r.stdout[-300:]))
            return None
        return value

    def appctl_worker(self, d, index, end_time):
        rng = random.Random(self.seed * 100 + index)
        dump = os.path.join(d.tmp, "soak-config-%d.dump" % index)
        last_threads = time.time()
        seen = 0  # packets_in of this thread's last reply: it never goes down
        calls = 0
        while not self.stop.is_set() and time.time() < end_time and calls < 100000:
            calls += 1
            pick = rng.random()
            if pick < 0.25:
                stats = self.command(d, ["get/stats"])
                if stats is not None:
                    n = (stats.get("producer statistics") or {}).get("packets_in")
                    if not isinstance(n, int) or n < seen:
                        self.command_failures.append((["get/stats"], "packets_in %r after %d"
                                                      % (n, seen)))
                    else:
                        seen = n
                        self.last_packets_in = max(self.last_packets_in, n)
                        if n > 0 and self.intake_seconds is None:
                            self.intake_seconds = time.time() - self.t0
            elif pick < 0.35:
                self.command(d, ["set/loglevel", rng.choice(["info", "warn", "error"])],
                             {"Set log level": "success"})
                level = self.command(d, ["get/loglevel"])
                if level is not None and level.get("Logging level") not in (
                        "info", "warn", "error", "debug"):
                    self.command_failures.append((["get/loglevel"], repr(level)))
            elif pick < 0.42:
                comp = rng.choice(LIB_COMPONENTS)
                self.command(d, ["set/libloglevel", comp, rng.choice(LIB_LEVELS)],
                             {"result": "success"})
                every = self.command(d, ["get/libloglevel", "all"])
                if every is not None and len(every.get("libLogLevel", {})) != 19:
                    self.command_failures.append((["get/libloglevel", "all"], repr(every)))
            elif pick < 0.62:
                self.command(d, ["config/match", rng.choice(PATTERNS + [(None, NO_MATCH)])[1]])
            elif pick < 0.72:
                got = self.command(d, ["config/dump", dump],
                                   {"result": "config written to " + dump})
                if got is not None:
                    # An empty trie is dumped as a bare outer block, which a load refuses.
                    with open(dump) as f:
                        empty = "EXPRESSION" not in f.read()
                    self.command(d, ["config/load", dump], {"result": "failed"} if empty else
                                 {"result": "loaded new config from " + dump})
            elif pick < 0.78:
                got = self.command(d, ["get/idsfilterstats", FILTER])
                if got is not None and not isinstance(got, dict):
                    self.command_failures.append((["get/idsfilterstats"], repr(got)))
            elif pick < 0.84:
                version = self.command(d, ["get/version"])
                if version is not None and version.get("Name") != "Nerida":
                    self.command_failures.append((["get/version"], repr(version)))
            elif pick < 0.88:
                # Debug logging for a moment only: at full packet rate it floods syslog.
                self.command(d, ["debug/enable"], {"result": "success"})
                time.sleep(0.1)
                self.command(d, ["debug/disable"], {"result": "success"})
            elif pick < 0.92:
                listed = self.command(d, ["list-commands"])
                if listed is not None and "config/match" not in listed:
                    self.command_failures.append((["list-commands"], listed[-300:]))
            elif index == 0 and time.time() - last_threads > self.threads_every:
                last_threads = time.time()
                self.thread_test(d)
            time.sleep(rng.uniform(0.0, 0.05))

    def thread_test(self, d):
        got = self.command(d, ["test/threads"], timeout=90)
        if got is not None and not (len(got) >= 13 and all(v == "RUNNING" for v in got.values())):
            self.command_failures.append((["test/threads"], repr(got)))
        return got

    def push_worker(self, sim, model, end_time):
        rng = random.Random(self.seed * 100 + 99)
        last_drop = time.time()
        syncs = 1
        pushes = 0
        ids_on = False
        while not self.stop.is_set() and time.time() < end_time and pushes < 100000:
            pushes += 1
            pick = rng.random()
            try:
                if time.time() - last_drop > self.drop_every:
                    last_drop = time.time()
                    sim.run("drop")
                    syncs += 1
                    sim.run("wait-syncs %d 30000" % syncs)
                    self.pushes["drop"] += 1
                elif pick < 0.4:
                    p = rng.randint(1, PROFILES)
                    values = model.new_values()
                    sim.run(model.set_line(p, values))
                    model.profiles[p] = values
                    self.pushes["set"] += 1
                elif pick < 0.55 and set(model.profiles) - model.refused:
                    p = rng.choice(sorted(set(model.profiles) - model.refused))
                    verb = rng.choice(["clear", "clear", "clear-noold"])
                    sim.run("%s CONTEXT_PROFILE id { left: 1 right: %d }" % (verb, p))
                    # A clear without the old body is refused by the daemon (logged); the
                    # simulator forgets the object all the same.
                    if verb == "clear":
                        model.profiles.pop(p, None)
                    else:
                        model.refused.add(p)
                    self.pushes[verb] += 1
                elif pick < 0.75:
                    sim.run("begin")
                    for _ in range(rng.randint(2, 5)):
                        p = rng.randint(1, PROFILES)
                        if rng.random() < 0.7 or p not in model.profiles or p in model.refused:
                            values = model.new_values()
                            sim.run(model.set_line(p, values))
                            model.profiles[p] = values
                        else:
                            sim.run("clear CONTEXT_PROFILE id { left: 1 right: %d }" % p)
                            model.profiles.pop(p, None)
                    model.generation += 1
                    sim.run("set LCP_L7 id { left: 9 } generation: %d" % model.generation)
                    sim.run("set BARRIER id { left: 1 } barrier: %d" % model.generation)
                    sim.run("commit")
                    self.pushes["transaction"] += 1
                elif pick < 0.85:
                    model.generation += 1
                    sim.run("set LCP_L7 id { left: 9 } generation: %d" % model.generation)
                    self.pushes["generation"] += 1
                elif pick < 0.92:
                    ids_on = not ids_on
                    sim.run("set SECURITY_FEATURE_TOGGLE id { left: 3 } feature { feature_id: 4 "
                            "enabled: %s }" % ("true" if ids_on else "false"))
                    self.pushes["ids_toggle"] += 1
                else:
                    sim.run("empty")
                    self.pushes["empty"] += 1
            except AssertionError as e:
                self.push_failures.append(str(e))
                try:
                    sim.run("commit")  # close a transaction left open by the failure
                except AssertionError:
                    pass
                if len(self.push_failures) > 20:
                    return
            time.sleep(rng.uniform(*self.push_interval))

    # ---- the run ---------------------------------------------------------------------------

    def run(self):
        c = self.checks
        for tool in (kivtest.daemon_path(), kivtest.tool_path("harrowdb_sim", "harrowdb_sim")):
            if not os.path.exists(tool):
                raise RuntimeError("not built: %s" % tool)
        sim = kivtest.Simulator()
        model = ProfileModel(self.rng)
        # Nothing in the soak needs each sent packet journaled; the journal stays small. The
        # stand-ins live in the daemon's process: the firewall keeps every connection's
        # attributes and every packet slot of the packet filter keeps a buffer as large as the
        # largest packet it held; small tables keep their memory out of the daemon's figures.
        d = kivtest.Daemon(self.captures, hold=True, loop=self.rounds, harrowdb=sim.endpoint,
                           keep=True, env={"TAPLET_JOURNAL_SENDS": "0",
                                           "TAPLET_SLOTS": str(self.slots),
                                           "OXILFW_MAX_CONNS": "4096"})
        workers = []
        t0 = self.t0 = time.time()
        try:
            d.start()
            # Until the daemon has been exec'ed its mount namespace may still be the host's,
            # whose socket (of another daemon or a stale one) must not be mistaken for ours.
            pid = self.find_daemon_pid(d.proc.pid)
            c.check("daemon process found", pid is not None)
            if not c.check("command socket appears", d.wait_for_socket(60), d.output()[-2000:]):
                return c
            sim.run("wait-syncs 1 30000")
            end_time = t0 + self.deadline
            if pid:
                workers.append(threading.Thread(target=self.sampler, args=(pid, t0), daemon=True))
            if self.pushes_on:
                workers.append(threading.Thread(target=self.push_worker,
                                                args=(sim, model, end_time), daemon=True))
            for i in range(self.appctl_threads):
                workers.append(threading.Thread(target=self.appctl_worker,
                                                args=(d, i, end_time), daemon=True))
            for w in workers:
                w.start()

            # The replay runs until the packet filter writes its summary (hold mode keeps the
            # daemon up for the checks after it).
            last_note = time.time()
            replayed = False
            while time.time() < end_time:
                if os.path.exists(d.summary_path) and os.path.getsize(d.summary_path) > 0:
                    replayed = True
                    break
                if d.proc.poll() is not None:
                    break
                if time.time() - last_note > 15:
                    last_note = time.time()
                    rss = self.samples[-1][1] // 1024 if self.samples else 0
                    self.log("soak: %4.0f s  packets_in %d  rss %d MB  commands %d  pushes %d"
                             % (time.time() - t0, self.last_packets_in, rss,
                                sum(self.commands.values()), sum(self.pushes.values())))
                time.sleep(0.2)
            replay_seconds = time.time() - t0
            self.stop.set()
            for w in workers:
                w.join(120)
            c.check("workers stopped", not any(w.is_alive() for w in workers))
            c.check("daemon ran throughout", d.proc.poll() is None,
                    "status %s; output:\n%s" % (d.proc.poll(), d.output()[-3000:]))
            c.check("replay finished within %.0f s" % self.deadline, replayed,
                    "packets_in %d" % self.last_packets_in)
            self.info["replay_seconds"] = round(replay_seconds, 1)
            if replayed and d.proc.poll() is None:
                self.final_checks(d, sim, model)
        finally:
            self.stop.set()
            d.stop()
            sim.close()
        self.info["duration_seconds"] = round(time.time() - t0, 1)
        c.check("exit status 0 on SIGTERM", d.returncode == 0, "status %s" % d.returncode)
        reports = d.sanitizer_reports()
        c.check("no sanitizer report", not reports, "\n".join(reports)[:6000])
        self.check_output(d)
        self.check_summary(d)
        self.check_journal(d)
        self.check_memory()
        self.info["commands"] = dict(self.commands)
        self.info["pushes"] = dict(self.pushes)
        if self.keep:
            with open(os.path.join(d.tmp, "syslog.txt"), "w") as f:
                f.writelines("<%d>%s\n" % (p, m) for p, m in d.logs())
            self.info["kept"] = d.tmp
        else:
            shutil.rmtree(d.tmp, ignore_errors=True)
        return c

    def final_checks(self, d, sim, model):
        c = self.checks
        c.check("every command answered (%d calls)" % sum(self.commands.values()),
                not self.command_failures, repr(self.command_failures[:10]))
        c.check("every push accepted (%d pushes)" % sum(self.pushes.values()),
                not self.push_failures, repr(self.push_failures[:5]))
        if self.push_failures:
            return

        # The last configuration pushed wins over every earlier push and every loaded file:
        # every profile is set (so that the store holds it), then the even ones are cleared.
        sim.run("begin")
        for p in range(1, PROFILES + 1):
            values = model.new_values()
            sim.run(model.set_line(p, values))
            model.profiles[p] = values
        sim.run("commit")
        sim.run("begin")
        for p in range(2, PROFILES + 1, 2):
            sim.run("clear CONTEXT_PROFILE id { left: 1 right: %d }" % p)
            model.profiles.pop(p)
        model.generation += 1
        sim.run("set LCP_L7 id { left: 9 } generation: %d" % model.generation)
        sim.run("commit")
        want = {name: model.expected(i) for i, (_, name) in enumerate(PATTERNS)}
        want[NO_MATCH] = NO_MATCH_TEXT
        deadline = time.time() + 30
        got = {}
        while time.time() < deadline:
            got = {name: match_value(d, name) for name in want}
            if got == want:
                break
            time.sleep(0.3)
        c.check("the last pushed profiles are the ones matched", got == want,
                "got %s want %s" % (got, want))

        summary = d.summary()
        stats = reply_json(d.appctl("get/stats")) or {}
        self.info["final_stats"] = stats
        freed = sum(int(v) for v in summary.get("freed", {}).values())
        user = stats.get("tapletuser statistics", {})
        producer = stats.get("producer statistics", {})
        pairs = [("libtpluser_in", user.get("libtpluser_in"), summary.get("delivered")),
                 ("libtpluser_out", user.get("libtpluser_out"), summary.get("sent")),
                 ("reject_out", user.get("reject_out"), freed),
                 ("packets_in", producer.get("packets_in"), summary.get("delivered")),
                 ("packets_freed", producer.get("packets_freed"), freed)]
        bad = [p for p in pairs if p[1] != p[2]]
        c.check("get/stats agrees with the packet filter's summary", not bad, repr(bad))
        got = self.thread_test(d)
        c.check("test/threads after the soak: every thread RUNNING",
                got is not None and all(v == "RUNNING" for v in got.values()), repr(got))

    def check_output(self, d):
        """The stand-ins report misuse of handles on standard error."""
        lines = [l for l in d.output().splitlines()
                 if l.startswith(("taplet: ERROR", "oxilfw: ERROR"))
                 or "never ended" in l or "never released" in l]
        self.checks.check("no handle misuse reported by the stand-ins", not lines,
                          "\n".join(lines[:20]))

    def check_summary(self, d):
        c = self.checks
        try:
            s = d.summary()
        except (OSError, ValueError) as e:
            c.check("summary written", False, str(e))
            return
        self.summary = s
        freed = sum(int(v) for v in s.get("freed", {}).values())
        self.info["summary"] = {k: s.get(k) for k in ("delivered", "sent", "send_failed",
                                                       "freed", "leaked", "errors",
                                                       "use_after_end", "mismatched", "rounds")}
        c.check("every packet ended once: delivered == sent + freed",
                s["delivered"] == s["sent"] + freed and s["delivered"] > 0,
                "delivered %s sent %s freed %s" % (s["delivered"], s["sent"], s["freed"]))
        # Firewall handles never released are the firewall stand-in's to report: check_output
        # and check_journal look for them.
        for key in ("leaked", "errors", "use_after_end", "mismatched"):
            c.check("summary %s == 0" % key, s.get(key, 0) == 0,
                    "%s; %s" % (s.get(key), s.get("leaked_handles", [])[:5]))
        c.check("all %d rounds replayed" % self.rounds, s.get("rounds") == self.rounds,
                str(s.get("rounds")))
        self.per_round = round_period(s.get("connections", []))
        frames = capture_frames(self.captures)
        skipped = sum(int(v) for v in s.get("skipped", {}).values())
        if frames is None:
            c.check("no packet lost: the delivered count is a multiple of the rounds",
                    s["delivered"] % self.rounds == 0, str(s["delivered"]))
        else:
            want = (frames - skipped) * self.rounds
            c.check("no packet lost: delivered == rounds x IP frames of the captures",
                    s["delivered"] == want, "delivered %d, want %d x (%d - %d skipped)"
                    % (s["delivered"], self.rounds, frames, skipped))

    def check_journal(self, d):
        """Every round is the same traffic on other addresses, so each connection gets the same
        attributes in every round; rounds are told apart through the summary's connection list
        (it holds the first 100000 connections)."""
        c = self.checks
        s = getattr(self, "summary", None)
        if not s or not self.per_round:
            return
        conns = s["connections"]
        per = self.per_round
        position = {x["conn"]: i for i, x in enumerate(conns)}
        # Tunnelled traffic keeps its inner addresses from round to round, so inner flows of
        # a later round meet the engine's state of an earlier one: not comparable.
        skip = {i for i, x in enumerate(conns[:per])
                if x["proto"] == "udp" and (x["client"].endswith(":1701")
                                            or x["server"].endswith(":1701"))}
        attrs = collections.defaultdict(set)
        ops = collections.Counter()
        leaks = []
        with open(d.journal_path) as f:
            for line in f:
                j = json.loads(line)
                ops[j["op"]] += 1
                if j["op"] == "leak":
                    leaks.append(j)
                elif j["op"] == "conn_attr" and j["conn"] in position:
                    i = position[j["conn"]]
                    if i % per not in skip:
                        attrs[(i // per, i % per)].update(json.dumps(a, sort_keys=True)
                                                          for a in j["attrs"])
        self.info["journal"] = dict(ops)
        c.check("no leak lines in the journal", not leaks, repr(leaks[:5]))
        mapped = len(conns) // per
        # The engine holds ENGINE_FLOWS flows, shared out among its workers; the soak's flows
        # outlive their rounds (idle time-outs of minutes), so once the table is full old flows
        # are evicted and later rounds are no longer comparable. Compare the rounds before.
        comparable = max(2, min(mapped, ENGINE_FLOWS // 3 // per))
        # The reference of each connection is what most compared rounds programmed for it, so
        # that one odd round (the first one included) shows as that round only.
        byconn = collections.defaultdict(collections.Counter)
        for (r, k), v in attrs.items():
            if r < comparable:
                byconn[k][frozenset(v)] += 1
        reference = {}
        for k, counts in byconn.items():
            value, n = counts.most_common(1)[0]
            if n * 2 > comparable:  # programmed alike by most rounds (else: by none)
                reference[k] = value
        differ = []
        for r in range(mapped):
            this = {k[1]: frozenset(v) for k, v in attrs.items() if k[0] == r}
            diff = sorted(k for k in set(this) | set(reference)
                          if this.get(k, frozenset()) != reference.get(k, frozenset()))
            if diff:
                differ.append((r, [{"conn": "%s %s -> %s" % (conns[k]["proto"], conns[k]["client"],
                                                             conns[k]["server"]),
                                    "missing": sorted(reference.get(k, set()) - this.get(k, set())),
                                    "extra": sorted(this.get(k, set()) - reference.get(k, set()))}
                                   for k in diff[:2]]))
        early = [x for x in differ if x[0] < comparable]
        self.info["rounds_differing"] = {"compared": comparable, "differ_before": len(early),
                                         "differ_after": len(differ) - len(early),
                                         "mapped": mapped}
        c.check("rounds 0..%d program the same attributes per connection (%d connections)"
                % (comparable - 1, len(reference)), reference and not early,
                "%d rounds differ from what most rounds programmed (missing and extra "
                "attributes per connection); first: %s" % (len(early), json.dumps(early[:2])))

    def check_memory(self):
        c = self.checks
        intake = self.intake_seconds or 0.0
        self.info["intake_seconds"] = round(intake, 1)
        replay = [x for x in self.samples
                  if intake <= x[0] <= self.info.get("replay_seconds", 1e9)]
        if len(replay) < 10:
            c.check("memory sampled", False, "%d samples" % len(replay))
            return
        rss = [x[1] for x in replay]
        start = int(len(replay) * self.warmup_fraction)
        after = replay[start:]
        # Compare the median of the first and last quarter after the warm-up: single samples
        # jump with the allocator; sustained growth moves the medians.
        q = max(1, len(after) // 4)
        early = sorted(x[1] for x in after[:q])[q // 2]
        late = sorted(x[1] for x in after[-q:])[q // 2]
        bound = max(self.rss_growth_mb * 1024, early * self.rss_growth_pct // 100)
        threads = [x[2] for x in after]
        fds = [x[3] for x in after]
        self.info["memory"] = {
            "samples": len(replay), "first_kb": rss[0], "warm_kb": after[0][1],
            "last_kb": rss[-1], "max_kb": max(rss), "early_median_kb": early,
            "late_median_kb": late, "growth_kb": late - early, "bound_kb": bound,
            "threads_min_max": [min(threads), max(threads)], "fds_min_max": [min(fds), max(fds)],
        }
        c.check("memory stable after warm-up: RSS median %d -> %d MB (bound +%d MB)"
                % (early // 1024, late // 1024, bound // 1024), late - early <= bound,
                json.dumps(self.info["memory"]))
        c.check("threads stable after warm-up (%d..%d)" % (min(threads), max(threads)),
                max(threads) - min(threads) <= 4, str(threads[:50]))
        c.check("descriptors stable after warm-up (%d..%d)" % (min(fds), max(fds)),
                max(fds) - min(fds) <= 16, str(fds[:50]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", help="build directory (default $KIV_BINARY_DIR or build/tsan)")
    ap.add_argument("--minutes", type=float, default=5.0)
    ap.add_argument("--rounds", type=int, help="replay rounds (overrides --minutes)")
    ap.add_argument("--rate", type=float, default=10.0,
                    help="rounds per second the build replays (to turn --minutes into rounds)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--report", help="write checks, memory samples and counters as JSON here")
    ap.add_argument("--keep", action="store_true", help="keep the daemon's temporary folder")
    ap.add_argument("--quiet", action="store_true",
                    help="replay only, without commands and pushes (a control run)")
    args = ap.parse_args()

    build = args.build or os.environ.get("KIV_BINARY_DIR") or os.path.join(
        kivtest.SOURCE_DIR, "build", "tsan")
    kivtest.BINARY_DIR = os.path.abspath(build)
    if os.geteuid() != 0:
        sys.exit("soak: needs root (mount namespaces)")
    rounds = args.rounds or max(10, int(args.minutes * 60 * args.rate))
    print("soak: %s, %d rounds of %d captures, seed %d"
          % (kivtest.daemon_path(), rounds, len(default_captures()), args.seed))
    soak = Soak(rounds, seed=args.seed, keep=args.keep, deadline=60 + rounds / args.rate * 3,
                appctl_threads=0 if args.quiet else 2, pushes=not args.quiet)
    checks = soak.run()
    for name, ok, detail in checks.items:
        print("%s %s%s" % ("PASS" if ok else "FAIL", name, "" if ok else " " + detail[:3000]))
    print(json.dumps(soak.info, indent=1))
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"checks": checks.items, "info": soak.info, "samples": soak.samples}, f,
                      indent=1)
    failed = checks.failed()
    print("soak: %d checks, %d failed" % (len(checks.items), len(failed)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
