#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short while (20 s by default), failing on
# a crash. Usage: scripts/test-fuzz.sh [LOG_DIR]. Writes "passed N" / "failed N" to LOG_DIR/fuzz.counts.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
LOGS=${1:-$(mktemp -d)}
mkdir -p "$LOGS"
SECONDS_EACH=${FUZZ_SECONDS:-20}
BUILD="$ROOT/build-fuzz"
TARGETS=(fuzz_rx_packet fuzz_payload_reader fuzz_description fuzz_capabilities fuzz_config fuzz_bridge_call
  fuzz_catalogue)

if ! CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARN_BUILD_FUZZ=ON -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_APP=OFF -DTARN_BUILD_DEVSERVER=OFF \
  >"$LOGS/fuzz-configure.log" 2>&1; then
  cat "$LOGS/fuzz-configure.log"
  echo "failed ${#TARGETS[@]}" >>"$LOGS/fuzz.counts"
  exit 1
fi
if ! cmake --build "$BUILD" -j "${JOBS:-2}" --target "${TARGETS[@]}" >"$LOGS/fuzz-build.log" 2>&1; then
  tail -n 50 "$LOGS/fuzz-build.log"
  echo "failed ${#TARGETS[@]}" >>"$LOGS/fuzz.counts"
  exit 1
fi

# One target per core at a time: each still fuzzes for SECONDS_EACH on a core of its own.
PARALLEL=${JOBS:-$(nproc)}
fuzz_one() {  # fuzz_one TARGET: writes "ok" or "failed" to $LOGS/TARGET.verdict
  local t=$1 corpus="$BUILD/corpus/$1"
  mkdir -p "$corpus"
  # The checked-in seeds (fuzz/corpus/TARGET) start the corpus; what the runs add stays in the build.
  if [ -d "$ROOT/fuzz/corpus/$t" ]; then cp -n "$ROOT/fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null; fi
  # Crash inputs land in the log folder so they can be replayed: ./build-fuzz/fuzz/$t <file>
  if "$BUILD/fuzz/$t" "$corpus" -max_total_time="$SECONDS_EACH" -max_len=4096 -timeout=10 \
    -artifact_prefix="$LOGS/$t-" >"$LOGS/$t.log" 2>&1; then
    echo ok >"$LOGS/$t.verdict"
  else
    echo failed >"$LOGS/$t.verdict"
  fi
}

echo "fuzzing ${#TARGETS[@]} targets for ${SECONDS_EACH}s each, $PARALLEL at a time"
running=0
for t in "${TARGETS[@]}"; do
  rm -f "$LOGS/$t.verdict"
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$PARALLEL" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

passed=0
failed=0
for t in "${TARGETS[@]}"; do
  if [ "$(cat "$LOGS/$t.verdict" 2>/dev/null)" = ok ]; then
    passed=$((passed + 1))
    echo "  $t ok: $(grep -Eo '#[0-9]+[[:space:]]+DONE.*' "$LOGS/$t.log" | tail -n 1)"
  else
    failed=$((failed + 1))
    echo "  $t FAILED: see $LOGS/$t.log"
    tail -n 40 "$LOGS/$t.log"
  fi
done
echo "passed $passed" >>"$LOGS/fuzz.counts"
echo "failed $failed" >>"$LOGS/fuzz.counts"
[ "$failed" -eq 0 ]
