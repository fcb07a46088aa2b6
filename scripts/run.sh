#!/usr/bin/env bash
# Sets up, builds and runs the agent; arguments go to zemtally-agent.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" >&2
exec "${ZEMTALLY_BUILD_DIR:-$root/build}/src/zemtally-agent" "$@"
