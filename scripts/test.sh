#!/usr/bin/env bash
# Installs what the build and tests need, builds, starts the test services
# (scripts/services/*.sh, loopback only) and runs every test with CTest.
# The services stop again when the run ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh
BUILD_DIR="${ORVALIS_BUILD_DIR:-build}"

export ORVALIS_TEST_RUN_DIR="$PWD/$BUILD_DIR/test-services"
mkdir -p "$ORVALIS_TEST_RUN_DIR"
# Tests that need a service fail, rather than skip, when it is missing.
export ORVALIS_TEST_REQUIRE_SERVICES=1

services=("$PWD"/scripts/services/*.sh)
stop_services() {
  for svc in "${services[@]}"; do
    [ -e "$svc" ] && "$svc" stop >/dev/null 2>&1 || true
  done
}
trap stop_services EXIT
for svc in "${services[@]}"; do
  [ -e "$svc" ] || continue
  # Each service prints KEY=VALUE lines that tell the tests how to reach it.
  while IFS='=' read -r key value; do
    [ -n "$key" ] && export "$key=$value"
  done < <("$svc" start)
done

cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" "$@"
