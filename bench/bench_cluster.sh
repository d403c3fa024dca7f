# Sourced by the backup and restore benchmarks: a cluster of their own, made and started
# through the pgsql stand-ins on a free loopback port, with the tills' role and "pos" filled
# with incompressible rows that the tills' role owns (as after an install and a day of sales).
#
#   bench_cluster_start NAME      # needs build, pgbin and megabytes set
#   bench_fill_pos                # "pos" made again and filled (BENCH_FIXTURE, BENCH_TABLES)
#
# sets work (a temporary folder, removed at exit with the cluster stopped), data, port and
# password, exports TARVIK_STANDIN_DIR and TARVIK_BENCH_PASSWORD, and defines
#   psql_run DB SQL               # psql as the superuser, rows bare, stopping at an error
#   now / elapsed T0 T1           # seconds, for the rounds
#   bench_stats N...              # "min median max" of the numbers
#   bench_free_port               # a free loopback port in "port"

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

# Numbers in, "min median max" out (three decimals).
bench_stats() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 }
        END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "%.3f %.3f %.3f", v[1], m, v[NR] }'
}

# A port on the loopback address that nothing answers on, in "port"; exits when none is found.
bench_free_port() {
    port=""
    local p
    for _ in $(seq 1 200); do
        p=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            port="$p"
            return 0
        fi
    done
    echo "no free port found" >&2
    exit 1
}

bench_cluster_start() { # NAME
    work="$(mktemp -d "/tmp/tarvik-$1-bench.XXXXXX")"
    chmod 0755 -- "$work"
    export TARVIK_STANDIN_DIR="$work/standin-state"
    mkdir -p -- "$TARVIK_STANDIN_DIR"
    data="$work/pos-db"
    password="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
    export TARVIK_BENCH_PASSWORD="$password"
    trap bench_cluster_stop EXIT

    bench_free_port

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
    bench_fill_pos
}

# "pos" made anew and filled as BENCH_FIXTURE says: "filler" (the default, incompressible
# rows) or "till" (a shop's tables).
bench_fill_pos() {
    PGOPTIONS="-c client_min_messages=warning" psql_run postgres "DROP DATABASE IF EXISTS pos WITH (FORCE)"
    psql_run postgres "CREATE DATABASE pos OWNER tarvik_pos"
    if [[ "${BENCH_FIXTURE:-filler}" == till ]]; then
        bench_fill_till
    else
        bench_fill_filler
    fi
    echo "database size: $(psql_run pos "SELECT pg_size_pretty(pg_database_size('pos'))")"
}

# About $megabytes MB as a shop's till database holds them: items and customers, a large
# sales table and the larger table of their lines, with their keys, foreign keys and the
# indexes a till program looks them up by.
bench_fill_till() {
    echo "filling pos with about $megabytes MB of sales"
    local sales=$((megabytes * 1400))
    psql_run pos "SET ROLE tarvik_pos;
        CREATE TABLE items (id int PRIMARY KEY, barcode text NOT NULL UNIQUE,
            name text NOT NULL, price numeric(10,2) NOT NULL, vat smallint NOT NULL);
        CREATE INDEX items_name ON items (name);
        CREATE TABLE customers (id int PRIMARY KEY, card text NOT NULL UNIQUE,
            name text NOT NULL, email text, since date NOT NULL);
        CREATE INDEX customers_name ON customers (name);
        CREATE TABLE sales (id bigint PRIMARY KEY, at timestamptz NOT NULL, till smallint NOT NULL,
            cashier int NOT NULL, customer_id int REFERENCES customers, total numeric(12,2) NOT NULL,
            receipt text NOT NULL);
        CREATE INDEX sales_at ON sales (at);
        CREATE INDEX sales_customer ON sales (customer_id);
        CREATE TABLE sale_lines (sale_id bigint NOT NULL REFERENCES sales, line smallint NOT NULL,
            item_id int NOT NULL REFERENCES items, quantity numeric(10,3) NOT NULL,
            price numeric(10,2) NOT NULL, discount numeric(10,2) NOT NULL DEFAULT 0,
            PRIMARY KEY (sale_id, line));
        CREATE INDEX sale_lines_item ON sale_lines (item_id);
        CREATE TABLE payments (sale_id bigint NOT NULL REFERENCES sales, kind text NOT NULL,
            amount numeric(12,2) NOT NULL, reference text);
        CREATE INDEX payments_sale ON payments (sale_id);
        INSERT INTO items SELECT g, lpad((4000000000000 + g * 7919)::text, 13, '0'),
            'item ' || md5(g::text), round((random() * 100)::numeric, 2), 1 + g % 3
            FROM generate_series(1, 20000) g;
        INSERT INTO customers SELECT g, 'C' || lpad(g::text, 9, '0'), 'customer ' || md5(g::text),
            CASE WHEN g % 3 = 0 THEN md5(g::text) || '@example.com' END,
            date '2015-01-01' + g % 3000 FROM generate_series(1, 50000) g;
        INSERT INTO sales SELECT g, timestamptz '2020-01-01' + g * interval '37 seconds',
            1 + g % 8, 1 + g % 40, CASE WHEN g % 4 = 0 THEN 1 + (g * 31) % 50000 END,
            round((random() * 300)::numeric, 2), md5(random()::text)
            FROM generate_series(1, $sales) g;
        INSERT INTO sale_lines SELECT s, l, 1 + ((s * 7 + l * 13) % 20000),
            1 + (s % 5), round((random() * 50)::numeric, 2), CASE WHEN l = 1 THEN 0.50 ELSE 0 END
            FROM generate_series(1, $sales) s, generate_series(1, 3) l;
        INSERT INTO payments SELECT g, CASE WHEN g % 3 = 0 THEN 'cash' ELSE 'card' END,
            round((random() * 300)::numeric, 2), CASE WHEN g % 3 <> 0 THEN md5(g::text) END
            FROM generate_series(1, $sales) g"
    psql_run pos "VACUUM ANALYZE"
}

# About $megabytes MB of incompressible rows (what no compression can shrink), in
# BENCH_TABLES tables.
bench_fill_filler() {
    echo "filling pos with about $megabytes MB of random bytes"
    local rows=$((megabytes * 1024))
    # BENCH_TABLES (default 1) spreads the rows over that many tables, as a shop's database
    # holds several (sales, their lines, items, customers).
    local tables="${BENCH_TABLES:-1}" t name
    for ((t = 1; t <= tables; t++)); do
        name=filler
        ((tables == 1)) || name="filler_$t"
        psql_run pos "SET ROLE tarvik_pos; CREATE TABLE $name (id int PRIMARY KEY, payload bytea NOT NULL)"
        # 1 KiB of random bytes a row from the server's core alone (64 random UUIDs; the inner
        # series names g, so it is drawn again for every row).
        psql_run pos "INSERT INTO $name SELECT g, (SELECT string_agg(uuid_send(gen_random_uuid()), ''::bytea) FROM generate_series(1, 64 + 0 * g)) FROM generate_series(1, $((rows / tables))) g"
        psql_run pos "VACUUM ANALYZE $name"
    done
}
