#!/usr/bin/env bash
# Compile-only check of the Win32 USB topology provider with Debian's MinGW-w64 cross compiler
# (package g++-mingw-w64-x86-64). Nothing is linked or run; it catches code that would not build on
# Windows. The header-only libraries these files need (fmt, tl::expected, nlohmann::json) are taken from
# the host's include folder through a private include dir, so that no other host header can leak in.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "test-win32-compile: $cxx not found (install g++-mingw-w64-x86-64)" >&2
  exit 1
fi

inc="$(mktemp -d)"
trap 'rm -rf "$inc"' EXIT
for d in fmt tl nlohmann; do
  ln -s "/usr/include/$d" "$inc/$d"
done

for src in tarnportinfo/windows/win32_topology.cpp tarnportinfo/platform.cpp; do
  echo "compiling $src"
  "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -DFMT_HEADER_ONLY -I"$repo" -I"$inc" "$repo/$src"
done
echo "test-win32-compile: ok"
