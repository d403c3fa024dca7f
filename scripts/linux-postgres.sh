#!/usr/bin/env bash
# Builds PostgreSQL 17 for Linux (x86-64) from Debian trixie's postgresql-17 source package.
#
#   scripts/linux-postgres.sh           prints the folder, building it first when it is missing
#   scripts/linux-postgres.sh --check   the same, then proves the build: a cluster with data
#                                       checksums on a free port, a query, pg_amcheck, stop
#
# The version and the tarball's SHA-256 are pinned in scripts/postgres-pins.sh. The tree is built
# with its own configure, not with Debian's packaging rules, so every program's -V says plain
# "postgres (PostgreSQL) 17.12" (pg_upgrade demands that all programs of the new bin folder say
# exactly its own version). It holds the server, every program of src/bin (initdb, pg_ctl,
# postgres, psql, pg_dump, pg_dumpall, pg_restore, pg_basebackup, pg_receivewal, pg_verifybackup,
# pg_waldump, pg_upgrade, pg_amcheck, pg_checksums, pg_controldata, pg_resetwal, vacuumdb,
# pgbench and the rest), PL/pgSQL and the contrib modules basic_archive and amcheck.
#
# The result is kept outside the checkout, in
# ${XDG_CACHE_HOME:-$HOME/.cache}/tarvik/postgres-linux-x86_64-<version>-r<revision>, complete once
# it holds ".complete". Progress goes to standard error, the folder to standard output.
# TARVIK_PG_BUILD_JOBS sets make's -j (default: every core, nproc).
set -euo pipefail
cd "$(dirname "$0")"
pgb_name=linux-postgres
# shellcheck source=scripts/postgres-build-common.sh
source ./postgres-build-common.sh
scripts_dir=$(pwd)

check=false
[[ ${1:-} == --check ]] && check=true

jobs=${TARVIK_PG_BUILD_JOBS:-$(nproc)}
target=$pgb_cache_root/postgres-linux-x86_64-$pg17_version-r$linux_postgres_revision

build() {
  pgb_cached "$target" && return 0
  pgb_lock "$target"
  pgb_cached "$target" && return 0
  pgb_ensure_packages gcc make perl bison flex dpkg-dev bzip2 pkg-config libreadline-dev zlib1g-dev \
    libicu-dev

  local started work tree
  started=$(date +%s)
  work=$(mktemp -d "$pgb_cache_root/work.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" EXIT
  tree=$(pgb_fetch_source 17 "$work")

  pgb_say "configuring and building PostgreSQL $pg17_version (make -j$jobs)"
  (
    cd "$tree"
    ./configure -q --prefix="$target" --with-icu --with-zlib --with-readline \
      >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; exit 1; }
    pgb_run_make "$work/make.log" -j"$jobs"
    pgb_run_make "$work/make.log" -j"$jobs" -C contrib/basic_archive
    pgb_run_make "$work/make.log" -j"$jobs" -C contrib/amcheck
    pgb_run_make "$work/make.log" install DESTDIR="$work/stage"
    pgb_run_make "$work/make.log" -C contrib/basic_archive install DESTDIR="$work/stage"
    pgb_run_make "$work/make.log" -C contrib/amcheck install DESTDIR="$work/stage"
  )
  local out=$work/stage$target
  printf '%s\n' "PostgreSQL $pg17_version for Linux x86-64" \
    "source: Debian $pg17_package $pg17_debian_version ($pg17_suite), upstream tarball sha256 $pg17_orig_sha256" \
    "configure: --with-icu --with-zlib --with-readline" \
    "built in $(pgb_elapsed "$started") with make -j$jobs" >"$out/VERSION.txt"
  touch "$out/.complete"
  rm -rf "$target"
  mv "$out" "$target"
  rm -rf "$work"
  pgb_say "built $target in $(pgb_elapsed "$started") (make -j$jobs)"
}

# The proof: a fresh cluster with data checksums, started on a free port as an unprivileged
# account, one query, pg_amcheck over every database, stopped.
prove() {
  local bin=$target/bin tmp port data
  tmp=$(mktemp -d /tmp/tarvik-pg17-check.XXXXXX)
  # shellcheck disable=SC2064
  trap "rm -rf '$tmp'" EXIT
  data=$tmp/data
  port=$(pgb_free_port)
  pgb_give_to_account "$tmp"
  pgb_open_to_account "$bin"
  local v
  for tool in initdb pg_ctl postgres psql pg_dump pg_dumpall pg_restore pg_basebackup \
    pg_receivewal pg_verifybackup pg_waldump pg_upgrade pg_amcheck pg_checksums pg_controldata \
    pg_resetwal vacuumdb; do
    v=$("$bin/$tool" -V)
    [[ $v == *" $pg17_version" ]] || { pgb_say "$tool -V says \"$v\""; return 1; }
  done
  pgb_say "every tool says $pg17_version; initdb --data-checksums, start on port $port"
  pgb_as_account "$bin/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C \
    --data-checksums >"$tmp/initdb.log" 2>&1 || { cat "$tmp/initdb.log" >&2; return 1; }
  pgb_as_account "$bin/pg_ctl" -D "$data" -l "$tmp/server.log" -w -t 60 \
    -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$tmp" start >&2 ||
    { cat "$tmp/server.log" >&2; return 1; }
  local ok=true
  pgb_as_account "$bin/psql" -X -h 127.0.0.1 -p "$port" -U postgres -d postgres -Atc \
    "SELECT version(), current_setting('data_checksums')" >&2 || ok=false
  pgb_as_account "$bin/pg_amcheck" -h 127.0.0.1 -p "$port" -U postgres --all --install-missing \
    --heapallindexed --progress >&2 && pgb_say "pg_amcheck: no corruption found" || ok=false
  pgb_as_account "$bin/pg_ctl" -D "$data" -m fast -w -t 60 stop >&2 || ok=false
  $ok || { cat "$tmp/server.log" >&2; return 1; }
  pgb_say "check passed"
}

build >/dev/null
# The stand-ins run the server as the unprivileged account when root calls them: it must reach
# the build's programs, modules and data.
pgb_open_to_account "$target/bin"
$check && prove
echo "$target"
