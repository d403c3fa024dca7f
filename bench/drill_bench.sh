#!/usr/bin/env bash
# The program's restore test against the same steps done by hand with the same tools, on a
# till database of about MB megabytes (default 1024) whose server archives its WAL into the
# local backup folder, as the program sets it up:
#
#   bench/drill_bench.sh [BUILD_DIR] [ROUNDS] [MB]
#
# One base backup is taken (pg_basebackup, named as the backup run names it), then each of
# ROUNDS rounds (default 1) times, in alternating order, the program's whole test
# (drill_bench: pg_verifybackup, the WAL switch, the copy, the start and replay to the newest
# archived segment, pg_amcheck with --heapallindexed, the row counts against the live
# database, a till's login, the stop and the removal) and by hand: cp of the base backup,
# the recovery settings, pg_ctl start, replay, pg_amcheck --heapallindexed, pg_ctl stop, rm.
# Prints both times and the ratio of the medians (goal: at most 1.15).
set -euo pipefail

build="$(readlink -f -- "${1:-build/linux}")"
rounds="${2:-1}"
megabytes="${3:-1024}"
pgbin="$build/pgsql/bin"
driver="$build/drill_bench"
for f in "$pgbin/initdb.exe" "$pgbin/pg_ctl.exe" "$pgbin/psql.exe" "$pgbin/pg_amcheck.exe" "$driver"; do
    if [[ ! -x "$f" ]]; then
        echo "missing: $f" >&2
        exit 2
    fi
done

# shellcheck source=bench_cluster.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/bench_cluster.sh"
BENCH_FIXTURE=till
bench_cluster_start drill

local_folder="$work/backups"
wal="$local_folder/wal"
mkdir -p -- "$wal"
if ((EUID == 0)); then
    chown "$(stat -c %u:%g -- "$data")" -- "$wal"
fi
{
    echo "wal_level = replica"
    echo "archive_mode = on"
    echo "archive_library = 'basic_archive'"
    echo "basic_archive.archive_directory = '$wal'"
    echo "archive_timeout = 60"
} >>"$data/postgresql.conf"
"$pgbin/pg_ctl.exe" -D "$data" -w -t 60 -m fast -l "$work/server.log" \
    -o "-p $port -c listen_addresses=127.0.0.1" restart >/dev/null

base="$local_folder/base-$(date -u +%Y%m%dT%H%M%SZ)"
PGPASSWORD="$password" "$pgbin/pg_basebackup.exe" -h 127.0.0.1 -p "$port" -U postgres -w \
    -D "$base.part" -Fp -X none -c fast --manifest-checksums=CRC32C
mv -- "$base.part" "$base"
psql_run pos "SELECT pg_walfile_name(pg_switch_wal())" >/dev/null
sleep 2
echo "base backup $(du -sh -- "$base" | cut -f1)"

by_hand() {
    local scratch="$local_folder/by-hand" hport
    bench_free_port_into hport
    cp -a -- "$base" "$scratch"
    rm -f -- "$scratch/backup_manifest"
    mkdir -p -- "$scratch/pg_wal"
    {
        echo "port = $hport"
        echo "listen_addresses = '127.0.0.1'"
        echo "unix_socket_directories = ''"
        echo "archive_mode = off"
        echo "hot_standby = off"
        echo "restore_command = 'cp \"$wal/%f\" \"%p\"'"
    } >"$scratch/postgresql.conf"
    : >"$scratch/recovery.signal"
    "$pgbin/pg_ctl.exe" -D "$scratch" -w -t 3600 -l "$work/by-hand.log" start >/dev/null
    until [[ "$(PGPASSWORD="$password" "$pgbin/psql.exe" -h 127.0.0.1 -p "$hport" -U postgres \
        -d postgres -w -X -q -t -A -c 'SELECT pg_is_in_recovery()' 2>/dev/null)" == f ]]; do
        sleep 0.5
    done
    PGPASSWORD="$password" "$pgbin/pg_amcheck.exe" -h 127.0.0.1 -p "$hport" -U postgres -w \
        --install-missing --heapallindexed pos
    "$pgbin/pg_ctl.exe" -D "$scratch" -m fast -w stop >/dev/null
    rm -rf -- "$scratch"
}
bench_free_port_into() {
    local keep="$port"
    bench_free_port
    printf -v "$1" '%s' "$port"
    port="$keep"
}
program() {
    "$driver" "$pgbin/.." "$data" "$port" test
}

prog_times=()
hand_times=()
for ((r = 1; r <= rounds; r++)); do
    for which in $( ((r % 2)) && echo "program hand" || echo "hand program"); do
        t0="$(now)"
        if [[ "$which" == program ]]; then
            program
            prog_times+=("$(elapsed "$t0" "$(now)")")
        else
            by_hand
            hand_times+=("$(elapsed "$t0" "$(now)")")
        fi
        echo "round $r $which: $(elapsed "$t0" "$(now)") s (load $(cut -d' ' -f1 /proc/loadavg))"
    done
done
read -r _ pm _ <<<"$(bench_stats "${prog_times[@]}")"
read -r _ hm _ <<<"$(bench_stats "${hand_times[@]}")"
echo "program median ${pm} s, by hand median ${hm} s, ratio $(echo "$pm / $hm" | bc -l | cut -c1-5) (goal: at most 1.15)"
