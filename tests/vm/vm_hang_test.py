"""vm_test.py's watch over QEMU, without a VM: a command that hangs is
stopped at its deadline with everything it started, and its last lines are
shown; one that ends gives its status and its lines."""

import contextlib
import io
import os
import shutil
import tempfile
import time
import unittest

import vm_test


def gone(pid):
    """True once `pid` has ended and been reaped (a zombie still counts)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class RunVm(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="flyvane-vm-hang-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def run_vm(self, script, timeout):
        out = io.StringIO()
        started = time.monotonic()
        with contextlib.redirect_stdout(out):
            code, lines = vm_test.run_vm(["sh", "-c", script], timeout)
        return code, lines, out.getvalue(), time.monotonic() - started

    def test_a_hung_vm_is_stopped_at_its_deadline_with_its_last_lines(self):
        pidfile = os.path.join(self.folder, "sleeper")
        # A boot that gets somewhere, then a helper of its own, then nothing.
        script = ("for i in $(seq 1 60); do echo boot line $i; done; echo 'init: waiting for /dev/vda'; "
                  "sleep 600 & echo $! > %s; wait" % pidfile)
        code, lines, out, took = self.run_vm(script, 3)
        self.assertIsNone(code)
        self.assertGreaterEqual(took, 3)
        self.assertLess(took, 30)
        self.assertEqual(lines[-1], "init: waiting for /dev/vda")
        verdict = out.index("vm_test: the VM hung")
        self.assertIn("no status after 3 s", out[verdict:])
        shown = [line[4:] for line in out[verdict:].splitlines() if line.startswith("  | ")]
        self.assertEqual(shown, lines[-vm_test.LAST_LINES:])
        # Printed as it came, before the verdict too.
        self.assertIn("boot line 1\n", out[:verdict])
        with open(pidfile) as f:
            sleeper = int(f.read())
        deadline = time.monotonic() + 10
        while not gone(sleeper) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(gone(sleeper), "the command's own child outlived it")

    def test_a_vm_that_ends_gives_its_status_and_lines(self):
        code, lines, out, took = self.run_vm("echo one; echo two; exit 7", 60)
        self.assertEqual(code, 7)
        self.assertEqual(lines, ["one", "two"])
        self.assertIn("QEMU ended with 7", out)
        self.assertNotIn("hung", out)
        self.assertLess(took, 30)


if __name__ == "__main__":
    unittest.main()
