# shellcheck shell=bash
# Shared by the scripts that build PostgreSQL from Debian's source packages and by the
# benchmarks that run those builds (sourced, never run). The caller sets pgb_name (the prefix of
# its progress lines) before using these.

# shellcheck source=scripts/postgres-pins.sh
source "$(dirname "${BASH_SOURCE[0]}")/postgres-pins.sh"

pgb_cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/tarvik

pgb_say() { echo "${pgb_name:-postgres}: $*" >&2; }

pgb_sudo=()
[[ $(id -u) -eq 0 ]] || pgb_sudo=(sudo)

# pgb_ensure_packages NAME...: installs the Debian packages of the list that are missing.
pgb_ensure_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  pgb_say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive "${pgb_sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q >&2
  DEBIAN_FRONTEND=noninteractive "${pgb_sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 \
    install -y -q "${missing[@]}" >&2
}

# pgb_cached TARGET: prints TARGET and succeeds when a complete build is there.
pgb_cached() {
  [[ -f $1/.complete ]] || return 1
  echo "$1"
}

# pgb_lock TARGET: holds the lock of TARGET (descriptor 8) until the script ends, so that two
# callers build it once: the second waits and then takes the first one's result.
pgb_lock() {
  mkdir -p "$(dirname "$1")"
  exec 8>"$1.lock"
  flock 8
}

# pgb_deb_entry main|security: the address and keyring of the machine's own deb entry for
# Debian's main archive or its security archive, "URI KEYRING" (Debian's defaults when the
# machine names none).
pgb_deb_entry() {
  local want=$1 codename found=""
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    found=$(awk -v want="$want" -v code="$codename" '
      BEGIN { RS = ""; FS = "\n" }
      {
        t = u = s = k = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^[ \t]*#/) continue
          n = index(line, ":"); if (!n) continue
          key = tolower(substr(line, 1, n - 1)); val = substr(line, n + 1)
          gsub(/^[ \t]+|[ \t]+$/, "", val)
          if (key == "types") t = val; else if (key == "uris") u = val
          else if (key == "suites") s = val; else if (key == "signed-by") k = val
        }
        if (t !~ /(^| )deb( |$)/ || u == "") next
        suite = (want == "security") ? code "-security" : code
        if ((" " s " ") ~ (" " suite " ")) { split(u, a, " "); print a[1], k; exit }
      }' "$f")
    [[ -n $found ]] && break
  done
  if [[ -z $found && -f /etc/apt/sources.list ]]; then
    local suite=$codename
    [[ $want == security ]] && suite=$codename-security
    found=$(awk -v suite="$suite" '
      $1 == "deb" {
        k = ""; i = 2
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /signed-by=/) { k = $i; sub(/.*signed-by=/, "", k); sub(/\]$/, "", k) }
            if ($i ~ /\]$/) { i++; break }
          }
        }
        if ($(i + 1) == suite) { print $i, k; exit }
      }' /etc/apt/sources.list)
  fi
  if [[ -z $found ]]; then
    found="http://deb.debian.org/debian"
    [[ $want == security ]] && found="http://deb.debian.org/debian-security"
  fi
  local uri keyring
  read -r uri keyring <<<"$found"
  echo "$uri ${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}"
}

