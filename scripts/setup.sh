#!/usr/bin/env bash
# Installs what the project needs on Debian 12 and builds the Open vSwitch library into a prefix
# of its own. Idempotent: whatever is already there is skipped.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
OVS_PREFIX=${OVS_PREFIX:-/opt/kiv-lumo-deps/ovs}

packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-regex-dev libboost-thread-dev libboost-system-dev
  libprotobuf-dev protobuf-compiler
  libpcap-dev nlohmann-json3-dev
  openvswitch-source openvswitch-common
  tshark
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libre2-dev libhyperscan-dev libndpi-bin
  python3 iproute2 util-linux
  linux-perf
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture; answer for it.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -f "$OVS_PREFIX/lib/libopenvswitch.a" ]; then
  echo "setup: building the Open vSwitch library into $OVS_PREFIX"
  tarball=$(ls /usr/src/openvswitch/openvswitch*.tar.* /usr/src/openvswitch*.tar.* 2>/dev/null | head -n 1 || true)
  [ -n "$tarball" ] || { echo "setup: openvswitch-source tarball not found" >&2; exit 1; }
  work=$(mktemp -d)
  tar -xf "$tarball" -C "$work"
  src=$(find "$work" -maxdepth 1 -mindepth 1 -type d | head -n 1)
  (
    cd "$src"
    [ -x configure ] || ./boot.sh >/dev/null
    ./configure --disable-ssl --disable-libcapng --disable-afxdp --without-dpdk --with-pic \
      >/dev/null
    # Generated headers (odp-netlink.h, the IDL headers) must exist before the library builds.
    printf 'kiv-print-built:\n\t@echo $(BUILT_SOURCES)\n' > kiv-print.mk
    built=$(make -s -f Makefile -f kiv-print.mk kiv-print-built)
    # shellcheck disable=SC2086
    make -s -j"$(nproc)" $built >/dev/null
    make -s -j"$(nproc)" lib/libopenvswitch.la >/dev/null 2>&1
    mkdir -p "$OVS_PREFIX/lib" "$OVS_PREFIX/include/ovs-lib" "$OVS_PREFIX/include/openvswitch"
    cp lib/*.h "$OVS_PREFIX/include/ovs-lib/"
    cp include/*.h "$OVS_PREFIX/include/ovs-lib/"
    cp include/openvswitch/*.h "$OVS_PREFIX/include/openvswitch/"
    cp config.h "$OVS_PREFIX/include/ovs-lib/ovs-config.h"
    # The library last: its presence marks a finished install.
    cp lib/.libs/libopenvswitch.a "$OVS_PREFIX/lib/"
  )
  rm -rf "$work"
fi
echo "setup: done"
