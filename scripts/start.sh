#!/usr/bin/env bash
# Builds the program when needed (CMake preset "linux") and starts it, with the stand-ins for
# the Windows tools on the search path. Arguments are passed on (e.g. --tray).
# Without a display (no DISPLAY or WAYLAND_DISPLAY) it runs under Xvfb with its own D-Bus
# session and prints how to look at the screen.
# ProgramData, when unset, becomes /var/lib for root (files in /var/lib/Tarvik) and
# ${XDG_DATA_HOME:-~/.local/share} for anyone else.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
build=$root/build/linux

bash scripts/install-deps.sh --run
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset linux >/dev/null
fi
cmake --build --preset linux -j"${TARVIK_JOBS:-2}" --target tarvik-dbserver

export PATH=$build/standins:$PATH
if [ -z "${ProgramData:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export ProgramData=/var/lib
  else
    export ProgramData=${XDG_DATA_HOME:-$HOME/.local/share}
  fi
fi
mkdir -p "$ProgramData"
echo "Tarvik DB Server keeps its files in $ProgramData/Tarvik (log: $ProgramData/Tarvik/logs/dbserver.log)"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/tarvik-dbserver" "$@"
fi

shot=${TMPDIR:-/tmp}/tarvik-screen.png
# shellcheck disable=SC2016 # expanded by the inner shell, inside Xvfb
inner='echo "No display here: the program runs on the virtual display $DISPLAY (Xvfb). To look at it:"
echo "  DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY import -window root '"$shot"'"
echo "Stop it with Ctrl+C."
exec dbus-run-session -- "$@"'
exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -c "$inner" bash "$build/tarvik-dbserver" "$@"
