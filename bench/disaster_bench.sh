#!/usr/bin/env bash
# The disaster and the restore to the latest moment, case by case:
#
#   archive  A till load of known commits (4 clients, about 20 commits a second in all, each
#            inserting one row with its sequence number and its time), a base backup at the
#            start, the far copy of a status pass every 5 s, the server killed after a while
#            and its data folder with pg_wal deleted (the disk died); then the program's
#            restore to the latest moment from the local archive.
#   far      The same disaster (the same load, when both are asked for), with the local backup
#            folder deleted too: the restore from the far folder alone.
#   stream   The same load on a cluster of its own, with the program's status passes every 5 s
#            (the far copy of the archive and the supervised stream into the far folder's wal)
#            instead of the bare far copy; the same disaster, the program still running; then
#            the restore to the latest moment from the local archive and the far folder, whose
#            newest segment is the stream's .partial.
#   gb       A database of about 1 GB: the program's restore to the latest moment against the
#            same steps done by hand with the same tools (stop, the data folder renamed aside,
#            the base backup copied, the recovery settings written, start, until the end of the
#            recovery and a till login), in alternating rounds.
#
# For archive, far and stream it prints the commits acknowledged and recovered, the seconds of sales
# lost (the last acknowledged commit's time minus the last recovered one's), any recovered row
# never acknowledged, the time from the restore's start until a till logs in again, and the
# database's size; for gb each round's times and the ratio program/by hand.
#
#   bench/disaster_bench.sh [BUILD_DIR] [SECONDS] [CASE ...]
#
# CASEs default to "archive far". SECONDS of load (default: a random 180 to 360; at least 90
# for the far case: the archive_timeout and a status pass must pass). GB_ROUNDS (default 3)
# and GB_MEGABYTES (default 1024) shape the gb case. BUILD_DIR (default build/linux) holds the
# driver "disaster_bench", the pgsql stand-ins and the sc.exe stand-in. Each case's cluster,
# service and folders live in a temporary folder, removed at the end. Runs as root (the
# stand-ins then run the server as "postgres") or as an ordinary user.
# Goals: at most 65 s of sales lost from the archive alone (70 s from the far folder, a status
# pass later), at most 1 s with the stream, no row recovered that the tills never saw
# acknowledged, and for 1 GB the
# program's restore within 1.25 times the steps by hand.
set -euo pipefail

