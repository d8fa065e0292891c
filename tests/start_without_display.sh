#!/bin/sh
# Starts the program where no window can be opened and expects one line on stderr that contains
# EXPECTED, and exit status 1. The environment holds no display but the NAME=VALUE pairs given.
# Usage: start_without_display.sh PROGRAM EXPECTED [NAME=VALUE...]
program=$1
expected=$2
shift 2
# libwayland needs a runtime directory, or it prints a line of its own.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE XDG_RUNTIME_DIR="$runtime" "$@" \
      "$program" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 1 ] || { echo "exit status $status, expected 1"; exit 1; }
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || { echo "expected one line"; exit 1; }
printf '%s' "$out" | grep -q '^piano-tutor: ' || { echo "expected the program's name first"; exit 1; }
printf '%s' "$out" | grep -qF -- "$expected" || { echo "expected it to say: $expected"; exit 1; }
