#!/usr/bin/env bash
# End-to-end checks of the stand-ins in standins/ over Debian's PostgreSQL 15.
# Runs as root (the usual case: initdb and the server then run as the
# "postgres" account) or as an ordinary user. Everything lives in a temporary
# folder, servers included, and is removed at the end.
set -uo pipefail

repo="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../.." && pwd)"
standins="$repo/standins"
bin="$standins/pgsql/bin"
service=TarvikPosDb
rule="Tarvik POS DB"

tmp="$(mktemp -d /tmp/standins-test.XXXXXX)"
chmod 0755 "$tmp"
export TARVIK_STANDIN_DIR="$tmp/state"
export PATH="$standins:$PATH"
data="$tmp/data"
state="$TARVIK_STANDIN_DIR"
as_root=0
[[ "$(id -u)" -eq 0 ]] && as_root=1

cleanup() {
    if [[ -f "$data/postmaster.pid" ]]; then
        "$bin/pg_ctl.exe" stop -D "$data" -m immediate -w -t 20 >/dev/null 2>&1
    fi
    # Background requests of sc.exe end with the server; wait for them.
    local f pid
    for f in "$state"/services/*/pending; do
        [[ -f "$f" ]] || continue
        read -r _ pid <"$f" || true
        for _ in $(seq 1 50); do
            [[ -n "${pid:-}" && -d "/proc/$pid" ]] || break
            sleep 0.1
        done
    done
    rm -rf -- "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

passed=0
failed=0
ok() {
    passed=$((passed + 1))
    echo "ok   - $1"
}
not_ok() {
    failed=$((failed + 1))
    echo "FAIL - $1"
    shift
    local line
    for line in "$@"; do
        echo "       $line"
    done
}

# run COMMAND...: stdout in $out_file/$OUT, stderr in $ERR, exit code in $RC.
out_file="$tmp/out"
run() {
    "$@" >"$out_file" 2>"$tmp/err" </dev/null
    RC=$?
    OUT="$(cat "$out_file")"
    ERR="$(cat "$tmp/err")"
}

# expect_run NAME WANT_RC STDOUT-PATTERN STDERR-PATTERN: checks the last run;
# WANT_RC "nz" means any non-zero code; patterns are bash globs ("" = any).
expect_run() {
    local name="$1" want="$2" outpat="$3" errpat="$4" good=1
    if [[ "$want" == nz ]]; then
        ((RC != 0)) || good=0
    else
        ((RC == want)) || good=0
    fi
    # shellcheck disable=SC2053 # the patterns are globs on purpose
    [[ -z "$outpat" || "$OUT" == $outpat ]] || good=0
    # shellcheck disable=SC2053
    [[ -z "$errpat" || "$ERR" == $errpat ]] || good=0
    if ((good)); then
        ok "$name"
    else
        not_ok "$name" "exit code $RC (wanted $want)" "stdout: $OUT" "stderr: $ERR"
    fi
}

# The whole stdout of the last run equals the given bytes.
expect_exact_out() {
    local name="$1" want="$2"
    if [[ "$(od -c <"$out_file")" == "$(printf '%s' "$want" | od -c)" ]]; then
        ok "$name"
    else
        not_ok "$name" "stdout was:" "$(cat -A "$out_file")" "wanted:" "$(printf '%s' "$want" | cat -A)"
    fi
}

state_code() {
    sc.exe query "$service" 2>/dev/null | sed -n 's/^ *STATE *: *\([0-9]\).*/\1/p'
}

# wait_state CODE SECONDS: true once sc.exe query reports that state.
wait_state() {
    local deadline=$((SECONDS + $2))
    while ((SECONDS <= deadline)); do
        [[ "$(state_code)" == "$1" ]] && return 0
        sleep 0.2
    done
    return 1
}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null && return
    local p
    for p in $(shuf -i 20000-60000 -n 50); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "$p"
            return
        fi
    done
}
port="$(free_port)"

block() { # state-code state-word flags wait-hint
    printf '\nSERVICE_NAME: %s\n' "$service"
    printf '        TYPE               : 10  WIN32_OWN_PROCESS\n'
    printf '        STATE              : %s  %s\n' "$1" "$2"
    printf '                                (%s)\n' "$3"
    printf '        WIN32_EXIT_CODE    : 0  (0x0)\n'
    printf '        SERVICE_EXIT_CODE  : 0  (0x0)\n'
    printf '        CHECKPOINT         : 0x0\n'
    printf '        WAIT_HINT          : %s\n' "$4"
}
missing_text="The specified service does not exist as an installed service."

