# Sourced by the backup and restore benchmarks: a cluster of their own, made and started
# through the pgsql stand-ins on a free loopback port, with the tills' role and "pos" filled
# with incompressible rows that the tills' role owns (as after an install and a day of sales).
#
#   bench_cluster_start NAME      # needs build, pgbin and megabytes set
#
# sets work (a temporary folder, removed at exit with the cluster stopped), data, port and
# password, exports TARVIK_STANDIN_DIR and TARVIK_BENCH_PASSWORD, and defines
#   psql_run DB SQL               # psql as the superuser, rows bare, stopping at an error
#   now / elapsed T0 T1           # seconds, for the rounds

bench_cluster_stop() {
    "$pgbin/pg_ctl.exe" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf -- "$work"
}

psql_run() { # DB SQL
    PGPASSWORD="$password" "$pgbin/psql.exe" -h 127.0.0.1 -p "$port" -U postgres -d "$1" \
        -w -X -q -t -A -v ON_ERROR_STOP=1 -c "$2"
}

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

bench_cluster_start() { # NAME
    work="$(mktemp -d "/tmp/tarvik-$1-bench.XXXXXX")"
    chmod 0755 -- "$work"
    export TARVIK_STANDIN_DIR="$work/standin-state"
    mkdir -p -- "$TARVIK_STANDIN_DIR"
    data="$work/pos-db"
    password="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
    export TARVIK_BENCH_PASSWORD="$password"
    trap bench_cluster_stop EXIT

    # A port on the loopback address that nothing answers on.
    port=""
    local p
    for _ in $(seq 1 200); do
        p=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            port="$p"
            break
        fi
    done
    [[ -n "$port" ]] || {
        echo "no free port found" >&2
        exit 1
    }

    echo "setting up a cluster on port $port in $work (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    printf '%s\n' "$password" >"$work/pwfile"
    chmod 0600 -- "$work/pwfile"
    "$pgbin/initdb.exe" -D "$data" -U postgres -A scram-sha-256 --pwfile="$work/pwfile" -E UTF8 \
        --locale=C >"$work/initdb.log" 2>&1 || {
        cat "$work/initdb.log" >&2
        exit 1
    }
    rm -f -- "$work/pwfile"
    "$pgbin/pg_ctl.exe" -D "$data" -w -t 60 -l "$work/server.log" \
        -o "-p $port -c listen_addresses=127.0.0.1" start >/dev/null
    psql_run postgres "CREATE ROLE tarvik_pos LOGIN PASSWORD 'HARBOR_TIL_DUSK_7319'"
    psql_run postgres "CREATE DATABASE pos OWNER tarvik_pos"

    echo "filling pos with about $megabytes MB of random bytes"
    local rows=$((megabytes * 1024))
    psql_run pos "CREATE EXTENSION pgcrypto"
    # BENCH_TABLES (default 1) spreads the rows over that many tables, as a shop's database
    # holds several (sales, their lines, items, customers).
    local tables="${BENCH_TABLES:-1}" t name
    for ((t = 1; t <= tables; t++)); do
        name=filler
        ((tables == 1)) || name="filler_$t"
        psql_run pos "SET ROLE tarvik_pos; CREATE TABLE $name (id int PRIMARY KEY, payload bytea NOT NULL)"
        psql_run pos "INSERT INTO $name SELECT g, gen_random_bytes(1024) FROM generate_series(1, $((rows / tables))) g"
        psql_run pos "VACUUM ANALYZE $name"
    done
    psql_run pos "DROP EXTENSION pgcrypto"
    echo "database size: $(psql_run pos "SELECT pg_size_pretty(pg_database_size('pos'))")"
}
