#!/usr/bin/env bash
# Continuous protection with the stream to the far folder: the tills' throughput with
# archiving and streaming on against the same cluster with both off, and how far behind
# "Protected up to" stands while they write, archive alone and with the stream.
#
#   bench/stream_bench.sh [BUILD_DIR] [ROUNDS] [SECONDS] [LAG_SECONDS]
#
# The cluster has the program's own configuration (archiving into the local backup folder's
# wal, the stream's slot bounded). Throughput: pgbench (4 clients, short write transactions:
# pgbench's simple-update script) for SECONDS (default 60); "on" runs the program's status
# passes ("stream_bench", every 5 s: the kept session's statement, the far copy of the
# archive, the supervised pg_receivewal). Each round runs off, on with the far folder on the
# data's disk, and on with the far folder in memory (/dev/shm), the order turning from round
# to round (ROUNDS, default 5). The far folder in memory stands in for a far disk of its own,
# as a shop has it: the stream's and the copy's writes and flushes then no longer share the
# data disk with the server's own, while all their work for the processor stays. Each "on"
# run is compared with the "off" run of its own round (a drift of the machine between rounds
# cancels out): min, median and max of those ratios, with the load average at each run.
# STREAM_BENCH_MEMORY_FAR=0 leaves the far folder in memory out. A machine of two cores, as
# the build machines have: "taskset -c 0,1 bench/stream_bench.sh ..." (every process the
# script starts stays on those two). Lag: the
# same load for LAG_SECONDS (default 600) with the passes archive alone, then with the stream;
# at each pass, now minus the moment the card names, and each second, now minus the moment the
# page would show then (the passes' moment, followed between passes while the stream runs, as
# the program does); the 95th percentile of each (goals: archive alone at most 70 s, with the
# stream at most 2 s).
set -euo pipefail

build="$(readlink -f -- "${1:-build/linux}")"
rounds="${2:-5}"
seconds="${3:-60}"
lag_seconds="${4:-600}"
driver="$build/stream_bench"
pgbin="$build/pgsql/bin"
realbin="${TARVIK_STANDIN_PGBIN:-$(cat "$pgbin/real-bin")}"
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
far_memory=""
if [[ "${STREAM_BENCH_MEMORY_FAR:-1}" != 0 && -d /dev/shm && -w /dev/shm ]]; then
    far_memory="$(mktemp -d /dev/shm/tarvik-stream-far.XXXXXX)"
    chmod 0755 -- "$far_memory"
fi
password="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
pos_password="HARBOR_TIL_DUSK_7319"
export TARVIK_BENCH_PASSWORD="$password" TARVIK_BENCH_POS_PASSWORD="$pos_password"
passes=""

