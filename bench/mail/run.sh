#!/usr/bin/env bash
# Management module benchmark: one tavelin with the line-protocol module and the mail
# module over a store made by tavmigr; the same load generator (mailbench) measures the
# line module's echo ping-pong, TVP NOOP and "SET USER ?" round trips at 10
# connections, in alternating rounds, then the latency of password changes (fsync
# included) on the disk of the build directory. Prints medians with their spread and
# the ratios next to their targets.
#   bench/mail/run.sh BUILD_DIR
# Environment: MAILBENCH_ROUNDS (5), MAILBENCH_DURATION (3 s per run), MAILBENCH_CONNS
# (10), MAILBENCH_CHANGES (200 password changes), MAILBENCH_PIN (1: server and load
# generator on separate cores when there are 4 or more).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
bench=$build/bench/mail/mailbench
rounds=${MAILBENCH_ROUNDS:-5}
duration=${MAILBENCH_DURATION:-3}
conns=${MAILBENCH_CONNS:-10}
changes=${MAILBENCH_CHANGES:-200}
for f in "$bench" "$build/server/tavelin" "$build/modules/mail.so" "$build/modules/lineproto.so" \
         "$build/migrate/tavmigr"; do
  [ -e "$f" ] || { echo "mail: $f is not built; build the tree first" >&2; exit 1; }
done

scratch=$(mktemp -d "$build/mailbench-XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

TAVELIN_BINARY_DIR=$build python3 -c "
import sys; sys.path.insert(0, '$src/tests/integration')
import storefix; storefix.make_store('$scratch')" >/dev/null
read -r echo_port tvp_port < <(python3 -c "
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(('127.0.0.1', 0))
print(*[x.getsockname()[1] for x in s])")
cat > "$scratch/tavelin.xml" <<XML
<?xml version="1.0"?>
<server>
<logging><file>tavelin.log</file><screen>0</screen><level>1</level></logging>
<module-dir>$build/modules</module-dir>
<load-module>lineproto.so</load-module>
<load-module>mail.so</load-module>
<module-lineproto><host><bind>127.0.0.1:$echo_port</bind></host></module-lineproto>
<module-mail><store>$scratch/store</store><host><bind>127.0.0.1:$tvp_port</bind></host></module-mail>
</server>
XML
ln -s "$build/server/tavelin" "$scratch/tavelin"

cores=$(nproc)
srv_pin= lg_pin= pin_note="not pinned"
if [ "${MAILBENCH_PIN:-1}" = 1 ] && [ "$cores" -ge 4 ] && command -v taskset >/dev/null; then
  half=$((cores / 2))
  lg_pin="taskset -c 0-$((half - 1))"
  srv_pin="taskset -c $half-$((cores - 1))"
  pin_note="load generator on cores 0-$((half - 1)), server on $half-$((cores - 1))"
fi
TAVELIN_EVENT_NS=mailbench-$$ $srv_pin "$scratch/tavelin" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$tvp_port) 2>/dev/null && break
  sleep 0.1
done

user=postmaster@a.example password=pm-secret
results=$scratch/results
: > "$results"
echo "mail: $rounds rounds of $duration s per scenario, $conns connections, $pin_note"
for r in $(seq "$rounds"); do
  for mode in echo noop setuser; do
    port=$tvp_port; [ $mode = echo ] && port=$echo_port
    $lg_pin "$bench" $mode --port $port --conns "$conns" --duration "$duration" \
      --user $user --password $password | grep '^RESULT' >> "$results"
  done
done
"$bench" passwd --port $tvp_port --count "$changes" --user $user --password $password \
  | grep '^RESULT' >> "$results"

python3 - "$results" <<'PY'
import statistics, sys
rates = {}
passwd = None
for line in open(sys.argv[1]):
    kv = dict(f.split("=", 1) for f in line.split()[1:])
    if kv["mode"] == "passwd":
        passwd = kv
    else:
        rates.setdefault(kv["mode"], []).append(float(kv["rate"]))
def show(mode):
    v = rates[mode]
    return "%9.0f  (%.0f-%.0f)" % (statistics.median(v), min(v), max(v))
print("%-26s %s" % ("scenario", "round trips/s, median (range)"))
for mode, name in (("echo", "line module echo"), ("noop", "TVP NOOP"),
                   ("setuser", "TVP SET USER ?")):
    print("%-26s %s" % (name, show(mode)))
# Ratios of runs of one round (measured right after each other), then their median.
def ratio(a, b, target):
    r = [x / y for x, y in zip(rates[a], rates[b])]
    return "%.2f  (rounds %.2f-%.2f; target >= %s)" % (statistics.median(r), min(r), max(r),
                                                         target)
print("NOOP / echo        %s" % ratio("noop", "echo", "0.8"))
print("SET USER / NOOP    %s" % ratio("setuser", "noop", "0.5"))
print("password change    median %s ms, p10 %s, p90 %s (target < 5 ms at the median)"
      % (passwd["median_ms"], passwd["p10_ms"], passwd["p90_ms"]))
PY
