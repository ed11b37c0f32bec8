"""The Windows installer under Wine, in a Wine prefix of the test's own: a
silent install puts the programs, the Start-menu entry and the uninstaller in
place; the installed relay answers with the version and keeps its settings in
the user's folder; a silent uninstall takes it all away again.

Environment: FLYVANE_SETUP (the installer), FLYVANE_VERSION (CMake's project
version).
"""

import glob
import os
import shutil
import tempfile
import unittest

from support import Child, free_port, ping, run, wait_for

SETUP = os.environ["FLYVANE_SETUP"]
VERSION = os.environ["FLYVANE_VERSION"]
WINE_PREFIX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "wine_prefix.sh")
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Flyvane"


class Installer(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(SETUP), f"{SETUP} is missing: run tools/build-windows first")
        self.prefix = tempfile.mkdtemp(prefix="flyvane-wine-")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.addCleanup(shutil.rmtree, self.prefix, True)
        self.addCleanup(self.wine_down)
        self.folder = os.path.join(self.prefix, "drive_c", "Program Files", "Flyvane")

    def wine_down(self):
        # Its server and programs, and the server's folder outside the prefix.
        run([WINE_PREFIX, "down"], env=self.env, check=False, seconds=240)

    def wine(self, *args, seconds=600, check=True):
        return run(["wine", *args], env=self.env, seconds=seconds, check=check)

    def uninstall_entry(self):
        return self.wine("reg", "query", UNINSTALL_KEY, "/reg:64", check=False, seconds=120)

    def test_install_run_uninstall(self):
        # The first command also creates the prefix, the slow part.
        self.wine(SETUP, "/S")
        run(["wineserver", "-w"], env=self.env, seconds=300)
        for name in ("flyvane.exe", "flyvane-relay.exe", "LEIA-ME.txt", "uninstall.exe"):
            self.assertTrue(os.path.isfile(os.path.join(self.folder, name)), name)
        self.assertTrue(glob.glob(os.path.join(self.prefix, "drive_c", "ProgramData", "Microsoft", "Windows",
                                               "Start Menu", "Programs", "Flyvane.lnk")))
        entry = self.uninstall_entry()
        self.assertRegex(entry, r"DisplayName\s+REG_SZ\s+Flyvane")
        self.assertRegex(entry, r"DisplayVersion\s+REG_SZ\s+" + VERSION.replace(".", r"\."))
        self.assertRegex(entry, r"UninstallString\s+REG_SZ\s+.*uninstall\.exe")

        relay = r"C:\Program Files\Flyvane\flyvane-relay.exe"
        # Wine may add lines of its own.
        self.assertIn(f"flyvane {VERSION}", [line.strip() for line in self.wine(relay, "--version").splitlines()])
        port = free_port()
        child = Child(["wine", relay, "--port", str(port), "--bind", "127.0.0.1"], env=self.env)
        try:
            answer = wait_for(lambda: ping(port) or child.process.poll() is not None, 180, "the installed relay")
            self.assertIsNone(child.process.poll(), child.output())
            self.assertEqual(answer.get("version"), VERSION)
            # Installed under Program Files: the settings go to the user's folder.
            settings = lambda: glob.glob(os.path.join(self.prefix, "drive_c", "users", "*", "AppData", "Roaming",
                                                      "Flyvane", "flyvane-server.conf"))
            wait_for(settings, 60, "the settings file in %APPDATA%\\Flyvane")
            self.assertFalse(os.path.exists(os.path.join(self.folder, "flyvane-server.conf")))
        finally:
            child.stop()
        run(["wineserver", "-k"], env=self.env, check=False, seconds=120)
        run(["wineserver", "-w"], env=self.env, check=False, seconds=120)

        # The uninstaller runs a copy of itself from the temporary folder and
        # returns at once: wait for every Wine process to end.
        self.wine(os.path.join(self.folder, "uninstall.exe"), "/S")
        run(["wineserver", "-w"], env=self.env, seconds=300)
        wait_for(lambda: not os.path.exists(self.folder), 120, "the uninstaller to remove the program folder")
        self.assertFalse(glob.glob(os.path.join(self.prefix, "drive_c", "ProgramData", "Microsoft", "Windows",
                                                "Start Menu", "Programs", "Flyvane.lnk")))
        self.assertNotIn("DisplayVersion", self.uninstall_entry())


if __name__ == "__main__":
    unittest.main(verbosity=2)
