'use strict';
// Input-to-game latency of the controller page: headful chromium under its
// own Xvfb, real X pointer input from xdotool dragging the right stick, and
// the time from each move until a game on /ws/game receives the new axis.
// The same moves go to the page with RTCPeerConnection removed, so it flies
// over the WebSocket alone (the page itself opens its data channel, on
// loopback here), and to a bare page that sends on every pointermove, the
// floor the browser allows; with `--before REV` also to the page as it was
// at REV. Variants take turns in blocks, so a load change on the machine
// hits them alike.
//
//   node bench/page/latency.js [--moves 100] [--block 25] [--before REV]
//
// Environment: FLYVANE_RELAY (default build/release/bin/flyvane-relay).

const { spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const {
  SERVED_PAGE_ARGS, harness, parseArgs, pageAt, serveFiles, serveBare, quantile, startRelay,
} = require('./common');

const { chromium } = require(require.resolve('playwright-core', { paths: [harness.ROOT] }));
const { GameClient, sleep, waitUntil } = harness;

const ARGS = parseArgs(process.argv.slice(2), { moves: 100, block: 25, before: '' });
const SCREEN = { width: 1280, height: 800 };
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--window-position=0,0', `--window-size=${SCREEN.width},${SCREEN.height}`,
  ...SERVED_PAGE_ARGS,
  // The relay's one candidate is the address the page reached: loopback.
  '--allow-loopback-in-peer-connection',
];

// Where the time goes inside the page: each pointermove's time stamp and
// when the page's handlers got it, and the time of each send.
function probe() {
  const moves = [];
  const sends = [];
  window.__timing = { moves, sends };
  window.addEventListener('pointermove', (e) => {
    // Only drags: a move with no button down is not sent by either page.
    if (e.buttons) moves.push([e.timeStamp, performance.now()]);
  }, true);
  const counts = { webSocket: 0, channel: 0 };
  window.__timing.counts = counts;
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    sends.push(performance.now());
    if (typeof data === 'string' && data.startsWith('{"type":"state"')) counts.webSocket += 1;
    return send.call(this, data);
  };
  if (window.RTCDataChannel) {
    const channelSend = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      sends.push(performance.now());
      counts.channel += 1;
      return channelSend.call(this, data);
    };
  }
}

