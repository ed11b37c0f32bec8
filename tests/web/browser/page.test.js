'use strict';
// The controller page in Debian's chromium against the real headless relay:
// touch input through the DevTools protocol, what the relay forwards seen by
// a game client on /ws/game. One browser and one relay serve every case;
// each case opens its own page (its own controller connection).
//
// Environment: FLYVANE_RELAY (path of flyvane-relay), FLYVANE_SCREENSHOT_DIR
// (where the landscape and portrait screenshots go).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  Relay, StallProxy, DelayProxy, SignalProxy, GameClient, Touch, instrument, launchBrowser, freePort, sleep, waitUntil, thumbCentres, ROOT,
} = require('./harness');
const { pageScripts } = require('../page-scripts');

const RELAY = process.env.FLYVANE_RELAY || path.join(ROOT, 'build', 'web', 'server', 'net', 'flyvane-relay');
const DELAY_PROXY = process.env.FLYVANE_DELAY_PROXY
  || path.join(ROOT, 'build', 'release', 'bin', 'flyvane_delay_proxy');
const SHOTS = process.env.FLYVANE_SCREENSHOT_DIR || path.join(ROOT, 'build', 'web', 'screenshots');

const PAGE_FILES = ['/', '/css/app.css', '/img/logo.png', ...pageScripts().map((file) => '/' + file)];
// Asked for only when the browser wants them (installing, the home screen).
const HOME_SCREEN_FILES = ['/manifest.webmanifest', '/img/icon-180.png', '/img/icon-192.png', '/img/icon-512.png'];
const FIRST_FRAME = '{"type":"state","axes":[0.0000,1.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000],"buttons":1056}';
const NEUTRAL_FRAME = '{"type":"state","axes":[0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000],"buttons":0}';
const FRAME_PATTERN = /^\{"type":"state","axes":\[-?\d\.\d{4}(,-?\d\.\d{4}){7}\],"buttons":\d{1,10}\}$/;
const LANDSCAPE = { width: 844, height: 390 };
const PORTRAIT = { width: 390, height: 844 };
const TABLET = { width: 768, height: 1024 };

let relay;
let browser;
let game;

function near(actual, expected, tolerance, what) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`);
}

test.before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  relay = new Relay(RELAY);
  await relay.start(await freePort());
  browser = await launchBrowser();
  game = await new GameClient(relay.port).connect();
});

test.after(async () => {
  if (game) game.close();
  if (browser) await browser.close();
  if (relay) await relay.stop();
});

// One controller page: a fresh browser context with touch, the page loaded
// from the relay, and the checks every page must pass when it closes: no
// console error, no page error, nothing requested from anywhere else.
async function openController(options = {}) {
  const viewport = options.viewport || LANDSCAPE;
  const context = await browser.newContext({ viewport, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
  await context.addInitScript(instrument, { displayHz: options.displayHz || 0 });
  if (options.withoutWorkerCanvas) {
    // A browser whose workers cannot draw on a page's canvas.
    await context.addInitScript(() => {
      delete HTMLCanvasElement.prototype.transferControlToOffscreen;
    });
  }
  if (options.observeVibrate) {
    // Every pulse the page asks for, in order; the real call is not made.
    await context.addInitScript(() => {
      window.__pulses = [];
      Object.defineProperty(Navigator.prototype, 'vibrate', {
        configurable: true,
        writable: true,
        value(pattern) {
          window.__pulses.push(pattern);
          return true;
        },
      });
    });
  }
  if (options.withoutWebRtc) {
    // A browser without WebRTC (or with it switched off).
    await context.addInitScript(() => {
      delete window.RTCPeerConnection;
      delete window.webkitRTCPeerConnection;
    });
  }
  if (options.watchPeers) {
    // Every peer connection the page makes, to see it closed.
    await context.addInitScript(() => {
      const Real = window.RTCPeerConnection;
      window.__peers = [];
      window.RTCPeerConnection = function (config) {
        const pc = new Real(config);
        window.__peers.push({ pc, config, closed: false });
        const entry = window.__peers[window.__peers.length - 1];
        const close = pc.close.bind(pc);
        pc.close = () => { entry.closed = true; close(); };
        return pc;
      };
    });
  }
  if (options.withoutFullscreen) {
    // A browser without a fullscreen interface for pages (iPhone Safari).
    await context.addInitScript(() => {
      delete Element.prototype.requestFullscreen;
      delete Element.prototype.webkitRequestFullscreen;
    });
  }
  const page = await context.newPage();
  // The page may come through a proxy in front of the relay.
  const origin = options.origin || relay.origin();
  const problems = [];
  const requests = [];
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    // The page declares its icon, so the browser never asks for a missing
    // /favicon.ico: that 404 counts as a problem too.
    const where = message.location() && message.location().url;
    // Chromium logs each refused WebSocket attempt itself; expected only
    // while the server is down on purpose.
    if (options.serverGoesDown && /^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/ws\/controller' failed/.test(message.text())) return;
    problems.push(`console error: ${message.text()} (${where || 'no location'})`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('request', (request) => requests.push(request.url()));
  page.on('websocket', (ws) => requests.push(ws.url()));
  const cdp = await context.newCDPSession(page);
  if (options.safeArea) {
    // A notched phone: the page asks for the whole screen (viewport-fit=cover)
    // and gets these insets in env(safe-area-inset-*).
    await cdp.send('Emulation.setSafeAreaInsetsOverride', { insets: options.safeArea });
  }
  const mark = game.mark();
  await page.goto(origin + '/');
  const controller = {
    page,
    context,
    cdp,
    touch: new Touch(cdp),
    mark,
    async close() {
      await controller.touch.cancelAll().catch(() => {});
      await context.close();
      await sleep(50);
      assert.deepEqual(problems, [], 'console and page errors');
      for (const url of requests) {
        const u = new URL(url);
        // The thumb painter's worker is one of the page's files.
        const sameServer = (u.protocol === 'http:' || u.protocol === 'ws:') && u.host === new URL(origin).host;
        assert.ok(sameServer || u.protocol === 'about:', `request left the server: ${url}`);
      }
      return requests;
    },
  };
  await waitUntil('the link to open', () => page.evaluate(() => document.getElementById('link-text').textContent === 'CONECTADO'));
  return controller;
}

// Runs `body` with a controller page that is always closed afterwards, so a
// failing case leaves no second controller behind to disturb the next one.
async function withController(options, body) {
  const c = await openController(options);
  let failed = true;
  try {
    await body(c);
    failed = false;
  } finally {
    if (failed) {
      await c.context.close().catch(() => {});
    }
  }
  return c.close();
}

async function sends(page) {
  return page.evaluate(() => window.__rc.sends.slice());
}

async function box(page, selector) {
  const r = await page.locator(selector).first().boundingBox();
  assert.ok(r, `${selector} has a box`);
  return r;
}

// Where each thumb is drawn on the screen, relative to its gate's centre, as
// a share of the gate's inner size, read from the pixels (a worker may draw
// the thumbs, a frame after the state left): two readings 50 ms apart must
// agree.
async function thumbOffsets(page) {
  const inner = await page.$$eval('.stick-gate', (els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left + e.clientLeft, top: r.top + e.clientTop, width: e.clientWidth };
  }));
  const viewportWidth = page.viewportSize().width;
  let last = null;
  const deadline = Date.now() + 5000;
  for (;;) {
    const now = thumbCentres(await page.screenshot({ scale: 'device' }), inner, viewportWidth);
    if (last && now.every((o, i) => Math.abs(o[0] - last[i][0]) < 0.002 && Math.abs(o[1] - last[i][1]) < 0.002)) {
      return now;
    }
    assert.ok(Date.now() < deadline, `the thumbs never settled: ${JSON.stringify(now)}`);
    last = now;
    await sleep(50);
  }
}

// The same in percent of the gate, as the page lays the thumb out: 50 is
// the centre, 83 a full deflection to the right or down.
async function thumbs(page) {
  return (await thumbOffsets(page)).map(([x, y]) => [50 + 100 * x, 50 + 100 * y]);
}

async function gates(page) {
  return page.$$eval('.stick-gate', (els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, cx: r.left + r.width / 2, cy: r.top + r.height / 2 };
  }));
}

// Performs `action` and waits until the relay forwards a state that
// satisfies `predicate`. Only states that left after the action started
// count; the caller waits for each step before the next, so an earlier
// frame still in flight cannot satisfy a later step.
async function step(what, action, predicate) {
  const mark = game.mark();
  await action();
  return game.waitForState(what, predicate, mark);
}

const MODE_TURTLE = (1 << 8) | (1 << 10);

// One finger stroke on the throttle stick from idle: the finger lands just
// above the bottom of the gate, where an idle throttle is drawn, slides to
// the height of `to` and lifts. The throttle ends at `to` whether it
// follows the finger's travel or its position, so these cases set it up the
// same way on any page.
async function strokeThrottle(c, gate, to, id = 9) {
  await c.touch.down(id, gate.cx, gate.cy + (0.99 * gate.height) / 2);
  await c.touch.move(id, gate.cx, gate.cy + (to * gate.height) / 2);
  await c.touch.up(id);
}

test('first frame before any touch, and only the page files (and its round-trip pings) are fetched', async () => {
  const requests = await withController({}, async (c) => {
    const first = await game.waitForState('the first frame', (s) => s.buttons !== 0, c.mark);
    assert.deepEqual(first.axes, [0, 1, 0, 0, 0, 0, 0, 0]);
    assert.equal(first.buttons, 1056);
    const sent = await sends(c.page);
    assert.equal(sent[0][1], FIRST_FRAME);
    assert.equal(await c.page.evaluate(() => window.__rc.seqs[0]), 1, 'the first state the page builds is numbered 1');
    const firstRelayed = game.statesSince(c.mark).find((m) => m.json.buttons === 1056);
    assert.equal(firstRelayed.text, FIRST_FRAME, 'the relay forwards the same text');
    assert.equal(await c.page.getAttribute('#link-dot', 'data-status'), 'open');
  });
  // The logo is also the page's icon, so it may be asked for twice; besides
  // its files the page asks only for /api/status, to time the link.
  const paths = [...new Set(requests.filter((u) => u.startsWith('http:')).map((u) => new URL(u).pathname))].sort();
  assert.deepEqual(paths.filter((p) => p !== '/api/status' && !HOME_SCREEN_FILES.includes(p)), PAGE_FILES.slice().sort());
  assert.ok(requests.includes(`ws://127.0.0.1:${relay.port}/ws/controller`));
});

