#!/bin/sh
# The program started where no display can be opened: status 101 and the start-up failure text.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR=/nonexistent "$1" 2>&1)
status=$?
if [ "$status" -ne 101 ]; then
  echo "expected exit status 101, got $status: $out"
  exit 1
fi
case "$out" in
  *"Pellix Agent 工具启动失败: "*) exit 0 ;;
  *) echo "missing the start-up failure text: $out"; exit 1 ;;
esac
