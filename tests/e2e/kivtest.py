"""Runs the real kiv-lumo daemon on the simulated platform for end-to-end tests.

Each daemon runs in a private mount namespace: /dev/log is bound to a datagram socket of this
harness (so every syslog line of the daemon is captured) and /var/run/velorn is a private tmpfs
(so several daemons can run at once, each with its own command socket). Results come back from
the firewall stand-in's journal, the packet-filter stand-in's summary and the syslog lines.
"""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
BINARY_DIR = os.environ.get("KIV_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
PCAPS = os.path.normpath(os.path.join(SOURCE_DIR, "..", "shared", "pcaps"))
SANITIZE = os.environ.get("KIV_SANITIZE", "")
SOCKET = "/var/run/velorn/kiv-lumo/lumo.sock"


def daemon_path():
    return os.path.join(BINARY_DIR, "app", "kiv-lumo")


def tool_path(*parts):
    return os.path.join(BINARY_DIR, "tools", *parts)


def captures(*subdirs):
    """Every capture file below ../shared/pcaps/<subdir> (all subfolders when none given)."""
    subdirs = subdirs or ("live", "public", "synth")
    out = []
    for sub in subdirs:
        d = os.path.join(PCAPS, sub)
        if os.path.isdir(d):
            out += sorted(os.path.join(d, f) for f in os.listdir(d)
                          if f.endswith((".pcap", ".pcapng")))
    return out


class SyslogReceiver:
    """A datagram socket standing in for /dev/log; keeps (priority, message) pairs."""

    LINE = re.compile(r"^<(\d+)>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?(?:[^:\[]*(?:\[\d+\])?: )?(.*)$",
                      re.S)

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.settimeout(0.2)
        self.lines = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data = self.sock.recv(4 << 20)
            except socket.timeout:
                continue
            except OSError:
                return
            text = data.decode("utf-8", "replace").rstrip("\n")
            m = self.LINE.match(text)
            prio, msg = (int(m.group(1)), m.group(2)) if m else (-1, text)
            with self.lock:
                self.lines.append((prio, msg))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def close(self):
        time.sleep(0.3)
        self.running = False
        self.thread.join(2)
        self.sock.close()


class Daemon:
    """One daemon run. Use as a context manager; see run_capture() for the common case."""

    def __init__(self, captures=(), env=None, hold=False, loop=1, harrowdb=None, keep=False,
                 program=None):
        self.program = program or daemon_path()
        self.tmp = tempfile.mkdtemp(prefix="kiv-e2e-")
        self.keep = keep
        self.journal_path = os.path.join(self.tmp, "journal.jsonl")
        self.summary_path = os.path.join(self.tmp, "summary.json")
        self.stdout_path = os.path.join(self.tmp, "stdout.txt")
        self.env = dict(os.environ)
        self.env.update({
            "TAPLET_CAPTURE": ",".join(captures),
            "TAPLET_SUMMARY": self.summary_path,
            "TAPLET_LOOP": str(loop),
            "OXILFW_JOURNAL": self.journal_path,
            "PQUTIL_MGMT_IP": "127.0.0.1",
            # Nothing listens here unless the test starts the simulator.
            "HARROWDB_ENDPOINT": harrowdb or "tcp://127.0.0.1:1",
            "ASAN_OPTIONS": "detect_leaks=1:detect_stack_use_after_return=1:abort_on_error=0"
                            ":exitcode=66:log_path=%s/asan"
                            % self.tmp,
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1:exitcode=66:log_path=%s/ubsan"
                             % self.tmp,
            "TSAN_OPTIONS": "exitcode=66:halt_on_error=0:log_path=%s/tsan" % self.tmp,
        })
        if hold:
            self.env["TAPLET_HOLD"] = "1"
        if env:
            self.env.update(env)
        self.proc = None
        self.syslog = None
        self.returncode = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        if not self.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self):
        if not os.path.exists("/dev/log"):
            open("/dev/log", "a").close()  # a mount point for the private bind below
        os.makedirs("/var/run/velorn", exist_ok=True)
        self.syslog = SyslogReceiver(os.path.join(self.tmp, "log"))
        # The command socket's folder belongs to the host's packaging, not to the daemon.
        script = ("mount --bind {log} /dev/log && mount -t tmpfs -o mode=0755 tmpfs /var/run/velorn"
                  " && mkdir -p /var/run/velorn/kiv-lumo && exec {daemon}").format(log=self.syslog.path, daemon=self.program)
        self.stdout = open(self.stdout_path, "wb")
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private",
                                      "sh", "-c", script],
                                     env=self.env, stdout=self.stdout, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        return self

    def wait(self, timeout=120):
        """Waits for the daemon to end by itself; returns its exit status."""
        try:
            self.returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.returncode = self.proc.wait()
            raise AssertionError("daemon did not exit within %ss; output:\n%s"
                                 % (timeout, self.output()[-4000:]))
        return self.returncode

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.returncode is None:
            self.returncode = self.proc.returncode
        if self.syslog:
            self.syslog.close()
            self.syslog_lines = self.syslog.snapshot()
            self.syslog = None
        if getattr(self, "stdout", None):
            self.stdout.close()
            self.stdout = None

    def wait_for_log(self, needle, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(needle in m for _, m in self.logs()):
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return any(needle in m for _, m in self.logs())

    def logs(self):
        if self.syslog:
            return self.syslog.snapshot()
        return getattr(self, "syslog_lines", [])

    def output(self):
        try:
            with open(self.stdout_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def journal(self):
        out = []
        try:
            with open(self.journal_path) as f:
                for line in f:
                    line = line.strip()
                    if line:
                        out.append(json.loads(line))
        except FileNotFoundError:
            pass
        return out

    def summary(self):
        with open(self.summary_path) as f:
            return json.load(f)

    def sanitizer_reports(self):
        """Text of every sanitizer report the daemon wrote."""
        out = []
        for name in sorted(os.listdir(self.tmp)):
            if name.startswith(("asan", "ubsan", "tsan")):
                with open(os.path.join(self.tmp, name), errors="replace") as f:
                    out.append(f.read())
        return out

    def appctl(self, *args, timeout=30):
        """Runs ovs-appctl against this daemon's command socket, inside its namespace."""
        cmd = ["nsenter", "-t", str(self.proc.pid), "-m", "ovs-appctl", "-T", str(timeout),
               "-t", SOCKET] + list(args)
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 10)

    def in_daemon(self):
        """True once the process is the daemon itself, inside its own mount namespace (before
        that, nsenter would look at the host's files)."""
        try:
            exe = os.readlink("/proc/%d/exe" % self.proc.pid)
            return (exe.endswith("kiv-lumo") and
                    os.readlink("/proc/%d/ns/mnt" % self.proc.pid) != os.readlink("/proc/self/ns/mnt"))
        except OSError:
            return False

    def wait_for_socket(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return False
            if not self.in_daemon():
                time.sleep(0.05)
                continue
            r = subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "test", "-S", SOCKET])
            if r.returncode == 0:
                return True
            time.sleep(0.1)
        return False


