"""The Debian package that tools/package builds: Debian's own checkers, apt's
view of its dependencies, and the relay out of the extracted package, run as
an unprivileged user. Nothing is installed on the machine.

Environment: FLYVANE_DEB (the .deb), FLYVANE_VERSION (CMake's project version).
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import Child, check_serves, free_port, ping, run, wait_for

DEB = os.environ["FLYVANE_DEB"]
VERSION = os.environ["FLYVANE_VERSION"]
NOBODY = 65534


def setUpModule():
    if not os.path.isfile(DEB):
        raise AssertionError(f"{DEB} is missing: run tools/package first")


class Extracted:
    """The package unpacked with dpkg-deb -x into a folder of its own."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="flyvane-deb-")
        try:
            os.chmod(self.folder, 0o755)
            self.root = os.path.join(self.folder, "root")
            run(["dpkg-deb", "-x", DEB, self.root])
        except BaseException:
            self.close()  # the test never gets it to close
            raise

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class PackageChecks(unittest.TestCase):
    def test_lintian_reports_no_errors(self):
        # Warnings are printed for the log; only errors fail. Lintian leaves
        # a file of its own in TMPDIR (mldbm-elf-*): it gets a folder that goes.
        scratch = tempfile.mkdtemp(prefix="flyvane-lintian-")
        try:
            done = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", DEB],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600,
                                  env=dict(os.environ, TMPDIR=scratch))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        text = done.stdout.decode("utf-8", "replace")
        sys.stdout.write(text)
        errors = [line for line in text.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertEqual(done.returncode, 0, text)

    def test_apt_resolves_the_dependencies(self):
        # Against this machine's package state without flyvane, so that a copy
        # already installed here does not make apt answer "already the newest".
        folder = tempfile.mkdtemp(prefix="flyvane-apt-")
        try:
            status = os.path.join(folder, "status")
            with open("/var/lib/dpkg/status", encoding="utf-8") as f:
                stanzas = f.read().split("\n\n")
            with open(status, "w", encoding="utf-8") as f:
                f.write("\n\n".join(s for s in stanzas if not s.lstrip("\n").startswith("Package: flyvane\n")))
            text = run(["apt-get", "install", "--simulate", "--no-install-recommends",
                        "-o", f"Dir::State::status={status}", os.path.abspath(DEB)])
            self.assertIn("Inst flyvane ", text)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_every_file_has_the_mode_debian_expects(self):
        # Programs 755, every other file 644, folders 755, all root's.
        listing = run(["dpkg-deb", "-c", DEB]).splitlines()
        self.assertTrue(listing)
        wrong = []
        for line in listing:
            mode, owner, _size, _day, _time, path = line.split(None, 5)
            path = path.split(" -> ")[0]
            if mode.startswith("d"):
                wanted = "drwxr-xr-x"
            elif mode.startswith("l"):
                wanted = "lrwxrwxrwx"
            else:
                wanted = "-rwxr-xr-x" if path.startswith("./usr/bin/") else "-rw-r--r--"
            if mode != wanted or owner != "root/root":
                wrong.append(f"{mode} {owner} {path} (wanted {wanted} root/root)")
        self.assertEqual(wrong, [])

    def test_menu_entry_and_appstream_data_validate(self):
        package = Extracted()
        try:
            desktops = glob.glob(package.path("usr/share/applications/*.desktop"))
            metainfos = glob.glob(package.path("usr/share/metainfo/*.metainfo.xml"))
            self.assertEqual(len(desktops), 1)
            self.assertEqual(len(metainfos), 1)
            run(["desktop-file-validate", desktops[0]])
            run(["appstreamcli", "validate", "--no-net", metainfos[0]])

            entry = open(desktops[0], encoding="utf-8").read().splitlines()
            self.assertIn("Name=Flyvane", entry)
            self.assertIn("Categories=Game;Utility;", entry)
            self.assertIn("Exec=flyvane", entry)
            icon = next(line.split("=", 1)[1] for line in entry if line.startswith("Icon="))
            sizes = sorted(int(os.path.basename(os.path.dirname(os.path.dirname(p))).split("x")[0])
                           for p in glob.glob(package.path("usr/share/icons/hicolor/*/apps", icon + ".png")))
            self.assertEqual(sizes, [16, 32, 48, 64, 128])
            self.assertIn(f'version="{VERSION}"', open(metainfos[0], encoding="utf-8").read())
        finally:
            package.close()

    def test_contents_and_permissions(self):
        package = Extracted()
        try:
            for exe in ("flyvane", "flyvane-relay"):
                path = package.path("usr/bin", exe)
                self.assertEqual(os.stat(path).st_mode & 0o7777, 0o755, exe)
                self.assertNotIn(".debug_info", run(["readelf", "-S", "-W", path]), f"{exe} is not stripped")
            unit = open(package.path("usr/lib/systemd/user/flyvane-relay.service"), encoding="utf-8").read()
            self.assertIn("ExecStart=/usr/bin/flyvane-relay\n", unit)
            self.assertIn("WantedBy=default.target", unit)
            for page in ("flyvane-relay.1.gz", "flyvane.1.gz"):
                self.assertTrue(os.path.isfile(package.path("usr/share/man/man1", page)), page)
            copyright_text = open(package.path("usr/share/doc/flyvane/copyright"), encoding="utf-8").read()
            for licence in ("BSL-1.0", "Expat", "Zlib", "public-domain", "Apache-2.0", "BSD-3-clause"):
                self.assertIn(f"License: {licence}", copyright_text)
            # The virtual joystick for an ordinary user: the session's user
            # gets /dev/uinput, and the module is loaded at boot.
            rule = package.path("usr/lib/udev/rules.d/60-flyvane-uinput.rules")
            self.assertEqual(os.stat(rule).st_mode & 0o7777, 0o644)
            rule_lines = [line for line in open(rule, encoding="utf-8").read().splitlines()
                          if line and not line.startswith("#")]
            self.assertEqual(rule_lines,
                             ['KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess", OPTIONS+="static_node=uinput"'])
            modules = package.path("usr/lib/modules-load.d/flyvane.conf")
            self.assertEqual(os.stat(modules).st_mode & 0o7777, 0o644)
            self.assertEqual([line for line in open(modules, encoding="utf-8").read().splitlines()
                              if line and not line.startswith("#")], ["uinput"])
            scripts = os.path.join(package.folder, "control")
            run(["dpkg-deb", "-e", DEB, scripts])
            self.assertEqual(os.stat(os.path.join(scripts, "postinst")).st_mode & 0o7777, 0o755)
            self.assertIn("modprobe uinput", open(os.path.join(scripts, "postinst"), encoding="utf-8").read())
            control = run(["dpkg-deb", "-f", DEB, "Version", "Depends"])
            self.assertIn(f"Version: {VERSION}\n", control)
            self.assertIn("libc6", control)  # computed by dpkg-shlibdeps
        finally:
            package.close()

    def test_manual_page_names_every_option_of_the_help(self):
        package = Extracted()
        try:
            relay = package.path("usr/bin/flyvane-relay")
            options = {word.rstrip(",") for line in run([relay, "--help"]).splitlines()
                       if line.startswith("  --") for word in line.split()[:1]}
            self.assertIn("--help", options)
            page = run(["man", "-l", "-E", "UTF-8", package.path("usr/share/man/man1/flyvane-relay.1.gz")],
                       env=dict(os.environ, MANWIDTH="200", MAN_KEEP_FORMATTING="", LANG="C.UTF-8"))
            for option in options:
                self.assertIn(option, page)
        finally:
            package.close()


class ExtractedRelay(unittest.TestCase):
    """The relay from the package, as an unprivileged user whose own
    configuration folder is a temporary one; the folder it lies in is not
    writable to that user."""

    def setUp(self):
        self.package = Extracted()
        self.addCleanup(self.package.close)
        self.relay = self.package.path("usr/bin/flyvane-relay")
        os.chmod(os.path.dirname(self.relay), 0o555)
        self.config = os.path.join(self.package.folder, "config")
        self.home = os.path.join(self.package.folder, "home")
        for folder in (self.config, self.home):
            os.mkdir(folder)
            if os.geteuid() == 0:
                os.chown(folder, NOBODY, NOBODY)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_CONFIG_HOME": self.config,
                    "LANG": "C.UTF-8"}

    def command(self, *args):
        # CI runs as root, to whom every folder is writable.
        user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if os.geteuid() == 0 else []
        return user + [self.relay, *args]

    def serve(self, *args):
        child = Child(self.command(*args), env=self.env)
        self.addCleanup(child.stop)
        return child

    def test_prints_the_version(self):
        self.assertEqual(run(self.command("--version"), env=self.env), f"flyvane {VERSION}\n")

    def test_serves_the_page_and_keeps_its_settings_in_the_user_folder(self):
        port = free_port()
        child = self.serve("--port", str(port), "--bind", "127.0.0.1")
        check_serves(self, child, port, VERSION, 60)

        settings = os.path.join(self.config, "flyvane", "flyvane-server.conf")
        wait_for(lambda: settings in child.output(), 30, "the relay to name its settings file")
        self.assertTrue(os.path.isfile(settings), child.output())
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.relay), "flyvane-server.conf")))
        if os.geteuid() == 0:
            self.assertEqual(os.stat(settings).st_uid, NOBODY)
        self.assertEqual(child.stop(), 0, child.output())

        # The next start takes its address and port from that file.
        port = free_port()
        with open(settings, "w", encoding="utf-8") as f:
            f.write(f"bind_address=127.0.0.1\nport={port}\n")
        child = self.serve()
        wait_for(lambda: ping(port) or child.process.poll() is not None, 60, "the relay to answer on the saved port")
        self.assertIsNone(child.process.poll(), child.output())
        self.assertEqual(child.stop(), 0, child.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
