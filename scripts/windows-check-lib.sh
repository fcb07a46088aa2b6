# Shared by the scripts that check the Windows build under Wine (sourced, not run). Each
# caller defines say() first. A missing tool ends the check with status 77, which ctest
# reports as skipped.

# Ends the check (77) unless the mingw-w64 compilers of the posix thread model are there.
need_mingw() {
  local tool
  for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix; do
    if ! command -v "$tool" >/dev/null; then
      say "skipped: $tool not found (Debian package g++-mingw-w64-x86-64-posix; run scripts/setup.sh)"
      exit 77
    fi
  done
}

# Sets wine and wineserver to the 64-bit Wine; with "or-skip" ends the check (77) without it.
find_wine() {
  local cand
  wine=""
  wineserver=""
  for cand in wine64 /usr/lib/wine/wine64 wine; do
    if command -v "$cand" >/dev/null; then wine="$(command -v "$cand")"; break; fi
  done
  for cand in wineserver64 /usr/lib/wine/wineserver64 wineserver; do
    if command -v "$cand" >/dev/null; then wineserver="$(command -v "$cand")"; break; fi
  done
  if [ "${1:-}" = or-skip ] && { [ -z "$wine" ] || [ -z "$wineserver" ]; }; then
    say "skipped: no Wine found (Debian packages wine and wine64; run scripts/setup.sh)"
    exit 77
  fi
}

# Fails the check when EXE imports a DLL that not every Windows has (a library left dynamic,
# libstdc++-6.dll or zlib1.dll, would stop it on a desktop that lacks it).
only_windows_dlls() {
  local imports foreign
  imports="$(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr -d '\r')"
  foreign="$(grep -viE '^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|bcrypt|crypt32|winhttp|msvcrt|ucrtbase|comctl32|comdlg32|shlwapi|api-ms-win-[a-z0-9-]+)\.dll$' <<<"$imports" || true)"
  if [ -n "$foreign" ]; then
    say "FAILED: $1 imports DLLs that are not part of Windows: $(echo $foreign)"
    exit 1
  fi
  windows_dlls="$(echo $imports)"
}

# Cross-builds the CMake project SOURCE_DIR into OUT/build against the static prefix of
# scripts/windows-deps.sh (configured afresh when the prefix changes: pkg-config's answers
# are cached in the build folder).
build_check_project() {
  local source="$1" out="$2" prefix
  prefix="$("$root/scripts/windows-deps.sh")"
  if [ "$(cat "$out/prefix" 2>/dev/null)" != "$prefix" ]; then
    rm -rf "$out/build"
    echo "$prefix" >"$out/prefix"
  fi
  cmake -S "$source" -B "$out/build" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DZEMTALLY_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
  cmake --build "$out/build" >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
}

# A new Wine prefix for this check, gone afterwards with its Wine server; no Mono or Gecko
# install prompts.
new_wine_prefix() {
  WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/zemtally-wine.XXXXXX")"
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  trap 'if [ -n "$wineserver" ]; then "$wineserver" -k 2>/dev/null || true; fi; rm -rf "$WINEPREFIX"' EXIT
}

# A program that crashes prints Wine's "Unhandled ..." line and ends, instead of waiting on the
# crash dialog until the check's time-out.
no_crash_dialog() {
  "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
}
