#!/usr/bin/env bash
# Smoke test of the desktop app: the real binary under Xvfb and a private session bus, with its
# data in a temporary folder.
#   - a storage that cannot be opened ends the program with a non-zero status and no window;
#   - the app starts in demo mode, creates the data folder and the database, loads the pages,
#     answers a bridge call, sends sensor events, and renders something that is not blank
#     (screenshot kept in the log folder);
#   - a second launch hands over to the first and exits within a few seconds; the first one's main
#     window is shown;
#   - SIGTERM quits like "Quit" in the tray: the storage is closed cleanly and no web process stays;
#   - while tarnviewerd holds the database, the app refuses to start and names it.
# Usage: scripts/test-app-smoke.sh LOGDIR   (writes "passed N" / "failed N" to LOGDIR/app-smoke.counts)
# The binary is TARNVIEWER_BIN, or build/app/tarnviewer of the repository.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
LOGDIR=${1:-}
if [ -z "$LOGDIR" ]; then
  LOGDIR=$(mktemp -d)
  echo "logs in $LOGDIR"
fi
mkdir -p "$LOGDIR"
LOGDIR=$(cd "$LOGDIR" && pwd)
APP=${TARNVIEWER_BIN:-$ROOT/build/app/tarnviewer}

if [ "${1:-}" != "--inner" ] && [ "${2:-}" != "--inner" ]; then
  if [ ! -x "$APP" ]; then
    echo "app-smoke: $APP not built"
    echo "failed 1" >"$LOGDIR/app-smoke.counts"
    exit 1
  fi
  for tool in xvfb-run dbus-run-session import convert sqlite3 xwininfo; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "app-smoke: $tool missing (scripts/install-deps.sh installs it)"
      echo "failed 1" >"$LOGDIR/app-smoke.counts"
      exit 1
    fi
  done
  export TARNVIEWER_BIN=$APP
  # -a picks a free display; the session bus lives and dies with the test.
  timeout 600 xvfb-run -a -s "-screen 0 1280x800x24" \
    dbus-run-session -- bash "$0" "$LOGDIR" --inner
  exit $?
fi

# ---------------------------------------------------------------- inside Xvfb and the session bus
PASSED=0
FAILED=0
check() {  # check NAME COMMAND...: runs a check and counts it
  local name=$1
  shift
  if "$@"; then
    echo "PASS $name"
    PASSED=$((PASSED + 1))
  else
    echo "FAIL $name"
    FAILED=$((FAILED + 1))
  fi
}
finish() {
  printf 'passed %d\nfailed %d\n' "$PASSED" "$FAILED" >"$LOGDIR/app-smoke.counts"
  echo "app-smoke: $PASSED passed, $FAILED failed"
  [ "$FAILED" -eq 0 ]
  exit $?
}
wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.2 s until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# Everything the app and GTK write goes below WORK.
export HOME=$WORK/home XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
export TARNVIEWER_TEST_MODE=1
export NO_AT_BRIDGE=1  # no accessibility bus daemons in the test session
# Demo mode keeps its data in a file of its own; the user's file is never opened.
DB=$XDG_DATA_HOME/Norvik-TarnViewer/norvik-tarnviewer-demo.db
REAL_DB=$XDG_DATA_HOME/Norvik-TarnViewer/norvik-tarnviewer-1.db
TITLE="Norvik TarnViewer (demo)"
APPLOG=$LOGDIR/app-smoke-app.log

main_window_viewable() {  # any top-level window titled $TITLE that is mapped
  local id
  for id in $(xwininfo -root -tree | awk -v t="\"$TITLE\": (" 'index($0, t) {print $1}'); do
    xwininfo -id "$id" | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}

# 1. Storage that cannot be opened: the data folder's place is taken by a file.
bad_storage() {
  local dir=$WORK/baddata
  mkdir -p "$dir"
  : >"$dir/Norvik-TarnViewer"
  XDG_DATA_HOME=$dir timeout 60 "$TARNVIEWER_BIN" >"$LOGDIR/app-smoke-bad.log" 2>&1
  local rc=$?
  [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] && ! TITLE="Norvik TarnViewer" main_window_viewable
}
check "storage failure exits non-zero before any window" bad_storage

