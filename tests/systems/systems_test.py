"""Flyvane on clean Debian systems, as a new user gets it: the package
installed with apt into a minimal root of one release, and the portable
archive unpacked into a root that has no library beyond Xvfb and Mesa.

Each run lays a throwaway layer over a cached root (tests/systems/make-root)
in a mount namespace of its own, so the cached root is never changed and every
mount goes away with the namespace, whatever happens to the test.

Environment: FLYVANE_RELEASE (bookworm, trixie), FLYVANE_DEB, FLYVANE_ARCHIVE,
FLYVANE_VERSION (CMake's project version).
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
from support import Child, check_serves, free_port, ping, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RELEASE = os.environ.get("FLYVANE_RELEASE", "trixie")
DEB = os.environ.get("FLYVANE_DEB", "")
ARCHIVE = os.environ.get("FLYVANE_ARCHIVE", "")
VERSION = os.environ.get("FLYVANE_VERSION", "")
# Pixels of the QR code's dark modules, as the window draws them.
QR_DARK = (16, 19, 24)
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Runs in the new mount namespace: the layer over the cached root, then what
# a program in it needs of /proc and /dev. Waits for its standard input to
# close, then takes everything down; the namespace dies with it in any case.
MOUNT = r"""
set -eu
mount -t tmpfs -o mode=755 flyvane-layer "$T/layer"
mkdir "$T/layer/upper" "$T/layer/work"
mount -t overlay flyvane-root -o "lowerdir=$BASE,upperdir=$T/layer/upper,workdir=$T/layer/work" "$T/root"
R="$T/root"
mount -t proc proc "$R/proc"
mount -t tmpfs -o mode=755 flyvane-dev "$R/dev"
for node in null zero full random urandom tty; do
  touch "$R/dev/$node"
  mount --bind "/dev/$node" "$R/dev/$node"
