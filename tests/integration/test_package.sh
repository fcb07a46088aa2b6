#!/usr/bin/env bash
# Builds the two Debian packages, checks them with lintian and their control fields, unpacks
# the core alone into a scratch root and runs the unpacked binary from there, then adds the
# desktop modules and runs it again.
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

debs="$(ZEMTALLY_PACKAGE_DIR="$root/build-package" "$root/scripts/package.sh" 2>"$work/build.log")" || {
  cat "$work/build.log"; exit 1; }
core="$(sed -n 1p <<<"$debs")"
desktop="$(sed -n 2p <<<"$debs")"
echo "packages: $core $desktop"
[ -f "$core" ] && [ -f "$desktop" ]
fail() { echo "$*"; exit 1; }

# Both lintian clean: no error and no warning (info tags are shown).
lintian --fail-on error,warning --allow-root "$core" "$desktop"

for deb in "$core" "$desktop"; do dpkg-deb -f "$deb" Package Version Depends Recommends; done
[ "$(dpkg-deb -f "$core" Package)" = zemtally-agent ]
[ "$(dpkg-deb -f "$desktop" Package)" = zemtally-agent-desktop ]
version="$(dpkg-deb -f "$core" Version)"
[ "$(dpkg-deb -f "$desktop" Version)" = "$version" ]
# The core needs no toolkit: no GTK or GDK, Tk or Tcl, X toolkit (Xt, Xaw), AppIndicator, nor
# the xorg tray's font stack.
core_depends="$(dpkg-deb -f "$core" Depends)"
if grep -Eio 'lib(gtk|gdk|tk|tcl|xt6|xaw|ayatana|appindicator|freetype|fontconfig|xft)[^,]*' \
     <<<"$core_depends"; then
  fail "the core depends on a desktop library"
fi
for tool in xdotool xprintidle; do
  grep -Eq "(^|, )$tool(,|$| )" <<<"$core_depends" || fail "the core does not depend on $tool"
done
grep -Fq "zemtally-agent-desktop (= $version)" <<<"$(dpkg-deb -f "$core" Recommends)" ||
  fail "the core does not recommend the desktop modules of its version"
desktop_depends="$(dpkg-deb -f "$desktop" Depends)"
# utf8proc is linked in: its soname differs between Debian 12 and 13, and one pair serves both.
if grep -Eo 'libutf8proc[^,]*' <<<"$core_depends, $desktop_depends"; then
  fail "the packages depend on a utf8proc of one release"
fi
grep -Fq "zemtally-agent (= $version)" <<<"$desktop_depends" ||
  fail "the desktop modules do not depend on the core of their version"
for lib in libgtk-3-0 libtk8.6 libxcb1 libfreetype6 libfontconfig1; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$desktop_depends" || fail "the desktop modules do not depend on $lib"
done
grep -q libayatana-appindicator3-1 <<<"$(dpkg-deb -f "$desktop" Recommends)"

dpkg-deb -x "$core" "$work/root"
for f in usr/bin/zemtally-agent usr/share/applications/zemtally-agent.desktop \
         etc/xdg/autostart/zemtally-agent.desktop etc/zemtally/defaults.toml \
         usr/share/man/man1/zemtally-agent.1.gz usr/share/pixmaps/zemtally.png \
         usr/share/zemtally/quorval/agent/assets/zem-mark.png \
         usr/share/icons/hicolor/48x48/apps/zemtally.png usr/share/icons/hicolor/256x256/apps/zemtally.png \
         usr/share/gnome-shell/extensions/zemtally-agent@zemtally/extension.js \
         usr/share/gnome-shell/extensions/zemtally-agent@zemtally/metadata.json \
         usr/share/gnome-shell/extensions/zemtally-agent-legacy@zemtally/extension.js \
         usr/share/gnome-shell/extensions/zemtally-agent-legacy@zemtally/metadata.json \
         usr/share/zemtally/kwin/zemtally-focus.js usr/share/applications/zemtally-agent-kwin.desktop \
         usr/share/doc/zemtally-agent/copyright; do
  [ -f "$work/root/$f" ] || fail "missing from the core package: $f"
done
[ ! -e "$work/root/usr/lib/zemtally" ] || fail "the core package holds desktop modules"
grep -qx 'Exec=/usr/bin/zemtally-agent run' "$work/root/usr/share/applications/zemtally-agent-kwin.desktop"
dpkg-deb -I "$core" conffiles | grep -qx /etc/zemtally/defaults.toml
[ -z "$(dpkg-deb -I "$desktop" conffiles 2>/dev/null)" ] || fail "the desktop modules have conffiles"

# The desktop package holds the three modules, its documents and its lintian overrides.
files="$(dpkg-deb -c "$desktop" | awk '{print $6}' | grep -v '/$' | sort)"
expected="$(printf '%s\n' ./usr/lib/zemtally/zemtally-gtk.so ./usr/lib/zemtally/zemtally-tk.so \
  ./usr/lib/zemtally/zemtally-tray-xorg.so ./usr/share/doc/zemtally-agent-desktop/changelog.gz \
  ./usr/share/doc/zemtally-agent-desktop/copyright ./usr/share/lintian/overrides/zemtally-agent-desktop |
  sort)"
[ "$files" = "$expected" ] || fail "the desktop package holds: $files"

bin="$work/root/usr/bin/zemtally-agent"
mkdir -p "$work/home"
[ "$(HOME="$work/home" "$bin" --version)" = "zemtally-agent 0.1.0" ]
HOME="$work/home" "$bin" -h | grep -q "usage: zemtally-agent"
status="$(cd "$work/home" && HOME="$work/home" "$bin" status)"
echo "$status" | grep -qx "pending activities: 0"
echo "$status" | grep -qx "pending screenshots: 0"

signin() {
  (cd "$work/home" && env -u DISPLAY -u ZEMTALLY_MODULE_DIR HOME="$work/home" "$bin" run --no-tray </dev/null || true)
}
# The core alone: no sign-in window to load, so the terminal, and the line says what is missing.
out="$(signin)"
echo "$out"
echo "$out" | head -1 | grep -q '^\[zemtally\] Tk login unavailable (LoadError: zemtally-tk.so not found'
echo "$out" | grep -q 'Username: \[zemtally\] sign-in cancelled'

# With the modules: the packaged build signs in through Tk (loaded from the installed module
# folder: without a display Tk itself answers, not the loader), never through GTK, then the
# terminal.
dpkg-deb -x "$desktop" "$work/root"
out="$(signin)"
echo "$out"
echo "$out" | head -1 | grep -q '^\[zemtally\] Tk login unavailable (TclError: '
echo "$out" | grep -q 'Username: \[zemtally\] sign-in cancelled'
echo "package: ok"
