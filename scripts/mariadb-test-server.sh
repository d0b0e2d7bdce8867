#!/usr/bin/env bash
# A throwaway MariaDB server for the database tests: loopback only, its data and socket in a
# fresh temporary directory, removed again on stop. Nothing under /etc is read or changed.
#
#   mariadb-test-server.sh start STATE_DIR     initialise, start, wait until it answers
#   mariadb-test-server.sh stop STATE_DIR      shut it down and remove its data
#
# For tests of a database that fails under a running client (the data stays):
#   mariadb-test-server.sh pause STATE_DIR     stop the server process (SIGSTOP): it stops answering
#   mariadb-test-server.sh resume STATE_DIR    let it go on (SIGCONT)
#   mariadb-test-server.sh crash STATE_DIR     kill it (SIGKILL) and wait until it is gone
#   mariadb-test-server.sh restart STATE_DIR   start it again on the same port and data, wait until
#                                              it answers
#
# STATE_DIR (created when missing) receives what the tests need:
#   odbcinst.ini, odbc.ini   an ODBC driver entry and the data source "ZandrelTest" for
#                            ODBCSYSINI=STATE_DIR / ODBCINI=STATE_DIR/odbc.ini
#   server.env               PORT, SOCKET, DATA_DIR, PID, TEST_USER, TEST_PASSWORD (shell syntax)
#
# Works as root (the server then runs as root) and as an ordinary user.
#
# ZANDREL_TEST_DB_BUFFER_POOL sets InnoDB's buffer pool (default 32M, enough for the tests).
# Benchmarks of large scenes want their tables to fit in it: 1,000 stream tables take about 50 MB.
set -euo pipefail

readonly kDsn=ZandrelTest
readonly kDriverName="MariaDB Test Driver"
readonly kUser=zandrel_test
readonly kPassword=zandrel-test-pw

usage() {
  echo "usage: $0 start|stop|pause|resume|crash|restart STATE_DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
command=$1
state_dir=$2

find_tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then
      command -v "$name"
      return 0
    fi
    for dir in /usr/sbin /usr/local/sbin /usr/bin; do
      if [ -x "$dir/$name" ]; then
        echo "$dir/$name"
        return 0
      fi
    done
  done
  echo "mariadb-test-server: none of '$*' is installed" >&2
  return 1
}

find_odbc_driver() {
  local candidate
  for candidate in /usr/lib/*/odbc/libmaodbc.so /usr/lib/odbc/libmaodbc.so /usr/lib64/libmaodbc.so \
                   /usr/local/lib/libmaodbc.so; do
    if [ -f "$candidate" ]; then
      echo "$candidate"
      return 0
    fi
  done
  echo "mariadb-test-server: the MariaDB ODBC driver (libmaodbc.so) is not installed" >&2
  return 1
}

# A loopback port that nothing answers on right now.
pick_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "mariadb-test-server: no free loopback port found" >&2
  return 1
}

# Stops the server described by server.env (if any) and removes its data.
stop_server() {
  local env_file="$state_dir/server.env"
  [ -f "$env_file" ] || return 0
  # shellcheck disable=SC1090
  . "$env_file"
  if [ -n "${PID:-}" ] && kill -0 "$PID" 2>/dev/null; then
    # A server left paused by a test would never see the TERM.
    kill -CONT "$PID" 2>/dev/null || true
    kill -TERM "$PID" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$PID" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$PID" 2>/dev/null; then
      kill -KILL "$PID" 2>/dev/null || true
    fi
  fi
  if [ -n "${DATA_DIR:-}" ] && [ -d "$DATA_DIR" ]; then
    case "$DATA_DIR" in
      */zandrel-mariadb.*) rm -rf "$DATA_DIR" ;;
    esac
  fi
  rm -f "$env_file"
}

# Runs the server on the data directory and waits until it answers; writes server.env at once,
# so that stop can clean up even when the start fails. False (the process killed) when it does
# not answer.
launch_server() {
  local mariadbd=$1 client=$2 admin=$3 data=$4 socket=$5 port=$6 base=$7 pid
  local run_as=()
  [ "$(id -u)" -ne 0 ] || run_as=(--user=root)
  "$mariadbd" --no-defaults "${run_as[@]}" --datadir="$data" --socket="$socket" \
    --bind-address=127.0.0.1 --port="$port" --pid-file="$base/mysqld.pid" \
    --skip-name-resolve --skip-log-bin --innodb-buffer-pool-size="${ZANDREL_TEST_DB_BUFFER_POOL:-32M}" \
    --log-error="$base/server.log" </dev/null >/dev/null 2>&1 &
  pid=$!
  printf 'PORT=%s\nSOCKET=%s\nDATA_DIR=%s\nPID=%s\nTEST_USER=%s\nTEST_PASSWORD=%s\n' \
    "$port" "$socket" "$base" "$pid" "$kUser" "$kPassword" >"$state_dir/server.env"

  for _ in $(seq 1 600); do
    if "$client" --no-defaults --socket="$socket" -u"$admin" -e "SELECT 1" >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}

# The account that the installation gives socket access without a password: the OS user.
admin_user() {
  if [ "$(id -u)" -eq 0 ]; then echo root; else id -un; fi
}