echo "# state folder $state, port $port, as root: $as_root"

# --- initdb.exe --------------------------------------------------------------
pwfile="$tmp/pw"
(umask 077 && printf 'S3cret-pw\n' >"$pwfile")
run "$bin/initdb.exe" -D "$data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C "--pwfile=$pwfile"
if ((RC == 0)) && [[ -f "$data/PG_VERSION" ]]; then
    ok "initdb.exe makes a cluster"
else
    not_ok "initdb.exe makes a cluster" "exit code $RC" "$ERR"
fi
if ((as_root)); then
    owner="$(stat -c '%U %a' "$data")"
    [[ "$owner" == "postgres 700" ]] && ok "as root the cluster belongs to postgres, mode 0700" ||
        not_ok "as root the cluster belongs to postgres, mode 0700" "got: $owner"
    pwmode="$(stat -c '%U %a' "$pwfile")"
    [[ "$pwmode" == "root 600" ]] && ok "the password file stays root's, 0600" ||
        not_ok "the password file stays root's, 0600" "got: $pwmode"
fi
run "$bin/initdb.exe" -D "$data" -U postgres -A trust -E UTF8 --locale=C
expect_run "initdb.exe refuses a folder that holds a cluster" nz "" "*exists but is not empty*"

# The server's own settings, as the install writes them: port and address.
{
    echo "port = $port"
    echo "listen_addresses = '127.0.0.1'"
    ((as_root)) || echo "unix_socket_directories = '$tmp'"
} >>"$data/postgresql.conf"

# --- registering and missing services -----------------------------------------
run sc.exe query "$service"
expect_run "sc query of a missing service fails" nz "" ""
expect_exact_out "sc query of a missing service prints the 1060 text" \
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:

$missing_text

"
for verb in start stop; do
    run sc.exe "$verb" "$service"
    expect_run "sc $verb of a missing service fails with 1060" nz \
        "\[SC\] OpenService FAILED 1060:*$missing_text*" ""
done

run "$bin/pg_ctl.exe" register -N "$service" -D "$data" -S auto
expect_run "pg_ctl register records the service" 0 "" ""
run "$bin/pg_ctl.exe" register -N "$service" -D "$data" -S auto
expect_run "pg_ctl register refuses an existing name" 1 "" \
    "pg_ctl: service \"$service\" already registered"

run sc.exe query "$service"
expect_run "sc query of a registered service succeeds" 0 "" ""
expect_exact_out "sc query prints the STOPPED block" \
    "$(block 1 STOPPED "NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN" 0x0)
"
run sc.exe stop "$service"
expect_run "sc stop of a stopped service fails with 1062" nz \
    "\[SC\] ControlService FAILED 1062:*The service has not been started.*" ""

# --- start, use, stop -----------------------------------------------------------
# Captured through a pipe: sc must return (and the pipe close) while the
# server goes on starting in the background.
start_out="$(timeout 20 cat <(sc.exe start "$service"))"
start_rc=$?
first_state="$(state_code)"
if ((start_rc == 0)) && [[ "$start_out" == *"STATE              : 2  START_PENDING"* ]]; then
    ok "sc start returns at once, START_PENDING, without holding its output open"
else
    not_ok "sc start returns at once, START_PENDING, without holding its output open" \
        "rc $start_rc" "$start_out"
fi
[[ "$first_state" == 2 ]] && ok "right after sc start the state is 2 START_PENDING" ||
    not_ok "right after sc start the state is 2 START_PENDING" "got: $first_state"
wait_state 4 20 && ok "the service becomes 4 RUNNING" ||
    not_ok "the service becomes 4 RUNNING" "state: $(state_code)" \
        "$(cat "$state"/services/*/service.log 2>/dev/null)"
run sc.exe query "$service"
expect_exact_out "sc query prints the RUNNING block" \
    "$(block 4 RUNNING "STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN" 0x0)
"
run sc.exe start "$service"
expect_run "sc start of a running service fails with 1056" nz \
    "\[SC\] StartService FAILED 1056:*An instance of the service is already running.*" ""

