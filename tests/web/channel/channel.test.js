'use strict';
// The data channel with real WebRTC stacks nobody here wrote. Headless
// Chromium opens a page served by the real flyvane-relay, signals over
// /ws/controller itself, opens the state channel exactly as the page does,
// and sends compact states; a game on /ws/game receives them. Then the real
// page: over the channel in Chromium and in Firefox (from a network
// namespace's address), and back on the WebSocket by itself when UDP is
// blocked from the start or cut in mid-flight.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const {
  Relay, GameClient, SignalProxy, UdpForwarder, Touch, pointCandidate, launchBrowser, freePort, sleep, waitUntil, ROOT,
} = require('../browser/harness');
const { alive } = require('../../../bench/link/netns');

const RELAY = process.env.FLYVANE_RELAY || path.join(ROOT, 'build', 'release', 'bin', 'flyvane-relay');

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
    const browser = await launchBrowser({ channel: true });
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
// path to check: it flies over the channel from a namespace's address below.
for (const engineName of ['chromium']) {
  test(`${engineName} flies over the data channel`, { timeout: 90000 }, () => fliesOverTheChannel(engineName));
  test(`${engineName}: a channel with another label is refused`, { timeout: 90000 },
    () => refusesTheChannel(engineName, 'chat', STATE_CHANNEL));
}
test('chromium: a reliable channel with the right label is refused', { timeout: 90000 },
  () => refusesTheChannel('chromium', 'flyvane-state', { protocol: 'flyvane-state-1' }));
test('chromium: the right label with another protocol is refused', { timeout: 90000 },
  () => refusesTheChannel('chromium', 'flyvane-state', { ordered: false, maxRetransmits: 0, protocol: 'json' }));

// --- The real page --------------------------------------------------------

// The page's own peers and what it puts on each path, seen from inside.
function watchPaths() {
  window.__paths = { channel: 0, socket: 0, peers: [] };
  const channelSend = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    window.__paths.channel += 1;
    return channelSend.call(this, data);
  };
  const socketSend = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (String(data).startsWith('{"type":"state"')) window.__paths.socket += 1;
    return socketSend.call(this, data);
  };
  const Real = RTCPeerConnection;
  window.RTCPeerConnection = function (config) {
    const pc = new Real(config);
    const entry = { closed: false };
    window.__paths.peers.push(entry);
    const close = pc.close.bind(pc);
    pc.close = () => { entry.closed = true; close(); };
    return pc;
  };
}

