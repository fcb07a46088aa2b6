#!/usr/bin/env bash
# Checks the whole agent's Windows build: builds zemtally-agent.exe with
# scripts/build-windows.sh (reusing its build folder, so only what changed is compiled again),
# then, under Wine in a new Wine prefix on an Xvfb display of its own, runs the checks of the
# system facilities behind the agent's interfaces (tests/windows/agent/os_check.cpp) and the
# exe itself in a Wine virtual desktop with notepad open, against the stand-in server
# (tests/windows/agent/check_agent.py), last as an employee meets it: signed in through the
# dialog, driven from the tray icon's menu.
#
#   scripts/check-windows-agent.sh [OUT_DIR]
#
# Exit status 0 when everything passed, 77 when the mingw-w64 compiler, Wine, Xvfb, xdotool, xwd
# or setxkbmap is missing (ctest reports that as skipped), anything else on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/windows-agent}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
say() { echo "check-windows-agent: $*"; }

. "$root/scripts/windows-check-lib.sh"
need_mingw
find_wine or-skip
for tool in Xvfb xdotool xwd setxkbmap; do
  if ! command -v "$tool" >/dev/null; then
    say "skipped: $tool not found (Debian packages xvfb, xdotool, x11-apps and x11-xkb-utils; run scripts/setup.sh)"
    exit 77
  fi
done

start=$SECONDS
exe="$("$root/scripts/build-windows.sh")"
say "built $exe in $((SECONDS - start)) s"
# The facilities behind the agent's interfaces, checked one by one (tests/windows/agent/os_check.cpp),
# linked with the agent's own libraries of that build.
bw="$(dirname "$(dirname "$exe")")"
prefix="$(cat "$bw/.prefix")"
check_exe="$out/os_check.exe"
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 -DUNICODE \
  -D_UNICODE -DNOMINMAX -DUTF8PROC_STATIC -I"$root/src" -isystem "$prefix/include" \
  "$root/tests/windows/agent/os_check.cpp" -o "$check_exe" -static -static-libgcc -static-libstdc++ \
  -L"$bw/src/store" -L"$bw/src/support" -L"$prefix/lib" -lzemtally_store -lzemtally_support -lutf8proc \
  -lbcrypt -ladvapi32 -lshell32 -lole32 -luuid
driver_exe="$out/console_driver.exe"
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -municode -D_WIN32_WINNT=0x0A00 \
  -DUNICODE -D_UNICODE "$root/tests/windows/agent/console_driver.cpp" -o "$driver_exe" -static \
  -static-libgcc -static-libstdc++
resources_exe="$out/resources_check.exe"
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -municode -D_WIN32_WINNT=0x0A00 \
  -DUNICODE -D_UNICODE "$root/tests/windows/agent/resources_check.cpp" -o "$resources_exe" -static \
  -static-libgcc -static-libstdc++ -lversion -lgdi32
trust_exe="$out/trust_root.exe"
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror "$root/tests/windows/agent/trust_root.cpp" \
  -o "$trust_exe" -static -static-libgcc -static-libstdc++ -lcrypt32

# A new Wine prefix each run, gone afterwards; no Mono or Gecko install prompts; a display of
# our own.
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/zemtally-wine.XXXXXX")"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
xvfb_pid=""
cleanup() {
  if [ -n "$wineserver" ]; then "$wineserver" -k 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
fifo="$out/displayfd"
rm -f "$fifo"
mkfifo "$fifo"
Xvfb -displayfd 6 -screen 0 1024x768x24 -nolisten tcp 6>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 30 display <"$fifo" || { say "Xvfb did not start"; exit 1; }
rm -f "$fifo"
export DISPLAY=":$display"
# A German keyboard for the sign-in typed into the dialog (Wine reads the layout when it
# starts), set before any program runs on the display: set later, under a fully loaded
# machine, setxkbmap was seen to get no answer for minutes.
setxkbmap -display "$DISPLAY" de || { say "setxkbmap failed"; exit 1; }
unset WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
unset ZEMTALLY_SERVER_URL ZEMTALLY_API_TOKEN QUORVAL_SERVER_URL QUORVAL_API_TOKEN
"$wine" wineboot -i >/dev/null 2>&1 || true
no_crash_dialog
status=0
mkdir -p "$WINEPREFIX/drive_c/os-check"
timeout 300 "$wine" "$check_exe" 'C:\os-check' || status=1
# Debian's Python, with python3-pil (the screenshot's pixels).
timeout 900 /usr/bin/python3 "$root/tests/windows/agent/check_agent.py" "$wine" "$exe" "$driver_exe" \
  "$trust_exe" "$resources_exe" || status=1
exit "$status"
