#!/usr/bin/env bash
# External program benchmark: starts through the runner (epRun, read to the end,
# epClose, reaped) against a plain posix_spawn + waitpid loop of the same command,
# alternating in one run.
#   bench/extprog/run.sh BUILD_DIR
# Environment: EPBENCH_COUNT (starts per round, 300), EPBENCH_ROUNDS (9), BENCH_CPUS
# (a taskset core list to pin to, e.g. 2-3).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool=$build/bench/extprog/epbench
if [ ! -x "$tool" ]; then
  echo "extprog: $tool is not built; build the tree first (make bench builds and runs)" >&2
  exit 1
fi
pin=()
[ -z "${BENCH_CPUS:-}" ] || pin=(taskset -c "$BENCH_CPUS")
"${pin[@]}" "$tool" --count "${EPBENCH_COUNT:-300}" --rounds "${EPBENCH_ROUNDS:-9}"
