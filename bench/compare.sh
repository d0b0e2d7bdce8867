#!/usr/bin/env bash
# Measures this server side by side with Redis pub/sub, core NATS pub/sub and a bare relay of
# our own (the floor), with the same load tool and the same loads on this machine, and prints the
# median of each figure over the rounds and this server's ratio to each of the others.
#
#   bench/compare.sh [--seconds S] [--repeat N] [--limit L] [--threads T] [--loads LIST]
#                    [--steady-clients N] [--base BIN] [--set 'KEY = VALUE']... [--tls]
#
#   --seconds S   sending time per load and system (default 3)
#   --repeat N    rounds; the systems take turns within each load of each round (default 3)
#   --limit L     the longest a reconnect storm, or logging in the idle connections, may take,
#                 in seconds (default 60)
#   --threads T   the load tool's threads at flat out (default three quarters of the CPUs: the
#                 tool spends more per delivery than the bare relay, and must not set its pace)
#   --loads LIST  some of: flat4,flat64,steady,idle,storm,overload (comma-separated; default all
#                 but overload, which takes minutes per round); or of the overload's parts alone:
#                 overrate (1,000 and 2,000 x 20/s), stormload (a storm during a load, with
#                 --base beside this server), storms (RSS after 12 storms)
#   --steady-clients N  clients of the steady load (default 50)
#   --base BIN    another build of zandrel-server, run beside this one in every load but the
#                 overload's rates and storms as "base" (a change measured against what it
#                 changes, in one run)
#   --set 'KEY = VALUE'  a line of this server's configuration (not the base's); repeatable
#   --tls         compares this server's TLS port with its plain port and with Redis's TLS port
#                 (--tls-port) instead, in the loads flat4, flat64, steady and idle; each TLS
#                 client does its handshake while connecting (no certificate check), with a
#                 self-signed certificate made for the run. Ratios are then the TLS port's.
#
# Builds a Release server, the load tool and the bare relay in build-release/, installs
# redis-server and nats-server (Debian packages) when they are missing, and for every run starts
# a fresh server on a free loopback port in a temporary directory: this server (debug
# authenticator, log in a file), zandrel-bare-relay (one epoll loop that cuts native frames and
# writes each client once per loop pass), redis-server (persistence off) or nats-server. Every
# load has 16-byte packets that reach every client, the sender included: events here and at the
# relay, publications on one channel or subject at Redis and NATS.
#   flat4, flat64  50 clients sending as fast as their own packets come back, 4 or 64 in flight
#                  each: deliveries per second, server CPU per delivery
#   steady         50 clients (--steady-clients) x 20 packets/s: server CPU per delivery
#                  (utime + stime from /proc/PID/stat over the run), delay p50 and p90
#   idle           1,000 and 5,000 logged-in (subscribed) idle connections: server RSS per
#                  connection (VmRSS before the clients connect and once all are in)
#   storm          2,000 clients connecting at once until each has its greeting (Hello reply,
#                  HELLO reply, INFO), and 5,000 until each is logged in (subscribed)
#   overload       more than any of them relays: 1,000 and 2,000 clients x 20 avatar positions/s
#                  (publications at Redis and NATS): deliveries/s, delay p50 and p90, and p90 of
#                  what was sent in the last third of the run against the first (flat or
#                  growing); a newcomer's greeting and login 3 s into the 1,000-client run, and
#                  100 events from one client to another meanwhile (zandrel-overload-probe; a
#                  one-client storm at the others); a 2,000-client login storm 3 s into a load of
#                  200 x 20 events/s: the others' delay p50, p90 and p99, the storm's time
#                  until all were logged in, and the server's CPU seconds from the storm's start
#                  to the load's end (the delays of this load swing widely with what else the
#                  machine runs; the CPU less so); RSS after 12 storms of
#                  2,000 logins with every client gone, against the RSS before the first
# The relay takes part in the loads that send. The figures vary with what else the machine runs;
# compare the ratios of one run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-release
seconds=3
repeat=3
limit=60
threads=$(( $(nproc) * 3 / 4 > 0 ? $(nproc) * 3 / 4 : 1 ))
loads=flat4,flat64,steady,idle,storm
steady_clients=50
settings=()
base=
tls=0
value() { [ -n "${2:-}" ] || { echo "$1 needs a value" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
  case $1 in
    --seconds|--repeat|--limit|--threads|--loads|--base) value "$1" "${2:-}"; declare "${1#--}=$2"; shift 2 ;;
    --seconds=*|--repeat=*|--limit=*|--threads=*|--loads=*|--base=*) o=${1%%=*}; declare "${o#--}=${1#*=}"; shift ;;
    --steady-clients) value "$1" "${2:-}"; steady_clients=$2; shift 2 ;;
    --set) value "$1" "${2:-}"; settings+=("$2"); shift 2 ;;
    --steady-clients=*) steady_clients=${1#*=}; shift ;;
    --tls) tls=1; shift ;;
    -h|--help) sed -n '2,50p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
