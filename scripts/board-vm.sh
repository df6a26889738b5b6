#!/usr/bin/env bash
# The board in a box: a Debian 12 armhf system under qemu-system-arm, where systemd runs the
# daemon installed from dist/'s .deb.
#
#   scripts/board-vm.sh image   builds the system's disk image once and keeps it in the cache
#                               folder (BASALT_VM_CACHE, /var/cache/basalt-board-vm when
#                               unset); about 10 minutes, with the package registry apt uses
#   scripts/board-vm.sh test    boots the cached image with no network, installs
#                               dist/basalt_*_armhf.deb with apt and runs the service checks
#                               (scripts/board-vm-checks.sh); the results are copied to
#                               build/board-vm/ and any failed check makes the exit status 1
#
# The cached image is never written by a test: each boot runs on a copy-on-write overlay that
# is removed afterwards. A VM that runs past BASALT_VM_TIMEOUT seconds (test: 3600) is killed
# by its PID. The VM gets BASALT_VM_CPUS cores and 1 GiB of memory: 2 cores, or 1 on a host
# of 4 cores or fewer, which runs CI's other work beside the VM. There a guest of two
# emulated cores stalled in 3 of 4 CI runs: the daemon's first start went silent for 2.5
# minutes as mining began, the guest's cores busy all the while (most likely one spinning on
# a kernel lock that the other holds while the host runs something else), and no share came.
# With one core the same load mines at once.
#
# The image: debootstrap's first stage runs here (a host without binfmt_misc cannot run an
# armhf chroot), its second stage inside the VM, booted once from a small busybox initrd;
# later boots use Debian's own kernel and initramfs, read out of the image.
set -euo pipefail
cd "$(dirname "$0")/.."

cache=${BASALT_VM_CACHE:-/var/cache/basalt-board-vm}
cpus=${BASALT_VM_CPUS:-$(($(nproc) > 4 ? 2 : 1))}
label=basalt-root
suite=bookworm
start=$SECONDS
say() { printf '[board-vm %4ds] %s\n' $((SECONDS - start)) "$*"; }
die() {
  printf 'board-vm: %s\n' "$*" >&2
  exit 1
}

usage() {
  echo "usage: $0 image|test" >&2
  exit 2
}

