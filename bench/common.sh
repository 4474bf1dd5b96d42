# Shared by the benchmark scripts (sourced): a scratch folder and the processes
# started in it, both gone on exit; loopback ports; waiting for a listener.
# Set `bench_name` before sourcing; it prefixes the messages.

work=$(mktemp -d)
pids=()
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# free_port VAR: sets VAR to a loopback port that nothing listens on and that
# no earlier call handed out. Ports come from below the range that outgoing
# connections take theirs from, so no client grabs one before its server binds.
bench_taken=" "
free_port() {
  local p
  while true; do
    p=$((10000 + RANDOM % 22000))
    [[ $bench_taken == *" $p "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      bench_taken+="$p "
      printf -v "$1" '%s' "$p"
      return
    fi
  done
}

# wait_port PORT [LOG]: waits up to a minute for a listener on PORT; otherwise
# says so, shows LOG (the output of the process that should listen) and exits.
wait_port() {
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$bench_name: nothing answers on port $1" >&2
  [[ -n ${2:-} && -f $2 ]] && cat "$2" >&2
  exit 1
}
