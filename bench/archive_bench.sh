#!/usr/bin/env bash
# The tills' throughput with the server archiving its WAL (basic_archive into a wal folder,
# archive_timeout 60, as the program configures it) against the same cluster with archiving
# off, and how far behind "Protected up to" is while they write: every second of the
# archiving run, now minus the last-write time of the newest archived segment (what the
# status card shows); its 95th percentile.
#
#   bench/archive_bench.sh [BUILD_DIR] [ROUNDS] [SECONDS]
#
# Each of ROUNDS rounds (default 5) runs pgbench (4 clients, short write transactions:
# pgbench's simple-update script) for SECONDS (default 60) with archiving off and on, the order
# alternating from round to round so a busy machine weighs on both alike. Prints each run's
# transactions per second and the load average, the ratio of the medians (goal: at least
# 0.95), the ratio round by round and the lag's p95 (goal: at most 70 s). Runs as root
# (the stand-ins run the server as "postgres") or as an ordinary user.
set -euo pipefail

build="$(readlink -f -- "${1:-build/linux}")"
rounds="${2:-5}"
seconds="${3:-60}"
pgbin="$build/pgsql/bin"
pgbench="${TARVIK_STANDIN_PGBIN:-$(cat "$pgbin/real-bin")}/pgbench"
megabytes=1

for f in "$pgbin/initdb.exe" "$pgbin/pg_ctl.exe" "$pgbin/psql.exe" "$pgbench"; do
    if [[ ! -x "$f" ]]; then
        echo "missing: $f" >&2
        exit 2
    fi
done

# shellcheck source=bench_cluster.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/bench_cluster.sh"
bench_cluster_start archive

wal="$work/backups/wal"
mkdir -p -- "$wal"
if ((EUID == 0)); then
    chown "$(stat -c %u:%g -- "$data")" -- "$wal"
fi
chmod 0750 -- "$wal"

# The archiving lines as the program writes them, or none; everything else stays the same.
echo "include_if_exists = 'archive.conf'" >>"$data/postgresql.conf"
settings() { # on|off
    {
        echo "wal_level = replica"
        echo "max_wal_senders = 10"
        echo "archive_timeout = 60"
        if [[ "$1" == on ]]; then
            echo "archive_mode = on"
            echo "archive_library = 'basic_archive'"
            echo "basic_archive.archive_directory = '$wal'"
        else
            echo "archive_mode = off"
        fi
    } >"$data/archive.conf"
    chmod 0644 -- "$data/archive.conf"
    "$pgbin/pg_ctl.exe" -D "$data" -w -t 60 -m fast -l "$work/server.log" \
        -o "-p $port -c listen_addresses=127.0.0.1" restart >/dev/null
}

echo "pgbench tables (scale 10)"
PGPASSWORD="$password" "$pgbench" -h 127.0.0.1 -p "$port" -U postgres -i -s 10 -q pos \
    >"$work/pgbench-init.log" 2>&1

# The newest archived segment's age, each second, until the file "$work/stop" appears.
sample_lag() {
    local newest
    : >"$work/lag"
    while [[ ! -e "$work/stop" ]]; do
        newest="$(find "$wal" -maxdepth 1 -regextype posix-extended \
            -regex '.*/[0-9A-F]{24}' -printf '%f %T@\n' 2>/dev/null | sort | tail -n 1)"
        if [[ -n "$newest" ]]; then
            echo "$(date +%s.%N) - ${newest#* }" | bc -l >>"$work/lag"
        fi
        sleep 1
    done
}

run_load() { # label
    PGPASSWORD="$password" "$pgbench" -h 127.0.0.1 -p "$port" -U postgres -N -c 4 -j 4 \
        -T "$seconds" -n pos 2>&1 | awk -v label="$1" -v load="$(cut -d' ' -f1 /proc/loadavg)" '
        /^tps = / { printf "%s %s %s\n", label, $3, load }' | tee -a "$work/tps"
}

: >"$work/tps"
lags=()
run_on() {
    settings on
    # The archive starts from now: the segments of the run before are finished first.
    psql_run postgres "SELECT pg_switch_wal()" >/dev/null
    sleep 2
    rm -f -- "$work/stop"
    sample_lag &
    sampler=$!
    run_load on
    touch "$work/stop"
    wait "$sampler"
    lags+=("$(cat "$work/lag")")
}
run_off() {
    settings off
    run_load off
}
# An untimed warm-up first: the first load after pgbench's set-up runs slower either way.
settings off
PGPASSWORD="$password" "$pgbench" -h 127.0.0.1 -p "$port" -U postgres -N -c 4 -j 4 \
    -T "$((seconds / 3 + 1))" -n pos >/dev/null 2>&1
# Odd rounds run off first, even rounds on first: whatever the second run of a pair gains
# (a warmer cache, a quieter neighbour) falls on both alike.
for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then
        run_off
        run_on
    else
        run_on
        run_off
    fi
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
off="$(awk '$1 == "off" { print $2 }' "$work/tps" | median)"
on="$(awk '$1 == "on" { print $2 }' "$work/tps" | median)"
p95="$(printf '%s\n' "${lags[@]}" | grep -v '^$' | sort -n |
    awk '{ v[NR] = $1 } END { i = int(NR * 0.95 + 0.999); if (i < 1) i = 1; printf "%.1f", v[i] }')"
max="$(printf '%s\n' "${lags[@]}" | grep -v '^$' | sort -n | tail -n 1)"
segments="$(find "$wal" -maxdepth 1 -regextype posix-extended -regex '.*/[0-9A-F]{24}' | wc -l)"
echo "archiving off: $off tps (median of $rounds)"
echo "archiving on:  $on tps (median of $rounds), $segments segments archived"
echo "ratio on/off:  $(echo "$on / $off" | bc -l | cut -c1-5) (goal: at least 0.95)"
echo "each run (kind, tps, load average before it): $(awk '{ printf "%s %.0f %s;  ", $1, $2, $3 }' "$work/tps")"
# Round by round (each round's two runs side by side, so a drift of the machine between
# rounds cancels out): on/off as min, median and max.
echo "ratio on/off round by round: $(awk '{ tps[$1, int((NR + 1) / 2)] = $2 }
    END { for (r = 1; r <= NR / 2; r++) print tps["on", r] / tps["off", r] }' "$work/tps" |
    sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "min %.3f median %.3f max %.3f", v[1], m, v[NR] }')"
echo "protected-up-to lag under load: p95 ${p95} s, max $(printf '%.1f' "$max") s (goal: p95 at most 70 s)"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
