#!/usr/bin/env bash
# Installs every Debian package the build, the emulator and the test suite need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential g++ clang lld cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libmbedtls-dev libssl-dev libtinyxml2-dev libusb-1.0-0-dev libp11-kit-dev
  qt6-base-dev qt6-base-dev-tools libxcb1-dev
  xvfb openbox
  opensc util-linux procps python3 python3-pykcs11 python3-cryptography
  fonts-wqy-zenhei
  libclang-rt-14-dev
  libumockdev-dev umockdev p11-kit dpkg-dev
)

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi
