#!/usr/bin/env bash
# Network benchmark: measures tavelin (line-protocol module) against two reference echo
# servers with the same load generator, in alternating rounds, and prints medians with
# their spread and the ratios next to their targets.
#   bench/net/run.sh BUILD_DIR
# References: "ref1", one event loop on one thread; "refN", one event loop per server
# core (SO_REUSEPORT listeners, every connection served on its loop's thread).
# Environment: NETBENCH_DURATION (seconds measured per run, default 3), NETBENCH_WARMUP
# (0.5), NETBENCH_ROUNDS (alternating rounds, 5; the median is reported),
# NETBENCH_IDLE (idle connections, 10000), NETBENCH_IDLE_ROUNDS (2),
# NETBENCH_MAX_ERRORS (connections a server may end early before a run counts as
# failed; default 1000000, 0 is strict), NETBENCH_SCENARIOS (names to run, default
# all), NETBENCH_BASELINE (another build directory: its tavelin is measured in the same
# rounds as "base", for before/after figures), NETBENCH_LEVEL (tavelin's log level, 1),
# NETBENCH_PIN (1: pin when the machine has 4 or more cores; 0: never).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
loadgen=$build/bench/net/loadgen
refecho=$build/bench/net/refecho
duration=${NETBENCH_DURATION:-3}
warmup=${NETBENCH_WARMUP:-0.5}
idle=${NETBENCH_IDLE:-10000}
active=10
max_errors=${NETBENCH_MAX_ERRORS:-1000000}
rounds=${NETBENCH_ROUNDS:-5}
idle_rounds=${NETBENCH_IDLE_ROUNDS:-2}
level=${NETBENCH_LEVEL:-1}
scenarios=${NETBENCH_SCENARIOS:-pp10 pp200 pp1000 pipe16 cycles16 cycles64 idle}
baseline=${NETBENCH_BASELINE:-}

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
need=$((idle + active + 1200))
if [ "$limit" != unlimited ] && [ "$limit" -lt "$need" ]; then
  echo "net: the descriptor limit is $limit (hard limit $(ulimit -Hn)); $need are needed" \
       "for $idle idle connections; holding $((limit - active - 1200)) instead"
  idle=$((limit - active - 1200))
fi

# Pinning: with 4 or more cores the load generator gets the first half and the servers
# the rest, so neither takes the other's cores; refN runs one loop per server core.
cores=$(nproc)
lg_cpus= srv_cpus= srv_cores=$cores lg_threads=
if [ "${NETBENCH_PIN:-1}" = 1 ] && [ "$cores" -ge 4 ] && command -v taskset >/dev/null; then
  half=$((cores / 2))
  lg_cpus=0-$((half - 1))
  srv_cpus=$half-$((cores - 1))
  srv_cores=$((cores - half))
  lg_threads=$half
  pin_note="pinned: load generator on cores $lg_cpus ($half threads), servers on cores $srv_cpus"
else
  pin_note="not pinned ($cores cores): load generator and servers share the cores"
fi
# Command prefixes; taskset execs the program, so $! of "(exec ...) &" is its pid.
srv_pin=() lg_pin=()
[ -z "$srv_cpus" ] || srv_pin=(taskset -c "$srv_cpus")
[ -z "$lg_cpus" ] || lg_pin=(taskset -c "$lg_cpus")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/netbench.XXXXXX")
declare -A pid port note
lg_pid=
ns_base=netbench-$$-$RANDOM$RANDOM

stop_pid() {   # pid: TERM, then KILL after 5 s
  local p=$1 i
  kill -0 "$p" 2>/dev/null || return 0
  kill -TERM "$p" 2>/dev/null || true
  for i in $(seq 50); do
    kill -0 "$p" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null || true
}

stop_tavelin() {   # name
  local name=$1 p=${pid[$1]:-} i
  [ -n "$p" ] || return 0
  if kill -0 "$p" 2>/dev/null; then
    TAVELIN_EVENT_NS=$ns_base-$name timeout 10 "$scratch/$name/tavelin" -k stop >/dev/null 2>&1 || true
    for i in $(seq 100); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
  fi
  stop_pid "$p"
  wait "$p" 2>/dev/null || true
  pid[$name]=
}

