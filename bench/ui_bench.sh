#!/usr/bin/env bash
# The window's cost: starts the installed program with its window shown, then with --tray,
# lets each run for a minute, and reports
#   - time from start to the page's first paint (the first card painted, and the browser's
#     first-contentful-paint), from the shell's timing lines (TARVIK_SHELL_TRACE, builds
#     with TARVIK_AUTOMATION=ON only);
#   - what the machine pays while the program idles, over the minute (after 5 s to settle):
#     "idle, everything" is the CPU of the program, its web processes, every tool it starts
#     and the server's work for the program's connections, and below it the same split by
#     part. Each case runs twice, side by side: with the client count of today (one psql run
#     per status pass, TARVIK_BENCH_COUNT_PER_RUN=1, automation builds only) and with the
#     kept psql session;
#   - CPU over the minute of the program and its WebKit processes alone, and their total PSS
#     at the end of the minute (/proc/PID/smaps_rollup).
# Goals: first paint < 1 s; idle, everything <= 0.5 % of one core with the window and
# <= 0.3 % with --tray (kept session); program and web processes < 0.3 %; PSS < 150 MB.
#
# How the CPU is accounted (utime + stime from /proc/PID/stat, in clock ticks): a process's
# cutime + cstime hold the CPU of every child it has waited for, and of their waited-for
# children in turn. So the program's tree costs, at any moment, the sum over its live
# processes of utime + stime + cutime + cstime: a tool that ended inside the minute (sc.exe
# and all the processes of its stand-in script, a psql run) sits in the program's cutime,
# one still running (the kept psql session) is read directly. The server is not the
# program's child; its part is the postmaster's own CPU, its cutime (the backends of ended
# connections, which it waits for) and the live client backends (the kept session's). The
# server's background processes (checkpointer, WAL writer, autovacuum launcher...) are shown
# but not counted: they run whether or not the program does. Autovacuum workers end and are
# waited for, so they fall in the postmaster's cutime with the ended backends: what the
# postmaster and its waited-for children take over a minute with no program running (measured
# first) is taken off the server's part, and shown.
# For reference it measures the same way a bare WebKitGTK window (bench/bare_webview.c,
# built here with cc) with the program's drawing and cache choices: the least any window on
# this web view costs on the machine at hand. The PSS lines also say how much of it is the
# software GL stack (Mesa's driver and the LLVM it links), which WebKit's web process loads
# even when it draws without GL. The program keeps it out of its own process (a start that
# shows the window); the bare window, as WebKit is by default, loads it in both.
# The bare window is measured first, and the program's PSS goal is relative to it: no more
# than 1.10 times the bare window's of the same run (its first paint and CPU are shown for
# comparison). The run also says what it measured on: the machine's load, the processes
# counted, the services up on the session bus after each run (the accessibility bus, the
# desktop portal and the like, which D-Bus starts on demand) and which per-user caches that
# toolkits build on first use existed before.
# Before the runs measured, the program starts once in the tray, so it finds the cluster as
# an install leaves it (pg_hba.conf in line with the settings). While a start is timed the
# bench polls nothing; it reads the program's timing lines afterwards.
# Usage: bench/ui_bench.sh BUILD_DIR   (runs under its own Xvfb and D-Bus session)
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
if [ -z "${TARVIK_BENCH_INNER:-}" ]; then
  export TARVIK_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$0" "$build" \
    2> >(grep -v -e '^dbus-daemon' -e '^$' >&2)
fi

program=$build/tarvik-dbserver
work=$(mktemp -d /tmp/tarvik-bench-XXXXXX)
chmod 755 "$work"
mkdir -m 700 "$work/run"
export PATH=$build/standins:$PATH
export TARVIK_STANDIN_DIR=$work/standin-state
export ProgramData=$work/pd
export XDG_RUNTIME_DIR=$work/run
export XDG_CONFIG_HOME=$work/config
export TARVIK_SHELL_TRACE=1
data=$work/shop/pos-db
pid=

