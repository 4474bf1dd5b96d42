#!/usr/bin/env bash
# Load benchmarks of solvik on loopback, each against a fresh solvik whose
# start-up refresh wrote an eight-day cache.json from fake-home-assistant:
#   a) many concurrent keep-alive connections on "/" (10,000 by default);
#   b) slow clients sending a request head one byte a second beside the
#      dashboard's users: throughput and p99 with and without them;
#   c) clients on "/" while load-refresh replaces cache.json back to back
#      through the refresh's own code path (1,000 runs by default);
#   d) against a connection cap lowered to 704 (a file limit of 1,024): idle
#      keep-alive clients, and waves of slow clients that never finish a head,
#      for longer than both time-outs; a fresh request is tried every second.
#      Shows the slow ones answered 408 after 30 s, the idle ones closed
#      after 75 s, and whether a fresh request ever waited for the cap.
#   e) against the same cap: STALLED (400) clients that send a POST head and
#      3 of its 1,000 body bytes, and BIG_STALLED (50) that send 4 MiB less
#      one byte of a 4 MiB body, then nothing more, all at once; a fresh
#      request is tried every second. Shows the stalled bodies answered 408
#      after 30 s, whether a fresh request waited, and the memory the big
#      bodies held before and after their time-out.
# Prints throughput, p99 and failures of each, and solvik's peak resident
# memory (VmHWM) in each. Use a release build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target bench-load
#
# Usage: bench/load.sh [build folder]   (default: build)
# Environment: CONNECTIONS (10000), HOLD (seconds per connection in a, 5),
#   SLOW (1000), USERS (64, the dashboard's users in b), DURATION (b, 5),
#   ROUNDS (b, 3: alone and beside in turn, medians reported),
#   REFRESH_CLIENTS (500), REFRESHES (1000), THREADS (client threads, 4),
#   IDLE (d, 200), WAVES (d, 9 waves of WAVE=100 slow clients, one every
#   10 s), STALLED (e, 400), BIG_STALLED (e, 50), SCENARIOS (which to run,
#   "a b c d e").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
connections=${CONNECTIONS:-10000}
hold=${HOLD:-5}
slow=${SLOW:-1000}
users=${USERS:-64}
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
refresh_clients=${REFRESH_CLIENTS:-500}
refreshes=${REFRESHES:-1000}
threads=${THREADS:-4}
idle_clients=${IDLE:-200}
waves=${WAVES:-9}
wave=${WAVE:-100}
stalled=${STALLED:-400}
big_stalled=${BIG_STALLED:-50}
scenarios=${SCENARIOS:-a b c d e}

for f in solvik fake-home-assistant bench/load-client bench/load-refresh; do
  [[ -x $build/$f ]] || { echo "bench/load.sh: $build/$f is missing: build the bench-load target" >&2; exit 1; }
done
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[[ $build_type == Release ]] || echo "bench/load.sh: note: $build is a '$build_type' build, not Release" >&2

# Every connection is a descriptor on both sides: raise the limit (root may
# raise the hard limit too).
want=$((connections + slow + 1024))
if (($(ulimit -Hn) < want)); then ulimit -Hn "$want" 2>/dev/null || true; fi
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < connections + 256)); then
  connections=$(($(ulimit -n) - 256))
  echo "bench/load.sh: the descriptor limit is $(ulimit -n): $connections connections in a)" >&2
fi

bench_name=bench/load.sh
source "$root/bench/common.sh"
kib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

# fake-home-assistant on the real clock: a week of readings for both sensors.
free_port ha_port
"$build/fake-home-assistant" --port "$ha_port" --token load-token \
  --fossil sensor.fossil --meter sensor.meter >"$work/ha.log" 2>&1 &
pids+=($!)
wait_port "$ha_port" "$work/ha.log"