# 2. Start, with the virtual sensors of demo mode. A minimal tray host reads the tray's menu.
TRAY_OUT=$LOGDIR/app-smoke-tray.txt
/usr/bin/python3 "$ROOT/scripts/tray-menu.py" --timeout 120 >"$TRAY_OUT" 2>&1 &
TRAY_PID=$!
wait_for 10 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetNameOwner string:org.kde.StatusNotifierWatcher >/dev/null 2>&1
"$TARNVIEWER_BIN" --demo >"$APPLOG" 2>&1 &
PID=$!
check "app starts and loads its pages" wait_for 120 grep -q "page loaded: tarn://app/" "$APPLOG"
check "data folder and demo database created" test -f "$DB"
check "the user's database untouched in demo mode" test ! -e "$REAL_DB"
check "bridge answers a page call" wait_for 60 grep -q "bridge call AppVersion answered with a result" "$APPLOG"
check "main window shown" wait_for 30 main_window_viewable
if ! grep -q "stand-in back end" "$APPLOG"; then
  check "sensor events reach the pages" wait_for 60 grep -q "first event sensor-device-added sent" "$APPLOG"
fi

tray_menu_starts_with_show() {  # the menu's first entry brings the main window back
  grep -q '^item: ' "$TRAY_OUT" && [ "$(grep -v '^item: ' "$TRAY_OUT" | head -n 1)" = "Show TarnViewer" ]
}
check "tray menu begins with Show TarnViewer" wait_for 30 tray_menu_starts_with_show
kill "$TRAY_PID" 2>/dev/null
wait "$TRAY_PID" 2>/dev/null

main_window_id() {
  xwininfo -root -tree | awk -v t="\"$TITLE\": (" 'index($0, t) && / 1200x742/ {print $1; exit}'
}
not_blank() {  # the main window's own picture, not the root's (whose black border always differs)
  local id spread
  id=$(main_window_id)
  [ -n "$id" ] || return 1
  import -window "$id" "$LOGDIR/app-smoke-main.png" 2>/dev/null || return 1
  # A uniform picture (nothing painted yet) has no spread of values; text and widgets do.
  spread=$(convert "$LOGDIR/app-smoke-main.png" -colorspace gray -format '%[fx:standard_deviation*1000]' info: 2>/dev/null)
  [ "${spread%.*}" -gt 20 ] 2>/dev/null
}
check "window renders (screenshot not blank)" wait_for 60 not_blank
WEB_PIDS=$(pgrep -P "$PID" | tr '\n' ' ')

# 3. Second launch hands over and exits; the first instance keeps running with its window shown.
second_launch() {
  timeout 20 "$TARNVIEWER_BIN" >"$LOGDIR/app-smoke-second.log" 2>&1
  local rc=$?
  [ "$rc" -eq 0 ] && kill -0 "$PID" 2>/dev/null
}
check "second launch exits and hands over" second_launch
check "first instance's main window shown after second launch" wait_for 10 main_window_viewable

# 4. SIGTERM acts as "Quit".
kill -TERM "$PID"
exited() { ! kill -0 "$PID" 2>/dev/null; }
check "quit on SIGTERM" wait_for 30 exited
wait "$PID" 2>/dev/null
RC=$?
check "exit status 0 after quit" test "$RC" -eq 0
check "storage closed on quit" grep -q "storage closed" "$APPLOG"
db_clean() {
  [ ! -e "$DB-journal" ] && [ ! -e "$DB-wal" ] && [ "$(sqlite3 "$DB" 'PRAGMA integrity_check')" = ok ]
}
check "database left clean" db_clean
no_web_processes() {
  local p
  for p in $WEB_PIDS; do kill -0 "$p" 2>/dev/null && return 1; done
  return 0
}
check "web processes ended" wait_for 10 no_web_processes
check "no error lines in the app log" bash -c "! grep -E '^(ERROR|Error running application)' '$APPLOG'"

# 5. The headless recorder holds the database: the app refuses to start and names it.
DAEMON=${TARNVIEWERD_BIN:-$ROOT/build/daemon/tarnviewerd}
if [ -x "$DAEMON" ]; then
  DAEMONLOG=$LOGDIR/app-smoke-daemon.log
  "$DAEMON" --listen 127.0.0.1:0 >"$DAEMONLOG" 2>&1 &
  DPID=$!
  refused_while_recorder_runs() {
    wait_for 60 grep -q "listening on" "$DAEMONLOG" || return 1
    timeout 30 "$TARNVIEWER_BIN" >"$LOGDIR/app-smoke-locked.log" 2>&1
    local rc=$?
    [ "$rc" -eq 1 ] && grep -q "tarnviewerd (process $DPID) is already using $REAL_DB" "$LOGDIR/app-smoke-locked.log" &&
      ! main_window_viewable
  }
  check "app refuses to start while tarnviewerd holds the database" refused_while_recorder_runs
  kill -TERM "$DPID"
  wait "$DPID" 2>/dev/null
fi

finish
