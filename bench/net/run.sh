#!/usr/bin/env bash
# Network benchmark: measures tavelin (line-protocol module) against the reference echo
# server with the same load generator and prints the ratios next to their targets.
#   bench/net/run.sh BUILD_DIR
# Environment: NETBENCH_DURATION (seconds measured per run, default 3),
# NETBENCH_ROUNDS (ping-pong and connection-rate rounds per server, the best kept; 3),
# NETBENCH_WARMUP (0.5), NETBENCH_IDLE (idle connections, 10000), NETBENCH_IDLE_ROUNDS
# (rounds of alone / with idle, 2),
# NETBENCH_MAX_ERRORS (connections a server may end early before a run counts as
# failed; they are reported and left out of the rates; default 1000000, 0 is strict).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
loadgen=$build/bench/net/loadgen
refecho=$build/bench/net/refecho
tavelin=$build/server/tavelin
module=$build/modules/lineproto.so
duration=${NETBENCH_DURATION:-3}
warmup=${NETBENCH_WARMUP:-0.5}
idle=${NETBENCH_IDLE:-10000}
active=10
max_errors=${NETBENCH_MAX_ERRORS:-1000000}
rounds=${NETBENCH_ROUNDS:-3}
idle_rounds=${NETBENCH_IDLE_ROUNDS:-2}

for tool in "$loadgen" "$refecho"; do
  if [ ! -x "$tool" ]; then
    echo "net: $tool is not built; build the tree first (make bench builds and runs)" >&2
    exit 1
  fi
done

# Descriptors: the load generator holds the idle and active connections, and the
# server the same number again; each process has its own limit, inherited from here.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
limit=$(ulimit -n)
need=$((idle + active + 200))
if [ "$limit" != unlimited ] && [ "$limit" -lt "$need" ]; then
  echo "net: the descriptor limit is $limit (hard limit $(ulimit -Hn)); $need are needed" \
       "for $idle idle connections; holding $((limit - active - 200)) instead"
  idle=$((limit - active - 200))
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/netbench.XXXXXX")
ref_pid=
tav_pid=
lg_pid=
tav_ns=netbench-$$-$RANDOM$RANDOM

