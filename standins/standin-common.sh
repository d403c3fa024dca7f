# shellcheck shell=bash
# Shared by sc.exe, netsh.exe and icacls.exe (sourced, never run).

# The folder in which all stand-ins keep their state.
standin_state_dir() {
    if [[ -n "${TARVIK_STANDIN_DIR:-}" ]]; then
        printf '%s\n' "$TARVIK_STANDIN_DIR"
    elif [[ "$(id -u)" -eq 0 ]]; then
        printf '%s\n' /var/lib/tarvik-standins
    else
        printf '%s\n' "${XDG_STATE_HOME:-$HOME/.local/state}/tarvik-standins"
    fi
}

# standin_fail_check TOOL VERB: when the test switch delay/TOOL-VERB exists,
# first wait as many seconds as it says (a whole number; 5 when empty). Then,
# when the test switch fail/TOOL-VERB exists, print its content to stderr and
# end with exit code 1 before doing anything.
standin_fail_check() {
    local f seconds
    f="$(standin_state_dir)/delay/$1-$2"
    if [[ -e "$f" ]]; then
        seconds="$(tr -dc '0-9' <"$f" || true)"
        sleep "${seconds:-5}"
    fi
    f="$(standin_state_dir)/fail/$1-$2"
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
