#!/usr/bin/env python3
"""Writes a capture in which N flows are alive at once, for the whole-pipeline benchmark.

    bench/gen_flows.py --flows N --out FILE [--seed S]
    bench/gen_flows.py --replicate CAPTURE --rounds R --out FILE
    bench/gen_flows.py --mix CAPTURE... --rounds R --out FILE

The flows are HTTP and TLS connections (handshake, one request and its answer, FIN both ways,
8 packets) and DNS exchanges over UDP (two queries with their answers, 4 packets), taking turns
by index. Every flow sends its first packet before any flow sends its last: the capture is
written step by step, one packet of each flow per step, so all N flows are open together in the
middle of it. Payloads are modelled on the live captures: an HTTP GET with a Host header and a
200 answer, a TLS 1.2 ClientHello with a server name and a ServerHello choosing
TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, DNS A and AAAA questions with answers. Addresses: one
local address 10.B.C.D per flow; in turns of three flows (one of each kind) the local side is the
client of a server in 192.0.2.0/24 or 198.51.100.0/24 (outbound), or the server of a client
198.18-19.C.D (inbound), so that first packets come from the lower and from the higher address
alike, as on a host with traffic both ways. Checksums are valid.

--replicate writes an Ethernet pcap R times over, each round an hour after the one before and
with every IPv4/IPv6 address moved as the packet-filter stand-in moves them for TAPLET_LOOP
rounds (checksums stay valid), so that a reader of the file meets every round as new flows.

--mix does the same for several Ethernet pcaps, concatenated in the order given: within a round
each capture's packets are moved in time to start a second after the previous capture's last
packet (their spacing kept, a pause longer than an hour shortened to an hour), and each round
starts a second after the round before, so a reader of the file sees time go forward and meets
every capture of every round as new flows.
"""
import argparse
import random
import struct
import sys

ETH_IPV4 = b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00"


def checksum(data):
    if len(data) % 2:
        data += b"\x00"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(src, dst, proto, payload, ident):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident & 0xFFFF, 0x4000, 64,
                         proto, 0, src, dst)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def l4_checksum(src, dst, proto, segment):
    pseudo = src + dst + struct.pack("!BBH", 0, proto, len(segment))
    return checksum(pseudo + segment)


def tcp(src, dst, sport, dport, seq, ack, flags, payload=b""):
    seg = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4,
                      flags, 64240, 0, 0) + payload
    c = l4_checksum(src, dst, 6, seg)
    return ipv4(src, dst, 6, seg[:16] + struct.pack("!H", c) + seg[18:], seq)


def udp(src, dst, sport, dport, payload):
    seg = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    c = l4_checksum(src, dst, 17, seg) or 0xFFFF
    return ipv4(src, dst, 17, seg[:6] + struct.pack("!H", c) + seg[8:], sport)


SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01


def dns_name(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\x00"


def dns_query(txn, name, qtype):
    return struct.pack("!HHHHHH", txn, 0x0100, 1, 0, 0, 0) + dns_name(name) + struct.pack("!HH", qtype, 1)


def dns_answer(txn, name, qtype, rdata):
    head = struct.pack("!HHHHHH", txn, 0x8180, 1, 1, 0, 0)
    question = dns_name(name) + struct.pack("!HH", qtype, 1)
    answer = b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 300, len(rdata)) + rdata
    return head + question + answer


def tls_client_hello(rng, server_name):
    name = server_name.encode()
    sni = struct.pack("!HBH", len(name) + 3, 0, len(name)) + name
    exts = struct.pack("!HH", 0, len(sni)) + sni
    exts += struct.pack("!HHH", 10, 4, 2) + b"\x00\x17"          # supported_groups: x25519
    exts += struct.pack("!HHB", 11, 2, 1) + b"\x00"              # ec_point_formats
    exts += struct.pack("!HHH", 13, 4, 2) + b"\x04\x01"          # signature_algorithms
    ciphers = b"\xc0\x2f\xc0\x2b\xc0\x30\x00\x9c\x00\x2f"
    body = b"\x03\x03" + bytes(rng.getrandbits(8) for _ in range(32)) + b"\x00"
    body += struct.pack("!H", len(ciphers)) + ciphers + b"\x01\x00"
    body += struct.pack("!H", len(exts)) + exts
    hs = b"\x01" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack("!H", len(hs)) + hs


def tls_server_hello(rng):
    exts = struct.pack("!HH", 0xFF01, 1) + b"\x00"               # renegotiation_info
    exts += struct.pack("!HHB", 11, 2, 1) + b"\x00"
    body = b"\x03\x03" + bytes(rng.getrandbits(8) for _ in range(32))
    body += b"\x20" + bytes(rng.getrandbits(8) for _ in range(32))
    body += b"\xc0\x2f\x00" + struct.pack("!H", len(exts)) + exts
    hs = b"\x02" + struct.pack("!I", len(body))[1:] + body
    done = b"\x0e\x00\x00\x00"
    return b"\x16\x03\x03" + struct.pack("!H", len(hs) + len(done)) + hs + done


