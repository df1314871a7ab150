#!/usr/bin/env bash
# make demo: the whole system on this machine -- a store converted by tavmigr from the
# sample Weasel installation in examples/weasel, tavelin with the line protocol and
# the management module, tavweb behind nginx on loopback -- in a fresh scratch
# directory demo-run/ (every run starts from the examples again). It prints the URL
# and the demo accounts; Ctrl+C stops all of it. Ports: DEMO_PORT (line protocol,
# 2525), DEMO_WEB_PORT (the web pages, 8080), DEMO_TVP_PORT (management, 8123);
# DEMO_RUN names another scratch directory. From another terminal try
#   python3 scripts/lineclient.py 127.0.0.1 2525   (every line comes back; QUIT ends it)
#   demo-run/tavelin -k reconfig     demo-run/tavelin -k rotate     demo-run/tavelin -k stop
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
exec python3 scripts/demo.py "$build"
