"""A short soak of the whole daemon (bench/soak.py, well under a minute) in every build flavour.

The daemon replays every capture many times over while the configuration-database simulator
pushes context profiles and two threads drive the command socket with ovs-appctl. Checks: every
packet ended exactly once and none lost or leaked, every command answered, the last pushed
profiles matched, early rounds programmed alike, statistics equal to the packet filter's summary,
no sanitizer report, exit status 0, and memory, threads and descriptors without runaway growth
(the short run is mostly warm-up, so its memory bound is loose; bench/soak.py runs for minutes).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402

sys.path.insert(0, os.path.join(kivtest.SOURCE_DIR, "bench"))
import soak  # noqa: E402

# Rounds of all captures (about 1600 packets each) that take 10 to 30 s in each flavour. The
# ASan run needs about 20 s: shorter, it ends while the flow table is still filling (flows stay
# 10 to 30 s), and the memory check would measure that warm-up.
ROUNDS = {"thread": 360, "address": 800, "": 2500}


def main():
    kivtest.need_daemon()
    if not os.path.exists(kivtest.tool_path("harrowdb_sim", "harrowdb_sim")):
        kivtest.skip("harrowdb_sim not built")
    if not kivtest.captures():
        kivtest.skip("no captures in %s" % kivtest.PCAPS)
    res = kivtest.Results()
    rounds = ROUNDS.get(kivtest.SANITIZE, ROUNDS[""])
    run = soak.Soak(rounds, deadline=240, drop_every=8.0, threads_every=10.0,
                    rss_growth_mb=512, rss_growth_pct=150, warmup_fraction=0.3,
                    sample_every=0.25)
    checks = run.run()
    for name, ok, detail in checks.items:
        res.check(name, ok, detail[:4000])
    print("soak:", {k: run.info.get(k) for k in ("replay_seconds", "memory", "rounds_differing",
                                                  "commands", "pushes")})
    res.finish()


if __name__ == "__main__":
    main()
