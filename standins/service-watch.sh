#!/usr/bin/env bash
# Started by sc.exe start beside the server it starts: plays the service manager's part when
# that server ends without being asked. A server that was killed or crashed leaves its
# postmaster.pid behind; one stopped by sc.exe stop, pg_ctl stop or a shutdown removes it.
# For an unclean end the actions `sc failure` recorded are taken in turn (restart after the
# delay, counted afresh once the reset period has gone by without a failure); without
# recorded actions, or once they are used up, the service stays stopped, as on Windows.
#
# Usage: service-watch.sh SERVICE_FOLDER PROGRAM DATA_DIR [OPTIONS]
set -uo pipefail

svc="$1" program="$2" data_dir="$3" options="${4:-}"
me="$$"
printf '%s\n' "$me" >"$svc/watcher"

mine() { [[ -d "$svc" && "$(cat -- "$svc/watcher" 2>/dev/null)" == "$me" ]]; }

# The server's process id from its lock file, once the start has written it.
server_pid() {
    local first=""
    IFS= read -r first <"$data_dir/postmaster.pid" 2>/dev/null || return 1
    [[ "$first" =~ ^[0-9]+$ ]] || return 1
    PID="$first"
}

failures=0 first_failure=0
while mine; do
    # Wait for the start to have written its lock file (a minute at most).
    for ((i = 0; i < 120; i++)); do
        server_pid && kill -0 "$PID" 2>/dev/null && break
        sleep 0.5
        mine || exit 0
    done
    server_pid && kill -0 "$PID" 2>/dev/null || exit 0
    while kill -0 "$PID" 2>/dev/null; do
        sleep 0.5
        mine || exit 0
    done
    # A clean stop removes the lock file; a stop sc.exe was asked for marks the service.
    sleep 0.5
    [[ -f "$data_dir/postmaster.pid" && -f "$data_dir/PG_VERSION" ]] || exit 0
    [[ "$(cat -- "$svc/pending" 2>/dev/null)" == stop* ]] && exit 0
    [[ -f "$svc/failure" ]] || exit 0
    IFS=$'\t' read -r reset actions <"$svc/failure" || exit 0
    now="$(date +%s)"
    if ((failures == 0 || now - first_failure > reset)); then
        failures=0
        first_failure="$now"
    fi
    IFS=/ read -r -a parts <<<"$actions"
    n=$((failures * 2))
    ((n < ${#parts[@]})) || n=$((${#parts[@]} - 2))
    failures=$((failures + 1))
    [[ "${parts[n]}" == restart ]] || exit 0
    printf 'the server ended without being asked; restart %d in %s ms\n' "$failures" \
        "${parts[n + 1]}" >>"$svc/service.log"
    sleep "$(printf '%d.%03d' $((parts[n + 1] / 1000)) $((parts[n + 1] % 1000)))"
    mine || exit 0
    [[ -f "$svc/pending" ]] && exit 0 # someone started or stopped it meanwhile
    cmd=("$program" start -D "$data_dir" -w -t 60)
    [[ -n "$options" ]] && cmd+=(-o "$options")
    "${cmd[@]}" >>"$svc/service.log" 2>&1 </dev/null
done
