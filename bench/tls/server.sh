#!/usr/bin/env bash
# TLS through the server: tavelin's line-protocol module on an implicit-TLS bind against
# openssl s_server -www with the same certificate, both loaded by bench/tls/tlsload
# (one OpenSSL client for all), in alternating rounds; medians with their spread, and
# ratios (medians of the per-round ratios) next to their targets.
#   bench/tls/server.sh BUILD_DIR
# Scenarios, for an RSA-2048 and a P-256 leaf (with the intermediate):
#   full      full TLS 1.3 handshakes per second (connect, handshake, one line, close)
#   resumed   the same resumed from a session ticket
#   pp10      ping-pong on 10 connections, TLS and plain, round trips per second
#   latency   plain round trips while bursts of 32 full handshakes arrive together
#             every 50 ms (median and p99)
#   idle      resident memory per idle connection, TLS and plain (2,000 held, each on
#             a freshly started server)
#   oneloop   a server started on one CPU (one loop) and then given all the server
#             cores: plain round trips while 4 threads make full handshakes, more
#             than one loop can sign for (median and p99; with the baseline too)
# Environment: TLSBENCH_ROUNDS (5), TLSBENCH_DURATION (2 s per run), TLSBENCH_WARMUP
# (0.5 s), TLSBENCH_THREADS (handshaking threads, 16), TLSBENCH_IDLE (2000),
# TLSBENCH_KEYS ("rsa ec"), TLSBENCH_BASELINE (another build directory: its tavelin is
# measured in the same rounds as "base"), TLSBENCH_PIN (1: the load generator on the
# first half of the cores, the servers on the rest, when there are 4 or more),
# TLSBENCH_ONLY=handshakes (only the full and resumed handshakes: more rounds in the
# same time).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
load=$build/bench/tls/tlsload
rounds=${TLSBENCH_ROUNDS:-5}
duration=${TLSBENCH_DURATION:-2}
warmup=${TLSBENCH_WARMUP:-0.5}
threads=${TLSBENCH_THREADS:-16}
idle=${TLSBENCH_IDLE:-2000}
keys=${TLSBENCH_KEYS:-rsa ec}
baseline=${TLSBENCH_BASELINE:-}
[ -x "$load" ] || { echo "tls: $load is not built"; exit 0; }
command -v openssl >/dev/null || { echo "tls: no openssl program"; exit 0; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

cores=$(nproc) srv_pin=() lg_pin=() pin_note="not pinned"
if [ "${TLSBENCH_PIN:-1}" = 1 ] && [ "$cores" -ge 4 ] && command -v taskset >/dev/null; then
  half=$((cores / 2))
  lg_pin=(taskset -c "0-$((half - 1))")
  srv_pin=(taskset -c "$half-$((cores - 1))")
  srv_cpus=$half-$((cores - 1)) one_cpu=$half
  pin_note="pinned: tlsload on cores 0-$((half - 1)), servers on cores $half-$((cores - 1))"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tlsbench.XXXXXX")
declare -A pid port plainport
ns=tlsbench-$$-$RANDOM
cleanup() {
  local p
  for p in "${pid[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pid[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
python3 "$here/../../tests/integration/certs.py" "$scratch/certs" >/dev/null
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
leaf() { [ "$1" = rsa ] && echo server-rsa || echo server-ec; }

# start_tavelin NAME BUILD KEY [oneloop]: the line module with a plain and an
# implicit-TLS bind; with oneloop it starts on one CPU (so it makes one loop) and is
# then given all the server cores.
start_tavelin() {
  local name=$1 dir=$2 key=$3 one=${4:-} p q pin=("${srv_pin[@]}")
  [ -n "$one" ] && pin=(taskset -c "$one_cpu")
  p=$(free_port) q=$(free_port)
  mkdir -p "$scratch/$name"
  ln -sf "$dir/server/tavelin" "$scratch/$name/tavelin"
  cat >"$scratch/$name/tavelin.xml" <<EOF
<?xml version="1.0"?>
<server>
  <logging><level>1</level><file>tavelin.log</file><screen>0</screen></logging>
  <SSL-certificate-file>$scratch/certs/$(leaf "$key").chain.pem</SSL-certificate-file>
  <SSL-key-file>$scratch/certs/$(leaf "$key").key</SSL-key-file>
  <load-module>$dir/modules/lineproto.so</load-module>
  <module-lineproto><host><bind>127.0.0.1:$q</bind><bind SSL="1">127.0.0.1:$p</bind></host>
  </module-lineproto>
</server>
EOF
  (TAVELIN_EVENT_NS=$ns-$name exec "${pin[@]}" "$scratch/$name/tavelin" \
    </dev/null >"$scratch/$name.console" 2>&1) &
  pid[$name]=$! port[$name]=$p plainport[$name]=$q
  wait_port "$name" "$p"
  [ -n "$one" ] && taskset -a -p -c "$srv_cpus" "${pid[$name]}" >/dev/null
  return 0
}
# start_s_server NAME KEY
start_s_server() {
  local name=$1 p
  p=$(free_port)
  local c=$scratch/certs/$(leaf "$2")
  (exec "${srv_pin[@]}" openssl s_server -quiet -www -accept "127.0.0.1:$p" -cert "$c.pem" \
    -cert_chain "$c.chain.pem" -key "$c.key" </dev/null >"$scratch/$name.console" 2>&1) &
  pid[$name]=$! port[$name]=$p
  wait_port "$name" "$p"
}
wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $2), 1).close()" \
      2>/dev/null && return 0
    kill -0 "${pid[$1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "tls: $1 does not serve:"; cat "$scratch/$1.console"; exit 1
}
stop() {
  local p=${pid[$1]:-}
  [ -n "$p" ] || return 0
  if [ -e "$scratch/$1/tavelin" ]; then
    TAVELIN_EVENT_NS=$ns-$1 timeout 10 "$scratch/$1/tavelin" -k stop >/dev/null 2>&1 || true
  fi
  kill -TERM "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  unset "pid[$1]"
}

declare -A values
# run KEY SCENARIO SERVER tlsload-args...: adds the RESULT values of one run.
run() {
  local key=$1 sc=$2 srv=$3 out line kv
  shift 3
  out=$scratch/run.out
  if ! "${lg_pin[@]}" "$load" "$@" --duration "$duration" --warmup "$warmup" \
      --pid "${pid[$srv]}" >"$out" 2>&1; then
    echo "   $key $sc $srv failed: $(grep -v '^RESULT' "$out" | tail -n 2 | tr '\n' ' ')"
    return 0
  fi
  line=$(grep '^RESULT ' "$out")
  echo "   $key $sc $srv: $(grep -v '^RESULT\|^server CPU' "$out")"
  for kv in ${line#RESULT }; do
    values[$key $sc $srv ${kv%%=*}]="${values[$key $sc $srv ${kv%%=*}]:-} ${kv#*=}"
  done
}
# stat "LIST" -> "median min max"
stat() {
  tr ' ' '\n' <<<"$1" | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { if (!NR) exit
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%g %g %g\n", m, v[1], v[NR] }'
}
show() {   # "LIST" -> "median (min-max)"
  local m lo hi
  read -r m lo hi <<<"$(stat "$1")" || true
  [ -n "${m:-}" ] || { echo "-"; return; }
  awk -v m="$m" -v lo="$lo" -v hi="$hi" 'BEGIN { f = m >= 100 ? "%.0f" : "%.2f"
    printf f " (" f "-" f ")", m, lo, hi }'
}
# ratios "A-LIST" "B-LIST" -> the per-round ratios a/b
ratios() {
  paste <(tr ' ' '\n' <<<"$1" | awk 'NF') <(tr ' ' '\n' <<<"$2" | awk 'NF') |
    awk '$2 > 0 { printf "%g ", $1 / $2 }'
}
verdict() {   # "median (..)" op target
  awk -v v="${1%% *}" -v op="$2" -v t="$3" 'BEGIN { if (v == "-") { print "-"; exit }
    ok = op == ">=" ? v + 0 >= t + 0 : v + 0 <= t + 0; print ok ? "met" : "MISSED" }'
}

echo "tls: $cores CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); $pin_note;" \
     "$duration s per run after $warmup s, $rounds rounds, $threads handshaking threads"