test('two sticks at once: centre, edge, outside the gate, second finger ignored, release', async () => {
  await withController({}, async (c) => {
    const [left, right] = await gates(c.page);
    near(left.width, left.height, 1, 'the gate is round');

    // The throttle from idle (1) to half (0), then a thumb on the left
    // gate's centre: (0, 0).
    await step('throttle at half', () => strokeThrottle(c, left, 0), (x) => Math.abs(x.axes[1]) < 0.02 && x.axes[0] === 0);
    let s = await step('left stick at the centre', () => c.touch.down(1, left.cx, left.cy), (x) => Math.abs(x.axes[1]) < 0.02);
    near(s.axes[0], 0, 0.02, 'axis 0');
    let t = await thumbs(c.page);
    near(t[0][0], 50, 0.7, 'left thumb left %');
    near(t[0][1], 50, 0.7, 'left thumb top %');
    assert.ok(await c.page.locator('#stick-left .stick-gate').evaluate((e) => e.classList.contains('is-active')));

    // Right thumb on the right edge of its gate, on the centre line: (1, 0).
    s = await step('right stick at its edge', () => c.touch.down(2, right.left + right.width - 0.5, right.cy), (x) => x.axes[2] > 0.98);
    near(s.axes[3], 0, 0.02, 'axis 3');
    near(s.axes[1], 0, 0.02, 'the left stick is still held at the centre');
    t = await thumbs(c.page);
    near(t[1][0], 83, 0.7, 'right thumb left %');
    near(t[1][1], 50, 0.7, 'right thumb top %');
    // Drawn centred on that point: a third of the gate out, on the ring guide.
    let o = await thumbOffsets(c.page);
    near(o[1][0], 0.33, 0.01, 'right thumb centre, horizontal');
    near(o[1][1], 0, 0.01, 'right thumb centre, vertical');
    near(o[0][0], 0, 0.01, 'left thumb centre, horizontal');
    near(o[0][1], 0, 0.01, 'left thumb centre, vertical');

    // The left finger moves half right and half up while the right one holds.
    s = await step('both sticks deflected', () => c.touch.move(1, left.cx + left.width / 4, left.cy - left.height / 4),
      (x) => x.axes[0] > 0.48);
    near(s.axes[0], 0.5, 0.02, 'axis 0');
    near(s.axes[1], -0.5, 0.02, 'axis 1 (screen up is negative)');
    near(s.axes[2], 1, 0.02, 'axis 2 still held');
    t = await thumbs(c.page);
    near(t[0][0], 66.5, 0.7, 'left thumb left %');
    near(t[0][1], 33.5, 0.7, 'left thumb top %');

    // A third finger on the held left gate changes nothing.
    const before = JSON.stringify(await thumbs(c.page));
    const markBefore = game.mark();
    await c.touch.down(3, left.left + left.width * 0.2, left.top + left.height * 0.8);
    await c.touch.move(3, left.left + left.width * 0.25, left.top + left.height * 0.75);
    await sleep(150);
    assert.equal(JSON.stringify(await thumbs(c.page)), before, 'second finger on a held gate is ignored');
    await c.touch.up(3);
    await sleep(150);
    assert.equal(JSON.stringify(await thumbs(c.page)), before);
    assert.ok(game.statesSince(markBefore).length >= 2, 'keep-alives arrived meanwhile');
    for (const m of game.statesSince(markBefore)) {
      near(m.json.axes[0], 0.5, 0.02, 'axis 0 while the extra finger pressed');
      near(m.json.axes[1], -0.5, 0.02, 'axis 1 while the extra finger pressed');
    }

    // The right finger slides far outside its gate, up and to the left: the
    // stick stays on the rim in the finger's direction.
    const away = right.width * 0.6;
    s = await step('right stick on the rim', () => c.touch.move(2, right.cx - away, right.cy - away), (x) => x.axes[2] < -0.6);
    near(s.axes[2], -Math.SQRT1_2, 0.02, 'axis 2');
    near(s.axes[3], -Math.SQRT1_2, 0.02, 'axis 3');
    near(Math.hypot(s.axes[2], s.axes[3]), 1, 0.01, 'on the unit circle');
    t = await thumbs(c.page);
    near(t[1][0], 50 - 33 * Math.SQRT1_2, 0.7, 'right thumb left %');
    near(t[1][1], 50 - 33 * Math.SQRT1_2, 0.7, 'right thumb top %');
    o = await thumbOffsets(c.page);
    near(Math.hypot(o[1][0], o[1][1]), 0.33, 0.01, 'right thumb on the ring guide diagonally too');

    // Lifting: the throttle (axis 1) stays, everything else springs back.
    s = await step('left stick released', () => c.touch.up(1), (x) => x.axes[0] === 0);
    near(s.axes[1], -0.5, 0.02, 'latched throttle');
    near(s.axes[2], -Math.SQRT1_2, 0.02, 'the right stick is still held');
    s = await step('right stick released', () => c.touch.up(2), (x) => x.axes[2] === 0 && x.axes[3] === 0);
    near(s.axes[1], -0.5, 0.02, 'latched throttle');
    t = await thumbs(c.page);
    near(t[0][0], 50, 0.3, 'left thumb back on the centre line');
    near(t[0][1], 50 - 33 * 0.5, 0.7, 'left thumb stays at the throttle');
    near(t[1][0], 50, 0.3, 'right thumb back at the centre, horizontal');
    near(t[1][1], 50, 0.3, 'right thumb back at the centre, vertical');
    assert.equal(await c.page.locator('.stick-gate.is-active').count(), 0);
  });
});

// A worker draws the thumbs where it can, so that a move costs the page's
// main thread no rendering; elsewhere the page moves them itself. Either
// way they are drawn in the same place, read from the screen.
for (const worker of [true, false]) {
  test(`thumbs drawn by ${worker ? 'the worker' : 'the page, without a worker canvas'}: where the stick is, back at the centre on release`, async () => {
    await withController({ withoutWorkerCanvas: !worker }, async (c) => {
      await waitUntil('the thumbs to be drawn', async () =>
        (await c.page.locator('.stick-gate.thumb-on-canvas').count()) === (worker ? 2 : 0));
      const [, right] = await gates(c.page);
      const transform = () => c.page.$eval('#stick-right .stick-travel', (e) => e.style.transform);
      const layerBefore = await transform();
      await step('right stick down and left', () => c.touch.down(4, right.cx - right.width / 4, right.cy + right.height / 4),
        (x) => x.axes[2] < -0.45 && x.axes[3] > 0.45);
      let o = await thumbOffsets(c.page);
      near(o[1][0], -0.33 * 0.5, 0.01, 'right thumb centre, horizontal');
      near(o[1][1], 0.33 * 0.5, 0.01, 'right thumb centre, vertical');
      near(o[0][1], 0.33, 0.01, 'left thumb at the idle throttle');
      if (worker) {
        assert.equal(await transform(), layerBefore, 'no style written for the hidden layer');
      } else {
        assert.match(await transform(), /^translate\(-16\.5\d*%, 16\.5\d*%\)$/);
      }
      await step('right stick released', () => c.touch.up(4), (x) => x.axes[2] === 0 && x.axes[3] === 0);
      o = await thumbOffsets(c.page);
      near(o[1][0], 0, 0.005, 'right thumb back at the centre, horizontal');
      near(o[1][1], 0, 0.005, 'right thumb back at the centre, vertical');
    });
  });
}

