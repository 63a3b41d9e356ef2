"""The daemon's packet path end to end on the simulated platform.

Every capture of pcaps/live and pcaps/public is replayed through the real daemon, which must
exit 0 by itself once the capture is done, with every delivered packet ended exactly once
(sent back or freed with a reason) and none leaked. Signals end the process at once: SIGTERM
and SIGHUP with status 0, SIGABRT with a non-zero status, none of them through the clean-up.
"""

import os
import signal
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402


class Checks:
    """Collects checks on a worker thread; replayed into Results on the main thread."""

    def __init__(self):
        self.items = []

    def check(self, name, ok, detail=""):
        self.items.append((name, ok, detail))
        return ok


def check_capture(path):
    res = Checks()
    try:
        run_one(res, path)
    except AssertionError as e:
        res.check("%s: exits by itself" % os.path.basename(path), False, str(e)[:4000])
    return res


def run_one(res, path):
    name = os.path.basename(path)
    d = kivtest.run_capture([path], timeout=300)
    s = d.result_summary
    ok = d.returncode == 0
    res.check("%s: exits 0 by itself" % name, ok,
              "status %s; output:\n%s" % (d.returncode, d.result_output[-2000:]))
    if s is None:
        res.check("%s: summary written" % name, False)
        return
    freed = sum(int(v) for v in s.get("freed", {}).values())
    ended = int(s.get("sent", 0)) + freed
    res.check("%s: every packet ended once" % name,
              ended == int(s["delivered"]) and int(s.get("leaked", 0)) == 0
              and int(s.get("errors", 0)) == 0,
              "summary %s" % s)
    res.check("%s: no sanitizer report" % name, not d.result_sanitizer,
              "\n".join(d.result_sanitizer)[:4000] if d.result_sanitizer else "")


def check_signals(res):
    for sig, want_zero in ((signal.SIGTERM, True), (signal.SIGHUP, True),
                           (signal.SIGABRT, False)):
        with kivtest.Daemon(hold=True) as d:
            up = d.wait_for_log("Starting lumo stats server", timeout=60)
            d.signal(sig)
            code = d.wait(60)
            logs = [m for _, m in d.logs()]
            name = signal.Signals(sig).name
            res.check("%s: daemon came up" % name, up)
            res.check("%s: exit status %s" % (name, "0" if want_zero else "non-zero"),
                      (code == 0) == want_zero, "status %s" % code)
            res.check("%s: no clean-up" % name,
                      not any("Lumo cleanup called" in m for m in logs))


def main():
    kivtest.need_daemon()
    res = kivtest.Results()
    caps = kivtest.captures("live", "public")
    if not caps:
        kivtest.skip("no captures under %s" % kivtest.PCAPS)
    workers = 2 if kivtest.SANITIZE else 6
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for f in [pool.submit(check_capture, p) for p in caps]:
            for item in f.result().items:
                res.check(*item)
    check_signals(res)
    res.finish()


if __name__ == "__main__":
    main()
