#!/usr/bin/env bash
# Runs one command as root in a QEMU guest that boots Debian's own kernel on this machine's root
# file system (read-only, over 9p), and returns the command's status. The guest's writable places
# (/tmp, /run, /var/tmp, /root, /home) are its own tmpfs; RESULTS_DIR on this machine is the
# guest's /run/results, where a command leaves what should outlive the guest.
#
# Usage: run_in_guest.sh [--results DIR] [--timeout SECONDS] [--] COMMAND [ARG...]
# The command runs in the current directory, which must be readable here as root.
#
# The guest is emulated (TCG): a nested paravirtual /dev/kvm does not boot the stock kernel. A boot
# takes some 20 s. Where QEMU or the kernel is missing this says so and fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

results=
timeout=900
while [ $# -gt 0 ]; do
  case $1 in
    --results) results=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--results DIR] [--timeout SECONDS] [--] COMMAND [ARG...]" >&2; exit 2; }

fail() { echo "guest: $*" >&2; exit 1; }

qemu=$(command -v qemu-system-x86_64) || fail "qemu-system-x86_64 not found (package qemu-system-x86): the guest part cannot run"
busybox=$(command -v busybox) || fail "busybox not found (package busybox-static): the guest part cannot run"
file -L "$busybox" 2>/dev/null | grep -q 'statically linked' ||
  ldd "$busybox" 2>&1 | grep -q 'not a dynamic' || fail "$busybox is not statically linked (package busybox-static)"
kernel=$(ls -1 /boot/vmlinuz-*-amd64 2>/dev/null | sort -V | tail -n1) ||  true
[ -n "$kernel" ] || fail "no Debian kernel image /boot/vmlinuz-*-amd64 (package linux-image-amd64): the guest part cannot run"
release=${kernel#/boot/vmlinuz-}
[ -d "/lib/modules/$release/kernel" ] || fail "no modules for kernel $release under /lib/modules"
[ -r "$kernel" ] || fail "$kernel cannot be read (run as root)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$results" ]; then
  results=$work/results
fi
mkdir -p "$results"
results=$(cd "$results" && pwd)
rm -f "$results/.status"

# The initramfs: busybox, the modules that reach the 9p shares, and the command.
root=$work/initramfs
mkdir -p "$root/bin" "$root/modules"
cp "$busybox" "$root/bin/busybox"
cp "$here/guest_init.sh" "$root/init"
chmod +x "$root/init"
for module in virtio_pci 9pnet_virtio 9p; do
  modprobe -S "$release" --show-depends "$module" 2>/dev/null
done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' > "$work/modules.list"
[ -s "$work/modules.list" ] || fail "modprobe cannot resolve 9p, 9pnet_virtio and virtio_pci for kernel $release"
while read -r module; do
  cp "$module" "$root/modules/"
  basename "$module" >> "$root/modules/order"
done < "$work/modules.list"
{
  echo "cd $(printf '%q' "$PWD")"
  printf '%q ' "$@"
  echo
} > "$root/command"
(cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null) > "$work/initramfs.cpio"

console=$results/console.log
cpus=2
memory=4G
status=0
timeout --kill-after=10 "$timeout" "$qemu" \
  -machine q35 -accel tcg,thread=multi -cpu max -smp "$cpus" -m "$memory" \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 loglevel=4 rdinit=/init" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$results",mount_tag=results,security_model=none \
  -chardev "stdio,id=console,signal=off,logfile=$console" -serial chardev:console \
  -display none -monitor none -no-reboot -nodefaults \
  </dev/null 2>"$work/qemu.log" || status=$?

# The console went by above as the guest wrote it, and stays in the results directory.
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  fail "timed out after $timeout s (the guest's console is above)"
fi
if [ "$status" -ne 0 ]; then
  cat "$work/qemu.log" >&2
  fail "QEMU failed with status $status"
fi
[ -s "$results/.status" ] || fail "the guest stopped without running the command to its end (its console is above)"
exit "$(cat "$results/.status")"