run env PGPASSWORD=S3cret-pw "$bin/psql.exe" -h 127.0.0.1 -p "$port" -U postgres -d postgres \
    -w -t -A -v ON_ERROR_STOP=1 -c "SELECT 40 + 2"
expect_run "psql.exe over TCP with PGPASSWORD" 0 "42" ""
run env PGPASSWORD=wrong "$bin/psql.exe" -h 127.0.0.1 -p "$port" -U postgres -d postgres \
    -w -t -A -c "SELECT 1"
expect_run "psql.exe with a wrong password fails" nz "" "*password authentication failed*"

dump="$tmp/pos.dump"
run env PGPASSWORD=S3cret-pw "$bin/pg_dump.exe" -h 127.0.0.1 -p "$port" -U postgres \
    -d postgres -w -Fc -f "$dump"
if ((RC == 0)) && [[ -s "$dump" ]]; then ok "pg_dump.exe writes a dump"; else
    not_ok "pg_dump.exe writes a dump" "rc $RC" "$ERR"
fi
run "$bin/pg_restore.exe" -l "$dump"
expect_run "pg_restore.exe reads the dump" 0 "*Archive created at*" ""
base="$tmp/base"
run env PGPASSWORD=S3cret-pw "$bin/pg_basebackup.exe" -h 127.0.0.1 -p "$port" -U postgres -w \
    -D "$base" -Fp -X stream --manifest-checksums=CRC32C
if ((RC == 0)) && [[ -s "$base/backup_manifest" && -s "$base/backup_label" ]]; then
    ok "pg_basebackup.exe writes a plain base backup with its manifest"
else
    not_ok "pg_basebackup.exe writes a plain base backup with its manifest" "rc $RC" "$ERR"
fi
run "$bin/pg_verifybackup.exe" "$base"
expect_run "pg_verifybackup.exe checks it" 0 "*backup successfully verified*" ""
segment="$(find "$base/pg_wal" -maxdepth 1 -name '0000000*' -type f | head -n 1)"
run "$bin/pg_waldump.exe" -n 1 "$segment"
expect_run "pg_waldump.exe reads a segment" 0 "*rmgr:*" ""
run "$bin/pg_receivewal.exe" --version
expect_run "pg_receivewal.exe is Debian's" 0 "pg_receivewal (PostgreSQL) 15*" ""
run "$bin/pg_ctl.exe" status -D "$data"
expect_run "pg_ctl status passes through" 0 "*server is running*" ""

run sc.exe stop "$service"
expect_run "sc stop answers STOP_PENDING" 0 "*STATE              : 3  STOP_PENDING*" ""
wait_state 1 20 && ok "the service becomes 1 STOPPED" ||
    not_ok "the service becomes 1 STOPPED" "state: $(state_code)"
run "$bin/pg_ctl.exe" status -D "$data"
expect_run "pg_ctl status reports the stopped server" 3 "*no server running*" ""

# --- the start that never finishes ----------------------------------------------
mkdir -p "$state/fail"
touch "$state/fail/sc-start-hang"
run sc.exe start "$service"
expect_run "with sc-start-hang, sc start answers START_PENDING" 0 "*2  START_PENDING*" ""
sleep 1.5
[[ "$(state_code)" == 2 && ! -e "$data/postmaster.pid" ]] &&
    ok "with sc-start-hang the state stays 2 and no server starts" ||
    not_ok "with sc-start-hang the state stays 2 and no server starts" "state: $(state_code)"
rm -f "$state/fail/sc-start-hang"
[[ "$(state_code)" == 1 ]] && ok "without the switch the hung service reads STOPPED" ||
    not_ok "without the switch the hung service reads STOPPED" "state: $(state_code)"

# --- netsh.exe -----------------------------------------------------------------
rules="$state/firewall-rules.tsv"
add_rule() {
    run netsh.exe advfirewall firewall add rule "name=$rule" dir=in action=allow protocol=TCP "localport=$1" "${@:2}"
}
add_rule 7432
expect_run "netsh add rule succeeds" 0 "" ""
expect_exact_out "netsh add prints Ok." $'Ok.\n\n'
add_rule 7433 remoteip=LocalSubnet
run netsh.exe advfirewall firewall add rule "name=$rule" dir=in action=allow protocol=TCP localport=7434 remoteip=10.20.0.0/16
[[ "$(cat "$rules")" == "$rule"$'\tin\tallow\tTCP\t7432\tAny\n'"$rule"$'\tin\tallow\tTCP\t7433\tLocalSubnet\n'"$rule"$'\tin\tallow\tTCP\t7434\t10.20.0.0/16' ]] &&
    ok "the rules file holds one line per rule, with its remote addresses" || not_ok "the rules file holds one line per rule, with its remote addresses" "$(cat -A "$rules")"
