#!/usr/bin/env bash
# The built program started as a user starts it, in the current display, with a home folder of
# its own:
#   hand-over     on a session bus of its own: a second start brings the first one's window to the
#                 front (from under another window, and minimised) and ends with status 0, leaving
#                 one window; once the first has been closed, a start opens a window again
#   without-bus   no session bus to be found: a start still opens its window
#   name-refused  a session bus that refuses the program's name: a start still opens its window
#
#   single-instance.sh <case> <program> <desktop entry>
#
# It runs in a network of its own where the stand-in service answers on the page's default
# address: without a service the page asks for an address in a dialog of its own, which would take
# the focus and the close key at a moment of its choosing. Where no network namespace can be made,
# it ends with status 77 (skipped).
set -euo pipefail
case_name=$1
program=$(realpath "$2")
entry=$(realpath "$3")
here=$(dirname "$(realpath "$0")")

fail() {
  echo "single-instance ($case_name): $*" >&2
  exit 1
}

# Runs a check up to 400 times, 50 ms apart, until it holds.
until_holds() {
  local tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ "$tries" -ge 400 ] && return 1
    sleep 0.05
  done
}

service_answers() { (exec 3<>/dev/tcp/127.0.0.1/3866) 2>/dev/null; }

case "${PELLIX_STAGE:-}" in
  "")
    # A user namespace lets a user without root make the network namespace too.
    if ! unshare --map-root-user --net ip link set lo up 2>/dev/null; then
      echo "single-instance: skipped: no network namespace can be made here (unshare, ip)"
      exit 77
    fi
    PELLIX_STAGE=network exec unshare --map-root-user --net "$0" "$@"
    ;;
  network)
    ip link set lo up
    node "$here/../standin/server.mjs" 3866 >/dev/null &
    standin=$!
    trap 'kill "$standin" 2>/dev/null; wait "$standin" 2>/dev/null || true' EXIT
    until_holds service_answers || fail "the stand-in service does not answer"

    # Each case on a bus of its own, or none; never the session's, where a running copy of the
    # program would take the hand-over.
    status=0
    case "$case_name" in
      hand-over)
        PELLIX_STAGE=checks dbus-run-session -- "$0" "$@" || status=$?
        ;;
      without-bus)
        PELLIX_STAGE=checks DBUS_SESSION_BUS_ADDRESS="unix:path=$(mktemp -u)" "$0" "$@" ||
          status=$?
        ;;
      name-refused)
        config=$(mktemp)
        # Debian's session bus with one rule more, which dbus-daemon applies over its own.
        cat >"$config" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="mandatory">
    <deny own="com.pellix.desktop"/>
  </policy>
</busconfig>
EOF
        PELLIX_STAGE=checks dbus-run-session --config-file="$config" -- "$0" "$@" || status=$?
        rm -f "$config"
        ;;
      *) fail "no such case" ;;
    esac
    exit "$status"
    ;;
esac

scratch=$(mktemp -d)
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME=$scratch/home XDG_DATA_HOME=$scratch/home/data XDG_CACHE_HOME=$scratch/home/cache \
  XDG_CONFIG_HOME=$scratch/home/config
mkdir -p "$HOME"

class=$(sed -n 's/^StartupWMClass=//p' "$entry" | head -n 1)
application_id=$(basename "$entry" .desktop)
[ -n "$class" ] || fail "$entry has no StartupWMClass"

# The shown window of a process.
window_of() {
  timeout 60 xdotool search --sync --onlyvisible --pid "$1" | head -n 1 ||
    fail "process $1 showed no window within 60 s"
}

# The program's shown windows, of any process.
shown_windows() {
  xdotool search --onlyvisible --classname "^$class\$" 2>/dev/null || true
}

active_is() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
not_shown() { ! xdotool search --onlyvisible --pid "$1" >/dev/null 2>&1; }
ended() { ! kill -0 "$1" 2>/dev/null; }

# A start that opens a window, the only one of the program, with the class the desktop entry
# names: sets `first` and `window`.
start_with_window() {
  "$program" &
  started+=("$!")
  first=$!
  window=$(window_of "$first")
  local shown
  shown=$(shown_windows)
  [ "$shown" = "$window" ] || fail "expected the one window $window of class $class, found: $shown"
}

# Closes the window as a user does (openbox closes the active window on Alt+F4); the process then
# ends with status 0.
close_window() {
  local status=0
  xdotool windowactivate --sync "$window"
  xdotool key alt+F4
  until_holds ended "$first" || fail "process $first still runs after its window was closed"
  wait "$first" || status=$?
  [ "$status" -eq 0 ] || fail "process $first ended with status $status after its window was closed"
}

case "$case_name" in
  hand-over)
    start_with_window
    # The mark the desktop matches the window to the launcher by, with the class.
    application=$(xprop -id "$window" _GTK_APPLICATION_ID)
    [ "$application" = "_GTK_APPLICATION_ID(UTF8_STRING) = \"$application_id\"" ] ||
      fail "the window does not belong to the application $application_id: $application"
    echo "single-instance: $(xprop -id "$window" WM_CLASS), $application"

    # Under another window that has the focus.
    xmessage -geometry 1400x1000+0+0 "covering the window" &
    started+=("$!")
    # xmessage does not name its process on its window.
    cover=$(timeout 60 xdotool search --sync --onlyvisible --classname '^xmessage$' | head -n 1) ||
      fail "xmessage showed no window within 60 s"
    xdotool windowactivate --sync "$cover"
    for attempt in covered minimised; do
      if [ "$attempt" = minimised ]; then
        xdotool windowminimize --sync "$window"
        until_holds not_shown "$first" || fail "the window still shows when minimised"
      fi
      active_is "$window" && fail "the window is in front before the second start ($attempt)"
      status=0
      output=$(timeout 60 "$program" 2>&1) || status=$?
      [ "$status" -eq 0 ] || fail "the second start ($attempt) ended with status $status: $output"
      until_holds active_is "$window" ||
        fail "the first window did not come to the front when $attempt" \
          "(active: $(xdotool getactivewindow 2>/dev/null))"
      shown=$(shown_windows)
      [ "$shown" = "$window" ] ||
        fail "after the second start ($attempt): expected the one window $window, found: $shown"
      kill -0 "$first" 2>/dev/null || fail "the first process ended at the second start"
      echo "single-instance: a second start ($attempt) ended with status 0 and raised window $window"
    done

    close_window
    start_with_window
    echo "single-instance: after the first had ended, a start opened window $window"
    close_window
    # The page's storage stays where it was before the program had an application id.
    [ -d "$XDG_DATA_HOME/pellix-desktop" ] || fail "no page storage in $XDG_DATA_HOME/pellix-desktop"
    ;;
  name-refused | without-bus)
    if [ "$case_name" = name-refused ]; then
      # What the program meets: the bus refuses the name to any client.
      if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.RequestName "$application_id" 4 >/dev/null 2>&1; then
        fail "the bus let a client own $application_id"
      fi
    fi
    start_with_window
    close_window
    echo "single-instance: without the hand-over, a start opened window $window"
    ;;
esac
