#!/usr/bin/env bash
# TVP client benchmark: "SET USER ?" round trips through the TVP client against a raw
# ping-pong of the same bytes, and a 10 MB literal through tvpReadLiteral against plain
# receives, alternately in ROUNDS rounds on one connection each, against one small
# server (tvpbench serve) on loopback.
#   bench/tvp/run.sh BUILD_DIR
# Environment: ROUNDS (7), TVPBENCH_N (round trips per round, 20000), LITERAL (bytes,
# 10485760). With 4 or more cores the server runs on core 0 and the clients on core 1.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bench=$build/bench/tvp/tvpbench
if [ ! -x "$bench" ]; then
  echo "tvp: $bench is not built; build the tree first (make bench builds and runs)" >&2
  exit 1
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
srv_pin=() cli_pin=()
if [ "$(nproc)" -ge 4 ] && command -v taskset >/dev/null; then
  srv_pin=(taskset -c 0) cli_pin=(taskset -c 1)
  echo "tvp: server pinned on core 0, clients on core 1"
fi
"${srv_pin[@]}" "$bench" serve "$port" > /dev/null &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
"${cli_pin[@]}" "$bench" pingpong "$port" "${TVPBENCH_N:-20000}"
"${cli_pin[@]}" "$bench" literal "$port"
