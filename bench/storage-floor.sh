#!/usr/bin/env bash
# The floor for zandrel-storage-rate: MariaDB's own rate of batched upserts of the same rows
# (SFInt32 values of FIELDS fields spread over NODES tables of the server's layout), sent as a
# plain SQL script through the mariadb client, ROWS rows per statement and one transaction per
# BATCH rows. Prints the rows per second.
#
#   bench/storage-floor.sh STATE_DIR [CHANGES] [FIELDS] [NODES] [ROWS] [BATCH]
#
# STATE_DIR is a test database's, as scripts/mariadb-test-server.sh start made it.
set -euo pipefail
state_dir=$1
changes=${2:-100000}
fields=${3:-10000}
nodes=${4:-100}
rows=${5:-500}
batch=${6:-2000}
# shellcheck disable=SC1091
. "$state_dir/server.env"
client=$(command -v mariadb || command -v mysql)
db=zandrel_floor
sql=$(mktemp)
trap 'rm -f "$sql"' EXIT

run() { "$client" --no-defaults --socket="$SOCKET" -u"$TEST_USER" -p"$TEST_PASSWORD" "$@"; }

{
  echo "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db;"
  for ((n = 0; n < nodes; n++)); do
    echo "CREATE TABLE $db.t$n (Variable VARCHAR(255) CHARACTER SET utf8 COLLATE utf8_bin UNIQUE," \
      "Tiny_Value TINYBLOB, Large_Value BLOB, KEY (Variable));"
  done
} | run

# One batch as the storage writes it: per table, multi-row upserts, all in one transaction.
awk -v changes="$changes" -v fields="$fields" -v nodes="$nodes" -v rows="$rows" -v batch="$batch" -v db="$db" '
function flush(   t, i, n) {
  print "START TRANSACTION;"
  for (t = 0; t < nodes; t++) {
    n = count[t]
    for (i = 0; i < n; i += rows) {
      line = "INSERT INTO " db ".t" t " (Variable,Tiny_Value,Large_Value) VALUES "
      for (j = i; j < i + rows && j < n; j++)
        line = line (j > i ? "," : "") "(\x27field" name[t, j] "\x27,x\x270D" sprintf("%08X", value[t, j]) "\x27,NULL)"
      print line " ON DUPLICATE KEY UPDATE Tiny_Value=VALUES(Tiny_Value),Large_Value=VALUES(Large_Value);"
    }
    count[t] = 0
  }
  print "COMMIT;"
}
BEGIN {
  for (c = 0; c < changes; c++) {
    f = c % fields; t = f % nodes
    name[t, count[t]] = f; value[t, count[t]] = c; count[t]++
    if ((c + 1) % batch == 0) flush()
  }
  flush()
}' >"$sql"

start=$(date +%s.%N)
run <"$sql"
end=$(date +%s.%N)
awk -v c="$changes" -v s="$start" -v e="$end" 'BEGIN { printf "floor: %d rows in %.3f s: %.0f rows/s\n", c, e - s, c / (e - s) }'
run -e "DROP DATABASE $db"
