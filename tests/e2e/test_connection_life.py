"""Connections that close, come back or misbehave, through the real daemon on the simulated
platform: crafted captures (tcpcraft.py), one per kind of fault, and what each connection must
have programmed, in order. Then every crafted capture, and a sample of the shared ones, is
replayed by five daemons at once: each run must program the same attribute sets.

- a FIN ends one side: the server's hello after the client's FIN is read (IPv4, IPv6);
- a reset the server drops (signed with MD5 on an unsigned connection, or far outside the
  window) leaves the request after it to be read;
- a connection that comes back on the same addresses and ports (a refused SYN sent again, a
  closed connection opened again) is inspected from its start;
- a request in overlapping pieces with other bytes, in and out of order, is read as each byte's
  first copy had it;
- many connections that come back, their packets interleaved: whichever road each packet takes
  (straight to the data path or through its worker), each connection is programmed as it
  calls for.
"""

import os
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtest  # noqa: E402
import replays  # noqa: E402
from tcpcraft import (ACK, PSH, RST, SYN, TcpConn, http_request, http_response, md5_option,  # noqa: E402
                      tls_client_hello, tls_server_hello, write_pcap)

TLS12 = ["0:199", "1:771", "2:49199"]
TLS13 = ["0:199", "1:772", "2:4865"]


def http(method):
    return ["0:67", "4:" + method]


def half_closed(frames):
    want = {}
    for client, server in (("192.0.2.1", "198.51.100.1"), ("2001:db8::1", "2001:db8::2")):
        c = TcpConn((client, 41001), (server, 443), frames)
        c.handshake()
        c.send("c", tls_client_hello())
        c.fin("c")
        c.send("s", tls_server_hello(0x0303, 0xC02F))
        c.fin("s")
        want[client] = [TLS12]
    return want


def dropped_resets(frames):
    md5 = TcpConn(("192.0.2.3", 41003), ("198.51.100.3", 80), frames)
    md5.handshake()
    md5.rst("s", options=md5_option())
    md5.send("c", http_request("POST"))
    md5.send("s", http_response())
    md5.close()
    far = TcpConn(("192.0.2.4", 41004), ("198.51.100.4", 80), frames)
    far.handshake()
    far.rst("c", seq=far.next["c"] + 0x40000000)
    far.send("c", http_request("PUT"))
    far.send("s", http_response())
    far.close()
    return {"192.0.2.3": [http("POST")], "192.0.2.4": [http("PUT")]}


def come_back(frames):
    refused = TcpConn(("192.0.2.5", 41005), ("198.51.100.5", 443), frames)
    refused.packet("c", SYN)
    refused.packet("s", RST | ACK, seq=0)
    refused.restart((1000, 5000))  # the same SYN again
    refused.handshake()
    refused.send("c", tls_client_hello())
    refused.send("s", tls_server_hello(0x0304, 0x1301))
    refused.close()
    twice = TcpConn(("192.0.2.6", 41006), ("198.51.100.6", 80), frames)
    twice.handshake()
    twice.send("c", http_request("GET"))
    twice.send("s", http_response())
    twice.close()
    twice.restart((90000, 70000))
    twice.handshake()
    twice.send("c", http_request("DELETE"))
    twice.send("s", http_response())
    twice.close()
    return {"192.0.2.5": [["0:-1"], TLS13], "192.0.2.6": [http("GET"), http("DELETE")]}


def overlapping(frames):
    """Each piece carries the request's bytes where no piece before it had them, '#' where one
    had: the first copy of every byte is the request."""
    req = http_request("GET")
    cases = [
        [(0, 10), (0, 30), (5, len(req))],          # in order, over what came before
        [(20, len(req)), (0, 28)],                  # past a hole, then over it
        [(14, len(req)), (8, 20), (0, 10)],         # the start last
        [(0, 1), (0, 6), (2, len(req))],            # a byte, then pieces over it
    ]
    want = {}
    for i, ranges in enumerate(cases):
        client = "192.0.2.%d" % (20 + i)
        c = TcpConn((client, 41020 + i), ("198.51.100.%d" % (20 + i), 80), frames)
        c.handshake()
        base = c.next["c"]
        had = [False] * len(req)
        for start, end in ranges:
            piece = bytes(req[j] if not had[j] else ord("#") for j in range(start, end))
            for j in range(start, end):
                had[j] = True
            c.packet("c", PSH | ACK, piece, seq=base + start)
        c.next["c"] = base + len(req)
        c.packet("s", ACK)
        c.send("s", http_response())
        c.close()
        want[client] = [http("GET")]
    return want


