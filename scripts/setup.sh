#!/usr/bin/env bash
# Installs everything zq6 needs to build, run and test on Debian 12.
# Idempotent: when every package is present it returns at once.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libx11-dev libvulkan-dev vulkan-validationlayers glslang-tools spirv-tools
  libimgui-dev libspdlog-dev libfmt-dev libxxhash-dev libtomlplusplus-dev
  xvfb xauth x11-utils xdotool unzip pngcheck util-linux
  fonts-bebas-neue fonts-roboto-unhinted fonts-dejavu-core
)
# Debian 12's own Mesa has no descriptor indexing in lavapipe; bookworm-backports has a Mesa that does.
MESA_MIN_MAJOR=24

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
mesa_ok=0
if v=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null); then
  major=${v%%.*}; major=${major##*:}
  [ "${major:-0}" -ge "$MESA_MIN_MAJOR" ] 2>/dev/null && mesa_ok=1
fi
if [ ${#missing[@]} -eq 0 ] && [ $mesa_ok -eq 1 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
backports=/etc/apt/sources.list.d/zq6-bookworm-backports.sources
if [ ! -f "$backports" ]; then
  # Take the mirror and keyring of the machine's own Debian entry, so no host name lives in this repository.
  uri="" keyring=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/{u=$2} /^Suites:/{ if ($0 ~ /bookworm( |$)/ && u != "" && u !~ /security/) {print u; exit} }' \
      /etc/apt/sources.list.d/debian.sources)
    keyring=$(awk '/^Signed-By:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 ~ / bookworm / && $0 !~ /security/ { for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit} }' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { echo "setup: cannot find the machine's Debian source entry" >&2; exit 1; }
  [ -n "$keyring" ] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  as_root tee "$backports" >/dev/null <<SRC
Types: deb
URIs: $uri
Suites: bookworm-backports
Components: main
Signed-By: $keyring
SRC
fi
as_root apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ $mesa_ok -eq 0 ]; then
  as_root apt-get install -y -qq --no-install-recommends -t bookworm-backports mesa-vulkan-drivers
fi
