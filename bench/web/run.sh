#!/usr/bin/env bash
# Web benchmark: tavweb against a threaded libfcgi responder sending the same bytes,
# straight over FastCGI and through nginx with wrk, and a large multipart upload.
# Usage: bench/web/run.sh [build dir]; see bench.py for the environment variables.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
exec python3 "$here/bench.py" "$build"
