#!/usr/bin/env bash
# Log benchmark: records per second and CPU per record with 1, 4 and 16 threads
# writing to one log file, and the cost of a record filtered out by its level.
#   bench/log/run.sh BUILD_DIR     Environment: LOGBENCH_RECORDS (per thread, 200000)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/bench/log/bench_log
records=${LOGBENCH_RECORDS:-200000}
[ -x "$bin" ] || { echo "log: $bin is not built" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/logbench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
for threads in 1 4 16; do
  "$bin" "$scratch/bench.log" "$threads" "$records"
done
"$bin" "$scratch/bench.log" 4 "$records" filtered
