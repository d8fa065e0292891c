#!/bin/sh
# Inside the guest: the kernel's MIDI and a USB MIDI keyboard. The keyboard is a configfs MIDI
# gadget (one port in, one out) on dummy_hcd's virtual controller, which the guest's own USB stack
# sees as a device like any other, driven by snd-usb-audio. Binding the gadget to the controller is
# plugging its cable in; unbinding it is pulling it out.
#
# Usage: usb_keyboard.sh setup|plug|unplug|port
#   setup   loads the sequencer, MIDI Through, virtual raw MIDI and the USB modules, and makes the
#           gadget, unplugged
#   plug    plugs it in and waits until its sequencer port shows
#   unplug  pulls it out and waits until that port has gone
#   port    prints the raw MIDI device on the keyboard's side: what is written to it is played
set -eu
gadget=/sys/kernel/config/usb_gadget/keyboard
product="Test USB Keyboard"

fail() { echo "usb_keyboard: $*" >&2; exit 1; }

# Whether the guest's sequencer shows the keyboard's port, as snd-usb-audio names it.
shown() { grep -q "\"$product" /proc/asound/seq/clients 2>/dev/null; }

wait_until() {
  i=0
  while ! "$@"; do
    i=$((i + 1))
    [ "$i" -le 200 ] || return 1
    sleep 0.05
  done
}
gone() { ! shown; }

case ${1:-} in
  setup)
    for module in snd-seq snd-seq-dummy snd-virmidi snd-seq-midi snd-usb-audio dummy_hcd libcomposite usb_f_midi; do
      modprobe "$module" || fail "modprobe $module failed"
    done
    mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
    mkdir "$gadget"
    echo 0x1d6b > "$gadget/idVendor" # the Linux Foundation's
    echo 0x0104 > "$gadget/idProduct" # multifunction composite gadget
    mkdir "$gadget/strings/0x409"
    echo "Test Maker" > "$gadget/strings/0x409/manufacturer"
    echo "$product" > "$gadget/strings/0x409/product"
    echo 0001 > "$gadget/strings/0x409/serialnumber"
    mkdir -p "$gadget/configs/c.1/strings/0x409"
    echo keys > "$gadget/configs/c.1/strings/0x409/configuration"
    mkdir "$gadget/functions/midi.keys"
    echo 1 > "$gadget/functions/midi.keys/in_ports"
    echo 1 > "$gadget/functions/midi.keys/out_ports"
    echo gadget > "$gadget/functions/midi.keys/id"
    ln -s "$gadget/functions/midi.keys" "$gadget/configs/c.1/"
    ;;
  plug)
    udc=$(ls /sys/class/udc | head -n1)
    [ -n "$udc" ] || fail "no virtual USB controller (dummy_hcd)"
    echo "$udc" > "$gadget/UDC"
    wait_until shown || fail "plugged in, the keyboard's port did not show in 10 s"
    ;;
  unplug)
    echo "" > "$gadget/UDC"
    wait_until gone || fail "pulled out, the keyboard's port was still there after 10 s"
    ;;
  port)
    card=$(readlink /proc/asound/gadget) || fail "the keyboard is not plugged in"
    echo "/dev/snd/midiC${card#card}D0"
    ;;
  *)
    fail "usage: $0 setup|plug|unplug|port" ;;
esac
