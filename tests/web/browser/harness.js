'use strict';
// Shared pieces of the browser tests: the real relay as a child process, a
// game client on /ws/game that records what the relay forwards, Debian's
// chromium through playwright-core, and multi-touch through the DevTools
// protocol.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { decodePng } = require('../png');

const ROOT = path.resolve(__dirname, '..', '..', '..');

function requireFromRoot(name) {
  try {
    return require(require.resolve(name, { paths: [ROOT] }));
  } catch (err) {
    throw new Error(`${name} is missing: run tools/setup (npm ci) first (${err.message})`);
  }
}

const { chromium } = requireFromRoot('playwright-core');
const WebSocket = requireFromRoot('ws');

const CHROMIUM = '/usr/bin/chromium';
// The machine has no network: keep chromium from reaching for it.
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// No UDP for WebRTC: the data channel never opens, whatever interfaces the
// machine has, and the page flies over its WebSocket alone.
const NO_CHANNEL_ARGS = ['--webrtc-ip-handling-policy=disable_non_proxied_udp'];
// The channel's own tests: loopback is all the test machine has, so let ICE
// gather it.
const CHANNEL_ARGS = ['--allow-loopback-in-peer-connection'];

const GAME_LINE = /Jogo \(mesma máquina\): ws:\/\/127\.0\.0\.1:(\d+)\/ws\/game/;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitUntil(what, predicate, timeoutMs = 5000, stepMs = 10) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) {
      return value;
    }
    if (Date.now() > end) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    }
    await sleep(stepMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The headless relay, started on a given (free) port; the port it really
// took is read from its banner, since a busy port makes it move up. Pairing
// is off unless `args` turn it on ('--pairing', 'on'); the code, when there
// is one, is read from the banner too.
//
// `options.launcher` runs it through another program (['wine'] for
// flyvane-relay.exe); such a relay is stopped with SIGINT, which Wine gives
// the program as the console's Ctrl+C (its SIGTERM cannot be answered), and
// may take `options.startTimeoutMs` to start (Wine's server on first use).
class Relay {
  constructor(executable, options = {}) {
    if (!executable || !fs.existsSync(executable)) {
      throw new Error(`relay executable not found: ${executable} (set FLYVANE_RELAY)`);
    }
    this.executable = executable;
    this.launcher = options.launcher || [];
    this.startTimeoutMs = options.startTimeoutMs || 10000;
    this.stopSignal = this.launcher.length > 0 ? 'SIGINT' : 'SIGTERM';
    this.child = null;
    this.port = 0;
    this.code = '';
    this.output = '';
  }

  async start(port, args = []) {
    // Loopback unless `args` name an address of their own.
    const bind = args.includes('--bind') ? [] : ['--bind', '127.0.0.1'];
    const argv = [this.executable, ...bind, '--port', String(port), '--pairing', 'off', ...args];
    const [program, ...rest] = [...this.launcher, ...argv];
    const child = spawn(program, rest, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    this.exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => { this.output += d; });
    this.port = await new Promise((resolve, reject) => {
      let buffered = '';
      const timer = setTimeout(() => reject(new Error(
        `relay printed no game address within ${this.startTimeoutMs / 1000} s:\n` + this.output)), this.startTimeoutMs);
      child.stdout.on('data', (d) => {
        this.output += d;
        buffered += d;
        const m = GAME_LINE.exec(buffered);
        if (m) {
          clearTimeout(timer);
          const code = /^Código de pareamento: (\S+)$/m.exec(buffered);
          this.code = code ? code[1] : '';
          resolve(Number(m[1]));
        }
      });
      this.exit.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`relay exited early (code ${code}, signal ${signal}):\n${this.output}`));
      });
    });
    return this.port;
  }

  // SIGTERM and the exit status; a clean stop is exit code 0.
  async stop() {
    if (!this.child) {
      return { code: 0, signal: null };
    }
    const child = this.child;
    this.child = null;
    child.kill(this.stopSignal);
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    const result = await this.exit;
    clearTimeout(timer);
    return result;
  }

  origin() {
    return `http://127.0.0.1:${this.port}`;
  }
}

