"""The Windows installer under Wine, in a Wine prefix of the test's own: a
silent install puts the programs, the licences, the Start-menu entry and the
uninstaller in place and asks for the firewall rules; the installed relay
answers with the version and keeps its settings in the user's folder; a
silent uninstall takes it all away again, the rules too.

Wine's netsh keeps no rules, so the prefix's netsh.exe is our stand-in
(FLYVANE_FAKE_NETSH), which records what it is asked.

Environment: FLYVANE_SETUP (the installer), FLYVANE_FAKE_NETSH,
FLYVANE_VERSION (CMake's project version).
"""

import glob
import os
import re
import shutil
import tempfile
import unittest

from support import Child, free_port, ping, run, wait_for

SETUP = os.environ["FLYVANE_SETUP"]
FAKE_NETSH = os.environ["FLYVANE_FAKE_NETSH"]
VERSION = os.environ["FLYVANE_VERSION"]
WINE_PREFIX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "wine_prefix.sh")
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Flyvane"
FOLDER = r"C:\Program Files\Flyvane"


def netsh_options(command):
    """The name=value options of a netsh command line, quotes taken off."""
    return {name: value.strip('"') for name, value in re.findall(r'(\w+)=("[^"]*"|\S+)', command)}


class Installer(unittest.TestCase):
    def setUp(self):
        for built in (SETUP, FAKE_NETSH):
            self.assertTrue(os.path.isfile(built), f"{built} is missing: run tools/build-windows first")
        self.prefix = tempfile.mkdtemp(prefix="flyvane-wine-")
        self.netsh_log = os.path.join(self.prefix, "netsh.log")
        # The stand-in, not Wine's built-in netsh, where the system one is.
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;netsh.exe=n",
                        FLYVANE_FAKE_NETSH_LOG="Z:" + self.netsh_log.replace("/", "\\"))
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

    def netsh_commands(self):
        if not os.path.exists(self.netsh_log):
            return []
        return open(self.netsh_log, encoding="utf-8").read().splitlines()

    def test_install_run_uninstall(self):
        # Making the prefix is the slow part.
        self.wine("wineboot", "--init")
        run(["wineserver", "-w"], env=self.env, seconds=300)
        shutil.copyfile(FAKE_NETSH, os.path.join(self.prefix, "drive_c", "windows", "system32", "netsh.exe"))
        self.wine(SETUP, "/S")
        run(["wineserver", "-w"], env=self.env, seconds=300)
        for name in ("flyvane.exe", "flyvane-relay.exe", "LEIA-ME.txt", "copyright.txt", "uninstall.exe"):
            self.assertTrue(os.path.isfile(os.path.join(self.folder, name)), name)
        licences = open(os.path.join(self.folder, "copyright.txt"), encoding="utf-8").read()
        for part in ("Files: openssl/*", "License: Apache-2.0", "Files: usrsctp/*", "License: BSD-3-clause",
                     "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"):
            self.assertIn(part, licences)
        self.assertIn(b"\r\n", open(os.path.join(self.folder, "copyright.txt"), "rb").read())  # for Notepad

        # The old rules go, then each program may take TCP and UDP on
        # private networks, and nothing else is asked.
        commands = self.netsh_commands()
        self.assertTrue(commands, "the installer ran no netsh")
        self.assertRegex(commands[0], r'advfirewall firewall delete rule name="Flyvane"$')
        rules = set()
        for command in commands[1:]:
            self.assertIn("advfirewall firewall add rule ", command)
            options = netsh_options(command)
            self.assertEqual({key: options.get(key) for key in ("name", "dir", "action", "enable", "profile")},
                             {"name": "Flyvane", "dir": "in", "action": "allow", "enable": "yes",
                              "profile": "private"}, command)
            rules.add((options.get("program"), options.get("protocol")))
        self.assertEqual(len(rules), len(commands) - 1, "a rule asked for twice")
        self.assertEqual(rules, {(FOLDER + "\\" + program, protocol)
                                 for program in ("flyvane.exe", "flyvane-relay.exe") for protocol in ("TCP", "UDP")})
        self.assertTrue(glob.glob(os.path.join(self.prefix, "drive_c", "ProgramData", "Microsoft", "Windows",
                                               "Start Menu", "Programs", "Flyvane.lnk")))
        entry = self.uninstall_entry()
        self.assertRegex(entry, r"DisplayName\s+REG_SZ\s+Flyvane")
        self.assertRegex(entry, r"DisplayVersion\s+REG_SZ\s+" + VERSION.replace(".", r"\."))
        self.assertRegex(entry, r"UninstallString\s+REG_SZ\s+.*uninstall\.exe")

        relay = FOLDER + r"\flyvane-relay.exe"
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
        # The rules go with the programs.
        self.assertRegex(self.netsh_commands()[-1], r'advfirewall firewall delete rule name="Flyvane"$')


if __name__ == "__main__":
    unittest.main(verbosity=2)
