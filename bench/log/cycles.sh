#!/usr/bin/env bash
# What logging costs the server: connection cycles (connect, greeting, QUIT, answer,
# close) through the line-protocol module with the log at level 1 and at level 4 (the
# example configuration's level: a few records per session) to a file, in
# alternating rounds, with bench/net's load generator. Given two build directories,
# both servers are measured in the same rounds (to compare a change with its base).
#   bench/log/cycles.sh BUILD_DIR [OTHER_BUILD_DIR]
# Environment: CYCLES_ROUNDS (5), CYCLES_DURATION (3 s), CYCLES_CONCURRENCY ("16 64").
# With 8 or more CPUs the servers run on the first half and the load generator on the
# second half (taskset).
set -euo pipefail
builds=()
for b in "$@"; do builds+=("$(cd "$b" && pwd)"); done
[ ${#builds[@]} -ge 1 ] || { echo "usage: $0 BUILD_DIR [OTHER_BUILD_DIR]" >&2; exit 1; }
loadgen=${builds[0]}/bench/net/loadgen
rounds=${CYCLES_ROUNDS:-5}
duration=${CYCLES_DURATION:-3}
concurrencies=${CYCLES_CONCURRENCY:-16 64}
for b in "${builds[@]}"; do
  for f in "$b/server/tavelin" "$b/modules/lineproto.so"; do
    [ -e "$f" ] || { echo "cycles: $f is not built" >&2; exit 1; }
  done
done
[ -x "$loadgen" ] || { echo "cycles: $loadgen is not built" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

cpus=$(nproc)
server_cpus= load_cpus=
if [ "$cpus" -ge 8 ]; then
  half=$((cpus / 2))
  server_cpus="taskset -c 0-$((half - 1))"
  load_cpus="taskset -c $half-$((cpus - 1))"
  echo "servers on CPUs 0-$((half - 1)), load generator on CPUs $half-$((cpus - 1))"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/logcycles.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start NAME BUILD LEVEL: a server in $scratch/NAME; sets port[NAME].
declare -A port
start() {
  local name=$1 build=$2 level=$3 dir=$scratch/$1 p
  p=$(free_port)
  mkdir "$dir"
  ln -s "$build/server/tavelin" "$dir/tavelin"
  cat >"$dir/tavelin.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<server>
  <logging><file>tavelin.log</file><level>$level</level></logging>
  <load-module>$build/modules/lineproto.so</load-module>
  <module-lineproto><host><bind>127.0.0.1:$p</bind></host></module-lineproto>
</server>
EOF
  (cd "$scratch" && TAVELIN_EVENT_NS=logcycles-$$-$name exec $server_cpus "$dir/tavelin" \
      </dev/null >"$dir/console.out" 2>&1) &
  pids+=($!)
  for _ in $(seq 50); do
    "$loadgen" probe --port "$p" --timeout 1 >/dev/null 2>&1 && { port[$name]=$p; return; }
    sleep 0.2
  done
  echo "cycles: server $name did not start:" >&2
  cat "$dir/console.out" >&2
  exit 1
}

names=()
for i in "${!builds[@]}"; do
  for level in 1 4; do
    start "b$i-l$level" "${builds[$i]}" "$level"
    names+=("b$i-l$level")
  done
done

declare -A rates
for c in $concurrencies; do
  for r in $(seq "$rounds"); do
    for n in "${names[@]}"; do
      out=$($load_cpus "$loadgen" connrate --concurrency "$c" --port "${port[$n]}" \
              --duration "$duration" --warmup 0.5 | grep '^RESULT ')
      cps=$(echo "$out" | sed -n 's/.* cps=\([0-9.]*\).*/\1/p')
      rates[$n $c]="${rates[$n $c]:-} $cps"
    done
  done
done

# median and spread of a list of numbers
stats() { printf '%s\n' $1 | sort -n | awk '{v[NR]=$1} END {m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; printf "%.0f (%.0f-%.0f)", m, v[1], v[NR]}'; }
median() { printf '%s\n' $1 | sort -n | awk '{v[NR]=$1} END {print (NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2}'; }

echo "connection cycles per second, median of $rounds rounds (min-max), $duration s each"
for c in $concurrencies; do
  for i in "${!builds[@]}"; do
    l1=${rates[b$i-l1 $c]} l4=${rates[b$i-l4 $c]}
    ratio=$(awk -v a="$(median "$l4")" -v b="$(median "$l1")" 'BEGIN {printf "%.2f", a / b}')
    echo "  ${builds[$i]}, $c in flight: level 1 $(stats "$l1"), level 4 $(stats "$l4"), level 4 / level 1 = $ratio"
  done
done