test('momentary buttons: each bit alone, L1 + A together, released on lift', async () => {
  await withController({}, async (c) => {
    const buttons = [
      ['#corner-left .momentary', 0],
      ['#corner-right .momentary', 1],
      ['#face-row .momentary-face-a', 2],
      ['#face-row .momentary-face-b', 3],
      ['#reset-slot .momentary', 4],
    ];
    for (const [selector, bit] of buttons) {
      const b = await box(c.page, selector);
      await step(`${selector} pressed`, () => c.touch.down(1, b.x + b.width / 2, b.y + b.height / 2),
        (x) => x.buttons === (1056 | (1 << bit)));
      assert.ok(await c.page.locator(selector).evaluate((e) => e.classList.contains('is-active')));
      await step(`${selector} released`, () => c.touch.up(1), (x) => x.buttons === 1056);
      assert.equal(await c.page.locator(selector).evaluate((e) => e.classList.contains('is-active')), false);
    }

    const l1 = await box(c.page, '#corner-left .momentary');
    const a = await box(c.page, '#face-row .momentary-face-a');
    await step('L1', () => c.touch.down(1, l1.x + l1.width / 2, l1.y + l1.height / 2), (x) => x.buttons === (1056 | 1));
    await step('L1 + A', () => c.touch.down(2, a.x + a.width / 2, a.y + a.height / 2), (x) => x.buttons === (1056 | 1 | 4));
    // The finger on A slides off the button and lifts elsewhere: A is let go
    // on the lift, not when the finger leaves the button.
    const mark = game.mark();
    await c.touch.move(2, a.x + a.width / 2, a.y + a.height * 3);
    await sleep(150);
    assert.ok(game.statesSince(mark).length >= 1);
    for (const m of game.statesSince(mark)) assert.equal(m.json.buttons, 1056 | 1 | 4, 'held while the finger is down');
    await step('A released', () => c.touch.up(2), (x) => x.buttons === (1056 | 1));
    await step('L1 released', () => c.touch.up(1), (x) => x.buttons === 1056);

    // The system takes the touch away (touchcancel): B lets go as well.
    const b = await box(c.page, '#face-row .momentary-face-b');
    await step('B held', () => c.touch.down(3, b.x + b.width / 2, b.y + b.height / 2), (x) => x.buttons === (1056 | 8));
    await step('B cancelled', () => c.touch.cancelAll(), (x) => x.buttons === 1056);
    assert.equal(await c.page.locator('.momentary.is-active').count(), 0);
  });
});

test('selectors are one-hot and their triggers name the choice; GPS toggles', async () => {
  await withController({}, async (c) => {
    const p = c.page;
    const modeTrigger = p.locator('#mode-slot .foot-btn');
    const hudTrigger = p.locator('#hud-slot .foot-btn');
    const gps = p.locator('#gps-slot .foot-btn');
    assert.equal(await modeTrigger.textContent(), 'ACRO \u25b4');
    assert.equal(await hudTrigger.textContent(), 'HUD \u00b7 NORMAL \u25b4');
    assert.equal(await gps.textContent(), 'GPS \u25cb OFF');

    await modeTrigger.tap();
    assert.ok(await p.locator('#mode-slot .dropdown-panel').isVisible());
    await step('TURTLE', () => p.locator('#mode-slot .dropdown-item', { hasText: 'TURTLE' }).tap(), (x) => x.buttons === MODE_TURTLE);
    assert.equal(await modeTrigger.textContent(), 'TURTLE \u25b4');
    assert.equal(await p.locator('#mode-slot .dropdown-panel').isVisible(), false, 'picking closes the panel');
    assert.deepEqual(await p.$$eval('#mode-slot .dropdown-item', (els) => els.map((e) => e.classList.contains('is-selected'))),
      [false, false, false, true]);

    await hudTrigger.tap();
    await step('NENHUM', () => p.locator('#hud-slot .dropdown-item', { hasText: 'NENHUM' }).tap(),
      (x) => x.buttons === ((1 << 8) | (1 << 11)));
    assert.equal(await hudTrigger.textContent(), 'HUD \u00b7 NENHUM \u25b4');

    await step('GPS on', () => gps.tap(), (x) => x.buttons === ((1 << 8) | (1 << 11) | (1 << 12)));
    assert.equal(await gps.textContent(), 'GPS \u25cf FIX');
    assert.ok(await gps.evaluate((e) => e.classList.contains('is-on')));
    await step('GPS off', () => gps.tap(), (x) => x.buttons === ((1 << 8) | (1 << 11)));
    assert.equal(await gps.textContent(), 'GPS \u25cb OFF');

    // No frame ever carried two bits of one selector.
    for (const m of game.statesSince(c.mark)) {
      if (m.json.buttons === 0) continue;
      assert.equal([5, 6, 7, 8].filter((b) => m.json.buttons & (1 << b)).length, 1, m.text);
      assert.equal([9, 10, 11].filter((b) => m.json.buttons & (1 << b)).length, 1, m.text);
    }
  });
});

test('one open panel at a time', async () => {
  await withController({}, async (c) => {
    const p = c.page;
    const open = () => p.$$eval('.is-open', (els) => els.map((e) => e.closest('[id]').id + ':' + e.className).sort());
    const visiblePanels = async () => {
      const out = [];
      for (const id of ['mode-slot', 'hud-slot']) {
        if (await p.locator(`#${id} .dropdown-panel`).isVisible()) out.push(id);
      }
      return out;
    };

    await p.locator('#mode-slot .foot-btn').tap();
    assert.deepEqual(await visiblePanels(), ['mode-slot']);
    await p.locator('#hud-slot .foot-btn').tap();
    assert.deepEqual(await visiblePanels(), ['hud-slot']);
    await p.locator('#menu-slot .foot-btn').tap();
    assert.deepEqual(await visiblePanels(), []);
    assert.deepEqual(await open(), ['menu-slot:dropdown-panel menu-panel is-open', 'menu-slot:foot-btn foot-btn-menu is-open']);

    // Grabbing a stick closes whatever is open.
    const [left] = await gates(p);
    await c.touch.down(1, left.cx, left.cy);
    await c.touch.up(1);
    assert.deepEqual(await open(), []);

    // Flipping GPS closes an open dropdown; a trigger's second tap closes it.
    await p.locator('#mode-slot .foot-btn').tap();
    assert.deepEqual(await visiblePanels(), ['mode-slot']);
    await p.locator('#gps-slot .foot-btn').tap();
    assert.deepEqual(await visiblePanels(), []);
    await p.locator('#hud-slot .foot-btn').tap();
    assert.deepEqual(await open(), ['hud-slot:dropdown-panel is-open', 'hud-slot:foot-btn is-open']);
    await p.locator('#hud-slot .foot-btn').tap();
    assert.deepEqual(await open(), []);
  });
});

test('send path: keep-alive about every 100 ms when idle, every move sent from its input handler', async () => {
  await withController({}, async (c) => {
    await sleep(1200);
    const quiet = (await sends(c.page)).slice(1);
    assert.ok(quiet.length >= 8, `${quiet.length} keep-alives in 1.2 s`);
    const gaps = quiet.slice(1).map(([at], i) => at - quiet[i][0]);
    for (const gap of gaps) {
      assert.ok(gap >= 100 - 1e-6, `keep-alive ${gap.toFixed(2)} ms after the previous frame`);
      assert.ok(gap < 400, `keep-alive gap ${gap.toFixed(1)} ms stays far inside the server's 800 ms window`);
    }
    const sorted = gaps.slice().sort((x, y) => x - y);
    const median = sorted[Math.floor(sorted.length / 2)];
    assert.ok(median < 140, `median keep-alive gap ${median.toFixed(1)} ms`);
    assert.equal(new Set(quiet.map(([, text]) => text)).size, 1, 'keep-alives repeat the snapshot');
    // The game sees them too, every one a well-formed frame.
    const arrivals = game.statesSince(c.mark);
    assert.ok(arrivals.length >= 8, `${arrivals.length} frames reached the game`);
    for (const m of arrivals) assert.match(m.text, FRAME_PATTERN);
    // An idle page runs no animation frames: a timer carries the keep-alive.
    assert.equal(await c.page.evaluate(() => window.__rc.ticks.length), 0, 'no animation frame requested');

    // A finger sweeping the right stick: each move that the 1/120 s grid
    // lets through leaves from its own input handler, not a frame later.
    const [, right] = await gates(c.page);
    await c.touch.down(1, right.cx, right.cy);
    const start = await c.page.evaluate(() => performance.now());
    const deadline = Date.now() + 700;
    for (let i = 0; Date.now() < deadline; i++) {
      await c.touch.move(1, right.cx + Math.sin(i / 5) * right.width * 0.4, right.cy + Math.cos(i / 7) * right.height * 0.4);
    }
    await c.touch.up(1);
    const end = await c.page.evaluate(() => performance.now());
    const moving = (await sends(c.page)).filter(([at]) => at >= start && at <= end);
    const moves = (await c.page.evaluate(() => window.__rc.moves.slice())).filter((at) => at >= start && at <= end);
    assert.ok(moves.length >= 10, `${moves.length} moves reached the page`);
    const changes = moving.filter(([, text], i) => i > 0 && text !== moving[i - 1][1]);
    const fromInput = changes.filter(([, , input]) => input).length;
    assert.ok(changes.length >= 10, `${changes.length} changed frames while moving`);
    assert.ok(fromInput >= changes.length * 0.8, `${fromInput} of ${changes.length} changed frames sent from the input handler`);
    assert.equal(await c.page.evaluate(() => window.__rc.ticks.length), 0, 'still no animation frame requested');
  });
});

