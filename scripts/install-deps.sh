#!/usr/bin/env bash
# Installs what building, running and testing the program needs, from Debian's packages.
# Safe to run again: apt-get skips what is already there.
# With --run, only what building and starting the Linux program needs (scripts/start.sh):
# no page tests, no Windows build.
set -euo pipefail

run_only=false
[[ ${1:-} == --run ]] && run_only=true

packages=(
  # build
  cmake ninja-build g++ pkg-config clang-format libgtest-dev libgmock-dev
  # the fuzz harnesses (libFuzzer and the sanitizers come with clang's runtime)
  clang libclang-rt-14-dev
  # the window, the tray and the icon
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev librsvg2-bin icoutils
  # the database server the stand-ins drive, and their helpers
  postgresql-15 postgresql-client-15 acl util-linux python3 python3-gi
  # running the window without a screen
  xvfb xauth dbus dbus-x11 imagemagick
)
$run_only || packages+=(
  # driving the window in the end-to-end tests
  webkit2gtk-driver xdotool x11-utils
  # the page tests
  chromium
  # a month of the server's log files in seconds: the server on a clock the test moves
  faketime
  # a far folder that answers slowly or not at all: a FUSE mount the tests start
  python3-fusepy
  # the Windows build and its tests
  g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 wine wine64
  # the PostgreSQL client tools for Windows, cross-built from Debian's source package
  libz-mingw-w64-dev make perl dpkg-dev openssl zip unzip
  # the Windows setup (NSIS's makensis) and its Authenticode signatures
  nsis osslsigncode
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q "${missing[@]}"
fi

$run_only && exit 0

# The Windows client tools are built from Debian's own source package of PostgreSQL, so apt
# needs a deb-src entry for the suite the machine runs (same address and key as its deb entry).
src_list=/etc/apt/sources.list.d/tarvik-deb-src.sources
if [[ ! -e $src_list ]] && ! grep -rqs '^\(Types:.*deb-src\|deb-src \)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" \
    "Suites: $suite $suite-updates" "Components: main" \
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
    "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
fi

# Node.js and npm come with the machine; the page tests need them.
command -v npm >/dev/null || { echo "npm is missing: install Node.js 20 with npm" >&2; exit 1; }