// A game on /ws/game: records every message with its arrival time.
class GameClient {
  constructor(port) {
    this.url = `ws://127.0.0.1:${port}/ws/game`;
    this.messages = [];
    this.socket = null;
  }

  async connect() {
    const socket = new WebSocket(this.url);
    this.socket = socket;
    socket.on('message', (data) => {
      const text = data.toString();
      this.messages.push({ at: Date.now(), text, json: JSON.parse(text) });
    });
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    // A newly connected game gets the current state and presence at once.
    await waitUntil('the greeting of the relay', () => this.messages.length >= 2, 3000);
    return this;
  }

  mark() {
    return this.messages.length;
  }

  statesSince(mark) {
    return this.messages.slice(mark).filter((m) => m.json.type === 'state');
  }

  lastState() {
    const states = this.statesSince(0);
    return states.length ? states[states.length - 1].json : null;
  }

  async waitForState(what, predicate, mark = 0, timeoutMs = 3000) {
    return waitUntil(what, () => this.statesSince(mark).map((m) => m.json).find(predicate), timeoutMs);
  }

  close() {
    if (this.socket) {
      this.socket.terminate();
      this.socket = null;
    }
  }
}

// A TCP proxy in front of the relay that can stop reading a connection, as
// a roaming phone's or a sleeping PC's socket does: the browser still reads
// it as open, but nothing it sends drains any more. Each connection keeps
// the first bytes it sent, so a test can pick the controller's WebSocket.
class StallProxy {
  constructor(targetPort) {
    this.targetPort = targetPort;
    this.port = 0;
    this.server = null;
    this.links = [];
  }

