"""What the package tests share: free loopback ports, polling, HTTP on
loopback, and a child process whose output is collected as it comes."""

import json
import socket
import subprocess
import threading
import time
import urllib.request


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds, what):
    """Polls until condition() gives a true value; the machine may be busy."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.2)


def http_get(port, path):
    """(status, content type, body) or None while nothing answers."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as reply:
            return reply.status, reply.headers.get("Content-Type", ""), reply.read()
    except OSError:
        return None


def ping(port):
    answer = http_get(port, "/api/ping")
    return json.loads(answer[2]) if answer and answer[0] == 200 else None


def check_serves(test, child, port, version, seconds):
    """`child`, a relay on `port`, answers the ping with `version` within
    `seconds` and serves the page."""
    answer = wait_for(lambda: ping(port) or child.process.poll() is not None, seconds, "the relay to answer")
    test.assertIsNone(child.process.poll(), child.output())
    test.assertEqual(answer.get("version"), version)
    status, content_type, body = http_get(port, "/")
    test.assertEqual(status, 200)
    test.assertIn("text/html", content_type)
    test.assertIn(b"<html", body.lower())


class Child:
    """A running program; its output (stdout and stderr) is kept as it comes."""

    def __init__(self, args, env=None):
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self._lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            with self._lock:
                self._lines.append(raw.decode("utf-8", "replace"))

    def output(self):
        with self._lock:
            return "".join(self._lines)

    def stop(self, seconds=60):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(seconds)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(10)
        self.process.stdout.close()
        return self.process.returncode


def run(args, seconds=300, env=None, check=True):
    """Runs a program to its end; returns its output (stdout and stderr)."""
    done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=seconds)
    text = done.stdout.decode("utf-8", "replace")
    if check and done.returncode != 0:
        raise AssertionError(f"{args[0]} exited with {done.returncode}:\n{text}")
    return text