# Sends the signal to the running server of server.env.
signal_server() {
  local env_file="$state_dir/server.env"
  [ -f "$env_file" ] || { echo "mariadb-test-server: no server in $state_dir" >&2; return 1; }
  # shellcheck disable=SC1090
  . "$env_file"
  kill "-$1" "$PID"
  [ "$1" = STOP ] || return 0
  # The signal stops the server's threads one by one: a statement sent right after the pause
  # must find every one of them stopped, or it may still be answered.
  local _
  for _ in $(seq 1 500); do
    awk '{ if ($3 != "T" && $3 != "t") running = 1 } END { exit running }' /proc/"$PID"/task/*/stat 2>/dev/null &&
      return 0
    sleep 0.01
  done
  echo "mariadb-test-server: the server $PID did not stop" >&2
  return 1
}

crash_server() {
  signal_server KILL
  for _ in $(seq 1 100); do
    kill -0 "$PID" 2>/dev/null || return 0
    sleep 0.05
  done
  echo "mariadb-test-server: the server $PID did not end" >&2
  return 1
}

restart_server() {
  local env_file="$state_dir/server.env"
  [ -f "$env_file" ] || { echo "mariadb-test-server: no server in $state_dir" >&2; return 1; }
  # shellcheck disable=SC1090
  . "$env_file"
  if kill -0 "$PID" 2>/dev/null; then
    echo "mariadb-test-server: the server $PID still runs" >&2
    return 1
  fi
  if ! launch_server "$(find_tool mariadbd mysqld)" "$(find_tool mariadb mysql)" "$(admin_user)" \
      "$DATA_DIR/data" "$SOCKET" "$PORT" "$DATA_DIR"; then
    echo "mariadb-test-server: the server did not start again; its log:" >&2
    cat "$DATA_DIR/server.log" >&2 || true
    return 1
  fi
}

start_server() {
  local mariadbd install_db client driver base data socket port log run_as admin
  mariadbd=$(find_tool mariadbd mysqld)
  install_db=$(find_tool mariadb-install-db mysql_install_db)
  client=$(find_tool mariadb mysql)
  driver=$(find_odbc_driver)

  mkdir -p "$state_dir"
  state_dir=$(cd "$state_dir" && pwd)
  # A server left over from an interrupted run would hold the state files.
  stop_server

  # The socket path must stay short (about 100 bytes), so the data lives below /tmp.
  base=$(mktemp -d "${TMPDIR:-/tmp}/zandrel-mariadb.XXXXXX")
  data="$base/data"
  socket="$base/mysqld.sock"
  log="$base/server.log"
  run_as=()
  [ "$(id -u)" -ne 0 ] || run_as=(--user=root)
  admin=$(admin_user)

  # Tried twice, the first failure's log kept on standard error: one failed installation on a
  # loaded machine should not cost every database test of the run.
  local tries
  for tries in 1 2; do
    if "$install_db" --no-defaults "${run_as[@]}" --datadir="$data" --auth-root-authentication-method=socket \
          --skip-test-db >"$base/install.log" 2>&1; then
      break
    fi
    echo "mariadb-test-server: installing the data directory failed (try $tries); its log:" >&2
    cat "$base/install.log" >&2
    if [ "$tries" -eq 2 ]; then
      rm -rf "$base"
      return 1
    fi
    rm -rf "$data"
    sleep 1
  done

  local attempt
  for attempt in 1 2 3; do
    port=$(pick_port)
    if launch_server "$mariadbd" "$client" "$admin" "$data" "$socket" "$port" "$base"; then
      break
    fi
    if [ "$attempt" -eq 3 ]; then
      echo "mariadb-test-server: the server did not start; its log:" >&2
      cat "$log" >&2 || true
      stop_server
      rm -rf "$base"
      return 1
    fi
    # Most likely the port was taken between the probe and the bind: try another one.
  done

  "$client" --no-defaults --socket="$socket" -u"$admin" <<SQL
CREATE USER '$kUser'@'127.0.0.1' IDENTIFIED BY '$kPassword';
CREATE USER '$kUser'@'localhost' IDENTIFIED BY '$kPassword';
GRANT ALL PRIVILEGES ON *.* TO '$kUser'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$kUser'@'localhost' WITH GRANT OPTION;
SQL

  cat >"$state_dir/odbcinst.ini" <<INI
[$kDriverName]
Description=MariaDB Connector/ODBC for the tests
Driver=$driver
INI
  cat >"$state_dir/odbc.ini" <<INI
[$kDsn]
Description=Throwaway test database
Driver=$kDriverName
Server=127.0.0.1
Port=$port
INI
  echo "mariadb-test-server: listening on 127.0.0.1:$port (data in $base)"
}

case "$command" in
  start) start_server ;;
  pause) signal_server STOP ;;
  resume) signal_server CONT ;;
  crash) crash_server ;;
  restart)
    state_dir=$(cd "$state_dir" && pwd)
    restart_server
    ;;
  stop)
    if [ -d "$state_dir" ]; then
      state_dir=$(cd "$state_dir" && pwd)
      stop_server
      rm -f "$state_dir/odbc.ini" "$state_dir/odbcinst.ini"
    fi
    echo "mariadb-test-server: stopped"
    ;;
  *) usage ;;
esac
