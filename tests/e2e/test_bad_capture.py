"""A replay with a capture the packet filter cannot read is refused: the daemon exits by itself
within seconds, with the packet filter's input-error status and the reason in its output,
having programmed nothing and written no summary (an unsupported link type, a FIFO with no
writer, and a readable capture followed by an unreadable one).
"""

import os
import shutil
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402

# The packet filter's exit status for an input that cannot be read (platform/taplet/taplet.h).
INPUT_ERROR_STATUS = 3
# The daemon starts the packet filter 5 s after its start; the rest must be quick.
DEADLINE = 40


def write_pcap(path, link_type, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, link_type))
        for i, frame in enumerate(frames):
            f.write(struct.pack("<IIII", 1000 + i, 0, len(frame), len(frame)))
            f.write(frame)


def udp_packet(src, dst, sport, dport, payload=b"kiv-lumo"):
    """An IPv4 UDP packet (checksums left 0, which UDP allows and nothing here checks)."""
    total = 20 + 8 + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 1, 0, 64, 17, 0, bytes(src), bytes(dst))
    return ip + struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def ethernet(ip):
    return bytes([2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1]) + b"\x08\x00" + ip


def run(res, name, paths, reason):
    try:
        d = kivtest.run_capture(paths, timeout=DEADLINE)
    except AssertionError as e:
        res.check("%s: exits by itself within %d s" % (name, DEADLINE), False, str(e)[:3000])
        return
    out = d.result_output
    bad = paths[-1]
    res.check("%s: exits with status %d" % (name, INPUT_ERROR_STATUS),
              d.returncode == INPUT_ERROR_STATUS,
              "status %s; output:\n%s" % (d.returncode, out[-2000:]))
    line = "cannot read capture %s: %s" % (bad, reason)
    res.check("%s: the reason in the output" % name, line in out, out[-2000:])
    res.check("%s: the reason in the log" % name,
              any(line in m for _, m in d.logs()), "\n".join(m for _, m in d.logs()[-20:]))
    res.check("%s: no summary written" % name, d.result_summary is None,
              "summary %s" % d.result_summary)
    programmed = [e for e in d.journal() if e.get("op") not in ("init", "exit", "lib_level")]
    res.check("%s: nothing programmed" % name, not programmed, str(programmed[:5]))
    res.check("%s: no sanitizer report" % name, not d.result_sanitizer,
              "\n".join(d.result_sanitizer)[:3000])


def main():
    kivtest.need_daemon()
    res = kivtest.Results()
    tmp = tempfile.mkdtemp(prefix="kiv-bad-capture-")
    try:
        frames = [udp_packet([10, 0, 0, 1], [10, 0, 0, 2], 40000 + i, 5000) for i in range(4)]
        ppp = os.path.join(tmp, "ppp.pcap")
        # PPP frames: address, control, protocol 0x0021 (IPv4).
        write_pcap(ppp, 9, [b"\xff\x03\x00\x21" + f for f in frames])
        fifo = os.path.join(tmp, "nowriter.pcap")
        os.mkfifo(fifo)
        good = os.path.join(tmp, "good.pcap")
        write_pcap(good, 1, [ethernet(f) for f in frames])

        run(res, "PPP capture", [ppp], "unsupported link type 9 (PPP)")
        run(res, "FIFO without a writer", [fifo], "a FIFO, not a regular file")
        run(res, "readable capture, then a PPP one", [good, ppp],
            "unsupported link type 9 (PPP)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    res.finish()


if __name__ == "__main__":
    main()
