#!/usr/bin/env bash
# End-to-end tests of the program under Xvfb with a private D-Bus session, driven through
# WebKitWebDriver. Usage: tests/e2e/run.sh BUILD_DIR (a build with TARVIK_AUTOMATION=ON).
# Screenshots and logs go to $TARVIK_ARTIFACTS (default BUILD_DIR/artifacts/e2e).
# The last line is "N passed, M failed"; the exit status is non-zero on any failure.
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd)
export TARVIK_ARTIFACTS=${TARVIK_ARTIFACTS:-$build/artifacts/e2e}
mkdir -p "$TARVIK_ARTIFACTS"

missing=()
for tool in node xvfb-run dbus-run-session WebKitWebDriver xdotool python3 convert; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
# The tray host is written against Debian's own Python and its GObject bindings.
/usr/bin/python3 -c 'import gi' 2>/dev/null || missing+=("python3-gi")
if [ ! -x "$build/tarvik-dbserver" ]; then
  missing+=("$build/tarvik-dbserver")
fi
if ((${#missing[@]})); then
  echo "missing: ${missing[*]} (apt-get install xvfb xauth dbus-x11 webkit2gtk-driver xdotool imagemagick nodejs python3-gi)" >&2
  echo "0 passed, 1 failed"
  exit 1
fi

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
export TARVIK_E2E_SUMMARY=$summary
# The bus daemon and the desktop services it starts talk on stderr; keep that out of the way.
xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session -- node "$here/e2e.mjs" "$build" 2>"$TARVIK_ARTIFACTS/session-stderr.log"
status=$?
if [ -s "$summary" ]; then
  line=$(cat "$summary")
else
  line="0 passed, 1 failed"
  echo "the tests did not finish (exit status $status); see $TARVIK_ARTIFACTS/session-stderr.log"
  status=1
fi
echo "$line"
exit $status
