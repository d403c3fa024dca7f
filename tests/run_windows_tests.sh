#!/usr/bin/env bash
# Runs the Windows build's tests under Wine.
# Usage: tests/run_windows_tests.sh BUILD_FOLDER [ctest arguments...]
#
# Wine's server outlives the test programs and would keep ctest's output pipe open, so
# ctest would wait for ever: the server is started (and the prefix made) before ctest,
# and stopped after it.
set -uo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_FOLDER [ctest arguments...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
shift

export WINEPREFIX=${TARVIK_WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer dialogs
unset WAYLAND_DISPLAY

# Windows need a display (the shell's tests create the main window and the tray icon): a
# private Xvfb when there is none.
# shellcheck source=private_display.sh
source "$(dirname "${BASH_SOURCE[0]}")/private_display.sh"
start_private_display

mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1 </dev/null
if ! wine cmd /c exit 0 >/dev/null 2>&1 </dev/null; then
  echo "$0: wine does not start" >&2
  wineserver -k
  stop_private_display
  exit 1
fi

ctest --test-dir "$build" --output-on-failure --timeout 900 "$@" </dev/null
status=$?

wineserver -k >/dev/null 2>&1
wineserver -w >/dev/null 2>&1
stop_private_display
exit $status
