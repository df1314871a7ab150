#!/usr/bin/env bash
# Control benchmark: the time of tavelin -k against an idle server.
#   bench/control/run.sh BUILD_DIR [--against OTHER_TAVELIN]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
exec python3 "$(dirname "$0")/klatency.py" "$build" "$@"
