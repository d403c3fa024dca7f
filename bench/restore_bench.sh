#!/usr/bin/env bash
# Times the program's whole restore (the dump looked up in the listing, a new database made,
# pg_restore into it as the tills' role, the tills disconnected and the swap) against the
# bare floor: Debian's pg_restore of the same dump into an empty database made beforehand.
# The database "pos" is filled with about 250 MB of incompressible rows owned by the tills'
# role first, and dumped once with pg_dump -Fc.
#
#   bench/restore_bench.sh [BUILD_DIR] [ROUNDS] [MEGABYTES]
#
# BENCH_TABLES=N spreads the rows over N tables (default 1): the program's pg_restore runs one
# job per core, which restores tables and builds indexes side by side, never one table's rows.
#
# BUILD_DIR (default build/linux) must hold the built driver "restore_bench" and the pgsql
# stand-ins ("pgsql/bin/*.exe"); RESTORE_BENCH_DRIVER overrides the driver's path. The
# cluster lives in a temporary folder on a free port and is removed at the end. Runs as root
# (the stand-ins then run the server as the "postgres" account) or as an ordinary user.
set -euo pipefail

build="$(readlink -f -- "${1:-build/linux}")"
rounds="${2:-3}"
megabytes="${3:-250}"
driver="${RESTORE_BENCH_DRIVER:-$build/restore_bench}"
pgbin="$build/pgsql/bin"
realbin="${TARVIK_STANDIN_PGBIN:-/usr/lib/postgresql/15/bin}"

for f in "$driver" "$pgbin/initdb.exe" "$pgbin/pg_ctl.exe" "$pgbin/psql.exe" "$realbin/pg_dump" \
    "$realbin/pg_restore"; do
    if [[ ! -x "$f" ]]; then
        echo "missing: $f" >&2
        exit 2
    fi
done

# shellcheck source=bench_cluster.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/bench_cluster.sh"
bench_cluster_start restore
backups="$work/backups" # the program's local backup folder for this data folder

mkdir -p -- "$backups"
dump_name="pos-20200101T000000Z.dump"
dump="$backups/$dump_name"
PGPASSWORD="$password" "$realbin/pg_dump" -h 127.0.0.1 -p "$port" -U postgres -d pos -w -Fc \
    -f "$dump"
echo "dump size: $(du -h -- "$dump" | cut -f1)"

run_full() {
    local kept
    kept="$("$driver" "$build/pgsql" "$data" "$port" "$dump_name")"
    last_kept="$kept"
}
drop_kept() {
    psql_run postgres "DROP DATABASE \"$last_kept\" WITH (FORCE)"
}

make_floor() {
    psql_run postgres "CREATE DATABASE floor OWNER tarvik_pos TEMPLATE template0 ENCODING 'UTF8'"
}
run_floor() {
    PGPASSWORD="$password" "$realbin/pg_restore" -h 127.0.0.1 -p "$port" -U postgres -w -d floor \
        "$dump"
}
drop_floor() {
    psql_run postgres "DROP DATABASE floor WITH (FORCE)"
}

# A warm-up of each, untimed, so both start from the same cache state.
run_full
sleep 1 # each restore keeps the replaced database under a name of its own second
drop_kept
make_floor
run_floor
drop_floor

full_total=0
floor_total=0
for i in $(seq 1 "$rounds"); do
    psql_run postgres "CHECKPOINT"
    t0="$(now)"
    run_full
    t1="$(now)"
    drop_kept
    make_floor
    psql_run postgres "CHECKPOINT"
    t2="$(now)"
    run_floor
    t3="$(now)"
    drop_floor
    sleep 1
    full="$(elapsed "$t0" "$t1")"
    floor="$(elapsed "$t2" "$t3")"
    full_total="$(echo "$full_total + $full" | bc -l)"
    floor_total="$(echo "$floor_total + $floor" | bc -l)"
    printf 'round %d: restore %.2f s, floor %.2f s\n' "$i" "$full" "$floor"
done

full_mean="$(echo "$full_total / $rounds" | bc -l)"
floor_mean="$(echo "$floor_total / $rounds" | bc -l)"
ratio="$(echo "$full_mean / $floor_mean" | bc -l)"
printf 'mean over %d rounds: restore %.2f s, floor (single-job pg_restore into an empty database) %.2f s, ratio %.3f (goal <= 0.80)\n' \
    "$rounds" "$full_mean" "$floor_mean" "$ratio"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