test('send path: at most 120 frames per second with input faster than that', async () => {
  await withController({}, async (c) => {
    // Pointer events from a 4 ms timer in the page: input at about 250 Hz,
    // however fast the machine delivers real touches.
    const start = await c.page.evaluate(() => new Promise((resolve) => {
      const gate = document.querySelector('#stick-right .stick-gate');
      const r = gate.getBoundingClientRect();
      const at = (k) => ({ pointerId: 77, pointerType: 'touch', isPrimary: true, bubbles: true, cancelable: true,
        clientX: r.left + r.width / 2 + ((k % 40) - 20) * 2, clientY: r.top + r.height / 2 });
      gate.dispatchEvent(new PointerEvent('pointerdown', at(0)));
      const began = performance.now();
      let k = 1;
      const timer = setInterval(() => {
        gate.dispatchEvent(new PointerEvent('pointermove', at(k++)));
        if (performance.now() - began > 1500) {
          clearInterval(timer);
          gate.dispatchEvent(new PointerEvent('pointerup', at(k)));
          window.__rc.synthetic = k;
          resolve(began);
        }
      }, 4);
    }));
    const count = await c.page.evaluate(() => window.__rc.synthetic);
    const all = (await sends(c.page)).filter(([at]) => at >= start && at <= start + 1500);
    const rate = count / 1.5;
    assert.ok(rate > 150, `input ran at ${rate.toFixed(0)} Hz, above the ceiling`);
    // Enough frames for the spacing check below; a busy machine delivers fewer.
    assert.ok(all.length >= 10, `${all.length} frames while moving`);
    // Ticks sit on a fixed 1/120 s grid, one per grid line, so any k + 1
    // frames in a row span more than k - 1 grid steps.
    for (let i = 0; i < all.length; i++) {
      for (let k = 2; k <= 120 && i + k < all.length; k++) {
        const span = all[i + k][0] - all[i][0];
        assert.ok(span > ((k - 1) * 1000) / 120 - 1e-6, `${k + 1} frames within ${span.toFixed(3)} ms`);
      }
    }
    // No one-second window holds more than 120 frames.
    for (let k = 0; k < all.length; k++) {
      const inWindow = all.filter(([at]) => at >= all[k][0] && at < all[k][0] + 1000).length;
      assert.ok(inWindow <= 120, `${inWindow} frames within one second`);
    }
  });
});

test('leaving the page sends one neutral frame at once', async () => {
  await withController({}, async (c) => {
    const [left] = await gates(c.page);
    const l1 = await box(c.page, '#corner-left .momentary');
    await step('throttle latched and L1 held', async () => {
      await strokeThrottle(c, left, -0.5, 1);
      await c.touch.down(2, l1.x + l1.width / 2, l1.y + l1.height / 2);
    }, (x) => x.buttons === 1057 && Math.abs(x.axes[1] + 0.5) < 0.02 && x.axes[0] === 0);
    // The page is hidden as it goes away, with L1 still held: it lets go of
    // everything at once instead of leaving it to the server's timeout.
    const mark = game.mark();
    const leftAt = Date.now();
    await c.page.goto('about:blank');
    const neutral = await waitUntil('the neutral frame',
      () => game.messages.slice(mark).find((m) => m.text === NEUTRAL_FRAME), 2000);
    assert.ok(neutral.at - leftAt < 600, `neutral frame ${neutral.at - leftAt} ms after leaving`);
    const before = game.messages.slice(mark, game.messages.indexOf(neutral));
    assert.ok(before.every((m) => m.json.type === 'state' && m.json.buttons === 1057), 'nothing else came first');
    c.touch.active.clear();
  });
});

test('layout: portrait phone shows only the hint while the link keeps running', async () => {
  await withController({ viewport: PORTRAIT }, async (c) => {
    const p = c.page;
    assert.equal(await p.locator('#rc').isVisible(), false);
    assert.ok(await p.locator('#rotate-hint').isVisible());
    assert.equal((await p.locator('#rotate-hint').textContent()).trim(), 'Gire para o modo paisagem');
    const hint = await box(p, '#rotate-hint');
    assert.deepEqual([hint.x, hint.y, hint.width, hint.height], [0, 0, PORTRAIT.width, PORTRAIT.height]);
    const mark = game.mark();
    await sleep(350);
    const frames = game.statesSince(mark);
    assert.ok(frames.length >= 2, 'the send loop keeps running');
    assert.ok(frames.every((m) => m.text === FIRST_FRAME));
    await p.screenshot({ path: path.join(SHOTS, 'portrait-390x844.png') });
  });
});

async function layoutFacts(page) {
  return page.evaluate(() => {
    const r = (sel) => Array.from(document.querySelectorAll(sel), (e) => e.getBoundingClientRect());
    return {
      corners: r('.momentary-corner').map((b) => b.height),
      reset: r('.momentary-reset').map((b) => b.height),
      footButtons: r('.foot-btn').map((b) => b.height),
      faces: r('.momentary-face').map((b) => [b.width, b.height]),
      faceRowMargin: getComputedStyle(document.getElementById('face-row')).marginBottom,
      gates: r('.stick-gate').map((b) => [b.left, b.top, b.width, b.height]),
      controls: r('button, .stick-gate').filter((b) => b.width > 0).map((b) => [b.left, b.top, b.right, b.bottom]),
      scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
      hint: getComputedStyle(document.getElementById('rotate-hint')).display,
      rc: getComputedStyle(document.getElementById('rc')).display,
    };
  });
}

function assertOnScreen(facts, viewport) {
  for (const [l, t, r, b] of facts.controls) {
    assert.ok(l >= -1 && t >= -1 && r <= viewport.width + 1 && b <= viewport.height + 1,
      `control at ${[l, t, r, b].map(Math.round)} is off screen`);
  }
  assert.deepEqual(facts.scroll, [viewport.width, viewport.height], 'nothing overflows the screen');
  for (const [, , w, h] of facts.gates) {
    near(w, h, 1, 'gate is round');
  }
}

test('layout: short landscape phone uses the slim strips', async () => {
  await withController({ viewport: LANDSCAPE }, async (c) => {
    const p = c.page;
    const facts = await layoutFacts(p);
    assert.equal(facts.hint, 'none');
    assert.notEqual(facts.rc, 'none');
    for (const h of [...facts.corners, ...facts.reset, ...facts.footButtons]) near(h, 36, 0.5, 'strip button height');
    assert.deepEqual(facts.faces, [[46, 46], [46, 46]]);
    assert.equal(facts.faceRowMargin, '8px');
    assertOnScreen(facts, LANDSCAPE);
    assert.ok(facts.gates[0][2] > 200, `gate ${facts.gates[0][2]} px: the sticks keep the room`);
    await p.screenshot({ path: path.join(SHOTS, 'landscape-844x390.png') });

    // Dropdown items keep 44 px even here, and the open panel fits.
    await p.locator('#hud-slot .foot-btn').tap();
    const items = await p.$$eval('#hud-slot .dropdown-item', (els) => els.map((e) => e.getBoundingClientRect().height));
    assert.equal(items.length, 3);
    for (const h of items) assert.ok(h >= 44, `dropdown item ${h} px high`);
    const panel = await box(p, '#hud-slot .dropdown-panel');
    assert.ok(panel.y >= 0 && panel.x >= 0 && panel.x + panel.width <= LANDSCAPE.width, 'the panel opens on screen');
    await p.screenshot({ path: path.join(SHOTS, 'landscape-844x390-hud-open.png') });
  });
});