wants() { [[ ",$loads," == *",$1,"* ]]; }
# A part of the overload: asked for by name, or with the whole overload.
wants_part() { wants overload || wants "$1"; }
if [ -n "$base" ] && [ ! -x "$base" ]; then
  echo "--base: $base is not an executable" >&2
  exit 2
fi

# --- set-up -------------------------------------------------------------------------------------
"$root/scripts/setup-deps.sh"
missing=()
command -v redis-server >/dev/null && command -v redis-cli >/dev/null || missing+=(redis-server)
command -v nats-server >/dev/null || missing+=(nats-server)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "Building the Release server, load tool and bare relay in $build ..."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZANDREL_WERROR=ON \
  -DZANDREL_BUILD_TESTS=ON -DZANDREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target zandrel-server zandrel-load zandrel-bare-relay zandrel-overload-probe >/dev/null
server_bin=$build/bin/zandrel-server
load_bin=$build/bin/zandrel-load
relay_bin=$build/bin/zandrel-bare-relay
probe_bin=$build/bin/zandrel-overload-probe

# 5,000 connections on each side of a loopback socket, and the servers' own descriptors.
want_fds=16384
hard_fds=$(ulimit -Hn)
if [ "$hard_fds" != unlimited ] && [ "$hard_fds" -lt "$want_fds" ]; then
  want_fds=$hard_fds
  echo "note: the open-file limit is $hard_fds; the 5,000-connection loads may fail" >&2
fi
[ "$(ulimit -Sn)" != unlimited ] && [ "$(ulimit -Sn)" -lt "$want_fds" ] && ulimit -Sn "$want_fds"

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

# Waits until the check succeeds (server up) or the server has ended; shows its log and ends the
# script when it did not come up.
await() {
  local name=$1 log=$2 i
  shift 2
  for i in $(seq 100); do
    "$@" && return
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start; its output:" >&2
  cat "$log" >&2 2>/dev/null || true
  exit 1
}

