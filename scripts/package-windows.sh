#!/usr/bin/env bash
# Builds the Windows installer (an x64 MSI) of the agent with wixl from
# packaging/windows/zemtally-agent.wxs and prints its path.
#
#   scripts/package-windows.sh [EXE]
#
# EXE is the agent's Windows exe, with its console twin zemtally-agent.com beside it; without
# it, scripts/build-windows.sh builds both. The MSI goes to build-package/ (or
# $ZEMTALLY_PACKAGE_DIR) as zemtally-agent-VERSION-x64.msi, VERSION being the project's version
# ($ZEMTALLY_MSI_VERSION builds another, to try an upgrade), with the Group Policy templates in
# policies/ beside it.
#
# Authenticode signing (osslsigncode), when a certificate is given: the programs before they go
# into the MSI, then the MSI. Either
#   ZEMTALLY_SIGN_PFX=company.pfx                  the certificate with its key (PKCS#12), or
#   ZEMTALLY_SIGN_PKCS11_MODULE=/usr/lib/.../opensc-pkcs11.so
#   ZEMTALLY_SIGN_KEY='pkcs11:...'                 a key on a token (PKCS#11), and
#   ZEMTALLY_SIGN_CERT=chain.pem                   its certificate with the chain up to the root;
# ZEMTALLY_SIGN_PASSWORD is the PFX's password or the token's PIN (read from the environment,
# never put on a command line), ZEMTALLY_SIGN_TIMESTAMP_URL an RFC 3161 timestamp server (the
# signature then stays valid after the certificate expires). Without a certificate nothing is
# signed and osslsigncode is not needed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${ZEMTALLY_PACKAGE_DIR:-$root/build-package}"
say() { echo "package-windows: $*" >&2; }

for tool in wixl msibuild msiinfo python3 /usr/bin/python3; do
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
com="${exe%.*}.com"
if [ ! -f "$com" ] || [ "$(head -c 2 "$com")" != "MZ" ]; then
  say "the console program $com was not found beside the exe (scripts/build-windows.sh builds both)"
  exit 1
fi

signing=""
if [ -n "${ZEMTALLY_SIGN_PFX:-}" ] || [ -n "${ZEMTALLY_SIGN_PKCS11_MODULE:-}" ]; then
  signing=yes
  command -v osslsigncode >/dev/null ||
    { say "signing asked for, but osslsigncode was not found (Debian package osslsigncode)"; exit 1; }
  if [ -n "${ZEMTALLY_SIGN_PFX:-}" ] && [ ! -f "$ZEMTALLY_SIGN_PFX" ]; then
    say "ZEMTALLY_SIGN_PFX: no such file: $ZEMTALLY_SIGN_PFX"
    exit 1
  fi
  if [ -z "${ZEMTALLY_SIGN_PFX:-}" ] && { [ -z "${ZEMTALLY_SIGN_KEY:-}" ] || [ ! -f "${ZEMTALLY_SIGN_CERT:-}" ]; }; then
    say "a PKCS#11 module needs ZEMTALLY_SIGN_KEY (the key's pkcs11: URI) and ZEMTALLY_SIGN_CERT (its certificate chain, PEM)"
    exit 1
  fi
fi

version="${ZEMTALLY_MSI_VERSION:-$(sed -n 's/^project(zemtally-agent VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")}"
if [ -z "$version" ]; then
  say "the project's version was not found in CMakeLists.txt"
  exit 1
fi

mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/zemtally-msi.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# sign FILE DESCRIPTION: Authenticode, SHA-256, in place.
sign() {
  local args=(sign -h sha256 -n "$2" -in "$1" -out "$1.signed")
  if [ -n "${ZEMTALLY_SIGN_PFX:-}" ]; then
    args+=(-pkcs12 "$ZEMTALLY_SIGN_PFX")
  else
    args+=(-pkcs11module "$ZEMTALLY_SIGN_PKCS11_MODULE" -key "$ZEMTALLY_SIGN_KEY" -certs "$ZEMTALLY_SIGN_CERT")
  fi
  if [ -n "${ZEMTALLY_SIGN_PASSWORD:-}" ]; then
    # A file only this user reads, so that the password shows in no process list.
    (umask 077 && printf '%s' "$ZEMTALLY_SIGN_PASSWORD" >"$work/pass")
    args+=(-readpass "$work/pass")
  fi
  if [ -n "${ZEMTALLY_SIGN_TIMESTAMP_URL:-}" ]; then
    args+=(-ts "$ZEMTALLY_SIGN_TIMESTAMP_URL")
  fi
  local status=0
  osslsigncode "${args[@]}" >"$work/sign.log" 2>&1 || status=$?
  rm -f "$work/pass"
  if [ "$status" -ne 0 ]; then
    cat "$work/sign.log" >&2
    say "signing $(basename "$1") failed"
    exit 1
  fi
  mv "$1.signed" "$1"
  say "signed $(basename "$1")${ZEMTALLY_SIGN_TIMESTAMP_URL:+, timestamped}"
}

# The Start Menu's and the installed programs list's icon: the one inside the exe.
python3 "$root/packaging/windows/make-ico.py" "$work/zemtally.ico" \
  "$root"/packaging/icons/zemtally-{16,20,24,32,48,64,128,256}.png

# wixl finds sources by names relative to the descriptor's folder.
cp "$exe" "$work/zemtally-agent.exe"
cp "$com" "$work/zemtally-agent.com"
if [ -n "$signing" ]; then
  sign "$work/zemtally-agent.exe" "Zemtally Agent"
  sign "$work/zemtally-agent.com" "Zemtally Agent (command line)"
