#!/usr/bin/env bash
# TLS contexts: makes the test certificates in a scratch folder, then runs tlsbench
# (pinned to one CPU when taskset is there). TLSBENCH_ROUNDS (5) and TLSBENCH_SECONDS
# (1) set the rounds and their length.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
bin="$build/bench/tls/tlsbench"
[ -x "$bin" ] || { echo "tls: $bin is not built"; exit 0; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 "$here/../../tests/integration/certs.py" "$scratch/certs" >/dev/null
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(( $(nproc) - 1 ))")
"${pin[@]}" "$bin" "$scratch/certs" "${TLSBENCH_ROUNDS:-5}" "${TLSBENCH_SECONDS:-1}"
# The server itself: tavelin on an implicit-TLS bind against openssl s_server.
"$here/server.sh" "$build"
