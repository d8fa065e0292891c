#!/bin/busybox sh
# The guest's first process: mounts this machine's root read-only over 9p with tmpfs over what must
# be writable, runs the command in it as root, leaves its status in the results share and powers
# off. Whatever goes wrong, it powers off: the host waits for nothing.
/bin/busybox mkdir -p /proc /sys /dev /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin

stop() {
  sync
  poweroff -f
}
trap stop EXIT

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
while read -r module; do
  insmod "/modules/$module" || echo "guest: insmod $module failed"
done < /modules/order

mkdir -p /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /newroot || { dmesg | tail -30; ls /sys/bus/virtio/devices; exit 1; }
for place in tmp run var/tmp root home; do
  mount -t tmpfs -o mode=0755 tmpfs "/newroot/$place" || exit 1
done
chmod 1777 /newroot/tmp /newroot/var/tmp
mkdir -p /newroot/run/results /newroot/run/user/0
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results /newroot/run/results || exit 1
mount -t devtmpfs dev /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
mount -t tmpfs tmpfs /newroot/dev/shm
mount -t proc proc /newroot/proc
mount -t sysfs sys /newroot/sys
mount -t configfs configfs /newroot/sys/kernel/config 2>/dev/null || true
cp /command /newroot/run/command

# The kernel's own requests for modules (a sound card's sequencer driver) run here, outside the
# command's root: they go to that root's modprobe.
rm -f /sbin/modprobe
printf '#!/bin/busybox sh\nexec /bin/busybox chroot /newroot /sbin/modprobe "$@"\n' > /sbin/modprobe
chmod +x /sbin/modprobe
echo /sbin/modprobe > /proc/sys/kernel/modprobe
echo "guest: running the command"
chroot /newroot /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8 \
  TMPDIR=/tmp XDG_RUNTIME_DIR=/run/user/0 RESULTS_DIR=/run/results /bin/bash /run/command
status=$?
echo "guest: the command ended with status $status"
echo "$status" > /newroot/run/results/.status
