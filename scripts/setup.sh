#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: only missing packages are installed, so a second run is quick.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries
  libsqlite3-dev libcurl4-openssl-dev ca-certificates nlohmann-json3-dev libtomlplusplus-dev
  libpcre2-dev libutf8proc-dev libjpeg62-turbo-dev libpng-dev libxcb1-dev libxcb-shm0-dev
  # Wayland sessions: the client library, its code generator and the protocol descriptions
  libwayland-dev wayland-protocols plasma-wayland-protocols
  # GNOME on Wayland: the session bus through sd-bus
  libsystemd-dev
  # the "xorg" tray backend's menu text
  libfreetype-dev libfontconfig-dev fonts-dejavu-core
  # the GTK module's tray backends: AppIndicator (headers; the module opens the library itself)
  libayatana-appindicator3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # Windows cross-compile check, and Wine to run its tests
  g++-mingw-w64-x86-64 wine64
  # desktop modules, loaded at run time
  libgtk-3-dev tk8.6-dev
  # tools the agent runs
  xdotool x11-utils xprintidle libnotify-bin xdg-utils
  # test and benchmark harness
  xvfb xauth matchbox-window-manager xterm x11-apps python3 python3-pil openssl sqlite3 procps
  # a headless sway with XWayland, a native Wayland window and simulated input
  sway xwayland foot wtype
  # a headless gnome-shell for the GNOME Wayland tests
  gnome-shell
  # fuzzing (libFuzzer comes with clang's runtime libraries)
  clang libclang-rt-14-dev
  # a private D-Bus session with a StatusNotifierWatcher for the appindicator tray tests
  dbus-daemon python3-dbus python3-gi
  # packaging
  dpkg-dev lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
