#!/usr/bin/env bash
# Dashboard load comparison: wrk against solvik's "/" with an eight-day cache,
# then against nginx serving the very same rendered page as a static file, in
# one run on loopback. Both servers are pinned to the same cores and wrk to
# others. Prints both rates, their ratio (goal: at least 0.9) and the page
# weight (the page and every asset it loads, uncompressed; goal: at most 150
# KB); then the rates of /week.csv, /week.json and /metrics beside "/" (goal:
# none below it).
#
# Usage: bench/dashboard.sh [build folder]   (default: build)
# Environment: DURATION (wrk seconds per run, 10), CONNECTIONS (64), THREADS (4),
# ROUNDS (3), SERVER_CORES (the cores both servers run on, 0-3), CLIENT_CORES
# (wrk's, the next THREADS cores after them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}
rounds=${ROUNDS:-3}
server_cores=${SERVER_CORES:-0-3}
client_cores=${CLIENT_CORES:-4-$((3 + threads))}

for tool in wrk nginx curl taskset; do
  command -v "$tool" >/dev/null || { echo "bench/dashboard.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
[[ -x $build/solvik ]] || { echo "bench/dashboard.sh: $build/solvik is missing: build first" >&2; exit 1; }

bench_name=bench/dashboard.sh
source "$root/bench/common.sh"

free_port solvik_port
free_port nginx_port
free_port closed_port

# solvik in normal mode; its start-up refresh meets a closed port and keeps our cache.
mkdir -p "$work/solvik"
ln -s "$root/templates" "$work/solvik/templates"
cat >"$work/solvik/config.json" <<JSON
{"home_assistant":{"base_url":"http://127.0.0.1:$closed_port","api_key":"k"},"sensors":{"polled_smart_energy_summation":"sensor.meter","fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin","password_hash":"x"},"dashboard":{"name":"Bench home","theme":"default","footer_links":null,"header_links":null}}
JSON
printf '%s' '[{"date":"13/12","green_energy_percentage":60,"polled_smart_energy_summation":10},{"date":"14/12","green_energy_percentage":62.5,"polled_smart_energy_summation":12.5},{"date":"15/12","green_energy_percentage":70,"polled_smart_energy_summation":9.75},{"date":"16/12","green_energy_percentage":55.5,"polled_smart_energy_summation":11},{"date":"17/12","green_energy_percentage":80,"polled_smart_energy_summation":10.25},{"date":"18/12","green_energy_percentage":45,"polled_smart_energy_summation":13},{"date":"19/12","green_energy_percentage":50,"polled_smart_energy_summation":9.5},{"date":"20/12","green_energy_percentage":90,"polled_smart_energy_summation":4.2}]' >"$work/solvik/cache.json"
(cd "$work/solvik" && PORT=$solvik_port exec taskset -c "$server_cores" "$build/solvik" >"$work/solvik.log" 2>&1) &
solvik_pid=$!
pids+=($!)
wait_port "$solvik_port"

# The same bytes as a static file behind nginx.
mkdir -p "$work/nginx/html"
status=$(curl -s -o "$work/nginx/html/index.html" -w '%{http_code}' "http://127.0.0.1:$solvik_port/")
[[ $status == 200 ]] || { echo "bench/dashboard.sh: / answered $status" >&2; cat "$work/nginx/html/index.html" >&2; exit 1; }
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $(taskset -c "$server_cores" nproc);
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  types { text/html html; }
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
    location = / { try_files /index.html =404; }
  }
}
CONF
mkdir -p "$work/nginx/tmp"
taskset -c "$server_cores" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" >/dev/null 2>&1 &
nginx_pid=$!
pids+=($!)
wait_port "$nginx_port"

# Page weight: the page plus every /assets file that it links or loads.
page_bytes=$(wc -c <"$work/nginx/html/index.html")
total=$page_bytes
echo "Page weight (uncompressed):"
printf '  %-44s %7d B\n' "/" "$page_bytes"
# Theme addresses may be relative to the page ("./assets/...") or to the root.
for asset in $(grep -oE '(href|src)="\.?/assets/[^"]+"' "$work/nginx/html/index.html" | sed -E 's/^(href|src)="\.?//; s/"$//' | sort -u); do
  bytes=$(curl -s "http://127.0.0.1:$solvik_port$asset" | wc -c)
  printf '  %-44s %7d B\n' "$asset" "$bytes"
  total=$((total + bytes))
