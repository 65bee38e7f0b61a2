#!/usr/bin/env bash
# Builds Orvalis and runs the server in the foreground on a local data
# directory (./data unless ORVALIS_DATA_DIR names another). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh
exec "${ORVALIS_BUILD_DIR:-build}/bin/orvalis" run -D "${ORVALIS_DATA_DIR:-$PWD/data}"