def tcp_flow(client, server, cport, sport, request, response):
    """The packets of one TCP connection as (from_client, ip_bytes) in order."""
    c_seq, s_seq = 1000, 5000
    out = [
        (True, tcp(client, server, cport, sport, c_seq, 0, SYN)),
        (False, tcp(server, client, sport, cport, s_seq, c_seq + 1, SYN | ACK)),
        (True, tcp(client, server, cport, sport, c_seq + 1, s_seq + 1, ACK)),
        (True, tcp(client, server, cport, sport, c_seq + 1, s_seq + 1, PSH | ACK, request)),
        (False, tcp(server, client, sport, cport, s_seq + 1, c_seq + 1 + len(request), PSH | ACK,
                    response)),
    ]
    c_end = c_seq + 1 + len(request)
    s_end = s_seq + 1 + len(response)
    out += [
        (True, tcp(client, server, cport, sport, c_end, s_end, FIN | ACK)),
        (False, tcp(server, client, sport, cport, s_end, c_end + 1, FIN | ACK)),
        (True, tcp(client, server, cport, sport, c_end + 1, s_end + 1, ACK)),
    ]
    return out


HOSTS = ["www.example.com", "cdn.example.net", "api.example.org", "mail.example.com",
         "static.example.net", "login.example.org", "news.example.com", "shop.example.net"]