# Every tool a step needs, named when missing, with the Debian package that brings it.
need() {
  local missing=() tool
  for tool in "$@"; do
    command -v "${tool%%=*}" >/dev/null || missing+=("${tool%%=*} (Debian package ${tool#*=})")
  done
  [ ${#missing[@]} -eq 0 ] || die "missing: ${missing[*]}"
}

# The Debian mirror apt itself uses (the first URI of its sources for the release).
mirror() {
  local uri
  uri=$(grep -hE '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
    grep -v -- '-security' | sed -E 's/^URIs:[[:space:]]*//; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//' |
    awk '{print $1}' | grep -E '/debian/?$' | head -n1)
  [ -n "$uri" ] || die "no Debian mirror found in apt's sources"
  echo "$uri"
}

# Runs qemu on DISKS (the last becomes vda) until it powers off, at most LIMIT seconds; the
# console goes to LOG. A VM past its limit is killed by its PID.
boot() {
  local limit=$1 log=$2 kernel=$3 initrd=$4 append=$5
  shift 5
  local drives=() disk
  for disk in "$@"; do
    drives+=(-drive "if=none,id=d${#drives[@]},file=$disk,format=${disk##*.},cache=unsafe"
      -device "virtio-blk-device,drive=d${#drives[@]}")
  done
  # format= from the file name's extension: raw or qcow2.
  drives=("${drives[@]//format=img/format=raw}")
  qemu-system-arm -M virt -cpu cortex-a15 -smp "$cpus" -m 1024 -nic none -nographic \
    -monitor none -serial "file:$log" -no-reboot \
    -kernel "$kernel" -initrd "$initrd" -append "$append" "${drives[@]}" </dev/null &
  vm_pid=$!
  local waited=0
  while kill -0 "$vm_pid" 2>/dev/null; do
    if [ "$waited" -ge "$limit" ]; then
      say "the VM ran past its limit of ${limit}s: killing it (PID $vm_pid)"
      kill "$vm_pid" 2>/dev/null || true
      sleep 2
      kill -9 "$vm_pid" 2>/dev/null || true
      wait "$vm_pid" 2>/dev/null || true
      vm_pid=
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
  wait "$vm_pid" || true
  vm_pid=
}
vm_pid=
kill_vm() { [ -z "$vm_pid" ] || kill -9 "$vm_pid" 2>/dev/null || true; }
# Whatever way the script ends, it kills its VM and removes its files.
scratch=
trap 'kill_vm; [ -z "$scratch" ] || rm -rf "$scratch"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The packages of the system: systemd with udev and dbus, the kernel (LPAE: qemu's virt board
# places its memory above 4 GiB of physical address), busybox for Debian's initramfs (a
# minbase system has no other shell tools there), the package's run-time libraries, and what
# the checks use.
packages=systemd,systemd-sysv,udev,dbus,linux-image-armmp-lpae,initramfs-tools,busybox,kmod
packages+=,libjansson4,libssl3,libb2-1,libstdc++6,libgcc-s1,procps,e2fsprogs

image() {
  need qemu-system-arm=qemu-system-arm debootstrap=debootstrap mkfs.ext4=e2fsprogs \
    debugfs=e2fsprogs cpio=cpio dpkg-deb=dpkg
  mkdir -p "$cache"
  local work
  work=$(mktemp -d "$cache/build.XXXXXX")
  scratch=$work
  # The board's static busybox for the first boot's initrd: downloaded and unpacked here,
  # not installed (it would take the place of this machine's own).
  local bb=$work/busybox/bin/busybox
  (cd "$work" && apt-get download busybox-static:armhf >/dev/null 2>&1) &&
    dpkg-deb -x "$work"/busybox-static_*_armhf.deb "$work/busybox" ||
    die "missing: busybox-static:armhf from apt (dpkg --add-architecture armhf; apt-get update)"
  local root=$work/root
  say "cache: $cache"
  say "debootstrap, first stage ($suite armhf, minbase, from $(mirror))"
  debootstrap --foreign --arch=armhf --variant=minbase --include="$packages" \
    "$suite" "$root" "$(mirror)" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log"; die "debootstrap's first stage failed"; }

  say "the kernel for the first boot, from the downloaded package"
  local kdeb kdir=$work/kernel
  kdeb=$(ls "$root"/var/cache/apt/archives/linux-image-6*-armmp-lpae_*.deb | head -n1)
  dpkg-deb -x "$kdeb" "$kdir"
  local kver
  kver=$(ls "$kdir/lib/modules")

  say "a busybox initrd that runs the second stage"
  local ird=$work/initrd
  mkdir -p "$ird"/{bin,dev,proc,sys,mnt,lib/modules}
  cp "$bb" "$ird/bin/busybox"
  # The modules that the virt board's disk and the image's file system need, in load order.
  local mods=(virtio virtio_ring virtio_mmio virtio_blk crc16 mbcache jbd2 crc32c_generic
    libcrc32c ext4) m f
  for m in "${mods[@]}"; do
    f=$(find "$kdir/lib/modules/$kver" -name "$m.ko*" | head -n1)
    [ -n "$f" ] || continue
    case $f in
      *.xz) xz -dc "$f" >"$ird/lib/modules/$m.ko" ;;
      *) cp "$f" "$ird/lib/modules/$m.ko" ;;
    esac
  done
  cat >"$ird/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in virtio virtio_ring virtio_mmio virtio_blk crc16 mbcache jbd2 crc32c_generic libcrc32c ext4; do
  [ -f /lib/modules/$m.ko ] && insmod /lib/modules/$m.ko 2>/dev/null
done
sleep 2
dev=$(findfs LABEL=basalt-root)
echo "second stage on $dev"
mount -t ext4 "$dev" /mnt || { echo "BOARD-VM-FAILED: no root"; poweroff -f; }
mount -t proc proc /mnt/proc
mount -t sysfs sys /mnt/sys
mount -o bind /dev /mnt/dev
if chroot /mnt /debootstrap/debootstrap --second-stage; then
  chroot /mnt /bin/sh /root/configure.sh && echo BOARD-VM-IMAGE-DONE
else
  tail -n 30 /mnt/debootstrap/debootstrap.log
  echo "BOARD-VM-FAILED: second stage"
fi
umount /mnt/dev /mnt/proc /mnt/sys
sync
umount /mnt
sync
poweroff -f
EOF
  chmod 755 "$ird/init"
  (cd "$ird" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

  say "the system's configuration"
  configure_root "$root"

  say "the disk image (ext4, label $label)"
  mkfs.ext4 -q -L "$label" -d "$root" "$work/root.img" 3G >/dev/null
  rm -rf "$root"

  say "second stage inside the VM (most of it the kernel package's post-install)"
  boot "${BASALT_VM_TIMEOUT:-3600}" "$work/console.log" "$kdir/boot/vmlinuz-$kver" \
    "$work/initrd.gz" "console=ttyAMA0 panic=-1" "$work/root.img" ||
    die "the second stage did not finish; the console is in $work/console.log"
  grep -q BOARD-VM-IMAGE-DONE "$work/console.log" ||
    { tail -n 40 "$work/console.log"; die "the second stage failed"; }

  say "Debian's kernel and initramfs, read out of the image"
  debugfs -R "dump /boot/vmlinuz-$kver $work/vmlinuz" "$work/root.img" 2>/dev/null
  debugfs -R "dump /boot/initrd.img-$kver $work/initrd.img" "$work/root.img" 2>/dev/null
  [ -s "$work/vmlinuz" ] && [ -s "$work/initrd.img" ] || die "no kernel or initramfs in the image"
  mv "$work/vmlinuz" "$work/initrd.img" "$cache/"
  mv "$work/root.img" "$cache/root.img"
  say "cached: $cache/root.img ($(du -h "$cache/root.img" | cut -f1) used), vmlinuz, initrd.img"
}

# The files of the system that debootstrap does not write: the mounts, the name, a console
# with root logged in for whoever watches, and the unit that runs the checks at boot.
configure_root() {
  local root=$1
  cat >"$root/etc/fstab" <<EOF
LABEL=$label / ext4 errors=remount-ro 0 1
EOF
  echo board >"$root/etc/hostname"
  printf '127.0.0.1 localhost\n127.0.1.1 board\n::1 localhost\n' >"$root/etc/hosts"
  cat >"$root/root/configure.sh" <<'EOF'
set -e
passwd -d root
systemctl enable basalt-board-checks.service
# No network: apt takes the .deb and the dependencies already on the system, from no mirror.
rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
apt-get clean
# The journal kept in memory only; the clock is the VM's.
mkdir -p /etc/systemd/journald.conf.d
printf '[Journal]\nStorage=volatile\n' >/etc/systemd/journald.conf.d/board-vm.conf
systemctl mask systemd-timesyncd.service apt-daily.timer apt-daily-upgrade.timer \
  e2scrub_all.timer fstrim.timer 2>/dev/null || true
rm -f /root/configure.sh
EOF
  # The checks come on a second disk (label basalt-work) at each test; the results go back
  # on it, and the VM powers off.
  cat >"$root/etc/systemd/system/basalt-board-checks.service" <<'EOF'
[Unit]
Description=board-vm: the service checks of a test run, then power off
After=multi-user.target
ConditionPathExists=/dev/disk/by-label/basalt-work

[Service]
Type=oneshot
ExecStartPre=/bin/mkdir -p /board-vm
ExecStartPre=/bin/mount /dev/disk/by-label/basalt-work /board-vm
ExecStart=/bin/sh -c '/bin/bash /board-vm/checks.sh >/board-vm/out/checks.log 2>&1; echo $? >/board-vm/out/status'
ExecStartPost=/bin/sh -c 'sync; umount /board-vm; systemctl --no-block poweroff'
TimeoutStartSec=infinity
StandardOutput=journal+console

[Install]
WantedBy=multi-user.target
EOF
}

test_run() {
  need qemu-system-arm=qemu-system-arm qemu-img=qemu-utils \
    mkfs.ext4=e2fsprogs debugfs=e2fsprogs
  local deb
  deb=$(ls dist/basalt_*_armhf.deb 2>/dev/null | sort -V | tail -n1 || true)
  [ -n "$deb" ] || die "missing: dist/basalt_*_armhf.deb (scripts/package.sh armhf deb builds it)"
  local f
  for f in root.img vmlinuz initrd.img; do
    [ -f "$cache/$f" ] || die "missing: the cached image's $cache/$f ($0 image builds it)"
  done
  local out=build/board-vm work
  rm -rf "$out"
  mkdir -p "$out"
  work=$(mktemp -d)
  scratch=$work
  local overlay=$work/overlay.qcow2
  local image_stamp
  image_stamp=$(stat -c '%s %Y' "$cache/root.img")
  say "package: $deb; image: $cache/root.img"
  say "the copy-on-write overlay over the cached image, and the disk with the checks"
  qemu-img create -q -f qcow2 -b "$cache/root.img" -F raw "$overlay"
  mkdir -p "$work/disk/out"
  cp "$deb" "$work/disk/"
  cp scripts/board-vm-checks.sh "$work/disk/checks.sh"
  mkfs.ext4 -q -L basalt-work -d "$work/disk" "$work/work.img" 256M >/dev/null
  local limit=${BASALT_VM_TIMEOUT:-3600}
  say "booting (no network, emulated cores: ${cpus}, at most ${limit}s); the checks' steps follow"
  # The checks' steps, as the VM's console prints them.
  touch "$work/console.log"
  tail -n +1 -F --pid=$$ "$work/console.log" 2>/dev/null | grep --line-buffered -a '^\[vm ' &
  local tail_pid=$!
  local booted=0
  boot "$limit" "$work/console.log" "$cache/vmlinuz" "$cache/initrd.img" \
    "root=LABEL=$label ro console=ttyAMA0 panic=-1 quiet" "$work/work.img" "$overlay" || booted=1
  sleep 1
  kill "$tail_pid" 2>/dev/null || true
  wait "$tail_pid" 2>/dev/null || true
  cp "$work/console.log" "$out/console.log"
  rm -f "$overlay"
  [ "$(stat -c '%s %Y' "$cache/root.img")" = "$image_stamp" ] ||
    die "the cached image changed during the test"
  [ "$booted" -eq 0 ] || die "the VM did not finish within ${limit}s; its console is in $out/console.log"
  say "the results, copied out to $out/"
  debugfs -R "rdump /out $out" "$work/work.img" >/dev/null 2>&1 || true
  [ -f "$out/out/status" ] || die "the checks left no status; the console is in $out/console.log"
  local status
  status=$(cat "$out/out/status")
  say "the checks:"
  grep -aE '^(ok|FAIL) ' "$out/out/checks.log" || true
  say "$(grep -c '^ok ' "$out/out/checks.log") checks passed, $(grep -c '^FAIL ' "$out/out/checks.log") failed; the log: $out/out/checks.log"
  [ "$status" = 0 ] || die "checks failed (status $status)"
  say "all checks passed"
}

case ${1:-} in
  image) image ;;
  test) test_run ;;
  *) usage ;;
esac