test('layout: the strips grow to a notch and never fall below their minimums', async (t) => {
  const padding = (page, id) => page.evaluate((which) => {
    const style = getComputedStyle(document.getElementById(which));
    return [style.paddingTop, style.paddingRight, style.paddingBottom, style.paddingLeft].map(parseFloat);
  }, id);
  const cases = [
    {
      name: 'notch wider than the minimums',
      insets: { top: 30, right: 40, bottom: 21, left: 47 },
      header: [30, 40, 10, 47], bodySides: [40, 47], footer: [10, 40, 21, 47],
    },
    {
      name: 'insets smaller than the minimums',
      insets: { top: 4, right: 6, bottom: 3, left: 5 },
      header: [10, 14, 10, 14], bodySides: [12, 12], footer: [10, 14, 10, 14],
    },
  ];
  for (const k of cases) {
    await t.test(k.name, async () => {
      await withController({ viewport: LANDSCAPE, safeArea: k.insets }, async (c) => {
        assert.deepEqual(await padding(c.page, 'header'), k.header, 'header');
        const body = await padding(c.page, 'body');
        assert.deepEqual([body[1], body[3]], k.bodySides, 'body sides');
        assert.deepEqual(await padding(c.page, 'footer'), k.footer, 'footer');
        assertOnScreen(await layoutFacts(c.page), LANDSCAPE);
      });
    });
  }
});

test('layout: a portrait tablet shows the radio', async () => {
  await withController({ viewport: TABLET }, async (c) => {
    const p = c.page;
    const facts = await layoutFacts(p);
    assert.equal(facts.hint, 'none');
    assert.notEqual(facts.rc, 'none');
    for (const h of [...facts.corners, ...facts.reset, ...facts.footButtons]) assert.ok(h >= 44 - 0.5, `strip button ${h} px high`);
    for (const [w, h] of facts.faces) assert.ok(w >= 58 - 0.5 && h >= 58 - 0.5, `face button ${w} x ${h}`);
    assertOnScreen(facts, TABLET);
    await p.screenshot({ path: path.join(SHOTS, 'tablet-768x1024.png') });
  });
});

// Finger ids above those the cases use for sticks and buttons.
function centre(b) {
  return [b.x + b.width / 2, b.y + b.height / 2];
}

async function tapAt(c, id, b) {
  const [x, y] = centre(b);
  await c.touch.down(id, x, y);
  await c.touch.up(id);
}

test('two pages: an idle one never reaches games while the other flies; a real move hands over at once', async () => {
  const pilot = await openController();
  let idle = null;
  try {
    const [, right] = await gates(pilot.page);
    await step('the pilot rolls right', () => pilot.touch.down(1, right.cx + right.width * 0.3, right.cy), (x) => x.axes[2] > 0.55);

    // A second page opens beside it, as the dashboard's "Abrir interface"
    // button does on the PC, and sits idle sending keep-alives.
    const mark = game.mark();
    idle = await openController();
    const idleSends = async () => (await sends(idle.page)).length;
    await waitUntil('ten keep-alives from the idle page', async () => (await idleSends()) >= 10, 5000);
    const during = game.statesSince(mark);
    assert.ok(during.length >= 8, `${during.length} states while both pages were open`);
    for (const m of during) {
      near(m.json.axes[2], 0.6, 0.02, 'every state the game sees is the pilot\'s');
    }

    // The second page's thumb makes a real move: the very frame that carries
    // it reaches the game, and the pilot's unchanged keep-alives stop there.
    const [, right2] = await gates(idle.page);
    const before = await idleSends();
    const handOver = game.mark();
    await idle.touch.down(1, right2.cx - right2.width * 0.4, right2.cy);
    const moved = await waitUntil('the move to leave the second page',
      async () => (await sends(idle.page)).slice(before).find(([, text]) => JSON.parse(text).axes[2] < -0.5));
    await game.waitForState('the hand-over', (x) => x.axes[2] < -0.5, handOver);
    const since = game.statesSince(handOver);
    const first = since.findIndex((m) => m.json.axes[2] < -0.5);
    assert.equal(since[first].text, moved[1], 'the first frame with the move is relayed');
    for (const m of since.slice(0, first)) {
      near(m.json.axes[2], 0.6, 0.02, 'nothing of the second page got through before its move');
    }
    const pilotBefore = (await sends(pilot.page)).length;
    const afterMark = game.mark();
    await waitUntil('five more keep-alives from the first page', async () => (await sends(pilot.page)).length >= pilotBefore + 5, 5000);
    for (const m of game.statesSince(afterMark)) {
      near(m.json.axes[2], -0.8, 0.02, 'the first page\'s keep-alives no longer reach the game');
    }
  } finally {
    await pilot.close();
    if (idle) await idle.close();
  }
});

test('a 0 ms tap always reaches the game: a frame with the bit, then one without', async () => {
  await withController({}, async (c) => {
    const a = await box(c.page, '#face-row .momentary-face-a');
    const [x, y] = centre(a);
    for (let k = 0; k < 10; k++) {
      const mark = game.mark();
      // Press and release go out together: no animation frame between them.
      await Promise.all([c.touch.down(1, x, y), c.touch.up(1)]);
      const pressed = await game.waitForState(`tap ${k} pressed`, (s) => (s.buttons & 4) !== 0, mark);
      assert.equal(pressed.buttons, 1056 | 4);
      const at = game.messages.findIndex((m, i) => i >= mark && m.json === pressed);
      await game.waitForState(`tap ${k} released`, (s) => s.buttons === 1056, at + 1);
    }
    // The page sent each tap as one or more frames with the bit, each run
    // followed by a frame without it.
    const masks = (await sends(c.page)).map(([, text]) => JSON.parse(text).buttons);
    const presses = masks.filter((m, i) => (m & 4) !== 0 && (i === 0 || (masks[i - 1] & 4) === 0)).length;
    assert.equal(presses, 10);
    assert.equal(masks[masks.length - 1] & 4, 0);
  });
});

test('GPS, flight mode and MENU answer a tap while a thumb holds a stick', async () => {
  await withController({}, async (c) => {
    const p = c.page;
    const [, right] = await gates(p);
    await step('right stick held', () => c.touch.down(1, right.cx + right.width * 0.35, right.cy), (x) => x.axes[2] > 0.65);
    const held = (x) => x.axes[2] > 0.65;

    const gps = await box(p, '#gps-slot .foot-btn');
    await step('GPS on with the stick held', () => tapAt(c, 3, gps), (x) => held(x) && (x.buttons & (1 << 12)) !== 0);
    assert.equal(await p.textContent('#gps-slot .foot-btn'), 'GPS \u25cf FIX', 'one tap, one toggle');

    await tapAt(c, 4, await box(p, '#mode-slot .foot-btn'));
    assert.ok(await p.locator('#mode-slot .dropdown-panel').isVisible(), 'the panel opens');
    await step('TURTLE with the stick held', () => p.locator('#mode-slot .dropdown-item', { hasText: 'TURTLE' }).boundingBox().then((b) => tapAt(c, 5, b)),
      (x) => held(x) && x.buttons === ((1 << 8) | (1 << 10) | (1 << 12)));
    assert.equal(await p.locator('#mode-slot .dropdown-panel').isVisible(), false);

    await tapAt(c, 6, await box(p, '#menu-slot .foot-btn'));
    assert.ok(await p.locator('#menu-slot .foot-btn').evaluate((e) => e.classList.contains('is-open')));
    await step('right stick released', () => c.touch.up(1), (x) => x.axes[2] === 0);
  });
});

test('grabbing the throttle at another height leaves it where it is', async () => {
  await withController({}, async (c) => {
    const [left] = await gates(c.page);
    // Idle throttle (1); the thumb lands at centre height to yaw right.
    const mark = game.mark();
    let s = await step('yaw right at idle throttle', async () => {
      await c.touch.down(1, left.cx, left.cy);
      await c.touch.move(1, left.cx + left.width * 0.4, left.cy);
    }, (x) => x.axes[0] > 0.75);
    near(s.axes[0], 0.8, 0.02, 'axis 0');
    for (const m of game.statesSince(mark)) {
      near(m.json.axes[1], 1, 0.001, 'the throttle never moved on the grab');
    }
    // Drawn where the value is, not under the finger.
    let o = await thumbOffsets(c.page);
    near(o[0][0], 0.33 * 0.8, 0.01, 'left thumb centre, horizontal');
    near(o[0][1], 0.33, 0.01, 'left thumb centre, vertical: at idle');

    // A quarter of the gate up is half the travel: 1 to 0.5.
    s = await step('throttle up by the finger travel', () => c.touch.move(1, left.cx + left.width * 0.4, left.cy - left.height / 4),
      (x) => Math.abs(x.axes[1] - 0.5) < 0.02);
    near(s.axes[0], 0.8, 0.02, 'yaw held');
    s = await step('let go', () => c.touch.up(1), (x) => x.axes[0] === 0);
    near(s.axes[1], 0.5, 0.02, 'latched');

    // Grabbed again near the top of the gate: still 0.5, then down an eighth.
    const again = game.mark();
    await c.touch.down(2, left.cx, left.top + left.height * 0.1);
    s = await step('throttle down by the finger travel', () => c.touch.move(2, left.cx, left.top + left.height * 0.225),
      (x) => x.axes[1] > 0.7);
    near(s.axes[1], 0.75, 0.02, 'axis 1');
    for (const m of game.statesSince(again)) {
      assert.ok(m.json.axes[1] > 0.48, `no jump towards the finger: ${m.json.axes[1]}`);
    }
    o = await thumbOffsets(c.page);
    near(o[0][1], 0.33 * 0.75, 0.01, 'left thumb at the value');
    await c.touch.up(2);
  });
});

