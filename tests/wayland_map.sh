#!/bin/sh
# Starts the program under a headless Wayland compositor (weston) and expects its window to map
# with its title: from the client's protocol log, an xdg_toplevel titled "Form1" whose surface, after
# a configure was acknowledged, gets a buffer attached and committed. Skips (status 77) where
# weston cannot start.
# Usage: wayland_map.sh PROGRAM
program=$1
socket=piano-tutor-test
runtime=$(mktemp -d)
weston_pid=
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$runtime"
}
trap cleanup EXIT

command -v weston >/dev/null || { echo "SKIPPED: weston is not installed (package weston)"; exit 77; }
XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --socket=$socket --idle-time=0 --no-config \
  --log="$runtime/weston.log" &
weston_pid=$!
for _ in $(seq 50); do
  [ -S "$runtime/$socket" ] && break
  kill -0 "$weston_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "$runtime/$socket" ]; then
  echo "SKIPPED: weston's headless compositor did not start:"
  tail -5 "$runtime/weston.log" 2>/dev/null
  exit 77
fi

env -u DISPLAY XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=client \
  "$program" >"$runtime/client.log" 2>&1 &
program_pid=$!

# The requests of interest, in order; the ids tie the toplevel to its surface.
mapped() {
  awk '
    /-> xdg_wm_base@[0-9]+\.get_xdg_surface\(/ {
      match($0, /xdg_surface@[0-9]+/); xs = substr($0, RSTART, RLENGTH)
      match($0, /wl_surface@[0-9]+\)/); surface[xs] = substr($0, RSTART, RLENGTH - 1)
    }
    /-> xdg_surface@[0-9]+\.get_toplevel\(/ {
      match($0, /xdg_surface@[0-9]+/); xs = substr($0, RSTART, RLENGTH)
      match($0, /xdg_toplevel@[0-9]+\)/); owner[substr($0, RSTART, RLENGTH - 1)] = xs
    }
    /-> xdg_toplevel@[0-9]+\.set_title\("Form1"\)/ {
      match($0, /xdg_toplevel@[0-9]+/); titled = owner[substr($0, RSTART, RLENGTH)]
    }
    titled != "" && index($0, "-> " titled ".ack_configure(") { acked = 1 }
    acked && index($0, "-> " surface[titled] ".attach(wl_buffer@") { attached = 1 }
    attached && index($0, "-> " surface[titled] ".commit()") { found = 1; exit }
    END { exit !found }
  ' "$runtime/client.log"
}

for _ in $(seq 300); do
  mapped && { echo "the window mapped with its title under Wayland"; exit 0; }
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
echo "the window did not map with the title \"Form1\"; the program's log ends:"
grep -v '^\[' "$runtime/client.log" | tail -5
grep -E 'set_title|ack_configure|attach|commit' "$runtime/client.log" | tail -8
exit 1
