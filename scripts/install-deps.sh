#!/usr/bin/env bash
# Installs every Debian package TarnViewer needs to build, run and test.
# Idempotent and non-interactive; run as root (or through sudo) on Debian 12.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config g++ clang clang-14 libclang-rt-14-dev clang-format
  libexpected-dev libfmt-dev nlohmann-json3-dev libre2-dev libsqlite3-dev sqlite3 tzdata
  libhidapi-dev libgtest-dev libgmock-dev googletest libbenchmark-dev g++-mingw-w64-x86-64
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libcpp-httplib-dev libssl-dev libcurl4-openssl-dev
  xvfb xauth dbus dbus-x11 x11-apps x11-utils imagemagick python3-gi python3-dbus
  nodejs npm chromium
  mosquitto libmosquitto-dev openssl
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node/npm may come from elsewhere than Debian; accept what is on PATH.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  filtered+=("$p")
done

if [ "${#filtered[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${filtered[@]}"
fi
