'use strict';
// The checks every engine runs on the controller page, written against what
// a user and a game see: boxes on the screen, texts, and the states a game
// on /ws/game receives. An engine (firefox.js, webkit.js) supplies
//   setViewport(w, h), navigate(url), evaluate(fn, ...args),
//   perform(actionSources), releaseInput(), screenshot() (the viewport as a
//   PNG buffer), problems(), stop()
// and whether the page's thumbs are drawn by its worker there (thumbsFromWorker)
// and a pointer kind: "touch" (several fingers) or "mouse" (one at a time).

const assert = require('node:assert/strict');
const path = require('node:path');
const {
  Relay, GameClient, launchBrowser, freePort, waitUntil, thumbCentres, ROOT,
} = require('../browser/harness');

const WebSocket = require(require.resolve('ws', { paths: [ROOT] }));

const RELAY = process.env.FLYVANE_RELAY || path.join(ROOT, 'build', 'release', 'bin', 'flyvane-relay');
const LANDSCAPE = { width: 844, height: 390 };
const PORTRAIT = { width: 390, height: 844 };
const START_BUTTONS = 1056;  // ACRO and NORMAL selected
const BIT = { A: 2, TURTLE: 8, GPS: 12 };
// Boxes may differ this much from chromium's (text metrics, rounding).
const BOX_TOLERANCE_PX = 3;
// Generous: the machine may be busy.
const STATE_TIMEOUT_MS = 10000;

// The source of a call of `fn` with JSON arguments whose result comes back
// as JSON text, for engines that evaluate expressions. The page helpers
// below are defined in front of it, so `fn` may use them.
function pageFunction(fn, args) {
  const helpers = [mainBoxes, boxOf, isShown, textOf, gateBoxes].map(String).join('\n');
  return `(async () => {\n${helpers}\nconst result = await (${fn})(...${JSON.stringify(args)});\nreturn JSON.stringify(result === undefined ? null : result);\n})()`;
}

