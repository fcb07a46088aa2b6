#!/usr/bin/env bash
# Sets up, builds and runs the agent (only the agent and its desktop modules: no tests).
#   run.sh demo [RUN OPTIONS]   the agent against a local stand-in of the tracking server
#   run.sh [ARGUMENTS]          the agent itself; arguments go to zemtally-agent
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZEMTALLY_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh" run
configure=()
# A new build folder leaves the tests and benchmarks out and compiles each library's sources
# as one unit (the same code and flags; about half the compiler's time, most of a first run's
# wait after the packages); an existing one keeps its choices.
if [ ! -f "$build/CMakeCache.txt" ]; then
  configure=(-DZEMTALLY_BUILD_TESTS=OFF -DCMAKE_UNITY_BUILD=ON)
fi
ZEMTALLY_BUILD_DIR="$build" ZEMTALLY_BUILD_TARGET=zemtally-agent \
  "$root/scripts/build.sh" "${configure[@]}" >&2
agent="$build/src/zemtally-agent"

if [ "${1:-}" != demo ]; then
  exec "$agent" "$@"
fi
shift

# The demo keeps its settings, buffer and screenshots in the build folder, apart from the
# user's own; the stand-in listens on loopback only and ends with this script.
demo="$build/demo"
mkdir -p "$demo"
if [ ! -f "$demo/agent.toml" ]; then
  q() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }
  cat >"$demo/agent.toml" <<TOML
[agent]
poll_interval = 2.0
flush_interval = 10.0
buffer_path = $(q "$demo/agent-buffer.db")
shots_dir = $(q "$demo/agent-shots")
TOML
  chmod 600 "$demo/agent.toml"
fi
rm -f "$demo/standin.url"
python3 "$root/scripts/standin_server.py" --demo >"$demo/standin.url" &
standin=$!
trap 'kill "$standin" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$demo/standin.url" ] && break
  kill -0 "$standin" 2>/dev/null || { echo "run: the stand-in server did not start" >&2; exit 1; }
  sleep 0.1
done
url="$(head -n1 "$demo/standin.url")"
cat <<TEXT
------------------------------------------------------------------------------------------
 Stand-in tracking server for trying the agent (not a real server): $url
 It listens on this machine's loopback address only and keeps what it receives in memory.
 Sign in as   demo / demo
 Your day:    $url/me   (also "Open My Day" in the tray menu)
 Ctrl-C stops the agent and the stand-in.
------------------------------------------------------------------------------------------
TEXT
status=0
env -u QUORVAL_SERVER_URL -u ZEMTALLY_API_TOKEN -u QUORVAL_API_TOKEN ZEMTALLY_SERVER_URL="$url" \
  "$agent" -c "$demo/agent.toml" run "$@" || status=$?
exit "$status"
