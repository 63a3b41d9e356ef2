#!/usr/bin/env bash
# Records data/demo.pcap: real clients and servers talking on loopback (DNS with CNAME chains,
# TLS 1.2 and 1.3, HTTP, FTP). The capture ships with the project; this script only remakes it.
# Needs root and Debian's dnsmasq-base, bind9-dnsutils, openssl, curl, python3-pyftpdlib, tshark.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/data/demo.pcap}
work=$(mktemp -d)
tshark -q -n -i lo -F pcap -w "$out" \
  -f 'udp port 53 or tcp port 53 or tcp port 443 or tcp port 80 or tcp port 21 or tcp portrange 60000-60009' \
  >/dev/null 2>&1 &
cap=$!
sleep 1.5

dnsmasq --no-daemon --port=53 --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts \
  --host-record=edge.cdn.example.test,192.0.2.10,2001:db8::10 \
  --cname=www.shop.example.test,edge.cdn.example.test \
  --host-record=api.corp.example.test,198.51.100.7 \
  --host-record=mail.example.org,203.0.113.25 --address=/missing.example.test/ \
  --local-ttl=300 --log-facility=- >"$work/dnsmasq.log" 2>&1 &
dns=$!
sleep 0.5
dig +short @127.0.0.1 www.shop.example.test A
dig +short @127.0.0.1 www.shop.example.test AAAA
dig +short @127.0.0.1 api.corp.example.test A
dig +short @127.0.0.1 mail.example.org A
dig +short +tcp @127.0.0.1 edge.cdn.example.test A
dig @127.0.0.1 missing.example.test A | grep -o 'status: [A-Z]*'
kill $dns

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/k.pem" -out "$work/c.pem" -days 1 \
  -subj /CN=www.shop.example.test 2>/dev/null
openssl s_server -accept 127.0.0.1:443 -key "$work/k.pem" -cert "$work/c.pem" -www -quiet &
tls=$!
sleep 0.5
for v in -tls1_2 -tls1_3; do
  echo | timeout 3 openssl s_client -connect 127.0.0.1:443 -servername www.shop.example.test $v \
    >/dev/null 2>&1
done
kill $tls

/usr/bin/python3 -m http.server 80 --bind 127.0.0.1 --directory "$work" >/dev/null 2>&1 &
http=$!
sleep 0.7
curl -s -o /dev/null -w 'http %{http_code}\n' -H 'Host: www.shop.example.test' http://127.0.0.1/
curl -s -o /dev/null -w 'http %{http_code}\n' -X POST -d x=1 http://127.0.0.1/form
kill $http

mkdir -p "$work/ftp"
echo "file body" >"$work/ftp/report.txt"
/usr/bin/python3 -c "
from pyftpdlib.authorizers import DummyAuthorizer; from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
a=DummyAuthorizer(); a.add_user('user','secret','$work/ftp',perm='elr')
FTPHandler.authorizer=a; FTPHandler.passive_ports=range(60000,60010)
FTPServer(('127.0.0.1',21),FTPHandler).serve_forever()" >/dev/null 2>&1 &
ftp=$!
sleep 0.8
curl -s ftp://user:secret@127.0.0.1/report.txt
curl -s --list-only ftp://user:secret@127.0.0.1/
kill $ftp

sleep 0.7
kill $cap
wait $cap 2>/dev/null
rm -rf "$work"
ls -la "$out"