async function captions(page) {
  return page.$$eval('.stick-label', (els) => els.map((e) => e.textContent));
}

async function chooseInMenu(c, id, text) {
  const p = c.page;
  if (!(await p.locator('#menu-slot .menu-panel').isVisible())) {
    await tapAt(c, id, await box(p, '#menu-slot .foot-btn'));
  }
  const item = p.locator('#menu-slot .dropdown-item', { hasText: text });
  await tapAt(c, id + 1, await item.boundingBox());
  await waitUntil(`${text} chosen`, () => item.evaluate((e) => e.classList.contains('is-selected')));
}

test('radio mode 1: the right stick carries throttle and roll, the left pitch and yaw, on the same axes; kept over a reload', async () => {
  await withController({}, async (c) => {
    const p = c.page;
    assert.deepEqual(await captions(p), ['THR / YAW', 'PITCH / ROLL']);
    await chooseInMenu(c, 1, 'MODO 1');
    assert.deepEqual(await captions(p), ['PITCH / YAW', 'THR / ROLL'], 'the captions swap');
    const [left, right] = await gates(p);

    // The right stick up by a quarter of the gate: half the throttle's range,
    // and nothing else.
    let mark = game.mark();
    let s = await step('throttle up on the right stick', async () => {
      await c.touch.down(3, right.cx, right.cy);
      await c.touch.move(3, right.cx, right.cy - right.height / 4);
    }, (x) => Math.abs(x.axes[1] - 0.5) < 0.02);
    for (const m of game.statesSince(mark)) {
      assert.deepEqual([m.json.axes[0], m.json.axes[2], m.json.axes[3]], [0, 0, 0], `only axis 1 moves: ${m.text}`);
    }
    s = await step('roll right with it', () => c.touch.move(3, right.cx + right.width * 0.3, right.cy - right.height / 4),
      (x) => x.axes[2] > 0.55);
    near(s.axes[1], 0.5, 0.02, 'the throttle holds');
    s = await step('let go', () => c.touch.up(3), (x) => x.axes[2] === 0);
    near(s.axes[1], 0.5, 0.02, 'latched');
    const o = await thumbOffsets(p);
    near(o[1][1], 0.33 * 0.5, 0.01, 'the right thumb drawn at the throttle');
    near(o[0][1], 0, 0.01, 'the left thumb centred');

    // The left stick: yaw and pitch, both spring back.
    s = await step('left stick up and right', async () => {
      await c.touch.down(4, left.cx, left.cy);
      await c.touch.move(4, left.cx + left.width * 0.3, left.cy - left.height * 0.3);
    }, (x) => x.axes[0] > 0.55 && x.axes[3] < -0.55);
    near(s.axes[1], 0.5, 0.02, 'the throttle stays');
    near(s.axes[2], 0, 0.001, 'no roll');
    s = await step('let go', () => c.touch.up(4), (x) => x.axes[0] === 0 && x.axes[3] === 0);
    near(s.axes[1], 0.5, 0.02, 'the throttle stays');

    // Back to mode 2 with a finger on the throttle: the change waits for the
    // finger, and the throttle keeps its value and stays relative.
    await c.touch.down(5, right.cx, right.cy + right.height * 0.3);
    mark = game.mark();
    await chooseInMenu(c, 6, 'MODO 2');
    assert.deepEqual(await captions(p), ['PITCH / YAW', 'THR / ROLL'], 'not while a finger is on a stick');
    await c.touch.up(5);
    await waitUntil('the captions to swap back', async () => (await captions(p))[0] === 'THR / YAW');
    s = await step('throttle up on the left stick', async () => {
      await c.touch.down(7, left.cx, left.top + left.height * 0.9);
      await c.touch.move(7, left.cx, left.top + left.height * 0.8);
    }, (x) => Math.abs(x.axes[1] - 0.3) < 0.02);
    for (const m of game.statesSince(mark)) {
      assert.ok(m.json.axes[1] > 0.28 && m.json.axes[1] < 0.52, `the throttle never jumped: ${m.text}`);
    }
    await c.touch.up(7);

    // The choice survives a reload.
    await chooseInMenu(c, 8, 'MODO 1');
    await p.reload();
    await waitUntil('the link to open again', () => p.evaluate(() => document.getElementById('link-text').textContent === 'CONECTADO'));
    assert.deepEqual(await captions(p), ['PITCH / YAW', 'THR / ROLL'], 'mode 1 after a reload');
    assert.ok(await p.locator('#menu-slot .dropdown-item', { hasText: 'MODO 1' }).evaluate((e) => e.classList.contains('is-selected')));
    const [, r] = await gates(p);
    await step('the right stick drives axis 1 after the reload', async () => {
      await c.touch.down(9, r.cx, r.cy);
      await c.touch.move(9, r.cx, r.cy - r.height / 4);
    }, (x) => Math.abs(x.axes[1] - 0.5) < 0.02 && x.axes[3] === 0);
    await c.touch.up(9);
  });
});

test('pulses: one per press, selector change and toggle; none for sticks, none when switched off', async () => {
  await withController({ observeVibrate: true }, async (c) => {
    const p = c.page;
    const pulses = () => p.evaluate(() => window.__pulses.slice());
    // MENU opened and closed: a first tap on the page, and no pulse.
    await tapAt(c, 1, await box(p, '#menu-slot .foot-btn'));
    await tapAt(c, 2, await box(p, '#menu-slot .foot-btn'));
    assert.deepEqual(await pulses(), []);

    const a = await box(p, '#face-row .momentary-face-a');
    await step('A pressed', () => c.touch.down(3, ...centre(a)), (x) => (x.buttons & (1 << 2)) !== 0);
    await step('A let go', () => c.touch.up(3), (x) => (x.buttons & (1 << 2)) === 0);
    assert.deepEqual(await pulses(), [10], 'one for the press, none for the release');

    await tapAt(c, 4, await box(p, '#mode-slot .foot-btn'));
    await step('ANGLE', () => p.locator('#mode-slot .dropdown-item', { hasText: 'ANGLE' }).boundingBox().then((b) => tapAt(c, 5, b)),
      (x) => (x.buttons & (1 << 6)) !== 0);
    await tapAt(c, 6, await box(p, '#mode-slot .foot-btn'));
    await p.locator('#mode-slot .dropdown-item', { hasText: 'ANGLE' }).boundingBox().then((b) => tapAt(c, 7, b));
    assert.deepEqual(await pulses(), [10, 10], 'one for the change, none for the same choice again');

    const gps = await box(p, '#gps-slot .foot-btn');
    await step('GPS on', () => tapAt(c, 8, gps), (x) => (x.buttons & (1 << 12)) !== 0);
    await step('GPS off', () => tapAt(c, 9, gps), (x) => (x.buttons & (1 << 12)) === 0);
    assert.deepEqual(await pulses(), [10, 10, 10, 10], 'one per toggle');

    const [left, right] = await gates(p);
    await step('both sticks moved', async () => {
      await c.touch.down(10, left.cx, left.cy);
      await c.touch.down(11, right.cx, right.cy);
      for (let i = 1; i <= 10; i++) {
        await c.touch.move(10, left.cx + i * 5, left.cy - i * 4);
        await c.touch.move(11, right.cx - i * 5, right.cy + i * 3);
      }
    }, (x) => x.axes[0] > 0.3 && x.axes[2] < -0.3);
    await step('both let go', async () => {
      await c.touch.up(10);
      await c.touch.up(11);
    }, (x) => x.axes[0] === 0 && x.axes[2] === 0);
    assert.equal((await pulses()).length, 4, 'none while the sticks move');

    // Switched off: nothing, and it stays off over a reload.
    await tapAt(c, 12, await box(p, '#menu-slot .foot-btn'));
    await tapAt(c, 13, await box(p, '#menu-slot .setting-vibration'));
    assert.equal(await p.textContent('#menu-slot .setting-vibration .dropdown-tag'), 'DESLIGADA');
    await tapAt(c, 14, await box(p, '#menu-slot .foot-btn'));
    await step('A pressed while off', () => c.touch.down(15, ...centre(a)), (x) => (x.buttons & (1 << 2)) !== 0);
    await c.touch.up(15);
    await step('GPS on while off', () => tapAt(c, 16, gps), (x) => (x.buttons & (1 << 12)) !== 0);
    assert.equal((await pulses()).length, 4, 'none while switched off');
    await p.reload();
    await waitUntil('the link to open again', () => p.evaluate(() => document.getElementById('link-text').textContent === 'CONECTADO'));
    assert.equal(await p.textContent('#menu-slot .setting-vibration .dropdown-tag'), 'DESLIGADA', 'kept over a reload');
    await tapAt(c, 17, await box(p, '#menu-slot .foot-btn'));
    await tapAt(c, 18, await box(p, '#menu-slot .foot-btn'));
    await step('A pressed after the reload', () => c.touch.down(19, ...centre(a)), (x) => (x.buttons & (1 << 2)) !== 0);
    await c.touch.up(19);
    assert.deepEqual(await pulses(), [], 'still off');
  });
});