build="$(readlink -f -- "${1:-build/linux}")"
seconds="${2:-$((180 + RANDOM % 181))}"
shift $(($# < 2 ? $# : 2))
cases=("$@")
((${#cases[@]})) || cases=(archive far)
driver="$build/disaster_bench"
pgbin="$build/pgsql/bin"
realbin="${TARVIK_STANDIN_PGBIN:-$(cat "$pgbin/real-bin")}"
export PATH="$build/standins:$PATH"
password="Disaster-bench-pw"
export TARVIK_BENCH_PASSWORD="$password"
pos_password="HARBOR_TIL_DUSK_7319"
service=TarvikPosDb

# shellcheck source=bench_cluster.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/bench_cluster.sh" # now, bench_stats, bench_free_port

works=()
clients=()
copier=""
cleanup() {
    for pid in "${clients[@]}" $copier; do kill "$pid" 2>/dev/null || true; done
    if [[ -n "${data:-}" ]]; then
        "$pgbin/pg_ctl.exe" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    for w in "${works[@]}"; do rm -rf -- "$w"; done
}
trap cleanup EXIT

su_sql() { # DB SQL
    PGPASSWORD="$password" "$realbin/psql" -h 127.0.0.1 -p "$port" -U postgres -d "$1" -w -X -q -t \
        -A -v ON_ERROR_STOP=1 -c "$2"
}
till_sql() { # SQL
    PGPASSWORD="$pos_password" PGCONNECT_TIMEOUT=3 "$realbin/psql" -h 127.0.0.1 -p "$port" \
        -U tarvik_pos -d pos -w -X -q -t -A -v ON_ERROR_STOP=1 -c "$1"
}
load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# A cluster as the program installs it, in a new work folder: configured by the program
# (archiving into the local backup folder's wal), run as its service, with "pos" and the
# tills' table of commits. Sets work, data, backups, far and port.
new_cluster() {
    if [[ -n "${data:-}" ]]; then
        sc.exe stop "$service" >/dev/null 2>&1 || true
        "$pgbin/pg_ctl.exe" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    work="$(mktemp -d /tmp/tarvik-disaster.XXXXXX)"
    works+=("$work")
    chmod 0755 -- "$work"
    export TARVIK_STANDIN_DIR="$work/standin-state"
    mkdir -p -- "$TARVIK_STANDIN_DIR"
    data="$work/pos-db"
    backups="$work/backups"
    far="$work/far share/pos"
    bench_free_port
    echo "setting up a cluster on port $port in $work (load average $(load_average))"
    printf '%s\n' "$password" >"$work/pwfile"
    "$pgbin/initdb.exe" -D "$data" -U postgres -A scram-sha-256 --pwfile="$work/pwfile" -E UTF8 \
        --locale=C >"$work/initdb.log" 2>&1 || {
        cat "$work/initdb.log" >&2
        exit 1
    }
    rm -f -- "$work/pwfile"
    "$pgbin/pg_ctl.exe" -D "$data" -w -t 60 -o "-p $port -c listen_addresses=127.0.0.1" start >/dev/null
    su_sql postgres "CREATE ROLE tarvik_pos LOGIN PASSWORD '$pos_password'"
    su_sql postgres "CREATE DATABASE pos OWNER tarvik_pos"
    "$pgbin/pg_ctl.exe" -D "$data" -m fast -w stop >/dev/null
    "$driver" configure "$data" "$port"
    server_owner="$(stat -c %u:%g -- "$data")"
    mkdir -p -- "$backups/wal" "$far"
    chown --reference="$data" -- "$backups/wal"
    "$pgbin/pg_ctl.exe" register -N "$service" -D "$data" -S auto >/dev/null
    service_start
    till_sql "CREATE TABLE commits (seq bigint PRIMARY KEY, client int NOT NULL,
              at timestamptz NOT NULL DEFAULT clock_timestamp())"
}

service_start() {
    sc.exe start "$service" >/dev/null
    for _ in $(seq 1 120); do
        sc.exe query "$service" | grep -q RUNNING && return 0
        sleep 0.5
    done
    echo "the service did not start" >&2
    exit 1
}
service_stop() {
    sc.exe stop "$service" >/dev/null
    for _ in $(seq 1 240); do
        sc.exe query "$service" | grep -q STOPPED && return 0
        sleep 0.25
    done
    echo "the service did not stop" >&2
    exit 1
}

# A base backup as the program names it, made beside the dumps.
base_backup() {
    local stamp
    stamp="$(date -u +%Y%m%dT%H%M%SZ)"
    while [[ -e "$backups/base-$stamp" ]]; do
        sleep 1
        stamp="$(date -u +%Y%m%dT%H%M%SZ)"
    done
    PGPASSWORD="$password" "$pgbin/pg_basebackup.exe" -h 127.0.0.1 -p "$port" -U postgres -w \
        -D "$backups/base-$stamp.part" -Fp -X none -c fast --manifest-checksums=CRC32C
    mv -- "$backups/base-$stamp.part" "$backups/base-$stamp"
    last_base="$backups/base-$stamp"
}

# Each client: one commit about every 0.2 s; a commit counts once psql has returned its row.
client() { # number
    local n=0 seq at
    while :; do
        seq=$(($1 * 10000000 + n))
        if at="$(till_sql "INSERT INTO commits (seq, client) VALUES ($seq, $1)
                          RETURNING extract(epoch FROM at)" 2>/dev/null)"; then
            printf '%s %s\n' "$seq" "$at" >>"$work/acks.$1"
        fi
        n=$((n + 1))
        sleep 0.2
    done
}

# The program's status passes with the stream, in the background (their pid in copier), once
# the stream runs.
start_stream_passes() {
    "$driver" passes "$build/pgsql" "$data" "$port" "$far" >"$work/passes.log" 2>"$work/passes.err" &
    copier="$!"
    for _ in $(seq 1 240); do
        [[ "$(su_sql postgres "SELECT coalesce(bool_or(active), false) FROM pg_replication_slots")" == t ]] && return 0
        sleep 0.25
    done
    echo "the stream did not start:" >&2
    cat "$work/passes.log" "$work/passes.err" >&2
    exit 1
}

# The server died: its receiver ends when the connection does, having written what it got;
# then the passes stop (as a restore's start stops the stream) and the stream with them.
stop_stream_passes() {
    for _ in $(seq 1 100); do
        [[ -z "$(pgrep -P "$copier" 2>/dev/null || true)" ]] && break
        sleep 0.1
    done
    kill -TERM "$copier" 2>/dev/null || true
    wait "$copier" 2>/dev/null || true
    copier=""
}

# The load for SECONDS with the far copy of each status pass (with "stream", the program's
# passes and its stream), then the disk dies: the server is killed at once (SIGKILL to the
# postmaster; its processes end when they see it gone) and its data folder with pg_wal is
# gone. Leaves the acknowledged commits in $work/acked.
load_until_the_disk_dies() { # [stream]
    local mode="${1:-copies}"
    base_backup
    "$driver" far-copy "$backups" "$far"
    echo "base backup $(basename -- "$last_base") taken and copied; $seconds s of till load follow"
    if [[ "$mode" == stream ]]; then
        start_stream_passes
        echo "the stream runs ($(su_sql postgres "SELECT count(*) FROM pg_stat_replication") receiver)"
    else
        (while :; do
            "$driver" far-copy "$backups" "$far" || true
            sleep 5
        done) &
        copier="$!"
    fi
    local c
    for c in 1 2 3 4; do
        client "$c" &
        clients+=("$!")
    done
    sleep "$seconds"

    local postmaster killed_at
    postmaster="$(head -1 -- "$data/postmaster.pid")"
    killed_at="$(now)"
    kill -KILL "$postmaster"
    for _ in $(seq 1 50); do
        [[ -d "/proc/$postmaster" ]] || break
        sleep 0.1
    done
    if [[ -d "/proc/$postmaster" ]]; then
        echo "the server did not die" >&2
        exit 1
    fi
    if [[ "$mode" == stream ]]; then
        stop_stream_passes
    else
        # The far copy stops with the machine.
        kill "$copier" 2>/dev/null || true
    fi
    sleep 1
    for pid in "${clients[@]}" $copier; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    clients=()
    copier=""
    rm -rf -- "$data"
    echo "killed at $(date -u -d "@$killed_at" +%T.%N | cut -c1-12); newest archived segments:"
    ls -l --time-style=+%T -- "$backups/wal" | tail -3
    cat "$work"/acks.* | sort -n >"$work/acked"
}

# The program's restore to the latest moment (the driver ends once the tills' role has logged
# in to pos), then what it brought back. ARGS after the label go to the driver.
restore_and_report() { # label [FAR_FOLDER]
    local label="$1" t0 t1
    shift
    t0="$(now)"
    "$driver" "$build/pgsql" "$data" "$port" "$@"
    t1="$(now)"
    local restore_s acked recovered last_acked last_recovered never_acked lost size
    restore_s="$(echo "$t1 - $t0" | bc -l)"
    till_sql "SELECT seq FROM commits ORDER BY seq" >"$work/recovered"
    acked="$(wc -l <"$work/acked")"
    recovered="$(wc -l <"$work/recovered")"
    last_acked="$(awk '{print $2}' "$work/acked" | sort -n | tail -1)"
    last_recovered="$(till_sql "SELECT coalesce(max(extract(epoch FROM at)), 0) FROM commits")"
    never_acked="$(comm -13 <(awk '{print $1}' "$work/acked" | sort) <(sort "$work/recovered") | wc -l)"
    lost="$(echo "$last_acked - $last_recovered" | bc -l)"
    # None recovered: every sale since the base backup is lost; counted from the first one.
    ((recovered > 0)) || lost="$(echo "$last_acked - $(awk '{print $2}' "$work/acked" | sort -n | head -1)" | bc -l)"
    size="$(su_sql postgres "SELECT pg_size_pretty(pg_database_size('pos'))")"
    summary+=("$(printf '%s: load %s s; commits acknowledged %s, recovered %s; sales lost %.2f s; recovered rows never acknowledged %s (goal 0); restore until a till logs in %.2f s; database size %s; load average %s' \
        "$label" "$seconds" "$acked" "$recovered" "$lost" "$never_acked" "$restore_s" "$size" "$(load_average)")")
    echo "${summary[-1]}"
}

# The restore from the local archive; the far folder is not given.
case_archive() {
    restore_and_report "from the local archive (goal: sales lost <= 65 s)"
}

# The restore from the far folder alone: the local backup folder died with the data disk.
case_far() {
    if [[ -d "$data" ]]; then # the archive case restored it: the disk dies again
        service_stop
        rm -rf -- "$data"
    fi
    # The backup folder set up again on the new disk, its archive empty, as the install makes it.
    rm -rf -- "$backups"
    mkdir -p -- "$backups/wal"
    chown -- "$server_owner" "$backups/wal"
    # Run as root, the far copies belong to root alone: the restore hands them to the
    # server's account itself.
    echo "the far folder holds $(find "$far" -mindepth 1 -maxdepth 1 -name 'base-*' | wc -l) base backup(s) and $(find "$far/wal" -mindepth 1 | wc -l) archived file(s), the newest $(ls -- "$far/wal" | tail -1)"
    restore_and_report "from the far folder alone (goal: sales lost <= 70 s)" "$far"
}

# The restore from the local archive and the far folder that the stream filled.
case_stream() {
    new_cluster
    load_until_the_disk_dies stream
    echo "the far folder's newest: $(ls -- "$far/wal" | tail -2 | tr '\n' ' ')"
    echo "$(grep -c ' streaming$' "$work/passes.log" || true) of $(wc -l <"$work/passes.log") status passes saw the stream run"
    restore_and_report "with the stream, from the local archive and the far folder (goal: sales lost <= 1 s)" "$far"
}

# The database grown to about GB_MEGABYTES, then rounds of: a base backup, the same writes
# archived, a restore to the latest moment (the program's or by hand, in turn).
case_gb() {
    local rounds="${GB_ROUNDS:-3}" megabytes="${GB_MEGABYTES:-1024}"
    new_cluster
    echo "filling pos with about $megabytes MB"
    till_sql "CREATE TABLE sales (id bigint PRIMARY KEY, at timestamptz NOT NULL, note text NOT NULL)"
    local chunk
    for ((chunk = 0; chunk < megabytes / 64; chunk++)); do
        till_sql "INSERT INTO sales SELECT g, now(), repeat(md5(g::text), 28)
                  FROM generate_series($chunk * 65536 + 1, ($chunk + 1) * 65536) g"
    done
    su_sql pos "VACUUM ANALYZE sales"
    echo "database size: $(su_sql postgres "SELECT pg_size_pretty(pg_database_size('pos'))")"

    local programs=() hands=() ratios=() r program hand
    for ((r = 1; r <= rounds; r++)); do
        if ((r % 2)); then
            gb_round program
            gb_round hand
        else
            gb_round hand
            gb_round program
        fi
        programs+=("$gb_program")
        hands+=("$gb_hand")
        ratios+=("$(echo "$gb_program / $gb_hand" | bc -l)")
        printf '  round %d: the program %.2f s, by hand %.2f s, ratio %.3f (load average %s)\n' \
            "$r" "$gb_program" "$gb_hand" "${ratios[-1]}" "$(load_average)"
    done
    summary+=("$(printf '1 GB restore to the latest moment over %d rounds (min median max): the program %s s, by hand %s s, ratio %s (goal: median <= 1.25); database size %s' \
        "$rounds" "$(bench_stats "${programs[@]}")" "$(bench_stats "${hands[@]}")" "$(bench_stats "${ratios[@]}")" \
        "$(su_sql postgres "SELECT pg_size_pretty(pg_database_size('pos'))")")")
    echo "${summary[-1]}"
}

# One round of the gb case: a fresh base backup, the same writes, archived; then the timed
# restore. Sets gb_program or gb_hand.
gb_round() { # program|hand
    rm -rf -- "$backups"/base-*
    base_backup
    local first
    first="$(till_sql "SELECT coalesce(max(seq), 0) + 1 FROM commits")"
    till_sql "INSERT INTO commits (seq, client) SELECT g, 0 FROM generate_series($first, $first + 99999) g"
    local segment
    segment="$(su_sql postgres "SELECT pg_walfile_name(pg_switch_wal())")"
    for _ in $(seq 1 600); do
        [[ -e "$backups/wal/$segment" ]] && break
        sleep 0.1
    done
    local t0 t1
    t0="$(now)"
    if [[ "$1" == program ]]; then
        "$driver" "$build/pgsql" "$data" "$port" 2>/dev/null
    else
        by_hand
    fi
    t1="$(now)"
    printf -v "gb_$1" '%s' "$(echo "$t1 - $t0" | bc -l)"
    if [[ "$1" == hand ]]; then
        su_sql postgres "ALTER SYSTEM RESET restore_command"
        su_sql postgres "ALTER SYSTEM RESET recovery_target_timeline"
    fi
    [[ "$(till_sql "SELECT count(*) FROM commits WHERE seq >= $first")" == 100000 ]] || {
        echo "the $1 restore did not bring back the last writes" >&2
        exit 1
    }
    rm -rf -- "$data".replaced-* "$data.aside"
}

# The steps of a restore to the latest moment, done by hand with the same tools.
by_hand() {
    service_stop
    mv -- "$data" "$data.aside"
    cp -a -- "$last_base" "$data"
    rm -f -- "$data/backup_manifest"
    mkdir -p -- "$data/pg_wal"
    chown -R --reference="$data.aside" -- "$data"
    chmod 0700 -- "$data"
    {
        echo "restore_command = 'cp \"$backups/wal/%f\" \"%p\"'"
        echo "recovery_target_timeline = 'current'"
    } >>"$data/postgresql.auto.conf"
    : >"$data/recovery.signal"
    chown --reference="$data.aside" -- "$data/recovery.signal"
    service_start
    for _ in $(seq 1 3000); do
        if [[ "$(su_sql postgres "SELECT pg_is_in_recovery()" 2>/dev/null)" == f ]] &&
            till_sql "SELECT 1" >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.2
    done
    echo "the restore by hand did not end" >&2
    exit 1
}


summary=()
disaster_done=""
# The far case deletes the local backup folder: the archive case, when asked for, comes first.
ordered=()
for c in archive far; do
    [[ " ${cases[*]} " == *" $c "* ]] && ordered+=("$c")
done
for c in "${cases[@]}"; do
    [[ "$c" == archive || "$c" == far ]] || ordered+=("$c")
done
for c in "${ordered[@]}"; do
    case "$c" in
    archive | far)
        if [[ -z "$disaster_done" ]]; then
            new_cluster
            load_until_the_disk_dies
            disaster_done=1
        fi
        "case_$c"
        ;;
    gb) case_gb ;;
    stream) case_stream ;;
    *)
        echo "unknown case: $c (archive, far, gb, stream)" >&2
        exit 2
        ;;
    esac
done
echo "summary:"
printf '%s\n' "${summary[@]}"
echo "load average: $(load_average)"
