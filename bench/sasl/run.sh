#!/usr/bin/env bash
# SASL benchmark: CRAM-MD5, DIGEST-MD5 and SCRAM-SHA-256 whole exchanges and message
# identifiers per second per thread, on one thread and on half the cores side by side
# (SASLBENCH_THREADS), SASLBENCH_ROUNDS rounds of SASLBENCH_SECONDS each; one thread
# is pinned to a core with taskset when it is there. Usage: run.sh [build dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bench="$build/bench/sasl/saslbench"
if [ ! -x "$bench" ]; then
  echo "sasl: $bench is not built"
  exit 1
fi
rounds=${SASLBENCH_ROUNDS:-5}
seconds=${SASLBENCH_SECONDS:-1}
many=${SASLBENCH_THREADS:-$(( $(nproc) / 2 > 1 ? $(nproc) / 2 : 2 ))}
pin=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 4 ]; then pin=(taskset -c 1); fi
for mode in cram digest scram msgid; do
  "${pin[@]}" "$bench" "$mode" --threads 1 --rounds "$rounds" --seconds "$seconds" | grep -v ' round '
  "$bench" "$mode" --threads "$many" --rounds "$rounds" --seconds "$seconds" | grep -v ' round '
done
