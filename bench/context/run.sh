#!/usr/bin/env bash
# Context benchmark: one context that spills against a plain program writing and
# reading the same bytes through the same directory, alternating in one run.
#   bench/context/run.sh BUILD_DIR
# Environment: CTXBENCH_BYTES (1G), CTXBENCH_ROUNDS (3), CTXBENCH_DIR (the directory
# of both files; default a scratch directory under ${TMPDIR:-/tmp}), BENCH_CPUS (a
# taskset core list to pin to, e.g. 2).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool=$build/bench/context/ctxbench
if [ ! -x "$tool" ]; then
  echo "context: $tool is not built; build the tree first (make bench builds and runs)" >&2
  exit 1
fi
dir=${CTXBENCH_DIR:-}
scratch=
if [ -z "$dir" ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/ctxbench.XXXXXX")
  dir=$scratch
fi
trap '[ -z "$scratch" ] || rm -rf "$scratch"' EXIT
pin=()
[ -z "${BENCH_CPUS:-}" ] || pin=(taskset -c "$BENCH_CPUS")
"${pin[@]}" "$tool" --bytes "${CTXBENCH_BYTES:-1G}" --rounds "${CTXBENCH_ROUNDS:-3}" --dir "$dir"