def run_capture(paths, env=None, timeout=180, while_running=None, **kw):
    """Runs the daemon on the captures until it exits by itself; returns the finished Daemon.
    `while_running(daemon)`, when given, runs after the start and before the wait. The temporary
    folder is removed; journal, summary and logs are kept in memory."""
    d = Daemon(paths, env=env, keep=True, **kw)
    d.start()
    try:
        if while_running:
            while_running(d)
        d.wait(timeout)
    finally:
        d.stop()
        d.result_journal = d.journal()
        try:
            d.result_summary = d.summary()
        except (OSError, ValueError):
            d.result_summary = None
        d.result_sanitizer = d.sanitizer_reports()
        d.result_output = d.output()
        shutil.rmtree(d.tmp, ignore_errors=True)
    return d


class Simulator:
    """The configuration-database simulator (tools/harrowdb_sim) on a free loopback port, driven
    line by line on its standard input; `commands` run before it reports its endpoint."""

    def __init__(self, commands=()):
        args = [tool_path("harrowdb_sim", "harrowdb_sim"), "--listen", "127.0.0.1:0", "--quiet"]
        for cmd in commands:
            args += ["--cmd", cmd]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        first = self.read_line(10)
        if not first.startswith("listening "):
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("simulator did not start: %r" % first)
        self.endpoint = first.split()[1]

    def read_line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise AssertionError("simulator gave no answer within %ss" % timeout)
        return self.proc.stdout.readline().strip()

    def run(self, command, timeout=40):
        """Runs one command; its reply line must start with "ok"."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        reply = self.read_line(timeout)
        if not reply.startswith("ok"):
            raise AssertionError("%s: %s" % (command, reply))
        return reply

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired, ValueError):
            self.proc.kill()
            self.proc.wait()


def tshark_fields(pcap, display_filter, fields, extra=()):
    """Rows of tshark -T fields output (lists of strings), or None without tshark."""
    if not shutil.which("tshark"):
        return None
    cmd = ["tshark", "-n", "-r", pcap, "-T", "fields", "-E", "separator=\t", "-E",
           "occurrence=a", "-E", "aggregator=,"]
    if display_filter:
        cmd += ["-Y", display_filter]
    cmd += list(extra)
    for f in fields:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    return [line.split("\t") for line in r.stdout.splitlines()]


def tshark_count(pcap, display_filter):
    rows = tshark_fields(pcap, display_filter, ["frame.number"])
    return None if rows is None else len(rows)


def skip(reason):
    """Exit code 77 is ctest's conventional skip; we print and succeed instead."""
    print("SKIP:", reason)
    sys.exit(0)


def need_daemon():
    if not os.path.exists(daemon_path()):
        skip("daemon not built at %s" % daemon_path())
    if os.geteuid() != 0:
        skip("end-to-end tests need root (mount namespaces)")


class Results:
    """Collects pass/fail per case and prints the closing line ctest and CI read."""

    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print("PASS", name)
        else:
            self.failed += 1
            print("FAIL", name, detail)
        sys.stdout.flush()
        return ok

    def skip(self, name, why):
        self.skipped += 1
        print("SKIP", name, why)

    def finish(self):
        print("%d passed, %d failed, %d skipped" % (self.passed, self.failed, self.skipped))
        sys.exit(1 if self.failed else 0)
