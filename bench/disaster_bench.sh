#!/usr/bin/env bash
# The disaster: a till load of known commits (4 clients, about 20 commits a second in all, each
# inserting one row with its sequence number and its time), a base backup at the start, the
# server killed after a while and its data folder with pg_wal deleted (the disk died); then
# the program's restore to the latest moment from the local archive. Prints the commits
# acknowledged and recovered, the seconds of sales lost (the last acknowledged commit's time
# minus the last recovered one's), any recovered row never acknowledged, the time from the
# restore's start until a till logs in again, and the database's size.
#
#   bench/disaster_bench.sh [BUILD_DIR] [SECONDS]
#
# SECONDS of load (default: a random 180 to 360). BUILD_DIR (default build/linux) holds the
# driver "disaster_bench", the pgsql stand-ins and the sc.exe stand-in. The cluster, its
# service and its backup folder live in a temporary folder, removed at the end. Runs as root
# (the stand-ins then run the server as "postgres") or as an ordinary user.
# Goal: at most 65 s of sales lost from the archive alone, and no row recovered that the tills
# never saw acknowledged.
set -euo pipefail

build="$(readlink -f -- "${1:-build/linux}")"
seconds="${2:-$((180 + RANDOM % 181))}"
driver="$build/disaster_bench"
pgbin="$build/pgsql/bin"
realbin="${TARVIK_STANDIN_PGBIN:-/usr/lib/postgresql/15/bin}"
export PATH="$build/standins:$PATH"

work="$(mktemp -d /tmp/tarvik-disaster.XXXXXX)"
chmod 0755 -- "$work"
export TARVIK_STANDIN_DIR="$work/standin-state"
mkdir -p -- "$TARVIK_STANDIN_DIR"
data="$work/pos-db"
backups="$work/backups"
password="Disaster-bench-pw"
export TARVIK_BENCH_PASSWORD="$password"
pos_password="HARBOR_TIL_DUSK_7319"
clients=()

cleanup() {
    for pid in "${clients[@]}"; do kill "$pid" 2>/dev/null || true; done
    "$pgbin/pg_ctl.exe" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf -- "$work"
}
trap cleanup EXIT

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
till_sql() { # SQL
    PGPASSWORD="$pos_password" PGCONNECT_TIMEOUT=3 "$realbin/psql" -h 127.0.0.1 -p "$port" \
        -U tarvik_pos -d pos -w -X -q -t -A -v ON_ERROR_STOP=1 -c "$1"
}

echo "setting up a cluster on port $port in $work (load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%s\n' "$password" >"$work/pwfile"
"$pgbin/initdb.exe" -D "$data" -U postgres -A scram-sha-256 --pwfile="$work/pwfile" -E UTF8 \
    --locale=C >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
rm -f -- "$work/pwfile"
"$pgbin/pg_ctl.exe" -D "$data" -w -t 60 -o "-p $port -c listen_addresses=127.0.0.1" start >/dev/null
su_sql postgres "CREATE ROLE tarvik_pos LOGIN PASSWORD '$pos_password'"
su_sql postgres "CREATE DATABASE pos OWNER tarvik_pos"
"$pgbin/pg_ctl.exe" -D "$data" -m fast -w stop >/dev/null
# The program's configuration (archiving into the local backup folder's wal), its service.
"$driver" configure "$data" "$port"
mkdir -p -- "$backups/wal"
chown --reference="$data" -- "$backups/wal"
"$pgbin/pg_ctl.exe" register -N TarvikPosDb -D "$data" -S auto >/dev/null
sc.exe start TarvikPosDb >/dev/null
for _ in $(seq 1 120); do
    sc.exe query TarvikPosDb | grep -q RUNNING && break
    sleep 0.5
done
till_sql "CREATE TABLE commits (seq bigint PRIMARY KEY, client int NOT NULL,
          at timestamptz NOT NULL DEFAULT clock_timestamp())"

stamp="$(date -u +%Y%m%dT%H%M%SZ)"
PGPASSWORD="$password" "$pgbin/pg_basebackup.exe" -h 127.0.0.1 -p "$port" -U postgres -w \
    -D "$backups/base-$stamp.part" -Fp -X none --manifest-checksums=CRC32C
mv -- "$backups/base-$stamp.part" "$backups/base-$stamp"
echo "base backup base-$stamp taken; $seconds s of till load follow"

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
for c in 1 2 3 4; do
    client "$c" &
    clients+=("$!")
done
sleep "$seconds"

# The disk dies: the server is killed at once (SIGKILL to the postmaster; its processes end
# when they see it gone), its data folder and pg_wal are gone.
postmaster="$(head -1 -- "$data/postmaster.pid")"
killed_at="$(date +%s.%N)"
kill -KILL "$postmaster"
for _ in $(seq 1 50); do
    [[ -d "/proc/$postmaster" ]] || break
    sleep 0.1
done
if [[ -d "/proc/$postmaster" ]]; then
    echo "the server did not die" >&2
    exit 1
fi
sleep 1
for pid in "${clients[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
clients=()
rm -rf -- "$data"
echo "killed at $(date -u -d "@$killed_at" +%T.%N | cut -c1-12); newest archived segments:"
ls -l --time-style=+%T -- "$backups/wal" | tail -3
cat "$work"/acks.* | sort -n >"$work/acked"
acked="$(wc -l <"$work/acked")"

t0="$(date +%s.%N)"
"$driver" "$build/pgsql" "$data" "$port"
t1="$(date +%s.%N)"
# Until a till logs in again: the driver ends once the tills' role has logged in to pos.
restore_s="$(echo "$t1 - $t0" | bc -l)"

till_sql "SELECT seq FROM commits ORDER BY seq" >"$work/recovered"
recovered="$(wc -l <"$work/recovered")"
last_acked="$(awk '{print $2}' "$work/acked" | sort -n | tail -1)"
last_recovered="$(till_sql "SELECT coalesce(max(extract(epoch FROM at)), 0) FROM commits")"
never_acked="$(comm -13 <(awk '{print $1}' "$work/acked" | sort) <(sort "$work/recovered") | wc -l)"
lost="$(echo "$last_acked - $last_recovered" | bc -l)"
size="$(su_sql postgres "SELECT pg_size_pretty(pg_database_size('pos'))")"

printf 'load: %s s; commits acknowledged %s, recovered %s\n' "$seconds" "$acked" "$recovered"
printf 'sales lost (archive only): %.1f s (goal <= 65 s)\n' "$lost"
printf 'recovered rows never acknowledged: %s (goal 0)\n' "$never_acked"
printf 'restore until a till logs in: %.2f s; database size %s\n' "$restore_s" "$size"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
