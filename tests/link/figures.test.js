'use strict';
// The link bench's figures from recorded arrivals, moves and sends: no
// namespaces, no browser.

const test = require('node:test');
const assert = require('node:assert/strict');
const { figures } = require('../../bench/link/figures');

const state = (at, x, y) => ({ at, json: { type: 'state', axes: [0, 1, x, y, 0, 0, 0, 0], buttons: 1056 } });
const neutral = (at) => ({ at, json: { type: 'state', axes: [0, 0, 0, 0, 0, 0, 0, 0], buttons: 0 } });
const gone = (at) => ({ at, json: { type: 'controller', connected: false } });

test('gaps count the pilot\'s states inside the window only', () => {
  const arrivals = [state(-50, 0.1, 0.1), state(0, 0.1, 0.2), state(16, 0.1, 0.3), state(33, 0.1, 0.4),
    neutral(60), gone(61), state(133, 0.1, 0.5), state(500, 0.1, 0.6)];
  const r = figures(arrivals, [], 0, 200);
  assert.equal(r.states, 4);
  assert.equal(r.longestGap, 100);
  assert.equal(r.p50Gap, 17);
  assert.equal(r.p99Gap, 100);
  assert.equal(r.disconnects, 1);
  assert.equal(r.perSecond, 20);
});

test('a window with no state is one gap as long as the window', () => {
  const r = figures([neutral(10), gone(20)], [], 0, 1500);
  assert.equal(r.states, 0);
  assert.equal(r.longestGap, 1500);
  assert.ok(Number.isNaN(r.p50Gap));
});

test('each state is matched to the nearest move before it, and to its latest send', () => {
  const moves = [{ at: 0, x: 0.6, y: 0 }, { at: 17, x: 0.56, y: 0.04 }, { at: 33, x: 0.52, y: 0.08 }];
  // The second move's state, held up behind a retransmission; one the finger
  // never made; the third move's, on time.
  const arrivals = [state(40, 0.6, 0), state(150, 0.5601, 0.0399), state(151, -0.3, 0.3), state(160, 0.52, 0.08)];
  const sent = new Map([['0.6000,0.0000', [-1000, 10]], ['0.5601,0.0399', [20]], ['0.5200,0.0800', [36, 170]]]);
  const r = figures(arrivals, moves, 0, 200, sent);
  assert.equal(r.matched, 3);
  // Move to game: 40, 133 and 127 ms; page to game: 30, 130 and 124 ms.
  assert.equal(r.p50Latency, 127);
  assert.equal(r.p99Latency, 133);
  assert.equal(r.p50Transit, 124);
  assert.equal(r.p99Transit, 130);
});

test('a move that lies too far back is not taken', () => {
  const r = figures([state(4000, 0.6, 0)], [{ at: 0, x: 0.6, y: 0 }], 0, 5000);
  assert.equal(r.matched, 0);
});