// Chromium with loopback candidates, one touch phone page of `origin`.
async function openRealPage(origin) {
  const browser = await launchBrowser({ channel: true });
  try {
    const context = await browser.newContext({ viewport: { width: 844, height: 390 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
    await context.addInitScript(watchPaths);
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    const touch = new Touch(await context.newCDPSession(page));
    await page.goto(origin + '/');
    await waitUntil('the link to open', () => page.evaluate(() => document.getElementById('link-text').textContent === 'CONECTADO'), 15000, 50);
    const [, right] = await page.$$eval('.stick-gate', (els) => els.map((e) => {
      const r = e.getBoundingClientRect();
      return { cx: r.left + r.width / 2, cy: r.top + r.height / 2, width: r.width, height: r.height };
    }));
    return { browser, page, touch, right, problems };
  } catch (err) {
    await browser.close();
    throw err;
  }
}

async function status(relay) {
  return (await fetch(relay.origin() + '/api/status', { cache: 'no-store' })).json();
}

const pathShown = (page) => page.evaluate(() => document.getElementById('link-path').getAttribute('data-path'));

// The right stick swept to and fro for `ms`, a state every move.
async function sweep(c, ms) {
  const end = Date.now() + ms;
  for (let i = 0; Date.now() < end; i++) {
    await c.touch.move(1, c.right.cx + Math.sin(i / 4) * c.right.width * 0.35, c.right.cy);
    await sleep(8);
  }
}

// The longest interval between the states a game received.
function longestGap(states) {
  let longest = 0;
  for (let i = 1; i < states.length; i++) longest = Math.max(longest, states[i].at - states[i - 1].at);
  return longest;
}

// The real relay, optionally behind a signalling proxy (its options made
// from the running relay), a game, and the real
// page in Chromium; all of it gone afterwards on every path.
async function withRealPage(proxyOptions, fn) {
  const relay = new Relay(RELAY);
  await relay.start(await freePort());
  let game = null;
  let proxy = null;
  let c = null;
  try {
    game = await new GameClient(relay.port).connect();
    let origin = relay.origin();
    if (proxyOptions) {
      proxy = new SignalProxy(relay.port, await proxyOptions(relay));
      await proxy.start();
      origin = proxy.origin();
    }
    c = await openRealPage(origin);
    await fn({ relay, game, c, proxy });
    assert.deepEqual(c.problems, []);
  } finally {
    if (c) await c.browser.close();
    if (proxy) await proxy.stop();
    if (game) game.close();
    const { code } = await relay.stop();
    assert.equal(code, 0, relay.output);
  }
}

test('the real page flies over the data channel: the link light, /api/status and the relay say so', { timeout: 90000 }, async () => {
  await withRealPage(null, async ({ relay, game, c }) => {
    await waitUntil('the link light to show the channel', async () => (await pathShown(c.page)) === 'channel', 20000, 50);
    assert.equal(await c.page.textContent('#link-path'), ' · UDP');
    await waitUntil('the channel-up line', () => relay.output.includes('Canal de dados aberto'), 5000, 50);
    const before = await c.page.evaluate(() => ({ ...window.__paths }));
    const mark = game.mark();
    await c.touch.down(1, c.right.cx, c.right.cy);
    await sweep(c, 1500);
    await c.touch.move(1, c.right.cx + c.right.width * 0.3, c.right.cy);
    await game.waitForState('the stick at the right', (s) => s.axes[2] > 0.25, mark, 10000);
    const s = await waitUntil('"path":"dataChannel" in /api/status', async () => {
      const now = await status(relay);
      return now.path === 'dataChannel' && now;
    }, 10000, 100);
    assert.equal(s.controllers, 1);
    await c.touch.up(1);
    const after = await c.page.evaluate(() => window.__paths);
    // While the channel is trusted the moves go on it alone; the socket
    // keeps its keep-alives.
    const onChannel = after.channel - before.channel;
    const onSocket = after.socket - before.socket;
    assert.ok(onChannel >= 30, `${onChannel} states on the channel`);
    assert.ok(onSocket < onChannel / 2, `${onSocket} states on the socket beside ${onChannel} on the channel`);
    assert.ok(game.statesSince(mark).length >= 30, `${game.statesSince(mark).length} states reached the game`);
    assert.equal(after.peers.length, 1);
  });
});

// A datagram socket that takes everything and answers nothing: a firewall
// that drops the relay's UDP.
async function silentUdpPort() {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  return socket;
}

test('UDP blocked from the start: the page flies over the WebSocket, the channel given up by itself', { timeout: 90000 }, async () => {
  const sink = await silentUdpPort();
  try {
    await withRealPage(() => ({ answer: (text) => pointCandidate(text, sink.address().port) }), async ({ relay, game, c, proxy }) => {
      const mark = game.mark();
      await c.touch.down(1, c.right.cx, c.right.cy);
      await c.touch.move(1, c.right.cx + c.right.width * 0.3, c.right.cy);
      await game.waitForState('the move over the WebSocket', (s) => s.axes[2] > 0.25, mark, 10000);
      // The page's own deadline for the channel is a few seconds.
      await waitUntil('the page to give the peer up', () => c.page.evaluate(() => window.__paths.peers.length === 1 && window.__paths.peers[0].closed), 15000, 100);
      await sweep(c, 500);
      await c.touch.up(1);
      await game.waitForState('the release', (s) => s.axes[2] === 0, mark, 10000);
      await waitUntil('the relay to give the channel up', () => /Canal de dados (abandonado|fechado)/.test(relay.output), 20000, 100);
      const states = game.statesSince(mark);
      assert.ok(longestGap(states) < 400, `longest gap ${longestGap(states)} ms`);
      assert.equal(proxy.answers, 1);
      assert.equal((await status(relay)).path, 'webSocket');
      // Never shown as carried by UDP.
      assert.equal(await c.page.textContent('#link-path'), '');
      assert.ok(!relay.output.includes('Canal de dados aberto'), relay.output);
    });
  } finally {
    sink.close();
  }
});

test('UDP dropped in mid-flight: one gap, then the page flies on over the WebSocket by itself', { timeout: 90000 }, async () => {
  let forwarder = null;
  try {
    await withRealPage(async (relay) => {
      // The page's datagrams reach the relay through a port that can be cut.
      forwarder = new UdpForwarder(relay.port);
      await forwarder.start();
      return { answer: (text) => pointCandidate(text, forwarder.port) };
    }, async ({ relay, game, c }) => {
      await waitUntil('the link light to show the channel', async () => (await pathShown(c.page)) === 'channel', 20000, 50);
      await c.touch.down(1, c.right.cx, c.right.cy);
      await sweep(c, 500);
      await waitUntil('"path":"dataChannel"', async () => (await status(relay)).path === 'dataChannel', 10000, 100);
      // The cut comes while the stick moves, the channel carrying it.
      const sweeping = sweep(c, 4500);
      await sleep(300);
      const before = await c.page.evaluate(() => ({ ...window.__paths }));
      await sleep(1000);
      const carried = await c.page.evaluate(() => ({ ...window.__paths }));
      const mark = game.mark();
      forwarder.cut = true;
      const cutAt = Date.now();
      await sweeping;
      const after = await c.page.evaluate(() => ({ ...window.__paths }));
      const onChannel = carried.channel - before.channel;
      const onSocket = carried.socket - before.socket;
      console.log(`# before the cut: ${onChannel} states on the channel, ${onSocket} on the socket`);
      assert.ok(onSocket < onChannel / 2, `the channel carried the moves before the cut: ${onSocket} on the socket, ${onChannel} on the channel`);
      assert.ok(forwarder.passed > 0, 'datagrams went through the forwarder');
      // From half a second before the cut: the gap it makes starts there.
      const states = game.statesSince(0).filter((m) => m.at >= cutAt - 500);
      const gap = longestGap(states);
      console.log(`# longest gap across the cut: ${gap} ms (${states.length} states in ${Date.now() - cutAt} ms; ` +
        `${after.channel - carried.channel} sent on the channel, ${after.socket - carried.socket} on the socket after it)`);
      // Generous: the speed goal is the link bench's.
      assert.ok(gap < 1000, `longest gap ${gap} ms`);
      // One gap, then the socket carries the moves steadily.
      const later = states.filter((m) => m.at >= cutAt + 1000);
      assert.ok(later.length >= 40 && longestGap(later) < 400,
        `${later.length} states from a second after the cut on, longest gap ${longestGap(later)} ms`);
      assert.ok(game.statesSince(mark).length >= 40, `${game.statesSince(mark).length} states after the cut`);
      assert.ok(after.socket - carried.socket >= 40, 'the socket carries the states after the cut');
      await c.touch.move(1, c.right.cx - c.right.width * 0.3, c.right.cy);
      await game.waitForState('a move after the cut', (s) => s.axes[2] < -0.25, mark, 10000);
      await c.touch.up(1);
      assert.equal(await pathShown(c.page), 'socket');
      await waitUntil('"path":"webSocket"', async () => (await status(relay)).path === 'webSocket', 10000, 100);
      assert.ok(forwarder.dropped > 0, 'datagrams were dropped');
    });
  } finally {
    if (forwarder) forwarder.stop();
  }
});

// --- Firefox, in a network namespace of the test's own ---------------------

const IP = '/usr/sbin/ip';

// Why no namespace can be made here, or '' when one can.
function namespaceUnavailable() {
  if (typeof process.getuid === 'function' && process.getuid() !== 0) return 'needs root (ip netns)';
  if (!fs.existsSync(IP)) return `no ${IP} (iproute2)`;
  if (!fs.existsSync('/usr/bin/firefox-esr') && !process.env.FLYVANE_FIREFOX) return 'no firefox-esr';
  try {
    execFileSync(IP, ['netns', 'list'], { stdio: 'ignore' });
  } catch (err) {
    return `ip netns does not work here (${err.message})`;
  }
  return '';
}

// A namespace with loopback and one dummy interface holding `address`,
// which exists nowhere else; removed, with whatever still runs in it, by
// remove() and on the process's exit.
const NAMESPACE_PREFIX = 'flyvane-ffch-';


function makeNamespace(name, address) {
  const ip = (...args) => execFileSync(IP, args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
  const removeNamed = (ns) => {
    let pids = '';
    try {
      pids = ip('netns', 'pids', ns);
    } catch {
      return;
    }
    for (const pid of pids.split('\n').filter(Boolean)) {
      try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone */ }
    }
    try { ip('netns', 'del', ns); } catch { /* gone */ }
  };
  // One left by a run that was killed outright goes first.
  for (const line of ip('netns', 'list').split('\n')) {
    const ns = line.split(' ')[0];
    const m = new RegExp(`^${NAMESPACE_PREFIX}(\\d+)$`).exec(ns);
    if (m && Number(m[1]) !== process.pid && !alive(Number(m[1]))) removeNamed(ns);
  }
  const remove = () => removeNamed(name);
  const onSignal = () => {
    remove();
    process.exit(1);
  };
  process.on('exit', remove);
  process.once('SIGTERM', onSignal);
  process.once('SIGINT', onSignal);
  const unhook = () => {
    process.off('exit', remove);
    process.off('SIGTERM', onSignal);
    process.off('SIGINT', onSignal);
  };
  try {
    ip('netns', 'add', name);
    ip('-n', name, 'link', 'set', 'lo', 'up');
    try {
      ip('-n', name, 'link', 'add', 'fv0', 'type', 'dummy');
    } catch {
      ip('-n', name, 'link', 'add', 'fv0', 'type', 'bridge');  // a kernel without the dummy driver
    }
    ip('-n', name, 'addr', 'add', `${address}/24`, 'dev', 'fv0');
    ip('-n', name, 'link', 'set', 'fv0', 'up');
  } catch (err) {
    remove();
    unhook();
    throw new Error(`could not make the namespace: ${err.stderr || err.message}`);
  }
  return () => {
    remove();
    unhook();
  };
}

const noNamespace = namespaceUnavailable();
test('firefox flies the real page over the data channel, from a real address in a namespace of its own',
  { timeout: 180000, skip: noNamespace ? `firefox over the channel: ${noNamespace}` : false }, async () => {
    const name = `${NAMESPACE_PREFIX}${process.pid}`;
    // The address lives inside the namespace alone.
    const address = `10.79.${(process.pid % 250) + 1}.1`;
    const remove = makeNamespace(name, address);
    try {
      const child = spawn(IP, ['netns', 'exec', name, process.execPath, path.join(__dirname, 'firefox-in-namespace.js'), address], {
        env: { ...process.env, FLYVANE_RELAY: RELAY },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let output = '';
      child.stdout.on('data', (d) => { output += d; });
      child.stderr.on('data', (d) => { output += d; });
      const timer = setTimeout(() => child.kill('SIGKILL'), 150000);
      const code = await new Promise((resolve) => child.on('exit', (c, signal) => resolve(c === null ? signal : c)));
      clearTimeout(timer);
      for (const line of output.split('\n').filter((l) => l.startsWith('# '))) console.log(line);
      assert.equal(code, 0, output);
    } finally {
      remove();
    }
  });