test('turning to portrait mid-drag lets go of everything held', async () => {
  await withController({}, async (c) => {
    const p = c.page;
    const [left, right] = await gates(p);
    await strokeThrottle(c, left, 0.5);
    const a = await box(p, '#face-row .momentary-face-a');
    await step('right stick at 0.7 and A held', async () => {
      await c.touch.down(1, right.cx + right.width * 0.35, right.cy);
      await c.touch.down(2, ...centre(a));
    }, (x) => x.axes[2] > 0.65 && (x.buttons & 4) !== 0 && Math.abs(x.axes[1] - 0.5) < 0.02);

    const mark = game.mark();
    await p.setViewportSize(PORTRAIT);
    const s = await game.waitForState('everything let go', (x) => x.axes[2] === 0 && (x.buttons & 4) === 0, mark);
    assert.deepEqual([s.axes[0], s.axes[2], s.axes[3], s.buttons], [0, 0, 0, 1056]);
    near(s.axes[1], 0.5, 0.02, 'the latched throttle keeps its value');
    assert.ok(await p.locator('#rotate-hint').isVisible());
    // The fingers are still down and move on; the loop keeps sending the
    // released state.
    const released = game.mark();
    await c.touch.move(1, 20, 20);
    await waitUntil('keep-alives in portrait', () => game.statesSince(released).length >= 4, 3000);
    for (const m of game.statesSince(released)) {
      assert.deepEqual([m.json.axes[2], m.json.buttons], [0, 1056]);
    }
    await p.setViewportSize(LANDSCAPE);
  });
});

