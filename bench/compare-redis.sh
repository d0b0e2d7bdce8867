#!/usr/bin/env bash
# Drives this server and Redis pub/sub side by side with the same load tool and the same loads,
# one after the other on this machine, and prints the figures and their ratios.
#
#   bench/compare-redis.sh [--seconds S]     (S: sending time per load and server, default 10)
#
# Builds a Release server and the load tool in build-release/, installs redis-server (Debian
# package) when it is missing, and for every load starts a fresh Zandrel server (debug
# authenticator, log in a file) and a fresh redis-server (persistence off), each on a free
# loopback port in a temporary directory, and stops them afterwards. Zandrel clients send
# 16-byte events, which the server relays to every client, the sender included; Redis clients
# SUBSCRIBE one channel and PUBLISH 16-byte payloads to it: both deliver every packet to every
# client. Server CPU comes from /proc/PID/stat, memory from /proc/PID/status.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-release
seconds=10
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=${2:?--seconds needs a value}; shift 2 ;;
    --seconds=*) seconds=${1#--seconds=}; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

# --- set-up -------------------------------------------------------------------------------------
"$root/scripts/setup-deps.sh"
if ! command -v redis-server >/dev/null || ! command -v redis-cli >/dev/null; then
  echo "Installing: redis-server"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends redis-server
fi
echo "Building the Release server and load tool in $build ..."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZANDREL_WERROR=ON \
  -DZANDREL_BUILD_TESTS=ON -DZANDREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target zandrel-server zandrel-load >/dev/null
server_bin=$build/bin/zandrel-server
load_bin=$build/bin/zandrel-load

# 1000 connections on each side of a loopback socket.
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 4096 ] && ! ulimit -Sn 4096 2>/dev/null; then
  echo "note: cannot raise the open-file limit to 4096 (now $(ulimit -n)); the idle load may fail" >&2
fi

work=$(mktemp -d /tmp/zandrel-compare-XXXXXX)
pids=()  # servers and the load tool while they run
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A loopback port nothing listens on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null \
       && ! ss -Htan "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return
    fi
  done
}

forget() {
  local kept=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  pids=("${kept[@]+"${kept[@]}"}")
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget "$1"
}

# Starts the load tool in the background (so that a signal to this script is handled at once,
# not after the run) with its output in a file; sets tool.
start_tool() {
  local out=$1
  shift
  "$load_bin" "$@" >"$out" 2>&1 &
  tool=$!
  pids+=("$tool")
}

# Waits for the load tool; shows its output and ends the script when it failed.
finish_tool() {
  local out=$1 what=$2 status=0
  wait "$tool" || status=$?
  forget "$tool"
  if [ "$status" -ne 0 ]; then
    echo "the load tool failed ($what):" >&2
    cat "$out" >&2
    exit 1
  fi
}

# Starts a Zandrel server in a directory of its own; sets port and pid.
start_zandrel() {
  local dir=$work/zandrel-$1
  mkdir -p "$dir"
  port=$(free_port)
  # A link keeps the executable's name, so that the configuration beside it is found.
  ln -s "$server_bin" "$dir/zandrel-server"
  cat >"$dir/zandrel-server.properties" <<EOF
Zandrel.interface = 127.0.0.1
Zandrel.port = $port
Zandrel.authenticator.name = DummyAuthenticator
logging.formatters.stamped.class = PatternFormatter
logging.formatters.stamped.pattern = %Y-%m-%d %H:%M:%S.%i [%p] %t
logging.channels.file.class = FileChannel
logging.channels.file.path = $dir/zandrel-server.log
logging.channels.file.formatter = stamped
logging.loggers.app.name = Application
logging.loggers.app.channel = file
logging.loggers.app.level = information
EOF
  (cd "$dir" && exec ./zandrel-server >"$dir/stdout.txt" 2>"$dir/stderr.txt") &
  pid=$!
  pids+=("$pid")
  local i
  for i in $(seq 100); do
    grep -q "Zandrel Server: ready for requests..." "$dir/zandrel-server.log" 2>/dev/null && return
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the Zandrel server did not start; its output:" >&2
  cat "$dir/stderr.txt" "$dir/zandrel-server.log" >&2 2>/dev/null || true
  exit 1
}

# Starts redis-server without persistence; sets port and pid.
start_redis() {
  local dir=$work/redis-$1
  mkdir -p "$dir"
  port=$(free_port)
  redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no --dir "$dir" \
    --logfile "$dir/redis.log" --daemonize no &
  pid=$!
  pids+=("$pid")
  local i
  for i in $(seq 100); do
    [ "$(redis-cli -p "$port" ping 2>/dev/null)" = PONG ] && return
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "redis-server did not start; its log:" >&2
  cat "$dir/redis.log" >&2 2>/dev/null || true
  exit 1
}

