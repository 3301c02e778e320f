#!/bin/sh
# Runs a command in a fresh Xvfb display (1400×1000) with openbox as its window manager.
if [ -z "$PELLIX_WITH_DISPLAY" ]; then
  PELLIX_WITH_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1400x1000x24" "$0" "$@"
fi
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  tries=$((tries + 1))
  [ "$tries" -gt 200 ] && break
  sleep 0.05
done
"$@"
status=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit "$status"
