#!/usr/bin/env bash
# Builds are done by the Makefile; the demo grows with the server.
set -euo pipefail
echo "Built in ${1:-build}. The server demo arrives with the server program."
