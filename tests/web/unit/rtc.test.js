'use strict';
// The data channel on the page (js/rtc.js with the link and the assembled
// page): the compact state, the signalling on the controller socket, which
// path carries each state, and every way back to the WebSocket alone.

const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage, parseFrame, frameSeq, stickGate } = require('./sandbox');

// A peer connection that does what the page asks and lets the test play the
// relay's side: the answer, the channel opening, acks, failure.
function fakeWebRtc() {
  const peers = [];
  class FakeChannel {
    constructor(label, options) {
      this.label = label;
      this.options = options;
      this.readyState = 'connecting';
      this.bufferedAmount = 0;
      this.sent = [];
      this.closed = false;
    }
    send(data) {
      if (this.readyState !== 'open') {
        throw new Error('InvalidStateError');
      }
      this.sent.push(new Uint8Array(data.slice(0)));
    }
    close() {
      this.closed = true;
      this.readyState = 'closed';
    }
    // The relay's side.
    open() {
      this.readyState = 'open';
      if (this.onopen) {
        this.onopen({});
      }
    }
    ack(seq) {
      const buffer = new ArrayBuffer(4);
      new DataView(buffer).setUint32(0, seq, true);
      this.onmessage({ data: buffer });
    }
    drop() {
      this.readyState = 'closed';
      if (this.onclose) {
        this.onclose({});
      }
    }
  }
  class FakePeerConnection {
    constructor(config) {
      this.config = config;
      this.channels = [];
      this.closed = false;
      this.remote = null;
      this.connectionState = 'new';
      peers.push(this);
    }
    createDataChannel(label, options) {
      const channel = new FakeChannel(label, options);
      this.channels.push(channel);
      return channel;
    }
    createOffer() {
      return Promise.resolve({ type: 'offer', sdp: 'v=0 offer ' + peers.indexOf(this) });
    }
    setLocalDescription(description) {
      this.localDescription = description;
      return Promise.resolve();
    }
    setRemoteDescription(description) {
      this.remote = description;
      return Promise.resolve();
    }
    close() {
      this.closed = true;
      this.connectionState = 'closed';
    }
  }
  return { peers, FakePeerConnection };
}

