#!/usr/bin/env bash
# Builds the program and starts it on the simulated Windows host (the host
# root in $SONVARI_HOST_ROOT, or ~/.local/state/sonvari-host).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ -x build/bin/sonvari ]; then
  # Without a display the program still runs, on Qt's offscreen platform.
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
  exec build/bin/sonvari "$@"
fi
build/bin/sonvari-host --help
exec build/bin/sonvari-host root