run netsh.exe advfirewall firewall show rule "name=$rule"
expect_run "netsh show lists the rules of the name" 0 "*RemoteIP:*10.20.0.0/255.255.0.0*LocalPort:*7434*Ok.*" ""
[[ "$(grep -c '^Rule Name: *'"$rule"'$' <<<"$OUT")" == 3 ]] && ok "netsh show shows each rule once" ||
    not_ok "netsh show shows each rule once" "$OUT"
run netsh.exe advfirewall firewall add rule "name=Other" dir=in action=allow protocol=TCP localport=80
run netsh.exe advfirewall firewall delete rule "name=$rule"
expect_exact_out "netsh delete removes every rule of the name" $'\nDeleted 3 rule(s).\nOk.\n\n'
[[ "$(cat "$rules")" == $'Other\tin\tallow\tTCP\t80\tAny' ]] && ok "netsh delete leaves other rules" ||
    not_ok "netsh delete leaves other rules" "$(cat -A "$rules")"
run netsh.exe advfirewall firewall delete rule "name=$rule"
expect_run "netsh delete without a match fails" 1 "*No rules match the specified criteria.*" ""
run netsh.exe advfirewall firewall show rule "name=$rule"
expect_run "netsh show without a match fails" 1 "*No rules match the specified criteria.*" ""

# The other fields a person may set come back from show (verbose adds the program), and a
# delete narrowed to one port leaves the other rules of the name, with their fields.
run netsh.exe advfirewall firewall add rule "name=$rule" dir=in action=allow protocol=TCP localport=7440 \
    remoteport=1024-65535 localip=192.168.1.20 enable=no profile=private edge=deferuser \
    'program=C:\Program Files\x\postgres.exe'
run netsh.exe advfirewall firewall add rule "name=$rule" dir=in action=allow protocol=TCP localport=7441
run netsh.exe advfirewall firewall show rule "name=$rule" verbose
expect_run "netsh show verbose gives back every field" 0 \
    "*Enabled:*No*Profiles:*Private*LocalIP:*192.168.1.20*LocalPort:*7440*RemotePort:*1024-65535*Edge traversal:*Defer to user*Program:*Program Files?x?postgres.exe*LocalPort:*7441*RemotePort:*Any*Edge traversal:*No*Program:*Any*" ""
run netsh.exe advfirewall firewall delete rule "name=$rule" dir=in protocol=TCP localport=7441
[[ "$(cat "$rules")" == *$'\t7440\tAny\tno\tprivate\t192.168.1.20\t1024-65535\tC:\\Program Files\\x\\postgres.exe\tdeferuser' ]] &&
    ok "netsh delete by port keeps the other rule whole" || not_ok "netsh delete by port keeps the other rule whole" "$(cat -A "$rules")"
run netsh.exe advfirewall firewall delete rule "name=$rule"

before="$(cat "$rules")"
bad_args=(
    "dir=sideways|action=allow|protocol=TCP|localport=7432"
    "dir=in|action=allow|protocol=TCP|localport=0"
    "dir=in|action=allow|protocol=TCP|localport=70000"
    "dir=in|action=allow|protocol=TCP|localport=12a"
    "dir=in|action=maybe|protocol=TCP|localport=7432"
    "dir=in|action=allow|localport=7432"
    "dir=in|action=allow|protocol=TCP|localport=7432|colour=red"
    "action=allow|protocol=TCP|localport=7432"
    "dir=in|action=allow|protocol=TCP|localport=7432|remoteip=10.20.0.0/33"
    "dir=in|action=allow|protocol=TCP|localport=7432|remoteip=10.256.0.1"
    "dir=in|action=allow|protocol=TCP|localport=7432|remoteip=somewhere"
    "dir=in|action=allow|protocol=TCP|localport=7432|profile=office"
    "dir=in|action=allow|protocol=TCP|localport=7432|enable=maybe"
    "dir=out|action=allow|protocol=TCP|localport=7432|edge=yes"
    "dir=in|action=allow|protocol=ANY|remoteport=80"
)
for case_args in "${bad_args[@]}"; do
    IFS='|' read -r -a extra <<<"$case_args"
    run netsh.exe advfirewall firewall add rule "name=$rule" "${extra[@]}"
    expect_run "netsh add refuses: ${case_args//|/ }" 1 "?*" ""