clock_ticks=$(getconf CLK_TCK)
# utime + stime in clock ticks; the name field holds no blanks for these two servers.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Runs one load against the server at port/pid; sets the r_* figures.
run_load() {
  local protocol=$1 name=$2
  shift 2
  local args=(--port "$port" --seconds "$seconds" "$@")
  [ "$protocol" = redis ] && args+=(--protocol redis) || args+=(--packets events)
  local out=$work/$name-$protocol.txt before after
  before=$(cpu_ticks "$pid")
  start_tool "$out" "${args[@]}"
  finish_tool "$out" "$protocol, $name"
  after=$(cpu_ticks "$pid")
  # relays received       N (M while sending: R/s)
  r_total=$(awk '/^relays received/ { print $3 }' "$out")
  r_rate=$(awk '/^relays received/ { gsub(/[(\/s)]/, "", $7); print $7 }' "$out")
  r_p50=$(awk '/^delay to others/ { print $5 }' "$out")
  r_p90=$(awk '/^delay to others/ { print $8 }' "$out")
  r_dropped=$(awk '/^clients dropped/ { print $3 }' "$out")
  r_missing=$(awk '/^relays missing/ { print $3 }' "$out")
  # load tool CPU         X s in Y s (Z % of its N threads)
  local busy
  busy=$(awk '/^load tool CPU/ { gsub(/\(/, "", $9); print $9 }' "$out")
  if awk -v b="$busy" 'BEGIN { exit !(b >= 80) }'; then
    echo "note: the load tool used $busy % of its threads ($protocol, $name): it may have set the pace" >&2
  fi
  r_cpu=$(awk -v t="$((after - before))" -v hz="$clock_ticks" -v n="$r_total" \
    'BEGIN { printf "%.3f", (n > 0 ? t / hz / n * 100000 : 0) }')
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "-" }'; }
row() { printf '%-30s %-8s %14s %12s %9s %9s %8s %10s\n' "$@"; }

echo
echo "Zandrel $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?') against $(redis-server --version | awk '{ print $3 }' | tr -d 'v=') pub/sub," \
  "$seconds s per load, $(nproc) CPUs; ratio = Zandrel / Redis"
row load server deliveries/s "CPU s/100k" "p50 ms" "p90 ms" dropped missing
compare() {
  local label=$1 name=$2
  shift 2
  local z_rate z_cpu z_p50 z_p90
  start_zandrel "$name"
  run_load zandrel "$name" "$@"
  stop "$pid"
  row "$label" zandrel "$r_rate" "$r_cpu" "$r_p50" "$r_p90" "$r_dropped" "$r_missing"
  z_rate=$r_rate z_cpu=$r_cpu z_p50=$r_p50 z_p90=$r_p90
  start_redis "$name"
  run_load redis "$name" "$@"
  stop "$pid"
  row "" redis "$r_rate" "$r_cpu" "$r_p50" "$r_p90" "$r_dropped" "$r_missing"
  row "" ratio "$(ratio "$z_rate" "$r_rate")" "$(ratio "$z_cpu" "$r_cpu")" "$(ratio "$z_p50" "$r_p50")" \
    "$(ratio "$z_p90" "$r_p90")" "" ""
}
compare "steady: 50 clients x 20/s" steady --clients 50 --rate 20
compare "flat out: 50, 4 in flight" flatout --clients 50 --rate 0 --in-flight 4
compare "200 clients x 20/s" wide --clients 200 --rate 20

# Idle connections: server memory before the clients connect, and once all are logged in (or
# subscribed) and the server has settled; sets r_idle (KB per connection).
idle_rss() {
  local protocol=$1 before after out=$work/idle-$1.txt i
  before=$(rss_kb "$pid")
  local args=(--port "$port" --clients 1000 --idle --seconds 3)
  [ "$protocol" = redis ] && args+=(--protocol redis)
  start_tool "$out" "${args[@]}"
  for i in $(seq 1200); do
    grep -q "^logged in" "$out" && break
    kill -0 "$tool" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
  after=$(rss_kb "$pid")
  finish_tool "$out" "$protocol, idle"
  r_idle=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 1000 }')
}
start_zandrel idle
idle_rss zandrel
z_idle=$r_idle
stop "$pid"
start_redis idle
idle_rss redis
stop "$pid"
echo
printf '%-30s zandrel %s KB, redis %s KB, ratio %s\n' "1000 idle: RSS per connection" "$z_idle" "$r_idle" \
  "$(ratio "$z_idle" "$r_idle")"