mkdir -p "$work/solvik"
ln -s "$root/templates" "$work/solvik/templates"
cat >"$work/solvik/config.json" <<JSON
{"home_assistant":{"base_url":"http://127.0.0.1:$ha_port","api_key":"load-token"},"sensors":{"polled_smart_energy_summation":"sensor.meter","fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin","password_hash":"x"},"dashboard":{"name":"Load home","theme":"default","footer_links":null,"header_links":null}}
JSON

solvik_pid=
# Starts a fresh solvik (its start-up refresh writes cache.json) on a new port;
# arguments go in front of it (a command such as prlimit).
start_solvik() {
  stop_solvik
  free_port solvik_port
  (cd "$work/solvik" && PORT=$solvik_port exec "$@" "$build/solvik" >"$work/solvik.log" 2>&1) &
  solvik_pid=$!
  pids+=($solvik_pid)
  wait_port "$solvik_port" "$work/solvik.log"
  local days
  days=$( (grep -o '"date"' "$work/solvik/cache.json" || true) | wc -l)
  if [[ $days != 8 ]]; then
    echo "bench/load.sh: cache.json holds $days days: $(head -c 300 "$work/solvik/cache.json" 2>&1)" >&2
    cat "$work/solvik.log" >&2
    exit 1
  fi
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$solvik_port/")
  [[ $status == 200 ]] || { echo "bench/load.sh: / answered $status" >&2; exit 1; }
}
stop_solvik() {
  if [[ -n $solvik_pid ]]; then
    kill "$solvik_pid" 2>/dev/null || true
    wait "$solvik_pid" 2>/dev/null || true
    solvik_pid=
  fi
}
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$solvik_pid/status"; }
peak() { awk '/^VmHWM/ { print $2 }' "/proc/$solvik_pid/status"; }
report() {  # label, RESULT line
  printf '  %-34s %9.0f req/s  p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms  errors %s\n' "$1" \
    "$(field rate "$2")" "$(field p50_ms "$2")" "$(field p99_ms "$2")" "$(field max_ms "$2")" "$(field errors "$2")"
  local e
  e=$(field errors "$2")
  if [[ $e != 0 ]]; then echo "    failures: ${2#*errors=}"; fi
}
client() { "$build/bench/load-client" --port "$solvik_port" --threads "$threads" "$@" 2>>"$work/client.err"; }

echo "solvik load on loopback ($(nproc) processors; client threads: $threads; build: $build_type)"

if [[ " $scenarios " == *" a "* ]]; then
  start_solvik
  idle=$(rss)
  bytes=$(curl -s "http://127.0.0.1:$solvik_port/" | wc -c)
  echo "a) $connections concurrent keep-alive connections on / ($bytes-byte page), ${hold}s of back-to-back requests each"
  r=$(client --connections "$connections" --duration "$hold" --label many)
  report "$connections connections" "$r"
  echo "  solvik memory: $(kib "$idle") idle before, peak $(kib "$(peak)")"
fi

if [[ " $scenarios " == *" b "* ]]; then
  start_solvik
  echo "b) $users dashboard users for ${duration}s, alone and beside $slow slow clients (one head byte a second), $rounds rounds in turn"
  alone_rates=() beside_rates=() alone_p99=() beside_p99=()
  for round in $(seq 1 "$rounds"); do
    alone=$(client --connections "$users" --duration "$duration" --label alone)
    report "round $round: dashboard alone" "$alone"
    # The slow clients open first and trickle through the whole measured run.
    "$build/bench/load-client" --port "$solvik_port" --threads 1 --slow "$slow" \
      --duration 3600 --label slow >"$work/slow.out" 2>"$work/slow.err" &
    slow_pid=$!
    pids+=($slow_pid)
    for _ in $(seq 1 600); do grep -q '^ready' "$work/slow.err" && break; sleep 0.1; done
    sleep 2
    beside=$(client --connections "$users" --duration "$duration" --label beside)
    report "round $round: beside $slow slow clients" "$beside"
    kill -INT "$slow_pid"
    wait "$slow_pid" || true
    s=$(cat "$work/slow.out")
    echo "    slow clients: $(field slow_open "$s") still sending at the end, $(field slow_answered "$s") answered, $(field slow_closed "$s") closed by solvik, $(field connect_failures "$s") not connected"
    alone_rates+=("$(field rate "$alone")") beside_rates+=("$(field rate "$beside")")
    alone_p99+=("$(field p99_ms "$alone")") beside_p99+=("$(field p99_ms "$beside")")
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  printf '  medians: alone %.0f req/s p99 %s ms; beside slow clients %.0f req/s p99 %s ms (%.0f%% of the throughput alone)\n' \
    "$(median "${alone_rates[@]}")" "$(median "${alone_p99[@]}")" "$(median "${beside_rates[@]}")" "$(median "${beside_p99[@]}")" \
    "$(awk -v a="$(median "${alone_rates[@]}")" -v b="$(median "${beside_rates[@]}")" 'BEGIN { print 100 * b / a }')"
  echo "  solvik memory: peak $(kib "$(peak)")"
