#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, unpacks it into a scratch root and
# runs the unpacked binary from there.
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

deb="$(ZEMTALLY_PACKAGE_DIR="$root/build-package" "$root/scripts/package.sh" 2>"$work/build.log" | tail -1)" || {
  cat "$work/build.log"; exit 1; }
echo "package: $deb"

# lintian refuses nothing as an error; warnings are shown.
lintian --fail-on error --allow-root "$deb"

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -f "$deb" Depends Recommends
for f in usr/bin/zemtally-agent usr/share/applications/zemtally-agent.desktop \
         etc/xdg/autostart/zemtally-agent.desktop etc/zemtally/defaults.toml \
         usr/share/man/man1/zemtally-agent.1.gz usr/share/pixmaps/zemtally.png \
         usr/share/zemtally/quorval/agent/assets/zem-mark.png \
         usr/share/icons/hicolor/48x48/apps/zemtally.png usr/share/icons/hicolor/256x256/apps/zemtally.png \
         usr/lib/zemtally/zemtally-tk.so usr/lib/zemtally/zemtally-gtk.so \
         usr/share/gnome-shell/extensions/zemtally-agent@zemtally/extension.js \
         usr/share/gnome-shell/extensions/zemtally-agent@zemtally/metadata.json \
         usr/share/gnome-shell/extensions/zemtally-agent-legacy@zemtally/extension.js \
         usr/share/gnome-shell/extensions/zemtally-agent-legacy@zemtally/metadata.json \
         usr/share/zemtally/kwin/zemtally-focus.js usr/share/applications/zemtally-agent-kwin.desktop; do
  [ -f "$work/root/$f" ] || { echo "missing from the package: $f"; exit 1; }
done
grep -qx 'Exec=/usr/bin/zemtally-agent run' "$work/root/usr/share/applications/zemtally-agent-kwin.desktop"
dpkg-deb -I "$deb" conffiles | grep -qx /etc/zemtally/defaults.toml

bin="$work/root/usr/bin/zemtally-agent"
mkdir -p "$work/home"
[ "$(HOME="$work/home" "$bin" --version)" = "zemtally-agent 0.1.0" ]
HOME="$work/home" "$bin" -h | grep -q "usage: zemtally-agent"
status="$(cd "$work/home" && HOME="$work/home" "$bin" status)"
echo "$status" | grep -qx "pending activities: 0"
echo "$status" | grep -qx "pending screenshots: 0"

# The packaged build signs in through Tk (loaded from the installed module folder: without a
# display Tk itself answers, not the loader), never through GTK, then the terminal.
out="$(cd "$work/home" && env -u DISPLAY -u ZEMTALLY_MODULE_DIR HOME="$work/home" "$bin" run --no-tray </dev/null || true)"
echo "$out"
echo "$out" | head -1 | grep -q '^\[zemtally\] Tk login unavailable (TclError: '
echo "$out" | grep -q 'Username: \[zemtally\] sign-in cancelled'
echo "package: ok"
