#!/usr/bin/env bash
# Checks the Windows installer: builds the MSI (scripts/package-windows.sh), once more signed with
# a certificate of a test authority made here, and installs, starts and removes it with Wine's
# msiexec in a new Wine prefix (tests/windows/msi/check_msi.py): per user with SERVER_URL and
# machine-wide, a simulated login (wineboot) starting the agent from the Run value, the same
# version built again replacing itself, a per-user install refused beside a machine-wide one, an
# upgrade, an uninstall that keeps the employee's data; the signatures against the test
# authority; LINUX_AGENT (this build's agent) reads the machine defaults file that the install
# wrote.
#
#   scripts/check-windows-msi.sh OUT_DIR LINUX_AGENT [EXE | build]
#
# Without EXE (or $ZEMTALLY_WINDOWS_EXE) a small stand-in exe is built that only records how it
# was started. With the agent's real exe, the agent started by the simulated login must also send
# a span with notepad's title to the stand-in server (Xvfb and a Wine virtual desktop).
#
# Exit status 0 when everything passed, 77 when wixl, msitools, osslsigncode, openssl, the
# mingw-w64 compiler or Wine is missing (ctest reports that as skipped), anything else on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage="usage: check-windows-msi.sh OUT_DIR LINUX_AGENT [EXE]"
out="${1:?$usage}"
linux_agent="${2:?$usage}"
exe="${3:-${ZEMTALLY_WINDOWS_EXE:-}}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
say() { echo "check-windows-msi: $*"; }

for tool in wixl msibuild msiinfo msiextract osslsigncode openssl; do
  if ! command -v "$tool" >/dev/null; then
    say "skipped: $tool not found (Debian packages wixl, msitools, osslsigncode and openssl; run scripts/setup.sh)"
    exit 77
  fi
done
. "$root/scripts/windows-check-lib.sh"
find_wine or-skip

# "build": the agent's exe from scripts/build-windows.sh (its build folder reused).
if [ "$exe" = build ]; then
  need_mingw
  exe="$("$root/scripts/build-windows.sh")"
fi
mode=agent
if [ -z "$exe" ]; then
  mode=marker
  need_mingw
  exe="$out/zemtally-agent.exe"
  x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -municode -mwindows -static \
    -o "$exe" "$root/tests/windows/msi/started_marker.cpp" -lshell32
  # The console twin the package takes from beside the exe.
  cp "$exe" "${exe%.exe}.com"
elif [ ! -f "$exe" ]; then
  say "FAILED: no such exe: $exe"
  exit 1
else
  if ! command -v Xvfb >/dev/null; then
    say "skipped: Xvfb not found (Debian package xvfb; run scripts/setup.sh)"
    exit 77
  fi
fi

# The release's MSI, and one of a later version for the upgrade.
version="$(sed -n 's/^project(zemtally-agent VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
msi="$(ZEMTALLY_PACKAGE_DIR="$out" "$root/scripts/package-windows.sh" "$exe")"
later="$(ZEMTALLY_PACKAGE_DIR="$out/later" ZEMTALLY_MSI_VERSION="${version%.*}.$((${version##*.} + 1))" \
  "$root/scripts/package-windows.sh" "$exe")"
say "built $msi ($(stat -c %s "$msi") bytes)"

# A company's code-signing certificate, as a test authority issues it, in a PFX with a
# password; and another authority, which must not verify it.
pki="$out/pki"
rm -rf "$pki"
mkdir -p "$pki"
(
  cd "$pki"
  for ca in ca other-ca; do
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca.key" -out "$ca.pem" -days 2 \
      -subj "/CN=Zemtally test $ca" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign
  done
  openssl req -newkey rsa:2048 -nodes -keyout sign.key -out sign.csr -subj "/CN=Zemtally test signing"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >sign.ext
  openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile sign.ext \
    -out sign.pem
  openssl pkcs12 -export -inkey sign.key -in sign.pem -certfile ca.pem -out sign.pfx \
    -passout pass:test-pfx-pass
  # The authority's timestamping key, for a timestamp server on loopback.
  openssl req -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.csr -subj "/CN=Zemtally test timestamps"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' >tsa.ext
  openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile tsa.ext \
    -out tsa.pem
) >"$pki/openssl.log" 2>&1 || { cat "$pki/openssl.log"; say "FAILED: the test certificates"; exit 1; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
coproc tsa { exec python3 "$root/tests/windows/msi/tsa_server.py" "$pki"; }
# Bash forgets tsa_PID once the server has ended.
tsa_pid="$tsa_PID"
trap 'kill "$tsa_pid" 2>/dev/null || true' EXIT
read -r -t 30 tsa_port <&"${tsa[0]}" || { say "FAILED: the timestamp server did not start"; exit 1; }
signed="$(ZEMTALLY_PACKAGE_DIR="$out/signed" ZEMTALLY_SIGN_PFX="$pki/sign.pfx" \
  ZEMTALLY_SIGN_PASSWORD=test-pfx-pass ZEMTALLY_SIGN_TIMESTAMP_URL="http://127.0.0.1:$tsa_port" \
  "$root/scripts/package-windows.sh" "$exe")"
kill "$tsa_pid" 2>/dev/null || true
say "built $signed, signed and timestamped"

unset WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
timeout 900 python3 "$root/tests/windows/msi/check_msi.py" --wine "$wine" --wineserver "$wineserver" \
  --msi "$msi" --later "$later" --exe "$exe" --mode "$mode" --linux-agent "$linux_agent" \
  --wxs "$root/packaging/windows/zemtally-agent.wxs" --signed "$signed" --ca "$pki/ca.pem" \
  --other-ca "$pki/other-ca.pem"
