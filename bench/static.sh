#!/usr/bin/env bash
# Static file throughput: wrk against solvik and against nginx serving the same
# ~20 KB theme asset from the same folder, with the same wrk settings, in one
# run: as it is, and compressed to clients that send "Accept-Encoding: gzip"
# (nginx with gzip_static serves a .gz file made beside it by gzip -9; solvik
# its own gzip form); then solvik's resident memory idle and with 1,000 idle
# keep-alive connections. Loopback only.
#
#   bench/static.sh [build-dir]        (default: build; use a non-sanitizer build)
#
# Settings (environment): SERVER_CPUS (CPU list for both servers, default the
# first fifth of the machine), CLIENT_CPUS, WRK_THREADS, WRK_CONNECTIONS,
# WRK_DURATION, ROUNDS (the two servers take turns; the median round counts),
# IDLE_CONNECTIONS.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${SOLVIK_BUILD_DIR:-build}}
solvik=$(realpath "$build/solvik")
[[ -x $solvik ]] || { echo "static.sh: no $build/solvik; build it first" >&2; exit 1; }
if grep -q '^SOLVIK_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "static.sh: $build is a sanitizer build; use a release build" >&2
  exit 1
fi
for tool in wrk nginx taskset python3 curl; do
  command -v "$tool" >/dev/null || { echo "static.sh: needs $tool (scripts/setup)" >&2; exit 1; }
done

cpus=$(nproc)
server_cpus=${SERVER_CPUS:-0-$(( cpus >= 8 ? cpus / 5 - 1 : 0 ))}
server_count=$(taskset -c "$server_cpus" nproc)
client_cpus=${CLIENT_CPUS:-$(( cpus > server_count ? server_count : 0 ))-$(( cpus - 1 ))}
wrk_threads=${WRK_THREADS:-$(( server_count * 2 < 8 ? server_count * 2 : 8 ))}
wrk_connections=${WRK_CONNECTIONS:-128}
wrk_duration=${WRK_DURATION:-10s}
idle_connections=${IDLE_CONNECTIONS:-1000}
rounds=${ROUNDS:-3}

bench_name=bench/static.sh
source bench/common.sh

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# "RSS anonymous file-backed PSS" in MiB, for the breakdown line.
memory_breakdown() {
  local anon file pss
  anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$1/status")
  file=$(awk '/^RssFile:/ {print $2}' "/proc/$1/status")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup")
  awk -v a="$anon" -v f="$file" -v p="$pss" \
    'BEGIN {printf "anonymous %.1f MiB, file-backed (program and shared libraries) %.1f MiB, PSS %.1f MiB", a/1024, f/1024, p/1024}'
}

# The theme: one ~20 KB stylesheet (deterministic text) and a layout.
assets=$work/templates/bench/assets
mkdir -p "$assets"
python3 - "$assets/bench.css" <<'PY'
import sys
rules = []
i = 0
while sum(len(r) for r in rules) < 20 * 1024:
    rules.append(f".card-{i} {{ margin: {i % 17}px; padding: {i % 13}px; color: #{(i * 2654435761) % 0xFFFFFF:06x}; }}\n")
    i += 1
open(sys.argv[1], "w").write("".join(rules)[:20 * 1024])
PY
gzip -9 -n -k "$assets/bench.css"
echo '{{embed}}' > "$work/templates/bench/base.html"
free_port closed_port
cat > "$work/config.json" <<JSON
{"home_assistant":{"base_url":"http://127.0.0.1:$closed_port","api_key":"k"},"sensors":{"polled_smart_energy_summation":"sensor.meter","fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin","password_hash":""},"dashboard":{"name":"Bench","theme":"bench","footer_links":null,"header_links":null}}
JSON
# nginx's workers drop to an unprivileged user: let them read the folder.
chmod -R a+rX "$work"

free_port solvik_port
free_port nginx_port
(cd "$work" && PORT=$solvik_port exec taskset -c "$server_cpus" "$solvik" >"$work/solvik.log" 2>&1) &
solvik_pid=$!
pids+=("$solvik_pid")
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $server_count;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  types { text/css css; }
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port;
    location /assets/ { root $work/templates/bench; gzip_static on; gzip_vary on; }
  }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$solvik_port"
wait_port "$nginx_port"

# Both must send the same bytes.
cmp -s <(curl -s "http://127.0.0.1:$solvik_port/assets/bench.css") "$assets/bench.css" ||
  { echo "static.sh: solvik serves other bytes" >&2; exit 1; }
cmp -s <(curl -s "http://127.0.0.1:$nginx_port/assets/bench.css") "$assets/bench.css" ||
  { echo "static.sh: nginx serves other bytes" >&2; exit 1; }
# Compressed, both must send gzip that holds the same bytes.
for port in "$solvik_port" "$nginx_port"; do
  encoding=$(curl -s -o "$work/compressed" -w '%{size_download}' -D - -H 'Accept-Encoding: gzip' \
    "http://127.0.0.1:$port/assets/bench.css" | tr -d '\r' | awk -F': ' 'tolower($1) == "content-encoding" {print $2}')
  [[ $encoding == gzip ]] || { echo "static.sh: port $port sends no gzip" >&2; exit 1; }
  cmp -s <(gzip -dc "$work/compressed") "$assets/bench.css" ||
    { echo "static.sh: port $port compresses other bytes" >&2; exit 1; }