stop_pid() {   # pid: TERM, then KILL after 5 s
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_tavelin() {
  [ -n "$tav_pid" ] || return 0
  if kill -0 "$tav_pid" 2>/dev/null; then
    TAVELIN_EVENT_NS=$tav_ns timeout 10 "$scratch/tav/tavelin" -k stop >/dev/null 2>&1 || true
    local i
    for i in $(seq 100); do
      kill -0 "$tav_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  stop_pid "$tav_pid"
  wait "$tav_pid" 2>/dev/null || true
  tav_pid=
}

cleanup() {
  if [ -n "$lg_pid" ]; then
    kill -TERM "$lg_pid" 2>/dev/null || true
    wait "$lg_pid" 2>/dev/null || true
  fi
  stop_tavelin
  if [ -n "$ref_pid" ]; then
    stop_pid "$ref_pid"
    wait "$ref_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# -- reference server ------------------------------------------------------------
"$refecho" --port 0 --lifetime 600 >"$scratch/refecho.out" 2>&1 &
ref_pid=$!
ref_port=
for _ in $(seq 50); do
  ref_port=$(sed -n 's/^refecho listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/refecho.out")
  [ -n "$ref_port" ] && break
  sleep 0.1
done
if [ -z "$ref_port" ]; then
  echo "net: the reference server did not start:" >&2
  cat "$scratch/refecho.out" >&2
  exit 1
fi

# -- tavelin -------------------------------------------------------------------------
tav_ok=0
tav_note=
if [ ! -x "$tavelin" ]; then
  tav_note="tavelin is not built ($tavelin)"
elif [ ! -f "$module" ]; then
  tav_note="the line-protocol module is not built ($module)"
else
  tav_port=$(free_port)
  mkdir "$scratch/tav"
  # The server makes its program's directory the current one: a link keeps every
  # relative name inside the scratch directory.
  ln -s "$tavelin" "$scratch/tav/tavelin"
  cat >"$scratch/tav/tavelin.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<server>
  <logging><level>1</level></logging>
  <load-module>$module</load-module>
  <module-lineproto>
    <host><bind>127.0.0.1:$tav_port</bind></host>
  </module-lineproto>
</server>
EOF
  (cd "$scratch" && TAVELIN_EVENT_NS=$tav_ns exec "$scratch/tav/tavelin" \
      </dev/null >"$scratch/tav/console.out" 2>&1) &
  tav_pid=$!
  for _ in $(seq 50); do
    if ! kill -0 "$tav_pid" 2>/dev/null; then
      tav_note="tavelin exited at start: $(tail -n 5 "$scratch/tav/console.out" | tr '\n' ' ')"
      break
    fi
    if "$loadgen" probe --port "$tav_port" --timeout 1 >"$scratch/probe.out" 2>&1; then
      tav_ok=1
      break
    fi
    sleep 0.2
  done
  if [ "$tav_ok" = 0 ] && [ -z "$tav_note" ]; then
    tav_note="the line-protocol module does not serve on 127.0.0.1:$tav_port: $(cat "$scratch/probe.out")"
  fi
  if [ "$tav_ok" = 0 ]; then
    stop_tavelin
  fi
fi
if [ "$tav_ok" = 1 ]; then
  echo "tavelin pid $tav_pid on 127.0.0.1:$tav_port, $(cat "$scratch/probe.out")"
else
  echo "net: $tav_note; measuring the reference server only"
fi
fd_count() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null; }
declare -A start_state end_state
start_state[ref]="$(fd_count "$ref_pid") descriptors, VmRSS $(rss_kib "$ref_pid") KiB"
[ "$tav_ok" = 1 ] && start_state[tav]="$(fd_count "$tav_pid") descriptors, VmRSS $(rss_kib "$tav_pid") KiB"
echo "reference pid $ref_pid on 127.0.0.1:$ref_port; $(nproc) CPUs, load average" \
     "$(cut -d' ' -f1-3 /proc/loadavg); ${duration} s per run after ${warmup} s warm-up"

# -- runs ------------------------------------------------------------------------------
declare -A result   # "scenario server" -> RESULT line, or "failed"

# run SCENARIO SERVER(ref|tav) loadgen-args...
run() {
  local scenario=$1 server=$2 port pid out
  shift 2
  if [ "$server" = ref ]; then port=$ref_port; pid=$ref_pid; else port=$tav_port; pid=$tav_pid; fi
  out=$scratch/$scenario.$server.out
  echo "-- $scenario, $([ "$server" = ref ] && echo reference || echo tavelin)${round:+, round $round}"
  # In the background, so that a TERM or INT reaches the trap at once.
  "$loadgen" "$@" --port "$port" --duration "$duration" --warmup "$warmup" \
    --max-errors "$max_errors" ${pid:+--pid "$pid"} >"$out" 2>&1 &
  lg_pid=$!
  if wait "$lg_pid"; then
    result[$scenario $server]=$(grep '^RESULT ' "$out")
    grep -v '^RESULT ' "$out" | sed 's/^/   /'
  else
    result[$scenario $server]=failed
    sed 's/^/   /' "$out"
  fi
  lg_pid=
  if [ "$server" = tav ] && ! kill -0 "$tav_pid" 2>/dev/null; then
    echo "net: tavelin ended during $scenario; its last output:"
    tail -n 20 "$scratch/tav/console.out" | sed 's/^/   /'
    tav_ok=0
  fi
}

# best SCENARIO SERVER KEY: keeps the round with the highest KEY. Other programs on the
# machine take CPU in bursts; the best of a few short rounds is the steadiest figure.
best() {
  local scenario=$1 server=$2 key=$3 line v old
  line=${result[$scenario $server]:-}
  [ -n "$line" ] || return 0
  if [ -n "${kept[$scenario $server]:-}" ] && [ "${kept[$scenario $server]}" != failed ]; then
    if [ "$line" = failed ]; then
      line=${kept[$scenario $server]}
    else
      v=$(sed -n "s/.* $key=\([^ ]*\).*/\1/p" <<<"$line")
      old=$(sed -n "s/.* $key=\([^ ]*\).*/\1/p" <<<"${kept[$scenario $server]}")
      awk -v a="$v" -v b="$old" 'BEGIN { exit !(a + 0 < b + 0) }' && line=${kept[$scenario $server]}
    fi
  fi
  kept[$scenario $server]=$line
}
declare -A kept

servers=(ref)
[ "$tav_ok" = 1 ] && servers+=(tav)
# Rounds alternate between the servers so both meet the same background load.
for round in $(seq "$rounds"); do
  for s in "${servers[@]}"; do
    [ "$s" = tav ] && [ "$tav_ok" = 0 ] && continue
    run pp10 "$s" pingpong --conns 10; best pp10 "$s" rtps
    run pp200 "$s" pingpong --conns 200; best pp200 "$s" rtps
    run connrate "$s" connrate --concurrency 32; best connrate "$s" cps
  done
done
for key in "${!kept[@]}"; do result[$key]=${kept[$key]}; done
unset round
for s in "${servers[@]}"; do
  [ "$s" = tav ] && [ "$tav_ok" = 0 ] && continue
  run idle "$s" idle --conns "$active" --idle "$idle" --rounds "$idle_rounds"
done
# What the servers hold once every client has gone: descriptors and memory that grew
# over the runs point at sessions that were never freed.
sleep 1
for s in "${servers[@]}"; do
  [ "$s" = tav ] && [ "$tav_ok" = 0 ] && continue
  pid=$([ "$s" = ref ] && echo "$ref_pid" || echo "$tav_pid")
  end_state[$s]="$(fd_count "$pid") descriptors, VmRSS $(rss_kib "$pid") KiB"
done

# -- table -----------------------------------------------------------------------------
field() {   # field SCENARIO SERVER KEY -> value, or empty
  local line=${result[$1 $2]:-}
  [ -n "$line" ] && [ "$line" != failed ] || return 0
  sed -n "s/.* $3=\([^ ]*\).*/\1/p" <<<"$line"
}

# row LABEL REF TAV VALUE TARGET-OP TARGET: VALUE is what the target is judged on
row() {
  awk -v label="$1" -v ref="$2" -v tav="$3" -v value="$4" -v op="$5" -v target="$6" 'BEGIN {
    verdict = "-"
    if (value != "") {
      ok = (op == ">=") ? value + 0 >= target + 0 : value + 0 <= target + 0
      verdict = ok ? "met" : "MISSED"
      value = sprintf("%.2f", value)
    } else value = "-"
    printf "%-34s %12s %12s %8s %4s %-5s %s\n", label, ref == "" ? "-" : ref,
           tav == "" ? "-" : tav, value, op, target, verdict
  }'
}
ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b }' || true; }

