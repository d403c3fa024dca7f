#!/usr/bin/env bash
# Proves a pgsql folder made by scripts/windows-postgres.sh under Wine, in a fresh Wine prefix
# that is removed afterwards:
#
#   scripts/windows-postgres-check.sh PGSQL_FOLDER VERSION
#
# 1. every program's -V says VERSION;
# 2. initdb.exe (scram-sha-256, data checksums), pg_ctl.exe start with basic_archive as the
#    archive library, psql.exe a query, CREATE EXTENSION amcheck, pg_amcheck.exe, a WAL segment
#    archived into the archive folder, pg_ctl.exe stop;
# 3. the same cluster as a Wine service: pg_ctl.exe register, Wine's own sc start, sc query until
#    RUNNING, psql.exe a query, sc stop, and what sc query then says, pg_ctl.exe unregister.
# Each step's command and output go to standard output; the first failure stops the check.
set -euo pipefail
folder=$(realpath "$1")
version=$2
pgb_name="windows-postgres-check $version"
# shellcheck source=scripts/postgres-build-common.sh
source "$(dirname "$0")/postgres-build-common.sh"

pgb_ensure_packages wine wine64 python3

work=$(mktemp -d /tmp/tarvik-pgwin-check.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
service=tarvik-pgcheck-$$
cleanup() {
  # The service must not outlive the check: stop it, then end this prefix's Wine server.
  wine sc stop "$service" >/dev/null 2>&1 || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "--- $*"; }
# wine_run LOG PROGRAM ARGS...: runs a Windows program with its output in LOG (never a pipe: a
# pipe can stay open after the program ends, held by the Wine server), then shows LOG.
wine_run() {
  local log=$1 rc=0
  shift
  echo "\$ wine $*"
  wine "$@" >"$log" 2>&1 </dev/null || rc=$?
  tr -d '\r' <"$log"
  return "$rc"
}
winpath() { winepath -w "$1" 2>/dev/null; }
wait_state() { # STATE SECONDS: polls sc query until it shows STATE
  local i
  for ((i = 0; i < $2; i++)); do
    wine sc query "$service" >"$work/sc.txt" 2>&1 </dev/null || true
    grep -q "STATE.*$1" "$work/sc.txt" && return 0
    sleep 1
  done
  return 1
}

started=$(date +%s)
step "a fresh Wine prefix"
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1 </dev/null
wine cmd /c exit 0 >/dev/null 2>&1 </dev/null

bin=$(winpath "$folder/bin")
port=$(pgb_free_port)
data='C:\pgdata'
archive_unix=$WINEPREFIX/drive_c/archive
mkdir -p "$archive_unix"
printf 'check-secret\n' >"$work/pw.txt"
export PGPASSWORD=check-secret

step "every program's -V says $version"
for tool in initdb pg_ctl postgres psql pg_dump pg_dumpall pg_restore pg_basebackup \
  pg_receivewal pg_verifybackup pg_waldump pg_upgrade pg_amcheck pg_checksums pg_controldata \
  pg_resetwal vacuumdb; do
  wine "$bin\\$tool.exe" -V >"$work/v.txt" 2>&1 </dev/null || true
  v=$(tr -d '\r' <"$work/v.txt")
  [[ $v == *" $version" ]] || { echo "$tool.exe -V: $v"; exit 1; }
done
echo "all 17 say $version"

step "initdb"
wine_run "$work/initdb.log" "$bin\\initdb.exe" -D "$data" -U postgres -A scram-sha-256 \
  "--pwfile=$(winpath "$work/pw.txt")" -E UTF8 --locale=C --data-checksums | tail -n 3
cat >>"$WINEPREFIX/drive_c/pgdata/postgresql.conf" <<EOF
port = $port
listen_addresses = '127.0.0.1'
archive_mode = on
archive_library = 'basic_archive'
basic_archive.archive_directory = 'C:/archive'
EOF

psql() { # LOG SQL
  wine_run "$1" "$bin\\psql.exe" -X -h 127.0.0.1 -p "$port" -U postgres -d postgres -Atc "$2"
}

step "pg_ctl start"
wine_run "$work/start.log" "$bin\\pg_ctl.exe" -D "$data" -l 'C:\server.log' -w -t 120 start ||
  { tr -d '\r' <"$WINEPREFIX/drive_c/server.log"; exit 1; }
step "psql: a query"
psql "$work/q1.log" "SELECT version(), current_setting('data_checksums'), current_setting('archive_library')"
step "CREATE EXTENSION amcheck, pg_amcheck"
psql "$work/q2.log" "CREATE EXTENSION amcheck; CREATE TABLE t AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 50000) g; CREATE INDEX ON t (id);"
wine_run "$work/amcheck.log" "$bin\\pg_amcheck.exe" -h 127.0.0.1 -p "$port" -U postgres --all \
  --heapallindexed --progress
step "basic_archive: a switched WAL segment reaches the archive folder"
psql "$work/q3.log" "SELECT pg_walfile_name(pg_current_wal_lsn()), pg_switch_wal()"
segment=$(tr -d '\r' <"$work/q3.log" | cut -d'|' -f1)
for ((i = 0; i < 60; i++)); do
  [[ -f $archive_unix/$segment ]] && break
  sleep 1
done
psql "$work/q4.log" "SELECT archived_count, last_archived_wal, failed_count FROM pg_stat_archiver"
[[ -f $archive_unix/$segment ]] || { echo "segment $segment not archived"; exit 1; }
ls -l "$archive_unix"
step "pg_ctl stop"
wine_run "$work/stop.log" "$bin\\pg_ctl.exe" -D "$data" -m fast -w -t 60 stop

step "as a Wine service"
wine_run "$work/register.log" "$bin\\pg_ctl.exe" register -N "$service" -D "$data" -S demand
wine_run "$work/scstart.log" sc start "$service"
if ! wait_state RUNNING 120; then
  tr -d '\r' <"$work/sc.txt"
  tr -d '\r' <"$WINEPREFIX/drive_c/pgdata/log/"* 2>/dev/null | tail -n 20 || true
  exit 1
fi
wine_run "$work/scquery.log" sc query "$service"
psql "$work/q5.log" "SELECT 'served by the service', pg_postmaster_start_time() IS NOT NULL"
wine_run "$work/scstop.log" sc stop "$service" || true
stopped=false
wait_state STOPPED 60 && stopped=true
tr -d '\r' <"$work/sc.txt"
if $stopped; then
  echo "the service stopped"
  # Stopped means stopped: ten seconds later the service is still STOPPED and nothing listens
  # on the port.
  sleep 10
  wine_run "$work/scquery2.log" sc query "$service" || true
  grep -q 'STATE.*STOPPED' "$work/scquery2.log" || { echo "the service came back"; stopped=false; }
  if psql "$work/q6.log" "SELECT 1" >/dev/null 2>&1; then
    echo "a server still answers on port $port"
    stopped=false
  else
    echo "nothing answers on port $port"
  fi
else
  echo "the service did not reach STOPPED within 60 s after sc stop"
fi
wine_run "$work/unregister.log" "$bin\\pg_ctl.exe" unregister -N "$service" || true
echo "check of $folder finished in $(pgb_elapsed "$started")"
$stopped
