#!/usr/bin/env bash
# Seed corpora for the dissector fuzz targets (fuzz_proto_*), from the shared captures: one seed
# per TCP or UDP stream, its payloads in order, in the targets' segment framing (2-byte header:
# bit 15 server to client, bits 0-13 length; then the bytes). A stream seeds the target of every
# protocol tshark sees in it; every stream seeds fuzz_proto_detect.
#
#   tests/fuzz/seeds.sh OUTDIR [CAPTURE_DIR]
#
# Writes OUTDIR/fuzz_proto_<name>/<sha1>. Needs tshark and python3.
set -euo pipefail

out=${1:?usage: seeds.sh OUTDIR [CAPTURE_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
pcaps=${2:-$here/../../../shared/pcaps}
[ -d "$pcaps" ] || { echo "seeds.sh: no captures in $pcaps" >&2; exit 1; }
command -v tshark >/dev/null || { echo "seeds.sh: tshark not installed" >&2; exit 1; }

find "$pcaps" -name '*.pcap' -o -name '*.pcapng' | sort | while read -r f; do
  tshark -n -r "$f" -Y 'tcp.len > 0 or udp' -T fields -E separator=/t \
    -e frame.protocols -e tcp.stream -e udp.stream -e ip.src -e ipv6.src \
    -e tcp.srcport -e udp.srcport -e tcp.payload -e udp.payload 2>/dev/null |
    sed "s|^|$(basename "$f")\t|"
done | python3 -c '
import hashlib, os, sys
out = sys.argv[1]
targets = {"dns": "dns", "tls": "tls", "http": "http", "ftp": "ftp", "smb": "nbss", "snmp": "snmp"}
streams = {}
for line in sys.stdin:
    cols = line.rstrip("\n").split("\t")
    if len(cols) < 10:
        continue
    name, protos, ts, us, src4, src6, tp, up, tpay, upay = cols[:10]
    key = (name, "t" + ts if ts else "u" + us)
    payload = bytes.fromhex((tpay or upay).replace(":", ""))
    sender = (src4 or src6, tp or up)
    s = streams.setdefault(key, {"client": sender, "protos": set(), "segs": []})
    s["protos"].update(protos.split(":"))
    if payload:
        s["segs"].append((sender != s["client"], payload[:0x3FFF]))
written = 0
for key, s in streams.items():
    data = b"".join(((0x8000 if d else 0) | len(p)).to_bytes(2, "big") + p for d, p in s["segs"][:64])
    if not data:
        continue
    names = ["detect"] + [t for t, p in targets.items() if p in s["protos"]]
    for t in names:
        d = os.path.join(out, "fuzz_proto_" + t)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, hashlib.sha1(data).hexdigest()), "wb") as fh:
            fh.write(data)
        written += 1
print("seeds.sh: %d seeds from %d streams" % (written, len(streams)))
' "$out"
