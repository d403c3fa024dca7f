#!/usr/bin/env bash
# Times a whole backup run with continuous protection on (the dump, its read-back check and
# its far copy, then the base backup with pg_basebackup, its check by pg_verifybackup against
# the manifest and the WAL archive, its far copy, pruning and the gap check) against the bare
# tools one after the other: pg_basebackup, pg_verifybackup, pg_dump -Fc, and a cp of the
# dump and of the base backup to the far folder. The server archives its WAL with
# basic_archive into the local backup folder, as the program's configuration has it. The
# database "pos" is filled with about 250 MB of incompressible rows first. The machine's load
# average is printed with the result: the ratio means little on a busy machine.
#
#   bench/base_backup_bench.sh [BUILD_DIR] [ROUNDS] [MEGABYTES]
#
# BUILD_DIR (default build/linux) must hold the built driver "backup_bench" and the pgsql
# stand-ins. The cluster lives in a temporary folder on a free port and is removed at the end.
set -euo pipefail

build="$(readlink -f -- "${1:-build/linux}")"
rounds="${2:-3}"
megabytes="${3:-250}"
driver="${BACKUP_BENCH_DRIVER:-$build/backup_bench}"
pgbin="$build/pgsql/bin"
real="${TARVIK_STANDIN_PGBIN:-$(cat "$pgbin/real-bin")}"

for f in "$driver" "$pgbin/initdb.exe" "$pgbin/pg_ctl.exe" "$pgbin/psql.exe" \
    "$pgbin/pg_basebackup.exe" "$pgbin/pg_verifybackup.exe" "$real/pg_dump" \
    "$real/pg_basebackup" "$real/pg_verifybackup"; do
    if [[ ! -x "$f" ]]; then
        echo "missing: $f" >&2
        exit 2
    fi
done

# shellcheck source=bench_cluster.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/bench_cluster.sh"
bench_cluster_start base-backup

# Archiving on, into the local backup folder's wal/, which the server's account may write.
wal="$work/backups/wal"
mkdir -p -- "$wal"
if ((EUID == 0)); then
    chown postgres: -- "$wal"
fi
"$pgbin/pg_ctl.exe" -D "$data" -m fast -w stop >/dev/null
"$pgbin/pg_ctl.exe" -D "$data" -w -t 60 -l "$work/server.log" \
    -o "-p $port -c listen_addresses=127.0.0.1 -c archive_mode=on -c archive_library=basic_archive -c basic_archive.archive_directory='$wal'" \
    start >/dev/null

far="$work/far share/pos"
floor_local="$work/floor/backups"
floor_far="$work/floor/far"
mkdir -p -- "$floor_local" "$floor_far" "$far" # the far folder as the install makes it

run_full() {
    "$driver" "$build/pgsql" "$data" "$port" "$far" 1
}

run_floor() {
    rm -rf -- "$floor_local"/* "$floor_far"/*
    local stamp base dump
    stamp="$(date -u +%Y%m%dT%H%M%SZ)"
    base="$floor_local/base-$stamp"
    dump="$floor_local/pos-$stamp.dump"
    PGPASSWORD="$password" "$real/pg_basebackup" -h 127.0.0.1 -p "$port" -U postgres -w \
        -D "$base" -Fp -X none -c fast --manifest-checksums=CRC32C
    "$real/pg_verifybackup" --wal-directory="$wal" "$base" >/dev/null
    PGPASSWORD="$password" "$real/pg_dump" -h 127.0.0.1 -p "$port" -U postgres -d pos -w -Fc \
        -f "$dump"
    cp -- "$dump" "$floor_far/"
    cp -r -- "$base" "$floor_far/"
}

# Only the newest base backup of earlier rounds is left in the program's folders, so the
# disk holds about the same in every round.
tidy() {
    local folder bases
    for folder in "$work/backups" "$far"; do
        mapfile -t bases < <(find "$folder" -maxdepth 1 -name 'base-*Z' -type d | sort)
        if ((${#bases[@]} > 1)); then
            rm -rf -- "${bases[@]:0:${#bases[@]}-1}"
        fi
    done
}

# A warm-up of each, untimed, so both start from the same cache state.
run_full
run_floor
tidy
echo "dump size: $(du -sh -- "$work/backups"/pos-*.dump | tail -1 | cut -f1), base backup size: $(du -sh -- "$floor_local"/base-* | cut -f1)"

full_total=0
floor_total=0
for i in $(seq 1 "$rounds"); do
    t0="$(now)"
    run_full
    t1="$(now)"
    run_floor
    t2="$(now)"
    tidy
    full="$(elapsed "$t0" "$t1")"
    floor="$(elapsed "$t1" "$t2")"
    full_total="$(echo "$full_total + $full" | bc -l)"
    floor_total="$(echo "$floor_total + $floor" | bc -l)"
    printf 'round %d: run_backup with its base backup and both checks %.2f s, bare tools %.2f s\n' \
        "$i" "$full" "$floor"
done

full_mean="$(echo "$full_total / $rounds" | bc -l)"
floor_mean="$(echo "$floor_total / $rounds" | bc -l)"
ratio="$(echo "$full_mean / $floor_mean" | bc -l)"
printf 'mean over %d rounds: run_backup %.2f s, bare pg_basebackup + pg_verifybackup + pg_dump -Fc + cp %.2f s, ratio %.3f (goal <= 1.10)\n' \
    "$rounds" "$full_mean" "$floor_mean" "$ratio"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
