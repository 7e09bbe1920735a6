#!/usr/bin/env bash
# Installs, with apt-get, every Debian package that building and testing
# korvane22 needs and that is missing. Does nothing when all are present.
set -euo pipefail
packages=(
  cmake ninja-build g++ make pkg-config python3
  libgtest-dev libgmock-dev
  libjsmn-dev
  clang libclang-rt-14-dev clang-format
  locales
  libavahi-compat-libdnssd-dev libavahi-client-dev avahi-daemon dbus iproute2
  rapidjson-dev
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# A locale with a decimal comma, so the tests can show that number text never
# follows the application's locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  echo "setup: generating the de_DE.UTF-8 locale"
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