clean_up() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  sc.exe stop TarvikPosDb >/dev/null 2>&1 || true
  [ -f "$data/postmaster.pid" ] &&
    "$build/pgsql/bin/pg_ctl.exe" -D "$data" -m immediate -w stop >/dev/null 2>&1
  rm -rf "$work"
}
trap clean_up EXIT

# --- an installed, running server (the state the program finds after an install) ---------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/shop/backups" "$ProgramData/Tarvik"
# Password sign-in (SCRAM) as the install sets it up, and the tills' role and database, so
# every client count costs what it costs in a shop.
printf 'bench\n' >"$work/pwfile"
"$build/pgsql/bin/initdb.exe" -D "$data" -U postgres -A scram-sha-256 --pwfile="$work/pwfile" \
  -E UTF8 >/dev/null
rm -f "$work/pwfile"
printf "port = %s\nlisten_addresses = '127.0.0.1'\n" "$port" >>"$data/postgresql.conf"
"$build/pgsql/bin/pg_ctl.exe" register -N TarvikPosDb -D "$data" -S auto >/dev/null
sc.exe start TarvikPosDb >/dev/null
for _ in $(seq 60); do
  sc.exe query TarvikPosDb | grep -q RUNNING && break
  sleep 0.5
done
PGPASSWORD=bench "$build/pgsql/bin/psql.exe" -h 127.0.0.1 -p "$port" -U postgres -d postgres \
  -w -q -v ON_ERROR_STOP=1 -c "CREATE ROLE tarvik_pos LOGIN PASSWORD 'HARBOR_TIL_DUSK_7319'" \
  -c "CREATE DATABASE pos OWNER tarvik_pos" >/dev/null
# Today's dump already exists, so the nightly backup stays out of the measurement.
touch "$work/shop/backups/pos-$(date -u +%Y%m%dT%H%M%SZ).dump"
cat >"$ProgramData/Tarvik/dbserver.json" <<JSON
{
  "port": $port,
  "data_dir": "$data",
  "superuser_password": "bench",
  "backup_dir": "$work/far",
  "backup_hour": 3,
  "keep": 14,
  "pos_password": "HARBOR_TIL_DUSK_7319"
}
JSON
chmod 600 "$ProgramData/Tarvik/dbserver.json"

# One start in the tray first, as after an install: the program brings pg_hba.conf in line
# with its settings (and has the server read it again) the first time it finds the cluster,
# which the install has already done in a shop, so it is kept out of the starts measured.
"$program" --tray 2>/dev/null &
pid=$!
for _ in $(seq 200); do
  grep -q "pg_hba.conf now admits" "$ProgramData/Tarvik/logs/dbserver.log" 2>/dev/null && break
  sleep 0.1
done
sleep 1
kill -TERM "$pid"
wait "$pid" 2>/dev/null
pid=
: >"$ProgramData/Tarvik/logs/dbserver.log"

ticks=$(getconf CLK_TCK)

# The program and the WebKit processes below it.
processes() {
  local root=$1
  echo "$root"
  local p
  for p in $(pgrep -P "$root"); do
    case $(cat "/proc/$p/comm" 2>/dev/null) in
      WebKit*) processes "$p" ;;
    esac
  done
}

cpu_ticks() { # sum of utime + stime
  local total=0 p fields
  for p in $(processes "$1"); do
    fields=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null) || continue
    set -- $fields
    total=$((total + ${12} + ${13}))
  done
  echo $total
}

pss_kb() {
  local total=0 p kb
  for p in $(processes "$1"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null) || continue
    total=$((total + ${kb:-0}))
  done
  echo $total
}

