'use strict';
// The reference games against the real relay: a test controller sends a
// known state, and each game must show exactly it, then the failsafe when
// the controller leaves, and must come back by itself after the relay
// restarts.
//
// Environment: FLYVANE_RELAY, FLYVANE_CPP_GAME (paths of the built programs),
// FLYVANE_PYTHON (Debian's python3, which has python3-websockets),
// FLYVANE_SCREENSHOT_DIR (optional: where the web game's screenshot goes).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { Relay, launchBrowser, freePort, waitUntil, ROOT } = require('../web/browser/harness');

const WebSocket = require(require.resolve('ws', { paths: [ROOT] }));

const RELAY = process.env.FLYVANE_RELAY;
const CPP_GAME = process.env.FLYVANE_CPP_GAME;
const PYTHON = process.env.FLYVANE_PYTHON || '/usr/bin/python3';
const SHOTS = process.env.FLYVANE_SCREENSHOT_DIR;

// L1, B, HORIZON, RACING and GPS; sticks off centre, throttle at 75 %.
const KNOWN = { axes: [0.25, -0.5, 0.75, 0.5, 0, 0, 0, 0], buttons: 1 + 8 + 128 + 512 + 4096 };
const KNOWN_LINE = 'esq x=+0.25 y=-0.50 | dir x=+0.75 y=+0.50 | acelerador  75% | botões: L1 B HORIZON RACING GPS';
const KNOWN_BITS = [0, 3, 7, 9, 12];

function frame(state) {
  return `{"type":"state","axes":[${state.axes.map((v) => v.toFixed(4)).join(',')}],"buttons":${state.buttons}}`;
}

// A controller without a browser: sends the state every 50 ms, as the page's
// keep-alive would, until closed.
async function controller(port, state) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}/ws/controller`);
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  const send = () => socket.send(frame(state));
  send();
  const timer = setInterval(send, 50);
  timer.unref();  // a failed test must not keep the run alive
  return {
    close() {
      clearInterval(timer);
      socket.close();
    },
  };
}

// A terminal game as a child process; its stdout as a list of lines.
function terminalGame(command, args) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const game = { lines: [], errors: '', child };
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    const parts = (partial + d).split('\n');
    partial = parts.pop();
    game.lines.push(...parts);
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { game.errors += d; });
  game.exited = new Promise((resolve) => child.on('exit', resolve));
  game.waitForLine = (what, predicate, from = 0, timeoutMs = 10000) =>
    waitUntil(`${what}; output so far:\n${game.lines.join('\n')}\n${game.errors}`,
      () => game.lines.slice(from).findIndex(predicate) >= 0 && from + game.lines.slice(from).findIndex(predicate) + 1,
      timeoutMs);
  game.stop = async () => {
    child.kill('SIGTERM');
    await game.exited;
  };
  return game;
}

// What both terminal games must do, in order: show the known state after
// "controle ativo", the failsafe when the controller leaves, and after a
// relay restart on the same port, reconnect and show the state again.
async function playTerminalGame(t, command, args) {
  const relay = new Relay(RELAY);
  const port = await relay.start(await freePort());
  const url = `ws://127.0.0.1:${port}/ws/game`;
  const game = terminalGame(command, [...args, url]);
  let pad = null;
  t.after(() => game.stop());
  try {
    await game.waitForLine('the connection', (l) => l === `conectado a ${url}`);

    pad = await controller(port, KNOWN);
    let at = await game.waitForLine('presence on', (l) => l === 'controle ativo');
    at = await game.waitForLine('the known state', (l) => l === KNOWN_LINE, at);
    pad.close();
    await game.waitForLine('the failsafe', (l) => l === 'sem controle: failsafe', at);

    // The relay goes away and comes back on the same port.
    await relay.stop();
    const mark = game.lines.length;
    await game.waitForLine('the retry', (l) => /nova tentativa em/.test(l), mark);
    await relay.start(port);
    assert.equal(relay.port, port, 'the relay came back on the same port');
    await game.waitForLine('the reconnection', (l) => l === `conectado a ${url}`, mark, 15000);
    pad = await controller(port, KNOWN);
    await game.waitForLine('the known state again', (l) => l === KNOWN_LINE, mark);
  } finally {
    if (pad) pad.close();
    await relay.stop();
  }
}

test('python example prints the known state, the failsafe, and reconnects', async (t) => {
  await playTerminalGame(t, PYTHON, [path.join(ROOT, 'examples', 'python-game', 'flyvane_game.py'), '--url']);
});

test('C++ example prints the known state, the failsafe, and reconnects', async (t) => {
  assert.ok(CPP_GAME && fs.existsSync(CPP_GAME), `C++ game not found: ${CPP_GAME} (set FLYVANE_CPP_GAME)`);
  await playTerminalGame(t, CPP_GAME, []);
});

test('web example in chromium shows the sticks, the buttons and presence, and flies the dot', async (t) => {
  const relay = new Relay(RELAY);
  const port = await relay.start(await freePort());
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    await relay.stop();
  });
  const page = await browser.newPage({ viewport: { width: 1000, height: 620 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  const file = pathToFileURL(path.join(ROOT, 'examples', 'web-game', 'index.html'));
  await page.goto(`${file.href}?url=${encodeURIComponent(`ws://127.0.0.1:${port}/ws/game`)}`);

  const attr = (sel, name) => page.$eval(sel, (el, n) => el.getAttribute(n), name);
  const text = (sel) => page.$eval(sel, (el) => el.textContent);
  await waitUntil('the link', async () => (await attr('#link', 'data-state')) === 'open', 10000);
  assert.equal(await attr('#presence', 'data-state'), 'off');
  assert.equal(await text('#mask'), '0', 'the greeting is the neutral state');

  const pad = await controller(port, KNOWN);
  t.after(() => pad.close());
  await waitUntil('presence on', async () => (await attr('#presence', 'data-state')) === 'on', 5000);
  await waitUntil('the known mask', async () => (await text('#mask')) === String(KNOWN.buttons), 5000);
  assert.equal(await text('#axes'), KNOWN.axes.map((v) => v.toFixed(2)).join(' '));
  assert.equal(await text('#throttle'), '75%');
  const lit = await page.$$eval('#buttons span.on', (els) => els.map((e) => Number(e.getAttribute('data-bit'))));
  assert.deepEqual(lit, KNOWN_BITS);

  // Right stick right and down: the dot moves right and down.
  const dot = async () => ({ x: Number(await attr('#field', 'data-x')), y: Number(await attr('#field', 'data-y')) });
  const before = await dot();
  await waitUntil('the dot to move', async () => {
    const now = await dot();
    return now.x > before.x + 0.05 && now.y > before.y + 0.03;
  }, 5000);
  if (SHOTS) {
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, 'web-game.png') });
  }

  // The controller leaves: failsafe, and the dot stays where it is.
  pad.close();
  await waitUntil('presence off', async () => (await attr('#presence', 'data-state')) === 'off', 5000);
  assert.equal(await text('#mask'), '0', 'the neutral state before presence off');
  const parked = await dot();
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await dot(), parked, 'the dot does not fly without a controller');
  assert.deepEqual(problems, []);
});