test('a socket that stops draining: the link light tells, the page reconnects and resends its state', async () => {
  const proxy = new StallProxy(relay.port);
  await proxy.start();
  try {
    await withController({ origin: proxy.origin() }, async (c) => {
      const p = c.page;
      const [left] = await gates(p);
      await step('GPS on and throttle at 0.5', async () => {
        await p.locator('#gps-slot .foot-btn').tap();
        await strokeThrottle(c, left, 0.5);
      }, (x) => x.buttons === (1056 | (1 << 12)) && Math.abs(x.axes[1] - 0.5) < 0.02);

      // The network stops taking what the page sends; the socket still
      // reads as open.
      assert.equal(proxy.stall('GET /ws/controller'), 1);
      const mark = game.mark();
      const statusesBefore = (await p.evaluate(() => window.__rc.statuses)).length;
      const shown = async () => (await p.evaluate(() => window.__rc.statuses)).slice(statusesBefore)
        .map((h) => h.status + ':' + h.text)
        .filter((h, i, all) => i === 0 || h !== all[i - 1]);
      // Loopback buffers hold megabytes, which the page's own frames of
      // about 100 bytes would take many minutes to fill: pour filler into
      // the same socket until it stops draining (its buffered amount stays
      // put for 300 ms) or the page gives it up, then leave the page to
      // itself.
      const stuck = await p.evaluate(async () => {
        const socket = window.__rc.sockets[0];
        const chunk = ' '.repeat(1 << 18);
        let last = -1;
        let still = performance.now();
        const start = performance.now();
        while (performance.now() - start < 20000) {
          const buffered = socket.bufferedAmount;
          // The page may give the socket up while it is still being filled.
          if (socket.readyState !== WebSocket.OPEN) {
            return buffered;
          }
          if (buffered !== last) {
            last = buffered;
            still = performance.now();
          }
          if (buffered < (1 << 20)) {
            socket.send(chunk);
            last = -1;
          } else if (performance.now() - still > 300) {
            return buffered;
          }
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        return 0;
      });
      assert.ok(stuck > 1024, `the socket stopped draining with ${stuck} bytes waiting`);

      await waitUntil('"SEM SINAL", then "CONECTADO" again', async () => (await shown()).includes('open:CONECTADO'), 8000);
      assert.deepEqual((await shown()).slice(0, 3), ['closed:SEM SINAL', 'connecting:CONECTANDO', 'open:CONECTADO']);
      assert.equal(await p.evaluate(() => window.__rc.sockets.length), 2, 'a new socket');
      // The new connection carries the current state, and the game gets it.
      const s = await game.waitForState('the state on the new connection', (x) => x.buttons !== 0, mark);
      assert.equal(s.buttons, 1056 | (1 << 12));
      near(s.axes[1], 0.5, 0.02, 'latched throttle');
    });
  } finally {
    await proxy.stop();
  }
});

test('fullscreen button: an icon without a glyph, and none where the browser has no fullscreen', async () => {
  await withController({}, async (c) => {
    const icon = await c.page.locator('#fullscreen-slot .fullscreen-icon').evaluate((e) => {
      const style = getComputedStyle(e);
      const r = e.getBoundingClientRect();
      return { text: e.closest('button').textContent, image: style.backgroundImage, width: r.width, height: r.height };
    });
    assert.equal(icon.text, '');
    assert.equal((icon.image.match(/linear-gradient/g) || []).length, 8, 'four corner marks of two strokes');
    assert.ok(icon.width >= 12 && icon.height >= 12, `icon ${icon.width} x ${icon.height}`);
    assert.ok(await c.page.locator('#fullscreen-slot .foot-btn').isVisible());
  });
  await withController({ withoutFullscreen: true }, async (c) => {
    assert.equal(await c.page.locator('#fullscreen-slot').isVisible(), false);
    assert.equal(await c.page.locator('#fullscreen-slot .foot-btn').count(), 1, 'built, but not shown');
  });
});

test('home screen: the manifest parses without errors, and every icon it or the page names is served', async () => {
  await withController({}, async (c) => {
    const { url, errors, data, manifest: read } = await c.cdp.send('Page.getAppManifest');
    assert.equal(new URL(url).pathname, '/manifest.webmanifest');
    assert.deepEqual(errors, [], 'no manifest errors');
    const manifest = JSON.parse(data);
    assert.equal(manifest.display, 'fullscreen');
    assert.equal(manifest.orientation, 'landscape');
    assert.equal(manifest.background_color, '#070906');
    // What chromium made of it (this chromium reports its parsed form).
    if (read) {
      assert.match(read.display, /fullscreen/i);
      assert.match(read.orientation, /landscape/i);
      assert.equal(read.icons.length, manifest.icons.length, 'chromium took every icon');
    }
    const head = await c.page.evaluate(() => ({
      capable: document.querySelector('meta[name="apple-mobile-web-app-capable"]').content,
      bar: document.querySelector('meta[name="apple-mobile-web-app-status-bar-style"]').content,
      touchIcon: document.querySelector('link[rel="apple-touch-icon"]').href,
    }));
    assert.equal(head.capable, 'yes');
    assert.equal(head.bar, 'black-translucent');
    const icons = manifest.icons.map((icon) => ({ url: new URL(icon.src, url).href, sizes: icon.sizes, type: icon.type }));
    icons.push({ url: head.touchIcon, sizes: '180x180', type: 'image/png' });
    const manifestResponse = await c.page.request.get(url);
    assert.equal(manifestResponse.headers()['content-type'], 'application/manifest+json');
    for (const icon of icons) {
      const response = await c.page.request.get(icon.url);
      assert.equal(response.status(), 200, icon.url);
      assert.equal(response.headers()['content-type'], icon.type, icon.url);
      const png = await response.body();
      assert.equal(png.toString('latin1', 1, 4), 'PNG', icon.url);
      assert.equal(`${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`, icon.sizes, `${icon.url} is as large as it says`);
    }
  });
  // Where there is no fullscreen button, MENU says how to get full screen.
  await withController({ withoutFullscreen: true }, async (c) => {
    const note = c.page.locator('#menu-slot .menu-note');
    assert.equal(await note.isVisible(), false);
    await c.page.locator('#menu-slot .foot-btn').tap();
    assert.ok(await note.isVisible(), 'the note opens with MENU');
    assert.match(await note.textContent(), /Adicionar \u00e0 Tela de In\u00edcio/);
    const r = await box(c.page, '#menu-slot .menu-panel');
    assert.ok(r.x >= 0 && r.y >= 0 && r.x + r.width <= LANDSCAPE.width, `the menu with the note fits the screen: ${JSON.stringify(r)}`);
    await c.page.locator('#menu-slot .foot-btn').tap();
    assert.equal(await note.isVisible(), false);
  });
});

test('through 40 ms each way: the page answers the server\'s pings and shows about 80 ms', async () => {
  const proxy = new DelayProxy(DELAY_PROXY, relay.port, 40);
  await proxy.start();
  try {
    await withController({ origin: proxy.origin() }, async (c) => {
      const p = c.page;
      // The page's own figure, once a few of its pings have come back.
      let pings = 0;
      p.on('requestfinished', (r) => { if (new URL(r.url()).pathname === '/api/status') pings += 1; });
      await waitUntil('two pings of the page', () => pings >= 2, 15000, 50);
      const text = await p.evaluate(() => document.querySelector('.hud-link').textContent);
      const m = text.match(/^CONECTADO · (\d+) ms$/);
      assert.ok(m, `the link text reads ${JSON.stringify(text)}`);

      // The server's figure: its pings, answered by the browser itself.
      const status = async () => (await fetch(relay.origin() + '/api/status', { cache: 'no-store' })).json();
      const measured = await waitUntil('a round trip in /api/status', async () => {
        const s = await status();
        return s.rttMs !== null && s.controllers === 1 ? s : null;
      }, 15000, 100);
      console.log(`# through the proxy: rttMs ${measured.rttMs}, the page shows ${m[1]} ms`);
      near(measured.rttMs, 80, 15, 'rttMs of the page through the proxy');
      near(Number(m[1]), 80, 15, 'the page\'s round trip');
      const grade = await p.getAttribute('#link-rtt', 'data-grade');
      assert.equal(grade, Number(m[1]) > 80 ? 'slow' : 'ok');
    });
  } finally {
    await proxy.stop();
  }
});

// Last: this case stops and restarts the shared relay.
test('link indicator and reconnection after the server restarts', async () => {
  await withController({ serverGoesDown: true }, async (c) => {
    const p = c.page;
    const [left] = await gates(p);
    await strokeThrottle(c, left, 0.5, 1);
    await p.locator('#mode-slot .foot-btn').tap();
    await step('throttle and TURTLE', () => p.locator('#mode-slot .dropdown-item', { hasText: 'TURTLE' }).tap(),
      (x) => x.buttons === MODE_TURTLE && Math.abs(x.axes[1] - 0.5) < 0.02);
    assert.equal(await p.textContent('#link-text'), 'CONECTADO');

    const port = relay.port;
    game.close();
    const stopped = await relay.stop();
    assert.deepEqual(stopped, { code: 0, signal: null }, 'the relay stops cleanly on SIGTERM');

    const linkIs = (status) => p.evaluate((s) => document.getElementById('link-dot').getAttribute('data-status') === s, status);
    await waitUntil('"closed"', () => linkIs('closed'));
    await waitUntil('a retry', async () => (await p.evaluate(() => window.__rc.statuses))
      .filter((s) => s.status === 'connecting').length >= 2, 3000);
    await sleep(700);

    relay = new Relay(RELAY);
    assert.equal(await relay.start(port), port, 'the relay came back on the same port');
    game = await new GameClient(relay.port).connect();
    await waitUntil('"CONECTADO" again', () => linkIs('open'), 6000);
    // The first frame on the new connection carries the current state.
    const s = await game.waitForState('the state after reconnecting', (x) => x.buttons !== 0, 0);
    assert.equal(s.buttons, MODE_TURTLE);
    near(s.axes[1], 0.5, 0.02, 'latched throttle survives the reconnection');

    const history = (await p.evaluate(() => window.__rc.statuses))
      .filter((h, i, all) => i === 0 || h.status !== all[i - 1].status || h.text !== all[i - 1].text);
    const looks = {
      connecting: { text: 'CONECTANDO', color: 'rgb(228, 184, 58)', animation: 'pulse' },
      open: { text: 'CONECTADO', color: 'rgb(200, 243, 33)', animation: 'none' },
      closed: { text: 'SEM SINAL', color: 'rgb(217, 69, 58)', animation: 'none' },
    };
    for (const h of history) {
      assert.deepEqual({ text: h.text, color: h.color, animation: h.animation }, looks[h.status], `status ${h.status}`);
    }
    const order = history.map((h) => h.status);
    assert.deepEqual(order.slice(0, 3), ['connecting', 'open', 'closed']);
    for (let k = 2; k < order.length - 1; k++) {
      const next = order[k] === 'closed' ? ['connecting'] : ['closed', 'open'];
      assert.ok(next.includes(order[k + 1]), order.join(' '));
    }
    assert.equal(order[order.length - 1], 'open');
    assert.ok(order.filter((o) => o === 'connecting').length >= 3, order.join(' '));
  });
});

// The offers among what the page put on the controller socket.
async function offers(page) {
  const wire = await page.evaluate(() => window.__rc.wire.slice());
  return wire.filter(([, text]) => text.startsWith('{"type":"rtc-offer"'));
}

// The longest interval between states a game received in [from, to].
function longestGap(states) {
  let longest = 0;
  for (let i = 1; i < states.length; i++) {
    longest = Math.max(longest, states[i].at - states[i - 1].at);
  }
  return longest;
}

test('without WebRTC the page flies over the WebSocket alone, every state numbered', async () => {
  await withController({ withoutWebRtc: true }, async (c) => {
    const [, right] = await gates(c.page);
    await c.touch.down(1, right.cx, right.cy);
    await c.touch.move(1, right.cx + right.width * 0.3, right.cy);
    await game.waitForState('the move', (s) => s.axes[2] > 0.3, c.mark);
    await c.touch.up(1);
    await sleep(300);
    assert.deepEqual(await offers(c.page), [], 'no offer');
    const seqs = await c.page.evaluate(() => window.__rc.seqs.slice());
    assert.ok(seqs.length > 3);
    assert.deepEqual(seqs, seqs.map((_, i) => seqs[0] + i), 'one number per state, in order');
    assert.equal(await c.page.textContent('#link-path'), '');
  });
});

// A channel that never opens, for two reasons: the offers stop at a proxy
// in front of the relay (no answer, no refusal), or the relay answers but
// the browser has no UDP for WebRTC (as this suite's chromium has not).
for (const { what, passOffer, answered } of [
  { what: 'a relay that answers no offer', passOffer: () => null, answered: 0 },
  { what: 'an answer, but no UDP for the channel', passOffer: (text) => text, answered: 1 },
]) {
  test(`${what}: the page gives the channel up after its timeout, the socket flies throughout`, async () => {
    const proxy = new SignalProxy(relay.port, { offer: passOffer });
    await proxy.start();
    try {
      await withController({ watchPeers: true, origin: proxy.origin() }, async (c) => {
        const sent = await waitUntil('the offer', async () => {
          const all = await offers(c.page);
          return all.length === 1 && all;
        });
        const offer = JSON.parse(sent[0][1]);
        assert.match(offer.sdp, /^v=0/);
        assert.match(offer.sdp, /a=sctp-port:5000/);
        assert.match(offer.sdp, /webrtc-datachannel/);
        const peers = await c.page.evaluate(() => window.__peers.map((p) => ({ config: p.config, closed: p.closed })));
        assert.equal(peers.length, 1);
        assert.deepEqual(peers[0].config, { iceServers: [] });
        const mark = game.mark();
        // The page's own timeout is a few seconds; the keep-alives fly on.
        await waitUntil('the peer closed', () => c.page.evaluate(() => window.__peers[0].closed), 8000);
        await sleep(300);
        const states = game.statesSince(mark);
        assert.ok(states.length > 20, `${states.length} states while the channel was tried`);
        assert.ok(longestGap(states) < 250, `longest gap ${longestGap(states)} ms`);
        assert.equal((await offers(c.page)).length, 1, 'no second offer on the same connection');
        assert.equal(await c.page.textContent('#link-path'), '');
        assert.equal(proxy.offers, 1, 'the proxy saw the one offer');
        assert.equal(proxy.answers, answered, 'answers of the relay');
      });
    } finally {
      await proxy.stop();
    }
  });
}
