'use strict';
// The phone and the relay on two sides of a faulty link: the real relay in
// the relay's namespace with a game on /ws/game beside it, Debian's
// chromium in the phone's namespace on the page at the relay's veth
// address, a finger circling the right stick about 60 times a second, and
// faults from nftables on the relay's side of the veth. Each flight records
// when every state reached the game; the figures are the gaps between
// states and the time from each touch move to the state that carries it.
// Shared by the link bench and the link test.

const fs = require('node:fs');
const path = require('node:path');
const harness = require('../../tests/web/browser/harness');
const { figures } = require('./figures');
const { LinkPair, unavailable } = require('./netns');

const { ROOT, Touch, sleep, waitUntil } = harness;
const { chromium } = require(require.resolve('playwright-core', { paths: [ROOT] }));

const RELAY = process.env.FLYVANE_RELAY || path.join(ROOT, 'build', 'release', 'bin', 'flyvane-relay');
const RELAY_PORT = 8765;
const GAME_LINE = /Jogo \(mesma máquina\): ws:\/\/127\.0\.0\.1:(\d+)\/ws\/game/;
const LANDSCAPE = { width: 844, height: 390 };
const MOVE_MS = 1000 / 60;
// The finger circles at 0.6 of the gate's radius once a second and a half:
// consecutive moves lie ~0.04 apart on each axis, far more than the
// rounding of a touch point, so each state names the move it came from
// (figures.js).
const CIRCLE_RADIUS = 0.6;
const CIRCLE_MS = 1500;

// The faults, by the name the bench takes on its command line.
const CONDITIONS = {
  none: { label: 'none' },
  outage60: { label: '60 ms outage every 3 s', outageMs: 60, everyMs: 3000 },
  outage150: { label: '150 ms outage every 3 s', outageMs: 150, everyMs: 3000 },
  loss2: { label: '2% random loss each way', loss: 2 },
  loss5: { label: '5% random loss each way', loss: 5 },
  'udp-start': { label: 'UDP dropped from the start', udp: 'start' },
  'udp-mid': { label: 'UDP dropped in mid-flight', udp: 'mid' },
};

// How the page may send: as it is (the channel once it opens), or with
// RTCPeerConnection removed, so it flies over the WebSocket alone.
const PATHS = {
  page: { label: 'page' },
  websocket: { label: 'WebSocket alone', noPeerConnection: true },
};

function now() {
  return Number(process.hrtime.bigint()) / 1e6;
}

// In the page: counts the states that leave on each path, and notes when
// each left (by its right stick's axes as the game will print them, on the
// page's clock).
function countSends() {
  // `seq`: the newest sequence number sent, so a window's count of states
  // built is the difference, whichever paths carried them.
  const counts = { webSocket: 0, channel: 0, seq: 0 };
  const sent = [];
  window.__linkBench = { counts, sent };
  const note = (x, y) => sent.push([performance.now(), `${x.toFixed(4)},${y.toFixed(4)}`]);
  const wsSend = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string' && data.startsWith('{"type":"state"')) {
      counts.webSocket += 1;
      const state = JSON.parse(data);
      if (state.seq > counts.seq) counts.seq = state.seq;
      note(state.axes[2], state.axes[3]);
    }
    return wsSend.call(this, data);
  };
  if (window.RTCDataChannel) {
    const dcSend = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      counts.channel += 1;
      // The compact state: seq, then the axes as int16 x 10000.
      const bytes = data instanceof ArrayBuffer ? new DataView(data)
        : ArrayBuffer.isView(data) ? new DataView(data.buffer, data.byteOffset, data.byteLength) : null;
      if (bytes && bytes.byteLength === 24) {
        counts.seq = Math.max(counts.seq, bytes.getUint32(0, true));
        note(bytes.getInt16(8, true) / 10000, bytes.getInt16(10, true) / 10000);
      }
      return dcSend.call(this, data);
    };
  }
}

// The page's clock minus the bench's, from the round trip that reads it
// fastest out of several.
async function pageClockOffset(page) {
  let best = null;
  for (let i = 0; i < 15; i++) {
    const before = now();
    const pageNow = await page.evaluate(() => performance.now());
    const after = now();
    if (!best || after - before < best.rtt) best = { rtt: after - before, offset: pageNow - (before + after) / 2 };
  }
  return best.offset;
}

function withoutPeerConnection() {
  delete window.RTCPeerConnection;
  delete window.webkitRTCPeerConnection;
}

