#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build side by side and prints one line each.
# Usage: fuzz/run.sh BUILD_DIR   (make fuzz configures, builds and calls it)
# Environment:
#   FUZZ_TIME     seconds per target (default 60 when FUZZ_RUNS is not set either)
#   FUZZ_RUNS     inputs per target (with FUZZ_TIME too, whichever ends first)
#   FUZZ_JOBS     targets run at once (default: the number of processors)
#   FUZZ_TARGETS  only the targets whose name matches one of these words (grep -E)
# Every target starts from its committed seeds (fuzz/<area>/seeds/<name>/) and a
# corpus kept in BUILD_DIR/fuzz/corpus/<target>/; a fault leaves the input that
# caused it in BUILD_DIR/fuzz/artifacts/<target>/ and the run ends with status 1.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: fuzz/run.sh BUILD_DIR}" && pwd)
bin="$build/fuzz"
time_limit=${FUZZ_TIME:-}
runs=${FUZZ_RUNS:-}
[ -z "$time_limit" ] && [ -z "$runs" ] && time_limit=60
jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1

targets=()
for exe in "$bin"/*_fuzz; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  if [ -n "${FUZZ_TARGETS:-}" ]; then
    echo "$name" | grep -qE "$(echo "$FUZZ_TARGETS" | tr ' ' '|')" || continue
  fi
  targets+=("$name")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets built in $bin" >&2
  exit 1
fi

mkdir -p "$build/fuzz/logs"
# Targets that write files run several times faster on a memory file system.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/lsan.supp}

# Target AREA_NAME_fuzz comes from fuzz/AREA/NAME_fuzz.cpp; its seeds, dictionary and
# extra libFuzzer options sit beside it.
run_one() {
  local target=$1 area=${1%%_*} rest=${1#*_}
  local name=${rest%_fuzz}
  local corpus="$build/fuzz/corpus/$target" artifacts="$build/fuzz/artifacts/$target"
  local log="$build/fuzz/logs/$target.log"
  mkdir -p "$corpus" "$artifacts"
  rm -f "$artifacts"/*  # what an earlier run left was reported then
  local args=(-timeout=25 -rss_limit_mb=2048 -print_final_stats=1 "-artifact_prefix=$artifacts/")
  [ -n "$time_limit" ] && args+=("-max_total_time=$time_limit")
  [ -n "$runs" ] && args+=("-runs=$runs")
  [ -f "$here/$area/$name.dict" ] && args+=("-dict=$here/$area/$name.dict")
  if [ -f "$here/$area/$name.options" ]; then
    # shellcheck disable=SC2207
    args+=($(grep -v '^#' "$here/$area/$name.options"))
  fi
  local dirs=("$corpus")
  [ -d "$here/$area/seeds/$name" ] && dirs+=("$here/$area/seeds/$name")
  local start=$SECONDS
  (cd "$build/fuzz" && "$bin/$target" "${args[@]}" "${dirs[@]}") >"$log" 2>&1
  echo "$? $((SECONDS - start))" >"$log.rc"
}

echo "fuzz: ${#targets[@]} targets, ${time_limit:+$time_limit s}${time_limit:+${runs:+ or }}${runs:+$runs inputs} each, $jobs at once"
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -1; }
failed=0
printf '%-28s %-6s %12s %10s %8s %6s\n' target result inputs "inputs/s" corpus seconds
for target in "${targets[@]}"; do
  log="$build/fuzz/logs/$target.log"
  read -r rc secs <"$log.rc"
  units=$(stat number_of_executed_units "$log")
  speed=$(stat average_exec_per_sec "$log")
  corpus=$(find "$build/fuzz/corpus/$target" -type f | wc -l)
  result=ok
  [ "$rc" -ne 0 ] && result=FAULT && failed=1
  printf '%-28s %-6s %12s %10s %8s %6s\n' "$target" "$result" "${units:-?}" "${speed:-?}" "$corpus" "$secs"
done
for target in "${targets[@]}"; do
  log="$build/fuzz/logs/$target.log"
  read -r rc secs <"$log.rc"
  [ "$rc" -eq 0 ] && continue
  echo
  echo "=== $target failed (status $rc); the end of $log:"
  tail -n 60 "$log"
  for a in "$build/fuzz/artifacts/$target"/*; do
    [ -f "$a" ] && echo "reproduce: $bin/$target $a"
  done
done
exit $failed
