#!/usr/bin/env bash
# Configures and builds into ./build (or $ZEMTALLY_BUILD_DIR). Extra arguments go to cmake's
# configure step; $ZEMTALLY_BUILD_TARGET names one target to build instead of all of them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZEMTALLY_BUILD_DIR:-$root/build}"
gen=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
cmake -S "$root" -B "$build" "${gen[@]}" "$@" >/dev/null
target=()
if [ -n "${ZEMTALLY_BUILD_TARGET:-}" ]; then target=(--target "$ZEMTALLY_BUILD_TARGET"); fi
cmake --build "$build" --parallel "$(nproc)" "${target[@]}"