done
run netsh.exe advfirewall firewall delete rule
expect_run "netsh delete without a name is refused" 1 "?*" ""
[[ "$(cat "$rules")" == "$before" ]] && ok "refused netsh calls leave the rules alone" ||
    not_ok "refused netsh calls leave the rules alone" "$(cat -A "$rules")"

# --- icacls.exe ----------------------------------------------------------------
folder="$tmp/granted"
mkdir "$folder"
if ((as_root)); then grantee=nobody; else grantee="$(id -un)"; fi
run icacls.exe "$folder" /grant "$grantee:(OI)(CI)F" /Q
expect_run "icacls grant to $grantee succeeds silently" 0 "" ""
[[ -z "$OUT$ERR" ]] || not_ok "icacls /Q prints nothing" "$OUT$ERR"
acl="$(getfacl -p "$folder" 2>/dev/null)"
if [[ "$acl" == *"user:$grantee:rwx"* && "$acl" == *"default:user:$grantee:rwx"* ]]; then
    ok "the folder's access list gives $grantee rwx, inherited"
else
    not_ok "the folder's access list gives $grantee rwx, inherited" "$acl"
fi
[[ "$(cat "$state/acl-grants.tsv")" == "$folder"$'\t'"$grantee"$'\t(OI)(CI)F' ]] &&
    ok "the grant is recorded" || not_ok "the grant is recorded" "$(cat -A "$state/acl-grants.tsv")"
saved_acl="$(getfacl -cEn "$folder" 2>/dev/null)"
run icacls.exe "$folder" /save "$tmp/acl.txt" /Q
expect_run "icacls /save succeeds silently" 0 "" ""
run icacls.exe "$folder" /grant "daemon:RX" /Q
run icacls.exe "$tmp" /restore "$tmp/acl.txt" /Q
expect_run "icacls /restore succeeds silently" 0 "" ""
[[ "$(getfacl -cEn "$folder" 2>/dev/null)" == "$saved_acl" &&
    "$(cat "$state/acl-grants.tsv")" == "$folder"$'\t'"$grantee"$'\t(OI)(CI)F' ]] &&
    ok "icacls /restore puts the saved access list and its grants back" ||
    not_ok "icacls /restore puts the saved access list and its grants back" \
        "$(getfacl -cEn "$folder" 2>/dev/null; cat -A "$state/acl-grants.tsv")"
run icacls.exe "$folder" /grant "no_such_user_x9:(OI)(CI)F" /Q
expect_run "icacls refuses an unknown account" nz \
    "Successfully processed 0 files; Failed processing 1 files" \
    "no_such_user_x9: No mapping between account names and security IDs was done."
run icacls.exe "$tmp/absent" /grant "$grantee:(OI)(CI)F" /Q
expect_run "icacls refuses a missing folder" nz \
    "Successfully processed 0 files; Failed processing 1 files" \
    "$tmp/absent: The system cannot find the file specified."

# --- qc and config ---------------------------------------------------------------
qc_block() { # command start-word account
    printf '[SC] QueryServiceConfig SUCCESS\n\n'
    printf 'SERVICE_NAME: %s\n' "$service"
    printf '        TYPE               : 10  WIN32_OWN_PROCESS\n'
    printf '        START_TYPE         : %s\n' "$2"
    printf '        ERROR_CONTROL      : 1   NORMAL\n'
    printf '        BINARY_PATH_NAME   : %s\n' "$1"
    printf '        LOAD_ORDER_GROUP   : \n'
    printf '        TAG                : 0\n'
    printf '        DISPLAY_NAME       : %s\n' "$service"
    printf '        DEPENDENCIES       : \n'
    printf '        SERVICE_START_NAME : %s\n' "$3"
}
registered_bin="$(cd -- "$bin" && pwd)"
run sc.exe qc "$service"
expect_run "sc qc of a registered service succeeds" 0 "" ""
expect_exact_out "sc qc prints the command pg_ctl register wrote" \
    "$(qc_block "\"$registered_bin/pg_ctl.exe\" runservice -N \"$service\" -D \"$data\" -w" \
        "2   AUTO_START" LocalSystem)