cleanup() {
    [[ -n "$passes" ]] && kill "$passes" 2>/dev/null || true
    "$pgbin/pg_ctl.exe" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf -- "$work"
    [[ -n "$far_memory" ]] && rm -rf -- "$far_memory"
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
# The program's passes for SECONDS in the background, into FILE (the far folder: FAR_FOLDER,
# or "$far").
start_passes() { # SECONDS archive|stream FILE [FAR_FOLDER]
    "$driver" "$pgbin/.." "$data" "$port" "${4:-$far}" "$1" "$2" >"$3" 2>"$3.err" &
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

# The far folder's copy of the archive holds every segment archived so far (a far folder
# that sat out the last runs has them copied before its run is timed, not during it).
wait_far_copy() { # FAR_FOLDER
    local newest
    for _ in $(seq 1 240); do
        newest="$(find "$backups/wal" -maxdepth 1 -regextype posix-extended \
            -regex '.*/[0-9A-F]{24}' -printf '%f\n' | sort | tail -n 1)"
        [[ -z "$newest" || -e "$1/wal/$newest" ]] && return 0
        sleep 0.5
    done
}

# Each line: round, what ran (off, on, on-memory), transactions per second, the load average
# at its end.
: >"$work/tps"
run_off() { # ROUND
    server off
    local tps
    tps="$(load "$seconds")"
    echo "$1 off $tps $(cut -d' ' -f1 /proc/loadavg)" | tee -a "$work/tps"
}
run_on() { # ROUND on|on-memory
    local folder="$far" tps
    [[ "$2" == on-memory ]] && folder="$far_memory"
    server on
    start_passes "$((seconds + 180))" stream "$work/passes-tps" "$folder"
    wait_streaming
    wait_far_copy "$folder"
    tps="$(load "$seconds")"
    echo "$1 $2 $tps $(cut -d' ' -f1 /proc/loadavg)" | tee -a "$work/tps"
    stop_passes
}
kinds=(off on)
[[ -n "$far_memory" ]] && kinds+=(on-memory)
# An untimed warm-up first: the first load after pgbench's set-up runs slower either way.
server off
load "$((seconds / 3 + 1))" >/dev/null
# The order turns from round to round, so whatever a run gains from its place (a warmer
# cache, a quieter neighbour) falls on each kind alike.
for ((r = 1; r <= rounds; r++)); do
    for ((i = 0; i < ${#kinds[@]}; i++)); do
        kind="${kinds[$(((i + r - 1) % ${#kinds[@]}))]}"
        if [[ "$kind" == off ]]; then
            run_off "$r"
        else
            run_on "$r" "$kind"
        fi
    done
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
off="$(awk '$2 == "off" { print $3 }' "$work/tps" | median)"
on="$(awk '$2 == "on" { print $3 }' "$work/tps" | median)"
# KIND's runs over the off run of the same round: "min median max".
round_ratios() { # KIND
    awk -v kind="$1" '{ tps[$1, $2] = $3 } $1 > last { last = $1 }
        END { for (r = 1; r <= last; r++) if (tps[r, "off"] > 0 && tps[r, kind] > 0) print tps[r, kind] / tps[r, "off"] }' \
        "$work/tps" | sort -n | awk '{ v[NR] = $1 }
        END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "min %.3f median %.3f max %.3f", v[1], m, v[NR] }'
}
streamed_passes="$(awk 'NR > 2 && $3 == 1' "$work/passes-stream" | wc -l)"
all_passes="$(awk 'NR > 2' "$work/passes-stream" | wc -l)"
echo "both off:                 $off tps (median of $rounds)"
echo "archiving and streaming:  $on tps (median of $rounds), far folder on the data's disk"
echo "ratio on/off:             $(echo "$on / $off" | bc -l | cut -c1-5) (goal: at least 0.95)"
echo "ratio on/off round by round, far folder on the data's disk: $(round_ratios on)"
if [[ -n "$far_memory" ]]; then
    on_memory="$(awk '$2 == "on-memory" { print $3 }' "$work/tps" | median)"
    echo "archiving and streaming, far folder in memory: $on_memory tps (median of $rounds), ratio $(echo "$on_memory / $off" | bc -l | cut -c1-5)"
    echo "ratio on/off round by round, far folder in memory (a disk of its own): $(round_ratios on-memory)"
fi
echo "each run (round, kind, tps, load average at its end): $(awk '{ printf "%s %s %.0f %s;  ", $1, $2, $3, $4 }' "$work/tps")"
streamed_seconds="$(each_second stream | wc -l)"
echo "protected-up-to lag under load over ${lag_seconds} s, p95 at each pass / sampled each second:"
echo "  archive alone:   $(at_pass "$work/passes-archive" | p95) s / $(each_second archive | p95) s (goal: at most 70 s)"
echo "  with the stream: $(at_pass "$work/passes-stream" | p95) s / $(each_second stream | p95) s (goal: at most 2 s); $streamed_passes of $all_passes passes named the stream's moment; $(awk -v from="$(sed -n 1p "$work/mark-stream")" -v to="$(sed -n 2p "$work/mark-stream")" '$1 >= from && $1 <= to && $3 == 1' "$work/samples-stream" | wc -l) of $streamed_seconds seconds showed it"
echo "far folder: $(find "$far/wal" -maxdepth 1 -name '*.partial' | wc -l) .partial, $(find "$far/wal" -maxdepth 1 -regextype posix-extended -regex '.*/[0-9A-F]{24}' | wc -l) segments"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
