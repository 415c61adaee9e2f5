#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing;
# with "virtual-display" also what the run command uses on a virtual display
# (a window manager, a VNC server, xdotool for keys and clicks).
# Real package names only: a virtual one (provided by another) never shows as
# installed, so it would send every run to apt-get.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git ccache
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-qpa-plugins
  # Qt's CMake files look for it on every configure (the keyboard support of
  # its platform plugins); the program does not use it.
  libxkbcommon-dev
  libgtest-dev libgmock-dev libbenchmark-dev libebur128-dev libarchive-dev libcurl4-openssl-dev
  xvfb xauth python3 python3-openpyxl unzip pngcheck
  espeak-ng fonts-roboto-unhinted fonts-dejavu-core fonts-noto-color-emoji
)
for group in "$@"; do
  case "$group" in
    virtual-display) packages+=(openbox x11vnc xdotool) ;;
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