def many_come_back(frames):
    """Many connections that close and come back, their packets interleaved, so that some meet
    earlier packets of theirs still at a worker and others do not."""
    conversations, want = [], {}
    for k in range(200):
        conv = []
        client = "10.1.%d.%d" % (k // 100, k % 100 + 1)
        c = TcpConn((client, 30000 + k), ("198.51.100.%d" % (k % 20 + 1), 443 if k % 2 else 80),
                    conv)
        for again, isn in ((False, (1000, 5000)), (True, (90000 + k, 70000))):
            if again:
                c.restart(isn)
            c.handshake()
            if k % 2:
                c.send("c", tls_client_hello())
                c.send("s", tls_server_hello(0x0304, 0x1302) if again else
                       tls_server_hello(0x0303, 0xC02F))
            else:
                c.send("c", http_request("POST" if again else "GET"))
                c.send("s", http_response())
            c.close()
        conversations.append(conv)
        want[client] = ([TLS12, ["0:199", "1:772", "2:4866"]] if k % 2 else
                        [http("GET"), http("POST")])
    step = 0
    while any(conversations):
        for conv in conversations:
            n = 1 + (step % 4)  # pieces of one to four packets in turn
            frames.extend(conv[:n])
            del conv[:n]
            step += 1
    return want


FIXTURES = [("half-closed connections", half_closed), ("resets the server drops", dropped_resets),
            ("connections that come back", come_back), ("overlapping pieces", overlapping),
            ("many connections that come back", many_come_back)]


def attribute_sets(daemon):
    """Per client address, the attribute sets programmed for its connection, in order."""
    clients = {}
    for c in daemon.result_summary.get("connections", []):
        clients[c["conn"]] = c["client"].rsplit(":", 1)[0].strip("[]")
    out = {}
    for e in daemon.result_journal:
        if e.get("op") != "conn_attr":
            continue
        attrs = ["%d:%s" % (a["key"], a.get("int", a.get("str"))) for a in e.get("attrs", [])]
        out.setdefault(clients.get(e.get("conn"), "?"), []).append(attrs)
    return out


def shared_sample():
    files = [f for f in kivtest.captures("live", "public", "synth", "zeek")
             if os.path.getsize(f) <= (1 << 20)]
    return files[::40] if kivtest.SANITIZE else files[::12]


def main():
    kivtest.need_daemon()
    res = kivtest.Results()
    tmp = tempfile.mkdtemp(prefix="kiv-life-")
    made = []
    for name, build in FIXTURES:
        frames = []
        want = build(frames)
        path = os.path.join(tmp, name.replace(" ", "-") + ".pcap")
        write_pcap(path, frames)
        made.append((name, path, want))

    def run_one(item):
        name, path, want = item
        return name, want, kivtest.run_capture([path])

    with ThreadPoolExecutor(4) as pool:
        for name, want, d in pool.map(run_one, made):
            summary = d.result_summary or {}
            res.check("%s: the replay ends well" % name,
                      d.returncode == 0 and summary.get("leaked", 1) == 0 and
                      summary.get("errors", 1) == 0, "rc %s, summary %s" % (d.returncode, summary))
            got = attribute_sets(d) if d.result_summary else {}
            wrong = [(client, sets, got.get(client)) for client, sets in sorted(want.items())
                     if got.get(client) != sets]
            res.check("%s: %d connections programmed as they call for" % (name, len(want)),
                      not wrong, "; ".join("%s wants %s, got %s" % w for w in wrong[:5]))

    # Five daemons at once on each capture: the same attribute sets every time.
    captures = [path for _, path, _ in made] + shared_sample()
    with ThreadPoolExecutor(2 if kivtest.SANITIZE else 4) as pool:
        for path, verdict in pool.map(lambda p: (p, replays.compare(p, 5)), captures):
            res.check("%s: five runs at once program the same" % os.path.basename(path),
                      verdict == "", verdict)
    for _, path, _ in made:
        os.unlink(path)
    os.rmdir(tmp)
    res.finish()


if __name__ == "__main__":
    main()
