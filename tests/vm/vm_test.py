"""Boots Debian's own kernel under qemu-system-x86_64 (TCG) on a Debian 12
root with Wine, SDL2 and udev (tests/vm/make-image, an ext4 image on a
virtio disk, booted on a throw-away snapshot), and runs the VM test program
there. A busybox initramfs loads the modules the root needs, mounts it,
copies in the relay, the test program, the Windows reader and the
libraries the first two were built against but the root lacks (found
through LD_LIBRARY_PATH, which the Wine reader's start clears), and
switches root. There
udevd starts, as on a desktop, and then the program. The kernel and its
modules come from tests/vm/prepare-kernel; both are cached under
~/.cache/flyvane/vm/.

    vm_test.py RELAY PROGRAM [--wine-reader EXE] [--bench]

Exits with the program's status. The VM's console is printed as it comes; a
VM that gives no status within FLYVANE_VM_TIMEOUT seconds (default
VM_TIMEOUT) has hung: QEMU is stopped and the console's last lines are
repeated under the verdict.
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUSYBOX = "/bin/busybox"


def prepared(script):
    done = subprocess.run([os.path.join(HERE, script)], stdout=subprocess.PIPE, text=True, check=True)
    return done.stdout.strip().splitlines()[-1]


def libraries(program):
    """What the dynamic loader maps for `program`: (path inside, path outside)."""
    out = subprocess.run(["ldd", program], stdout=subprocess.PIPE, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split()
        if "=>" in parts:
            path = parts[parts.index("=>") + 1]
        elif parts and parts[0].startswith("/"):
            path = parts[0]
        else:
            continue
        if os.path.isfile(path):
            found.append(path)
    return found


class Cpio:
    """An uncompressed newc archive: the kernel unpacks it without a decompressor."""

    def __init__(self):
        self.data = bytearray()
        self.inode = 1

    def _entry(self, name, mode, body=b"", nlink=1):
        name_bytes = name.encode() + b"\0"
        header = "070701" + "".join("%08X" % v for v in (
            self.inode, mode, 0, 0, nlink, 0, len(body), 0, 0, 0, 0, len(name_bytes), 0))
        self.inode += 1
        self.data += header.encode() + name_bytes
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += body
        self.data += b"\0" * (-len(self.data) % 4)

    def folder(self, name):
        self._entry(name, stat.S_IFDIR | 0o755, nlink=2)

    def file(self, name, body, mode=0o755):
        self._entry(name, stat.S_IFREG | mode, body)

    def link(self, name, target):
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


# The initramfs: modules, the root disk, our files in a tmpfs inside it.
INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in $(cat /lib/modules/order); do
  [ "$module" = uinput ] || insmod /lib/modules/$module.ko || echo "init: insmod $module failed"
done
mkdir -p /newroot
i=0
while [ ! -b /dev/vda ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
mount -t ext4 /dev/vda /newroot || { echo "init: no root disk"; poweroff -f; }
mkdir -p /newroot/opt/flyvane
mount -t tmpfs tmpfs /newroot/opt/flyvane
cp -a /opt/flyvane/. /newroot/opt/flyvane/
cp /bin/busybox /lib/modules/uinput.ko /newroot/opt/flyvane/
for m in dev proc sys; do mount --move /$m /newroot/$m; done
exec switch_root /newroot /opt/flyvane/stage2
"""

# In the Debian root: what a desktop has running before a game starts.
STAGE2 = """#!/opt/flyvane/busybox sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
B=/opt/flyvane/busybox
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
$B ifconfig lo 127.0.0.1 up
/usr/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add
udevadm settle --timeout=30
export LD_LIBRARY_PATH=/opt/flyvane/lib
/opt/flyvane/bin/vm_joystick --relay /opt/flyvane/bin/flyvane-relay --uinput-module /opt/flyvane/uinput.ko {extra}
status=$?
echo "vm_joystick exited with $status"
/opt/flyvane/bin/vm_joystick --exit $((status + 1))
$B poweroff -f
"""

# The C library the root has: the same Debian release as the build machine.
ROOT_HAS = ("ld-linux", "libc.so", "libm.so", "libpthread.so", "libdl.so", "librt.so")