for key in $keys; do
  servers=(tav ssrv)
  start_tavelin tav "$build" "$key"
  start_s_server ssrv "$key"
  if [ -n "$baseline" ]; then start_tavelin base "$(cd "$baseline" && pwd)" "$key"; servers+=(base); fi
  for round in $(seq "$rounds"); do
    echo "-- $key, round $round"
    n=${#servers[@]}
    for ((k = 0; k < n; k++)); do
      s=${servers[$(((k + round) % n))]}
      send=()
      [ "$s" = ssrv ] && send=(--send 'GET / HTTP/1.0\r\n\r\n')
      run "$key" full "$s" handshake --port "${port[$s]}" --threads "$threads" "${send[@]}"
      run "$key" resumed "$s" handshake --port "${port[$s]}" --threads "$threads" --resume "${send[@]}"
      [ "$s" = ssrv ] || [ "${TLSBENCH_ONLY:-}" = handshakes ] && continue
      run "$key" pp10tls "$s" pingpong --port "${port[$s]}" --conns 10
      run "$key" pp10plain "$s" pingpong --port "${plainport[$s]}" --conns 10 --plain
      run "$key" latency "$s" latency --port "${port[$s]}" --probe-port "${plainport[$s]}" \
        --threads 32 --burst 50
    done
  done
  for s in "${servers[@]}"; do stop "$s"; done
  [ "${TLSBENCH_ONLY:-}" = handshakes ] && continue
  if [ -n "${one_cpu:-}" ]; then
    one=(tav)
    start_tavelin tav "$build" "$key" oneloop
    if [ -n "$baseline" ]; then start_tavelin base "$(cd "$baseline" && pwd)" "$key" oneloop; one+=(base); fi
    for round in $(seq "$rounds"); do
      for s in "${one[@]}"; do
        run "$key" oneloop "$s" latency --port "${port[$s]}" --probe-port "${plainport[$s]}" --threads 4
      done
    done
    for s in "${one[@]}"; do stop "$s"; done
  fi
  # Resident memory per idle connection, each kind on a fresh server.
  for kind in plain tls; do
    start_tavelin tav "$build" "$key"
    if [ "$kind" = plain ]; then
      run "$key" idle$kind tav idle --port "${plainport[tav]}" --conns "$idle" --plain
    else
      run "$key" idle$kind tav idle --port "${port[tav]}" --conns "$idle"
    fi
    stop tav
  done
done

echo
echo "== tls: the server against openssl s_server (median of $rounds rounds, (min-max))"
for key in $keys; do
  v() { echo "${values[$key $1 $2 $3]:-}"; }
  echo "$key ($(leaf "$key")):"
  for sc in full resumed; do
    printf "  %-8s handshakes/s  tavelin %-22s s_server %-22s" "$sc" "$(show "$(v "$sc" tav hps)")" \
      "$(show "$(v "$sc" ssrv hps)")"
    [ -n "$baseline" ] && printf " base %s" "$(show "$(v "$sc" base hps)")"
    echo
    printf "  %-8s server CPU us each, tavelin %s, s_server %s" "$sc" "$(show "$(v "$sc" tav cpuus)")" \
      "$(show "$(v "$sc" ssrv cpuus)")"
    [ -n "$baseline" ] && printf ", base %s" "$(show "$(v "$sc" base cpuus)")"
    echo
  done
  r=$(show "$(ratios "$(v full tav hps)" "$(v full ssrv hps)")")
  echo "  full, tavelin / s_server          $r (target >= 1.5: $(verdict "$r" ">=" 1.5))"
  r=$(show "$(ratios "$(v resumed tav hps)" "$(v full tav hps)")")
  echo "  resumed / full, tavelin           $r (target >= 3: $(verdict "$r" ">=" 3))"
  if [ -n "$baseline" ]; then
    echo "  resumed / full, base              $(show "$(ratios "$(v resumed base hps)" "$(v full base hps)")")"
    echo "  resumed, tavelin / base           $(show "$(ratios "$(v resumed tav hps)" "$(v resumed base hps)")")"
    echo "  full, tavelin / base              $(show "$(ratios "$(v full tav hps)" "$(v full base hps)")")"
  fi
  echo "  resumed / full, s_server          $(show "$(ratios "$(v resumed ssrv hps)" "$(v full ssrv hps)")")"
  [ "${TLSBENCH_ONLY:-}" = handshakes ] && continue
  echo "  ping-pong 10 conns, rt/s          TLS $(show "$(v pp10tls tav rtps)")," \
       "plain $(show "$(v pp10plain tav rtps)")"
  r=$(show "$(ratios "$(v pp10tls tav rtps)" "$(v pp10plain tav rtps)")")
  echo "  ping-pong TLS / plain             $r (target >= 0.7: $(verdict "$r" ">=" 0.7))"
  printf "  plain round trip in bursts, us    p99 tavelin %s" "$(show "$(v latency tav p99)")"
  [ -n "$baseline" ] && printf ", base %s" "$(show "$(v latency base p99)")"
  printf "; median tavelin %s" "$(show "$(v latency tav p50)")"
  [ -n "$baseline" ] && printf ", base %s" "$(show "$(v latency base p50)")"
  echo
  if [ -n "${values[$key oneloop tav p99]:-}" ]; then
    printf "  one loop, 4 handshaking, rt us    p99 tavelin %s" "$(show "$(v oneloop tav p99)")"
    [ -n "$baseline" ] && printf ", base %s" "$(show "$(v oneloop base p99)")"
    printf "; median tavelin %s" "$(show "$(v oneloop tav p50)")"
    [ -n "$baseline" ] && printf ", base %s" "$(show "$(v oneloop base p50)")"
    printf "; handshakes/s tavelin %s" "$(show "$(v oneloop tav hps)")"
    [ -n "$baseline" ] && printf ", base %s" "$(show "$(v oneloop base hps)")"
    echo
  fi
  echo "  idle connection, KiB resident     TLS $(show "$(v idletls tav kib)")," \
       "plain $(show "$(v idleplain tav kib)") (TLS target <= 40:" \
       "$(verdict "$(show "$(v idletls tav kib)")" "<=" 40))"
done
