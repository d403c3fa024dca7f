#!/usr/bin/env bash
# The Windows executable end to end under Wine with the real PostgreSQL for Windows.
# Usage: tests/windows_e2e/run.sh BUILD_FOLDER [APP_FOLDER]
#   BUILD_FOLDER: a Windows automation build (it has test-helpers/pipe_relay.exe);
#   APP_FOLDER:   where tarvik-dbserver.exe and its pgsql folder are (default: BUILD_FOLDER).
# Makes its own Wine prefix; starts a private Xvfb when there is no display.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd) || exit 2
app=${2:-$build}

xvfb_pid=
if [[ -z ${DISPLAY:-} ]] && command -v Xvfb >/dev/null; then
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s $display_file ]] && break
    sleep 0.1
  done
  export DISPLAY=:$(head -n1 "$display_file")
  rm -f "$display_file"
fi

python3 "$here/e2e.py" "$app" "$build/test-helpers/pipe_relay.exe" </dev/null
status=$?
if [[ -n $xvfb_pid ]]; then
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
fi
exit $status