done
mkdir "$R/dev/pts" "$R/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$R/dev/pts"
ln -s pts/ptmx "$R/dev/ptmx"
mount -t tmpfs -o mode=1777 flyvane-shm "$R/dev/shm"
mkdir -p "$ARCHIVES"
mount --bind "$ARCHIVES" "$R/var/cache/apt/archives"
echo ready
cat >/dev/null
umount -R "$R"
umount "$T/layer"
"""


class Root:
    """A clean copy of the cached root of one release; `run` and `start`
    run programs inside it with chroot, as root or as the user `player`."""

    def __init__(self, release):
        made = subprocess.run([os.path.join(HERE, "make-root"), release], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=1800)
        if made.returncode != 0:
            raise AssertionError(f"make-root {release} failed:\n{made.stderr.decode(errors='replace')}")
        self.release = release
        self.base = made.stdout.decode().strip().splitlines()[-1]
        self.folder = tempfile.mkdtemp(prefix=f"flyvane-{release}-")
        self.dir = os.path.join(self.folder, "root")
        os.mkdir(self.dir)
        os.mkdir(os.path.join(self.folder, "layer"))
        env = dict(os.environ, T=self.folder, BASE=self.base,
                   ARCHIVES=os.path.join(os.path.dirname(self.base), release + ".archives"))
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNT],
                                       env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        # Each run its own user id: copies of Flyvane share an instance lock
        # per user, and the roots share this machine's network.
        self.uid = 20000 + os.getpid() % 20000
        self.home = "/home/player"
        try:
            if self.holder.stdout.readline().strip() != b"ready":
                raise AssertionError("the root's mounts failed")
            self.run(["useradd", "--uid", str(self.uid), "--create-home", "--shell", "/bin/sh", "player"])
        except BaseException:
            self.close()
            raise

    def command(self, args, user=False, env=None):
        values = {"PATH": PATH, "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}
        if user:
            values.update(HOME=self.home, USER="player")
        values.update(env or {})
        as_user = ["--userspec=player:player"] if user else []
        return (["nsenter", f"--target={self.holder.pid}", "--mount", "chroot", *as_user, self.dir,
                 "env", "-i"] + [f"{k}={v}" for k, v in values.items()] + list(args))

    def run(self, args, user=False, env=None, seconds=600, check=True):
        done = subprocess.run(self.command(args, user, env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=seconds)
        text = done.stdout.decode("utf-8", "replace")
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(args)} exited with {done.returncode} in the {self.release} root:\n{text}")
        return text

    def start(self, args, user=False, env=None):
        return Child(self.command(args, user, env))

    def shell(self, script, user=False):
        return self.run(["sh", "-c", script], user=user)

    def exists(self, path):
        return subprocess.run(self.command(["test", "-e", path]), stdout=subprocess.DEVNULL).returncode == 0

    def put(self, source, destination):
        """Copies a file of this machine into the root."""
        with open(source, "rb") as f:
            done = subprocess.run(self.command(["sh", "-c", f"cat >{shlex.quote(destination)}"]), stdin=f,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if done.returncode != 0:
            raise AssertionError(done.stdout.decode(errors="replace"))

    def close(self):
        # Whatever a failed test left running in the root goes first: it
        # would keep the root's mounts alive.
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.readlink(f"/proc/{pid}/root") == self.dir:
                    os.kill(int(pid), 9)
            except OSError:
                pass
        if self.holder.poll() is None:
            self.holder.stdin.close()
            try:
                self.holder.wait(60)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait()
        self.holder.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def qr_pixels(ppm):
    """Dark QR pixels in a binary PPM (P6, 8 bits; comments allowed)."""
    fields, at = [], 0
    while len(fields) < 4 and at < len(ppm):
        if ppm[at:at + 1].isspace():
            at += 1
        elif ppm[at:at + 1] == b"#":
            at = ppm.index(b"\n", at) + 1
        else:
            end = at
            while end < len(ppm) and not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[at:end])
            at = end
    if fields[:1] != [b"P6"] or len(fields) < 4 or fields[3] != b"255":
        return 0
    pixels = ppm[at + 1:at + 1 + int(fields[1]) * int(fields[2]) * 3]
    dark = bytes(QR_DARK)
    return sum(1 for i in range(0, len(pixels) - 2, 3) if pixels[i:i + 3] == dark)


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the clean-system tests need root (debootstrap, chroot, mount namespaces)")
    for name, path in (("FLYVANE_DEB", DEB), ("FLYVANE_ARCHIVE", ARCHIVE)):
        if not os.path.isfile(path):
            raise AssertionError(f"{name}={path} is missing: run tools/package first")


class RootTest(unittest.TestCase):
    def setUp(self):
        self.root = Root(RELEASE)
        self.addCleanup(self.root.close)

    def check_relay(self, relay, settings):
        """The relay, as the unprivileged user, serves the page and the
        ping, keeps its settings in `settings` (a path in the root) and has
        its data channel: the TLS and SCTP libraries linked in work with
        nothing of theirs installed."""
        port = free_port()
        child = self.root.start([relay, "--port", str(port), "--bind", "127.0.0.1"], user=True)
        self.addCleanup(child.stop)
        check_serves(self, child, port, VERSION, 120)
        wait_for(lambda: settings in child.output(), 30, "the relay to name its settings file")
        self.assertEqual(child.stop(), 0, child.output())
        self.assertIn("Interface do controle", child.output())
        self.assertNotIn("canal de dados indisponível", child.output())
        owner = self.root.run(["stat", "-c", "%u", settings]).strip()
        self.assertEqual(owner, str(self.root.uid))
        self.assertIn("port=", self.root.run(["cat", settings]))

    def check_window(self, program, settings):
        """The window opens under Xvfb in the root and draws the QR code."""
        port = free_port()
        self.root.shell(f"mkdir -p {shlex.quote(os.path.dirname(settings))} && "
                        f"printf 'bind_address=127.0.0.1\\nport={port}\\n' >{shlex.quote(settings)}", user=True)
        self.root.run(["mkdir", "-p", "/tmp/screen"])
        # Xvfb picks a free display itself and names it on its output.
        xvfb = self.root.start(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                "-fbdir", "/tmp/screen"])
        self.addCleanup(xvfb.stop)
        number = wait_for(lambda: re.search(r"^(\d+)$", xvfb.output(), re.M) or xvfb.process.poll() is not None,
                          60, "Xvfb to start")
        self.assertIsNone(xvfb.process.poll(), xvfb.output())
        display = ":" + number.group(1)
        window = self.root.start([program], user=True, env={"DISPLAY": display})
        self.addCleanup(window.stop)

        def qr_on_screen():
            if window.process.poll() is not None:
                return -1
            shot = subprocess.run(["convert", "xwd:-", "-depth", "8", "ppm:-"],
                                  input=subprocess.run(self.root.command(["cat", "/tmp/screen/Xvfb_screen0"]),
                                                       stdout=subprocess.PIPE).stdout,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
            count = qr_pixels(shot)
            return count if count > 5000 else None

        count = wait_for(qr_on_screen, 120, "the window to draw the QR code")
        self.assertGreater(count, 5000, window.output())
        wait_for(lambda: ping(port), 30, "the window's server to answer")
        self.assertEqual(window.stop(), 0, window.output())


class Package(RootTest):
    """The .deb: installed with apt from the release alone, run, removed."""

    def test_installs_runs_and_leaves_nothing_when_removed(self):
        self.root.put(DEB, "/tmp/" + os.path.basename(DEB))
        # Without recommended packages: the package's own dependencies must be
        # enough for both programs.
        install = ["apt-get", "install", "-y", "--no-install-recommends", "/tmp/" + os.path.basename(DEB)]
        text = self.root.run(install, check=False)
        if "Unable to fetch" in text or "404" in text:
            # The cached root's package lists are older than the mirror.
            self.root.run(["apt-get", "update", "-qq"])
            text = self.root.run(install, check=False)
        self.assertIn("Setting up flyvane ", text)
        status = self.root.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", "flyvane"])
        self.assertEqual(status, f"install ok installed {VERSION}")
        files = [line for line in self.root.run(["dpkg-query", "-L", "flyvane"]).splitlines() if line]
        self.assertIn("/usr/bin/flyvane-relay", files)

        self.check_relay("flyvane-relay", f"{self.root.home}/.config/flyvane/flyvane-server.conf")
        self.check_window("flyvane", f"{self.root.home}/.config/flyvane/flyvane-server.conf")

        self.root.run(["apt-get", "remove", "-y", "flyvane"])
        self.assertNotIn("installed", self.root.run(["dpkg-query", "-W", "-f", "${Status}", "flyvane"], check=False))
        # Every file the package held is gone, and every folder that no other
        # package holds.
        script = """for f; do
          if [ -d "$f" ] && [ ! -L "$f" ]; then dpkg-query -S "$f" >/dev/null 2>&1 || echo "$f"
          elif [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi
        done"""
        left = self.root.run(["sh", "-c", script, "sh", *[f for f in files if f != "/."]]).split()
        self.assertEqual(left, [])


class Archive(RootTest):
    """The portable archive, unpacked by the user in a root with no library
    installed beyond Xvfb and Mesa."""

    def test_runs_where_it_is_unpacked(self):
        self.root.put(ARCHIVE, "/tmp/flyvane.tar.gz")
        self.root.run(["tar", "-C", self.root.home, "-xzf", "/tmp/flyvane.tar.gz"], user=True)
        folder = f"{self.root.home}/flyvane-{VERSION}-linux-x86_64"
        listing = self.root.run(["ls", folder]).split()
        self.assertEqual(sorted(listing), ["LEIA-ME.txt", "copyright", "flyvane", "flyvane-relay",
                                           "flyvane.desktop", "flyvane.png"])
        # The folder is writable: the settings live beside the programs.
        self.check_relay(f"{folder}/flyvane-relay", f"{folder}/flyvane-server.conf")
        self.assertFalse(self.root.exists(f"{self.root.home}/.config/flyvane"))
        self.check_window(f"{folder}/flyvane", f"{folder}/flyvane-server.conf")


if __name__ == "__main__":
    unittest.main(verbosity=2)
