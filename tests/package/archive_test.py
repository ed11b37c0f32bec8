"""The portable Linux archive that tools/package builds: what it holds, and
that its programs need nothing of the system but the C library (no symbol
newer than glibc 2.34), libgcc_s, and for the window OpenGL and X11. That it
runs on a clean system is tests/systems' part.

Environment: FLYVANE_ARCHIVE (the .tar.gz), FLYVANE_VERSION.
"""

import os
import re
import shutil
import tarfile
import tempfile
import unittest

from support import run

ARCHIVE = os.environ["FLYVANE_ARCHIVE"]
VERSION = os.environ["FLYVANE_VERSION"]
FOLDER = f"flyvane-{VERSION}-linux-x86_64"
# Ubuntu 22.04, Fedora 35 and SteamOS 3 have glibc 2.34.
NEWEST_GLIBC = (2, 34)
# The C library (with the parts older glibc kept apart), the loader and
# libgcc_s are on every system; the window adds the system's GL and X11.
C_LIBRARY = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libgcc_s.so.1",
             "ld-linux-x86-64.so.2"}
ALLOWED = {
    "flyvane-relay": C_LIBRARY,
    # libGL.so.1, not GLVND's libOpenGL.so.0, which a system with OpenGL may lack.
    "flyvane": C_LIBRARY | {"libGL.so.1", "libX11.so.6"},
}


def setUpModule():
    if not os.path.isfile(ARCHIVE):
        raise AssertionError(f"{ARCHIVE} is missing: run tools/package first")


def needed(path):
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", "-W", path])))


def versions(path):
    """Every symbol version the program asks of the libraries it links."""
    return set(re.findall(r"\b((?:GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+)\b", run(["objdump", "-T", path])))


class Archive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="flyvane-archive-")
        try:
            with tarfile.open(ARCHIVE) as tar:
                cls.members = {m.name: m for m in tar.getmembers()}
                tar.extractall(cls.folder)
        except BaseException:
            # A failed setUpClass gets no tearDownClass.
            shutil.rmtree(cls.folder, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, FOLDER, name)

    def test_one_folder_with_the_programs_icon_entry_notes_and_licences(self):
        files = {"flyvane": 0o755, "flyvane-relay": 0o755, "flyvane.png": 0o644, "flyvane.desktop": 0o644,
                 "LEIA-ME.txt": 0o644, "copyright": 0o644}
        self.assertEqual(sorted(self.members), sorted([FOLDER] + [f"{FOLDER}/{name}" for name in files]))
        self.assertTrue(self.members[FOLDER].isdir())
        for name, mode in files.items():
            member = self.members[f"{FOLDER}/{name}"]
            self.assertTrue(member.isfile(), name)
            self.assertEqual(member.mode, mode, name)
            self.assertEqual((member.uid, member.gid), (0, 0), name)
        notes = open(self.path("LEIA-ME.txt"), encoding="utf-8").read()
        self.assertIn(VERSION, notes)
        self.assertIn("flyvane-server.conf", notes)
        self.assertIn("Exec=flyvane\n", open(self.path("flyvane.desktop"), encoding="utf-8").read())
        licences = open(self.path("copyright"), encoding="utf-8").read()
        for part in ("boost/*", "glfw/*", "imgui/*", "qrcodegen/*", "stb/*", "openssl/*", "usrsctp/*"):
            self.assertIn(f"Files: {part}", licences)
        # No /usr/share/common-licenses to refer to outside Debian.
        self.assertIn("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION", licences)
        self.assertEqual(run([self.path("flyvane-relay"), "--version"]), f"flyvane {VERSION}\n")

    def test_programs_need_no_glibc_newer_than_2_34(self):
        for exe in ALLOWED:
            found = versions(self.path(exe))
            glibc = [v for v in found if v.startswith("GLIBC_")]
            self.assertTrue(glibc, f"{exe}: objdump -T shows no glibc version")
            newer = sorted(v for v in glibc if tuple(int(n) for n in v[6:].split(".")[:2]) > NEWEST_GLIBC)
            self.assertEqual(newer, [], exe)
            # The C++ runtime is linked in, so none of its versions is asked for.
            self.assertEqual(sorted(v for v in found if v.startswith(("GLIBCXX_", "CXXABI_"))), [], exe)

    def test_programs_link_only_the_allowed_system_libraries(self):
        for exe, allowed in ALLOWED.items():
            libraries = needed(self.path(exe))
            self.assertIn("libc.so.6", libraries, exe)
            self.assertEqual(sorted(libraries - allowed), [], exe)
        self.assertNotIn("libGL.so.1", needed(self.path("flyvane-relay")))
        interpreter = run(["readelf", "-l", "-W", self.path("flyvane")])
        self.assertIn("[Requesting program interpreter: /lib64/ld-linux-x86-64.so.2]", interpreter)


if __name__ == "__main__":
    unittest.main(verbosity=2)