# pgb_fetch_source MAJOR FOLDER: downloads the pinned Debian source package of that major
# (15 or 17) into FOLDER, checks its upstream tarball against the pin, unpacks it there and
# prints the unpacked tree.
#
# apt reads the source lists from its own configuration in the cache, not from the machine's:
# the machine's apt keeps its suites (a trixie entry there would make "apt-get source" of any
# other package prefer trixie's version), and no root is needed. The entries use the same
# address and keyring as the machine's deb entries.
pgb_fetch_source() {
  local major=$1 dest=$2
  local version_var=pg${major}_version suite_var=pg${major}_suite package_var=pg${major}_package
  local debian_var=pg${major}_debian_version sha_var=pg${major}_orig_sha256
  local version=${!version_var} suite=${!suite_var} package=${!package_var}
  local debian_version=${!debian_var} sha=${!sha_var}
  local apt_dir=$pgb_cache_root/apt-sources/$suite archive
  if [[ $suite == *-security ]]; then archive=security; else archive=main; fi
  local uri keyring
  read -r uri keyring <<<"$(pgb_deb_entry "$archive")"
  if [[ $archive == security && $uri != *security* ]]; then
    uri=http://deb.debian.org/debian-security
  fi
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  printf 'deb-src [signed-by=%s] %s %s main\n' "$keyring" "$uri" "$suite" >"$apt_dir/sources.list"
  local opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::sourceparts=/dev/null
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=$(id -un)" -o Debug::NoLocking=true)
  pgb_say "fetching $package $debian_version from $suite ($uri)"
  apt-get "${opts[@]}" update -q >"$dest/apt-update.log" 2>&1 ||
    { tail -n 20 "$dest/apt-update.log" >&2; return 1; }
  (cd "$dest" && apt-get "${opts[@]}" source -q --download-only "$package=$debian_version") \
    >"$dest/apt-source.log" 2>&1 || { tail -n 20 "$dest/apt-source.log" >&2; return 1; }
  local orig=$dest/${package}_$version.orig.tar.bz2
  local actual
  actual=$(sha256sum "$orig" | cut -d' ' -f1)
  if [[ $actual != "$sha" ]]; then
    pgb_say "$orig does not match its pinned SHA-256: $actual"
    return 1
  fi
  tar -xf "$orig" -C "$dest"
  echo "$dest/postgresql-$version"
}

# pgb_run_make LOG ARGS...: make, quiet, its output in LOG; on failure the end of LOG.
pgb_run_make() {
  local log=$1
  shift
  make -s "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; return 1; }
}

# pgb_elapsed STARTED: "N min S s" since STARTED (seconds since the epoch).
pgb_elapsed() {
  local s=$(($(date +%s) - $1))
  echo "$((s / 60)) min $((s % 60)) s"
}

# pgb_free_port: a TCP port free on the loopback address now.
pgb_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- running a server as an unprivileged account -------------------------------------------
# initdb and the server refuse root. Called by root, pgb_as_account runs a command as
# TARVIK_STANDIN_PGUSER (default postgres, the account the stand-ins use); anyone else runs it
# as themselves.
pgb_account=${TARVIK_STANDIN_PGUSER:-postgres}

pgb_as_account() {
  if [[ $(id -u) -ne 0 ]]; then
    "$@"
    return
  fi
  local group
  group=$(id -gn "$pgb_account")
  (cd / && exec setpriv --reuid="$pgb_account" --regid="$group" --init-groups -- "$@")
}

# pgb_give_to_account PATH...: when root, opens the way to each path for the account (search
# permission on parent folders, as an access entry) and hands the path itself over.
pgb_give_to_account() {
  [[ $(id -u) -eq 0 ]] || return 0
  local path dir group
  group=$(id -gn "$pgb_account")
  for path in "$@"; do
    chown -R "$pgb_account:$group" -- "$path"
    dir=$(dirname "$(realpath "$path")")
    while [[ $dir != / ]]; do
      if ! setpriv --reuid="$pgb_account" --regid="$group" --init-groups test -x "$dir"; then
        setfacl -m "u:$pgb_account:x" -- "$dir"
      fi
      dir=$(dirname "$dir")
    done
  done
}

# pgb_open_to_account PATH...: when root, lets the account read and run what is under each path
# (search permission on the parents as above), without handing it over.
pgb_open_to_account() {
  [[ $(id -u) -eq 0 ]] || return 0
  local path dir group
  group=$(id -gn "$pgb_account")
  for path in "$@"; do
    dir=$(realpath "$path")
    while [[ $dir != / ]]; do
      if ! setpriv --reuid="$pgb_account" --regid="$group" --init-groups test -x "$dir"; then
        setfacl -m "u:$pgb_account:x" -- "$dir"
      fi
      dir=$(dirname "$dir")
    done
  done
}