# Each starts one system in a directory of its own; sets port and pid.
start_zandrel() {
  local dir=$1 bin=${2:-$server_bin} plain=$port tls_keys=
  # The TLS variant: the load goes to the TLS port; the plain port is only there.
  if [ "${3:-}" = tls ]; then
    plain=$(free_port)
    tls_keys="Zandrel.tls.port = $port
Zandrel.tls.certificate = $work/server.crt
Zandrel.tls.privateKey = $work/server.key"
  fi
  # A link keeps the executable's name, so that the configuration beside it is found.
  ln -s "$bin" "$dir/zandrel-server"
  cat >"$dir/zandrel-server.properties" <<CONF
Zandrel.interface = 127.0.0.1
Zandrel.port = $plain
$tls_keys
Zandrel.authenticator.name = DummyAuthenticator
logging.formatters.stamped.class = PatternFormatter
logging.formatters.stamped.pattern = %Y-%m-%d %H:%M:%S.%i [%p] %t
logging.channels.file.class = FileChannel
logging.channels.file.path = $dir/zandrel-server.log
logging.channels.file.formatter = stamped
logging.loggers.app.name = Application
logging.loggers.app.channel = file
logging.loggers.app.level = information
CONF
  [ "$bin" = "$server_bin" ] && printf '%s\n' "${settings[@]+"${settings[@]}"}" >>"$dir/zandrel-server.properties"
  (cd "$dir" && exec ./zandrel-server >"$dir/stdout.txt" 2>"$dir/stderr.txt") &
  pid=$!
  pids+=("$pid")
  await "the Zandrel server" "$dir/zandrel-server.log" \
    grep -qs "Zandrel Server: ready for requests..." "$dir/zandrel-server.log"
}
start_base() { start_zandrel "$1" "$base"; }
start_ztls() { start_zandrel "$1" "$server_bin" tls; }
start_relay() {
  local dir=$1
  "$relay_bin" --port "$port" >"$dir/relay.txt" 2>&1 &
  pid=$!
  pids+=("$pid")
  await "zandrel-bare-relay" "$dir/relay.txt" grep -qs "^listening on port" "$dir/relay.txt"
}
start_redis() {
  local dir=$1 listen=(--port "$port") cli=()
  if [ "${2:-}" = tls ]; then
    listen=(--port 0 --tls-port "$port" --tls-cert-file "$work/server.crt" --tls-key-file "$work/server.key"
            --tls-auth-clients no)
    cli=(--tls --insecure)
  fi
  redis-server --bind 127.0.0.1 "${listen[@]}" --save "" --appendonly no --dir "$dir" \
    --logfile "$dir/redis.log" --daemonize no &
  pid=$!
  pids+=("$pid")
  redis_up() { [ "$(redis-cli "${cli[@]+"${cli[@]}"}" -p "$port" ping 2>/dev/null)" = PONG ]; }
  await "redis-server" "$dir/redis.log" redis_up
}
start_rtls() { start_redis "$1" tls; }
start_nats() {
  local dir=$1
  nats-server -a 127.0.0.1 -p "$port" -l "$dir/nats.log" &
  pid=$!
  pids+=("$pid")
  nats_up() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
  await "nats-server" "$dir/nats.log" nats_up
}
runs=0
start_system() {
  local dir=$work/$1-$((++runs))
  mkdir -p "$dir"
  port=$(free_port)
  "start_$1" "$dir"
}

# The load tool's protocol for a system.
protocol_of() { case $1 in zandrel|base|ztls) echo zandrel ;; relay) echo relay ;; redis|rtls) echo redis ;; nats) echo nats ;; esac; }
# --tls for the systems that are reached over TLS.
tls_of() { case $1 in ztls|rtls) echo --tls ;; esac; }

clock_ticks=$(getconf CLK_TCK)
# utime + stime in clock ticks; the name field holds no blanks for these servers.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Runs the load tool against the system at port/pid, in the background so that a signal to this
# script is handled at once; output in $out. Ends the script when the tool fails.
run_tool() {
  local system=$1
  shift
  out=$work/tool-$runs.txt
  "$load_bin" --port "$port" --protocol "$(protocol_of "$system")" $(tls_of "$system") "$@" >"$out" 2>&1 &
  tool=$!
  pids+=("$tool")
}
# Waits for the load tool; false when it failed.
tool_done() {
  local status=0
  wait "$tool" || status=$?
  forget "$tool"
  return "$status"
}
finish_tool() {
  tool_done && return
  echo "the load tool failed ($1):" >&2
  cat "$out" >&2
  exit 1
}

# Figures, one list of values per load, system and figure: fig["load system figure"].
declare -A fig notes
record() { fig["$1 $2 $3"]="${fig["$1 $2 $3"]:-} $4"; }
note() { notes["$1"]=1; }
# A figure of the load tool's output: the word at position $3 of the line that starts with $2.
word() { awk -v head="$2" -v n="$3" 'index($0, head) == 1 { gsub(/[(\/s)]/, "", $n); print $n; exit }' "$1"; }

