#!/usr/bin/env bash
# Sets up, builds and runs every test (unit and integration) with ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DZEMTALLY_BUILD_TESTS=ON
cd "${ZEMTALLY_BUILD_DIR:-$root/build}"
ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
