#!/usr/bin/env bash
# The desktop shell's web view against a hostile page (app/hostile/): under Xvfb and a private session
# bus, runs build/app/tarnviewer-hostile-check, which passes when everything the page tries (requests
# to an outside address, new windows, foreign frames posting to the bridge, navigation away) is refused.
# Usage: scripts/test-hostile-pages.sh [LOGDIR]   (writes "passed N" / "failed N" to LOGDIR/hostile-pages.counts)
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
LOGDIR=${1:-$(mktemp -d)}
mkdir -p "$LOGDIR"
BIN=${TARNVIEWER_HOSTILE_BIN:-$ROOT/build/app/tarnviewer-hostile-check}
if [ ! -x "$BIN" ]; then
  echo "hostile-pages: $BIN not built"
  echo "failed 1" >"$LOGDIR/hostile-pages.counts"
  exit 1
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export HOME=$WORK/home XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
export NO_AT_BRIDGE=1
timeout 180 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$BIN" >"$LOGDIR/hostile-pages.log" 2>&1
rc=$?
grep -E '^(PASS|FAIL) ' "$LOGDIR/hostile-pages.log"
passed=$(grep -c '^PASS ' "$LOGDIR/hostile-pages.log")
failed=$(grep -c '^FAIL ' "$LOGDIR/hostile-pages.log")
if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
  failed=1
  echo "hostile-pages: the check ended with status $rc; see $LOGDIR/hostile-pages.log"
  tail -n 30 "$LOGDIR/hostile-pages.log"
fi
printf 'passed %d\nfailed %d\n' "$passed" "$failed" >"$LOGDIR/hostile-pages.counts"
[ "$rc" -eq 0 ]