check_tool() {
  local what=$1 busy dropped missing
  busy=$(awk '/^load tool CPU/ { gsub(/\(/, "", $9); print $9 }' "$out")
  dropped=$(word "$out" "clients dropped" 3)
  missing=$(word "$out" "relays missing" 3)
  if [ -n "$busy" ] && awk -v b="$busy" 'BEGIN { exit !(b >= 80) }'; then
    note "the load tool used 80 % or more of its threads ($what): it may have set the pace"
  fi
  [ "${dropped:-0}" = 0 ] || note "$what: $dropped clients dropped"
  [ "${missing:-0}" = 0 ] || note "$what: $missing relays missing after the drain"
}

# A load that sends: deliveries/s, CPU per delivery, p50, p90.
sending() {
  local load=$1 system=$2 before after total
  shift 2
  start_system "$system"
  before=$(cpu_ticks "$pid")
  run_tool "$system" --packets events --seconds "$seconds" "$@"
  finish_tool "$system, $load"
  after=$(cpu_ticks "$pid")
  stop "$pid"
  check_tool "$system, $load"
  # relays received       N (M while sending: R/s)
  total=$(word "$out" "relays received" 3)
  record "$load" "$system" rate "$(word "$out" "relays received" 7)"
  record "$load" "$system" cpu "$(awk -v t="$((after - before))" -v hz="$clock_ticks" -v n="$total" \
    'BEGIN { printf "%.4f", (n > 0 ? t / hz / n * 1e6 : 0) }')"
  # delay to others       p50 X ms, p90 Y ms, ...
  record "$load" "$system" p50 "$(word "$out" "delay to others" 5)"
  record "$load" "$system" p90 "$(word "$out" "delay to others" 8)"
  printf '  %-8s %-8s %12s deliveries/s\n' "$load" "$system" "$(word "$out" "relays received" 7)" >&2
}

# Idle connections: server memory before the clients connect, and once all are logged in (or
# subscribed) and the server has settled.
idle() {
  local clients=$1 system=$2 before after kb
  start_system "$system"
  before=$(rss_kb "$pid")
  # A server that takes longer than --limit to log them all in has its figure left out.
  run_tool "$system" --clients "$clients" --idle --seconds 2 --limit "$limit"
  while ! grep -qs "^logged in" "$out" && kill -0 "$tool" 2>/dev/null; do
    sleep 0.1
  done
  sleep 1
  after=$(rss_kb "$pid")
  if ! tool_done; then
    stop "$pid"
    note "$system, $clients idle: $(tail -1 "$out" | sed 's/^zandrel-load: //')"
    printf '  %-8s %-8s %12s\n' "idle$clients" "$system" "-" >&2
    return
  fi
  stop "$pid"
  kb=$(awk -v a="$after" -v b="$before" -v n="$clients" 'BEGIN { printf "%.2f", (a - b) / n }')
  record "idle$clients" "$system" rss "$kb"
  printf '  %-8s %-8s %12s KB per connection\n' "idle$clients" "$system" "$kb" >&2
}

# A reconnect storm: seconds until every client was ready; 1e9 when not all were within the limit.
storm() {
  local kind=$1 clients=$2 system=$3 all
  start_system "$system"
  run_tool "$system" --storm "$kind" --clients "$clients" --limit "$limit"
  finish_tool "$system, storm $kind"
  stop "$pid"
  all=$(awk '/^all ready after/ { print $4; exit }' "$out")
  [ "$all" = - ] && { note "$system, storm of $clients ($kind): $(grep '^all ready after' "$out" | cut -c23-)"; all=1e9; }
  record "storm-$kind" "$system" time "$all"
  printf '  %-8s %-8s %12s s\n' "storm-$kind" "$system" "$all" >&2
}

# Waits until the load tool of a run has logged every client in, then a little more.
await_load() {
  while ! grep -qs "^logged in" "$out" && kill -0 "$tool" 2>/dev/null; do
    sleep 0.1
  done
  sleep "$1"
}

