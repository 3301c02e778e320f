#!/bin/sh
# Runs a command in a fresh Xvfb display (1400×1000) with openbox as its window manager.
if [ -z "$PELLIX_WITH_DISPLAY" ]; then
  PELLIX_WITH_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1400x1000x24" "$0" "$@"
fi
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# Ready once it says what it supports (activating a window is what tests ask of it most); under
# a heavy load that can take many seconds. A command that needs no window manager still runs if
# it never gets there.
tries=0
until xprop -root _NET_SUPPORTED 2>/dev/null | grep -q '_NET_ACTIVE_WINDOW'; do
  tries=$((tries + 1))
  [ "$tries" -gt 600 ] && break
  sleep 0.05
done
"$@"
status=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit "$status"
