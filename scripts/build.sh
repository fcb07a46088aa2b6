#!/usr/bin/env bash
# Configures and builds into ./build (or $ZEMTALLY_BUILD_DIR). Extra arguments go to cmake's configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZEMTALLY_BUILD_DIR:-$root/build}"
gen=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
cmake -S "$root" -B "$build" "${gen[@]}" "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
