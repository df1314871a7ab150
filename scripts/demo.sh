#!/usr/bin/env bash
# make demo: runs a real tavelin in the foreground on the sample configuration of
# examples/, in the scratch directory demo-run/. The log is echoed to the console;
# Ctrl+C (SIGINT) stops the server cleanly. The line-protocol module serves on
# 127.0.0.1:2525 (DEMO_PORT changes it). From another terminal try
#   nc 127.0.0.1 2525        (every line comes back; QUIT ends the session)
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
# The modules are found through a link to the build's module directory.
ln -sfn "$build/modules" "$run/modules"
port="${DEMO_PORT:-2525}"
[ -f "$run/tavelin.xml" ] || sed "s/127\.0\.0\.1:2525/127.0.0.1:$port/" examples/tavelin.xml >"$run/tavelin.xml"
echo "demo: the line protocol listens on 127.0.0.1:$port; talk to it with"
echo "        nc 127.0.0.1 $port    or    python3 -m telnetlib 127.0.0.1 $port"
echo "      every line comes back; QUIT ends the session"
echo "demo: $run/tavelin with $run/tavelin.xml (log $run/tavelin.log); Ctrl+C stops it"
exec "$run/tavelin"
