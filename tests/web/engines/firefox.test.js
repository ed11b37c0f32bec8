'use strict';
// The controller page in Gecko (Debian's firefox-esr, headless, WebDriver
// BiDi) against the real relay: real touch input with two fingers at once,
// what a game on /ws/game receives, and the layout against chromium's.
//
// Environment: FLYVANE_RELAY (path of flyvane-relay), FLYVANE_FIREFOX.

const test = require('node:test');
const { withSession } = require('./common');
const { Firefox } = require('./firefox');

test('the page in firefox: loads, lays out like chromium, both sticks at once, controls, radio mode 1, portrait hint', async (t) => {
  await withSession(() => new Firefox(), async (s) => {
    // A check that fails with a finger down must not hold it for the next.
    t.afterEach(() => s.engine.releaseInput());
    await t.test('loads and connects at 844 x 390', () => s.load());
    await t.test('main boxes within a few pixels of chromium\'s', () => s.compareWithChromium());
    await t.test('both sticks with two fingers at once', () => s.bothSticks());
    await t.test('with or without WebRTC, the states fly over the WebSocket on loopback', () => s.linkPath());
    await t.test('a button, a selector and the GPS toggle', () => s.controls());
    await t.test('radio mode 1, without vibration', () => s.radioMode());
    await t.test('portrait shows the hint', () => s.portraitHint());
    await t.test('no console or script error', () => s.assertNoErrors());
  });
});