# Beyond what the server relays: rate, delays overall and by thirds; with 1,000 clients, a
# newcomer and 100 events between two clients while it runs.
overload() {
  local clients=$1 system=$2 load_out probe_out t0 greeted
  start_system "$system"
  run_tool "$system" --clients "$clients" --rate 20 --packets positions --seconds 10 --limit "$limit" \
    --threads "$threads"
  load_out=$out
  if [ "$clients" = 1000 ]; then
    await_load 3
    if [ "$system" = zandrel ]; then
      probe_out=$work/probe-$runs.txt
      "$probe_bin" --port="$port" --events=100 >"$probe_out" 2>&1 || note "$system, overload: the probe failed: $(tail -1 "$probe_out")"
      # newcomer              greeted after X ms, logged in after Y ms
      record overload "$system" greet "$(awk '/^newcomer/ { print $4 }' "$probe_out")"
      record overload "$system" login "$(awk '/^newcomer/ { print $9 }' "$probe_out")"
      grep -q "^events  *100 of 100 arrived, in order" "$probe_out" || note "$system, overload: $(grep '^events' "$probe_out")"
    else
      for kind in hello login; do
        t0=$(date +%s%N)
        "$load_bin" --port "$port" --protocol "$(protocol_of "$system")" --storm "$kind" --clients 1 --limit 30 \
          >"$work/newcomer-$runs.txt" 2>&1 || true
        greeted=$(awk '/^all ready after/ { print ($4 == "-" ? 1e9 : $4 * 1000); exit }' "$work/newcomer-$runs.txt")
        record overload "$system" "$([ "$kind" = hello ] && echo greet || echo login)" "${greeted:-1e9}"
      done
    fi
  fi
  out=$load_out
  finish_tool "$system, overload $clients"
  stop "$pid"
  check_tool "$system, overload $clients"
  record "overload$clients" "$system" rate "$(word "$out" "relays received" 7)"
  record "overload$clients" "$system" p50 "$(word "$out" "delay to others" 5)"
  record "overload$clients" "$system" p90 "$(word "$out" "delay to others" 8)"
  # delay by thirds       p50 a / b / c ms, p90 d / e / f ms (...); a third without samples shows 0
  local first last
  first=$(awk '/^delay by thirds/ { print $12; exit }' "$out")
  last=$(awk '/^delay by thirds/ { print $16; exit }' "$out")
  [ "${first:-0.000}" = 0.000 ] || record "overload$clients" "$system" p90first "$first"
  [ "${last:-0.000}" = 0.000 ] || record "overload$clients" "$system" p90last "$last"
  printf '  %-10s %-8s %12s deliveries/s\n' "overload$clients" "$system" "$(word "$out" "relays received" 7)" >&2
}

# A login storm of 2,000 during 200 x 20 events/s: what the 200 notice.
storm_during() {
  local system=$1 load_out before after
  start_system "$system"
  run_tool "$system" --clients 200 --rate 20 --packets events --seconds 10 --limit "$limit"
  load_out=$out
  await_load 3
  before=$(cpu_ticks "$pid")
  "$load_bin" --port "$port" --protocol "$(protocol_of "$system")" --storm login --clients 2000 --limit "$limit" \
    >"$work/during-$runs.txt" 2>&1 || note "$system, storm during a load: $(tail -1 "$work/during-$runs.txt")"
  local all
  all=$(awk '/^all ready after/ { print ($4 == "-" ? 1e9 : $4); exit }' "$work/during-$runs.txt")
  record stormload "$system" time "${all:-1e9}"
  out=$load_out
  finish_tool "$system, storm during a load"
  after=$(cpu_ticks "$pid")
  stop "$pid"
  check_tool "$system, storm during a load"
  record stormload "$system" p50 "$(word "$out" "delay to others" 5)"
  record stormload "$system" p90 "$(word "$out" "delay to others" 8)"
  record stormload "$system" p99 "$(word "$out" "delay to others" 11)"
  record stormload "$system" cpu "$(awk -v t="$((after - before))" -v hz="$clock_ticks" 'BEGIN { printf "%.2f", t / hz }')"
  printf '  %-10s %-8s %12s ms p99\n' stormload "$system" "$(word "$out" "delay to others" 11)" >&2
}