cleanup() {
  if [ -n "$lg_pid" ]; then
    kill -TERM "$lg_pid" 2>/dev/null || true
    wait "$lg_pid" 2>/dev/null || true
  fi
  local s
  for s in tav base; do stop_tavelin $s; done
  for s in ref1 refN; do
    if [ -n "${pid[$s]:-}" ]; then
      stop_pid "${pid[$s]}"
      wait "${pid[$s]}" 2>/dev/null || true
    fi
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# -- reference servers -----------------------------------------------------------
start_ref() {   # name loops
  local name=$1 loops=$2 p=
  (exec "${srv_pin[@]}" "$refecho" --port 0 --loops "$loops" --lifetime 3600 >"$scratch/$name.out" 2>&1) &
  pid[$name]=$!
  for _ in $(seq 50); do
    p=$(sed -n 's/^refecho listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/$name.out")
    [ -n "$p" ] && break
    sleep 0.1
  done
  if [ -z "$p" ]; then
    echo "net: the reference server $name did not start:" >&2
    cat "$scratch/$name.out" >&2
    exit 1
  fi
  port[$name]=$p
}
start_ref ref1 1
start_ref refN "$srv_cores"

# -- tavelin ---------------------------------------------------------------------------
start_tavelin() {   # name build-dir: 0 when it serves
  local name=$1 dir=$2 bin=$2/server/tavelin module=$2/modules/lineproto.so p ok=0
  if [ ! -x "$bin" ]; then note[$name]="tavelin is not built ($bin)"; return 1; fi
  if [ ! -f "$module" ]; then note[$name]="the line-protocol module is not built ($module)"; return 1; fi
  p=$(free_port)
  mkdir -p "$scratch/$name"
  # The server makes its program's directory the current one: a link keeps every
  # relative name inside the scratch directory.
  ln -sf "$bin" "$scratch/$name/tavelin"
  cat >"$scratch/$name/tavelin.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<server>
  <logging><level>$level</level><file>tavelin.log</file><screen>0</screen></logging>
  <load-module>$module</load-module>
  <module-lineproto>
    <host><bind>127.0.0.1:$p</bind></host>
  </module-lineproto>
</server>
EOF
  (cd "$scratch" && TAVELIN_EVENT_NS=$ns_base-$name exec "${srv_pin[@]}" \
      "$scratch/$name/tavelin" </dev/null >"$scratch/$name/console.out" 2>&1) &
  pid[$name]=$!
  for _ in $(seq 50); do
    if ! kill -0 "${pid[$name]}" 2>/dev/null; then
      note[$name]="tavelin exited at start: $(tail -n 5 "$scratch/$name/console.out" | tr '\n' ' ')"
      break
    fi
    if "$loadgen" probe --port "$p" --timeout 1 >"$scratch/probe.out" 2>&1; then
      ok=1
      break
    fi
    sleep 0.2
  done
  if [ "$ok" = 0 ]; then
    [ -n "${note[$name]:-}" ] ||
      note[$name]="the line-protocol module does not serve on 127.0.0.1:$p: $(cat "$scratch/probe.out")"
    stop_tavelin "$name"
    return 1
  fi
  port[$name]=$p
  echo "$name: tavelin of $dir, pid ${pid[$name]} on 127.0.0.1:$p, $(cat "$scratch/probe.out")"
}

servers=(ref1 refN)
start_tavelin tav "$build" && servers+=(tav) || echo "net: ${note[tav]}; measuring the references only"
if [ -n "$baseline" ]; then
  start_tavelin base "$(cd "$baseline" && pwd)" && servers+=(base) || echo "net: baseline: ${note[base]}"
fi
fd_count() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null; }
declare -A start_state end_state
for s in "${servers[@]}"; do
  start_state[$s]="$(fd_count "${pid[$s]}") descriptors, VmRSS $(rss_kib "${pid[$s]}") KiB"
done
echo "ref1 pid ${pid[ref1]} on 127.0.0.1:${port[ref1]} (1 loop); refN pid ${pid[refN]} on" \
     "127.0.0.1:${port[refN]} ($srv_cores loops)"
echo "$cores CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); $pin_note;" \
     "${duration} s per run after ${warmup} s warm-up, $rounds rounds; tavelin log level $level"

# -- runs ------------------------------------------------------------------------------
declare -A values   # "scenario server key" -> space-separated values of the rounds
failures=()

alive() { kill -0 "${pid[$1]}" 2>/dev/null; }

# run SCENARIO SERVER loadgen-args...
run() {
  local scenario=$1 server=$2 out line key v
  shift 2
  out=$scratch/$scenario.$server.out
  echo "-- $scenario, $server${round:+, round $round}"
  # In the background, so that a TERM or INT reaches the trap at once.
  "${lg_pin[@]}" "$loadgen" "$@" --port "${port[$server]}" --duration "$duration" \
    --warmup "$warmup" --max-errors "$max_errors" --pid "${pid[$server]}" \
    ${lg_threads:+--threads "$lg_threads"} >"$out" 2>&1 &
  lg_pid=$!
  if wait "$lg_pid"; then
    line=$(grep '^RESULT ' "$out")
    grep -v '^RESULT ' "$out" | sed 's/^/   /'
    for kv in ${line#RESULT }; do
      key=${kv%%=*} v=${kv#*=}
      values[$scenario $server $key]="${values[$scenario $server $key]:-} $v"
    done
  else
    failures+=("$scenario $server")
    sed 's/^/   /' "$out"
  fi
  lg_pid=
  if ! alive "$server"; then
    echo "net: $server ended during $scenario"
    [ -f "$scratch/$server/console.out" ] && tail -n 20 "$scratch/$server/console.out" | sed 's/^/   /'
    local kept=()
    for s in "${servers[@]}"; do [ "$s" = "$server" ] || kept+=("$s"); done
    servers=("${kept[@]}")
  fi
}

scenario_args() {   # scenario -> loadgen arguments
  case $1 in
    pp10) echo pingpong --conns 10 ;;
    pp200) echo pingpong --conns 200 ;;
    pp1000) echo pingpong --conns 1000 ;;
    pipe16) echo pingpong --conns 200 --depth 16 ;;
    cycles16) echo connrate --concurrency 16 ;;
    cycles64) echo connrate --concurrency 64 ;;
  esac
}