function withoutPeerConnection() {
  delete window.RTCPeerConnection;
  delete window.webkitRTCPeerConnection;
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.stdio[3].on('data', (d) => {
      out += d;
      const m = /^(\d+)\n/.exec(out);
      if (m) resolve({ child, display: `:${m[1]}` });
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${err}`)));
    child.once('error', reject);
  });
}

// One xdotool for the whole run, reading commands line by line: each move
// is injected as soon as its line arrives, without a process start in the
// measured path.
class Xdo {
  constructor(display) {
    this.child = spawn('xdotool', ['-'], {
      stdio: ['pipe', 'ignore', 'inherit'],
      env: Object.assign({}, process.env, { DISPLAY: display }),
    });
  }

  // The time the command left for the X server.
  run(...args) {
    const at = performance.now();
    this.child.stdin.write(args.join(' ') + '\n');
    return at;
  }

  stop() {
    this.child.stdin.end();
  }
}

// The gate's box in screen pixels: a probe move tells where the viewport sits.
async function gateOnScreen(page, xdo, selector) {
  await page.evaluate(() => {
    window.__probe = null;
    window.addEventListener('mousemove', (e) => { window.__probe = [e.screenX - e.clientX, e.screenY - e.clientY]; });
  });
  const box = await page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  }, selector);
  xdo.run('mousemove', 5, SCREEN.height - 5);
  await sleep(50);
  xdo.run('mousemove', 6, SCREEN.height - 6);
  const [dx, dy] = await waitUntil('the probe move', () => page.evaluate(() => window.__probe), 5000);
  return { left: box.left + dx, top: box.top + dy, width: box.width, height: box.height, dx, dy };
}

// Stick positions inside the gate, each far enough from the last that the
// game can tell the new axis from the old one.
function* positions() {
  let last = [0, 0];
  for (;;) {
    const angle = Math.random() * 2 * Math.PI;
    const radius = 0.2 + Math.random() * 0.5;
    const next = [radius * Math.cos(angle), radius * Math.sin(angle)];
    if (Math.abs(next[0] - last[0]) > 0.1 && Math.abs(next[1] - last[1]) > 0.1) {
      last = next;
      yield next;
    }
  }
}

async function measureBlock(browser, relay, game, variant, count, xdo, gen) {
  const context = await browser.newContext({ viewport: null });
  const origin = relay.origin();
  if (variant.files) await serveFiles(context, origin, variant.files);
  if (variant.bare) await serveBare(context, origin);
  if (variant.noPeerConnection) await context.addInitScript(withoutPeerConnection);
  await context.addInitScript(probe);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const arrivals = [];
  const onMessage = (data) => {
    const at = performance.now();
    const json = JSON.parse(data.toString());
    if (json.type === 'state') arrivals.push({ at, axes: json.axes });
  };
  game.socket.on('message', onMessage);
  const latencies = [];
  let inPage = null;
  let path = null;
  try {
    await page.goto(origin + (variant.bare ? '/bare' : '/'));
    await page.bringToFront();
    const selector = variant.bare ? '#gate' : '#stick-right .stick-gate';
    if (!variant.bare) {
      await waitUntil('the link to open', () => page.evaluate(() => document.getElementById('link-text').textContent === 'CONECTADO'), 10000);
    }
    if (variant.channel) {
      // Its first states go on both paths until the channel's ack comes.
      await waitUntil('the data channel to open', () => page.evaluate(() => window.__timing.counts.channel > 0), 10000);
      await sleep(500);
    }
    const gate = await gateOnScreen(page, xdo, selector);
    const cx = Math.round(gate.left + gate.width / 2);
    const cy = Math.round(gate.top + gate.height / 2);
    xdo.run('mousemove', cx, cy);
    await sleep(100);
    xdo.run('mousedown', 1);
    await sleep(300);
    for (let i = 0; i < count; i++) {
      const [ux, uy] = gen.next().value;
      const sx = Math.round(cx + (ux * gate.width) / 2);
      const sy = Math.round(cy + (uy * gate.height) / 2);
      // What the page computes from the client position the move lands on.
      const ex = ((sx - gate.left) / gate.width) * 2 - 1;
      const ey = ((sy - gate.top) / gate.height) * 2 - 1;
      const mark = arrivals.length;
      const at = xdo.run('mousemove', sx, sy);
      const hit = await waitUntil(`move ${i} at the game`,
        () => arrivals.slice(mark).find((m) => Math.abs(m.axes[2] - ex) < 0.02 && Math.abs(m.axes[3] - ey) < 0.02), 3000, 1);
      latencies.push(hit.at - at);
      // A random pause puts the next move at a random point of the display frame.
      await sleep(30 + Math.random() * 40);
    }
    xdo.run('mouseup', 1);
    await sleep(50);
    inPage = await page.evaluate(() => window.__timing);
    path = await page.evaluate(() => fetch('/api/status').then((r) => r.json()).then((j) => j.path).catch(() => null));
  } finally {
    game.socket.off('message', onMessage);
    await context.close();
  }
  if (errors.length) throw new Error(`${variant.name}: page errors: ${errors.join('; ')}`);
  // Inside the page: from the input event's own time stamp to its handler,
  // and from the handler to the first send after it.
  const dispatch = inPage.moves.map(([stamp, ran]) => ran - stamp);
  const toSend = inPage.moves.map(([, ran]) => {
    const sent = inPage.sends.find((at) => at >= ran);
    return sent === undefined ? NaN : sent - ran;
  }).filter((x) => x === x);
  return { latencies, dispatch, toSend, counts: [inPage.counts], paths: [path] };
}

function summary(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return { n: sorted.length, p50: quantile(sorted, 0.5), p90: quantile(sorted, 0.9), min: sorted[0] };
}

async function main() {
  const variants = [
    { name: 'page (WebSocket alone)', noPeerConnection: true },
    { name: 'page', channel: true },
    { name: 'bare', bare: true },
  ];
  if (ARGS.before) variants.unshift({ name: `page@${ARGS.before}`, files: pageAt(ARGS.before) });
  const xvfb = await startXvfb();
  const relay = await startRelay();
  let browser;
  let game;
  let xdo;
  try {
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium', headless: false, args: CHROMIUM_ARGS,
      env: Object.assign({}, process.env, { DISPLAY: xvfb.display }),
    });
    game = await new GameClient(relay.port).connect();
    xdo = new Xdo(xvfb.display);
    const results = new Map(variants.map((v) => [v.name, { latencies: [], dispatch: [], toSend: [], counts: [], paths: [] }]));
    const gen = positions();
    for (let done = 0; done < ARGS.moves; done += ARGS.block) {
      const count = Math.min(ARGS.block, ARGS.moves - done);
      for (const v of variants) {
        const block = await measureBlock(browser, relay, game, v, count, xdo, gen);
        const r = results.get(v.name);
        for (const key of Object.keys(r)) r[key].push(...block[key]);
      }
    }
    console.log(`move to game, ${ARGS.moves} moves each (ms)`);
    console.log('variant'.padEnd(24) + 'p50'.padStart(8) + 'p90'.padStart(8) + 'min'.padStart(8)
      + '  states sent on the WebSocket / channel, path at the relay');
    for (const v of variants) {
      const r = results.get(v.name);
      const s = summary(r.latencies);
      const sent = (k) => r.counts.reduce((n, c) => n + ((c && c[k]) || 0), 0);
      const paths = r.paths.map((p) => p || '-').filter((p, i, all) => all.indexOf(p) === i).join(', ');
      console.log(v.name.padEnd(24) + [s.p50, s.p90, s.min].map((x) => x.toFixed(1).padStart(8)).join('')
        + (v.bare ? '' : `  ${sent('webSocket')} / ${sent('channel')}, ${paths}`));
    }
    console.log('\ninside the page (ms): event time stamp to handler, handler to send');
    console.log('variant'.padEnd(24) + 'evt p50'.padStart(9) + 'evt p90'.padStart(9) + 'send p50'.padStart(10) + 'send p90'.padStart(10));
    for (const v of variants) {
      const d = summary(results.get(v.name).dispatch);
      const t = summary(results.get(v.name).toSend);
      console.log(v.name.padEnd(24) + d.p50.toFixed(1).padStart(9) + d.p90.toFixed(1).padStart(9)
        + t.p50.toFixed(1).padStart(10) + t.p90.toFixed(1).padStart(10));
    }
  } finally {
    if (xdo) xdo.stop();
    if (game) game.close();
    if (browser) await browser.close();
    await relay.stop();
    xvfb.child.kill('SIGTERM');
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
