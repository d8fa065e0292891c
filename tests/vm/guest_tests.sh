#!/bin/sh
# Inside the guest, as root: the MIDI tests that need a kernel with ALSA MIDI, against a build tree
# of this machine (read-only here). What they leave goes to RESULTS_DIR.
# Usage: guest_tests.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
results=${RESULTS_DIR:-/tmp}
status=0

step() { echo "guest: $* ($(cut -d' ' -f1 /proc/uptime) s after boot)"; }

step "making the MIDI devices"
"$here/usb_keyboard.sh" setup
"$here/usb_keyboard.sh" plug

step "midi_input_tests"
(cd "$results" && QT_QPA_PLATFORM=offscreen "$build/tests/midi_input_tests") || status=1

step "usb_keyboard_tests"
(cd "$results" && "$build/tests/usb_keyboard_tests") || status=1

step "done"
exit $status
