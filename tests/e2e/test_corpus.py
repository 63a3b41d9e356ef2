"""The comparison with tshark over the shared captures: ../shared/eval/corpus.sh replays every
capture of ../shared/pcaps (live, public, synth, zeek) through the built daemon and compares what
it programmed with tshark's reading (TLS version and cipher, DNS names and CNAME targets, wrongly
learned addresses, HTTP methods, FTP commands, SMB versions, SNMP ids, exit status and packet
accounting).

The normal build replays all of them and must reach the agreed figures; a sanitizer build
replays a fixed sample (every SAMPLE_EVERY-th capture under SAMPLE_MAX_BYTES), so CI stays well
inside its time limit. In both, a capture that disagrees with tshark fails the test unless it is
one of the known disagreements below, each with its reason.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402

CORPUS_SH = os.path.normpath(os.path.join(kivtest.SOURCE_DIR, "..", "shared", "eval", "corpus.sh"))

# Agreed figures of a full run: check -> (agreeing, of). A run must agree on at least as many,
# and on at least the share in SHARES. Every check agrees on all of the shared captures.
AGREED = {
    "tls": (79, 79),
    "dns_names": (33, 33),
    "dns_cnames": (12, 12),
    "http": (157, 157),
    "ftp": (15, 15),
    "smb": (22, 22),
    "snmp": (85, 85),
}
SHARES = {"tls": 1.0, "dns_names": 1.0, "dns_cnames": 1.0, "http": 1.0,
          "ftp": 1.0, "smb": 1.0, "snmp": 1.0}

# Captures whose disagreement is understood: name -> reason. None is left: TLS drafts are
# expected as 767, and TLS after a cleartext phase or in a tunnel is counted apart.
KNOWN = {}

SAMPLE_EVERY = 6
SAMPLE_MAX_BYTES = 2 << 20


def corpus_files():
    out = []
    for root, _, files in os.walk(kivtest.PCAPS):
        out += [os.path.join(root, f) for f in files if f.endswith((".pcap", ".pcapng"))]
    return sorted(out, key=os.path.basename)


def sample(files):
    small = [f for f in files if os.path.getsize(f) <= SAMPLE_MAX_BYTES]
    return small[::SAMPLE_EVERY]


def run_corpus(files, out_dir, jobs):
    """Runs corpus.sh over a folder holding copies of `files`; returns (totals, {capture: bad})."""
    folder = os.path.join(out_dir, "captures")
    os.makedirs(folder)
    for f in files:
        shutil.copy(f, folder)
    env = dict(os.environ)
    # A sanitizer build runs slower; the per-capture limit only catches a hang.
    env["RUN_TIMEOUT"] = "300" if kivtest.SANITIZE else "120"
    r = subprocess.run(["bash", CORPUS_SH, kivtest.daemon_path(), folder,
                        os.path.join(out_dir, "runs"), str(jobs)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    lines = r.stdout.splitlines()
    print("\n".join(lines[:80]))
    totals = json.loads(lines[0]) if lines and lines[0].startswith("{") else {}
    bad = {}
    for line in lines[1:]:
        if " | " in line:
            name, what = line.split(" | ", 1)
            bad[name] = what
    return totals, bad


def main():
    kivtest.need_daemon()
    if not os.path.isdir(kivtest.PCAPS) or not os.path.exists(CORPUS_SH):
        kivtest.skip("no shared captures or comparison script beside the project")
    res = kivtest.Results()
    files = corpus_files()
    full = not kivtest.SANITIZE
    chosen = files if full else sample(files)
    names = {os.path.basename(f) for f in chosen}
    tmp = tempfile.mkdtemp(prefix="kiv-corpus-")
    try:
        # A replay mostly waits (the daemon's start pauses), so twice the cores keep them busy.
        totals, bad = run_corpus(chosen, tmp, min(16, 2 * (os.cpu_count() or 1)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if not res.check("comparison ran over %d captures" % len(chosen),
                     totals.get("captures") == len(chosen), "totals %s" % totals):
        res.finish()
        return
    refused = totals.get("captures", 0) - totals.get("packets_ok", 0)
    res.check("every capture run to the end or refused", totals.get("rc_ok") == len(chosen),
              "rc_ok %s of %d" % (totals.get("rc_ok"), len(chosen)))
    res.check("no address learned under a wrong name", totals.get("dns_wrong", 0) == 0,
              "dns_wrong %s" % totals.get("dns_wrong"))
    for capture, what in sorted(bad.items()):
        if capture in KNOWN:
            print("KNOWN %s: %s (%s)" % (capture, what[:200], KNOWN[capture]))
        else:
            res.check("%s agrees with tshark" % capture, False, what)
    for capture, why in sorted(KNOWN.items()):
        if capture in names and capture not in bad:
            print("NOTE %s now agrees (known disagreement: %s)" % (capture, why))
    if full:
        for check, (agreed, of) in sorted(AGREED.items()):
            ok, n = totals.get(check + "_ok", 0), totals.get(check, 0)
            share = ok / n if n else 1.0
            res.check("%s: %d of %d (agreed %d of %d)" % (check, ok, n, agreed, of),
                      ok >= agreed and share >= SHARES[check])
    print("refused or unaccounted captures: %d" % refused)
    res.finish()


if __name__ == "__main__":
    main()
