#!/usr/bin/env bash
# The run set of scripts/setup.sh, resolved by apt as on a machine with nothing installed,
# pulls in none of what only the tests, benchmarks, cross-compile and packaging need.
# Skipped (77) without apt's package lists.
set -euo pipefail
root="$1"
source <(sed -n '/^RUN_PACKAGES=(/,/^)/p' "$root/scripts/setup.sh")
# "a|b": the first name this release has, as setup.sh picks it.
for i in "${!RUN_PACKAGES[@]}"; do
  p="${RUN_PACKAGES[$i]}"
  [ "${p//|/}" != "$p" ] || continue
  for name in ${p//|/ }; do
    c="$(apt-cache policy "$name" 2>/dev/null | awk '/Candidate:/ {print $2}')"
    if [ -n "$c" ] && [ "$c" != "(none)" ]; then RUN_PACKAGES[$i]="$name"; break; fi
  done
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
: >"$work/status"
if ! out="$(apt-get -s -o Dir::State::status="$work/status" -o APT::Install-Recommends=false \
    install "${RUN_PACKAGES[@]}" 2>&1)"; then
  echo "$out" | tail -5
  if echo "$out" | grep -q "Unable to locate package\|has no installation candidate"; then
    exit 77
  fi
  exit 1
fi
pulled="$(echo "$out" | awk '/^Inst /{print $2}')"
echo "run set: $(echo "$pulled" | wc -l) packages from an empty system"
bad="$(echo "$pulled" | grep -E '^(wine|wine64|g\+\+-mingw|gcc-mingw|mingw-w64|clang|libclang|lintian|libgtest-dev|libgmock-dev|googletest|libbenchmark-dev|xvfb|python3-pil)' || true)"
if [ -n "$bad" ]; then
  echo "the run set pulls in:"; echo "$bad"
  exit 1
fi
