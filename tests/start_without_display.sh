#!/bin/sh
# Starts the program with no usable display and expects one line on stderr and exit status 1.
# Usage: start_without_display.sh PROGRAM [DISPLAY]
program=$1
if [ -n "$2" ]; then
  out=$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$2" "$program" 2>&1)
else
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" 2>&1)
fi
status=$?
printf '%s\n' "$out"
[ "$status" -eq 1 ] || { echo "exit status $status, expected 1"; exit 1; }
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || { echo "expected one line"; exit 1; }
printf '%s' "$out" | grep -q '^piano-tutor: ' || { echo "expected the program's name first"; exit 1; }