def flow_packets(i, rng):
    local = bytes([10, 1 + (i >> 16), (i >> 8) & 0xFF, i & 0xFF])
    inbound = (i // 3) % 2 == 1
    client = bytes([198, 18 + (i >> 16) % 2, (i >> 8) & 0xFF, i & 0xFF]) if inbound else local
    cport = 20000 + (i % 40000)
    host = "h%d.%s" % (i % 997, HOSTS[i % len(HOSTS)])
    kind = i % 3
    if kind == 0:
        server = local if inbound else bytes([192, 0, 2, 1 + i % 250])
        request = ("GET /index%d.html HTTP/1.1\r\nHost: %s\r\nUser-Agent: curl/7.88.1\r\n"
                   "Accept: */*\r\n\r\n" % (i, host)).encode()
        body = b"<html><body>hello</body></html>\n"
        response = (b"HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/html\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(body)) + body
        return tcp_flow(client, server, cport, 80, request, response)
    if kind == 1:
        server = local if inbound else bytes([198, 51, 100, 1 + i % 250])
        return tcp_flow(client, server, cport, 443, tls_client_hello(rng, host), tls_server_hello(rng))
    server = local if inbound else bytes([192, 0, 2, 253])
    txn = i & 0xFFFF
    v4 = bytes([203, 0, 113, 1 + i % 250])
    v6 = bytes([0x20, 0x01, 0x0d, 0xb8] + [0] * 10 + [(i >> 8) & 0xFF, i & 0xFF])
    return [
        (True, udp(client, server, cport, 53, dns_query(txn, host, 1))),
        (False, udp(server, client, 53, cport, dns_answer(txn, host, 1, v4))),
        (True, udp(client, server, cport, 53, dns_query(txn ^ 0x8000, host, 28))),
        (False, udp(server, client, 53, cport, dns_answer(txn ^ 0x8000, host, 28, v6))),
    ]


def add_word(b, off, value):
    w = ((b[off] << 8) | b[off + 1]) + value
    w = (w & 0xFFFF) + (w >> 16)
    b[off], b[off + 1] = w >> 8, w & 0xFF


def shift_frame(b, k):
    """Moves the addresses of an Ethernet frame by round k (k % 0xFFFF != 0)."""
    off, et = 14, (b[12] << 8) | b[13] if len(b) >= 14 else 0
    while et in (0x8100, 0x88A8, 0x9100) and len(b) >= off + 4:
        et = (b[off + 2] << 8) | b[off + 3]
        off += 4
    if et == 0x0800 and len(b) >= off + 20:
        words = (off + 12, off + 16)
    elif et == 0x86DD and len(b) >= off + 40:
        words = (off + 8 + 12, off + 24 + 12)
    else:
        return
    for w in words:
        add_word(b, w, k)
        add_word(b, w + 2, ~k & 0xFFFF)


def read_pcap(path):
    """(endian, header, link type, [(sec, usec-or-nsec, orig, frame)]) of a pcap."""
    data = open(path, "rb").read()
    magic = struct.unpack("<I", data[:4])[0]
    if magic in (0xA1B2C3D4, 0xA1B23C4D):
        endian = "<"
    elif magic in (0xD4C3B2A1, 0x4D3CB2A1):
        endian = ">"
    else:
        sys.exit("gen_flows: %s: not a pcap file (convert pcapng with editcap -F pcap)" % path)
    records, pos = [], 24
    while pos + 16 <= len(data):
        sec, frac, incl, orig = struct.unpack(endian + "IIII", data[pos:pos + 16])
        records.append((sec, frac, orig, data[pos + 16:pos + 16 + incl]))
        pos += 16 + incl
    return endian, data[:24], struct.unpack(endian + "I", data[20:24])[0], records


def replicate(path, rounds, out_path):
    endian, data, link, records = read_pcap(path)
    if link != 1:
        sys.exit("gen_flows: %s: only Ethernet captures can be replicated" % path)
    with open(out_path, "wb") as out:
        out.write(data[:24])
        for r in range(rounds):
            k = r % 0xFFFF
            for sec, frac, orig, frame in records:
                if k:
                    frame = bytearray(frame)
                    shift_frame(frame, k)
                out.write(struct.pack(endian + "IIII", sec + r * 3600, frac, len(frame), orig))
                out.write(frame)
    print("gen_flows: %s: %d rounds of %d packets" % (out_path, rounds, len(records)))


MAX_PAUSE = 3600 * 1000000


def mix(paths, rounds, out_path):
    """Concatenates Ethernet pcaps (microsecond stamps) with time going forward, R rounds; other
    link types are left out."""
    parts = []
    for path in paths:
        endian, header, link, records = read_pcap(path)
        if struct.unpack(endian + "I", header[:4])[0] not in (0xA1B2C3D4, 0xD4C3B2A1):
            sys.exit("gen_flows: %s: nanosecond pcap (convert with editcap -F pcap)" % path)
        if link != 1:
            print("gen_flows: %s: link type %d, left out" % (path, link), file=sys.stderr)
            continue
        if records:
            parts.append((endian, records))
    count = 0
    with open(out_path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        clock = 1700000000 * 1000000
        for r in range(rounds):
            k = r % 0xFFFF
            for endian, records in parts:
                first = records[0][0] * 1000000 + records[0][1]
                start = clock + 1000000
                latest, squeezed = first, 0
                for sec, usec, orig, frame in records:
                    # A pause of more than an hour (some test captures span years) counts as an
                    # hour: every flow has timed out by then, and the stamps must stay 32-bit.
                    stamp = sec * 1000000 + usec
                    if stamp - latest > MAX_PAUSE:
                        squeezed += stamp - latest - MAX_PAUSE
                    latest = max(latest, stamp)
                    t = max(start, start + stamp - first - squeezed)
                    clock = max(clock, t)
                    if k:
                        frame = bytearray(frame)
                        shift_frame(frame, k)
                    out.write(struct.pack("<IIII", t // 1000000, t % 1000000, len(frame), orig))
                    out.write(frame)
                    count += 1
    print("gen_flows: %s: %d rounds of %d captures, %d packets" % (out_path, rounds, len(parts), count))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--flows", type=int, help="flows alive at once")
    parser.add_argument("--replicate", metavar="CAPTURE", help="capture to write --rounds times")
    parser.add_argument("--mix", metavar="CAPTURE", nargs="+", help="captures to concatenate")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--out", required=True, help="capture file to write (pcap, Ethernet)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if args.mix:
        if args.rounds < 1:
            sys.exit("gen_flows: --rounds must be at least 1")
        mix(args.mix, args.rounds, args.out)
        return
    if args.replicate:
        if args.rounds < 1:
            sys.exit("gen_flows: --rounds must be at least 1")
        replicate(args.replicate, args.rounds, args.out)
        return
    if args.flows is None:
        sys.exit("gen_flows: give --flows N or --replicate CAPTURE")
    if not 1 <= args.flows <= 1 << 20:
        sys.exit("gen_flows: --flows must be between 1 and %d" % (1 << 20))
    rng = random.Random(args.seed)
    flows = [flow_packets(i, rng) for i in range(args.flows)]
    steps = max(len(f) for f in flows)
    ts = 1700000000 * 1000000
    count = 0
    with open(args.out, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for step in range(steps):
            for f in flows:
                if step >= len(f):
                    continue
                frame = ETH_IPV4 + f[step][1]
                out.write(struct.pack("<IIII", ts // 1000000, ts % 1000000, len(frame), len(frame)))
                out.write(frame)
                ts += 10
                count += 1
    print("gen_flows: %s: %d flows, %d packets" % (args.out, args.flows, count))


if __name__ == "__main__":
    main()
