'use strict';
// The data channel of the Windows relay: the real flyvane-relay.exe under
// Wine serves the real controller page to Debian's chromium, whose own
// WebRTC stack opens the channel to it; a game on /ws/game receives the
// states and /api/status names the path. Through the link bench's network
// namespaces, with UDP dropped, the same page flies over the WebSocket alone.
//
// Environment: WINEPREFIX (the Windows tests' prefix, made by
// tests/support/wine_prefix.sh up); FLYVANE_WINDOWS_EXE (the cross-built
// flyvane.exe: flyvane-relay.exe is taken from beside it), else
// build/windows/bin of this checkout.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Relay, GameClient, Touch, freePort, launchBrowser, waitUntil, sleep, ROOT } = require('../web/browser/harness');
const { LinkBench } = require('../../bench/link/flight');
const { unavailable } = require('../../bench/link/netns');

const RELAY_EXE = process.env.FLYVANE_WINDOWS_EXE
  ? path.join(path.dirname(process.env.FLYVANE_WINDOWS_EXE), 'flyvane-relay.exe')
  : path.join(ROOT, 'build', 'windows', 'bin', 'flyvane-relay.exe');


async function status(relay) {
  const response = await fetch(relay.origin() + '/api/status');
  return response.text();
}

function assertPrefix() {
  assert.ok(process.env.WINEPREFIX && fs.existsSync(path.join(process.env.WINEPREFIX, '.flyvane-ready')),
    'WINEPREFIX must name a prefix made by tests/support/wine_prefix.sh up');
}

// flyvane-relay.exe in a folder of its own: it keeps its settings beside it.
function copiedRelay() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'flyvane-relay-exe-'));
  const exe = path.join(dir, 'flyvane-relay.exe');
  fs.copyFileSync(RELAY_EXE, exe);
  return { exe, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// The Windows relay, a game and the controller page in chromium, closed
// (and the relay's clean exit checked) on every path.
async function withWindowsRelay(body) {
  assertPrefix();
  const copy = copiedRelay();
  let relay = null;
  let game = null;
  let browser = null;
  try {
    relay = new Relay(copy.exe, { launcher: ['wine'], startTimeoutMs: 60000 });
    await relay.start(await freePort());
    game = await new GameClient(relay.port).connect();
    browser = await launchBrowser({ channel: true });
    const context = await browser.newContext({
      viewport: { width: 844, height: 390 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2,
    });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    const touch = new Touch(await context.newCDPSession(page));
    await page.goto(relay.origin() + '/');
    await waitUntil('the link to open',
      () => page.evaluate(() => document.getElementById('link-text').textContent === 'CONECTADO'), 20000);
    await body({ relay, game, page, touch });
    await touch.cancelAll().catch(() => {});
    assert.deepEqual(problems, [], 'page errors');
  } finally {
    if (browser) await browser.close();
    if (game) game.close();
    const stopped = relay ? await relay.stop() : { code: 0 };
    copy.remove();
    assert.equal(stopped.code, 0, relay && relay.output);
  }
}

async function gates(page) {
  return page.$$eval('.stick-gate', (els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return { cx: r.left + r.width / 2, cy: r.top + r.height / 2, width: r.width };
  }));
}

// The right stick held off centre by `share` of its gate.
async function holdRight(page, touch, share) {
  const [, right] = await gates(page);
  await touch.down(1, right.cx, right.cy);
  await touch.move(1, right.cx + right.width * share, right.cy);
}

test('the real page flies over the Windows relay\'s data channel', { timeout: 120000 }, async () => {
  await withWindowsRelay(async ({ relay, game, page, touch }) => {
    await waitUntil('the channel-up line', () => relay.output.includes('Canal de dados aberto'), 20000, 50);
    await holdRight(page, touch, 0.3);
    const mark = game.mark();
    await game.waitForState('the held stick', (s) => s.axes[2] > 0.3, mark, 10000);
    // A moving stick, as in flight: a trusted channel alone carries its
    // states (the keep-alive of a still one goes on both paths, and either
    // copy may be taken first).
    const [, right] = await gates(page);
    let moving = true;
    const mover = (async () => {
      for (let i = 0; moving; i++) {
        await touch.move(1, right.cx + right.width * (0.3 + 0.1 * Math.sin(i / 8)), right.cy);
        await sleep(15);
      }
    })();
    try {
      // The hub names the path of the states it takes: the channel's.
      await waitUntil('the channel as the path at /api/status',
        async () => (await status(relay)).includes('"path":"dataChannel"'), 15000, 100);
      await waitUntil('UDP on the link light', async () => (await page.textContent('#link-path')) === ' \u00b7 UDP', 5000, 50);
      const before = game.statesSince(mark).length;
      await sleep(1000);
      const during = game.statesSince(mark).length - before;
      assert.ok(during >= 30, `${during} states in a second of moves`);
    } finally {
      moving = false;
      await mover;
    }
    await touch.up(1);
    await game.waitForState('the stick back in the middle', (s) => Math.abs(s.axes[2]) < 0.01, mark, 10000);
    assert.doesNotMatch(relay.output, /Canal de dados (abandonado|recusado)/);
  });
});

// Through two network namespaces joined by a veth (the link bench's), the
// Windows relay in one and the page in the other: on a clean link the
// channel carries the states; with UDP dropped by nftables from the start,
// the page flies over the WebSocket alone.
test('through a veth: the channel carries the states, and with UDP dropped the WebSocket does', {
  timeout: 240000, skip: unavailable() ? `needs network namespaces: ${unavailable()}` : false,
}, async () => {
  assertPrefix();
  const copy = copiedRelay();
  const bench = new LinkBench({ relay: copy.exe, launcher: ['wine'] });
  try {
    // Wine makes a program's sockets in its server, so they live in the
    // server's namespace: the relay's must start one of its own in there.
    execFileSync('wineserver', ['-w'], { timeout: 60000, stdio: 'ignore' });
    await bench.start();
    const clean = await bench.fly({ condition: 'none', pathName: 'page', seconds: 4, warmup: 3 });
    const describe = (r) => JSON.stringify({ ...r, status: r.status });
    assert.ok(clean.sends.channel > 0, `states went on the channel: ${describe(clean)}`);
    assert.equal(clean.status && clean.status.path, 'dataChannel', describe(clean));
    assert.ok(clean.perSecond > 30, `states kept arriving: ${describe(clean)}`);
    assert.match(bench.relayOutput, /Canal de dados aberto/);

    const blocked = await bench.fly({ condition: 'udp-start', pathName: 'page', seconds: 6, warmup: 2 });
    assert.equal(blocked.sends.channel, 0, `nothing could go on a channel: ${describe(blocked)}`);
    assert.ok(blocked.sends.webSocket >= blocked.states * 0.9, `the states went on the WebSocket: ${describe(blocked)}`);
    assert.ok(blocked.perSecond > 30, `states kept arriving: ${describe(blocked)}`);
    assert.ok(blocked.longestGap < 1000, `no freeze: ${describe(blocked)}`);
    assert.equal(blocked.status && blocked.status.path, 'webSocket', describe(blocked));
    assert.equal(blocked.disconnects, 0, 'the phone stayed connected');
    assert.deepEqual(await bench.stopRelay(), { code: 0, signal: null }, bench.relayOutput);
    // Wine's server for the prefix may have started in the relay's
    // namespace: let it end by itself before the namespace goes.
    execFileSync('wineserver', ['-w'], { timeout: 60000, stdio: 'ignore' });
  } finally {
    await bench.close();
    copy.remove();
  }
});
