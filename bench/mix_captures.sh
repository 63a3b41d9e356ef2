#!/usr/bin/env bash
# The captures of the shared mix, one path a line, in name order: every Ethernet capture below
# PCAPS smaller than MAX_BYTES; pcapng files are converted to pcap into WORKDIR (conv*.pcap,
# which the caller removes). The count of captures of other link types left out goes to
# standard error as "skipped N".
#
#   bench/mix_captures.sh PCAPS MAX_BYTES WORKDIR
set -euo pipefail
pcaps=$1 max=$2 work=$3
skipped=0 n=0
while IFS=$'\t' read -r f type encap; do
  if [ "$encap" != ether ]; then
    skipped=$((skipped + 1))
    continue
  fi
  if [ "$type" != pcap ]; then
    n=$((n + 1))
    editcap -F pcap "$f" "$work/conv$n.pcap"
    f=$work/conv$n.pcap
  fi
  echo "$f"
done < <(find "$pcaps" -type f \( -name '*.pcap' -o -name '*.pcapng' \) -size -"${max}"c \
           -print0 | sort -z | xargs -0 capinfos -T -r -t -E)
echo "skipped $skipped" >&2
