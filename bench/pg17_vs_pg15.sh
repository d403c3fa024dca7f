#!/usr/bin/env bash
# PostgreSQL 17 (the Linux build of scripts/linux-postgres.sh) against Debian's PostgreSQL 15
# (/usr/lib/postgresql/15/bin) on the same pgbench load, and the ratio of their throughputs.
#
#   bench/pg17_vs_pg15.sh [--rounds N] [--seconds S] [--scale K]
#
# Defaults: 5 rounds of 60 s, scale 10. Each server gets its own fresh cluster, made and set
# up the same way (initdb with the same options, the same settings below), both on free
# loopback ports and both running for the whole benchmark. Each round runs the TPC-B-like
# built-in script with 4 clients (4 threads) on one server and then on the other, the order
# alternating from round to round so that neither always goes first. The same pgbench (17's)
# drives both. Called by root, the servers and pgbench run as the stand-ins' account
# (TARVIK_STANDIN_PGUSER, default postgres).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pgb_name=pg17_vs_pg15
# shellcheck source=scripts/postgres-build-common.sh
source "$root/scripts/postgres-build-common.sh"

rounds=5
seconds=60
scale=10
clients=4
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--seconds S] [--scale K]" >&2; exit 2 ;;
  esac
done

bin15=/usr/lib/postgresql/15/bin
bin17=$(bash "$root/scripts/linux-postgres.sh")/bin
[[ -x $bin15/postgres ]] || { echo "$bin15/postgres is missing (Debian's postgresql-15)" >&2; exit 1; }
pgbench=$bin17/pgbench

tmp=$(mktemp -d /tmp/tarvik-pg17-vs-pg15.XXXXXX)
declare -A bin port
bin[15]=$bin15
bin[17]=$bin17
stop_all() {
  local v
  for v in 15 17; do
    [[ -f $tmp/$v/postmaster.pid ]] &&
      pgb_as_account "${bin[$v]}/pg_ctl" -D "$tmp/$v" -m fast -w stop >/dev/null 2>&1
  done
  rm -rf "$tmp"
}
trap stop_all EXIT
pgb_give_to_account "$tmp"
pgb_open_to_account "$bin17"

for v in 15 17; do
  port[$v]=$(pgb_free_port)
  pgb_as_account "${bin[$v]}/initdb" -D "$tmp/$v" -U postgres -A trust -E UTF8 --locale=C \
    >"$tmp/initdb-$v.log" 2>&1 || { cat "$tmp/initdb-$v.log" >&2; exit 1; }
  cat >>"$tmp/$v/postgresql.conf" <<EOF
port = ${port[$v]}
listen_addresses = '127.0.0.1'
unix_socket_directories = '$tmp'
shared_buffers = 256MB
max_wal_size = 4GB
checkpoint_timeout = 15min
EOF
  pgb_as_account "${bin[$v]}/pg_ctl" -D "$tmp/$v" -l "$tmp/server-$v.log" -w start >/dev/null ||
    { cat "$tmp/server-$v.log" >&2; exit 1; }
  pgb_as_account "$pgbench" -h 127.0.0.1 -p "${port[$v]}" -U postgres -i -q -s "$scale" postgres \
    >"$tmp/init-$v.log" 2>&1 || { cat "$tmp/init-$v.log" >&2; exit 1; }
  echo "$("${bin[$v]}/postgres" -V) on port ${port[$v]}, pgbench scale $scale"
done

echo "$rounds rounds of $seconds s, $clients clients, $(nproc) cores"
declare -A total
total[15]=0
total[17]=0
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order=(15 17); else order=(17 15); fi
  line="round $r:"
  for v in "${order[@]}"; do
    pgb_as_account "$pgbench" -h 127.0.0.1 -p "${port[$v]}" -U postgres -c "$clients" \
      -j "$clients" -T "$seconds" postgres >"$tmp/run-$v-$r.log" 2>&1 ||
      { cat "$tmp/run-$v-$r.log" >&2; exit 1; }
    tps=$(awk '/^tps = / { print $3; exit }' "$tmp/run-$v-$r.log")
    total[$v]=$(awk -v a="${total[$v]}" -v b="$tps" 'BEGIN { print a + b }')
    line+=" $v: $(printf '%.0f' "$tps") tps"
  done
  echo "$line"
done
awk -v a="${total[15]}" -v b="${total[17]}" -v n="$rounds" 'BEGIN {
  printf "mean: 15: %.0f tps, 17: %.0f tps\n", a / n, b / n
  printf "ratio 17/15: %.3f\n", b / a
}'
