#!/usr/bin/env bash
# Page benchmark: tavweb's logon page (rendered and as XML) and a live profile page
# through nginx, against refcgi sending the same bytes. Usage: bench/pages/run.sh
# [build dir]; see bench.py for the environment variables.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
exec python3 "$here/bench.py" "$build"