# Rounds alternate between the servers, and the order within a round rotates, so every
# server meets the same background load.
for round in $(seq "$rounds"); do
  for sc in $scenarios; do
    [ "$sc" = idle ] && continue
    n=${#servers[@]}
    for ((k = 0; k < n; k++)); do
      s=${servers[$(((k + round) % n))]}
      # shellcheck disable=SC2046
      run "$sc" "$s" $(scenario_args "$sc")
    done
  done
done
unset round
if [[ " $scenarios " == *" idle "* ]]; then
  for s in "${servers[@]}"; do
    [ "$s" = ref1 ] && continue
    run idle "$s" idle --conns "$active" --idle "$idle" --rounds "$idle_rounds"
  done
fi
# What the servers hold once every client has gone: descriptors and memory that grew
# over the runs point at sessions that were never freed.
sleep 1
for s in "${servers[@]}"; do
  end_state[$s]="$(fd_count "${pid[$s]}") descriptors, VmRSS $(rss_kib "${pid[$s]}") KiB"
done

# -- table -----------------------------------------------------------------------------
# stat SCENARIO SERVER KEY -> "median min max" of the rounds, or empty
stat() {
  local list=${values[$1 $2 $3]:-}
  [ -n "$list" ] || return 0
  tr ' ' '\n' <<<"$list" | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%g %g %g\n", m, v[1], v[NR] }'
}
med() { local s; s=$(stat "$@"); echo "${s%% *}"; }
spread() {   # "median (min-max)"
  local s m lo hi
  s=$(stat "$@")
  [ -n "$s" ] || { echo "-"; return; }
  read -r m lo hi <<<"$s"
  awk -v m="$m" -v lo="$lo" -v hi="$hi" 'BEGIN {
    f = m >= 1000 ? "%.0f" : "%.1f"
    printf f " (" f "-" f ")", m, lo, hi }'
}
ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b }' || true; }
verdict() {   # value op target
  [ -n "$1" ] || { echo "-"; return; }
  awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
    ok = (op == ">=") ? v + 0 >= t + 0 : v + 0 <= t + 0; print ok ? "met" : "MISSED" }'
}

