#!/usr/bin/env bash
# Builds the Windows installer (an x64 MSI) of the agent with wixl from
# packaging/windows/zemtally-agent.wxs and prints its path.
#
#   scripts/package-windows.sh [EXE]
#
# EXE is the agent's Windows exe; without it, scripts/build-windows.sh builds it. The MSI goes to
# build-package/ (or $ZEMTALLY_PACKAGE_DIR) as zemtally-agent-VERSION-x64.msi, VERSION being the
# project's version ($ZEMTALLY_MSI_VERSION builds another, to try an upgrade).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${ZEMTALLY_PACKAGE_DIR:-$root/build-package}"
say() { echo "package-windows: $*" >&2; }

for tool in wixl msibuild msiinfo python3; do
  if ! command -v "$tool" >/dev/null; then
    say "$tool not found (Debian packages wixl and msitools; run scripts/setup.sh)"
    exit 1
  fi
done

exe="${1:-}"
if [ -z "$exe" ]; then
  if [ ! -x "$root/scripts/build-windows.sh" ]; then
    say "no exe given and no scripts/build-windows.sh to build one"
    exit 1
  fi
  # The build script prints the exe's path last; else the newest exe of its build folder.
  built="$("$root/scripts/build-windows.sh" | tail -n 1)"
  if [ -f "$built" ] && [[ "$built" == *.exe ]]; then
    exe="$built"
  else
    exe="$(find "$root/build-windows" -name zemtally-agent.exe -type f -printf '%T@ %p\n' 2>/dev/null |
      sort -n | tail -n 1 | cut -d' ' -f2-)"
  fi
fi
if [ -z "$exe" ] || [ ! -f "$exe" ]; then
  say "the agent's exe was not found${exe:+: $exe}"
  exit 1
fi
if [ "$(head -c 2 "$exe")" != "MZ" ]; then
  say "$exe is not a Windows program"
  exit 1
fi
exe="$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")"

version="${ZEMTALLY_MSI_VERSION:-$(sed -n 's/^project(zemtally-agent VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")}"
if [ -z "$version" ]; then
  say "the project's version was not found in CMakeLists.txt"
  exit 1
fi

mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/zemtally-msi.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The Start Menu's and the installed programs list's icon, from the Linux icons (PNG images
# inside an .ico, which Windows reads since Vista).
python3 - "$work/zemtally.ico" "$root"/packaging/icons/zemtally-{48,64,128,256}.png <<'PY'
import struct
import sys

images = []
for path in sys.argv[2:]:
    data = open(path, "rb").read()
    width, height = struct.unpack(">II", data[16:24])
    images.append((width, height, data))
offset = 6 + 16 * len(images)
head, body = struct.pack("<HHH", 0, 1, len(images)), b""
for width, height, data in images:
    head += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data),
                        offset + len(body))
    body += data
open(sys.argv[1], "wb").write(head + body)
PY

# wixl finds sources by names relative to the descriptor's folder.
cp "$exe" "$work/zemtally-agent.exe"
cp "$root/packaging/windows/zemtally-agent.wxs" "$work/"
msi="$work/zemtally-agent.msi"
(cd "$work" && wixl -a x64 -D Version="$version" -D Exe=zemtally-agent.exe -D Icon=zemtally.ico \
  -o "$msi" zemtally-agent.wxs) >&2

# The machine defaults file: wixl has no IniFile element, so its row goes in here. Written with
# WritePrivateProfileString, the line reads server_url="..." in the [agent] section: valid TOML
# for any address that is a URL (a URL holds no double quote and no backslash).
printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\r\n' \
  IniFile FileName DirProperty Section Key Value Action Component_ \
  s72 l255 S72 l96 l128 l255 i2 s72 \
  IniFile IniFile "" "" "" "" "" "" \
  MachineServerUrl defaults.toml MachineDefaultsDir agent server_url '"[SERVER_URL]"' 0 MachineDefaults \
  | sed 's/\t*\r$/\r/' >"$work/IniFile.idt"
msibuild "$msi" -i "$work/IniFile.idt"
# wixl writes HKMU as 4, a root Windows Installer does not know; it is -1 (HKCU per user, HKLM
# machine-wide).
msibuild "$msi" -q "UPDATE \`Registry\` SET \`Root\` = -1 WHERE \`Root\` = 4"
msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = 'ALLUSERS=1 AND SERVER_URL' WHERE \`Component\` = 'MachineDefaults'"
# The file goes with the machine-wide install; the folder too when nothing else is in it.
msibuild "$msi" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('RemoveMachineDefaults', 'MachineDefaults', 'defaults.toml', 'MachineDefaultsDir', 2)"
sequence="$(msiinfo export "$msi" InstallExecuteSequence)"
for action in RemoveIniValues:3100 WriteIniValues:5100; do
  if ! grep -q "^${action%%:*}"$'\t' <<<"$sequence"; then
    msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('${action%%:*}', ${action##*:})"
  fi
done

# A machine-wide install started by a user hands only secure properties to its elevated part.
secure="$(msiinfo export "$msi" Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }' | tr -d '\r')"
if [ -n "$secure" ]; then
  msibuild "$msi" -q "UPDATE \`Property\` SET \`Value\` = '$secure;SERVER_URL;SAVED_SERVER_URL' WHERE \`Property\` = 'SecureCustomProperties'"
else
  msibuild "$msi" -q "INSERT INTO \`Property\` (\`Property\`, \`Value\`) VALUES ('SecureCustomProperties', 'SERVER_URL;SAVED_SERVER_URL')"
fi

final="$out/zemtally-agent-$version-x64.msi"
mv "$msi" "$final"
echo "$final"
