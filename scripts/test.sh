#!/usr/bin/env bash
# Installs what is missing and runs every test of the project:
#   1. the pages' build and unit tests (when frontend/ exists),
#   2. the C++ unit and integration tests in a normal build,
#   3. the same under AddressSanitizer + UndefinedBehaviorSanitizer,
#   4. the threaded tests under ThreadSanitizer,
#   5. short smoke runs of the fuzz targets (clang libFuzzer),
#   6. end-to-end page tests against the dev server and the desktop app smoke test under Xvfb.
# Ends with one summary line "tests: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export TARN_ROOT="$ROOT"

bash scripts/install-deps.sh || { echo "dependency installation failed"; exit 1; }
DEPS_SECONDS=$SECONDS

JOBS=${JOBS:-$(nproc)}
# Read by the ThreadSanitizer runtime of the TSan build only.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
PASSED=0
FAILED=0
FAILED_STAGES=()
STAGE_TIMES=("dependencies: $DEPS_SECONDS s")

# Adds the counts of a ctest log ("X% tests passed, N tests failed out of M") to the totals.
count_ctest() {
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -n "$line" ]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    PASSED=$((PASSED + total - failed))
    FAILED=$((FAILED + failed))
  fi
}

stage() {  # stage NAME COMMAND...: runs a stage, records a failure without stopping the others
  local name=$1
  shift
  echo
  echo "===== $name ====="
  local start=$SECONDS
  if ! "$@"; then
    FAILED_STAGES+=("$name")
  fi
  STAGE_TIMES+=("$name: $((SECONDS - start)) s")
}

build_cpp() {  # build_cpp DIR EXTRA_CMAKE_ARGS...
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >/dev/null &&
    cmake --build "$ROOT/$dir" -j "$JOBS"
}

run_ctest() {  # run_ctest DIR LOG [ctest args]
  local dir=$1 log=$2
  shift 2
  ctest --test-dir "$ROOT/$dir" --output-on-failure -j "$JOBS" "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  count_ctest "$log"
  return "$rc"
}

LOGS=$(mktemp -d)

if [ -f frontend/package.json ]; then
  stage "frontend build" bash -c "cd frontend && npm ci --no-audit --no-fund && npm run build"
fi

stage "build" build_cpp build -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "tests" run_ctest build "$LOGS/plain.log"

# The sanitizer builds compile each target's sources as one unit (the plain build above still compiles
# every file on its own, so a missing include cannot hide): the shared headers are parsed once per
# target instead of once per file, a large part of an unoptimised build's time.
stage "build (ASan+UBSan)" build_cpp build-asan -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=address \
  -DTARN_BUILD_APP=OFF -DCMAKE_UNITY_BUILD=ON
stage "tests (ASan+UBSan)" run_ctest build-asan "$LOGS/asan.log"

# Only the tests labelled "threaded" run under ThreadSanitizer, so only those are built.
build_tsan() {
  cmake -S "$ROOT" -B "$ROOT/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=thread \
    -DTARN_BUILD_APP=OFF -DTARN_BUILD_DEVSERVER=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null || return 1
  local targets
  targets=$(ctest --test-dir "$ROOT/build-tsan" -N -L threaded | sed -nE 's/^ *Test +#[0-9]+: +([^ ]+).*/\1/p')
  [ -n "$targets" ] || return 0
  # shellcheck disable=SC2086
  cmake --build "$ROOT/build-tsan" -j "$JOBS" --target $targets
}
stage "build (TSan)" build_tsan
stage "tests (TSan)" run_ctest build-tsan "$LOGS/tsan.log" -L threaded

for extra in scripts/test-win32-compile.sh scripts/test-fuzz.sh scripts/test-frontend.sh scripts/test-e2e.sh scripts/test-app-smoke.sh \
  scripts/test-hostile-pages.sh scripts/test-reliability.sh; do
  if [ -f "$extra" ]; then
    stage "$(basename "$extra" .sh)" bash "$extra" "$LOGS"
  fi
done

# Stage scripts may leave "passed N" / "failed N" lines in $LOGS/*.counts.
for f in "$LOGS"/*.counts; do
  [ -f "$f" ] || continue
  p=$(awk '/^passed /{s+=$2} END{print s+0}' "$f")
  q=$(awk '/^failed /{s+=$2} END{print s+0}' "$f")
  PASSED=$((PASSED + p))
  FAILED=$((FAILED + q))
done

echo
echo "time by stage (CI must stay well within its limit):"
printf '  %s\n' "${STAGE_TIMES[@]}"
if [ "${#FAILED_STAGES[@]}" -gt 0 ]; then
  echo "failed stages: ${FAILED_STAGES[*]}"
  [ "$FAILED" -gt 0 ] || FAILED=${#FAILED_STAGES[@]}
fi
echo "tests: $PASSED passed, $FAILED failed"
[ "${#FAILED_STAGES[@]}" -eq 0 ]
