#!/usr/bin/env bash
# Measures what a newcomer waits for on a fresh Debian 12 and Debian 13 machine: from
# `git clone` to the first span on the stand-in's day page, through the README's first command
# (`./scripts/run.sh demo`), phase by phase, one release after the other.
#
#   sudo bench/first_run_time.sh [REF [RELEASE...]]
#     REF: a branch, tag or HEAD to clone (default HEAD); RELEASE: bookworm, trixie (default both)
#
# The fresh machine is a root of the release built once with mmdebstrap (minbase, plus git and
# ca-certificates; the main, updates and security suites; empty package lists and cache; by
# tests/integration/test_package_fresh_root.py, which the package test shares) and kept as a
# tarball; every run unpacks a pristine copy, enters it with chroot in its own mount
# and process namespaces (sharing this machine's network to reach the mirror), clones REF from
# a bundle and runs the command as root. The display is an Xvfb started here beforehand (a
# newcomer has a desktop; Xvfb is not part of what run.sh installs), and the sign-in window
# is filled in by xdotool as soon as it shows. Needs root, mmdebstrap, Xvfb, xdotool, xprop,
# curl.
#
#   ZEMTALLY_FRESH_CACHE     where the root tarballs are kept (default ~/.cache/zemtally-fresh)
#   ZEMTALLY_FRESH_MIRROR    Debian mirror (default: the Debian archive of this machine's apt
#                            sources, else http://deb.debian.org/debian)
#   ZEMTALLY_FRESH_SECURITY  its security archive (default likewise)
#   ZEMTALLY_FRESH_KEEP=1    keep the used root (its path is printed) for a look afterwards
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:-HEAD}"
if [ $# -le 1 ]; then set -- "$ref" bookworm trixie; fi
if [ $# -gt 2 ]; then
  # One release after the other, each in a fresh root of its own.
  for release in "${@:2}"; do "$0" "$ref" "$release"; done
  exit 0
fi
release="$2"
case "$release" in
  bookworm) name="Debian 12" ;;
  trixie) name="Debian 13" ;;
  *) echo "first_run_time: RELEASE is bookworm or trixie" >&2; exit 2 ;;
esac
limit=2400  # seconds before giving up (a loaded machine takes several times an idle one's)

if [ "$(id -u)" -ne 0 ]; then echo "first_run_time: needs root (chroot)" >&2; exit 2; fi
for t in mmdebstrap Xvfb xdotool xprop curl unshare git python3; do
  command -v "$t" >/dev/null || { echo "first_run_time: needs $t" >&2; exit 2; }
done

