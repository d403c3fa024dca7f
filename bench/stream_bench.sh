#!/usr/bin/env bash
# Continuous protection with the stream to the far folder: the tills' throughput with
# archiving and streaming on against the same cluster with both off, and how far behind
# "Protected up to" stands while they write, archive alone and with the stream.
#
#   bench/stream_bench.sh [BUILD_DIR] [ROUNDS] [SECONDS] [LAG_SECONDS]
#
# The cluster has the program's own configuration (archiving into the local backup folder's
# wal, the stream's slot bounded). Throughput: pgbench (4 clients, short write transactions:
# pgbench's simple-update script) for SECONDS (default 60), off and on alternating from round
# to round; "on" runs the program's status passes ("stream_bench", every 5 s: the kept
# session's statement, the far copy of the archive, the supervised pg_receivewal). Lag: the
# same load for LAG_SECONDS (default 600) with the passes archive alone, then with the stream;
# at each pass, now minus the moment the card names, and each second, now minus the moment the
# page would show then (the passes' moment, followed between passes while the stream runs, as
# the program does); the 95th percentile of each (goals: archive alone at most 70 s, with the
# stream at most 2 s).
set -euo pipefail

build="$(readlink -f -- "${1:-build/linux}")"
rounds="${2:-2}"
seconds="${3:-60}"
lag_seconds="${4:-600}"
driver="$build/stream_bench"
pgbin="$build/pgsql/bin"
realbin="${TARVIK_STANDIN_PGBIN:-/usr/lib/postgresql/15/bin}"
pgbench="$realbin/pgbench"
export PATH="$build/standins:$PATH"

for f in "$driver" "$pgbin/initdb.exe" "$pgbin/pg_ctl.exe" "$pgbin/pg_receivewal.exe" "$pgbench"; do
    if [[ ! -x "$f" ]]; then
        echo "missing: $f" >&2
        exit 2
    fi
done

work="$(mktemp -d /tmp/tarvik-stream-bench.XXXXXX)"
chmod 0755 -- "$work"
export TARVIK_STANDIN_DIR="$work/standin-state"
mkdir -p -- "$TARVIK_STANDIN_DIR"
data="$work/pos-db"
backups="$work/backups"
far="$work/far"
password="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
pos_password="HARBOR_TIL_DUSK_7319"
export TARVIK_BENCH_PASSWORD="$password" TARVIK_BENCH_POS_PASSWORD="$pos_password"
passes=""

cleanup() {
    [[ -n "$passes" ]] && kill "$passes" 2>/dev/null || true
    "$pgbin/pg_ctl.exe" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf -- "$work"
}
trap cleanup EXIT
[[ -n "${STREAM_BENCH_DEBUG:-}" ]] && trap - EXIT

port=""
for p in $(shuf -i 20000-60000 -n 50); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
        port="$p"
        break
    fi
done
[[ -n "$port" ]] || { echo "no free port found" >&2; exit 1; }

su_sql() { # DB SQL
    PGPASSWORD="$password" "$realbin/psql" -h 127.0.0.1 -p "$port" -U postgres -d "$1" -w -X -q -t \
        -A -v ON_ERROR_STOP=1 -c "$2"
}

echo "setting up a cluster on port $port in $work (load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%s\n' "$password" >"$work/pwfile"
"$pgbin/initdb.exe" -D "$data" -U postgres -A scram-sha-256 --pwfile="$work/pwfile" -E UTF8 \
    --locale=C >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
rm -f -- "$work/pwfile"
"$build/disaster_bench" configure "$data" "$port"
mkdir -p -- "$backups/wal" "$far"
chown --reference="$data" -- "$backups/wal"

server() { # on|off: archiving as the program has it, or off (the stream then runs neither)
    local extra=""
    [[ "$1" == off ]] && extra="-c archive_mode=off"
    "$pgbin/pg_ctl.exe" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
    "$pgbin/pg_ctl.exe" -D "$data" -w -t 60 -l "$work/server.log" \
        -o "-p $port -c listen_addresses=127.0.0.1 $extra" start >/dev/null
}
server on
su_sql postgres "CREATE ROLE tarvik_pos LOGIN PASSWORD '$pos_password'"
su_sql postgres "CREATE DATABASE pos OWNER tarvik_pos"
echo "pgbench tables (scale 10)"
PGPASSWORD="$password" "$pgbench" -h 127.0.0.1 -p "$port" -U postgres -i -s 10 -q pos \
    >"$work/pgbench-init.log" 2>&1

