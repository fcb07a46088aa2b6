#!/usr/bin/env bash
# Installs the Debian packages the project needs.
#   setup.sh run    what building and running the agent needs (and the stand-in server)
#   setup.sh        that, plus what the tests, benchmarks, cross-compile and packaging add
# Idempotent: only missing packages are installed, so a second run is quick.
# Debian 12 and 13: metapackages where one exists; "a|b" takes the first name this release
# has (a package installed under either name counts).
set -euo pipefail

RUN_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries
  libsqlite3-dev libcurl4-openssl-dev ca-certificates nlohmann-json3-dev libtomlplusplus-dev
  libpcre2-dev libutf8proc-dev libjpeg62-turbo-dev libpng-dev libxcb1-dev libxcb-shm0-dev
  # X11: the idle time from the MIT-SCREEN-SAVER extension
  libxcb-screensaver0-dev
  # Wayland sessions: the client library, its code generator and the protocol descriptions
  libwayland-dev wayland-protocols plasma-wayland-protocols
  # GNOME on Wayland: the session bus through sd-bus
  libsystemd-dev
  # the "xorg" tray backend's menu text
  libfreetype-dev libfontconfig-dev fonts-dejavu-core
  # the GTK module's tray backends: AppIndicator (headers; the module opens the library itself)
  libayatana-appindicator3-dev
  # desktop modules, loaded at run time (tk8.6.pc requires tcl.pc, which only tcl-dev has)
  libgtk-3-dev tk8.6-dev tcl-dev
  # tools the agent runs
  xdotool x11-utils xprintidle libnotify-bin xdg-utils
  # the local stand-in of the tracking server
  python3
)

TEST_PACKAGES=(
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # Windows cross-compile check, and Wine to run its tests
  g++-mingw-w64-x86-64 wine64
  # test and benchmark harness
  xvfb xauth matchbox-window-manager xterm x11-apps python3-pil openssl sqlite3 procps
  # the X11 benchmark's Python reference
  python3-xlib
  # a real HTTP proxy (the executable alone, no system service) for the client's proxy tests
  tinyproxy-bin
  # a headless sway with XWayland, a native Wayland window and simulated input
  sway xwayland foot wtype
  # a read-only and a full file system for the buffer's tests, mounted in a user namespace
  mount
  # a headless gnome-shell for the GNOME Wayland tests
  gnome-shell
  # a headless KWin for the KDE Wayland tests, with a native GTK 4 window (gtk4-demo)
  kwin-wayland qtwayland5 gtk-4-examples
  # fuzzing (libFuzzer comes with clang's runtime libraries)
  clang libclang-rt-dev
  # a private D-Bus session with a StatusNotifierWatcher for the appindicator tray tests
  dbus-daemon python3-dbus python3-gi
  # real tray hosts the tray tests dock the icon in
  trayer tint2 polybar xfce4-panel
  # packaging
  dpkg-dev lintian
  # the Windows build: its static libraries built from Debian's sources (posix-thread compilers,
  # zlib for mingw, nasm for libjpeg-turbo), and its MSI
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev nasm wixl msitools gir1.2-libmsi-1.0
  # Authenticode signatures of the Windows programs and the MSI, and their check
  osslsigncode
  # the Windows desktop checks type on a keyboard layout of their choosing
  x11-xkb-utils
  # SQLite's single-file source is generated with tclsh
  tcl
  # the first-run measurement (bench/first_run_time.sh): a fresh Debian 12 root, its day page
  mmdebstrap curl
)

case "${1:-all}" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  all|test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
apt_install() { $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null; }

installed() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed; }
available() {
  local c
  c="$(apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}')"
  [ -n "$c" ] && [ "$c" != "(none)" ]
}

missing=()
for p in "${PACKAGES[@]}"; do
  have=""
  for name in ${p//|/ }; do
    if installed "$name"; then have=1; break; fi
  done
  [ -n "$have" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

$SUDO apt-get update -qq
names=()
for p in "${missing[@]}"; do
  if [ "${p//|/}" = "$p" ]; then names+=("$p"); continue; fi
  pick=""
  for name in ${p//|/ }; do
    if available "$name"; then pick="$name"; break; fi
  done
  if [ -z "$pick" ]; then
    . /etc/os-release 2>/dev/null || true
    echo "setup: ${PRETTY_NAME:-this system} has none of: ${p//|/, }" >&2
    exit 1
  fi
  names+=("$pick")
done
echo "setup: installing ${names[*]}" >&2
apt_install "${names[@]}"
