#!/usr/bin/env bash
# make demo: runs a real tavelin in the foreground on the sample configuration of
# examples/, in a fresh scratch directory demo-run/ (every run starts from the
# example again, so a configuration edited or broken in an earlier run never
# sticks). The log is echoed to the console; Ctrl+C (SIGINT) stops the server
# cleanly. The line-protocol module serves on 127.0.0.1:2525 (DEMO_PORT changes
# it; DEMO_RUN names another scratch directory). From another terminal try
#   python3 scripts/lineclient.py 127.0.0.1 2525   (every line comes back; QUIT ends it)
#   demo-run/tavelin -k reconfig     demo-run/tavelin -k rotate     demo-run/tavelin -k stop
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
binary="$build/server/tavelin"
[ -x "$binary" ] || { echo "demo: $binary is not built (run make build)" >&2; exit 1; }

port="${DEMO_PORT:-2525}"
case "$port" in
  ''|*[!0-9]*) echo "demo: DEMO_PORT must be a port number, not '$port'" >&2; exit 1 ;;
esac
if [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "demo: DEMO_PORT must lie between 1 and 65535, not $port" >&2; exit 1
fi

run="${DEMO_RUN:-demo-run}"
rm -rf "$run"
mkdir -p "$run"
# The server makes its own directory the current one, so it runs from a link inside
# the scratch directory and finds tavelin.xml, its log and PID file there.
ln -s "$binary" "$run/tavelin"
# The modules are found through a link to the build's module directory.
ln -s "$build/modules" "$run/modules"
grep -q '127\.0\.0\.1:2525' examples/tavelin.xml ||
  { echo "demo: examples/tavelin.xml has no 127.0.0.1:2525 bind to move to port $port" >&2; exit 1; }
sed "s/127\.0\.0\.1:2525/127.0.0.1:$port/" examples/tavelin.xml >"$run/tavelin.xml"

echo "demo: the line protocol listens on 127.0.0.1:$port; talk to it with"
echo "        python3 scripts/lineclient.py 127.0.0.1 $port"
echo "      every line comes back; QUIT ends the session"
echo "demo: $run/tavelin with $run/tavelin.xml (log $run/tavelin.log); Ctrl+C stops it"
exec "$run/tavelin"