load() { # SECONDS
    PGPASSWORD="$password" "$pgbench" -h 127.0.0.1 -p "$port" -U postgres -N -c 4 -j 4 \
        -T "$1" -n pos 2>&1 | awk '/^tps = / { print $3 }'
}
# The program's passes for SECONDS in the background, into FILE.
start_passes() { # SECONDS archive|stream FILE
    "$driver" "$pgbin/.." "$data" "$port" "$far" "$1" "$2" >"$3" 2>"$3.err" &
    passes=$!
}
stop_passes() {
    kill "$passes" 2>/dev/null || true
    wait "$passes" 2>/dev/null || true
    passes=""
}
# A far folder whose newest segment the server no longer holds (the archive was off) waits
# for the next archived segment's copy before the stream can start after it.
wait_streaming() {
    for _ in $(seq 1 360); do
        [[ "$(su_sql postgres "SELECT coalesce(bool_or(active), false) FROM pg_replication_slots")" == t ]] && return 0
        sleep 0.5
    done
    echo "the stream did not start:" >&2; cat "$work"/passes-*.err "$work"/passes-* >&2 || true
    return 1
}

: >"$work/tps"
run_off() {
    server off
    echo "off $(load "$seconds")" | tee -a "$work/tps"
}
run_on() {
    server on
    start_passes "$((seconds + 60))" stream "$work/passes-tps"
    wait_streaming
    echo "on $(load "$seconds")" | tee -a "$work/tps"
    stop_passes
}
# An untimed warm-up first: the first load after pgbench's set-up runs slower either way.
server off
load "$((seconds / 3 + 1))" >/dev/null
for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then
        run_off
        run_on
    else
        run_on
        run_off
    fi
done

# Lag: the passes under the same load, archive alone, then with the stream.
lag_run() { # archive|stream
    server on
    su_sql postgres "SELECT pg_switch_wal()" >/dev/null
    TARVIK_BENCH_SAMPLES="$work/samples-$1" start_passes "$((lag_seconds + 30))" "$1" "$work/passes-$1"
    [[ "$1" == stream ]] && wait_streaming
    sleep 6
    date +%s%3N >"$work/mark-$1"
    load "$lag_seconds" >/dev/null
    date +%s%3N >>"$work/mark-$1"
    stop_passes
}
lag_run archive
lag_run stream

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
p95() { sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.95 + 0.999); if (i < 1) i = 1; printf "%.2f", v[i] }'; }
# At each pass under load: now minus the card's moment (skipping the passes before the load).
at_pass() { # FILE
    awk 'NR > 2 && $2 > 0 { printf "%.3f\n", ($1 - $2) / 1000 }' "$1"
}
# Each second while the load ran, what the page would show then (a second with no moment
# shown counts as the whole load's length behind).
each_second() { # archive|stream
    awk -v from="$(sed -n 1p "$work/mark-$1")" -v to="$(sed -n 2p "$work/mark-$1")" \
        '$1 >= from && $1 <= to { printf "%.3f\n", ($2 > 0 ? $1 - $2 : to - from) / 1000 }' "$work/samples-$1"
}
off="$(awk '$1 == "off" { print $2 }' "$work/tps" | median)"
on="$(awk '$1 == "on" { print $2 }' "$work/tps" | median)"
streamed_passes="$(awk 'NR > 2 && $3 == 1' "$work/passes-stream" | wc -l)"
all_passes="$(awk 'NR > 2' "$work/passes-stream" | wc -l)"
echo "both off:                 $off tps (median of $rounds)"
echo "archiving and streaming:  $on tps (median of $rounds)"
echo "ratio on/off:             $(echo "$on / $off" | bc -l | cut -c1-5) (goal: at least 0.95)"
echo "each run: $(awk '{ printf "%s %.0f  ", $1, $2 }' "$work/tps")"
streamed_seconds="$(each_second stream | wc -l)"
echo "protected-up-to lag under load over ${lag_seconds} s, p95 at each pass / sampled each second:"
echo "  archive alone:   $(at_pass "$work/passes-archive" | p95) s / $(each_second archive | p95) s (goal: at most 70 s)"
echo "  with the stream: $(at_pass "$work/passes-stream" | p95) s / $(each_second stream | p95) s (goal: at most 2 s); $streamed_passes of $all_passes passes named the stream's moment; $(awk -v from="$(sed -n 1p "$work/mark-stream")" -v to="$(sed -n 2p "$work/mark-stream")" '$1 >= from && $1 <= to && $3 == 1' "$work/samples-stream" | wc -l) of $streamed_seconds seconds showed it"
echo "far folder: $(find "$far/wal" -maxdepth 1 -name '*.partial' | wc -l) .partial, $(find "$far/wal" -maxdepth 1 -regextype posix-extended -regex '.*/[0-9A-F]{24}' | wc -l) segments"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
