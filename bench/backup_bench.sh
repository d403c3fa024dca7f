#!/usr/bin/env bash
# Times a whole backup run (pg_dump into a ".part" file, the full read-back of that file with
# pg_restore as pg_dump writes it and the listing of its final table of contents, flush,
# durable rename, prune, far copy with its own ".part", flush and rename)
# against the bare floor: the real pg_dump -Fc straight to a file plus a cp of it to the far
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
real_pg_dump="${TARVIK_STANDIN_PGBIN:-$(cat "$pgbin/real-bin")}/pg_dump"
real_pg_restore="${TARVIK_STANDIN_PGBIN:-$(cat "$pgbin/real-bin")}/pg_restore"

for f in "$driver" "$pgbin/initdb.exe" "$pgbin/pg_ctl.exe" "$pgbin/psql.exe" \
    "$pgbin/pg_restore.exe" "$real_pg_dump" "$real_pg_restore"; do
    if [[ ! -x "$f" ]]; then
        echo "missing: $f" >&2
        exit 2
    fi
done

# shellcheck source=bench_cluster.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/bench_cluster.sh"
bench_cluster_start backup

far="$work/far share/pos"
floor_local="$work/floor/backups"
floor_far="$work/floor/far"
# The far folder exists, as the install makes it: a far folder that is not there is never made.
mkdir -p -- "$floor_local" "$floor_far" "$far"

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

timed() { # command...: its seconds in "took"
    local t0 t1
    t0="$(now)"
    "$@"
    t1="$(now)"
    took="$(elapsed "$t0" "$t1")"
}
check_alone() {
    dumps=("$work/backups"/pos-*.dump)
    "$real_pg_restore" -f /dev/null "${dumps[-1]}"
}

# The two in turn, the order alternating from round to round so a drift of the machine
# weighs on both alike; the ratio is taken round by round.
fulls=()
floors=()
checks=()
ratios=()
for i in $(seq 1 "$rounds"); do
    if ((i % 2)); then
        timed run_full
        full="$took"
        timed run_floor
        floor="$took"
    else
        timed run_floor
        floor="$took"
        timed run_full
        full="$took"
    fi
    timed check_alone
    fulls+=("$full")
    floors+=("$floor")
    checks+=("$took")
    ratios+=("$(echo "$full / $floor" | bc -l)")
    printf 'round %d: run_backup with its check %.2f s, floor %.2f s, the check alone %.2f s, ratio %.3f\n' \
        "$i" "$full" "$floor" "$took" "${ratios[-1]}"
done

read -r -a r <<<"$(bench_stats "${ratios[@]}")"
printf 'over %d rounds (min median max): run_backup with its check %s s (the check alone %s s), floor (pg_dump + cp) %s s, ratio min %s median %s max %s (goal: median <= 1.10)\n' \
    "$rounds" "$(bench_stats "${fulls[@]}")" "$(bench_stats "${checks[@]}")" "$(bench_stats "${floors[@]}")" \
    "${r[0]}" "${r[1]}" "${r[2]}"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
