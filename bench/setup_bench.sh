#!/usr/bin/env bash
# The setup against copying by hand, under Wine: the silent setup (setup.exe /S) into a fresh
# prefix, against xcopy of the same files (the zip's folder, unpacked beforehand) into
# Program Files of another fresh prefix. Each prefix is booted before its clock starts.
# Prints both times (median of the rounds), the ratio setup / by hand, and the sizes of the
# setup and the zip.
#   bench/setup_bench.sh [BUILD_FOLDER [ROUNDS]]   (default: the product package, 3 rounds)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ -n ${1:-} ]]; then
  mapfile -t made < <(bash "$root/scripts/package-windows.sh" --from "$1" "$work/out" 2>/dev/null)
else
  mapfile -t made < <(bash "$root/scripts/package-windows.sh" "$work/out" 2>/dev/null)
fi
zip=${made[0]}
setup=${made[1]}
unzip -q "$zip" -d "$work/unpacked"
folder=$(ls -d "$work/unpacked"/*/)

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
fresh_prefix() {
  export WINEPREFIX=$work/prefix-$1
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1 </dev/null
  wine cmd /c exit 0 >/dev/null 2>&1 </dev/null
}
seconds() { # command...: the wall time of the command, in seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 </dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

setup_times=() copy_times=()
for ((i = 1; i <= rounds; i++)); do
  fresh_prefix "setup-$i"
  setup_times+=("$(seconds wine "$setup" /S)")
  [[ -f $WINEPREFIX/drive_c/Program\ Files/Tarvik\ DB\ Server/tarvik-dbserver.exe ]] ||
    { echo "the setup installed nothing" >&2; exit 1; }
  wineserver -k; wineserver -w
  fresh_prefix "copy-$i"
  source_folder="Z:$(sed 's|/|\\|g' <<<"${folder%/}")"
  copy_times+=("$(seconds wine cmd /c xcopy /E /I /Q /Y "$source_folder" "C:\\Program Files\\Tarvik DB Server")")
  [[ -f $WINEPREFIX/drive_c/Program\ Files/Tarvik\ DB\ Server/tarvik-dbserver.exe ]] ||
    { echo "xcopy copied nothing" >&2; exit 1; }
  wineserver -k; wineserver -w
  rm -rf "$work/prefix-setup-$i" "$work/prefix-copy-$i"
done
s=$(printf '%s\n' "${setup_times[@]}" | median)
c=$(printf '%s\n' "${copy_times[@]}" | median)
printf 'silent setup: %.1f s   copy by hand (xcopy): %.1f s   ratio setup / by hand: %.2f   (median of %d)\n' \
  "$s" "$c" "$(echo "$s / $c" | bc -l)" "$rounds"
zs=$(stat -c %s "$zip")
ss=$(stat -c %s "$setup")
printf 'setup: %.1f MB   zip: %.1f MB   setup / zip: %.2f\n' "$(echo "$ss / 1048576" | bc -l)" \
  "$(echo "$zs / 1048576" | bc -l)" "$(echo "$ss / $zs" | bc -l)"
