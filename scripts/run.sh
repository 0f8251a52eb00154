#!/usr/bin/env bash
# Installs what is missing, builds TarnViewer and starts it in demo mode with virtual sensors.
# Pass --real to use the sensors plugged into this machine instead of the virtual ones.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The pages are built first: the build embeds them into the program.
if [ ! -d frontend/node_modules ] || [ frontend/package-lock.json -nt frontend/node_modules ]; then
  (cd frontend && npm ci --no-audit --no-fund)
fi
(cd frontend && npm run build)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build

MODE=--demo
[ "${1:-}" = "--real" ] && MODE=""

if [ -x build/app/tarnviewer ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: starting TarnViewer under Xvfb (virtual screen :99; it runs, but nothing is"
    echo "shown on this machine — use a desktop session to see the window)."
    exec xvfb-run -n 99 -s "-screen 0 1280x800x24" dbus-run-session -- build/app/tarnviewer $MODE
  fi
  exec build/app/tarnviewer $MODE
elif [ -x build/tools/tarnctl/tarnctl ]; then
  exec build/tools/tarnctl/tarnctl $MODE watch
else
  echo "nothing to run yet" >&2
  exit 1
fi