pss_by_process() { # root pid -> "name MB (GL stack MB), ..." from /proc/PID/smaps
  python3 - $(processes "$1") <<'PY'
import sys
parts = []
for pid in sys.argv[1:]:
    try:
        name = open(f"/proc/{pid}/comm").read().strip()
        total = gl = 0
        mapping = ""
        for line in open(f"/proc/{pid}/smaps"):
            fields = line.split()
            if "-" in fields[0] and ":" not in fields[0]:
                mapping = fields[5] if len(fields) > 5 else ""
            elif fields[0] == "Pss:":
                kb = int(fields[1])
                total += kb
                if "/libLLVM" in mapping or "/dri/" in mapping:
                    gl += kb
        parts.append(f"{name} {total / 1024:.1f} MB (GL stack {gl / 1024:.1f})")
    except OSError:
        pass
print(", ".join(parts))
PY
}

trace_value() { # file, prefix -> rest of the first matching line
  sed -n "s/^tarvik-trace [0-9]* $2 //p" "$1" | head -n 1
}

# Clock ticks by part: the program's tree (see the accounting above) and the server.
cpu_parts() { # program pid -> JSON
  python3 - "$1" "$data/postmaster.pid" <<'PY'
import json, os, re, sys
root = int(sys.argv[1])
def stat(pid):
    try:
        text = open(f"/proc/{pid}/stat").read()
    except OSError:
        return None
    f = text[text.rindex(")") + 2:].split()
    return {"ppid": int(f[1]), "own": int(f[11]) + int(f[12]),
            "reaped": int(f[13]) + int(f[14]),
            "comm": text[text.index("(") + 1:text.rindex(")")]}
procs = {}
for name in os.listdir("/proc"):
    if name.isdigit():
        s = stat(int(name))
        if s:
            procs[int(name)] = s
children = {}
for pid, s in procs.items():
    children.setdefault(s["ppid"], []).append(pid)
def tree(pid):
    out = [pid]
    for c in children.get(pid, []):
        out += tree(c)
    return out
parts = {"program": 0, "web": 0, "tools": 0, "server": 0, "server_background": 0}
if root in procs:
    parts["program"] = procs[root]["own"]
    parts["tools"] = procs[root]["reaped"]
    for child in children.get(root, []):
        kind = "web" if procs[child]["comm"].startswith("WebKit") else "tools"
        for p in tree(child):
            parts[kind] += procs[p]["own"] + procs[p]["reaped"]
try:
    postmaster = int(open(sys.argv[2]).readline())
except (OSError, ValueError):
    postmaster = None
if postmaster in procs:
    parts["server"] = procs[postmaster]["own"] + procs[postmaster]["reaped"]
    for p in children.get(postmaster, []):
        try:
            cmd = open(f"/proc/{p}/cmdline").read().replace("\0", " ")
        except OSError:
            continue
        client = re.match(r"postgres: \S+ \S+ (\d+\.\d+\.\d+\.\d+|\[local\])", cmd)
        t = procs[p]["own"] + procs[p]["reaped"]
        parts["server" if client else "server_background"] += t
print(json.dumps(parts))
PY
}

