#!/usr/bin/env bash
# Sets up, builds (optimised) and runs the benchmarks; prints each one's figures and ratios.
# With arguments, runs only the benchmarks whose names contain one of them.
# "soak [SECONDS]" runs the footprint benchmark's soak instead (600 s by default).
# "fleet [BASE_REF] [AGENTS] [--short]" runs bench/fleet.py: many agents against one stand-in
# server, this build beside a build of BASE_REF.
# "windows [REPS] [SIZE]" runs bench/windows.sh: the Windows build under Wine beside this one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export ZEMTALLY_BUILD_DIR="${ZEMTALLY_BUILD_DIR:-$root/build-release}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DZEMTALLY_BUILD_TESTS=ON >/dev/null
if [ "${1:-}" = fleet ]; then
  # fleet [BASE_REF] [AGENTS] [--short]: the same fleet run for a build of BASE_REF (the
  # version before fleet-friendly sync, by default) and for this build, side by side.
  base_ref="${2:-3c28386}"
  agents="${3:-120}"
  base_dir="$ZEMTALLY_BUILD_DIR/fleet-base"
  rm -rf "$base_dir/src"
  mkdir -p "$base_dir/src"
  git -C "$root" archive "$base_ref" | tar -x -C "$base_dir/src"
  ZEMTALLY_BUILD_DIR="$base_dir/build" ZEMTALLY_BUILD_TARGET=zemtally-agent \
    "$base_dir/src/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release >/dev/null
  exec python3 "$root/bench/fleet.py" --agents "$agents" "${@:4}" \
    --agent "before=$base_dir/build/src/zemtally-agent" \
    --agent "after=$ZEMTALLY_BUILD_DIR/src/zemtally-agent"
fi
if [ "${1:-}" = windows ]; then
  exec "$root/bench/windows.sh" "${@:2}"
fi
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
