#!/usr/bin/env bash
# make demo: runs a real tavelin in the foreground on the sample configuration of
# examples/, in the scratch directory demo-run/. The log is echoed to the console;
# Ctrl+C (SIGINT) stops the server cleanly. From another terminal try
#   demo-run/tavelin -k reconfig     demo-run/tavelin -k rotate     demo-run/tavelin -k stop
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
binary="$build/server/tavelin"
[ -x "$binary" ] || { echo "demo: $binary is not built (run make build)" >&2; exit 1; }

run=demo-run
mkdir -p "$run"
# The server makes its own directory the current one, so it runs from a link inside
# the scratch directory and finds tavelin.xml, its log and PID file there.
ln -sfn "$binary" "$run/tavelin"
[ -f "$run/tavelin.xml" ] || cp examples/tavelin.xml "$run/tavelin.xml"
echo "demo: $run/tavelin with $run/tavelin.xml (log $run/tavelin.log); Ctrl+C stops it"
exec "$run/tavelin"
