#!/usr/bin/env bash
# Migration benchmark: converts a synthetic Weasel store (BENCH_MESSAGES messages,
# default 100000) with tavmigr and with the plain LF -> CR LF converter, in the same
# run, and prints both times, their ratio and the peak RSS. Usage: run.sh [build dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
exec python3 "$here/bench.py" "$build"
