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
  # the database servers the stand-ins drive (Debian's 15 for the clusters made before 17;
  # 17 is built from Debian's source by scripts/linux-postgres.sh), and their helpers
  postgresql-15 postgresql-client-15 acl util-linux python3 python3-gi
  # building PostgreSQL from source
  gcc make perl bison flex bzip2 patch dpkg-dev pkg-config libreadline-dev zlib1g-dev libicu-dev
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
  # PostgreSQL 17 and 15 for Windows, cross-built whole from Debian's source packages
  # (scripts/windows-postgres.sh), and the package
  libz-mingw-w64-dev libc-bin make perl dpkg-dev openssl zip unzip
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

# The PostgreSQL builds fetch their source packages with apt through source lists of their own
# (scripts/postgres-build-common.sh). The previous version's package, which the setup's update
# test builds from that version's own scripts, fetches its client tools' source through the
# machine's apt: that needs a deb-src entry for the suite the machine runs (same address and key
# as its deb entry).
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