  async start() {
    this.server = net.createServer((client) => {
      const link = { client, upstream: net.connect(this.targetPort, '127.0.0.1'), head: '', stalled: false };
      this.links.push(link);
      client.on('data', (d) => {
        if (link.head.length < 256) link.head += d.toString('latin1');
      });
      client.pipe(link.upstream);
      link.upstream.pipe(client);
      const end = () => {
        if (!link.stalled) {
          client.destroy();
          link.upstream.destroy();
        }
      };
      client.on('error', end);
      link.upstream.on('error', end);
      client.on('close', end);
      link.upstream.on('close', end);
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this.port;
  }

  origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  // Stops reading what the browser sends on the open connections whose
  // request starts with `requestLine`, and stops passing anything on in
  // either direction, closes included. Returns how many were stalled.
  stall(requestLine) {
    let count = 0;
    for (const link of this.links) {
      if (link.head.startsWith(requestLine) && !link.client.destroyed && !link.stalled) {
        link.stalled = true;
        link.client.unpipe(link.upstream);
        link.upstream.unpipe(link.client);
        link.client.removeAllListeners('data');
        link.client.pause();
        count += 1;
      }
    }
    return count;
  }

  async stop() {
    for (const link of this.links) {
      link.client.destroy();
      link.upstream.destroy();
    }
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// An HTTP proxy in front of the relay that ends the controller's WebSocket
// itself and opens its own to the relay, so a test can change the data
// channel's signalling on the way: `offer(text)` gets each rtc-offer the
// page sends and returns what goes on (null: nothing, a relay that never
// answers), `answer(text)` each rtc-answer the relay sends back (to point
// its candidate elsewhere). Everything else passes unchanged.
class SignalProxy {
  constructor(targetPort, { offer = (text) => text, answer = (text) => text } = {}) {
    this.targetPort = targetPort;
    this.offer = offer;
    this.answer = answer;
    this.port = 0;
    this.server = null;
    this.sockets = new Set();
    this.offers = 0;
    this.answers = 0;
  }

  async start() {
    const http = require('node:http');
    const wss = new WebSocket.Server({ noServer: true, perMessageDeflate: false });
    this.server = http.createServer((req, res) => {
      const upstream = http.request({
        host: '127.0.0.1', port: this.targetPort, method: req.method, path: req.url, headers: req.headers,
      }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      upstream.on('error', () => res.destroy());
      req.pipe(upstream);
    });
    this.server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    this.server.on('upgrade', (req, socket, head) => {
      wss.handleUpgrade(req, socket, head, (client) => this.bridge(client, req.url));
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this.port;
  }

  bridge(client, url) {
    const upstream = new WebSocket(`ws://127.0.0.1:${this.targetPort}${url}`, { perMessageDeflate: false });
    const waiting = [];
    const closeWith = (ws, code, reason) => {
      // 1005 and 1006 name no close frame: they cannot be sent.
      const sendable = code >= 1000 && code <= 4999 && code !== 1005 && code !== 1006;
      try {
        if (sendable) ws.close(code, reason); else ws.terminate();
      } catch {
        ws.terminate();
      }
    };
    upstream.on('open', () => {
      for (const m of waiting.splice(0)) upstream.send(m.data, { binary: m.isBinary });
    });
    client.on('message', (data, isBinary) => {
      let out = data;
      if (!isBinary && data.toString().startsWith('{"type":"rtc-offer"')) {
        this.offers += 1;
        out = this.offer(data.toString());
        if (out === null) return;
      }
      if (upstream.readyState === WebSocket.OPEN) upstream.send(out, { binary: isBinary });
      else waiting.push({ data: out, isBinary });
    });
    upstream.on('message', (data, isBinary) => {
      let out = data;
      if (!isBinary && data.toString().startsWith('{"type":"rtc-answer"')) {
        this.answers += 1;
        out = this.answer(data.toString());
      }
      if (client.readyState === WebSocket.OPEN) client.send(out, { binary: isBinary });
    });
    // Pings are answered by each end itself; closes go through with their codes.
    client.on('close', (code, reason) => closeWith(upstream, code, reason));
    upstream.on('close', (code, reason) => closeWith(client, code, reason));
    client.on('error', () => upstream.terminate());
    upstream.on('error', () => client.terminate());
  }

  origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  async stop() {
    for (const socket of this.sockets) socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// The answer's host candidate pointed at another UDP port of loopback.
function pointCandidate(answerText, port) {
  const message = JSON.parse(answerText);
  message.sdp = message.sdp.replace(/^(a=candidate:\S+ \d+ udp \d+ \S+ )\d+( typ host)/gim, `$1${port}$2`);
  return JSON.stringify(message);
}

// A UDP port on loopback that passes datagrams between one browser and the
// relay's UDP port, until cut: then it drops everything either way, as a
// firewall that starts dropping UDP in mid-flight does.
class UdpForwarder {
  constructor(targetPort) {
    this.targetPort = targetPort;
    this.port = 0;
    this.cut = false;
    this.passed = 0;
    this.dropped = 0;
    this.outer = null;
    this.inner = null;
    this.browser = null;
  }

  async start() {
    const dgram = require('node:dgram');
    this.outer = dgram.createSocket('udp4');
    this.inner = dgram.createSocket('udp4');
    this.outer.on('message', (data, from) => {
      this.browser = from;
      if (this.cut) { this.dropped += 1; return; }
      this.passed += 1;
      this.inner.send(data, this.targetPort, '127.0.0.1');
    });
    this.inner.on('message', (data) => {
      if (this.cut || !this.browser) { this.dropped += 1; return; }
      this.passed += 1;
      this.outer.send(data, this.browser.port, this.browser.address);
    });
    await new Promise((resolve) => this.inner.bind(0, '127.0.0.1', resolve));
    await new Promise((resolve) => this.outer.bind(0, '127.0.0.1', resolve));
    this.port = this.outer.address().port;
    return this.port;
  }

  stop() {
    for (const s of [this.outer, this.inner]) if (s) s.close();
  }
}

// The tests' delay proxy program (tests/support): every byte held `delayMs`
// in each direction, so a round trip through it takes twice that. It stops
// when its standard input closes.
class DelayProxy {
  constructor(executable, targetPort, delayMs) {
    this.executable = executable;
    this.targetPort = targetPort;
    this.delayMs = delayMs;
    this.child = null;
    this.port = 0;
  }

  async start() {
    this.child = spawn(this.executable, [String(this.targetPort), String(this.delayMs)], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    this.port = await new Promise((resolve, reject) => {
      this.child.once('error', reject);
      this.child.once('exit', (code) => reject(new Error(`the delay proxy exited with ${code}`)));
      this.child.stdout.on('data', (d) => {
        out += d.toString();
        const line = out.match(/^(\d+)\n/);
        if (line) resolve(Number(line[1]));
      });
    });
    return this.port;
  }

  origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.removeAllListeners('exit');  // the start's failure watch
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end();
    await exited;
  }
}

// Records, inside the page, every frame the page sends and every animation
// frame it gets, and can stand in for a faster display. Instrumentation
// only: the page's own code runs unchanged on top of it.
function instrument(options) {
  const sends = [];
  const ticks = [];
  const statuses = [];
  const sockets = [];
  const moves = [];
  const runs = [];
  // Every message as it went on the wire; `sends` has the states only, each
  // without its "seq" (so equal states read equal; the number is in `seqs`).
  const wire = [];
  const seqs = [];
  let frameTime = null;
  window.__rc = { sends, ticks, statuses, sockets, moves, runs, wire, seqs };
  window.addEventListener('pointermove', () => moves.push(performance.now()), true);
  // Whether a send happens inside an input handler: between the window's
  // capture and bubble listeners of the same event.
  let inInput = false;
  for (const type of ['pointerdown', 'pointermove', 'pointerup']) {
    window.addEventListener(type, () => { inInput = true; }, true);
    window.addEventListener(type, () => { inInput = false; }, false);
  }
  // Each frame is stamped with the animation frame time if it was sent from
  // an animation frame, else the current time, and whether an input
  // handler sent it.
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (!sockets.includes(this)) sockets.push(this);
    const at = frameTime === null ? performance.now() : frameTime;
    const text = String(data);
    wire.push([at, text, inInput]);
    const numbered = /^(\{"type":"state",.*),"seq":(\d+)\}$/.exec(text);
    if (numbered) {
      sends.push([at, numbered[1] + '}', inInput]);
      seqs.push(Number(numbered[2]));
    } else if (!text.startsWith('{"type":"rtc-')) {
      sends.push([at, text, inInput]);
    }
    return send.call(this, data);
  };
  const wrap = (cb) => (t) => {
    // The frame's timestamp, and when its callback really ran (input
    // handled before that is seen by this frame).
    ticks.push(t);
    runs.push(performance.now());
    frameTime = t;
    try {
      cb(t);
    } finally {
      frameTime = null;
    }
  };
  if (options && options.displayHz) {
    // A display faster than the page's ceiling: frames on a fixed timer.
    const queue = [];
    setInterval(() => {
      const now = performance.now();
      for (const cb of queue.splice(0, queue.length)) {
        cb(now);
      }
    }, 1000 / options.displayHz);
    window.requestAnimationFrame = (cb) => queue.push(wrap(cb));
  } else {
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => raf(wrap(cb));
  }
  document.addEventListener('DOMContentLoaded', () => {
    const dot = document.getElementById('link-dot');
    const text = document.getElementById('link-text');
    if (!dot || !text) {
      return;
    }
    const record = () => {
      const style = getComputedStyle(dot);
      statuses.push({
        at: performance.now(),
        status: dot.getAttribute('data-status'),
        text: text.textContent,
        color: style.backgroundColor,
        animation: style.animationName,
      });
    };
    record();
    new MutationObserver(record).observe(dot, { attributes: true });
    new MutationObserver(record).observe(text, { childList: true, characterData: true, subtree: true });
  });
}

// Fingers on the touch screen, dispatched as real touch input: chromium
// turns them into touch pointer events with their own pointer ids.
class Touch {
  constructor(cdp) {
    this.cdp = cdp;
    this.active = new Map();
  }

  points() {
    return Array.from(this.active, ([id, p]) => ({ id, x: p.x, y: p.y, radiusX: 1, radiusY: 1, force: 1 }));
  }

  async down(id, x, y) {
    this.active.set(id, { x, y });
    await this.cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: this.points() });
  }

  async move(id, x, y) {
    this.active.set(id, { x, y });
    await this.cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: this.points() });
  }

  async up(id) {
    const p = this.active.get(id);
    this.active.delete(id);
    await this.cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [{ id, x: p.x, y: p.y }] });
  }

  async cancelAll() {
    if (this.active.size) {
      this.active.clear();
      await this.cdp.send('Input.dispatchTouchEvent', { type: 'touchCancel', touchPoints: [] });
    }
  }
}

// `channel`: the page may open its data channel on loopback; otherwise it
// never can. `ownSignals`: the caller closes the browser on SIGINT and
// SIGTERM itself; playwright's own handlers would kill it, leaving its
// folders in the temporary directory.
async function launchBrowser({ channel = false, ownSignals = false } = {}) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...(channel ? CHANNEL_ARGS : NO_CHANNEL_ARGS)],
    handleSIGINT: !ownSignals,
    handleSIGTERM: !ownSignals,
    // playwright gives each launch a fresh, temporary user data directory.
  });
}

