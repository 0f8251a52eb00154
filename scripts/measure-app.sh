#!/usr/bin/env bash
# Measures the desktop app in demo mode under Xvfb and a private session bus, once per WebKit
# hardware-acceleration policy:
#   - start: exec to the first finished page load and to the first answered bridge call
#     (TARNVIEWER_TEST_MODE=1 logs both; the log is polled every 20 ms); the app's own start
#     milestones ("start: ... at N ms" in its log, from main()) are printed below the table;
#   - memory: PSS of the whole process tree (the app and WebKit's processes) from smaps_rollup,
#     after the dashboard has settled;
#   - idle CPU: utime+stime of all processes of the tree over IDLE_SECONDS, in % of one core, in
#     total and by process name (PSS by process as well).
# Usage: scripts/measure-app.sh [LOGDIR]
#   TARNVIEWER_BIN   the binary (default build/app/tarnviewer)
#   SENSORS          virtual sensors (default 16, via TARNVIEWER_DEMO_SENSORS)
#   POLICIES         policies to compare (default "default always never ondemand"; "default" leaves
#                    the app's own choice, the others set TARNVIEWER_HW_ACCEL)
#   SETTLE_SECONDS   wait after the first bridge call before measuring (default 10)
#   IDLE_SECONDS     length of the CPU window (default 60)
#   DASHBOARD        a dashboard document to start with instead of the demo's ready-made one
#                    (for example '{"version":1,"widgets":[]}' in a file: no widgets)
# Prints one table row per policy; the app logs stay in LOGDIR.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "${2:-}" != "--inner" ]; then
  LOGDIR=${1:-$(mktemp -d)}
  mkdir -p "$LOGDIR"
  LOGDIR=$(cd "$LOGDIR" && pwd)
  APP=${TARNVIEWER_BIN:-$ROOT/build/app/tarnviewer}
  if [ ! -x "$APP" ]; then
    echo "measure-app: $APP not built" >&2
    exit 1
  fi
  for tool in xvfb-run dbus-run-session; do
    command -v "$tool" >/dev/null 2>&1 || { echo "measure-app: $tool missing" >&2; exit 1; }
  done
  export TARNVIEWER_BIN=$APP
  echo "logs in $LOGDIR"
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" "$LOGDIR" --inner
fi

# ---------------------------------------------------------------- inside Xvfb and the session bus
LOGDIR=$1
SENSORS=${SENSORS:-16}
POLICIES=${POLICIES:-default always never ondemand}
SETTLE_SECONDS=${SETTLE_SECONDS:-10}
IDLE_SECONDS=${IDLE_SECONDS:-60}
TICKS=$(getconf CLK_TCK)

now_ms() { date +%s%3N; }

tree_pids() {  # tree_pids PID: the process and all its descendants
  local p=$1 c
  echo "$p"
  for c in $(pgrep -P "$p"); do tree_pids "$c"; done
}

tree_pss_kb() {  # sum of PSS over the tree
  local total=0 p kb
  for p in $(tree_pids "$1"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

tree_ticks() {  # sum of utime+stime over the tree (fields 14 and 15, after the command's parentheses)
  local total=0 p t
  for p in $(tree_pids "$1"); do
    t=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}')
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

wait_log() {  # wait_log FILE PATTERN SECONDS: polls every 20 ms; prints ms since START or "timeout"
  local deadline=$(($(now_ms) + $3 * 1000))
  until grep -q "$2" "$1"; do
    if [ "$(now_ms)" -ge "$deadline" ]; then
      echo timeout
      return 1
    fi
    sleep 0.02
  done
  echo $(($(now_ms) - START))
}

proc_pss() {  # "name MB; " per process of the tree
  local p
  for p in $(tree_pids "$1"); do
    printf '%s %s; ' "$(sed 's/^[0-9]* (\([^)]*\)) .*/\1/' "/proc/$p/stat" 2>/dev/null)" \
      "$(awk '/^Pss:/ {printf "%.0f", $2 / 1024}' "/proc/$p/smaps_rollup" 2>/dev/null)"
  done
}

proc_ticks() {  # "name ticks" per process of the tree
  local p
  for p in $(tree_pids "$1"); do
    sed 's/^[0-9]* (\([^)]*\)) /\1 /' "/proc/$p/stat" 2>/dev/null | awk '{print $1, $13 + $14}'
  done
}

MILESTONES=""
printf '| policy | first page loaded (ms) | first bridge call (ms) | processes | PSS (MB) | idle CPU over %d s (%% of one core) | CPU by process | PSS by process (MB) |\n' "$IDLE_SECONDS"
printf '|---|---|---|---|---|---|---|---|\n'
for policy in $POLICIES; do
  WORK=$(mktemp -d)
  export HOME=$WORK/home XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  if [ -n "${DASHBOARD:-}" ]; then
    mkdir -p "$XDG_DATA_HOME/Norvik-TarnViewer"
    cp "$DASHBOARD" "$XDG_DATA_HOME/Norvik-TarnViewer/dashboard-demo.json"
  fi
  LOG=$LOGDIR/measure-$policy.log
  : >"$LOG"
  if [ "$policy" = default ]; then unset TARNVIEWER_HW_ACCEL; else export TARNVIEWER_HW_ACCEL=$policy; fi
  START=$(now_ms)
  TARNVIEWER_TEST_MODE=1 NO_AT_BRIDGE=1 TARNVIEWER_DEMO_SENSORS=$SENSORS "$TARNVIEWER_BIN" --demo >"$LOG" 2>&1 &
  PID=$!
  LOADED=$(wait_log "$LOG" "page loaded: tarn://app/" 120)
  BRIDGE=$(wait_log "$LOG" "bridge call .* answered" 60)
  sleep "$SETTLE_SECONDS"
  NPROC=$(tree_pids "$PID" | wc -l)
  PSS=$(tree_pss_kb "$PID")
  PSSBYPROC=$(proc_pss "$PID")
  T0=$(tree_ticks "$PID")
  P0=$(proc_ticks "$PID")
  sleep "$IDLE_SECONDS"
  T1=$(tree_ticks "$PID")
  P1=$(proc_ticks "$PID")
  BYPROC=$(awk -v hz="$TICKS" -v s="$IDLE_SECONDS" 'NR == FNR {t0[$1] += $2; next} {t1[$1] += $2}
    END {for (n in t1) printf "%s %.1f; ", n, 100 * (t1[n] - t0[n]) / hz / s}' \
    <(echo "$P0") <(echo "$P1"))
  CPU=$(awk -v d=$((T1 - T0)) -v hz="$TICKS" -v s="$IDLE_SECONDS" 'BEGIN {printf "%.1f", 100 * d / hz / s}')
  printf '| %s | %s | %s | %d | %.0f | %s | %s | %s |\n' "$policy" "$LOADED" "$BRIDGE" "$NPROC" \
    "$(awk -v k="$PSS" 'BEGIN {print k / 1024}')" "$CPU" "$BYPROC" "$PSSBYPROC"
  kill -TERM "$PID" 2>/dev/null
  wait "$PID" 2>/dev/null
  rm -rf "$WORK"
  MILESTONES="$MILESTONES$policy: $(sed -n 's/^.*start: //p' "$LOG" | paste -sd ';' -)
"
done
printf '\nstart milestones (ms since main()):\n%s' "$MILESTONES"
