#!/usr/bin/env python3
"""How closely --replay keeps a recording's times, as a game sees them.

The recording: 50 states 20 ms apart with a pause of 300 ms after the 26th.
A lean game on a raw socket stamps each state as it arrives (a runtime with
more between the socket and the handler would add its own delay), and each
step's arrival is compared with its recorded offset from the first state's.
Several relay builds take turns, so a load change hits them alike. On a
virtual machine the host may hold a core for milliseconds at a time; a busy
loop that reads the clock sees those gaps too, and figures taken while it
does are the host's, not the relay's.

    bench/replay/timing.py [--runs 15] RELAY [RELAY...]
"""

import argparse
import base64
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

STEPS = 50
PAUSE_AFTER = 26  # the pause follows this many states


def recorded_times():
    times, at = [], 0
    for i in range(STEPS):
        times.append(at)
        at += 300 if i + 1 == PAUSE_AFTER else 20
    return times


def write_recording(path, times):
    with open(path, "w", encoding="utf-8") as f:
        for i, at in enumerate(times):
            axes = ",".join(["%.2f" % (i / 100), "1", "0", "0", "0", "0", "0", "0"])
            f.write('{"t":%d,"msg":{"type":"state","axes":[%s],"buttons":1056}}\n' % (at, axes))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frames(buf):
    """Yields (opcode, payload) for each whole unmasked frame; returns the rest."""
    out = []
    while len(buf) >= 2:
        opcode, length, head = buf[0] & 0x0F, buf[1] & 0x7F, 2
        if length == 126:
            length, head = int.from_bytes(buf[2:4], "big"), 4
        elif length == 127:
            length, head = int.from_bytes(buf[2:10], "big"), 10
        if len(buf) < head + length:
            break
        out.append((opcode, buf[head:head + length]))
        buf = buf[head + length:]
    return out, buf


def one_replay(relay, recording, deadline_s=20.0):
    """Arrival times (ms) of the replayed states, the greeting left out."""
    port = free_port()
    child = subprocess.Popen([relay, "--bind", "127.0.0.1", "--port", str(port), "--replay", recording],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        banner, give_up = b"", time.monotonic() + deadline_s
        while b"/ws/game" not in banner:
            chunk = child.stdout.read1(4096)
            if not chunk or time.monotonic() > give_up:
                raise RuntimeError(f"{relay} did not start")
            banner += chunk
        s = socket.create_connection(("127.0.0.1", port), timeout=deadline_s)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16))
        s.sendall(b"GET /ws/game HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(4096)
        buf = buf.split(b"\r\n\r\n", 1)[1]
        stamp = time.monotonic_ns() / 1e6
        states = []
        while len(states) < STEPS + 1:
            found, buf = frames(buf)
            for opcode, payload in found:
                if opcode == 0x9:  # a ping: answer it, masked with a zero key
                    s.sendall(bytes([0x8A, 0x80 | len(payload)]) + b"\0\0\0\0" + payload)
                elif payload.startswith(b'{"type":"state"'):
                    states.append(stamp)
            data = s.recv(65536)
            stamp = time.monotonic_ns() / 1e6
            if not data:
                raise RuntimeError(f"{relay} closed the game socket early")
            buf += data
        s.close()
        return states[1:STEPS + 1]
    finally:
        child.terminate()
        child.wait()


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("relays", nargs="+")
    args = parser.parse_args()
    times = recorded_times()
    results = {relay: {"dev": [], "first_gap": [], "pause": []} for relay in args.relays}
    with tempfile.TemporaryDirectory() as folder:
        recording = os.path.join(folder, "paced.jsonl")
        write_recording(recording, times)
        for _ in range(args.runs):
            for relay in args.relays:
                got = one_replay(relay, recording)
                r = results[relay]
                r["dev"] += [got[i] - got[0] - times[i] for i in range(1, STEPS)]
                r["first_gap"].append(got[1] - got[0])
                r["pause"].append(got[PAUSE_AFTER] - got[PAUSE_AFTER - 1])
    print(f"{args.runs} replays each of {STEPS} states; deviation of each arrival from its recorded offset "
          "to the first, in ms")
    for relay, r in results.items():
        dev = [abs(d) for d in r["dev"]]
        print(f"{relay}\n  |dev| p50 {quantile(dev, 0.5):.2f}  p90 {quantile(dev, 0.9):.2f}  "
              f"p99 {quantile(dev, 0.99):.2f}  max {max(dev):.2f}  (most early {min(r['dev']):.2f})\n"
              f"  first gap median {statistics.median(r['first_gap']):.2f} (20)  "
              f"pause {min(r['pause']):.1f}..{max(r['pause']):.1f} (300)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