# RSS after 12 login storms of 2,000 that all left, against the RSS before the first.
storms_rss() {
  local system=$1 before after i
  start_system "$system"
  before=$(rss_kb "$pid")
  for i in $(seq 12); do
    run_tool "$system" --storm login --clients 2000 --limit "$limit"
    finish_tool "$system, storm $i of 12"
  done
  sleep 3
  after=$(rss_kb "$pid")
  stop "$pid"
  record storms "$system" rss "$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a / b }')"
  record storms "$system" mib "$(awk -v a="$after" 'BEGIN { printf "%.1f", a / 1024 }')"
  printf '  %-10s %-8s %12s KB before, %s KB after\n' storms "$system" "$before" "$after" >&2
}


# The TLS comparison: this server's TLS port against its plain port and Redis over TLS.
if [ "$tls" = 1 ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/server.key" -out "$work/server.crt" 2>/dev/null
  for round in $(seq "$repeat"); do
    echo "round $round of $repeat" >&2
    for system in ztls zandrel rtls; do wants flat4 && sending flat4 "$system" --rate 0 --in-flight 4 --threads "$threads"; done
    for system in ztls zandrel rtls; do wants flat64 && sending flat64 "$system" --rate 0 --in-flight 64 --threads "$threads"; done
    for system in ztls zandrel rtls; do wants steady && sending steady "$system" --rate 20 --clients "$steady_clients"; done
    for clients in 1000 5000; do
      for system in ztls zandrel rtls; do wants idle && idle "$clients" "$system"; done
    done
  done
  loads=$(tr , '\n' <<<"$loads" | grep -xE 'flat4|flat64|steady|idle' | paste -sd, -)
fi

rounds=$repeat
ours=(zandrel ${base:+base})
[ "$tls" = 1 ] && repeat=0
for round in $(seq "$repeat"); do
  echo "round $round of $repeat" >&2
  for system in "${ours[@]}" relay redis nats; do wants flat4 && sending flat4 "$system" --rate 0 --in-flight 4 --threads "$threads"; done
  for system in "${ours[@]}" relay redis nats; do wants flat64 && sending flat64 "$system" --rate 0 --in-flight 64 --threads "$threads"; done
  for system in "${ours[@]}" relay redis nats; do wants steady && sending steady "$system" --rate 20 --clients "$steady_clients"; done
  for clients in 1000 5000; do
    for system in "${ours[@]}" redis nats; do wants idle && idle "$clients" "$system"; done
  done
  for system in "${ours[@]}" redis nats; do wants storm && storm hello 2000 "$system"; done
  for system in "${ours[@]}" redis nats; do wants storm && storm login 5000 "$system"; done
  for clients in 1000 2000; do
    for system in zandrel redis nats; do wants_part overrate && overload "$clients" "$system"; done
  done
  for system in "${ours[@]}" redis nats; do wants_part stormload && storm_during "$system"; done
  for system in zandrel redis nats; do wants_part storms && storms_rss "$system"; done
done

# --- report -------------------------------------------------------------------------------------
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "";
    else if (NR % 2) print v[(NR + 1) / 2];
    else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The median of a figure, or empty when the system did not run that load.
m() { local values=${fig["$1 $2 $3"]:-}; [ -n "$values" ] && median $values || true; }
# this server / the other; "-" when either is missing or a storm did not finish.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0 || a >= 1e9 || b >= 1e9) printf "-";
                                   else printf "%.2fx", a / b }'
}
shown() {
  awk -v v="$1" -v f="$2" -v l="$limit" 'BEGIN {
    if (v == "") printf "-";
    else if (v >= 1e9) printf ">%g s", l;
    else if (f == "rate") printf (v >= 1e6 ? "%.2f M" : "%.1f k"), (v >= 1e6 ? v / 1e6 : v / 1e3);
    else printf "%.3g", v }'
}
row() {
  if [ "$tls" = 1 ]; then
    printf '%-30s %-16s %11s %10s %10s %10s %10s\n' "$@"
  elif [ -n "$base" ]; then
    printf '%-30s %-16s %10s %10s %10s %10s %10s %8s %8s %8s %8s\n' "$@"
  else
    printf '%-30s %-16s %10s %10s %10s %10s %8s %8s %8s\n' "${@:1:6}" "${@:8:3}"
  fi
}
line() {
  local label=$1 load=$2 what=$3 figure=$4 z r d n b t p
  if [ "$tls" = 1 ]; then
    t=$(m "$load" ztls "$figure") z=$(m "$load" zandrel "$figure") d=$(m "$load" rtls "$figure")
    row "$label" "$what" "$(shown "$t" "$figure")" "$(shown "$z" "$figure")" "$(shown "$d" "$figure")" \
      "$(ratio "$t" "$z")" "$(ratio "$t" "$d")"
    return
  fi
  z=$(m "$load" zandrel "$figure") r=$(m "$load" relay "$figure") d=$(m "$load" redis "$figure") n=$(m "$load" nats "$figure")
  b=$(m "$load" base "$figure")
  row "$label" "$what" "$(shown "$z" "$figure")" "$(shown "$r" "$figure")" "$(shown "$d" "$figure")" "$(shown "$n" "$figure")" \
    "$(shown "$b" "$figure")" "$(ratio "$z" "$r")" "$(ratio "$z" "$d")" "$(ratio "$z" "$n")" "$(ratio "$z" "$b")"
}

