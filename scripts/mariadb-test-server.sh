#!/usr/bin/env bash
# A throwaway MariaDB server for the database tests: loopback only, its data and socket in a
# fresh temporary directory, removed again on stop. Nothing under /etc is read or changed.
#
#   mariadb-test-server.sh start STATE_DIR   initialise, start, wait until it answers
#   mariadb-test-server.sh stop STATE_DIR    shut it down and remove its data
#
# STATE_DIR (created when missing) receives what the tests need:
#   odbcinst.ini, odbc.ini   an ODBC driver entry and the data source "ZandrelTest" for
#                            ODBCSYSINI=STATE_DIR / ODBCINI=STATE_DIR/odbc.ini
#   server.env               PORT, SOCKET, DATA_DIR, PID, TEST_USER, TEST_PASSWORD (shell syntax)
#
# Works as root (the server then runs as root) and as an ordinary user.
set -euo pipefail

readonly kDsn=ZandrelTest
readonly kDriverName="MariaDB Test Driver"
readonly kUser=zandrel_test
readonly kPassword=zandrel-test-pw

usage() {
  echo "usage: $0 start|stop STATE_DIR" >&2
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

start_server() {
  local mariadbd install_db client driver base data socket port pid log run_as admin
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
  # The account that the installation gives socket access without a password: the OS user.
  run_as=()
  admin=$(id -un)
  [ "$(id -u)" -ne 0 ] || { run_as=(--user=root); admin=root; }

  if ! "$install_db" --no-defaults "${run_as[@]}" --datadir="$data" --auth-root-authentication-method=socket \
        --skip-test-db >"$base/install.log" 2>&1; then
    cat "$base/install.log" >&2
    rm -rf "$base"
    return 1
  fi

  local attempt
  for attempt in 1 2 3; do
    port=$(pick_port)
    "$mariadbd" --no-defaults "${run_as[@]}" --datadir="$data" --socket="$socket" \
      --bind-address=127.0.0.1 --port="$port" --pid-file="$base/mysqld.pid" \
      --skip-name-resolve --skip-log-bin --innodb-buffer-pool-size=32M \
      --log-error="$log" </dev/null >/dev/null 2>&1 &
    pid=$!
    # Written at once, so that stop can clean up even when the start fails below.
    printf 'PORT=%s\nSOCKET=%s\nDATA_DIR=%s\nPID=%s\nTEST_USER=%s\nTEST_PASSWORD=%s\n' \
      "$port" "$socket" "$base" "$pid" "$kUser" "$kPassword" >"$state_dir/server.env"

    for _ in $(seq 1 600); do
      if "$client" --no-defaults --socket="$socket" -u"$admin" -e "SELECT 1" >/dev/null 2>&1; then
        break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null &&
       "$client" --no-defaults --socket="$socket" -u"$admin" -e "SELECT 1" >/dev/null 2>&1; then
      break
    fi
    # Most likely the port was taken between the probe and the bind: try another one.
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    if [ "$attempt" -eq 3 ]; then
      echo "mariadb-test-server: the server did not start; its log:" >&2
      cat "$log" >&2 || true
      stop_server
      rm -rf "$base"
      return 1
    fi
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