echo
echo "== net: tavelin against the references (median of $rounds rounds, (min-max))"
declare -A label=([pp10]="pingpong 10 conns, rt/s" [pp200]="pingpong 200 conns, rt/s"
  [pp1000]="pingpong 1000 conns, rt/s" [pipe16]="pipelined 16 deep, 200 conns, rt/s"
  [cycles16]="connection cycles, 16 slots, conn/s" [cycles64]="connection cycles, 64 slots, conn/s")
declare -A target=([pp10]=0.9 [pp200]=0.8 [pp1000]=0.8 [pipe16]=0.8 [cycles16]=0.8 [cycles64]=0.8)
have_base=0
for s in "${servers[@]}"; do [ "$s" = base ] && have_base=1; done
for sc in $scenarios; do
  [ "$sc" = idle ] && continue
  key=rtps
  [[ $sc == cycles* ]] && key=cps
  echo "${label[$sc]}"
  for s in ref1 refN tav base; do
    [ -n "${values[$sc $s $key]:-}" ] || continue
    printf "  %-5s %-28s CPU us/op %s\n" "$s" "$(spread "$sc" "$s" "$key")" "$(spread "$sc" "$s" cpuus)"
  done
  t=$(med "$sc" tav "$key"); rn=$(med "$sc" refN "$key"); r1=$(med "$sc" ref1 "$key")
  v=$(ratio "$t" "$rn")
  line="  tavelin / refN ${v:--} (target >= ${target[$sc]}: $(verdict "$v" ">=" "${target[$sc]}"))"
  line+=", tavelin / ref1 $(ratio "$t" "$r1")"
  c=$(ratio "$(med "$sc" tav cpuus)" "$(med "$sc" refN cpuus)")
  [ -n "$c" ] && line+=", CPU per op tavelin / refN $c"
  if [ "$have_base" = 1 ]; then
    line+=", tavelin / base $(ratio "$t" "$(med "$sc" base "$key")")"
  fi
  echo "$line"
done
if [[ " $scenarios " == *" idle "* ]]; then
  echo "$active active with $idle idle, rate with idle / alone; KiB resident per idle connection"
  for s in refN tav base; do
    [ -n "${values[idle $s ratio]:-}" ] || continue
    r=$(med idle "$s" ratio); k=$(med idle "$s" kib_per_idle)
    printf "  %-5s %s (target >= 0.8: %s); %s KiB (target <= 8: %s)\n" "$s" "$r" \
      "$(verdict "$r" ">=" 0.8)" "$k" "$(verdict "$k" "<=" 8)"
  done
fi
for s in ref1 refN tav base; do
  [ -n "${start_state[$s]:-}" ] && [ -n "${end_state[$s]:-}" ] || continue
  echo "$s before the runs: ${start_state[$s]}; after: ${end_state[$s]}"
done
for s in ref1 refN tav base; do
  for sc in $scenarios; do
    e=$(med "$sc" "$s" errors)
    [ -z "$e" ] || [ "$e" = 0 ] || echo "warning: $s ended connections early in $sc (median $e a run, left out of the rate)"
  done
  e=$(med idle "$s" idle_closed)
  [ -z "$e" ] || [ "$e" = 0 ] || echo "warning: $s closed $e of the $idle idle connections"
done
for s in tav base; do
  [ -z "${note[$s]:-}" ] || echo "$s not measured: ${note[$s]}"
done
for f in "${failures[@]}"; do echo "run failed: $f"; done
[ "${#failures[@]}" = 0 ]
