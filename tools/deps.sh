#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, skipping those present.
# Usage: tools/deps.sh run|test
set -euo pipefail

packages=(cmake g++ make pkg-config qt6-base-dev qt6-wayland libfluidsynth-dev libasound2-dev libpulse-dev
          libpipewire-0.3-dev libxcb-xkb-dev fluid-soundfont-gm timgm6mb-soundfont fonts-noto-cjk)
if [ "${1:-run}" = test ]; then
  packages+=(clang libclang-rt-14-dev xvfb xdotool x11-xserver-utils pulseaudio pulseaudio-utils libx11-dev libxtst-dev weston
             pipewire pipewire-bin pipewire-pulse wireplumber dbus dbus-daemon at-spi2-core python3-pyatspi orca
             qemu-system-x86 linux-image-amd64 busybox-static alsa-utils)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
