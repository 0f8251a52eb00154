#!/usr/bin/env bash
# The short reliability scenarios of the test command: the recorder killed at random moments while
# recording (8 kills; scripts/kill-while-recording.py --kills 50 is the full run of docs/reliability.md).
# Usage: scripts/test-reliability.sh [LOGDIR]   (writes "passed N" / "failed N" to LOGDIR/reliability.counts)
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
LOGDIR=${1:-$(mktemp -d)}
mkdir -p "$LOGDIR"
BIN=${TARN_RELIABILITY_BIN:-$ROOT/build/bench/tarn-reliability}
if [ ! -x "$BIN" ]; then
  echo "reliability: $BIN not built"
  echo "failed 1" >"$LOGDIR/reliability.counts"
  exit 1
fi
if python3 "$ROOT/scripts/kill-while-recording.py" --kills "${KILLS:-8}" --bin "$BIN" >"$LOGDIR/kill-while-recording.log" 2>&1; then
  tail -n 1 "$LOGDIR/kill-while-recording.log"
  printf 'passed 1\nfailed 0\n' >"$LOGDIR/reliability.counts"
else
  tail -n 30 "$LOGDIR/kill-while-recording.log"
  printf 'passed 0\nfailed 1\n' >"$LOGDIR/reliability.counts"
  exit 1
fi
