#!/usr/bin/env bash
# Checks the server client's Windows build: cross-builds tests/windows/client (the client with
# its WinHTTP transport and a check program) against the static prefix of
# scripts/windows-deps.sh, checks that the exe imports system DLLs only, and runs it under Wine
# in a new Wine prefix against the stand-in server, beside this build's own client (LINUX_PEER,
# the same check program) for comparison (tests/windows/client/check_client.py).
#
#   scripts/check-windows-client.sh OUT_DIR LINUX_PEER
#
# Exit status 0 when everything passed, 77 when the mingw-w64 compiler or Wine is missing
# (ctest reports that as skipped), anything else on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: check-windows-client.sh OUT_DIR LINUX_PEER}"
peer="${2:?usage: check-windows-client.sh OUT_DIR LINUX_PEER}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
say() { echo "check-windows-client: $*"; }

. "$root/scripts/windows-check-lib.sh"
need_mingw
find_wine or-skip

build_check_project "$root/tests/windows/client" "$out"
exe="$out/build/windows_client.exe"

only_windows_dlls "$exe"

# A new Wine prefix each run (its Root store starts without the test authority), gone
# afterwards; no display, no Mono or Gecko install prompts.
new_wine_prefix
unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
timeout 600 python3 "$root/tests/windows/client/check_client.py" "$wine" "$exe" "$peer"
