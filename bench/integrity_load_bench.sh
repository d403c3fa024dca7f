#!/usr/bin/env bash
# The tills' throughput while the restore test and while the nightly integrity check run,
# against the same load with neither:
#
#   bench/integrity_load_bench.sh [BUILD_DIR] [ROUNDS] [SECONDS] [MB]
#
# A till database of about MB megabytes (default 256) whose server archives into the local
# backup folder, one base backup of it; then each of ROUNDS rounds (default 2) runs pgbench
# (4 clients, pgbench's simple-update script on a database of its own in the same cluster)
# for SECONDS (default 60) three ways, the order rotating from round to round: alone, with
# the program's restore test running over and over beside it (drill_bench test), and with the
# program's integrity check (pg_amcheck below normal priority) over and over. Prints each
# run's transactions per second and the ratios of the medians (goals: at least 0.95 on the
# machine as it is; run the whole script under `taskset -c 0,1` for two cores, goal at least
# 0.90).
set -euo pipefail

build="$(readlink -f -- "${1:-build/linux}")"
rounds="${2:-2}"
seconds="${3:-60}"
megabytes="${4:-256}"
pgbin="$build/pgsql/bin"
driver="$build/drill_bench"
pgbench="${TARVIK_STANDIN_PGBIN:-/usr/lib/postgresql/15/bin}/pgbench"
for f in "$pgbin/initdb.exe" "$pgbin/pg_ctl.exe" "$pgbin/psql.exe" "$pgbench" "$driver"; do
    if [[ ! -x "$f" ]]; then
        echo "missing: $f" >&2
        exit 2
    fi
done

# shellcheck source=bench_cluster.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/bench_cluster.sh"
BENCH_FIXTURE=till
bench_cluster_start integrity
echo "cores: $(nproc)"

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
psql_run postgres "CREATE DATABASE bench"
PGPASSWORD="$password" "$pgbench" -h 127.0.0.1 -p "$port" -U postgres -i -q -s 10 bench >/dev/null 2>&1

load() { # prints tps
    PGPASSWORD="$password" "$pgbench" -h 127.0.0.1 -p "$port" -U postgres -n -N -c 4 -j 4 \
        -T "$seconds" bench 2>/dev/null | awk '/^tps/ { print $3; exit }'
}
beside() { # test|check: the program's work over and over until ended (TERM ends the one running)
    local child=""
    trap '[[ -n "$child" ]] && kill "$child" 2>/dev/null; exit 0' TERM
    while :; do
        "$driver" "$pgbin/.." "$data" "$port" "$1" >>"$work/beside.log" 2>&1 &
        child=$!
        wait "$child" || true
    done
}

declare -a none_tps drill_tps check_tps
for ((r = 1; r <= rounds; r++)); do
    case $((r % 3)) in
        1) order="none test check" ;;
        2) order="test check none" ;;
        0) order="check none test" ;;
    esac
    for which in $order; do
        helper=""
        if [[ "$which" != none ]]; then
            beside "$which" &
            helper=$!
            sleep 1
        fi
        tps="$(load)"
        if [[ -n "$helper" ]]; then
            kill "$helper" 2>/dev/null || true
            wait "$helper" 2>/dev/null || true
        fi
        # What a killed test left: its server stopped, its folder gone.
        "$pgbin/pg_ctl.exe" -D "$local_folder/restore-test" -m immediate -w stop >/dev/null 2>&1 || true
        rm -rf -- "$local_folder/restore-test"
        case "$which" in
            none) none_tps+=("$tps") ;;
            test) drill_tps+=("$tps") ;;
            check) check_tps+=("$tps") ;;
        esac
        echo "round $r $which: $tps tps (load $(cut -d' ' -f1 /proc/loadavg))"
    done
done
read -r _ n _ <<<"$(bench_stats "${none_tps[@]}")"
read -r _ d _ <<<"$(bench_stats "${drill_tps[@]}")"
read -r _ c _ <<<"$(bench_stats "${check_tps[@]}")"
echo "alone ${n} tps, during the restore test ${d} tps (ratio $(echo "$d / $n" | bc -l | cut -c1-5)), during the check ${c} tps (ratio $(echo "$c / $n" | bc -l | cut -c1-5))"
echo "tests run beside the load: $(grep -c '^passed' "$work/beside.log" || true) passed, checks: $(grep -c '^whole' "$work/beside.log" || true)"
