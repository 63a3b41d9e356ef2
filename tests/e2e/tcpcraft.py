"""Small TCP conversations written as classic pcap files, byte by byte, for tests that need a
connection to close, come back or misbehave in a chosen way (no packet library needed).

    c = TcpConn(("192.0.2.1", 40000), ("198.51.100.7", 443))
    c.handshake()
    c.send("c", tls_client_hello())
    c.fin("c")
    write_pcap(path, c.frames)

Sides are "c" (the client) and "s" (the server). Each side keeps its next sequence number; a
call may give `seq` to send elsewhere in the stream (overlaps, holes, out-of-window segments)
without moving it. Several connections can share one frame list (`frames=`), so that their
packets interleave in the order the calls are made.
"""

import ipaddress
import struct

PCAP_EPOCH = 1700000000

FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def _ip(text):
    return ipaddress.ip_address(text)


def tcp_frame(src, dst, sport, dport, seq, ack, flags, payload=b"", options=b""):
    """One Ethernet frame: IPv4 or IPv6 (by the addresses) and TCP with checksums."""
    if len(options) % 4:
        options += b"\x01" * (4 - len(options) % 4)  # NOP padding
    offset = (20 + len(options)) // 4
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                      offset << 4, flags, 65535, 0, 0) + options + payload
    s, d = _ip(src), _ip(dst)
    if s.version == 4:
        pseudo = s.packed + d.packed + struct.pack("!BBH", 0, 6, len(tcp))
    else:
        pseudo = s.packed + d.packed + struct.pack("!IxxxB", len(tcp), 6)
    tcp = tcp[:16] + struct.pack("!H", _checksum(pseudo + tcp)) + tcp[18:]
    if s.version == 4:
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 1, 0x4000, 64, 6, 0,
                         s.packed, d.packed)
        ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
        ethertype = 0x0800
    else:
        ip = struct.pack("!IHBB16s16s", 0x60000000, len(tcp), 6, 64, s.packed, d.packed)
        ethertype = 0x86DD
    eth = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01" + struct.pack("!H", ethertype)
    return eth + ip + tcp


def md5_option():
    """A TCP MD5 signature option (kind 19) with a made-up digest."""
    return bytes([19, 18]) + bytes(range(16))


class TcpConn:
    def __init__(self, client, server, frames=None, isn=(1000, 5000)):
        self.ends = {"c": client, "s": server}
        self.next = {"c": isn[0], "s": isn[1]}
        self.frames = frames if frames is not None else []

    def _other(self, side):
        return "s" if side == "c" else "c"

    def packet(self, side, flags, payload=b"", seq=None, ack=None, options=b""):
        """Sends one segment from `side`; with `seq` given the side's stream does not move."""
        if isinstance(payload, str):
            payload = payload.encode()
        (src, sport), (dst, dport) = self.ends[side], self.ends[self._other(side)]
        moves = seq is None
        if seq is None:
            seq = self.next[side]
        if ack is None:
            ack = self.next[self._other(side)] if flags & ACK else 0
        self.frames.append(tcp_frame(src, dst, sport, dport, seq, ack, flags, payload, options))
        if moves:
            self.next[side] = seq + len(payload) + (1 if flags & (SYN | FIN) else 0)

    def handshake(self):
        self.packet("c", SYN)
        self.packet("s", SYN | ACK)
        self.packet("c", ACK)

    def send(self, side, payload, seq=None):
        self.packet(side, PSH | ACK, payload, seq=seq)
        if seq is None:
            self.packet(self._other(side), ACK)

    def fin(self, side):
        self.packet(side, FIN | ACK)
        self.packet(self._other(side), ACK)

    def close(self):
        """Both sides' FINs, the client's first."""
        self.fin("c")
        self.fin("s")

    def rst(self, side, seq=None, options=b""):
        self.packet(side, RST | ACK, seq=seq, options=options)

    def restart(self, isn):
        """The same four-tuple opens again with new initial sequence numbers."""
        self.next = {"c": isn[0], "s": isn[1]}


def write_pcap(path, frames):
    """Classic pcap, Ethernet, one packet every 10 ms."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, frame in enumerate(frames):
            f.write(struct.pack("<IIII", PCAP_EPOCH + i // 100, (i % 100) * 10000, len(frame),
                                len(frame)))
            f.write(frame)


# ---- payloads ---------------------------------------------------------------------------------

def _handshake_record(hs_type, body):
    hs = bytes([hs_type]) + struct.pack("!I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack("!H", len(hs)) + hs


def tls_client_hello(server_name="www.example.test"):
    name = server_name.encode()
    sni = struct.pack("!HBH", len(name) + 3, 0, len(name)) + name
    ext = struct.pack("!HH", 0, len(sni)) + sni
    body = (b"\x03\x03" + bytes(32) + b"\x00" + struct.pack("!H", 4) + b"\xc0\x2f\x00\x9c" +
            b"\x01\x00" + struct.pack("!H", len(ext)) + ext)
    return _handshake_record(1, body)


def tls_server_hello(version=0x0303, cipher=0xC02F):
    """A ServerHello; for TLS 1.3 (0x0304) the version goes in supported_versions."""
    legacy = 0x0303 if version == 0x0304 else version
    ext = b""
    if version == 0x0304:
        ext = struct.pack("!HHH", 43, 2, 0x0304)
    body = (struct.pack("!H", legacy) + bytes(range(32)) + b"\x00" + struct.pack("!H", cipher) +
            b"\x00" + struct.pack("!H", len(ext)) + ext)
    return _handshake_record(2, body)


def http_request(method="GET", target="/index.html", host="www.example.test"):
    return ("%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: craft\r\nAccept: */*\r\n\r\n"
            % (method, target, host)).encode()


def http_response(body="ok"):
    return ("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)).encode()