done
solvik_gz=$(curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$solvik_port/assets/bench.css" | wc -c)
nginx_gz=$(stat -c %s "$assets/bench.css.gz")

size=$(stat -c %s "$assets/bench.css")
echo "file: $size bytes (gzip: solvik $solvik_gz, nginx's .gz $nginx_gz); servers on CPUs $server_cpus ($server_count); wrk on CPUs $client_cpus, -t$wrk_threads -c$wrk_connections -d$wrk_duration"

rss_idle=$(rss_kib "$solvik_pid")
idle_breakdown=$(memory_breakdown "$solvik_pid")

python3 bench/static_idle_clients.py "$solvik_port" --count "$idle_connections" < <(sleep 60) > "$work/idle.out" &
idle_pid=$!
for _ in $(seq 600); do
  grep -q '^ready' "$work/idle.out" 2>/dev/null && break
  kill -0 "$idle_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^ready' "$work/idle.out" || { echo "static.sh: idle clients did not connect" >&2; exit 1; }
sleep 0.5
rss_conns=$(rss_kib "$solvik_pid")
conns_breakdown=$(memory_breakdown "$solvik_pid")
kill "$idle_pid" 2>/dev/null || true
wait "$idle_pid" 2>/dev/null || true

run_wrk() {  # port [wrk options] -> "requests/s p99-ms"
  local url="http://127.0.0.1:$1/assets/bench.css"
  shift
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$wrk_connections" -d2s "$@" "$url" >/dev/null
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$wrk_connections" -d"$wrk_duration" --latency "$@" "$url" > "$work/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' "$work/wrk.out")
  if grep -q 'Non-2xx\|Socket errors' "$work/wrk.out"; then
    grep 'Non-2xx\|Socket errors' "$work/wrk.out" >&2
  fi
  echo "$rps $p99"
}

# The servers take turns, so that a busy moment of the machine meets both.
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR + 1) / 2)]}'; }
: > "$work/solvik.rounds"
: > "$work/nginx.rounds"
: > "$work/solvik-gzip.rounds"
: > "$work/nginx-gzip.rounds"
gzip_header=(-H 'Accept-Encoding: gzip')
for round in $(seq "$rounds"); do
  run_wrk "$solvik_port" >> "$work/solvik.rounds"
  run_wrk "$nginx_port" >> "$work/nginx.rounds"
  run_wrk "$solvik_port" "${gzip_header[@]}" >> "$work/solvik-gzip.rounds"
  run_wrk "$nginx_port" "${gzip_header[@]}" >> "$work/nginx-gzip.rounds"
  echo "round $round: solvik $(tail -1 "$work/solvik.rounds"), nginx $(tail -1 "$work/nginx.rounds");" \
    "gzip: solvik $(tail -1 "$work/solvik-gzip.rounds"), nginx $(tail -1 "$work/nginx-gzip.rounds") (requests/s p99-ms)"
done
solvik_rps=$(cut -d' ' -f1 "$work/solvik.rounds" | median)
solvik_p99=$(cut -d' ' -f2 "$work/solvik.rounds" | median)
nginx_rps=$(cut -d' ' -f1 "$work/nginx.rounds" | median)
nginx_p99=$(cut -d' ' -f2 "$work/nginx.rounds" | median)
solvik_gz_rps=$(cut -d' ' -f1 "$work/solvik-gzip.rounds" | median)
solvik_gz_p99=$(cut -d' ' -f2 "$work/solvik-gzip.rounds" | median)
nginx_gz_rps=$(cut -d' ' -f1 "$work/nginx-gzip.rounds" | median)
nginx_gz_p99=$(cut -d' ' -f2 "$work/nginx-gzip.rounds" | median)
# Each round's own ratio, so that a busy moment of the machine meets both.
round_ratios() { paste -d' ' "$1" "$2" | awk '{printf "%.2f ", $1 / $3}'; }
rss_after=$(rss_kib "$solvik_pid")

awk -v srps="$solvik_rps" -v sp99="$solvik_p99" -v nrps="$nginx_rps" -v np99="$nginx_p99" \
    -v sgrps="$solvik_gz_rps" -v sgp99="$solvik_gz_p99" -v ngrps="$nginx_gz_rps" -v ngp99="$nginx_gz_p99" \
    -v idle="$rss_idle" -v conns="$rss_conns" -v after="$rss_after" -v n="$idle_connections" 'BEGIN {
  printf "median of the rounds:\n"
  printf "solvik: %10.0f requests/s  p99 %7.2f ms\n", srps, sp99
  printf "nginx:  %10.0f requests/s  p99 %7.2f ms\n", nrps, np99
  printf "ratio solvik/nginx: %.2f (goal >= 0.70)\n", srps / nrps
  printf "gzip, solvik: %10.0f requests/s  p99 %7.2f ms\n", sgrps, sgp99
  printf "gzip, nginx:  %10.0f requests/s  p99 %7.2f ms (gzip_static)\n", ngrps, ngp99
  printf "ratio solvik/nginx with gzip: %.2f (goal >= 0.90)\n", sgrps / ngrps
  printf "solvik RSS idle: %.1f MiB (goal <= 8)\n", idle / 1024
  printf "solvik RSS with %d idle keep-alive connections: %.1f MiB (goal <= 40)\n", n, conns / 1024
  printf "solvik RSS after the load: %.1f MiB\n", after / 1024
}'
echo "ratios of each round: as they are $(round_ratios "$work/solvik.rounds" "$work/nginx.rounds"); gzip $(round_ratios "$work/solvik-gzip.rounds" "$work/nginx-gzip.rounds")"
echo "  idle: $idle_breakdown"
echo "  with $idle_connections connections: $conns_breakdown"
