# shellcheck shell=bash
# Shared by the PostgreSQL stand-ins in this folder (sourced, never run).
#
# The stand-ins present a real PostgreSQL under the Windows tool names, one
# major per folder as the program carries them: the build makes "pgsql" over
# PostgreSQL 17 (scripts/linux-postgres.sh) and "pgsql-15" over Debian's 15.
# initdb and the server refuse to run as root, so when a stand-in is called
# by root it hands the real tool to an unprivileged account that owns the
# data folder.

# The real binaries this folder serves: TARVIK_STANDIN_PGBIN when set, else
# the folder named by this folder's file "real-bin" (the build writes it), else
# Debian's 15 (the /usr/bin wrappers are not used). Builtins only (psql runs
# every few seconds).
if [[ -n "${TARVIK_STANDIN_PGBIN:-}" ]]; then
    PG_REAL_BIN="$TARVIK_STANDIN_PGBIN"
elif [[ -f "$here/real-bin" ]]; then
    read -r PG_REAL_BIN <"$here/real-bin"
else
    PG_REAL_BIN=/usr/lib/postgresql/15/bin
fi

# The account that runs initdb and the server when the caller is root.
PG_ACCOUNT="${TARVIK_STANDIN_PGUSER:-postgres}"

# Folder where the server puts its Unix socket by default on Debian.
PG_SOCKET_DIR="${TARVIK_STANDIN_SOCKET_DIR:-/var/run/postgresql}"

# The folder in which all stand-ins keep their state, in STANDIN_STATE_DIR. Builtins only:
# the program asks sc.exe for the service's state every few seconds, and each process a
# stand-in starts is CPU the real tool does not spend.
standin_find_state_dir() {
    if [[ -n "${TARVIK_STANDIN_DIR:-}" ]]; then
        STANDIN_STATE_DIR="$TARVIK_STANDIN_DIR"
    elif ((EUID == 0)); then
        STANDIN_STATE_DIR=/var/lib/tarvik-standins
    else
        STANDIN_STATE_DIR="${XDG_STATE_HOME:-$HOME/.local/state}/tarvik-standins"
    fi
}

# The same, printed.
standin_state_dir() {
    standin_find_state_dir
    printf '%s\n' "$STANDIN_STATE_DIR"
}

# standin_fail_check TOOL VERB: when the test switch delay/TOOL-VERB exists,
# first wait as many seconds as it says (a whole number; 5 when empty). Then,
# when the test switch fail/TOOL-VERB exists, print its content to stderr and
# end with exit code 1 before doing anything.
standin_fail_check() {
    local f seconds
    standin_find_state_dir
    f="$STANDIN_STATE_DIR/delay/$1-$2"
    if [[ -e "$f" ]]; then
        seconds="$(tr -dc '0-9' <"$f" || true)"
        sleep "${seconds:-5}"
    fi
    f="$STANDIN_STATE_DIR/fail/$1-$2"
    if [[ -e "$f" ]]; then
        cat -- "$f" >&2 || true
        exit 1
    fi
}

standin_is_root() {
    [[ "$(id -u)" -eq 0 ]]
}

# Makes a path absolute against the current folder (no resolving of links).
standin_abs_path() {
    case "$1" in
        /*) printf '%s\n' "$1" ;;
        *) printf '%s/%s\n' "$PWD" "$1" ;;
    esac
}

# Fails unless the unprivileged account exists; prints its group.
standin_account_group() {
    if ! id -u "$PG_ACCOUNT" >/dev/null 2>&1; then
        echo "the account \"$PG_ACCOUNT\" that runs PostgreSQL does not exist (set TARVIK_STANDIN_PGUSER)" >&2
        return 1
    fi
    id -gn "$PG_ACCOUNT"
}

# The account must be able to walk down to the data folder. Every existing
# parent folder that it cannot traverse gets the others' execute bit (o+x);
# this widens the permissions of those parents on purpose, and only by the
# right to pass through, never to list or read.
standin_open_parents() {
    local p
    p="$(dirname -- "$1")"
    while [[ "$p" != "/" && "$p" != "." ]]; do
        if [[ -d "$p" ]] && [[ "$(stat -c %U -- "$p")" != "$PG_ACCOUNT" ]] &&
            [[ -z "$(find "$p" -maxdepth 0 -perm -o+x 2>/dev/null)" ]]; then
            chmod o+x -- "$p"
        fi
        p="$(dirname -- "$p")"
    done
}

# The server's default socket folder must exist and be writable by the account.
standin_prepare_socket_dir() {
    local group="$1"
    if [[ ! -d "$PG_SOCKET_DIR" ]]; then
        mkdir -p -- "$PG_SOCKET_DIR"
        chown "$PG_ACCOUNT:$group" -- "$PG_SOCKET_DIR"
        chmod 2775 -- "$PG_SOCKET_DIR"
    elif [[ "$(stat -c %U -- "$PG_SOCKET_DIR")" != "$PG_ACCOUNT" ]] &&
        [[ -z "$(find "$PG_SOCKET_DIR" -maxdepth 0 -perm -o+w 2>/dev/null)" ]]; then
        setfacl -m "u:$PG_ACCOUNT:rwx" -- "$PG_SOCKET_DIR"
    fi
    standin_open_parents "$PG_SOCKET_DIR/x"
}

# standin_own_data_dir DIR MODE: gives the data folder to the account with
# mode 0700, which the server demands. MODE "create" makes a missing folder
# (initdb would otherwise need write access to its parent) and changes the
# folder itself only; MODE "tree" also hands over every file inside that is
# not the account's yet (configuration files written by root, for instance).
# chmod 0700 also masks any access-list entries on the folder itself, as the
# server refuses a data folder that others may write to.
standin_own_data_dir() {
    local dir="$1" mode="$2" group
    group="$(standin_account_group)" || return 1
    if [[ "$mode" == create ]]; then
        mkdir -p -- "$dir"
    fi
    if [[ -d "$dir" ]]; then
        if [[ "$mode" == tree ]]; then
            find "$dir" -xdev \( ! -user "$PG_ACCOUNT" -o ! -group "$group" \) \
                -exec chown -h "$PG_ACCOUNT:$group" -- {} + 2>/dev/null || true
        fi
        chown "$PG_ACCOUNT:$group" -- "$dir"
        chmod 0700 -- "$dir"
    fi
    standin_open_parents "$dir"
    standin_prepare_socket_dir "$group"
}

# Runs a command as the account, from the root folder (the caller's current
# folder may be closed to the account; callers pass absolute paths). The
# environment is kept as it is.
standin_run_as_account() {
    local group
    group="$(standin_account_group)" || return 1
    (cd / && exec setpriv --reuid="$PG_ACCOUNT" --regid="$group" --init-groups -- "$@")
}