"
run sc.exe qc Second
expect_run "sc qc of a missing service fails with 1060" 36 \
    "\[SC\] OpenService FAILED 1060:*$missing_text*" ""

# The service moved to a copy of the pgsql folder, that copy deleted, and moved back.
moved="$tmp/moved pgsql"
mkdir -p "$moved"
cp -r "$registered_bin" "$moved/bin"
moved_command="\"$moved/bin/pg_ctl.exe\" runservice -N \"$service\" -D \"$data\" -w"
run sc.exe config "$service" binPath= "$moved_command" start= demand obj= LocalSystem
expect_run "sc config changes the registration" 0 "\[SC\] ChangeServiceConfig SUCCESS" ""
run sc.exe qc "$service"
expect_exact_out "sc qc shows the new command and start type" \
    "$(qc_block "$moved_command" "3   DEMAND_START" LocalSystem)
"
run sc.exe config "$service" binPath=
expect_run "sc config without a value refuses" 1 "*USAGE*" ""
run sc.exe config "$service" colour= red
expect_run "sc config with an unknown option refuses" 1 "*USAGE*" ""
run sc.exe config Second start= auto
expect_run "sc config of a missing service fails with 1060" 36 "*FAILED 1060*" ""
run sc.exe start "$service"
if ((RC == 0)) && wait_state 4 20 && [[ "$(cat "$state"/services/*/started_with)" == "$moved/bin/pg_ctl.exe" ]]; then
    ok "the service starts from the program sc config named"
else
    not_ok "the service starts from the program sc config named" "rc $RC state $(state_code)" \
        "$(cat "$state"/services/*/service.log 2>/dev/null)"
fi
rm -rf -- "$moved"
run sc.exe stop "$service"
if ((RC == 0)) && wait_state 1 20; then
    ok "a service whose program has gone still stops"
else
    not_ok "a service whose program has gone still stops" "rc $RC state $(state_code)"
fi
run sc.exe start "$service"
expect_run "sc start of a service whose program has gone fails with 2" 2 \
    "\[SC\] StartService FAILED 2:*The system cannot find the file specified.*" ""
run sc.exe config "$service" binPath= "\"$registered_bin/pg_ctl.exe\" runservice -N \"$service\" -D \"$data\" -w" start= auto
expect_run "sc config moves the service back" 0 "\[SC\] ChangeServiceConfig SUCCESS" ""
[[ "$(state_code)" == 1 ]] && ok "the moved service is stopped" ||
    not_ok "the moved service is stopped" "state: $(state_code)"

# --- failure and qfailure ----------------------------------------------------------
run sc.exe qfailure "$service"
expect_exact_out "sc qfailure without failure actions shows none" \
    "[SC] QueryServiceConfig2 SUCCESS

SERVICE_NAME: $service
        RESET_PERIOD (in seconds)    : 0
        REBOOT_MESSAGE               : 
        COMMAND_LINE                 : 
"
run sc.exe failure "$service" reset= 86400 actions= restart/10000/restart/30000/restart/60000
expect_run "sc failure records the actions" 0 "\[SC\] ChangeServiceConfig2 SUCCESS" ""
run sc.exe qfailure "$service"
expect_exact_out "sc qfailure shows them as the service manager does" \
    "[SC] QueryServiceConfig2 SUCCESS

SERVICE_NAME: $service
        RESET_PERIOD (in seconds)    : 86400
        REBOOT_MESSAGE               : 
        COMMAND_LINE                 : 
        FAILURE_ACTIONS              : RESTART -- Delay = 10000 milliseconds.
                                       RESTART -- Delay = 30000 milliseconds.
                                       RESTART -- Delay = 60000 milliseconds.
"
for bad in "reset= 86400" "reset= x actions= restart/1" "reset= 1 actions= restart" \
    "reset= 1 actions= explode/10" "reset= 1 actions= restart/soon" "colour= red"; do
    read -r -a args <<<"$bad"
    run sc.exe failure "$service" "${args[@]}"
    expect_run "sc failure refuses: $bad" 1 "*USAGE*" ""
done
run sc.exe failure Second reset= 1 actions= restart/1
expect_run "sc failure of a missing service fails with 1060" 36 "*FAILED 1060*" ""

