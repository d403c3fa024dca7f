# Sourced by the test scripts that run Windows programs under Wine: their windows and tray
# icons need a display, so without one they get a private Xvfb for the run.
#   start_private_display   sets DISPLAY to a new Xvfb when none is set (and Xvfb exists)
#   stop_private_display    ends that Xvfb, if one was started

private_xvfb_pid=

start_private_display() {
  if [[ -n ${DISPLAY:-} ]] || ! command -v Xvfb >/dev/null; then
    return 0
  fi
  local display_file
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  private_xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s $display_file ]] && break
    sleep 0.1
  done
  export DISPLAY=:$(head -n1 "$display_file")
  rm -f "$display_file"
}

stop_private_display() {
  if [[ -n $private_xvfb_pid ]]; then
    kill "$private_xvfb_pid" 2>/dev/null
    wait "$private_xvfb_pid" 2>/dev/null
    private_xvfb_pid=
  fi
}