def build_initramfs(kernel, relay, program, reader, extra):
    archive = Cpio()
    made = set()

    def folders(path):
        parts = path.strip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folder = "/".join(parts[:i])
            if folder not in made:
                made.add(folder)
                archive.folder(folder)

    def put(inside, body, mode=0o755):
        folders(inside)
        archive.file(inside.lstrip("/"), body, mode)

    for folder in ("bin", "proc", "sys", "dev", "lib", "opt"):
        made.add(folder)
        archive.folder(folder)
    put("/bin/busybox", open(BUSYBOX, "rb").read())
    put("/init", INIT.encode())
    modules = os.path.join(kernel, "modules")
    for name in os.listdir(modules):
        put("/lib/modules/" + name, open(os.path.join(modules, name), "rb").read(), 0o644)
    put("/opt/flyvane/stage2", STAGE2.format(extra=extra).encode())
    seen = set()
    for inside, binary in (("flyvane-relay", relay), ("vm_joystick", program)):
        put("/opt/flyvane/bin/" + inside, open(binary, "rb").read())
        for path in libraries(binary):
            name = os.path.basename(path)
            if name not in seen and not name.startswith(ROOT_HAS):
                seen.add(name)
                put("/opt/flyvane/lib/" + name, open(os.path.realpath(path), "rb").read())
    if reader:
        put("/opt/flyvane/wine_joystick.exe", open(reader, "rb").read())
    return archive.finish()


# A whole run takes well under a minute here; TCG on a busy two-core machine
# a few times that. A VM still running after this has hung.
VM_TIMEOUT = 240
# The console lines repeated under the verdict of a hung VM.
LAST_LINES = 40


def run_vm(command, timeout):
    """Runs QEMU (or whatever `command` is) with its serial console echoed as
    it comes, so that a hang shows how far the VM got even when something
    stops this script. Stops it after `timeout` seconds, with its whole
    process group, and says so with the console's last lines.

    Returns (exit code or None when it was stopped, the console's lines)."""
    started = time.monotonic()
    # A group of its own: whatever the command started goes with it.
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             start_new_session=True)
    lines = []

    def echo():
        for raw in child.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            lines.append(line)
            print(line, flush=True)

    reader = threading.Thread(target=echo, daemon=True)
    reader.start()
    try:
        code = child.wait(timeout)
    except subprocess.TimeoutExpired:
        code = None
    except BaseException:
        stop_group(child)
        raise
    if code is None:
        stop_group(child)
    reader.join(10)
    if not reader.is_alive():
        child.stdout.close()
    took = time.monotonic() - started
    if code is None:
        print("vm_test: the VM hung: no status after %.0f s, QEMU stopped; its console's last lines:" % took)
        for line in lines[-LAST_LINES:] or ["(nothing)"]:
            print("  | " + line)
    else:
        print("vm_test: QEMU ended with %d after %.1f s" % (code, took))
    sys.stdout.flush()
    return code, lines


def stop_group(child):
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    child.wait()


def main():
    # A stop from outside (ctest, a terminal) takes QEMU and the work folder
    # with it: QEMU runs in a group of its own, which no signal to ours reaches.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    relay, program = sys.argv[1], sys.argv[2]
    rest = sys.argv[3:]
    reader = None
    if "--wine-reader" in rest:
        at = rest.index("--wine-reader")
        reader = rest[at + 1]
        rest[at + 1] = "/opt/flyvane/wine_joystick.exe"
    kernel = prepared("prepare-kernel")
    image = prepared("make-image")
    work = tempfile.mkdtemp(prefix="flyvane-vm-")
    try:
        initramfs = os.path.join(work, "initramfs.cpio")
        with open(initramfs, "wb") as f:
            f.write(build_initramfs(kernel, relay, program, reader, " ".join(rest)))
        command = [
            "qemu-system-x86_64", "-accel", "tcg,thread=multi", "-m", "2048", "-smp", "4",
            "-nodefaults", "-no-reboot", "-display", "none", "-serial", "stdio", "-monitor", "none",
            "-kernel", os.path.join(kernel, "vmlinux"), "-initrd", initramfs,
            "-append", "console=ttyS0 quiet panic=-1 rdinit=/init",
            # snapshot: what the run writes goes to a temporary file, never the image.
            "-drive", "file=%s,format=raw,if=virtio,snapshot=on" % image,
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        ]
        code, _ = run_vm(command, float(os.environ.get("FLYVANE_VM_TIMEOUT", str(VM_TIMEOUT))))
        # isa-debug-exit: QEMU's status is 2 * value + 1, and init writes
        # the program's status + 1; anything else is a VM that never got there.
        if code is None:
            return 1  # hung, and said so
        if code % 2 == 1 and code >= 3:
            return (code - 1) // 2 - 1
        print("vm_test: the VM ended without the program's status")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