echo
if [ "$tls" = 1 ]; then
  echo "Zandrel $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?') over TLS against its plain port and" \
    "Redis $(redis-server --version | awk '{ print $3 }' | tr -d 'v=') over TLS ($(openssl version | awk '{ print $1, $2 }')):"
  echo "median of $rounds rounds, $seconds s per load (overload: 10 s), $(nproc) CPUs ($threads load tool threads at flat out);" \
    "ratio = Zandrel over TLS / the other (deliveries: higher is better; the rest: lower is better)"
  row load figure zandrel-tls zandrel redis-tls /zandrel /redis-tls
else
  echo "Zandrel $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?') against the bare relay (floor)," \
    "Redis $(redis-server --version | awk '{ print $3 }' | tr -d 'v=') and NATS $(nats-server --version | awk '{ print $2 }' | tr -d v):"
  echo "median of $rounds rounds, $seconds s per load (overload: 10 s), $(nproc) CPUs ($threads load tool threads at flat out); ratio = Zandrel / the other" \
    "(deliveries: higher is better; the rest: lower is better)"
  row load figure zandrel floor redis nats base /floor /redis /nats /base
fi
for flat in flat4 flat64; do
  if wants $flat; then
    line "flat out, 50 x ${flat#flat} in flight" $flat deliveries/s rate
    line "" $flat "CPU us/delivery" cpu
  fi
done
if wants steady; then
  line "steady, $steady_clients x 20/s" steady "CPU us/delivery" cpu
  line "" steady "p50 ms" p50
  line "" steady "p90 ms" p90
fi
if wants idle; then
  line "idle, 1,000 logged in" idle1000 "RSS KB/conn" rss
  line "idle, 5,000 logged in" idle5000 "RSS KB/conn" rss
fi
if wants storm; then
  line "storm, 2,000 until greeted" storm-hello "s, all" time
  line "storm, 5,000 until logged in" storm-login "s, all" time
fi
if wants_part overrate; then
  line "overload, 1,000 x 20/s" overload1000 deliveries/s rate
  line "" overload1000 "p50 ms" p50
  line "" overload1000 "p90 ms" p90
  line "" overload1000 "p90 ms, 1st 3rd" p90first
  line "" overload1000 "p90 ms, last 3rd" p90last
  line "  a newcomer meanwhile" overload "greeted, ms" greet
  line "" overload "logged in, ms" login
  line "overload, 2,000 x 20/s" overload2000 deliveries/s rate
  line "" overload2000 "p50 ms" p50
  line "" overload2000 "p90 ms" p90
fi
if wants_part stormload; then
  line "storm of 2,000 in 200 x 20/s" stormload "others' p50 ms" p50
  line "" stormload "others' p90 ms" p90
  line "" stormload "others' p99 ms" p99
  line "" stormload "s, all logged in" time
  line "" stormload "CPU s, storm on" cpu
fi
if wants_part storms; then
  line "12 storms of 2,000, all gone" storms "RSS x before" rss
  line "" storms "RSS MiB" mib
fi
for n in "${!notes[@]}"; do echo "note: $n"; done | sort