async function settle() {
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// Decodes a compact state: [seq, axes (units), mask].
function decodeCompact(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const axes = [];
  for (let i = 0; i < 8; i++) {
    axes.push(view.getInt16(4 + 2 * i, true));
  }
  return { seq: view.getUint32(0, true), axes, mask: view.getUint32(20, true) };
}

async function openPage(rtc) {
  const page = createPage({ skeleton: true, RTCPeerConnection: rtc && rtc.FakePeerConnection }).loadPage();
  page.fireLoaded();
  page.lastSocket().serverOpen();
  // The peer comes once the server has kept the connection (pairing).
  page.at(500);
  await settle();
  page.at(1000);
  return page;
}

function stateFrames(socket) {
  return socket.wire.filter((text) => text.startsWith('{"type":"state"'));
}

test('the compact state: 24 bytes little-endian, the same four decimals as the WebSocket text', () => {
  const page = createPage().load('js/websocket.js', 'js/rtc.js');
  const RC = page.RC;
  const cases = [
    { axes: [0, 0, 0, 0, 0, 0, 0, 0], mask: 0, seq: 1 },
    { axes: [1, -1, 0.5, -0.25, 0.1234, -0.00004, 0.00005, 2], mask: 0x80000001 | 0, seq: 4294967295 },
    { axes: [0.12345, -0.98765, 0.33333333, -0.66666666, 1e-9, NaN, undefined, -7], mask: 1056, seq: 17 },
  ];
  for (const c of cases) {
    const bytes = new Uint8Array(RC.encodeCompactState(c.axes, c.mask, c.seq));
    assert.equal(bytes.length, 24);
    const decoded = decodeCompact(bytes);
    assert.equal(decoded.seq, c.seq >>> 0);
    assert.equal(decoded.mask, c.mask >>> 0);
    const text = parseFrame(new page.RC.Link().encode(c.axes, c.mask));
    assert.deepEqual(decoded.axes.map((u) => u / 10000), text.axes.map((a) => (a === 0 ? 0 : a)), JSON.stringify(c));
  }
});

test('signalling from the relay: the answer and the refusal, nothing else', () => {
  const RC = createPage().load('js/websocket.js', 'js/rtc.js').RC;
  assert.deepEqual({ ...RC.readRtcSignal('{"type":"rtc-answer","sdp":"v=0"}') }, { type: 'answer', sdp: 'v=0' });
  assert.deepEqual({ ...RC.readRtcSignal('{"type":"rtc-refused","reason":"no data channel in offer"}') },
    { type: 'refused', reason: 'no data channel in offer' });
  for (const other of ['', 'x', '{"type":"rtc-answer"}', '{"type":"rtc-answer","sdp":1}', '[1]', 'null',
    '{"type":"state"}', '{"type":"rtc-offer","sdp":"v=0"}']) {
    assert.equal(RC.readRtcSignal(other), null, other);
  }
});

test('one peer per open connection: no ICE servers, the one channel, the offer on the socket', async () => {
  const rtc = fakeWebRtc();
  const page = await openPage(rtc);
  assert.equal(rtc.peers.length, 1);
  const peer = rtc.peers[0];
  assert.deepEqual(JSON.parse(JSON.stringify(peer.config)), { iceServers: [] });
  assert.equal(peer.channels.length, 1);
  assert.equal(peer.channels[0].label, 'flyvane-state');
  assert.deepEqual({ ...peer.channels[0].options }, { ordered: false, maxRetransmits: 0, protocol: 'flyvane-state-1' });
  const socket = page.lastSocket();
  const offers = socket.wire.filter((t) => t.includes('rtc-offer'));
  assert.deepEqual(offers.map((t) => JSON.parse(t)), [{ type: 'rtc-offer', sdp: 'v=0 offer 0' }]);
  socket.serverMessage('{"type":"rtc-answer","sdp":"v=0 answer"}');
  await settle();
  assert.deepEqual({ ...peer.remote }, { type: 'answer', sdp: 'v=0 answer' });

  // The connection drops: the peer goes; the next connection has its own.
  socket.serverClose();
  assert.ok(peer.closed);
  page.clock.advance(500);
  page.lastSocket().serverOpen();
  page.clock.advance(499);
  assert.equal(rtc.peers.length, 1, 'not before the connection has settled');
  page.clock.advance(1);
  await settle();
  assert.equal(rtc.peers.length, 2);
  assert.ok(!rtc.peers[1].closed);
});

test('which path carries each state: the socket until acks come, then the channel, the socket again when they stop', async () => {
  const rtc = fakeWebRtc();
  const page = await openPage(rtc);
  const socket = page.lastSocket();
  const channel = rtc.peers[0].channels[0];
  socket.serverMessage('{"type":"rtc-answer","sdp":"v=0"}');
  await settle();
  const link = () => page.document.getElementById('link-path').textContent;

  channel.open();
  // Open but not yet acked: every state on both, with one number.
  const mark = stateFrames(socket).length;
  page.at(1100);
  assert.ok(stateFrames(socket).length > mark, 'the keep-alive went on the socket');
  assert.ok(channel.sent.length > 0, 'and on the channel');
  const lastWire = stateFrames(socket).at(-1);
  assert.equal(decodeCompact(channel.sent.at(-1)).seq, frameSeq(lastWire), 'the same number on both paths');
  assert.equal(link(), '');

  // Acked: the channel alone carries changes; keep-alives still go on both.
  channel.ack(decodeCompact(channel.sent.at(-1)).seq);
  assert.equal(link(), ' \u00b7 UDP');
  const socketBefore = stateFrames(socket).length;
  const channelBefore = channel.sent.length;
  const gate = stickGate(page, 'stick-right');
  gate.dispatch('pointerdown', { pointerId: 1, clientX: 100, clientY: 100 });
  for (let i = 1; i <= 8; i++) {
    page.at(1100 + i * 10);
    gate.dispatch('pointermove', { pointerId: 1, clientX: 100 + i * 3, clientY: 100 });
    channel.ack(decodeCompact(channel.sent.at(-1)).seq);
  }
  assert.ok(channel.sent.length >= channelBefore + 8, 'each change on the channel');
  assert.equal(stateFrames(socket).length, socketBefore, 'none on the socket while acks come');
  const seqs = channel.sent.map((b) => decodeCompact(b).seq);
  assert.deepEqual(seqs, seqs.map((_, i) => seqs[0] + i), 'one number per state, in order');

  // The acks stop (UDP blocked in mid-flight): within ~180 ms every state goes
  // on the socket again, and the light says so.
  const stopped = page.clock.now;
  for (let t = 10; t <= 400; t += 10) {
    page.at(stopped + t);
    gate.dispatch('pointermove', { pointerId: 1, clientX: 130 + t / 10, clientY: 100 });
  }
  const socketTimes = socket.sentAt.filter((at, i) => at > stopped && socket.wire[i].startsWith('{"type":"state"'));
  assert.ok(socketTimes.length > 0);
  assert.ok(socketTimes[0] - stopped <= 200, `back on the socket after ${socketTimes[0] - stopped} ms`);
  assert.equal(link(), '');
});

test('a connection the server refuses (pairing) gets no peer', async () => {
  const rtc = fakeWebRtc();
  const page = createPage({ skeleton: true, RTCPeerConnection: rtc.FakePeerConnection }).loadPage();
  page.fireLoaded();
  page.lastSocket().serverOpen();
  page.at(20);
  page.lastSocket().serverClose(4401, 'wrong pairing code');
  page.at(2000);
  await settle();
  assert.equal(rtc.peers.length, 0);
});

test('a refusal or a channel that never opens: the peer closes and the socket carries on alone', async (t) => {
  for (const c of [
    { what: 'refused', act: (page) => page.lastSocket().serverMessage('{"type":"rtc-refused","reason":"no"}'), wait: 0 },
    { what: 'no answer (the relay ignores the offer)', act: () => {}, wait: 5000 },
    { what: 'an answer, but no channel', act: (page) => page.lastSocket().serverMessage('{"type":"rtc-answer","sdp":"v=0"}'), wait: 5000 },
  ]) {
    await t.test(c.what, async () => {
      const rtc = fakeWebRtc();
      const page = await openPage(rtc);
      c.act(page);
      await settle();
      const peer = rtc.peers[0];
      // The peer was made once the connection settled, at 500.
      if (c.wait) {
        page.at(500 + c.wait - 1);
        assert.ok(!peer.closed, 'not before the deadline');
        page.at(500 + c.wait);
      }
      assert.ok(peer.closed, 'closed');
      assert.ok(peer.channels[0].closed);
      const socket = page.lastSocket();
      const before = stateFrames(socket).length;
      page.at(page.clock.now + 300);
      assert.ok(stateFrames(socket).length >= before + 2, 'the keep-alives go on over the socket');
      assert.equal(rtc.peers.length, 1, 'no second peer on the same connection');
    });
  }
});

test('a browser without WebRTC flies over the socket as before, every state numbered', async () => {
  const page = await openPage(null);
  const socket = page.lastSocket();
  page.at(1500);
  const frames = stateFrames(socket);
  assert.ok(frames.length >= 5);
  assert.ok(!socket.wire.some((t) => t.includes('rtc-')));
  const seqs = frames.map(frameSeq);
  assert.deepEqual(seqs, seqs.map((_, i) => i + 1), 'from 1, one per state');
  assert.equal(page.document.getElementById('link-path').textContent, '');
});

test('a channel that closes in flight falls back at once, silently', async () => {
  const rtc = fakeWebRtc();
  const page = await openPage(rtc);
  const channel = rtc.peers[0].channels[0];
  channel.open();
  page.at(1100);
  channel.ack(decodeCompact(channel.sent.at(-1)).seq);
  channel.drop();
  assert.ok(rtc.peers[0].closed);
  const socket = page.lastSocket();
  const before = stateFrames(socket).length;
  const gate = stickGate(page, 'stick-right');
  gate.dispatch('pointerdown', { pointerId: 1, clientX: 100, clientY: 100 });
  page.at(1120);
  gate.dispatch('pointermove', { pointerId: 1, clientX: 120, clientY: 100 });
  page.at(1140);
  assert.ok(stateFrames(socket).length > before, 'the change went on the socket');
  assert.equal(page.document.getElementById('link-path').textContent, '');
});

test('a relay that closes the socket for the offer (too big for it) is not offered again', async () => {
  const rtc = fakeWebRtc();
  const page = await openPage(rtc);
  assert.equal(rtc.peers.length, 1);
  page.lastSocket().serverClose(1009, '');
  assert.ok(rtc.peers[0].closed);
  page.clock.advance(500);
  page.lastSocket().serverOpen();
  page.clock.advance(600);
  await settle();
  assert.equal(rtc.peers.length, 1, 'no second peer');
  assert.ok(!page.lastSocket().wire.some((t) => t.includes('rtc-offer')));
  page.at(page.clock.now + 300);
  assert.ok(stateFrames(page.lastSocket()).length >= 3, 'the socket flies');

  // Any other close after the offer says nothing about it: the next
  // connection offers again.
  const other = fakeWebRtc();
  const page2 = await openPage(other);
  page2.lastSocket().serverClose(1006, '');
  page2.clock.advance(500);
  page2.lastSocket().serverOpen();
  page2.clock.advance(600);
  await settle();
  assert.equal(other.peers.length, 2);
});

test('a state the channel skips (its buffer backed up) goes on the socket; one neither takes keeps its number', async () => {
  const rtc = fakeWebRtc();
  const page = await openPage(rtc);
  const socket = page.lastSocket();
  const channel = rtc.peers[0].channels[0];
  channel.open();
  page.at(1100);
  channel.ack(decodeCompact(channel.sent.at(-1)).seq);
  const gate = stickGate(page, 'stick-right');
  gate.dispatch('pointerdown', { pointerId: 1, clientX: 100, clientY: 100 });
  page.at(1110);
  gate.dispatch('pointermove', { pointerId: 1, clientX: 110, clientY: 100 });
  page.at(1120);
  channel.ack(decodeCompact(channel.sent.at(-1)).seq);
  const socketBefore = stateFrames(socket).length;
  const channelBefore = channel.sent.length;
  channel.bufferedAmount = 1000;
  gate.dispatch('pointermove', { pointerId: 1, clientX: 120, clientY: 100 });
  page.at(1130);
  assert.equal(channel.sent.length, channelBefore, 'skipped on the channel');
  assert.equal(stateFrames(socket).length, socketBefore + 1, 'carried by the socket');
  const lastSeq = frameSeq(stateFrames(socket).at(-1));
  // Both backed up: nothing goes, and the next state that does has the next number.
  socket.bufferedAmount = 2000;
  gate.dispatch('pointermove', { pointerId: 1, clientX: 130, clientY: 100 });
  page.at(1140);
  assert.equal(stateFrames(socket).length, socketBefore + 1);
  socket.bufferedAmount = 0;
  channel.bufferedAmount = 0;
  page.at(1160);
  const next = channel.sent.length > channelBefore ? decodeCompact(channel.sent.at(-1)).seq : frameSeq(stateFrames(socket).at(-1));
  assert.equal(next, lastSeq + 1, 'no number lost to a state that went nowhere');
});