# A killed server is started again as the actions say; one stopped as asked stays stopped.
run sc.exe failure "$service" reset= 86400 actions= restart/1000/restart/1000
run sc.exe start "$service"
if ((RC == 0)) && wait_state 4 30; then
    IFS= read -r killed <"$data/postmaster.pid"
    kill -9 "$killed"
    if wait_state 1 10 && wait_state 4 30; then
        IFS= read -r again <"$data/postmaster.pid"
        [[ "$again" != "$killed" ]] && ok "a killed server is started again by its failure actions" ||
            not_ok "a killed server is started again by its failure actions" "same pid $again"
    else
        not_ok "a killed server is started again by its failure actions" "state $(state_code)" \
            "$(cat "$state"/services/*/service.log 2>/dev/null | tail -5)"
    fi
else
    not_ok "a killed server is started again by its failure actions" "rc $RC state $(state_code)"
fi
run sc.exe stop "$service"
if ((RC == 0)) && wait_state 1 20 && sleep 2.5 && [[ "$(state_code)" == 1 ]]; then
    ok "a server stopped as asked stays stopped"
else
    not_ok "a server stopped as asked stays stopped" "rc $RC state $(state_code)"
fi

# --- failure injection -----------------------------------------------------------
# tool switch command... : each must fail with the switch's text and change nothing.
rules_before="$(cat "$rules")"
grants_before="$(cat "$state/acl-grants.tsv")"
injections=(
    "sc-start|sc.exe start $service"
    "sc-query|sc.exe query $service"
    "sc-qc|sc.exe qc $service"
    "sc-config|sc.exe config $service start= demand"
    "sc-failure|sc.exe failure $service reset= 1 actions= restart/1"
    "pg_ctl-register|$bin/pg_ctl.exe register -N Second -D $data -S auto"
    "netsh-add|netsh.exe advfirewall firewall add rule name=X dir=in action=allow protocol=TCP localport=1"
    "netsh-delete|netsh.exe advfirewall firewall delete rule name=Other"
    "icacls-grant|icacls.exe $folder /grant root:(OI)(CI)F /Q"
    "psql-run|$bin/psql.exe --version"
    "pg_basebackup-run|$bin/pg_basebackup.exe --version"
    "pg_verifybackup-run|$bin/pg_verifybackup.exe --version"
    "pg_waldump-run|$bin/pg_waldump.exe --version"
    "pg_receivewal-run|$bin/pg_receivewal.exe --version"
)
for entry in "${injections[@]}"; do
    switch="${entry%%|*}"
    read -r -a cmd <<<"${entry#*|}"
    printf 'injected %s failure\n' "$switch" >"$state/fail/$switch"
    run "${cmd[@]}"
    rm -f "$state/fail/$switch"
    expect_run "fail/$switch makes the tool fail with its text" 1 "" "injected $switch failure"
done
[[ "$(cat "$rules")" == "$rules_before" && "$(cat "$state/acl-grants.tsv")" == "$grants_before" &&
    "$(state_code)" == 1 ]] && ok "injected failures changed nothing" ||
    not_ok "injected failures changed nothing"
run sc.exe query Second
expect_run "the injected register failure registered nothing" nz "*FAILED 1060*" ""

# A delay switch slows the tool down and then lets it do its work.
mkdir -p "$state/delay"
printf '2\n' >"$state/delay/sc-query"
started=$SECONDS
run sc.exe query "$service"
rm -f "$state/delay/sc-query"
((SECONDS - started >= 2)) && ok "delay/sc-query holds sc.exe query back" ||
    not_ok "delay/sc-query holds sc.exe query back" "took $((SECONDS - started)) s"
expect_run "after its delay the tool answers as usual" 0 "*STATE*1*STOPPED*" ""

# --- unregister ------------------------------------------------------------------
run "$bin/pg_ctl.exe" unregister -N "$service"
expect_run "pg_ctl unregister removes the service" 0 "" ""
run sc.exe query "$service"
expect_run "an unregistered service is missing again" nz "*FAILED 1060*" ""
run "$bin/pg_ctl.exe" unregister -N "$service"
expect_run "pg_ctl unregister of a missing service fails" 1 "" \
    "pg_ctl: service \"$service\" not registered"

echo "$passed passed, $failed failed"
((failed == 0))
