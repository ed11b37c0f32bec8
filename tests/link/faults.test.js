'use strict';
// The phone's link under faults, briefly, through the link bench's own
// harness: two network namespaces joined by a veth, the real relay and a
// game in one, the real page in chromium in the other, nftables dropping
// packets on the relay's side. The bounds are generous (a busy machine);
// the speed goals are the bench's (bench/link/bench.js).

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { LinkBench } = require('../../bench/link/flight');

const reason = LinkBench.unavailable();
if (reason) {
  test('the link under faults', { skip: `link test skipped: ${reason}` }, () => {});
  return;
}

let bench = null;

test.before(async () => {
  bench = await new LinkBench().start();
});

test.after(async () => {
  if (bench) await bench.close();
});

function describe(r) {
  return JSON.stringify(r);
}

test('with 5% loss each way the page keeps flying and the relay survives', async () => {
  const r = await bench.fly({ condition: 'loss5', pathName: 'page', seconds: 8, warmup: 2 });
  // The finger moves 60 times a second; TCP gets every lost segment through
  // within a few hundred milliseconds.
  assert.ok(r.perSecond > 20, `states kept arriving: ${describe(r)}`);
  assert.ok(r.longestGap < 2000, `no freeze of seconds: ${describe(r)}`);
  assert.ok(r.matched > r.states / 2, `the states are the finger's moves: ${describe(r)}`);
  assert.equal(r.disconnects, 0, 'the phone stayed connected');
  assert.ok(bench.running(), 'the relay still runs');
});

test('with UDP dropped from the start the page flies over the WebSocket', async () => {
  const r = await bench.fly({ condition: 'udp-start', pathName: 'page', seconds: 6, warmup: 2 });
  assert.ok(r.perSecond > 30, `states kept arriving: ${describe(r)}`);
  assert.ok(r.longestGap < 1000, `no freeze: ${describe(r)}`);
  assert.ok(r.matched > r.states / 2, `the states are the finger's moves: ${describe(r)}`);
  assert.equal(r.sends.channel, 0, 'nothing could go on a channel');
  assert.ok(r.sends.webSocket >= r.states * 0.9, `the states went on the WebSocket: ${describe(r)}`);
  assert.equal(r.disconnects, 0, 'the phone stayed connected');
});

test('the relay stops cleanly and the namespaces go', async () => {
  const names = [bench.pair.relayNs, bench.pair.phoneNs];
  assert.deepEqual(await bench.stopRelay(), { code: 0, signal: null });
  await bench.close();
  bench = null;
  const listing = execFileSync('/usr/sbin/ip', ['netns', 'list'], { encoding: 'utf8' });
  for (const name of names) assert.ok(!listing.includes(name), `${name} is gone`);
});
