"""The configuration-database simulator as a program: it ends on SIGTERM, SIGINT and SIGHUP
whether or not it reads commands from standard input at the time, and its standard input still
serves commands, "quit" and the end of input as its README says.
"""

import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402


def start(extra=()):
    args = [kivtest.tool_path("harrowdb_sim", "harrowdb_sim"), "--listen", "127.0.0.1:0",
            "--quiet"] + list(extra)
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, bufsize=1)
    first = proc.stdout.readline().strip()
    return proc, first


def ended(proc, timeout=30):
    """The exit status, or None when the process is still running after `timeout` s."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def main():
    sim_path = kivtest.tool_path("harrowdb_sim", "harrowdb_sim")
    if not os.path.exists(sim_path):
        kivtest.skip("simulator not built at %s" % sim_path)
    res = kivtest.Results()

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        for extra, what in (((), "reading standard input"), (("--no-stdin",), "not reading it")):
            proc, first = start(extra)
            res.check("%s: started %s" % (sig.name, what), first.startswith("listening "), first)
            if not extra:
                # Standard input held open and served: the signal comes while the simulator
                # waits for the next line.
                proc.stdin.write("status\n")
                proc.stdin.flush()
                reply = proc.stdout.readline()
                res.check("%s: a command answered first" % sig.name,
                          reply.startswith("ok clients=0"), reply)
            proc.send_signal(sig)
            res.check("%s ends it while %s" % (sig.name, what), ended(proc) == 0)

    # The end of standard input ends it with --exit-on-eof; "quit" ends it either way.
    proc, first = start(["--exit-on-eof"])
    proc.stdin.write("status")  # a last line without its newline is still a command
    proc.stdin.close()
    reply = proc.stdout.readline()
    res.check("last line without a newline answered", reply.startswith("ok clients=0"), reply)
    res.check("end of input ends it with --exit-on-eof", ended(proc) == 0)
    proc, first = start()
    proc.stdin.write("bogus\nquit\n")
    proc.stdin.flush()
    reply = proc.stdout.readline()
    res.check("unknown command refused", reply.startswith("error: unknown command bogus"), reply)
    res.check("quit ends it", ended(proc) == 0)
    proc, first = start()
    proc.stdin.close()
    proc.send_signal(signal.SIGTERM)
    res.check("after the end of input it waits for a signal", ended(proc) == 0)
    res.finish()


if __name__ == "__main__":
    main()
