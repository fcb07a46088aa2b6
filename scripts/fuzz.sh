#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour checks) into
# ./build-fuzz (or $ZEMTALLY_FUZZ_DIR) and runs each for SECONDS (default 300).
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 60 settings policy
# New inputs go to the build folder's corpus, seeded from fuzz/corpus; a crash, a leak or a
# sanitizer report stops with status 1 and leaves the input in $ZEMTALLY_FUZZ_DIR/artifacts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${ZEMTALLY_FUZZ_DIR:-$root/build-fuzz}"
seconds="${1:-300}"
[ $# -gt 0 ] && shift
[ "${ZEMTALLY_SKIP_SETUP:-0}" = 1 ] || "$root/scripts/setup.sh"

gen=()
if [ ! -f "$out/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
CC=clang CXX=clang++ cmake -S "$root" -B "$out" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEMTALLY_FUZZ=ON -DZEMTALLY_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" --target fuzzers --parallel "$(nproc)" >/dev/null

targets=()
for f in "$root"/fuzz/fuzz_*.cpp; do
  name="$(basename "$f" .cpp)"
  if [ $# -gt 0 ]; then
    keep=0
    for want in "$@"; do case "$name" in *"$want"*) keep=1 ;; esac; done
    [ $keep -eq 1 ] || continue
  fi
  targets+=("$name")
done

mkdir -p "$out/artifacts"
status=0
for name in "${targets[@]}"; do
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  log="$out/artifacts/$name.log"
  if "$out/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
      "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    echo "$name: $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs in ${seconds}s, no findings"
  else
    echo "$name: FAILED (see $log)"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
