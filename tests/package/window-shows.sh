#!/usr/bin/env bash
# Starts a program in the current display and waits until its window shows with the class and
# the name its desktop entry gives (what a launcher matches the window to); then ends it.
#   window-shows.sh <program> <desktop entry>
set -euo pipefail
program=$1
entry=$2
entry_field() { sed -n "s/^$1=//p" "$entry" | head -n 1; }
class=$(entry_field StartupWMClass)
name=$(entry_field Name)

"$program" &
app=$!
trap 'kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true' EXIT

window=$(timeout 60 xdotool search --sync --onlyvisible --classname "^$class\$" | head -n 1) || {
  echo "window-shows: no window of class $class within 60 s" >&2
  exit 1
}
title=$(xdotool getwindowname "$window")
if [ "$title" != "$name" ]; then
  echo "window-shows: the window is named \"$title\", the desktop entry says \"$name\"" >&2
  exit 1
fi
kill -0 "$app" 2>/dev/null || { echo "window-shows: the program ended" >&2; exit 1; }
echo "window-shows: window $window of class $class, named \"$title\""
