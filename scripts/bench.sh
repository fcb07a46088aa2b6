#!/usr/bin/env bash
# Sets up, builds (optimised) and runs the benchmarks; prints each one's figures and ratios.
# With arguments, runs only the benchmarks whose names contain one of them.
# "soak [SECONDS]" runs the footprint benchmark's soak instead (600 s by default).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export ZEMTALLY_BUILD_DIR="${ZEMTALLY_BUILD_DIR:-$root/build-release}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DZEMTALLY_BUILD_TESTS=ON >/dev/null
if [ "${1:-}" = soak ]; then
  exec "$ZEMTALLY_BUILD_DIR/bench/bench_footprint" --soak "${2:-600}"
fi
for b in "$ZEMTALLY_BUILD_DIR"/bench/bench_*; do
  [ -x "$b" ] || continue
  name="$(basename "$b")"
  if [ $# -gt 0 ]; then
    keep=0
    for want in "$@"; do case "$name" in *"$want"*) keep=1 ;; esac; done
    [ $keep -eq 1 ] || continue
  fi
  echo "== $name"
  "$b"
done