echo
echo "== net: tavelin against the reference echo server"
printf "%-34s %12s %12s %8s %10s %s\n" scenario reference tavelin value target verdict
r=$(field pp10 ref rtps); t=$(field pp10 tav rtps)
row "pingpong 10 conns, rt/s" "$r" "$t" "$(ratio "$t" "$r")" ">=" 0.8
r=$(field pp200 ref rtps); t=$(field pp200 tav rtps)
row "pingpong 200 conns, rt/s" "$r" "$t" "$(ratio "$t" "$r")" ">=" 0.5
r=$(field connrate ref cps); t=$(field connrate tav cps)
row "connection rate, conn/s" "$r" "$t" "$(ratio "$t" "$r")" ">=" 0.5
r=$(field idle ref ratio); t=$(field idle tav ratio)
row "$active active with $idle idle / alone" "$r" "$t" "$t" ">=" 0.5
r=$(field idle ref kib_per_idle); t=$(field idle tav kib_per_idle)
row "KiB resident per idle connection" "$r" "$t" "$t" "<=" 8
r=$(field idle ref idle_rtps); t=$(field idle tav idle_rtps)
row "  rt/s of the $active with idle held" "$r" "$t" "" "" ""
for sc in pp10 pp200 connrate; do
  r=$(field $sc ref cpuus); t=$(field $sc tav cpuus)
  row "  server CPU us per op, $sc" "$r" "$t" "" "" ""
done
echo "(value: tavelin/reference for the first three rows, tavelin's own figure below them)"
for s in ref tav; do
  [ -n "${start_state[$s]:-}" ] && [ -n "${end_state[$s]:-}" ] || continue
  echo "$([ $s = ref ] && echo reference || echo tavelin) before the runs: ${start_state[$s]}; after: ${end_state[$s]}"
done
for s in ref tav; do
  name=$([ $s = ref ] && echo reference || echo tavelin)
  for sc in pp10 pp200 connrate idle; do
    e=$(field $sc $s errors)
    [ -z "$e" ] || [ "$e" = 0 ] || echo "warning: $name ended $e connections early in $sc (left out of the rate)"
  done
  e=$(field idle $s idle_closed)
  [ -z "$e" ] || [ "$e" = 0 ] || echo "warning: $name closed $e of the $idle idle connections"
  e=$(field idle $s idle_written)
  [ -z "$e" ] || [ "$e" = 0 ] || echo "warning: $name sent data on $e of the $idle idle connections"
done
[ "$tav_ok" = 1 ] || [ -z "$tav_note" ] || echo "tavelin not measured: $tav_note"
failed=0
for key in "${!result[@]}"; do
  if [ "${result[$key]}" = failed ]; then echo "run failed: $key"; failed=1; fi
done
exit $failed
