"""Boots Debian's own kernel under qemu-system-x86_64 (TCG) with a busybox
initramfs that holds the relay, the VM test program and the shared libraries
both need, and runs the program there as init's last step. The kernel and
its modules come from tests/vm/prepare-kernel (cached under
~/.cache/flyvane/vm/); the initramfs is made afresh from the build.

    vm_test.py RELAY PROGRAM [--bench]

Exits with the program's status. The program's output is printed.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUSYBOX = "/bin/busybox"


def kernel_folder():
    done = subprocess.run([os.path.join(HERE, "prepare-kernel")], stdout=subprocess.PIPE, text=True, check=True)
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


INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
ifconfig lo 127.0.0.1 up
insmod /lib/evdev.ko
insmod /lib/joydev.ko
/opt/flyvane_vm_joystick --relay /opt/flyvane-relay --uinput-module /lib/uinput.ko {extra}
status=$?
echo "vm_joystick exited with $status"
/opt/flyvane_vm_joystick --exit $((status + 1))
poweroff -f
"""


def build_initramfs(kernel, relay, program, extra):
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

    for folder in ("bin", "proc", "sys", "dev", "tmp", "lib", "opt", "etc"):
        made.add(folder)
        archive.folder(folder)
    put("/bin/busybox", open(BUSYBOX, "rb").read())
    put("/init", INIT.format(extra=extra).encode())
    put("/etc/passwd", b"root:x:0:0::/tmp/root:/bin/sh\nuser:x:1000:1000::/tmp/user:/bin/sh\n", 0o644)
    for module in ("evdev.ko", "joydev.ko", "uinput.ko"):
        put("/lib/" + module, open(os.path.join(kernel, module), "rb").read(), 0o644)
    put("/opt/flyvane-relay", open(relay, "rb").read())
    put("/opt/flyvane_vm_joystick", open(program, "rb").read())
    # Each library where the loader looks for it, and the loader itself.
    seen = set()
    for binary in (relay, program):
        for path in libraries(binary):
            real = os.path.realpath(path)
            if path in seen:
                continue
            seen.add(path)
            put(path, open(real, "rb").read())
            if path.startswith("/lib64/") or path.startswith("/lib/"):
                continue
    return archive.finish()


def main():
    relay, program = sys.argv[1], sys.argv[2]
    extra = " ".join(sys.argv[3:])
    kernel = kernel_folder()
    work = tempfile.mkdtemp(prefix="flyvane-vm-")
    try:
        initramfs = os.path.join(work, "initramfs.cpio")
        with open(initramfs, "wb") as f:
            f.write(build_initramfs(kernel, relay, program, extra))
        command = [
            "qemu-system-x86_64", "-accel", "tcg", "-m", "768", "-smp", "1",
            "-nodefaults", "-no-reboot", "-display", "none", "-serial", "stdio", "-monitor", "none",
            "-kernel", os.path.join(kernel, "vmlinux"), "-initrd", initramfs,
            "-append", "console=ttyS0 quiet panic=-1 rdinit=/init",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        ]
        started = time.monotonic()
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=int(os.environ.get("FLYVANE_VM_TIMEOUT", "1200")))
        sys.stdout.write(done.stdout.decode("utf-8", "replace"))
        print("vm_test: QEMU ended with %d after %.1f s" % (done.returncode, time.monotonic() - started))
        # isa-debug-exit: QEMU's status is 2 * value + 1, and init writes
        # the program's status + 1; anything else is a VM that never got there.
        if done.returncode % 2 == 1 and done.returncode >= 3:
            return (done.returncode - 1) // 2 - 1
        print("vm_test: the VM ended without the program's status")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
