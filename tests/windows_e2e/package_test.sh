#!/usr/bin/env bash
# The Windows package end to end: packs the automation build the way the product is packed,
# unpacks the zip into a folder whose name holds a space and a non-ASCII letter, checks its
# layout, and runs the whole end-to-end test from there under Wine.
# Usage: tests/windows_e2e/package_test.sh BUILD_FOLDER (a Windows automation build)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd) || exit 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
made=$(bash "$root/scripts/package-windows.sh" --from "$build" "$work/out" 2>"$work/package.err") || {
  cat "$work/package.err"
  exit 1
}
zip=$(sed -n 1p <<<"$made")
setup=$(sed -n 2p <<<"$made")
if [[ -f $setup ]] && grep -q "unsigned" "$work/package.err"; then
  echo "ok   $(basename "$setup") is made beside the zip, and the build says it is unsigned"
else
  echo "FAIL no setup beside the zip, or the unsigned build did not say so"
  cat "$work/package.err"
  exit 1
fi
target="$work/Kasse Süd"
mkdir -p "$target"
unzip -q "$zip" -d "$target" || exit 1
app="$target/$(basename "$zip" .zip)"

missing=0
# One pgsql folder per major, each with the server and every tool the program runs on a cluster.
tools=(initdb pg_ctl postgres psql pg_dump pg_dumpall pg_restore pg_basebackup pg_receivewal
  pg_verifybackup pg_waldump pg_upgrade pg_amcheck pg_checksums pg_controldata pg_resetwal vacuumdb)
files=(tarvik-dbserver.exe README.txt)
for pgsql in pgsql pgsql-15; do
  files+=("$pgsql/share/postgresql.conf.sample" "$pgsql/lib/basic_archive.dll"
    "$pgsql/lib/amcheck.dll" "$pgsql/bin/libpq.dll" "$pgsql/bin/zlib1.dll")
  for tool in "${tools[@]}"; do
    files+=("$pgsql/bin/$tool.exe")
  done
done
for f in "${files[@]}"; do
  if [[ ! -e $app/$f ]]; then
    echo "FAIL the package lacks $f"
    missing=1
  fi
done
((missing)) && exit 1
echo "ok   $(basename "$zip") holds the executable, the pgsql folders of 17 and 15 and README.txt"

# The product package refuses an executable with the automation pipe: the check must see it
# in this automation build.
if ! bash "$root/scripts/package-windows.sh" --check "$build/tarvik-dbserver.exe" >/dev/null 2>&1; then
  echo "ok   the product check finds the automation pipe in an automation build"
else
  echo "FAIL the product check does not see the automation pipe"
  exit 1
fi

bash "$here/run.sh" "$build" "$app"
