#!/usr/bin/env bash
# End-to-end tests of the pages: headless chromium (Debian's, driven by playwright-core) against the
# dev server with virtual sensors.
#   bash scripts/test-e2e.sh LOGDIR
# Expects the tree built by scripts/test.sh: the dev server at build/devserver/tarnviewer-devserver
# (TARN_DEVSERVER overrides it) with frontend/dist embedded. Writes "passed N" / "failed N" into
# LOGDIR/e2e.counts; screenshots, the dev servers' logs and the TAP report go into LOGDIR/e2e/.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
ROOT=$(pwd)

LOGDIR=${1:-$(mktemp -d)}
mkdir -p "$LOGDIR/e2e"
LOGDIR=$(cd "$LOGDIR" && pwd)
COUNTS="$LOGDIR/e2e.counts"

fail_setup() {
  echo "e2e: $1"
  printf 'passed 0\nfailed 1\n' >"$COUNTS"
  exit 1
}

export TARN_DEVSERVER=${TARN_DEVSERVER:-$ROOT/build/devserver/tarnviewer-devserver}
export TARN_E2E_LOGS="$LOGDIR/e2e"
[ -x "$TARN_DEVSERVER" ] || fail_setup "dev server not built: $TARN_DEVSERVER"
[ -f frontend/dist/index.html ] || fail_setup "frontend/dist is missing (npm run build in frontend/)"
[ -x "${CHROMIUM_PATH:-/usr/bin/chromium}" ] || fail_setup "chromium not found (apt-get install chromium)"

cd frontend || exit 1
if [ ! -d node_modules/playwright-core ]; then
  echo "installing frontend packages (npm ci)"
  npm ci --no-audit --no-fund || fail_setup "npm ci failed"
fi

TAP="$LOGDIR/e2e/e2e.tap"
# The files run two at a time (each starts its own dev servers and browser); a step that hangs fails
# after 3 minutes, and the whole run is ended after 15 (timeout signals the whole process group, dev
# servers and browsers included).
timeout -k 15 900 node --test --test-concurrency=2 --test-timeout=180000 \
  --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$TAP" \
  e2e/dashboard.e2e.mjs e2e/records.e2e.mjs \
  e2e/dashboard-persistence.e2e.mjs e2e/axes.e2e.mjs \
  e2e/notes.e2e.mjs
rc=$?

count() { awk -v k="# $1" '$0 ~ "^"k" [0-9]+$" {n=$3} END {print n+0}' "$TAP" 2>/dev/null || echo 0; }
passed=$(count pass)
failed=$(( $(count fail) + $(count cancelled) ))
# A run that failed without a report of failed tests (a crash, a time-out) still counts as a failure.
if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi

printf 'passed %d\nfailed %d\n' "$passed" "$failed" >"$COUNTS"
echo "e2e: $passed passed, $failed failed (screenshots and logs in $LOGDIR/e2e)"
exit "$rc"