# The well-known names on the session bus and the process behind each.
session_services() {
  /usr/bin/python3 - <<'PY'
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def call(method, args=None):
    return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         method, args, None, Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
out = []
for name in sorted(call("ListNames")):
    if name.startswith(":") or name == "org.freedesktop.DBus":
        continue
    try:
        pid = call("GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)))
        comm = open(f"/proc/{pid}/comm").read().strip()
    except Exception:
        comm = "?"
    out.append(f"{name} ({comm})")
print(", ".join(out) if out else "none")
PY
}

# Per-user caches that toolkits build on first use; a fresh machine has none of them.
caches() {
  local dir=${XDG_CACHE_HOME:-$HOME/.cache} name out=""
  for name in fontconfig mesa_shader_cache gstreamer-1.0 webkitgtk; do
    if [ -e "$dir/$name" ]; then out+="$name present, "; else out+="$name absent, "; fi
  done
  echo "${out%, } (in $dir)"
}

failed=0
bare_pss=0
measure() { # label, way (today|session), args...
  local label=$1 way=$2
  shift 2
  local log=$work/$label-$way.log
  local start
  start=$(date +%s%3N)
  if [ "$way" = today ]; then
    TARVIK_BENCH_COUNT_PER_RUN=1 "$program" "$@" 2>"$log" &
  else
    "$program" "$@" 2>"$log" &
  fi
  pid=$!
  # Nothing is polled while the program starts: a loop of grep, sed and sleep every 100 ms
  # is a few processes started each time, and on two cores that CPU comes out of the
  # start being timed (about 150 ms of first paint here). The trace holds the times; they
  # are read once the start is over, as the bare window's are.
  sleep 5
  local paint=""
  for _ in $(seq 50); do
    grep -q "setup-done" "$log" && break
    sleep 0.1
  done
  if [ "$label" = window ]; then
    for _ in $(seq 50); do
      paint=$(trace_value "$log" first-paint)
      [ -n "$paint" ] && break
      sleep 0.1
    done
  fi
  local c0 c1 pss p0 p1
  c0=$(cpu_ticks "$pid")
  p0=$(cpu_parts "$pid")
  sleep 60
  c1=$(cpu_ticks "$pid")
  p1=$(cpu_parts "$pid")
  pss=$(pss_kb "$pid")
  local by_process
  by_process=$(pss_by_process "$pid")
  local names
  names=$(for p in $(processes "$pid"); do cat "/proc/$p/comm"; done | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')
  local services
  services=$(session_services)
  kill -TERM "$pid"
  wait "$pid" || true
  pid=

  local way_text="the kept psql session"
  [ "$way" = today ] && way_text="a psql run per status pass, as today"
  echo "== $label ($*; client count: $way_text)"
  python3 - "$p0" "$p1" "$ticks" "$label" "$way" "$server_idle" <<'PY'
import json, sys
p0, p1 = json.loads(sys.argv[1]), json.loads(sys.argv[2])
ticks = int(sys.argv[3])
label, way = sys.argv[4], sys.argv[5]
share = {k: (p1[k] - p0[k]) / ticks / 60 * 100 for k in p0}
share["server"] = max(0.0, share["server"] - float(sys.argv[6]))
total = share["program"] + share["web"] + share["tools"] + share["server"]
goal = 0.5 if label == "window" else 0.3
verdict = "" if way == "today" else f"  [goal <= {goal} %: {'ok' if total <= goal else 'MISSED'}]"
print(f"   idle, everything: {total:.3f} % of one core{verdict}")
print(f"      program {share['program']:.3f} %, web processes {share['web']:.3f} %, "
      f"tools it starts (sc.exe, psql) {share['tools']:.3f} %, "
      f"server for its connections {share['server']:.3f} % (beyond the {float(sys.argv[6]):.3f} % "
      f"it takes with no program)")
print(f"      (not counted: the server's background processes {share['server_background']:.3f} %)")
sys.exit(0 if way == "today" or total <= goal else 1)
PY
  [ $? -eq 0 ] || failed=1
  local count_failures
  count_failures=$(grep -c "client count failed" "$ProgramData/Tarvik/logs/dbserver.log" 2>/dev/null)
  if [ "${count_failures:-0}" -gt 0 ]; then
    echo "   NOTE: the log holds $count_failures failed client counts; the figures above are not a shop's"
    failed=1
  fi
  : >"$ProgramData/Tarvik/logs/dbserver.log" 2>/dev/null
  echo "   processes: $names"
  echo "   session services: $services"
  if [ "$label" = window ]; then
    if [ -n "$paint" ]; then
      python3 - "$start" "$paint" <<'PY'
import json, sys
start = int(sys.argv[1]); p = json.loads(sys.argv[2])
card = p["card"] - start
fcp = "n/a" if p.get("fcp") is None else f"{p['fcp'] - start:.0f} ms"
print(f"   first paint: {card:.0f} ms to the first card painted (first-contentful-paint {fcp})"
      f"  [goal < 1000 ms: {'ok' if card < 1000 else 'MISSED'}]")
sys.exit(0 if card < 1000 else 1)
PY
      [ $? -eq 0 ] || failed=1
    else
      echo "   first paint: not reported (needs a build with TARVIK_AUTOMATION=ON)"
    fi
  fi
  python3 - "$c0" "$c1" "$ticks" "$pss" "$bare_pss" <<'PY'
import sys
c0, c1, ticks, pss, bare = map(int, sys.argv[1:])
cpu = (c1 - c0) / ticks
share = cpu / 60 * 100
mb = pss / 1024
print(f"   program and web processes alone, CPU over 60 s: {cpu:.2f} s = {share:.3f} % of one core  [goal < 0.3 %: {'ok' if share < 0.3 else 'MISSED'}]")
if bare > 0:
    ratio = pss / bare
    ok = ratio <= 1.10
    print(f"   PSS: {mb:.1f} MB = {ratio:.3f} x the bare window's {bare / 1024:.1f} MB"
          f"  [goal <= 1.10 x: {'ok' if ok else 'MISSED'}]")
else:
    ok = mb < 150
    print(f"   PSS: {mb:.1f} MB  [goal < 150 MB: {'ok' if ok else 'MISSED'}]")
sys.exit(0 if share < 0.3 and ok else 1)
PY
  [ $? -eq 0 ] || failed=1
  echo "   PSS by process: $by_process"
}

# The bare web view, measured the same way: first paint, CPU from 5 s to 65 s, PSS at 65 s.
reference() {
  local bare=$work/bare-webview
  # shellcheck disable=SC2046
  if ! cc -O2 -o "$bare" "$(dirname "$0")/bare_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0); then
    echo "== reference: bench/bare_webview.c did not build"
    return
  fi
  local start c0 c1
  start=$(date +%s%3N)
  "$bare" >"$work/bare.out" 2>/dev/null &
  pid=$!
  sleep 5
  c0=$(cpu_ticks "$pid")
  sleep 60
  c1=$(cpu_ticks "$pid")
  local pss by_process services
  pss=$(pss_kb "$pid")
  bare_pss=$pss
  by_process=$(pss_by_process "$pid")
  services=$(session_services)
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  echo "== reference: a bare WebKitGTK window (bench/bare_webview.c)"
  echo "   session services: $services"
  local paint
  paint=$(sed -n 's/^first-paint //p' "$work/bare.out" | head -n 1)
  python3 - "$start" "${paint:-null}" "$c0" "$c1" "$ticks" "$pss" <<'PY'
import json, sys
start, paint = int(sys.argv[1]), json.loads(sys.argv[2])
c0, c1, ticks, pss = map(int, sys.argv[3:])
if paint:
    fcp = "n/a" if paint.get("fcp") is None else f"{paint['fcp'] - start:.0f} ms"
    print(f"   first paint: {paint['card'] - start:.0f} ms (first-contentful-paint {fcp})")
cpu = (c1 - c0) / ticks
print(f"   CPU over 60 s: {cpu:.2f} s = {cpu / 60 * 100:.3f} % of one core")
print(f"   PSS: {pss / 1024:.1f} MB")
PY
  echo "   PSS by process: $by_process"
}

set +e
echo "load before: $(uptime)"
echo "caches before the run: $(caches)"
echo "session services before the run: $(session_services)"
reference
# The server alone: its postmaster and the children it waits for (autovacuum workers).
s0=$(cpu_parts 0)
sleep 60
s1=$(cpu_parts 0)
server_idle=$(python3 -c 'import json, sys; a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2]); print((b["server"] - a["server"]) / int(sys.argv[3]) / 60 * 100)' "$s0" "$s1" "$ticks")
echo "== the server alone for a minute: $(printf '%.3f' "$server_idle") % of one core (postmaster and the processes it waited for)"
measure window today
measure window session
measure tray today --tray
measure tray session --tray
echo "load after: $(uptime)"
exit $failed
