'use strict';
// The send loop's pacing (js/pacing.js) on its own: the 1/120 s grid, its
// slack, missed steps, and the ceiling of 120 ticks in any second, driven by
// plain times.

const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage } = require('./sandbox');

const STEP = 1000 / 120;

function pacer() {
  const page = createPage().load('js/pacing.js');
  return new page.RC.Pacer();
}

function near(actual, expected, message) {
  assert.ok(Math.abs(actual - expected) < 1e-9, `${message}: ${actual}, expected ${expected}`);
}

test('constants: 120 a second, 1 ms of slack, a one-second window', () => {
  const page = createPage().load('js/pacing.js');
  const P = page.RC.Pacer;
  assert.equal(P.MAX_RATE_HZ, 120);
  near(P.MIN_INTERVAL_MS, STEP, 'step');
  assert.equal(P.TICK_SLACK_MS, 1);
  assert.equal(P.RATE_WINDOW_MS, 1000);
  near(new P().nextTickAt(), STEP - 1, 'a fresh pacer allows the first grid line');
});

test('the next tick is on the grid line after the one the last frame left on', async (t) => {
  // `left`: when each frame left; `next`: the earliest next tick after it.
  const cases = [
    { name: 'on a grid line', left: [1000], next: 1000 + STEP - 1 },
    { name: 'just before a line, within the slack', left: [1000 - 0.5], next: 1000 + STEP - 1 },
    { name: 'just after a line', left: [1000 + 0.5], next: 1000 + STEP - 1 },
    { name: 'one tick per step, every step', left: [1000, 1000 + STEP - 0.9, 1000 + 2 * STEP - 0.9], next: 1000 + 3 * STEP - 1 },
    { name: 'a late tick skips the missed steps, the grid stays put', left: [1000, 1000 + 3.5 * STEP], next: 1000 + 4 * STEP - 1 },
    { name: 'a frame that left before its line (rounding) still moves on by one', left: [1000, 1000 + STEP - 1], next: 1000 + 2 * STEP - 1 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const p = pacer();
      for (const left of c.left) {
        p.ticked(left);
      }
      near(p.nextTickAt(), c.next, 'next tick');
    });
  }
});

test('the grid counts from when the frame left, not from when its tick began', () => {
  // A tick at 1008 whose frame took 10 ms to leave: the next line after
  // 1018 is 1025 (less the slack), not 1016.7.
  const p = pacer();
  p.ticked(1000);
  assert.ok(p.nextTickAt() <= 1008);
  p.ticked(1018);
  near(p.nextTickAt(), 1000 + 3 * STEP - 1, 'next tick');
});

test('never a 121st tick within one second, however the grid allows it', () => {
  const p = pacer();
  // Jitter-like times: each at its grid line less the slack, so the grid
  // alone would fit 121 of them into one second.
  const times = [];
  let at = 5000;
  for (let i = 0; i < 400; i++) {
    at = Math.max(at, p.nextTickAt());
    times.push(at);
    p.ticked(at);
  }
  for (let i = 0; i + 120 < times.length; i++) {
    assert.ok(times[i + 120] - times[i] >= 1000 - 1e-9, `121 ticks within ${times[i + 120] - times[i]} ms`);
  }
  // And the ceiling waits no longer than it must.
  const held = times.filter((_, i) => i >= 120 && Math.abs(times[i] - (times[i - 120] + 1000)) < 1e-9);
  assert.ok(held.length > 0, 'the ceiling set some tick times');
  assert.ok(times.length / ((times[times.length - 1] - times[0]) / 1000) > 119, 'about 120 a second');
});
