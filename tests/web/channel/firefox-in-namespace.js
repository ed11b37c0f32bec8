'use strict';
// Run by channel.test.js inside a network namespace of its own, whose one
// interface has ADDRESS: Firefox gathers no loopback candidate, so the page
// is loaded from that address and Firefox's ICE finds a real one. The relay,
// the game and Firefox all run in the namespace; exits 0 when the real page
// flew over the data channel.
//
// Usage: node firefox-in-namespace.js ADDRESS (FLYVANE_RELAY names the relay)

const assert = require('node:assert/strict');
const path = require('node:path');
const { Relay, GameClient, freePort, waitUntil, ROOT } = require('../browser/harness');
const { Firefox } = require('../engines/firefox');

const RELAY = process.env.FLYVANE_RELAY || path.join(ROOT, 'build', 'release', 'bin', 'flyvane-relay');
const address = process.argv[2];

function finger(actions) {
  return [{ type: 'pointer', id: 'finger1', parameters: { pointerType: 'touch' }, actions }];
}

function at(x, y) {
  return { type: 'pointerMove', x: Math.round(x), y: Math.round(y), origin: 'viewport', duration: 0 };
}

async function main() {
  const relay = new Relay(RELAY);
  let game = null;
  let firefox = null;
  try {
    await relay.start(await freePort(), ['--bind', '0.0.0.0']);
    game = await new GameClient(relay.port).connect();
    // Nothing but this namespace is reachable: no proxy needed to keep
    // Firefox off the network.
    firefox = new Firefox({ 'network.proxy.type': 0 });
    await firefox.start();
    await firefox.setViewport(844, 390);
    await firefox.navigate(`http://${address}:${relay.port}/`);
    const page = (fn) => firefox.evaluate(fn);
    await waitUntil('the link to open', () => page(() => document.getElementById('link-text').textContent === 'CONECTADO'), 20000, 50);
    await waitUntil('the link light to show the channel',
      () => page(() => document.getElementById('link-path').getAttribute('data-path') === 'channel'), 30000, 100);
    assert.equal(await page(() => document.getElementById('link-path').textContent), ' · UDP');
    await waitUntil('the channel-up line', () => relay.output.includes('Canal de dados aberto'), 5000, 50);
    console.log('# the channel is up');

    const right = await page(() => {
      const r = document.querySelectorAll('.stick-gate')[1].getBoundingClientRect();
      return { cx: r.left + r.width / 2, cy: r.top + r.height / 2, width: r.width };
    });
    const mark = game.mark();
    const moves = [at(right.cx, right.cy), { type: 'pointerDown', button: 0 }];
    for (let i = 1; i <= 30; i++) {
      moves.push(at(right.cx + (right.width * 0.3 * i) / 30, right.cy), { type: 'pause', duration: 16 });
    }
    await firefox.perform(finger(moves));
    await game.waitForState('the stick at the right', (s) => s.axes[2] > 0.25, mark, 10000);
    const s = await waitUntil('"path":"dataChannel" in /api/status', async () => {
      const now = await (await fetch(relay.origin() + '/api/status', { cache: 'no-store' })).json();
      return now.path === 'dataChannel' && now;
    }, 10000, 100);
    assert.equal(s.controllers, 1);
    await firefox.perform(finger([{ type: 'pointerUp', button: 0 }]));
    await game.waitForState('the release', (x) => x.axes[2] === 0, mark, 10000);
    console.log(`# ${game.statesSince(mark).length} states reached the game; /api/status says "path":"${s.path}"`);
    assert.deepEqual(await firefox.problems(), []);
  } finally {
    if (firefox) await firefox.stop();
    if (game) game.close();
    await relay.stop();
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