fi

if [[ " $scenarios " == *" c "* ]]; then
  start_solvik
  echo "c) $refresh_clients clients on / while cache.json is replaced $refreshes times back to back"
  "$build/bench/load-client" --port "$solvik_port" --threads "$threads" --connections "$refresh_clients" \
    --duration 3600 --label refresh >"$work/refresh-clients.out" 2>"$work/refresh-clients.err" &
  client_pid=$!
  pids+=($client_pid)
  for _ in $(seq 1 600); do grep -q '^ready' "$work/refresh-clients.err" && break; sleep 0.1; done
  refresh_status=0
  refresh=$("$build/bench/load-refresh" "$work/solvik" "$refreshes") || refresh_status=$?
  kill -INT "$client_pid"
  wait "$client_pid" || true
  r=$(cat "$work/refresh-clients.out")
  report "dashboard during the refreshes" "$r"
  printf '  refreshes: %s runs in %ss (%s ms a run), %s failed, load-refresh peak %s\n' \
    "$(field runs "$refresh")" "$(field seconds "$refresh")" "$(field ms_per_run "$refresh")" \
    "$(field failed "$refresh")" "$(kib "$(field peak_rss_kb "$refresh")")"
  ((refresh_status == 0)) || echo "  first failed run: $(sed -n 2p <<<"$refresh")"
  echo "  solvik memory: peak $(kib "$(peak)")"
fi
if [[ " $scenarios " == *" d "* ]]; then
  # 1,024 descriptors: the cap is 1,024 less the 320 kept in reserve.
  cap=704
  start_solvik prlimit --nofile=1024:1024
  echo "d) cap $cap: $idle_clients idle keep-alive clients and $waves waves of $wave slow clients (one every 10 s), a fresh GET / every second"
  python3 "$root/bench/static_idle_clients.py" "$solvik_port" --count "$idle_clients" --path / \
    --hold $((waves * 10 + 30)) --watch < <(sleep $((waves * 10 + 30))) >"$work/idle.out" 2>&1 &
  idle_pid=$!
  pids+=($idle_pid)
  for _ in $(seq 1 600); do grep -q '^ready' "$work/idle.out" && break; sleep 0.1; done
  wave_pids=()
  probes=0 answered=0 slowest=0 most=0
  for second in $(seq 0 $((waves * 10 + 20))); do
    if ((second % 10 == 0 && second / 10 < waves)); then
      "$build/bench/load-client" --port "$solvik_port" --threads 1 --slow "$wave" \
        --duration 40 --label "wave$((second / 10))" >"$work/wave$((second / 10)).out" 2>/dev/null &
      wave_pids+=($!)
      pids+=($!)
    fi
    t=$(curl -s -o /dev/null -m 3 -w '%{http_code} %{time_total}' "http://127.0.0.1:$solvik_port/" || true)
    probes=$((probes + 1))
    if [[ ${t%% *} == 200 ]]; then
      answered=$((answered + 1))
      slowest=$(awk -v a="$slowest" -v b="${t#* }" 'BEGIN { print (b > a ? b : a) }')
    fi
    # Connections open in solvik: its descriptors less those it had idle.
    open=$(($(ls "/proc/$solvik_pid/fd" | wc -l) - 8))
    ((open > most)) && most=$open
    sleep 1
  done
  for p in "${wave_pids[@]}"; do wait "$p" || true; done
  slow_answered=0 slow_closed=0 slow_open=0
  for f in "$work"/wave*.out; do
    s=$(cat "$f")
    slow_answered=$((slow_answered + $(field slow_answered "$s")))
    slow_closed=$((slow_closed + $(field slow_closed "$s")))
    slow_open=$((slow_open + $(field slow_open "$s")))
  done
  wait "$idle_pid" || true
  echo "  fresh requests: $answered of $probes answered within 3 s, the slowest in ${slowest}s"
  echo "  most connections open at once: about $most (cap $cap)"
  echo "  slow clients: $slow_answered answered (408), $slow_closed closed by solvik, $slow_open still open after 40 s"
  echo "  idle clients: $(grep '^closed' "$work/idle.out" || echo "none closed")"
  echo "  solvik memory: peak $(kib "$(peak)")"
