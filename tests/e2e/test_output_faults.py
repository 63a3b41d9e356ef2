"""Outputs of the simulated platform that cannot be written, end to end. A replay whose journal,
summary or output capture cannot be written whole (a full file system, a device that is always
full, a FIFO nobody reads) says so and ends the daemon with status 4 instead of 0; such a path
never holds up the start, and a summary path that names a FIFO is written into it, never
replaced by a regular file.
"""

import contextlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402

OUTPUT_ERROR = 4  # taplet::control::kTapletExitOutputError
LIVE = ("dns_live.pcap", "http_live.pcap", "tls_live.pcap")


@contextlib.contextmanager
def small_file_system(size="64k"):
    """A tmpfs of `size` on a folder of its own."""
    folder = tempfile.mkdtemp(prefix="kiv-full-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", folder], check=True)
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", folder])
        os.rmdir(folder)


def fill(folder):
    """Leaves no room in the file system of `folder`."""
    fd = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)


def run(paths, env, loop=1):
    return kivtest.run_capture(paths, env=env, loop=loop, timeout=120)


def failed_output(res, name, d, said):
    res.check("%s: the daemon ends with status %d" % (name, OUTPUT_ERROR), d.returncode == OUTPUT_ERROR,
              "status %s\n%s" % (d.returncode, d.result_output[-2000:]))
    res.check("%s: says why" % name, all(s in d.result_output for s in said),
              "want %s in\n%s" % (said, d.result_output[-2000:]))
    res.check("%s: no sanitizer report" % name, not d.result_sanitizer, "\n".join(d.result_sanitizer)[:3000])


def main():
    kivtest.need_daemon()
    paths = [os.path.join(kivtest.PCAPS, "live", n) for n in LIVE]
    if not all(os.path.exists(p) for p in paths):
        kivtest.skip("live captures not found under %s" % kivtest.PCAPS)
    res = kivtest.Results()
    work = tempfile.mkdtemp(prefix="kiv-outputs-")
    fifo = os.path.join(work, "nobody-reads.fifo")
    os.mkfifo(fifo)
    summary_fifo = os.path.join(work, "summary.fifo")
    os.mkfifo(summary_fifo)
    reader = os.open(summary_fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        with small_file_system() as journal_fs, small_file_system() as summary_fs:
            fill(summary_fs)
            journal = os.path.join(journal_fs, "journal.jsonl")
            cases = [
                ("journal on a full file system", {"OXILFW_JOURNAL": journal}, 20,
                 ["journal: cannot write %s: No space left on device" % journal,
                  "the platform journal could not be written whole"]),
                ("journal on a device that is always full", {"OXILFW_JOURNAL": "/dev/full"}, 1,
                 ["journal: cannot write /dev/full: No space left on device"]),
                ("journal on a FIFO with no reader", {"OXILFW_JOURNAL": fifo}, 1,
                 ["journal: cannot open %s: a FIFO with no reader" % fifo]),
                ("summary on a full file system", {"TAPLET_SUMMARY": os.path.join(summary_fs, "summary.json")}, 1,
                 ["cannot write summary %s.part: No space left on device" % os.path.join(summary_fs, "summary.json")]),
                ("output capture on a device that is always full", {"TAPLET_OUT": "/dev/full"}, 1,
                 ["cannot write output capture /dev/full: No space left on device"]),
                ("output capture on a FIFO with no reader", {"TAPLET_OUT": fifo}, 1,
                 ["cannot open output capture %s: a FIFO with no reader" % fifo]),
            ]
            with ThreadPoolExecutor(max_workers=4) as pool:
                futures = [(name, said, pool.submit(run, paths, env, loop)) for name, env, loop, said in cases]
                written = pool.submit(run, paths, {"TAPLET_SUMMARY": summary_fifo})
                for name, said, f in futures:
                    failed_output(res, name, f.result(), said)
                d = written.result()
        res.check("summary FIFO: the replay ends with status 0", d.returncode == 0,
                  "status %s\n%s" % (d.returncode, d.result_output[-2000:]))
        res.check("summary FIFO: still a FIFO", stat.S_ISFIFO(os.stat(summary_fifo).st_mode))
        text = b""
        with contextlib.suppress(BlockingIOError):
            while True:
                chunk = os.read(reader, 65536)
                if not chunk:
                    break
                text += chunk
        res.check("summary FIFO: the summary came through it", b'"delivered":' in text, text[:300])
    finally:
        os.close(reader)
        shutil.rmtree(work, ignore_errors=True)
    res.finish()


if __name__ == "__main__":
    main()
