#!/usr/bin/env bash
# Runs the pages' unit tests (Vitest, jsdom) in frontend/.
#   bash scripts/test-frontend.sh [LOGDIR]
# Installs the locked packages first when node_modules is missing or older than package-lock.json.
# With LOGDIR, writes "passed N" / "failed N" into LOGDIR/frontend.counts and the output into
# LOGDIR/frontend.log.
set -uo pipefail
cd "$(dirname "$0")/../frontend" || exit 1

LOGDIR=${1:-}
[ -n "$LOGDIR" ] && mkdir -p "$LOGDIR"
LOG=${LOGDIR:+$LOGDIR/frontend.log}
LOG=${LOG:-$(mktemp)}

# node_modules is stale when the lock file is newer than npm's record of the last install.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "installing frontend packages (npm ci)"
  if ! npm ci --no-audit --no-fund; then
    echo "npm ci failed"
    [ -n "$LOGDIR" ] && printf 'passed 0\nfailed 1\n' >"$LOGDIR/frontend.counts"
    exit 1
  fi
fi

NO_COLOR=1 FORCE_COLOR=0 npx vitest run 2>&1 | tee "$LOG"
rc=${PIPESTATUS[0]}

# Vitest's summary: "Tests  2 failed | 221 passed (223)".
summary=$(grep -E '^[[:space:]]*Tests[[:space:]]' "$LOG" | tail -n 1)
passed=$(grep -oE '[0-9]+ passed' <<<"$summary" | grep -oE '[0-9]+' || true)
failed=$(grep -oE '[0-9]+ failed' <<<"$summary" | grep -oE '[0-9]+' || true)
passed=${passed:-0}
failed=${failed:-0}
# A run that failed without a summary (a crash, a broken import) still counts as a failure.
if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi

if [ -n "$LOGDIR" ]; then
  printf 'passed %d\nfailed %d\n' "$passed" "$failed" >"$LOGDIR/frontend.counts"
fi
echo "frontend: $passed passed, $failed failed"
exit "$rc"
