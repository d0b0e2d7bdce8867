#!/usr/bin/env bash
# What the monitoring port costs: flat-out relay throughput of an earlier build of the server
# ("base", run without the monitoring keys), of this build without the monitoring port ("off")
# and of this build with it on and scraped every second ("on"), the three taking turns in each
# round; then the time /metrics takes to answer with 5,000 idle logged-in clients.
#
#   bench/monitor-overhead.sh BASE_SERVER SERVER LOAD_TOOL
#   environment: ROUNDS (default 5), SECONDS_PER_RUN (default 5), THREADS (load tool, default 4),
#                SCRAPE=0 leaves the 5,000-client scrape out
#
# Each run: 50 clients, 16-byte events, 4 in flight each. Prints per run the deliveries per
# second, the server's CPU microseconds per delivery (utime + stime from /proc) and the delay p50
# and p90 in ms, then the medians per build and their ratios to base. The machine is shared:
# compare the ratios of one run.
set -euo pipefail
[ $# -eq 3 ] || { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
base_bin=$1 new_bin=$2 load_bin=$3
rounds=${ROUNDS:-5} seconds=${SECONDS_PER_RUN:-5} threads=${THREADS:-4}
[ "$(ulimit -Sn)" != unlimited ] && [ "$(ulimit -Sn)" -lt 16384 ] && ulimit -Sn 16384
work=$(mktemp -d /tmp/monitor-overhead-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts the binary in a directory of its own, with the monitoring port when one is given;
# sets port and pid.
start() {
  local bin=$1 dir=$2 monitor=$3
  mkdir -p "$dir"
  ln -sf "$bin" "$dir/zandrel-server"
  port=$(free_port)
  {
    echo "Zandrel.interface = 127.0.0.1"
    echo "Zandrel.port = $port"
    [ "$monitor" = 0 ] || echo "Zandrel.monitor.port = $monitor"
    echo "logging.channels.file.class = FileChannel"
    echo "logging.channels.file.path = $dir/log.txt"
    echo "logging.loggers.app.name = Application"
    echo "logging.loggers.app.channel = file"
  } >"$dir/zandrel-server.properties"
  (cd "$dir" && exec ./zandrel-server >/dev/null 2>&1) &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do grep -qs "ready for requests" "$dir/log.txt" && return; sleep 0.1; done
  echo "the server in $dir did not start" >&2
  exit 1
}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

results=$work/results.txt
echo "build deliveries/s cpu-us/delivery p50-ms p90-ms"
run=0
for r in $(seq "$rounds"); do
  case $((r % 3)) in
    0) order=(base off on) ;;
    1) order=(off on base) ;;
    2) order=(on base off) ;;
  esac
  for build in "${order[@]}"; do
    dir=$work/$build-$((++run))
    bin=$new_bin monitor=0 scraper=
    [ "$build" = base ] && bin=$base_bin
    [ "$build" = on ] && monitor=$(free_port)
    start "$bin" "$dir" "$monitor"
    if [ "$build" = on ]; then
      (while :; do curl -s -o /dev/null "http://127.0.0.1:$monitor/metrics"; sleep 1; done) &
      scraper=$!
    fi
    before=$(ticks "$pid")
    "$load_bin" --port "$port" --packets events --rate 0 --in-flight 4 --threads "$threads" \
      --seconds "$seconds" >"$dir/tool.txt" 2>&1
    after=$(ticks "$pid")
    if [ -n "$scraper" ]; then kill "$scraper"; wait "$scraper" 2>/dev/null || true; fi
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    awk -v b="$build" -v t=$((after - before)) -v hz="$hz" '
      /^relays received/ { n = $3; r = $7; gsub(/[(\/s)]/, "", r) }
      /^delay to others/ { p50 = $5; p90 = $8; gsub(/,/, "", p50); gsub(/,/, "", p90) }
      END { printf "%s %s %.4f %s %s\n", b, r, t / hz / n * 1e6, p50, p90 }' "$dir/tool.txt" | tee -a "$results"
  done
done
echo "medians (ratio to base):"
for build in base off on; do
  for column in 2 3 4 5; do
    awk -v b="$build" -v c="$column" '$1 == b { print $c }' "$results" | sort -g |
      awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
  done | paste -sd' ' | sed "s/^/$build /"
done | awk 'NR == 1 { for (i = 2; i <= 5; ++i) base[i] = $i }
            { printf "  %-4s %12s (%.3f)  cpu %s (%.3f)  p50 %s  p90 %s\n", $1, $2, $2 / base[2], $3, $3 / base[3], $4, $5 }'

if [ "${SCRAPE:-1}" = 1 ]; then
  monitor=$(free_port)
  dir=$work/scrape
  start "$new_bin" "$dir" "$monitor"
  "$load_bin" --port "$port" --clients 5000 --idle --seconds 120 --limit 60 >"$dir/tool.txt" 2>&1 &
  tool=$!
  pids+=("$tool")
  while ! grep -qs "^logged in" "$dir/tool.txt" && kill -0 "$tool" 2>/dev/null; do sleep 0.2; done
  sleep 1
  curl -s "http://127.0.0.1:$monitor/metrics" | grep -E "^zandrel_(connections|clients_logged_in) "
  for _ in $(seq 200); do curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$monitor/metrics"; done |
    sort -g | awk '{ v[NR] = $1 } END { printf "/metrics with 5,000 clients: %d scrapes, p50 %.2f ms, p90 %.2f ms, max %.2f ms\n",
                                         NR, v[int(NR * 0.5)] * 1000, v[int(NR * 0.9)] * 1000, v[NR] * 1000 }'
fi
