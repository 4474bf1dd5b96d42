#!/usr/bin/env bash
# Memory against a hostile history answer of one 200 MiB string, as a record's
# state (kept, so capped) and inside an attribute (skipped unbuffered):
#  - in-process, three runs each of the settings check's query and of the
#    refresh's reduction (history-memory-bench), showing the peak and whether
#    memory grows from run to run;
#  - the solvik binary at start-up, whose first refresh meets that answer: its
#    peak resident memory (VmHWM) once the refresh has logged its outcome.
# Goal: every peak under 64 MiB.
#
# Usage: bench/history_memory.sh [build folder]   (default: build)
# Environment: MIB (the string's size, 200), RUNS (3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mib=${MIB:-200}
runs=${RUNS:-3}
for binary in "$build/solvik" "$build/bench/history-memory-bench"; do
  [[ -x $binary ]] || { echo "bench/history_memory.sh: $binary is missing: build first" >&2; exit 1; }
done

bench_name=bench/history_memory.sh
source "$root/bench/common.sh"

for where in state attribute; do
  for path in probe refresh; do
    "$build/bench/history-memory-bench" "$where" "$path" "$runs" "$mib"
  done
done

for where in state attribute; do
  "$build/bench/history-memory-bench" serve "$where" "$mib" >"$work/peer-$where.log" &
  pids+=($!)
  for _ in $(seq 1 100); do grep -q listening "$work/peer-$where.log" && break; sleep 0.1; done
  peer_port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/peer-$where.log")
  free_port solvik_port
  dir="$work/solvik-$where"
  mkdir -p "$dir"
  ln -s "$root/templates" "$dir/templates"
  cat >"$dir/config.json" <<JSON
{"home_assistant":{"base_url":"http://127.0.0.1:$peer_port","api_key":"k"},"sensors":{"polled_smart_energy_summation":"sensor.meter","fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin","password_hash":"x"},"dashboard":{"name":"Bench home","theme":"default","footer_links":null,"header_links":null}}
JSON
  (cd "$dir" && PORT=$solvik_port exec "$build/solvik" >"$work/solvik-$where.log" 2>&1) &
  solvik_pid=$!
  pids+=($solvik_pid)
  wait_port "$solvik_port" "$work/solvik-$where.log"
  # The refresh has ended when it logged its outcome (or wrote the cache).
  for _ in $(seq 1 600); do
    grep -q "cached data" "$work/solvik-$where.log" && break
    [[ -f $dir/cache.json ]] && break
    sleep 0.1
  done
  peak=$(awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$solvik_pid/status")
  rss=$(awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$solvik_pid/status")
  outcome=$(grep -m1 "cached data" "$work/solvik-$where.log" | cut -c1-160 || true)
  echo "solvik start-up, one string in $where, $mib MiB: rss $rss MiB, peak $peak MiB: ${outcome:-cache written}"
  kill "$solvik_pid" 2>/dev/null || true
done
