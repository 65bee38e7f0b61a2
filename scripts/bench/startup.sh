#!/usr/bin/env bash
# Measures the time from process start to "orvalis is running." on an
# existing store, and the resident memory of the idle server afterwards.
#   scripts/bench/startup.sh [build-dir] [runs]
set -euo pipefail
BUILD_DIR="${1:-build}"
RUNS="${2:-5}"
EXE="$BUILD_DIR/bin/orvalis"
WORK="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; rm -rf -- "$WORK"' EXIT
export RPC_SOCKET_PATH="$WORK/rpc.sock"
PID=""

# Sets PID and MS (kept out of a subshell so PID stays visible).
run_once() {
  local start end
  start=$(date +%s%N)
  "$EXE" run -D "$WORK/data" >"$WORK/out.log" 2>&1 &
  PID=$!
  until grep -q 'orvalis is running.' "$WORK/out.log" 2>/dev/null; do
    if ! kill -0 "$PID" 2>/dev/null; then echo "server exited early" >&2; cat "$WORK/out.log" >&2; exit 1; fi
    sleep 0.002
  done
  end=$(date +%s%N)
  MS=$(((end - start) / 1000000))
}

# The first start creates the store; the measured ones find it.
run_once
kill -TERM "$PID"; wait "$PID" || true
total=0
for i in $(seq "$RUNS"); do
  run_once
  ms=$MS
  sleep 1
  rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$PID/status")
  echo "run $i: ${ms} ms to running, ${rss_kb} kB resident when idle"
  total=$((total + ms))
  kill -TERM "$PID"; wait "$PID" || true
done
echo "mean: $((total / RUNS)) ms"
