#!/usr/bin/env python3
"""Prints the firewall stand-in's journal (OXILFW_JOURNAL) readably.

  fwjournal.py JOURNAL [--summary TAPLET_SUMMARY] [--conn ID] [--op OP ...] [--no-send]

With the packet-filter summary, connection ids are shown with their endpoints. Lines that are
not JSON objects are reported and skipped.
"""
import argparse
import json
import os
import sys

KEY_NAMES = {0: "app", 1: "tls_version", 2: "tls_cipher", 3: "smb_version", 4: "http_method",
             5: "url", 6: "ftp_command", 7: "domain_name", 17: "dns"}


def load_connections(path):
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        summary = json.load(f)
    return {c["conn"]: c for c in summary.get("connections", [])}


def conn_text(conn_id, connections):
    c = connections.get(conn_id)
    if c is None:
        return "conn %d" % conn_id
    return "conn %d (%s %s -> %s)" % (conn_id, c.get("proto", "?"), c.get("client", "?"),
                                      c.get("server", "?"))


def attrs_text(attrs):
    parts = []
    apps = [a["int"] for a in attrs if a.get("key") == 0 and "int" in a]
    if apps:
        parts.append("app=[%s]" % ",".join(str(a) for a in apps))
    for a in attrs:
        key = a.get("key")
        if key == 0 and "int" in a:
            continue
        name = KEY_NAMES.get(key, "key%s" % key)
        if "int" in a:
            parts.append("%s=%d" % (name, a["int"]))
        elif "str" in a:
            parts.append("%s=%s" % (name, json.dumps(a["str"])))
        elif "dns" in a:
            d = a["dns"]
            parts.append("dns(%s rrtype=%s rcode=%s txn=%s)" % (d.get("domain"), d.get("rrtype"),
                                                              d.get("rcode"), d.get("txn")))
    return " ".join(parts)


def describe(entry, connections):
    op = entry.get("op", "?")
    filt = entry.get("filter", "")
    head = "#%-6s %-10s %-20s" % (entry.get("seq", "?"), op, filt or "-")
    if op == "conn_attr":
        body = "%s  %s" % (conn_text(entry["conn"], connections), attrs_text(entry.get("attrs", [])))
    elif op == "send":
        body = "%s  packet %s action %s type %s kind %s len %s" % (
            conn_text(entry["conn"], connections), entry.get("packet"), entry.get("action"),
            entry.get("type"), entry.get("kind"), entry.get("len"))
    elif op == "domain_ip":
        addrs = ", ".join("%s (ttl %s)" % (a["ip"], a["ttl"]) for a in entry.get("addrs", []))
        body = "%s -> %s" % (entry.get("domain"), addrs or "(empty)")
    elif op == "domain_ids":
        body = "%s -> [%s] generation %s ttl %s" % (entry.get("domain"), ", ".join(entry.get("ids", [])),
                                                     entry.get("generation"), entry.get("ttl"))
    elif op == "reval_done":
        body = "revalidation done for %s" % conn_text(entry["conn"], connections)
    else:
        rest = {k: v for k, v in entry.items() if k not in ("seq", "op", "filter")}
        body = " ".join("%s=%s" % (k, json.dumps(v)) for k, v in rest.items())
    return head + " " + body


def run(lines, connections, args, out):
    bad = 0
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line:
            continue
        try:
            entry = json.loads(line)
            if not isinstance(entry, dict):
                raise ValueError("not an object")
        except ValueError as e:
            print("line %d: not a journal entry (%s)" % (number, e), file=sys.stderr)
            bad += 1
            continue
        if args.op and entry.get("op") not in args.op:
            continue
        if args.no_send and entry.get("op") == "send":
            continue
        if args.conn is not None and entry.get("conn") != args.conn:
            continue
        print(describe(entry, connections), file=out)
    return bad


def self_test():
    import io
    lines = [
        '{"seq":1,"op":"init","filter":"","device":"/dev/kiv-oxil","client":2}',
        '{"seq":2,"op":"conn_attr","filter":"f","conn":7,"attrs":[{"key":0,"int":67},{"key":0,"int":199},'
        '{"key":1,"int":771},{"key":4,"str":"GET"},{"key":17,"dns":{"domain":"a.b","rrtype":1,"rcode":0,"txn":5}}]}',
        '{"seq":3,"op":"send","filter":"f","conn":7,"packet":"0x100000001","action":0,"type":1,"kind":5,"len":60}',
        '{"seq":4,"op":"domain_ip","filter":"f","domain":"a.b","addrs":[{"ip":"192.0.2.1","ttl":300}]}',
        'garbage',
    ]
    conns = {7: {"conn": 7, "proto": "tcp", "client": "10.0.0.1:1", "server": "10.0.0.2:80"}}
    args = argparse.Namespace(op=None, no_send=False, conn=None)
    out = io.StringIO()
    old = sys.stderr
    sys.stderr = io.StringIO()
    try:
        bad = run(lines, conns, args, out)
    finally:
        sys.stderr = old
    text = out.getvalue()
    assert bad == 1, bad
    assert "conn 7 (tcp 10.0.0.1:1 -> 10.0.0.2:80)  app=[67,199] tls_version=771 http_method=\"GET\" dns(a.b rrtype=1 rcode=0 txn=5)" in text, text
    assert "a.b -> 192.0.2.1 (ttl 300)" in text, text
    assert "packet 0x100000001 action 0 type 1 kind 5 len 60" in text, text
    args.no_send = True
    out = io.StringIO()
    run(lines[:4], conns, args, out)
    assert "packet" not in out.getvalue()
    print("fwjournal self-test passed")
    return 0


def main():
    parser = argparse.ArgumentParser(description="Print the firewall journal readably.")
    parser.add_argument("journal", nargs="?", help="journal file ('-' or none: standard input)")
    parser.add_argument("--summary", help="packet-filter summary file, to show endpoints")
    parser.add_argument("--conn", type=int, help="only this connection id")
    parser.add_argument("--op", action="append", help="only these ops (repeatable)")
    parser.add_argument("--no-send", action="store_true", help="hide packets sent back")
    parser.add_argument("--self-test", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    try:
        connections = load_connections(args.summary)
        if args.journal in (None, "-"):
            bad = run(sys.stdin, connections, args, sys.stdout)
        else:
            with open(args.journal, encoding="utf-8", errors="replace") as f:
                bad = run(f, connections, args, sys.stdout)
    except BrokenPipeError:
        # The reader went away (e.g. head): not an error.
        sys.stdout = open(os.devnull, "w")
        return 0
    except (OSError, ValueError) as e:
        print("fwjournal: %s" % e, file=sys.stderr)
        return 2
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
