'use strict';
// The data channel with a real WebRTC stack nobody here wrote: headless
// Chromium opens a page served by the real flyvane-relay,
// signals over /ws/controller itself, opens the state channel exactly as
// the page does, and sends compact states; a game on /ws/game receives them.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Relay, GameClient, launchBrowser, freePort, waitUntil, ROOT } = require('../browser/harness');

const RELAY = process.env.FLYVANE_RELAY || path.join(ROOT, 'build', 'release', 'bin', 'flyvane-relay');
// Loopback is all the test machine has: let ICE gather it.
const LOOPBACK_ICE = ['--allow-loopback-in-peer-connection'];

// In the page: connect the controller socket, offer, apply the answer, open
// the channel with `options`, and keep what happens in window.rtcLog.
async function openChannel(page, origin, label, options) {
  return page.evaluate(async ({ wsUrl, label, options }) => {
    const log = { states: [], acks: [], refused: null, open: false, closed: false, errors: [] };
    window.rtcLog = log;
    const ws = new WebSocket(wsUrl);
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('controller socket failed'));
    });
    window.controllerSocket = ws;
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    const channel = pc.createDataChannel(label, options);
    channel.binaryType = 'arraybuffer';
    window.channel = channel;
    channel.onopen = () => { log.open = true; };
    channel.onclose = () => { log.closed = true; };
    channel.onmessage = (e) => {
      if (e.data instanceof ArrayBuffer && e.data.byteLength === 4) {
        log.acks.push(new DataView(e.data).getUint32(0, true));
      }
    };
    ws.onmessage = async (e) => {
      const message = JSON.parse(e.data);
      if (message.type === 'rtc-answer') {
        try {
          await pc.setRemoteDescription({ type: 'answer', sdp: message.sdp });
        } catch (err) {
          log.errors.push(String(err));
        }
      } else if (message.type === 'rtc-refused') {
        log.refused = message.reason;
      }
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    ws.send(JSON.stringify({ type: 'rtc-offer', sdp: pc.localDescription.sdp }));
    return true;
  }, { wsUrl: origin.replace('http', 'ws') + '/ws/controller', label, options });
}

// Compact states on the channel: axis 0 carries the sequence number / 10000.
async function sendStates(page, first, count) {
  return page.evaluate(async ({ first, count }) => {
    for (let seq = first; seq < first + count; ++seq) {
      const buffer = new ArrayBuffer(24);
      const view = new DataView(buffer);
      view.setUint32(0, seq, true);
      view.setInt16(4, seq % 10000, true);
      view.setUint32(20, 1 << (seq % 32), true);
      window.channel.send(buffer);
      await new Promise((resolve) => setTimeout(resolve, 8));
    }
  }, { first, count });
}

const STATE_CHANNEL = { ordered: false, maxRetransmits: 0, protocol: 'flyvane-state-1' };

// Each engine as the checks below use it: open a page, evaluate in it, close.
const ENGINES = {
  async chromium() {
    const browser = await launchBrowser(LOOPBACK_ICE);
    const page = await browser.newPage();
    return {
      goto: (url) => page.goto(url),
      evaluate: (fn, arg) => page.evaluate(fn, arg),
      close: () => browser.close(),
    };
  },
};

async function withRelay(engineName, fn) {
  const relay = new Relay(RELAY);
  await relay.start(await freePort());
  let game = null;
  let page = null;
  try {
    game = await new GameClient(relay.port).connect();
    page = await ENGINES[engineName]();
    // A page of the relay's own origin that is not the controller page: its
    // controller socket is the test's alone.
    await page.goto(relay.origin() + '/api/ping');
    await fn({ relay, game, page });
  } finally {
    if (page) await page.close();
    if (game) game.close();
    const { code } = await relay.stop();
    assert.equal(code, 0, relay.output);
  }
}

async function fliesOverTheChannel(engineName) {
  await withRelay(engineName, async ({ relay, game, page }) => {
    await openChannel(page, relay.origin(), 'flyvane-state', STATE_CHANNEL);
    await waitUntil('the channel to open', () => page.evaluate(() => window.rtcLog.open || window.rtcLog.refused), 15000, 50);
    const log = await page.evaluate(() => window.rtcLog);
    assert.equal(log.refused, null);
    assert.deepEqual(log.errors, []);
    await waitUntil('the channel-up line', () => relay.output.includes('Canal de dados aberto'), 5000, 50);

    const mark = game.mark();
    await sendStates(page, 1, 100);
    // The WebSocket sends nothing: every state the game sees came over UDP.
    const last = await game.waitForState('the last state over the channel',
      (s) => Math.abs(s.axes[0] - 0.01) < 1e-6 && s.buttons === 2 ** (100 % 32), mark, 5000);
    assert.ok(last);
    const states = game.statesSince(mark).map((m) => m.json);
    assert.ok(states.length >= 90, `only ${states.length} of 100 states arrived`);
    // Newest only: the first axis never goes back.
    for (let i = 1; i < states.length; ++i) {
      assert.ok(states[i].axes[0] > states[i - 1].axes[0], 'a state arrived out of order');
    }
    // The acks name what the relay took, at most every 50 ms.
    await waitUntil('an ack', () => page.evaluate(() => window.rtcLog.acks.length > 0), 3000, 20);
    const acks = await page.evaluate(() => window.rtcLog.acks);
    assert.ok(acks.every((a) => a >= 1 && a <= 100), acks.join(','));
    const spanMs = 100 * 8;
    assert.ok(acks.length <= spanMs / 50 + 3, `${acks.length} acks for about ${spanMs} ms of states`);
  });
}

async function refusesTheChannel(engineName, label, options) {
  await withRelay(engineName, async ({ relay, game, page }) => {
    await openChannel(page, relay.origin(), label, options);
    await waitUntil('the channel to be turned down', () => page.evaluate(() => window.rtcLog.closed), 15000, 50);
    await waitUntil('the refusal line', () => relay.output.includes('Canal de dados recusado'), 5000, 50);
    assert.match(relay.output, /nome, protocolo ou tipo errado/);
    // Whatever the page tries on it, nothing reaches the game.
    const mark = game.mark();
    await page.evaluate(() => {
      try { window.channel.send(new ArrayBuffer(24)); } catch (err) { /* closed, as it should be */ }
    });
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(game.statesSince(mark).length, 0);
  });
}

// Firefox ESR 153 gathers no loopback candidate, even with
// media.peerconnection.ice.loopback set, so on loopback alone it has no
// path to check: it is not among the engines here.
for (const engineName of ['chromium']) {
  test(`${engineName} flies over the data channel`, { timeout: 90000 }, () => fliesOverTheChannel(engineName));
  test(`${engineName}: a channel with another label is refused`, { timeout: 90000 },
    () => refusesTheChannel(engineName, 'chat', STATE_CHANNEL));
}
test('chromium: a reliable channel with the right label is refused', { timeout: 90000 },
  () => refusesTheChannel('chromium', 'flyvane-state', { protocol: 'flyvane-state-1' }));
test('chromium: the right label with another protocol is refused', { timeout: 90000 },
  () => refusesTheChannel('chromium', 'flyvane-state', { ordered: false, maxRetransmits: 0, protocol: 'json' }));
