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

# shellcheck source=../private_display.sh
source "$here/../private_display.sh"
start_private_display

python3 "$here/e2e.py" "$app" "$build/test-helpers/pipe_relay.exe" </dev/null
status=$?
stop_private_display
exit $status
