'use strict';
// The controller page in WebKit (Debian's WebKitGTK MiniBrowser under Xvfb,
// classic WebDriver) against the real relay. Its driver has the mouse only,
// so the sticks are taken one at a time; what a game on /ws/game receives
// and the layout against chromium's are checked as in the other engines.
//
// Environment: FLYVANE_RELAY (path of flyvane-relay), FLYVANE_WEBKIT_DRIVER,
// FLYVANE_MINIBROWSER.

const test = require('node:test');
const { withSession } = require('./common');
const { WebKit } = require('./webkit');

test('the page in webkit: loads, lays out like chromium, each stick, controls, radio mode 1, portrait hint', async (t) => {
  await withSession(() => new WebKit(), async (s) => {
    // A check that fails with a finger down must not hold it for the next.
    t.afterEach(() => s.engine.releaseInput());
    await t.test('loads and connects at 844 x 390', () => s.load());
    await t.test('main boxes within a few pixels of chromium\'s', () => s.compareWithChromium());
    await t.test('each stick with the mouse', () => s.eachStick());
    await t.test('with or without WebRTC, the states fly over the WebSocket on loopback', () => s.linkPath());
    await t.test('a button, a selector and the GPS toggle', () => s.controls());
    await t.test('radio mode 1, without vibration', () => s.radioMode());
    await t.test('portrait shows the hint', () => s.portraitHint());
    await t.test('no console or script error', () => s.assertNoErrors());
  });
});