tarball="$(python3 "$repo/tests/integration/test_package_fresh_root.py" --root-tarball "$release" | tail -n1)"
[ -f "$tarball" ] || { echo "first_run_time: no $name root" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/var/tmp}/first-run.XXXXXX")"
root="$work/root"
xvfb="" ns="" typer=""
cleanup() {
  set +e
  [ -n "$typer" ] && kill "$typer" 2>/dev/null
  [ -n "$ns" ] && kill -KILL "$ns" 2>/dev/null && wait "$ns" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  if [ "${ZEMTALLY_FRESH_KEEP:-0}" = 1 ]; then
    echo "first_run_time: kept $root" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
mkdir "$root"
tar -C "$root" -xf "$tarball"
git -C "$repo" bundle create "$root/root/agent.bundle" "$ref" 2>/dev/null
cp /etc/resolv.conf "$root/etc/resolv.conf"
lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
dpkg_lines0=$(lines "$root/var/log/dpkg.log")

display=""
for n in $(seq 90 130); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

app="$root/root/zemtally-agent"
log="$work/run.log"
load0=$(cut -d' ' -f1-3 /proc/loadavg)
start=$(date +%s.%N)
unshare --mount --propagation private --pid --fork --kill-child -- bash -c '
  r=$1; shift
  mount -t proc proc "$r/proc"
  mount --rbind /dev "$r/dev"
  mount --rbind /sys "$r/sys"
  mkdir -p "$r/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$r/tmp/.X11-unix"
  exec chroot "$r" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb DISPLAY="$1" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd /root && git clone -q agent.bundle zemtally-agent && cd zemtally-agent &&
             exec ./scripts/run.sh demo"
' first-run "$root" "$display" </dev/null >"$log" 2>&1 &
ns=$!

# Fills in the sign-in window as a person would, as soon as it shows.
(
  exec >/dev/null 2>&1
  export DISPLAY="$display"
  while :; do
    for w in $(xdotool search --class zemtally-agent); do
      if xprop -id "$w" _NET_WM_NAME | grep -q 'Sign in'; then
        date +%s.%N >"$work/window"
        sleep 0.3
        xdotool windowfocus --sync "$w"
        xdotool type --delay 20 demo
        xdotool key Tab
        xdotool type --delay 20 demo
        xdotool key Return
        date +%s.%N >"$work/signin"
        exit 0
      fi
    done
    sleep 0.2
  done
) &
typer=$!

declare -A at
mark() { [ -n "${at[$1]:-}" ] || at[$1]=$(date +%s.%N); }
span=""
while :; do
  now=$(date +%s.%N)
  if ! kill -0 "$ns" 2>/dev/null; then
    echo "first_run_time: run.sh ended before the first span; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
  if awk "BEGIN { exit !($now - $start > $limit) }"; then
    echo "first_run_time: no span after $limit s; output:" >&2
    cat "$log" >&2
    exit 1
  fi
  [ -x "$app/scripts/run.sh" ] && mark cloned
  compgen -G "$root/var/cache/apt/archives/*.deb" >/dev/null ||
    compgen -G "$root/var/cache/apt/archives/partial/*" >/dev/null && mark downloading
  [ "$(lines "$root/var/log/dpkg.log")" -gt "$dpkg_lines0" ] && mark installing
  [ -d "$app/build" ] && mark configuring
  [ -f "$app/build/build.ninja" ] && mark building
  [ -d "$app/build/demo" ] && mark starting
  if [ -s "$app/build/demo/standin.url" ]; then
    url=$(head -n1 "$app/build/demo/standin.url")
    if curl -fsS --max-time 2 "$url/me" 2>/dev/null | grep -Eq '<p>[1-9][0-9]* spans'; then
      span=$(date +%s.%N)
      # CPU time of everything run.sh has finished (the clone, apt, dpkg, cmake, the compiler):
      # a figure the other work on the machine does not inflate.
      child=$(pgrep -P "$ns" | head -n1)
      cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15 + $16 + $17) / hz }' \
        "/proc/$child/stat" 2>/dev/null || echo "?")
      break
    fi
  fi
  sleep 0.5
done

between() {
  if [ -n "${1:-}" ] && [ -n "${2:-}" ]; then awk "BEGIN { printf \"%6.1f\", $2 - $1 }"
  else printf '%6s' -; fi
}
since() { between "$start" "${1:-}"; }
signin=$(cat "$work/signin" 2>/dev/null || true)
window=$(cat "$work/window" 2>/dev/null || true)
echo "first run on a fresh $name root ($(nproc) cores), REF $(git -C "$repo" rev-parse --short "$ref")"
printf '  %-46s %s s\n' \
  "clone" "$(between "$start" "${at[cloned]:-}")" \
  "set-up check, apt-get update, resolving" "$(between "${at[cloned]:-}" "${at[downloading]:-}")" \
  "download of the packages" "$(between "${at[downloading]:-}" "${at[installing]:-}")" \
  "unpack and configure of the packages" "$(between "${at[installing]:-}" "${at[configuring]:-}")" \
  "cmake configure" "$(between "${at[configuring]:-}" "${at[building]:-}")" \
  "build of the agent and its modules" "$(between "${at[building]:-}" "${at[starting]:-}")" \
  "agent start to first span on the page" "$(between "${at[starting]:-}" "$span")"
printf '  %-46s %s s\n' "(sign-in window shown at)" "$(since "$window")" \
  "(sign-in typed at)" "$(since "$signin")"
printf '  %-46s %s s\n' "TOTAL, clean clone to first span" "$(since "$span")"
echo "CPU time of the steps before the agent: $cpu s; load average at the start: $load0," \
  "at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "packages installed: $(chroot "$root" dpkg-query -W -f='${db:Status-Status}\n' | grep -cx installed)," \
  "downloaded: $(du -sm "$root/var/cache/apt/archives" | cut -f1) MB"
