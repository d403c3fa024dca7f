#!/usr/bin/env bash
# Times the program's whole restore (the dump looked up in the listing, a new database made,
# pg_restore into it as the tills' role, the tills disconnected and the swap) against the
# bare floor: Debian's pg_restore of the same dump, one job, into an empty database made
# beforehand. Two databases of about MEGABYTES MB each, owned by the tills' role and dumped
# once with pg_dump -Fc: first one as a shop's tills fill it (items, customers, a large sales
# table and the larger one of their lines, with keys, foreign keys and indexes; the goal's
# line), then one table of incompressible rows alone (the second line: one table's rows are
# one COPY, which no job count can split).
#
#   bench/restore_bench.sh [BUILD_DIR] [ROUNDS] [MEGABYTES]
#
# Each round runs both, the order alternating from round to round; each line gives the ratio
# program/floor per round as min, median and max.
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
realbin="${TARVIK_STANDIN_PGBIN:-$(cat "$pgbin/real-bin")}"

for f in "$driver" "$pgbin/initdb.exe" "$pgbin/pg_ctl.exe" "$pgbin/psql.exe" "$realbin/pg_dump" \
    "$realbin/pg_restore"; do
    if [[ ! -x "$f" ]]; then
        echo "missing: $f" >&2
        exit 2
    fi
done

# shellcheck source=bench_cluster.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/bench_cluster.sh"
BENCH_FIXTURE=till bench_cluster_start restore
backups="$work/backups" # the program's local backup folder for this data folder
mkdir -p -- "$backups"
dump_name="pos-20200101T000000Z.dump"
dump="$backups/$dump_name"

run_full() {
    last_kept="$("$driver" "$build/pgsql" "$data" "$port" "$dump_name")"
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
timed_full() {
    psql_run postgres "CHECKPOINT"
    local t0 t1
    t0="$(now)"
    run_full
    t1="$(now)"
    full="$(elapsed "$t0" "$t1")"
    drop_kept
    sleep 1 # each restore keeps the replaced database under a name of its own second
}
timed_floor() {
    make_floor
    psql_run postgres "CHECKPOINT"
    local t0 t1
    t0="$(now)"
    run_floor
    t1="$(now)"
    floor="$(elapsed "$t0" "$t1")"
    drop_floor
}

# The dump of "pos" as it is now, then ROUNDS rounds of both; prints one line.
compare() { # label goal
    rm -f -- "$dump"
    PGPASSWORD="$password" "$realbin/pg_dump" -h 127.0.0.1 -p "$port" -U postgres -d pos -w -Fc \
        -f "$dump"
    echo "$1: database $(psql_run pos "SELECT pg_size_pretty(pg_database_size('pos'))"), dump $(du -h -- "$dump" | cut -f1)"
    # A warm-up of each, untimed, so both start from the same cache state.
    timed_full
    timed_floor
    local fulls=() floors=() ratios=() i
    for ((i = 1; i <= rounds; i++)); do
        if ((i % 2)); then
            timed_full
            timed_floor
        else
            timed_floor
            timed_full
        fi
        fulls+=("$full")
        floors+=("$floor")
        ratios+=("$(echo "$full / $floor" | bc -l)")
        printf '  round %d: restore %.2f s, floor %.2f s, ratio %.3f\n' "$i" "$full" "$floor" "${ratios[-1]}"
    done
    local r
    read -r -a r <<<"$(bench_stats "${ratios[@]}")"
    lines+=("$(printf '%s: restore %s s, floor (single-job pg_restore into an empty database) %s s (min median max), ratio min %s median %s max %s%s' \
        "$1" "$(bench_stats "${fulls[@]}")" "$(bench_stats "${floors[@]}")" "${r[0]}" "${r[1]}" "${r[2]}" "$2")")
    echo "${lines[-1]}"
}

lines=()
compare "a till database" " (goal: median <= 0.80)"
BENCH_FIXTURE=filler BENCH_TABLES=1 bench_fill_pos
compare "one table alone" ""
echo "over $rounds rounds:"
printf '%s\n' "${lines[@]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
