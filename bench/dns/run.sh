#!/usr/bin/env bash
# Resolver benchmark (see bench/README.md): bench/dns/run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/bench.py" "$(cd "${1:-build}" && pwd)"