function near(actual, expected, tolerance, what) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`);
}

// --- In the page -----------------------------------------------------------

// The main boxes by name, in document order within each group.
function mainBoxes() {
  const groups = {
    header: '#header',
    footer: '#footer',
    gate: '.stick-gate',
    momentary: '.momentary',
    'foot button': '.foot-btn',
  };
  const out = {};
  for (const [name, selector] of Object.entries(groups)) {
    out[name] = Array.from(document.querySelectorAll(selector), (e) => {
      const r = e.getBoundingClientRect();
      return {
        label: e.textContent.trim() || e.className,
        box: [r.left, r.top, r.width, r.height],
        inFooter: !!e.closest('#footer'),
      };
    });
  }
  return out;
}

function boxOf(selector, text) {
  const els = Array.from(document.querySelectorAll(selector));
  const e = text == null ? els[0] : els.find((x) => x.textContent.includes(text));
  if (!e) return null;
  const r = e.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height, cx: r.left + r.width / 2, cy: r.top + r.height / 2 };
}

// Shown: laid out with a size, and not hidden or transparent.
function isShown(selector, text) {
  const els = Array.from(document.querySelectorAll(selector));
  const e = text == null ? els[0] : els.find((x) => x.textContent.includes(text));
  if (!e) return false;
  const r = e.getBoundingClientRect();
  const s = getComputedStyle(e);
  return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && Number(s.opacity) > 0;
}

function textOf(selector) {
  const e = document.querySelector(selector);
  return e ? e.textContent : null;
}

// The gates' inner boxes, for reading the thumbs from the screen's pixels,
// and the viewport's width, for the screenshot's scale.
function gateBoxes() {
  return {
    width: innerWidth,
    gates: Array.from(document.querySelectorAll('.stick-gate'), (gate) => {
      const r = gate.getBoundingClientRect();
      return { left: r.left + gate.clientLeft, top: r.top + gate.clientTop, width: gate.clientWidth };
    }),
  };
}

// --- Chromium as the reference -----------------------------------------------

// The main boxes in Debian's chromium at the same size, as a phone shows
// them (touch, mobile viewport, scale 2).
async function chromiumBoxes(origin, viewport) {
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
    const page = await context.newPage();
    await page.goto(origin + '/');
    await page.waitForFunction(() => document.getElementById('link-text').textContent === 'CONECTADO', null,
      { timeout: 30000 });
    return await page.evaluate(mainBoxes);
  } finally {
    await browser.close();
  }
}

// Boxes sized by their text (the footer's buttons) may also differ
// horizontally by the engine's `textSlackPx`: WebKitGTK rounds glyph
// advances to whole pixels, so its small monospace text is narrower and the
// footer's row shifts by the sum. They must still sit in the footer, in
// order, without overlapping.
function compareBoxes(actual, reference, engine) {
  const wrong = [];
  const largest = {};
  const slack = engine.textSlackPx || 0;
  for (const [group, refs] of Object.entries(reference)) {
    const got = actual[group] || [];
    assert.equal(got.length, refs.length, `${engine.name}: number of ${group} boxes`);
    const horizontal = BOX_TOLERANCE_PX + (group === 'foot button' ? slack : 0);
    refs.forEach((ref, i) => {
      const off = ref.box.map((v, k) => Math.abs(v - got[i].box[k]));
      largest[group] = Math.max(largest[group] || 0, ...off);
      if (off[0] > horizontal || off[2] > horizontal || off[1] > BOX_TOLERANCE_PX || off[3] > BOX_TOLERANCE_PX) {
        wrong.push(`${group} "${ref.label}": ${engine.name} ${got[i].box.map((v) => v.toFixed(1))}, chromium ${ref.box.map((v) => v.toFixed(1))}`);
      }
    });
    // A box of no size would compare well against another empty one.
    if (group !== 'foot button') {
      for (const r of refs) assert.ok(r.box[2] > 0 && r.box[3] > 0, `chromium shows ${group} "${r.label}"`);
    }
  }
  console.log(`# ${engine.name}: largest difference from chromium's boxes, in px: ${
    Object.entries(largest).map(([g, v]) => `${g} ${v.toFixed(1)}`).join(', ')}`);
  assert.deepEqual(wrong, [], `boxes off by more than ${BOX_TOLERANCE_PX} px from chromium's`);
  const [footer] = actual.footer.map((f) => f.box);
  const shown = actual['foot button'].filter((b) => b.inFooter && b.box[2] > 0);
  shown.forEach(({ label, box: [l, t, w, h] }, i) => {
    assert.ok(l >= footer[0] - 1 && l + w <= footer[0] + footer[2] + 1 && t >= footer[1] - 1 && t + h <= footer[1] + footer[3] + 1,
      `foot button "${label}" inside the footer`);
    if (i > 0) {
      const [pl, , pw] = shown[i - 1].box;
      // Skewed buttons overlap by their slant at most.
      assert.ok(l >= pl + pw - h * 0.2 - 1, `foot button "${label}" clear of "${shown[i - 1].label}"`);
    }
  });
}

// --- The run ---------------------------------------------------------------

// One engine against the real relay and a game client; `body` gets a
// session with the page open and connected. Everything started is stopped
// on every path.
async function withSession(makeEngine, body) {
  const relay = new Relay(RELAY);
  let engine = null;
  let game = null;
  // The browsers' groups die with this process (processes.js); so does the relay.
  const killRelay = () => relay.child && relay.child.kill('SIGKILL');
  process.on('exit', killRelay);
  try {
    await relay.start(await freePort());
    game = await new GameClient(relay.port).connect();
    // Chromium's boxes are taken while the engine starts.
    const t = Date.now();
    engine = makeEngine();
    // Both finish before anything goes on, so a failure of one never leaves
    // the other starting processes behind the clean-up.
    const [boxes, started] = await Promise.allSettled([
      chromiumBoxes(relay.origin(), LANDSCAPE).then((r) => {
        console.log(`# chromium's boxes in ${Date.now() - t} ms`);
        return r;
      }),
      engine.start().then(() => console.log(`# ${engine.name} started in ${Date.now() - t} ms`)),
    ]);
    for (const r of [boxes, started]) {
      if (r.status === 'rejected') throw r.reason;
    }
    const reference = boxes.value;
    await body(new Session(engine, game, relay, reference));
  } finally {
    if (engine) await engine.stop();
    if (game) game.close();
    await relay.stop();
    process.off('exit', killRelay);
  }
}

class Session {
  constructor(engine, game, relay, reference) {
    this.engine = engine;
    this.game = game;
    this.relay = relay;
    this.reference = reference;
  }

  page(fn, ...args) {
    return this.engine.evaluate(fn, ...args);
  }

  async until(what, fn, ...args) {
    return waitUntil(what, () => this.page(fn, ...args), STATE_TIMEOUT_MS, 20);
  }

