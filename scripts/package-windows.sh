#!/usr/bin/env bash
# Makes the Windows package: tarvik-dbserver-<version>-win64-setup.exe, the setup a shop
# double-clicks (packaging/windows/setup.nsi, made with NSIS's makensis), and beside it
# tarvik-dbserver-<version>-win64.zip with the same files (the executable, the pgsql folders —
# pgsql for PostgreSQL 17, pgsql-15 for 15 — and a README.txt for the shop) in one folder of
# the same name, for those who want a folder.
#
#   scripts/package-windows.sh [OUT_FOLDER]           the product build (preset windows-release)
#   scripts/package-windows.sh --from BUILD OUT       an existing build folder as it is (the
#                                                     end-to-end test packs its automation build)
#   scripts/package-windows.sh --check EXE            exits with 1 when EXE holds the automation pipe
#
# The product package refuses an executable that holds the automation pipe. Prints the zip's
# path, then the setup's.
#
# Signing: with TARVIK_SIGN_PFX (a PKCS#12 file) and TARVIK_SIGN_PASSWORD_FILE (a file holding
# its password) the executable, the setup and its uninstaller are signed (scripts/sign-windows.sh);
# without them the build says that it is unsigned. TARVIK_PACKAGE_VERSION gives the package
# another version than the build's (the tests make an older setup with it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Whether an executable holds the automation pipe's name (as UTF-8 or UTF-16 text).
holds_automation() {
  python3 - "$1" com.tarvik.dbserver.automation <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
name = sys.argv[2]
sys.exit(0 if name.encode() in data or name.encode("utf-16-le") in data else 1)
PY
}

if [[ ${1:-} == --check ]]; then
  holds_automation "$2" && { echo "$2 holds the automation pipe" >&2; exit 1; }
  exit 0
fi

product=1
if [[ ${1:-} == --from ]]; then
  product=0
  build=$(cd "$2" && pwd)
  out=${3:?usage: $0 --from BUILD OUT}
else
  out=${1:-$root/build}
  build=$root/build/windows-release
  cmake --preset windows-release >/dev/null
  cmake --build --preset windows-release -j"${TARVIK_JOBS:-2}" >&2
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=${TARVIK_PACKAGE_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")}
name=tarvik-dbserver-$version-win64

# What sits beside the executable. Files the executable needs at run time go here too
# (the web view's loader DLL, for instance), each taken from the build folder.
beside_exe=(tarvik-dbserver.exe)
# The WebView2 loader, which the build copies beside the executable when it has the web view host.
[[ -f $build/WebView2Loader.dll ]] && beside_exe+=(WebView2Loader.dll)

exe=$build/tarvik-dbserver.exe
if ((product)); then
  if holds_automation "$exe"; then
    echo "$0: $exe is an automation build; the package takes the product build only" >&2
    exit 1
  fi
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
for file in "${beside_exe[@]}"; do
  cp "$build/$file" "$stage/$name/"
done
# One pgsql folder per major: 17 for new installs, 15 for the clusters made before it.
for pgsql in pgsql pgsql-15; do
  cp -rL "$build/$pgsql" "$stage/$name/$pgsql"
  rm -f "$stage/$name/$pgsql/.complete"
done
sed 's/$/\r/' packaging/windows/README.txt >"$stage/$name/README.txt"

sign=()
if [[ -n ${TARVIK_SIGN_PFX:-} ]]; then
  [[ -r $TARVIK_SIGN_PFX && -r ${TARVIK_SIGN_PASSWORD_FILE:-} ]] || {
    echo "$0: TARVIK_SIGN_PFX and TARVIK_SIGN_PASSWORD_FILE must name readable files" >&2
    exit 1
  }
  bash "$root/scripts/sign-windows.sh" "$stage/$name/tarvik-dbserver.exe"
  sign=("-DSIGN=bash \"$root/scripts/sign-windows.sh\"")
  echo "$0: signed with $TARVIK_SIGN_PFX: tarvik-dbserver.exe, the setup and its uninstaller" >&2
else
  echo "$0: unsigned: TARVIK_SIGN_PFX is not set, so neither the executable nor the setup is signed" >&2
fi

rm -f "$out/$name.zip"
(cd "$stage" && zip -qr -9 "$out/$name.zip" "$name")
echo "$out/$name.zip"

icon=()
[[ -f $build/icons/tarvik.ico ]] && icon=("-DICON=$build/icons/tarvik.ico")
rm -f "$out/$name-setup.exe"
makensis -V2 -INPUTCHARSET UTF8 "-DVERSION=$version" "-DSTAGE=$stage/$name" \
  "-DOUTFILE=$out/$name-setup.exe" "${icon[@]}" "${sign[@]}" packaging/windows/setup.nsi >&2
echo "$out/$name-setup.exe"