fi
cp "$root/packaging/windows/zemtally-agent.wxs" "$work/"
msi="$work/zemtally-agent.msi"
(cd "$work" && wixl -a x64 -D Version="$version" -D Exe=zemtally-agent.exe -D Com=zemtally-agent.com \
  -D Icon=zemtally.ico -o "$msi" zemtally-agent.wxs) >&2

# The programs' file version (wixl leaves the File table's empty), from their version resource:
# what Windows Installer and inventory tools go by.
for file in AgentExe:zemtally-agent.exe AgentCom:zemtally-agent.com; do
  file_version="$(python3 - "$work/${file#*:}" <<'PY'
import struct
import sys

data = open(sys.argv[1], "rb").read()
at = data.find(struct.pack("<I", 0xFEEF04BD))  # VS_FIXEDFILEINFO's signature
if at >= 0:
    ms, ls = struct.unpack_from("<II", data, at + 8)
    print("%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF))
PY
)"
  if [ -n "$file_version" ]; then
    msibuild "$msi" -q "UPDATE \`File\` SET \`Version\` = '$file_version' WHERE \`File\` = '${file%%:*}'"
  fi
done

# The defaults files (the machine's, and a per-user install's beside the user's settings):
# wixl has no IniFile element, so their rows go in here. Written with WritePrivateProfileString,
# the line reads server_url="..." in the [agent] section: valid TOML for any address that is a
# URL (a URL holds no double quote and no backslash).
printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\r\n' \
  IniFile FileName DirProperty Section Key Value Action Component_ \
  s72 l255 S72 l96 l128 l255 i2 s72 \
  IniFile IniFile "" "" "" "" "" "" \
  MachineServerUrl defaults.toml MachineDefaultsDir agent server_url '"[SERVER_URL]"' 0 MachineDefaults \
  UserServerUrl defaults.toml UserDefaultsDir agent server_url '"[SERVER_URL]"' 0 UserDefaults \
  | sed 's/\t*\r$/\r/' >"$work/IniFile.idt"
msibuild "$msi" -i "$work/IniFile.idt"
# wixl writes HKMU as 4, a root Windows Installer does not know; it is -1 (HKCU per user, HKLM
# machine-wide).
msibuild "$msi" -q "UPDATE \`Registry\` SET \`Root\` = -1 WHERE \`Root\` = 4"
msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = 'ALLUSERS=1 AND SERVER_URL' WHERE \`Component\` = 'MachineDefaults'"
msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = 'NOT (ALLUSERS=1) AND SERVER_URL' WHERE \`Component\` = 'UserDefaults'"
# Each file goes with its install; the folder too when nothing else is in it.
msibuild "$msi" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('RemoveMachineDefaults', 'MachineDefaults', 'defaults.toml', 'MachineDefaultsDir', 2)"
msibuild "$msi" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('RemoveUserDefaults', 'UserDefaults', 'defaults.toml', 'UserDefaultsDir', 2)"
# The same version replaces itself (a rebuild, a signed copy of the same build): wixl's
# MajorUpgrade has no AllowSameVersionUpgrades, so the upgrade row takes its highest version
# too (VersionMaxInclusive, 0x200, beside MigrateFeatures, 1).
# (Attributes is part of the table's key, so the table is written anew rather than updated.)
msiinfo export "$msi" Upgrade |
  awk -F'\t' 'BEGIN { OFS = "\t" } { sub(/\r$/, "") } NR > 3 && $7 == "WIX_UPGRADE_DETECTED" { $5 = 513 } { printf "%s\r\n", $0 }' \
  >"$work/Upgrade.idt"
msibuild "$msi" -i "$work/Upgrade.idt"
sequence="$(msiinfo export "$msi" InstallExecuteSequence)"
for action in RemoveIniValues:3100 WriteIniValues:5100; do
  if ! grep -q "^${action%%:*}"$'\t' <<<"$sequence"; then
    msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('${action%%:*}', ${action##*:})"
  fi
done

# A machine-wide install started by a user hands only secure properties to its elevated part.
handed="SERVER_URL;SAVED_SERVER_URL;ARPHELPLINK;ARPURLINFOABOUT"
secure="$(msiinfo export "$msi" Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }' | tr -d '\r')"
if [ -n "$secure" ]; then
  msibuild "$msi" -q "UPDATE \`Property\` SET \`Value\` = '$secure;$handed' WHERE \`Property\` = 'SecureCustomProperties'"
else
  msibuild "$msi" -q "INSERT INTO \`Property\` (\`Property\`, \`Value\`) VALUES ('SecureCustomProperties', '$handed')"
fi

# The package's title (what Explorer shows for the file): msibuild sets only its subject, wixl
# neither, so through the same library's Python binding (Debian's Python: python3-gi).
/usr/bin/python3 - "$msi" "Zemtally Agent installer" <<'PY' >&2
import sys
try:
    import gi
    gi.require_version("Libmsi", "1.0")
    from gi.repository import Libmsi
except (ImportError, ValueError) as e:
    sys.exit("package-windows: %s (Debian packages python3-gi and gir1.2-libmsi-1.0; run scripts/setup.sh)" % e)
db = Libmsi.Database.new(sys.argv[1], Libmsi.DbFlags.TRANSACT, None)
info = Libmsi.SummaryInfo.new(db, 1)
info.set_string(Libmsi.Property.TITLE, sys.argv[2])
info.persist()
db.commit()
PY

if [ -n "$signing" ]; then
  sign "$msi" "Zemtally Agent $version"
fi

final="$out/zemtally-agent-$version-x64.msi"
mv "$msi" "$final"
# The Group Policy templates (ADMX, ADML) go beside it, for the domain's policy store or Intune.
rm -rf "$out/policies"
cp -r "$root/packaging/windows/policies" "$out/policies"
echo "$final"