  // Performs `action` and waits for a state, sent after it started, that
  // satisfies `predicate`.
  async step(what, action, predicate) {
    const mark = this.game.mark();
    await action();
    return this.game.waitForState(what, predicate, mark, STATE_TIMEOUT_MS);
  }

  // --- Pointer input: a finger (or the mouse) per id. ---

  source(id, actions) {
    const kind = this.engine.pointerKind;
    const name = kind === 'mouse' ? 'mouse' : `finger${id}`;
    return { type: 'pointer', id: name, parameters: { pointerType: kind }, actions };
  }

  static at(x, y) {
    return { type: 'pointerMove', x: Math.round(x), y: Math.round(y), origin: 'viewport', duration: 0 };
  }

  down(id, x, y) {
    return this.engine.perform([this.source(id, [Session.at(x, y), { type: 'pointerDown', button: 0 }])]);
  }

  move(id, x, y) {
    return this.engine.perform([this.source(id, [Session.at(x, y)])]);
  }

  up(id) {
    return this.engine.perform([this.source(id, [{ type: 'pointerUp', button: 0 }])]);
  }

  async tap(id, selector, text) {
    const b = await this.page(boxOf, selector, text);
    assert.ok(b && b.width > 0, `${selector} ${text || ''} is on the screen`);
    await this.engine.perform([this.source(id, [
      Session.at(b.cx, b.cy), { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
    ])]);
  }

  // Where each thumb's centre is drawn on the screen (whoever draws it: the
  // page or its worker), relative to its gate's centre, as a share of the
  // gate's inner width.
  async thumbOffsets() {
    const { width, gates } = await this.page(gateBoxes);
    const png = await this.engine.screenshot();
    return thumbCentres(png, gates, width);
  }

  // Waits until the thumbs are drawn where `cond(offsets)` wants them; the
  // page may draw a frame after it sends.
  async thumbsUntil(what, cond) {
    let last = null;
    try {
      await waitUntil(what, async () => cond(last = await this.thumbOffsets()), STATE_TIMEOUT_MS, 20);
    } catch (err) {
      throw new Error(`${err.message}; thumb offsets ${JSON.stringify(last)}`);
    }
  }

  // Waits until the element's text is `want` (drawn with a frame, maybe
  // after the state left).
  async textUntil(selector, want) {
    await this.until(`${selector} to read ${JSON.stringify(want)}`, (sel, text) => textOf(sel) === text, selector, want)
      .catch(async (err) => {
        throw new Error(`${err.message}; it reads ${JSON.stringify(await this.page(textOf, selector))}`);
      });
  }

  // --- The checks. ---

  async load(viewport = LANDSCAPE) {
    await this.engine.setViewport(viewport.width, viewport.height);
    const mark = this.game.mark();
    await this.engine.navigate(this.relay.origin() + '/');
    await this.until('the link to open', () => document.getElementById('link-text').textContent === 'CONECTADO');
    const first = await this.game.waitForState('the first frame', (s) => s.buttons !== 0, mark, STATE_TIMEOUT_MS);
    assert.deepEqual(first.axes, [0, 1, 0, 0, 0, 0, 0, 0], 'throttle idle, everything else centred');
    assert.equal(first.buttons, START_BUTTONS);
    const size = await this.page(() => [innerWidth, innerHeight]);
    assert.deepEqual(size, [viewport.width, viewport.height], 'the page has the phone\'s size');
    if (viewport.width > viewport.height) {
      // Who draws the thumbs: a worker, once it has, or the page itself.
      const want = this.engine.thumbsFromWorker ? 2 : 0;
      await this.until(`${want} thumbs drawn by the worker`,
        (n) => document.querySelectorAll('.stick-gate.thumb-on-canvas').length === n, want);
    }
  }

  async compareWithChromium() {
    compareBoxes(await this.page(mainBoxes), this.reference, this.engine);
  }

  // The throttle from idle to half: a stroke from where an idle throttle is
  // drawn (it follows the finger's travel, so it ends there either way).
  async throttleToHalf(left) {
    await this.step('throttle at half', async () => {
      await this.down(1, left.cx, left.cy + 0.99 * left.height / 2);
      await this.move(1, left.cx, left.cy);
      await this.up(1);
    }, (x) => Math.abs(x.axes[1]) < 0.04 && x.axes[0] === 0);
  }

  async gates() {
    return [await this.page(boxOf, '#stick-left .stick-gate'), await this.page(boxOf, '#stick-right .stick-gate')];
  }

  // Two fingers at once: the second goes down one tick after the first in
  // the same action sequence, as on a real screen.
  async bothSticks() {
    const [left, right] = await this.gates();
    await this.throttleToHalf(left);
    let s = await this.step('both thumbs down', () => this.engine.perform([
      this.source(1, [Session.at(left.cx, left.cy), { type: 'pointerDown', button: 0 }]),
      this.source(2, [{ type: 'pause' }, Session.at(right.left + right.width - 1, right.cy), { type: 'pointerDown', button: 0 }]),
    ]), (x) => x.axes[2] > 0.95);
    near(s.axes[0], 0, 0.03, 'left stick centred');
    near(s.axes[1], 0, 0.04, 'throttle held at half');
    near(s.axes[3], 0, 0.03, 'right stick on its centre line');
    s = await this.step('left thumb moves while the right one holds', () => this.move(1, left.cx + left.width / 4, left.cy - left.height / 4),
      (x) => x.axes[0] > 0.45);
    near(s.axes[0], 0.5, 0.03, 'axis 0');
    near(s.axes[1], -0.5, 0.04, 'axis 1 (screen up is negative)');
    near(s.axes[2], 1, 0.05, 'axis 2 still held');
    await this.thumbsUntil('the left thumb drawn up and right, the right one right',
      (o) => o[0][0] > 0.1 && o[0][1] < -0.1 && o[1][0] > 0.2 && Math.abs(o[1][1]) < 0.02);
    s = await this.step('right thumb far outside its gate', () => this.move(2, right.cx - right.width * 0.6, right.cy - right.width * 0.6),
      (x) => x.axes[2] < -0.6);
    near(s.axes[2], -Math.SQRT1_2, 0.02, 'axis 2 on the rim');
    near(s.axes[3], -Math.SQRT1_2, 0.02, 'axis 3 on the rim');
    near(s.axes[0], 0.5, 0.03, 'the left stick is still held');
    s = await this.step('left thumb lifts', () => this.up(1), (x) => x.axes[0] === 0);
    near(s.axes[1], -0.5, 0.04, 'latched throttle');
    near(s.axes[2], -Math.SQRT1_2, 0.02, 'the right stick is still held');
    s = await this.step('right thumb lifts', () => this.up(2), (x) => x.axes[2] === 0 && x.axes[3] === 0);
    near(s.axes[1], -0.5, 0.04, 'latched throttle');
    await this.thumbsUntil('the left thumb on the centre line at the throttle, the right one centred',
      (o) => Math.abs(o[0][0]) < 0.01 && o[0][1] < -0.1 && Math.abs(o[1][0]) < 0.01 && Math.abs(o[1][1]) < 0.01);
  }

  // Whether the engine has RTCPeerConnection, and the path its states take
  // on loopback: with WebRTC the page offers a channel (none of these
  // engines gathers a loopback candidate, so it cannot open); without, it
  // offers none. Either way a move reaches the game, over the WebSocket.
  async linkPath() {
    const hasWebRtc = await this.page(() => typeof window.RTCPeerConnection === 'function');
    const [, right] = await this.gates();
    const s = await this.step('right stick to the right', async () => {
      await this.down(1, right.cx, right.cy);
      await this.move(1, right.cx + right.width * 0.3, right.cy);
    }, (x) => x.axes[2] > 0.25);
    near(s.axes[2], 0.6, 0.1, 'axis 2');
    await this.step('right stick released', () => this.up(1), (x) => x.axes[2] === 0);
    const status = await (await fetch(this.relay.origin() + '/api/status', { cache: 'no-store' })).json();
    const shown = await this.page(() => document.getElementById('link-path').textContent);
    console.log(`# ${this.engine.name}: RTCPeerConnection ${hasWebRtc ? 'present' : 'absent'}; the states go over ${status.path}`);
    assert.equal(status.path, 'webSocket');
    assert.equal(shown, '', 'the link light shows no channel');
  }

  // One stick at a time, as a mouse can.
  async eachStick() {
    const [left, right] = await this.gates();
    await this.throttleToHalf(left);
    let s = await this.step('left stick up and right', async () => {
      await this.down(1, left.cx, left.cy);
      await this.move(1, left.cx + left.width / 4, left.cy - left.height / 4);
    }, (x) => x.axes[0] > 0.45);
    near(s.axes[0], 0.5, 0.03, 'axis 0');
    near(s.axes[1], -0.5, 0.04, 'axis 1 (screen up is negative)');
    await this.thumbsUntil('the left thumb drawn up and right', (o) => o[0][0] > 0.1 && o[0][1] < -0.1);
    s = await this.step('left stick let go', () => this.up(1), (x) => x.axes[0] === 0);
    near(s.axes[1], -0.5, 0.04, 'latched throttle');

    s = await this.step('right stick on its right edge', () => this.down(1, right.left + right.width - 1, right.cy),
      (x) => x.axes[2] > 0.95);
    near(s.axes[3], 0, 0.03, 'axis 3');
    await this.thumbsUntil('the right thumb drawn right', (o) => o[1][0] > 0.2 && Math.abs(o[1][1]) < 0.02);
    s = await this.step('right stick dragged far outside', () => this.move(1, right.cx - right.width * 0.6, right.cy - right.width * 0.6),
      (x) => x.axes[2] < -0.6);
    near(s.axes[2], -Math.SQRT1_2, 0.02, 'axis 2 on the rim');
    near(s.axes[3], -Math.SQRT1_2, 0.02, 'axis 3 on the rim');
    s = await this.step('right stick let go', () => this.up(1), (x) => x.axes[2] === 0 && x.axes[3] === 0);
    near(s.axes[1], -0.5, 0.04, 'latched throttle');
    await this.thumbsUntil('the right thumb centred', (o) => Math.abs(o[1][0]) < 0.01 && Math.abs(o[1][1]) < 0.01);
  }

  // A momentary button, a selector and the GPS toggle, seen by the game.
  async controls() {
    const a = await this.page(boxOf, '#face-row .momentary-face-a');
    const mode = (x) => x.buttons & ((1 << 5) | (1 << 6) | (1 << 7) | (1 << 8));
    const base = (await this.game.lastState()).buttons;
    await this.step('A held', () => this.down(1, a.cx, a.cy), (x) => x.buttons === (base | (1 << BIT.A)));
    await this.step('A let go', () => this.up(1), (x) => x.buttons === base);

    await this.tap(1, '#mode-slot .foot-btn');
    await this.until('the flight mode panel', isShown, '#mode-slot .dropdown-item', 'TURTLE');
    await this.step('TURTLE picked', () => this.tap(1, '#mode-slot .dropdown-item', 'TURTLE'),
      (x) => mode(x) === (1 << BIT.TURTLE));
    await this.textUntil('#mode-slot .foot-btn', 'TURTLE \u25b4');
    await this.until('the panel to close', (sel, t) => !isShown(sel, t), '#mode-slot .dropdown-item', 'TURTLE');

    const gpsBit = 1 << BIT.GPS;
    await this.step('GPS on', () => this.tap(1, '#gps-slot .foot-btn'), (x) => (x.buttons & gpsBit) !== 0 && mode(x) === (1 << BIT.TURTLE));
    await this.textUntil('#gps-slot .foot-btn', 'GPS \u25cf FIX');
    await this.step('GPS off', () => this.tap(1, '#gps-slot .foot-btn'), (x) => (x.buttons & gpsBit) === 0);
    await this.textUntil('#gps-slot .foot-btn', 'GPS \u25cb OFF');
    // No frame ever carried two flight modes.
    for (const m of this.game.statesSince(0)) {
      const bits = mode(m.json);
      assert.ok(bits === 0 || (bits & (bits - 1)) === 0, `one flight mode at a time: ${m.text}`);
    }
  }

  // Radio mode 1 from the menu, where the browser has no vibration (WebKit
  // has none; it is taken away from the others): the throttle on the right
  // stick, pitch and yaw on the left, the same axis indices, no error.
  async radioMode() {
    await this.page(() => {
      delete Navigator.prototype.vibrate;
      delete navigator.vibrate;
    });
    assert.equal(await this.page(() => typeof navigator.vibrate), 'undefined', 'no vibration interface');
    const captions = () => this.page(() => Array.from(document.querySelectorAll('.stick-label'), (e) => e.textContent));
    await this.tap(1, '#menu-slot .foot-btn');
    await this.until('the menu', isShown, '#menu-slot .dropdown-item', 'MODO 1');
    await this.tap(1, '#menu-slot .dropdown-item', 'MODO 1');
    await this.until('the captions to swap', () => document.querySelector('#stick-right .stick-label').textContent === 'THR / ROLL');
    assert.deepEqual(await captions(), ['PITCH / YAW', 'THR / ROLL']);
    await this.tap(1, '#menu-slot .foot-btn');
    await this.until('the menu to close', (sel, t) => !isShown(sel, t), '#menu-slot .dropdown-item', 'MODO 1');

    const [left, right] = await this.gates();
    const start = (await this.game.lastState()).axes[1];
    // Down a quarter of the gate on the right stick: the throttle moves by
    // half its range from where it was, and nothing else moves.
    const mark = this.game.mark();
    const want = Math.min(1, start + 0.5);
    let s = await this.step('throttle down on the right stick', async () => {
      await this.down(1, right.cx, right.cy);
      await this.move(1, right.cx, right.cy + right.height / 4);
    }, (x) => Math.abs(x.axes[1] - want) < 0.04);
    // (The finger lands on a whole pixel, a hair off the gate's centre.)
    for (const m of this.game.statesSince(mark)) {
      for (const i of [0, 2, 3]) {
        near(m.json.axes[i], 0, 0.01, `only axis 1 moves: axis ${i} in ${m.text}`);
      }
    }
    s = await this.step('right stick let go', () => this.up(1), (x) => x.axes[2] === 0);
    near(s.axes[1], want, 0.04, 'latched throttle');
    s = await this.step('left stick up and right', async () => {
      await this.down(1, left.cx, left.cy);
      await this.move(1, left.cx + left.width / 4, left.cy - left.height / 4);
    }, (x) => x.axes[0] > 0.45 && x.axes[3] < -0.45);
    near(s.axes[0], 0.5, 0.03, 'axis 0: yaw');
    near(s.axes[3], -0.5, 0.03, 'axis 3: pitch');
    near(s.axes[1], want, 0.04, 'the throttle stays');
    s = await this.step('left stick let go', () => this.up(1), (x) => x.axes[0] === 0 && x.axes[3] === 0);
    near(s.axes[1], want, 0.04, 'the throttle stays');

    // A press without vibration goes out as ever; then back to mode 2.
    const a = await this.page(boxOf, '#face-row .momentary-face-a');
    const base = (await this.game.lastState()).buttons;
    await this.step('A held', () => this.down(1, a.cx, a.cy), (x) => x.buttons === (base | (1 << BIT.A)));
    await this.step('A let go', () => this.up(1), (x) => x.buttons === base);
    await this.tap(1, '#menu-slot .foot-btn');
    await this.until('the menu', isShown, '#menu-slot .dropdown-item', 'MODO 2');
    await this.tap(1, '#menu-slot .dropdown-item', 'MODO 2');
    await this.until('the captions to swap back', () => document.querySelector('#stick-left .stick-label').textContent === 'THR / YAW');
    await this.tap(1, '#menu-slot .foot-btn');
    near((await this.game.lastState()).axes[1], want, 0.04, 'the throttle kept its value');
  }

  async portraitHint() {
    await this.engine.setViewport(PORTRAIT.width, PORTRAIT.height);
    const [width, height] = await this.page(() => [innerWidth, innerHeight]);
    if (width !== PORTRAIT.width || height !== PORTRAIT.height) {
      console.log(`# ${this.engine.name}: the window goes no smaller than ${width} x ${height}`);
    }
    assert.ok(height > width && width <= 700, `a portrait phone size: ${width} x ${height}`);
    await this.until('the portrait hint', isShown, '#rotate-hint');
    assert.equal((await this.page(textOf, '#rotate-hint')).trim(), 'Gire para o modo paisagem');
    assert.equal(await this.page(isShown, '#rc'), false, 'the radio is hidden in portrait');
    const hint = await this.page(boxOf, '#rotate-hint');
    assert.deepEqual([hint.left, hint.top, hint.width, hint.height], [0, 0, width, height], 'the hint fills the page');
    const mark = this.game.mark();
    await this.game.waitForState('a keep-alive in portrait', () => true, mark, STATE_TIMEOUT_MS);
  }

  async assertNoErrors() {
    assert.deepEqual(await this.engine.problems(), [], 'console and script errors');
    // The watch itself sees both kinds, or the check above proves nothing.
    await this.page(() => {
      console.error('engine test: a console error');
      setTimeout(() => { throw new Error('engine test: a script error'); }, 0);
    });
    const seen = await waitUntil('the engine to report both errors', async () => {
      const p = await this.engine.problems();
      return p.some((x) => x.includes('a console error')) && p.some((x) => x.includes('a script error')) && p;
    }, STATE_TIMEOUT_MS, 50);
    assert.equal(seen.length, 2, `only the two errors made on purpose: ${seen}`);
  }
}

module.exports = { withSession, pageFunction, WebSocket };