done
printf '  %-44s %7d B (%.1f KB; goal at most 150 KB)\n' "total" "$total" "$(awk -v t="$total" 'BEGIN { print t / 1024 }')"

hz=$(getconf CLK_TCK)
# cpu_ticks PID...: the clock ticks (user and system) that these processes,
# all their threads included, have used so far.
cpu_ticks() {
  local total=0 p f
  for p in "$@"; do
    read -r -a f < <(sed 's/.*) //' "/proc/$p/stat")
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
# measure URL PID...: one wrk run; sets rps, p99 and cpu_us (the server's
# processor time per answered request, in microseconds: what an answer costs,
# whatever else the machine runs meanwhile).
measure() {
  local url=$1 before after requests
  shift
  before=$(cpu_ticks "$@")
  taskset -c "$client_cores" wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$url" >"$work/wrk.txt"
  after=$(cpu_ticks "$@")
  rps=$(grep -E '^Requests/sec' "$work/wrk.txt" | awk '{print $2}')
  p99=$(grep -E '^ +99%' "$work/wrk.txt" | awk '{print $2}')
  requests=$(grep -E ' requests in ' "$work/wrk.txt" | awk '{print $1}')
  cpu_us=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" 'BEGIN { printf "%.2f", t / hz / n * 1e6 }')
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
solvik_pids=("$solvik_pid")
nginx_pids=("$nginx_pid" $(pgrep -P "$nginx_pid"))

# Rounds alternate the two servers so that a passing load on the machine hits
# both alike; the median round's ratio is the result.
echo "wrk -t$threads -c$connections -d${duration}s (keep-alive) on cores $client_cores, servers on cores $server_cores, $rounds rounds, page of $page_bytes bytes:"
measure "http://127.0.0.1:$nginx_port/" "${nginx_pids[@]}"  # warm-up
ratios=()
costs=()
for round in $(seq 1 "$rounds"); do
  measure "http://127.0.0.1:$solvik_port/" "${solvik_pids[@]}"
  s=$rps sp=$p99 sc=$cpu_us
  measure "http://127.0.0.1:$nginx_port/" "${nginx_pids[@]}"
  n=$rps np=$p99 nc=$cpu_us
  r=$(awk -v a="$s" -v b="$n" 'BEGIN { printf "%.3f", a / b }')
  c=$(awk -v a="$sc" -v b="$nc" 'BEGIN { printf "%.3f", b / a }')
  ratios+=("$r")
  costs+=("$c")
  printf '  round %d: solvik %9.0f requests/s (p99 %s, %s us CPU each), nginx %9.0f requests/s (p99 %s, %s us CPU each), ratio %.2f\n' \
    "$round" "$s" "$sp" "$sc" "$n" "$np" "$nc" "$r"
done
printf '  ratio (median round): %.2f (solvik / nginx; goal at least 0.9)\n' "$(median "${ratios[@]}")"
printf '  processor time per request, nginx / solvik (median round): %.2f\n' "$(median "${costs[@]}")"

# The data routes answer from the same week in memory as "/": none may cost
# more. Each round measures "/" and then each route, alternately.
echo "The data routes beside \"/\" (solvik, same settings), $rounds rounds; requests/s, us CPU per request:"
for route in /week.csv /week.json /metrics; do
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$solvik_port$route")
  [[ $status == 200 ]] || { echo "bench/dashboard.sh: $route answered $status" >&2; exit 1; }
done
for round in $(seq 1 "$rounds"); do
  measure "http://127.0.0.1:$solvik_port/" "${solvik_pids[@]}"
  line=$(printf '  round %d: / %6.0f %5.2f us' "$round" "$rps" "$cpu_us")
  for route in /week.csv /week.json /metrics; do
    measure "http://127.0.0.1:$solvik_port$route" "${solvik_pids[@]}"
    line+=$(printf ', %s %6.0f %5.2f us' "$route" "$rps" "$cpu_us")
  done
  echo "$line"
done