// The controller page in `context`, once its link is open, with a touch
// screen and where the right stick's gate is.
async function openController(context, origin, onPageError) {
  const page = await context.newPage();
  if (onPageError) page.on('pageerror', onPageError);
  const touch = new Touch(await context.newCDPSession(page));
  await page.goto(origin + '/');
  await waitUntil('the page\'s link to open', () => page.evaluate(() => {
    const text = document.getElementById('link-text');
    return text && text.textContent === 'CONECTADO';
  }), 15000, 50);
  const gate = await page.$eval('#stick-right .stick-gate', (e) => {
    const r = e.getBoundingClientRect();
    return { cx: r.left + r.width / 2, cy: r.top + r.height / 2, half: r.width / 2 };
  });
  return { page, touch, gate };
}

class LinkBench {
  // Why the bench cannot run here, or ''.
  static unavailable() {
    const reason = unavailable();
    if (reason) return reason;
    if (!fs.existsSync(RELAY)) return `no relay at ${RELAY} (build it, or set FLYVANE_RELAY)`;
    if (!fs.existsSync('/usr/bin/chromium')) return 'no /usr/bin/chromium';
    return '';
  }

  // `relay`: the relay's executable; `launcher`: the program that runs it
  // (['wine'] for flyvane-relay.exe, which is then stopped with SIGINT, the
  // console's Ctrl+C under Wine, and given Wine's start-up time).
  constructor({ relay = RELAY, launcher = [] } = {}) {
    this.relayProgram = relay;
    this.launcher = launcher;
    this.pair = null;
    this.relay = null;
    this.relayOutput = '';
    this.relayExit = null;
    this.game = null;
    this.arrivals = [];
    this.browser = null;
  }

  async start() {
    this.pair = new LinkPair().open();
    try {
      await this.startRelay();
      await this.startGame();
      this.browser = await chromium.launch({
        executablePath: this.pair.wrapper('/usr/bin/chromium'),
        headless: true,
        args: [
          ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
          '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
          '--disable-component-update', '--disable-sync',
        ],
      });
    } catch (err) {
      await this.close();
      throw err;
    }
    return this;
  }

  async startRelay() {
    const [command, ...args] = [...this.launcher, this.relayProgram,
      '--bind', '0.0.0.0', '--port', String(RELAY_PORT), '--pairing', 'off'];
    const child = this.pair.spawn('relay', command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.relay = child;
    this.relayExit = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => { this.relayOutput += d; });
    child.stdout.on('data', (d) => { this.relayOutput += d; });
    const port = await Promise.race([
      waitUntil('the relay\'s game address', () => {
        const m = GAME_LINE.exec(this.relayOutput);
        return m && Number(m[1]);
      }, this.launcher.length ? 60000 : 15000),
      this.relayExit.then(({ code, signal }) => {
        throw new Error(`the relay exited at start (code ${code}, signal ${signal}):\n${this.relayOutput}`);
      }),
    ]);
    this.port = port;
    this.origin = `http://${this.pair.relayAddress}:${port}`;
  }

