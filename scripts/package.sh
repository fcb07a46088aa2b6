#!/usr/bin/env bash
# Builds the Debian packages (packaged build, installed under /usr) into ./build-package
# (or $ZEMTALLY_PACKAGE_DIR) and prints the paths of the two .deb files: the core
# (zemtally-agent) on the first line, the desktop modules (zemtally-agent-desktop) on the second.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${ZEMTALLY_PACKAGE_DIR:-$root/build-package}"
"$root/scripts/setup.sh" >&2
gen=()
if [ ! -f "$out/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
cmake -S "$root" -B "$out" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DZEMTALLY_PACKAGED=ON \
  -DCMAKE_INSTALL_PREFIX=/usr -DZEMTALLY_BUILD_TESTS=OFF >&2
cmake --build "$out" --parallel "$(nproc)" >&2
rm -f "$out"/zemtally-agent_*.deb "$out"/zemtally-agent-desktop_*.deb
(cd "$out" && cpack -G DEB >&2)
ls "$out"/zemtally-agent_*.deb
ls "$out"/zemtally-agent-desktop_*.deb