// --- Pixels -------------------------------------------------------------------

// Where each stick's thumb is drawn on the screen, whoever draws it: the
// centre of the thumb's solid fill (the accent, #c8f321) inside each gate,
// relative to the gate's centre, as a share of the gate's inner width.
// `png`: a screenshot of the viewport; `gates`: the gates' inner boxes in CSS
// pixels ({ left, top, width }), in order; `viewportWidth` in CSS pixels,
// for the screenshot's scale. The gate's own rim, accent while held, lies
// outside the circle looked at.
function thumbCentres(png, gates, viewportWidth) {
  const { header, channels, pixels } = decodePng(png);
  const scale = header.width / viewportWidth;
  return gates.map((g) => {
    const cx = (g.left + g.width / 2) * scale;
    const cy = (g.top + g.width / 2) * scale;
    const reach = (g.width / 2 - 3) * scale;
    let n = 0;
    let sx = 0;
    let sy = 0;
    for (let y = Math.max(0, Math.floor(cy - reach)); y < Math.min(header.height, Math.ceil(cy + reach)); y++) {
      for (let x = Math.max(0, Math.floor(cx - reach)); x < Math.min(header.width, Math.ceil(cx + reach)); x++) {
        if ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 > reach * reach) continue;
        const i = (y * header.width + x) * channels;
        const [r, gr, b] = [pixels[i], pixels[i + 1], pixels[i + 2]];
        if (Math.abs(r - 200) < 24 && gr > 215 && b < 90) {
          n++;
          sx += x + 0.5;
          sy += y + 0.5;
        }
      }
    }
    return n ? [(sx / n - cx) / (g.width * scale), (sy / n - cy) / (g.width * scale)] : [NaN, NaN];
  });
}

module.exports = {
  thumbCentres,
  Relay,
  StallProxy,
  DelayProxy,
  SignalProxy,
  UdpForwarder,
  pointCandidate,
  GameClient,
  Touch,
  instrument,
  launchBrowser,
  freePort,
  sleep,
  waitUntil,
  ROOT,
};