fi
if [[ " $scenarios " == *" e "* ]]; then
  cap=704
  start_solvik prlimit --nofile=1024:1024
  echo "e) cap $cap: $stalled stalled bodies (3 of 1,000 bytes) and $big_stalled stalled 4 MiB bodies (all but one byte), at once; a fresh GET / every second"
  before=$(rss)
  "$build/bench/load-client" --port "$solvik_port" --threads 1 --slow "$stalled" --stall-body 3 \
    --duration 45 --label stalled >"$work/stalled.out" 2>/dev/null &
  stalled_pid=$!
  "$build/bench/load-client" --port "$solvik_port" --threads 1 --slow "$big_stalled" \
    --stall-body $((4 * 1024 * 1024 - 1)) --duration 45 --label big >"$work/big.out" 2>/dev/null &
  big_pid=$!
  pids+=($stalled_pid $big_pid)
  probes=0 answered=0 slowest=0 most=0 held=0 first_gone=
  for second in $(seq 0 44); do
    t=$(curl -s -o /dev/null -m 3 -w '%{http_code} %{time_total}' "http://127.0.0.1:$solvik_port/" || true)
    probes=$((probes + 1))
    if [[ ${t%% *} == 200 ]]; then
      answered=$((answered + 1))
      slowest=$(awk -v a="$slowest" -v b="${t#* }" 'BEGIN { print (b > a ? b : a) }')
    fi
    open=$(($(ls "/proc/$solvik_pid/fd" | wc -l) - 8))
    ((open > most)) && most=$open
    # The resident size while the bodies stall, and the second they went.
    if ((second == 20)); then held=$(rss); fi
    if ((second > 5)) && [[ -z $first_gone ]] && ((open < (stalled + big_stalled) / 2)); then first_gone=$second; fi
    sleep 1
  done
  wait "$stalled_pid" || true
  wait "$big_pid" || true
  s=$(cat "$work/stalled.out") b=$(cat "$work/big.out")
  echo "  fresh requests: $answered of $probes answered within 3 s, the slowest in ${slowest}s"
  echo "  most connections open at once: about $most (cap $cap); fewer than half of the stalled ones left after ${first_gone:-more than 45} s"
  echo "  stalled bodies: $(field slow_answered "$s") answered (408), $(field slow_closed "$s") closed by solvik, $(field slow_open "$s") still open after 45 s"
  echo "  stalled 4 MiB bodies: $(field slow_answered "$b") answered (408), $(field slow_closed "$b") closed by solvik, $(field slow_open "$b") still open after 45 s"
  echo "  solvik memory: $(kib "$before") before, $(kib "$held") after 20 s of stalling, $(kib "$(rss)") after 45 s, peak $(kib "$(peak)")"
fi
stop_solvik
