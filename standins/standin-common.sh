# shellcheck shell=bash
# Shared by sc.exe, netsh.exe and icacls.exe (sourced, never run).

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

# standin_lock NAME: holds an exclusive lock on the state file NAME (file
# descriptor 9) until the process ends.
standin_lock() {
    local dir
    dir="$(standin_state_dir)"
    mkdir -p -- "$dir"
    exec 9>"$dir/$1.lock"
    flock 9
}
