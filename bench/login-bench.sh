#!/usr/bin/env bash
# Logins and connections that never speak, against one or two server builds side by side:
#   bench/login-bench.sh BUILD [BASELINE_BUILD]
# Each BUILD is a build directory with bin/zandrel-server; the first also has the test plug-in
# and bin/zandrel-login-load.
# Three runs per build:
#   slow     checks of 1 s each (the test plug-in's Delay), three logins at once, three times,
#            while two other clients chat: their chat delay.
#   yescrypt 100 logins at once, each checked against a yescrypt hash of libcrypt's default
#            cost (the test plug-in's CryptPassword), while two other clients chat; the server's
#            CPU seconds per login. The first build also runs it with the password file
#            authenticator and a file that zandrel-passwd wrote.
#   silent   3,000 connections that never speak, with the default limits, while legitimate
#            clients log in.
# It measures only; the figures are for reading side by side.
set -euo pipefail

build=$(cd "$1" && pwd)
baseline=${2:+$(cd "$2" && pwd)}
load="$build/bin/zandrel-login-load"
# The plug-in of the first build serves both: its interface is the same.
plugin=$(find "$build" -name libzandrel_test_authplugin.so -print -quit)

# Starts the server of build $1 with the configuration lines on stdin (not through a pipe: the
# variables must reach the caller) in a directory of its own;
# sets $server_pid, $server_port and $server_dir.
start_server() {
    server_dir=$(mktemp -d /tmp/zandrel-login-bench-XXXXXX)
    ln -s "$1/bin/zandrel-server" "$server_dir/zandrel-server"
    mkdir "$server_dir/plugins"
    ln -s "$plugin" "$server_dir/plugins/libzandrel_test_authplugin.so"
    { echo "Zandrel.port = 0"; echo "Zandrel.interface = 127.0.0.1"; cat; } > "$server_dir/zandrel-server.properties"
    (cd "$server_dir" && ulimit -n 20000 && exec ./zandrel-server >/dev/null 2>server.log) &
    server_pid=$!
    for _ in $(seq 100); do
        server_port=$(sed -n 's/.*Binding to interface [0-9.]*:\([0-9]*\)\.\.\..*/\1/p' "$server_dir/server.log")
        grep -q "ready for requests" "$server_dir/server.log" 2>/dev/null && [ -n "$server_port" ] && return
        sleep 0.1
    done
    echo "server did not start:" >&2; cat "$server_dir/server.log" >&2; exit 1
}

stop_server() {
    kill -INT "$server_pid"; wait "$server_pid" || true
    rm -rf "$server_dir"
}

# The server's CPU seconds so far (user and system).
cpu_seconds() {
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$server_pid/stat"
}

plugin_config() {
    echo "Zandrel.authenticator.name = PlugInAuthenticator"
    echo "Zandrel.authenticator.path = plugins/libzandrel_test_authplugin.so"
}

run_slow() {
    start_server "$1" < <(plugin_config
        for user in chat-a chat-b; do echo "Zandrel.authenticator.Data.Password.$user = $user"; done
        for n in $(seq 9); do
            echo "Zandrel.authenticator.Data.Password.slow$n = slow$n"
            echo "Zandrel.authenticator.Data.Delay.slow$n = 1000"
        done)
    "$load" --port="$server_port" --logins=9 --burst=3 --interval-ms=1500 --user=slow
    stop_server
}

run_yescrypt() {
    start_server "$1" < <(plugin_config; echo "Zandrel.authenticator.Data.CryptPassword = correct horse")
    "$load" --port="$server_port" --logins=0 --password="correct horse" >/dev/null  # warms up
    local before; before=$(cpu_seconds)
    "$load" --port="$server_port" --logins=100 --burst=100 --interval-ms=0 --user=user --password="correct horse"
    echo "server CPU seconds for the run: $(awk -v a="$before" -v b="$(cpu_seconds)" 'BEGIN { printf "%.2f", b - a }')"
    stop_server
}

run_password_file() {
    local file; file=$(mktemp /tmp/zandrel-login-bench-passwords-XXXXXX)
    "$1/bin/zandrel-passwd" -b -c "$file" chat-a "correct horse" 2>/dev/null
    for user in chat-b $(seq -f "user%g" 100); do
        "$1/bin/zandrel-passwd" -b "$file" "$user" "correct horse" 2>/dev/null
    done
    start_server "$1" < <(echo "Zandrel.authenticator.name = PasswordFileAuthenticator"
                          echo "Zandrel.authenticator.passwordFile = $file")
    local before; before=$(cpu_seconds)
    "$load" --port="$server_port" --logins=100 --burst=100 --interval-ms=0 --user=user --password="correct horse"
    echo "server CPU seconds for the run: $(awk -v a="$before" -v b="$(cpu_seconds)" 'BEGIN { printf "%.2f", b - a }')"
    stop_server
    rm -f "$file"
}

run_silent() {
    start_server "$1" </dev/null
    "$load" --port="$server_port" --silent=3000 --wait=30
    stop_server
}

echo "=== password file, build ($build)"
run_password_file "$build"
for run in slow yescrypt silent; do
    for which in build baseline; do
        dir=${!which}
        [ -n "$dir" ] || continue
        echo "=== $run, $which ($dir)"
        "run_$run" "$dir"
    done
done
