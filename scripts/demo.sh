#!/usr/bin/env bash
# The daemon's main job on a bundled capture with the simulated platform: sets up, builds, runs
# kiv-lumo on the capture and prints what it programmed into the firewall stand-in.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh" >/dev/null
bash "$here/scripts/build.sh" normal >/dev/null
build="$here/build/normal"
if [ ! -x "$build/app/kiv-lumo" ]; then
  echo "The daemon is not built yet in this version; the logging layer is:"
  (cd "$build" && ctest -L unit --output-on-failure | tail -n 3)
  exit 0
fi
exec python3 "$here/scripts/demo.py" "$build"