  async startGame() {
    const child = this.pair.spawn('relay', process.execPath, [path.join(__dirname, 'game.js'), `ws://127.0.0.1:${this.port}/ws/game`], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.game = child;
    let buffered = '';
    let errors = '';
    let opened = false;
    child.stderr.on('data', (d) => { errors += d; });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      buffered += d;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        const tab = line.indexOf('\t');
        if (tab < 0) {
          opened = opened || line === 'open';
          continue;
        }
        this.arrivals.push({ at: Number(BigInt(line.slice(0, tab))) / 1e6, json: JSON.parse(line.slice(tab + 1)) });
      }
    });
    this.gameExit = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
    await Promise.race([
      waitUntil('the game to connect', () => opened, 10000),
      this.gameExit.then((code) => { throw new Error(`the game exited (${code}): ${errors}`); }),
    ]);
  }

  // Whether the relay still runs.
  running() {
    return this.relay && this.relay.exitCode === null && this.relay.signalCode === null;
  }

  // One flight: `condition` and `pathName` are keys of CONDITIONS and
  // PATHS; `seconds` measured after `warmup` seconds of flying on a clean
  // link (time for a channel to open). The finger moves every `moveMs`;
  // `onWindow(edge)` is called as the measured window starts ('start') and
  // ends ('end'), for figures of the relay's own.
  async fly({ condition, pathName, seconds, warmup = 3, moveMs = MOVE_MS, onWindow = () => {} }) {
    const fault = CONDITIONS[condition];
    const variant = PATHS[pathName];
    if (!fault) throw new Error(`unknown condition ${condition} (${Object.keys(CONDITIONS).join(', ')})`);
    if (!variant) throw new Error(`unknown path ${pathName} (${Object.keys(PATHS).join(', ')})`);
    const pair = this.pair;
    pair.clearFaults();
    if (fault.udp === 'start') pair.blockUdp(true);
    const context = await this.browser.newContext({ viewport: LANDSCAPE, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
    const timers = [];
    const moves = [];
    let flying = false;
    let finger = null;
    const errors = [];
    try {
      if (variant.noPeerConnection) await context.addInitScript(withoutPeerConnection);
      await context.addInitScript(countSends);
      const { page, touch, gate } = await openController(context, this.origin, (e) => errors.push(e.message));
      const point = (t) => {
        const angle = (2 * Math.PI * t) / CIRCLE_MS;
        // Half-pixel steps, as the screen (scale 2) reports touches.
        const x = Math.round((gate.cx + CIRCLE_RADIUS * gate.half * Math.cos(angle)) * 2) / 2;
        const y = Math.round((gate.cy + CIRCLE_RADIUS * gate.half * Math.sin(angle)) * 2) / 2;
        return { x, y, ax: (x - gate.cx) / gate.half, ay: (y - gate.cy) / gate.half };
      };
      const start = now();
      const first = point(0);
      await touch.down(2, first.x, first.y);
      flying = true;
      finger = (async () => {
        let next = now();
        while (flying) {
          const at = now();
          const p = point(at - start);
          moves.push({ at, x: p.ax, y: p.ay });
          try {
            await touch.move(2, p.x, p.y);
          } catch (err) {
            errors.push(`the finger could not move: ${err.message}`);
            return;
          }
          next += moveMs;
          const wait = next - now();
          if (wait > 0) await sleep(wait);
          else next = now();
        }
      })();
      await sleep(warmup * 1000);
      const counted = () => page.evaluate(() => Object.assign({}, window.__linkBench.counts));
      const countsFrom = await counted();
      onWindow('start');
      const from = now();
      if (fault.loss) pair.setLoss(fault.loss);
      if (fault.outageMs) {
        const outage = () => { try { pair.outage(fault.outageMs); } catch (err) { errors.push(err.message); } };
        timers.push(setTimeout(() => {
          outage();
          timers.push(setInterval(outage, fault.everyMs));
        }, fault.everyMs / 2));
      }
      if (fault.udp === 'mid') timers.push(setTimeout(() => pair.blockUdp(true), (seconds * 1000) / 2));
      await sleep(seconds * 1000);
      const to = now();
      onWindow('end');
      const countsTo = await counted();
      // The relay's own view as the window ends, faults still on: which
      // path carries the states and the share it counts lost (where the
      // relay reports them).
      const status = await page.evaluate(() => fetch('/api/status', { signal: AbortSignal.timeout(3000) })
        .then((r) => r.json()).catch(() => null));
      for (const t of timers.splice(0)) clearTimeout(t);
      pair.clearFaults();
      flying = false;
      await finger;
      finger = null;
      await touch.up(2);
      const offset = await pageClockOffset(page);
      const sent = await page.evaluate(() => window.__linkBench.sent);
      // The states sent in the window, on each path.
      const sends = {
        webSocket: countsTo.webSocket - countsFrom.webSocket,
        channel: countsTo.channel - countsFrom.channel,
        states: countsTo.seq - countsFrom.seq,
      };
      const left = new Map();
      for (const [at, key] of sent) {
        if (!left.has(key)) left.set(key, []);
        left.get(key).push(at - offset);
      }
      if (errors.length) throw new Error(`errors during the flight: ${errors.join('; ')}`);
      if (!this.running()) throw new Error(`the relay stopped during the flight:\n${this.relayOutput}`);
      return Object.assign(figures(this.arrivals, moves, from, to, left), { sends, status, seconds: (to - from) / 1000 });
    } finally {
      for (const t of timers.splice(0)) clearTimeout(t);
      flying = false;
      if (finger) await finger;
      await context.close().catch(() => {});
      // Wait for the relay to see the phone go, so the next flight's page
      // is the only controller.
      const mark = this.arrivals.length;
      await waitUntil('the phone to leave', () => this.arrivals.slice(mark).some((a) => a.json.type === 'controller' && !a.json.connected)
        || !this.running(), 3000).catch(() => {});
      this.arrivals.splice(0, this.arrivals.length);
    }
  }

  // Stops the relay with SIGTERM (SIGINT through a launcher); its exit
  // status (0 for a clean stop).
  async stopRelay() {
    if (!this.relay || !this.running()) return this.relayExit ? this.relayExit : { code: null, signal: null };
    this.relay.kill(this.launcher.length ? 'SIGINT' : 'SIGTERM');
    const timer = setTimeout(() => this.relay.kill('SIGKILL'), 5000);
    const result = await this.relayExit;
    clearTimeout(timer);
    return result;
  }

  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    this.browser = null;
    if (this.game) this.game.stdin.end();
    if (this.relay) await this.stopRelay();
    if (this.pair) this.pair.close();
    this.pair = null;
  }
}

module.exports = { LinkBench, CONDITIONS, PATHS, LANDSCAPE, countSends, withoutPeerConnection, openController };
