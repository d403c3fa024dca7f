#!/usr/bin/env bash
# Cross-builds the whole of PostgreSQL for 64-bit Windows with MinGW-w64 from Debian's source
# packages: a pgsql folder laid out as the program carries it (bin/, lib/, share/).
#
#   scripts/windows-postgres.sh [17|15]           prints the folder of that major (17 when not
#                                                 given), building it first when it is missing
#   scripts/windows-postgres.sh [17|15] --check   the same, then proves the server under Wine
#                                                 (scripts/windows-postgres-check.sh)
#
# 17 is 17.12 from Debian trixie's postgresql-17, 15 is 15.20 from Debian bookworm-security's
# postgresql-15; the versions and the tarballs' SHA-256 are pinned in scripts/postgres-pins.sh.
# Each is one build of one source tree with its own configure (x86_64-w64-mingw32, posix
# threads, zlib from Debian's libz-mingw-w64-dev, no readline, no ICU), so every program's -V
# says the plain version, as pg_upgrade demands of the new bin folder:
# - bin/: the server postgres.exe and every program of src/bin (initdb, pg_ctl, psql, pg_dump,
#   pg_dumpall, pg_restore, pg_basebackup, pg_receivewal, pg_verifybackup, pg_waldump,
#   pg_upgrade, pg_amcheck, pg_checksums, pg_controldata, pg_resetwal, vacuumdb and the rest),
#   libpq.dll and zlib1.dll;
# - lib/: the server's loadable modules (PL/pgSQL, the encoding conversions, snowball,
#   libpqwalreceiver, pgoutput) and the contrib modules basic_archive and amcheck;
# - share/: the catalogs' bootstrap files, the time zones, the sample configurations, and the
#   extension files (share/extension/amcheck*).
# The product carries 17 as "pgsql" and 15 as "pgsql-15".
#
# scripts/patches/pg<major>-*.patch are applied to the tree before it is built. For 17 there is
# one: without it, no PostgreSQL 16 or later opens a file under Wine 8 (see the patch).
#
# The result is kept outside the checkout, in
# ${XDG_CACHE_HOME:-$HOME/.cache}/tarvik/pgsql-win64-mingw-<version>-r<revision>, complete once it
# holds ".complete". Progress goes to standard error, the folder to standard output.
# TARVIK_PG_BUILD_JOBS sets make's -j (default: every core, nproc).
set -euo pipefail
cd "$(dirname "$0")"
pgb_name=windows-postgres
# shellcheck source=scripts/postgres-build-common.sh
source ./postgres-build-common.sh
scripts_dir=$(pwd)

major=17
check=false
for arg in "$@"; do
  case $arg in
    15 | 17) major=$arg ;;
    --check) check=true ;;
    *) pgb_say "unknown argument: $arg"; exit 2 ;;
  esac
done

version_var=pg${major}_version
version=${!version_var}
package_var=pg${major}_package
debian_var=pg${major}_debian_version
suite_var=pg${major}_suite
sha_var=pg${major}_orig_sha256
jobs=${TARVIK_PG_BUILD_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
target=$pgb_cache_root/pgsql-win64-mingw-$version-r$windows_postgres_revision
pgb_name="windows-postgres $version"

# The DLLs of the MinGW runtime that a program or DLL in FOLDER imports and the folder lacks.
missing_runtime_dlls() {
  local folder=$1
  "$host-objdump" -p "$folder"/bin/*.exe "$folder"/bin/*.dll "$folder"/lib/*.dll 2>/dev/null |
    awk '/DLL Name:/ { print $3 }' | sort -uf | while read -r dll; do
    case ${dll,,} in
      libwinpthread-1.dll | libgcc_s_seh-1.dll | libssp-0.dll | libstdc++-6.dll)
        [[ -f $folder/bin/$dll ]] || echo "$dll" ;;
    esac
  done
}

build() {
  pgb_cached "$target" && return 0
  pgb_lock "$target"
  pgb_cached "$target" && return 0
  pgb_ensure_packages gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools \
    libz-mingw-w64-dev make perl bison flex bzip2 patch libc-bin

  local started work tree
  started=$(date +%s)
  work=$(mktemp -d "$pgb_cache_root/work.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" EXIT
  tree=$(pgb_fetch_source "$major" "$work")
  local p
  for p in "$scripts_dir"/patches/pg"$major"-*.patch; do
    [[ -f $p ]] || continue
    pgb_say "applying $(basename "$p")"
    patch -s -d "$tree" -p1 <"$p" >&2
  done

  pgb_say "configuring and cross-building PostgreSQL $version with MinGW-w64 (make -j$jobs)"
  # The prefix's name holds "pgsql", so PostgreSQL installs its modules straight into lib/ and
  # its data files into share/ (no postgresql/ level below them), the layout of a Windows
  # pgsql folder. The Windows programs find lib/ and share/ from their own place at run time.
  (
    cd "$tree"
    ./configure -q --host="$host" --prefix=/pgsql --without-readline --without-icu --with-zlib \
      CC="$host-gcc-posix" >"$work/configure.log" 2>&1 ||
      { tail -n 30 "$work/configure.log" >&2; exit 1; }
    pgb_run_make "$work/make.log" -j"$jobs"
    pgb_run_make "$work/make.log" -j"$jobs" -C contrib/basic_archive
    pgb_run_make "$work/make.log" -j"$jobs" -C contrib/amcheck
    # The time zone files are compiled by the build machine's zic (the tree's own zic would be
    # a Windows program); the data compiled is the tree's own.
    pgb_run_make "$work/make.log" install DESTDIR="$work/stage" ZIC=/usr/sbin/zic
    pgb_run_make "$work/make.log" -C contrib/basic_archive install DESTDIR="$work/stage"
    pgb_run_make "$work/make.log" -C contrib/amcheck install DESTDIR="$work/stage"
  )
  local out=$work/stage/pgsql
  # Headers and import or static libraries are for building against PostgreSQL, not for
  # running it.
  rm -rf "$out/include"
  find "$out/lib" -maxdepth 1 -name '*.a' -delete
  rm -rf "$out/lib/pgxs" "$out/lib/pkgconfig"
  cp /usr/$host/lib/zlib1.dll "$out/bin/"
  local dll
  for dll in $(missing_runtime_dlls "$out"); do
    cp "$("$host-gcc-posix" -print-file-name="$dll")" "$out/bin/"
  done
  "$host-strip" "$out"/bin/*.exe "$out"/bin/*.dll "$out"/lib/*.dll
  local missing
  missing=$(missing_runtime_dlls "$out")
  [[ -z $missing ]] || { pgb_say "runtime DLLs not found: $missing"; exit 1; }

  printf '%s\n' "PostgreSQL $version for 64-bit Windows" \
    "source: Debian ${!package_var} ${!debian_var} (${!suite_var}), upstream tarball sha256 ${!sha_var}" \
    "cross-built with MinGW-w64 ($host, posix threads): --without-readline --without-icu --with-zlib" \
    "built in $(pgb_elapsed "$started") with make -j$jobs" >"$out/VERSION.txt"
  touch "$out/.complete"
  rm -rf "$target"
  mv "$out" "$target"
  rm -rf "$work"
  pgb_say "built $target in $(pgb_elapsed "$started") (make -j$jobs)"
}

build >/dev/null
if $check; then
  bash "$scripts_dir/windows-postgres-check.sh" "$target" "$version" >&2
fi
echo "$target"
