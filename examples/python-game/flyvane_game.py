#!/usr/bin/python3
"""A Direct Connect game in the terminal: prints the sticks and the buttons.

Connects to /ws/game, applies every state, treats presence off (and a lost
socket) as a failsafe and reconnects with backoff. Uses Debian's
python3-websockets (asyncio API).

    python3 flyvane_game.py [--url ws://127.0.0.1:8765/ws/game]
"""

import argparse
import asyncio
import json
import sys
import time

import websockets

DEFAULT_URL = "ws://127.0.0.1:8765/ws/game"
RETRY_FIRST_S = 0.5
RETRY_MAX_S = 4.0
REDRAW_EVERY_S = 0.05  # a terminal needs no more than 20 redraws a second

# The controller page's index map (docs/direct-connect.md, section 5).
BUTTONS = [
    (0, "L1"), (1, "R1"), (2, "A"), (3, "B"), (4, "REINICIAR"),
    (5, "ACRO"), (6, "ANGLE"), (7, "HORIZON"), (8, "TURTLE"),
    (9, "RACING"), (10, "NORMAL"), (11, "NENHUM"), (12, "GPS"),
]


def describe(axes, mask):
    """One line: both sticks, the throttle and the pressed buttons."""
    throttle = round((1 - axes[1]) * 50)  # axis 1: +1 idle, -1 full
    pressed = " ".join(name for bit, name in BUTTONS if mask >> bit & 1) or "-"
    return (f"esq x={axes[0]:+.2f} y={axes[1]:+.2f} | dir x={axes[2]:+.2f} y={axes[3]:+.2f}"
            f" | acelerador {throttle:3d}% | botões: {pressed}")


class Screen:
    """Redraws one line in place on a terminal; one line per change otherwise."""

    def __init__(self):
        self.tty = sys.stdout.isatty()
        self.last_line = None
        self.last_draw = 0.0

    def event(self, text):
        if self.tty:
            sys.stdout.write("\r\033[K")
        print(text, flush=True)
        self.last_line = None

    def state(self, line):
        now = time.monotonic()
        if line == self.last_line or (self.tty and now - self.last_draw < REDRAW_EVERY_S):
            return
        self.last_line = line
        self.last_draw = now
        if self.tty:
            sys.stdout.write("\r\033[K" + line)
            sys.stdout.flush()
        else:
            print(line, flush=True)


async def play(url, screen):
    delay = RETRY_FIRST_S
    while True:
        try:
            async with websockets.connect(url, open_timeout=3) as ws:
                screen.event(f"conectado a {url}")
                delay = RETRY_FIRST_S
                async for text in ws:
                    try:
                        msg = json.loads(text)
                    except ValueError:
                        continue
                    if msg.get("type") == "state":
                        screen.state(describe([float(v) for v in msg["axes"]], int(msg["buttons"])))
                    elif msg.get("type") == "controller":
                        # Off follows a neutral state whose axis 1 = 0 reads as
                        # half throttle: a real game cuts the motors here.
                        screen.event("controle ativo" if msg.get("connected")
                                     else "sem controle: failsafe")
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as err:
            screen.event(f"sem conexão ({err.__class__.__name__}); nova tentativa em {delay:.1f} s")
        else:
            screen.event(f"conexão encerrada; nova tentativa em {delay:.1f} s")
        # Whatever happened, nobody flies until the next presence notice.
        await asyncio.sleep(delay)
        delay = min(delay * 2, RETRY_MAX_S)


def main():
    parser = argparse.ArgumentParser(description="Jogo de exemplo do Flyvane no terminal.")
    parser.add_argument("--url", default=DEFAULT_URL, help=f"endereço do jogo (padrão: {DEFAULT_URL})")
    args = parser.parse_args()
    try:
        asyncio.run(play(args.url, Screen()))
    except KeyboardInterrupt:
        print()


if __name__ == "__main__":
    main()
