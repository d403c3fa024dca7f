#!/usr/bin/env bash
# Times a whole backup run (pg_dump into a ".part" file, the full read-back of that file with
# pg_restore, flush, durable rename, prune, far copy with its own ".part", flush and rename)
# against the bare floor: Debian's pg_dump -Fc straight to a file plus a cp of it to the far
# folder. The read-back alone (pg_restore -f /dev/null of the same dump) is timed as well. The
# database "pos" is filled with about 250 MB of incompressible rows first. The machine's load
# average is printed with the result: the ratio means little on a busy machine.
#
#   bench/backup_bench.sh [BUILD_DIR] [ROUNDS] [MEGABYTES]
#
# BUILD_DIR (default build/linux) must hold the built driver "backup_bench" and the pgsql
# stand-ins ("pgsql/bin/*.exe"); BACKUP_BENCH_DRIVER overrides the driver's path. The
# cluster lives in a temporary folder on a free port and is removed at the end. Runs as root
# (the stand-ins then run the server as the "postgres" account) or as an ordinary user.
set -euo pipefail

build="$(readlink -f -- "${1:-build/linux}")"
rounds="${2:-3}"
megabytes="${3:-250}"
driver="${BACKUP_BENCH_DRIVER:-$build/backup_bench}"
pgbin="$build/pgsql/bin"
real_pg_dump="${TARVIK_STANDIN_PGBIN:-/usr/lib/postgresql/15/bin}/pg_dump"
real_pg_restore="${TARVIK_STANDIN_PGBIN:-/usr/lib/postgresql/15/bin}/pg_restore"

for f in "$driver" "$pgbin/initdb.exe" "$pgbin/pg_ctl.exe" "$pgbin/psql.exe" \
    "$pgbin/pg_restore.exe" "$real_pg_dump" "$real_pg_restore"; do
    if [[ ! -x "$f" ]]; then
        echo "missing: $f" >&2
        exit 2
    fi
done

work="$(mktemp -d /tmp/tarvik-backup-bench.XXXXXX)"
chmod 0755 -- "$work"
export TARVIK_STANDIN_DIR="$work/standin-state"
mkdir -p -- "$TARVIK_STANDIN_DIR"
data="$work/pos-db"
password="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
export TARVIK_BENCH_PASSWORD="$password"

cleanup() {
    "$pgbin/pg_ctl.exe" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf -- "$work"
}
trap cleanup EXIT

# A port on the loopback address that nothing answers on.
port=""
for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
        port="$p"
        break
    fi
done
[[ -n "$port" ]] || {
    echo "no free port found" >&2
    exit 1
}

psql_run() { # DB SQL
    PGPASSWORD="$password" "$pgbin/psql.exe" -h 127.0.0.1 -p "$port" -U postgres -d "$1" \
        -w -X -q -t -A -v ON_ERROR_STOP=1 -c "$2"
}

echo "setting up a cluster on port $port in $work (load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%s\n' "$password" >"$work/pwfile"
chmod 0600 -- "$work/pwfile"
"$pgbin/initdb.exe" -D "$data" -U postgres -A scram-sha-256 --pwfile="$work/pwfile" -E UTF8 \
    --locale=C >"$work/initdb.log" 2>&1 || {
    cat "$work/initdb.log" >&2
    exit 1
}
rm -f -- "$work/pwfile"
"$pgbin/pg_ctl.exe" -D "$data" -w -t 60 -l "$work/server.log" \
    -o "-p $port -c listen_addresses=127.0.0.1" start >/dev/null
psql_run postgres "CREATE ROLE tarvik_pos LOGIN PASSWORD 'HARBOR_TIL_DUSK_7319'"
psql_run postgres "CREATE DATABASE pos OWNER tarvik_pos"

echo "filling pos with about $megabytes MB of random bytes"
rows=$((megabytes * 1024))
psql_run pos "CREATE EXTENSION pgcrypto"
psql_run pos "CREATE TABLE filler (id int PRIMARY KEY, payload bytea NOT NULL)"
psql_run pos "INSERT INTO filler SELECT g, gen_random_bytes(1024) FROM generate_series(1, $rows) g"
psql_run pos "VACUUM ANALYZE filler"
echo "database size: $(psql_run pos "SELECT pg_size_pretty(pg_database_size('pos'))")"

far="$work/far share/pos"
floor_local="$work/floor/backups"
floor_far="$work/floor/far"
mkdir -p -- "$floor_local" "$floor_far"

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

run_full() {
    "$driver" "$build/pgsql" "$data" "$port" "$far" 1
}

run_floor() {
    rm -f -- "$floor_local"/*.dump "$floor_far"/*.dump
    local file
    file="$floor_local/pos-$(date -u +%Y%m%dT%H%M%SZ).dump"
    PGPASSWORD="$password" "$real_pg_dump" -h 127.0.0.1 -p "$port" -U postgres -d pos -w -Fc \
        -f "$file"
    cp -- "$file" "$floor_far/"
}

# A warm-up of each, untimed, so both start from the same cache state.
run_full
run_floor
dumps=("$work/backups"/pos-*.dump)
echo "dump size: $(du -h -- "${dumps[-1]}" | cut -f1)"

full_total=0
floor_total=0
check_total=0
for i in $(seq 1 "$rounds"); do
    t0="$(now)"
    run_full
    t1="$(now)"
    run_floor
    t2="$(now)"
    dumps=("$work/backups"/pos-*.dump)
    "$real_pg_restore" -f /dev/null "${dumps[-1]}"
    t3="$(now)"
    full="$(elapsed "$t0" "$t1")"
    floor="$(elapsed "$t1" "$t2")"
    check="$(elapsed "$t2" "$t3")"
    full_total="$(echo "$full_total + $full" | bc -l)"
    floor_total="$(echo "$floor_total + $floor" | bc -l)"
    check_total="$(echo "$check_total + $check" | bc -l)"
    printf 'round %d: run_backup with its check %.2f s, floor %.2f s, the check alone %.2f s\n' \
        "$i" "$full" "$floor" "$check"
done

full_mean="$(echo "$full_total / $rounds" | bc -l)"
floor_mean="$(echo "$floor_total / $rounds" | bc -l)"
check_mean="$(echo "$check_total / $rounds" | bc -l)"
ratio="$(echo "$full_mean / $floor_mean" | bc -l)"
printf 'mean over %d rounds: run_backup with its check %.2f s (the check alone %.2f s), floor (pg_dump + cp) %.2f s, ratio %.3f (goal <= 1.25)\n' \
    "$rounds" "$full_mean" "$check_mean" "$floor_mean" "$ratio"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
