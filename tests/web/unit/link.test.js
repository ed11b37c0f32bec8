'use strict';
// The controller link (js/websocket.js): frame encoding, reconnection,
// duplicate suppression and back-pressure, against fake sockets and timers.

const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { createPage, parseFrame } = require('./sandbox');

function loadLink(options) {
  const page = createPage(options).load('js/websocket.js');
  const statuses = [];
  const link = new page.RC.Link((s) => statuses.push(s));
  return { page, link, statuses };
}

function openLink(options) {
  const env = loadLink(options);
  env.link.connect();
  env.page.lastSocket().serverOpen();
  return env;
}

const ZERO = '0.0000';

test('namespace members and constants', () => {
  const page = createPage().load('js/websocket.js');
  assert.equal(page.RC.AXIS_COUNT, 8);
  assert.equal(page.RC.BUTTON_COUNT, 32);
  assert.equal(typeof page.RC.Link, 'function');
  // A second script keeps the existing namespace object.
  const before = page.RC;
  page.load('js/controls.js');
  assert.equal(page.RC, before);
  assert.equal(typeof page.RC.Link, 'function');
});

test('a new link starts idle with its documented fields', () => {
  const { link, page } = loadLink();
  assert.equal(link.socket, null);
  assert.equal(link.retryDelay, 500);
  assert.equal(link.retryTimer, null);
  assert.equal(link.lastSent, '');
  assert.equal(link.hasSent, false);
  assert.equal(page.sockets.length, 0, 'no connection before connect');
  const silent = new page.RC.Link();
  assert.equal(typeof silent.onStatus, 'function');
  silent.onStatus('open');
});

test('encode: axis values', async (t) => {
  const { link } = loadLink();
  const cases = [
    { name: 'neutral', axes: [0, 0, 0, 0, 0, 0, 0, 0], expect: [ZERO, ZERO, ZERO, ZERO, ZERO, ZERO, ZERO, ZERO] },
    { name: 'NaN, absent, 1.7, -3', axes: [NaN, undefined, 1.7, -3], expect: [ZERO, ZERO, '1.0000', '-1.0000', ZERO, ZERO, ZERO, ZERO] },
    { name: 'sparse array', axes: [, 0.5], expect: [ZERO, '0.5000', ZERO, ZERO, ZERO, ZERO, ZERO, ZERO] },
    { name: 'tiny negative keeps its sign', axes: [-0.00001, -0, 0.00001, -0.00004999], expect: ['-0.0000', ZERO, ZERO, '-0.0000', ZERO, ZERO, ZERO, ZERO] },
    { name: 'rounding to four places', axes: [1, -0.5, 0.25, 0.123456, -0.99996, 0.99994, 0.00005001, -1], expect: ['1.0000', '-0.5000', '0.2500', '0.1235', '-1.0000', '0.9999', '0.0001', '-1.0000'] },
    { name: 'infinities clamp', axes: [Infinity, -Infinity], expect: ['1.0000', '-1.0000', ZERO, ZERO, ZERO, ZERO, ZERO, ZERO] },
    { name: 'non-numbers become zero', axes: ['0.5', null, true, {}, [1], 'x'], expect: [ZERO, ZERO, ZERO, ZERO, ZERO, ZERO, ZERO, ZERO] },
    { name: 'only the first eight entries', axes: [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1], expect: ['0.1000', '0.2000', '0.3000', '0.4000', '0.5000', '0.6000', '0.7000', '0.8000'] },
    { name: 'Float32Array input', axes: new Float32Array([0.5, -0.25]), expect: ['0.5000', '-0.2500', ZERO, ZERO, ZERO, ZERO, ZERO, ZERO] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const text = link.encode(c.axes, 0);
      const m = /^\{"type":"state","axes":\[([^\]]*)\],"buttons":0\}$/.exec(text);
      assert.ok(m, text);
      assert.deepEqual(m[1].split(','), c.expect);
      parseFrame(text);
    });
  }
});

test('encode: button mask as unsigned 32-bit', async (t) => {
  const { link } = loadLink();
  const cases = [
    { mask: 0, text: '0' },
    { mask: 1056, text: '1056' },
    { mask: 1 << 31, text: '2147483648' },
    { mask: -1, text: '4294967295' },
    { mask: 0xffffffff, text: '4294967295' },
    { mask: 2 ** 32 + 5, text: '5' },
    { mask: NaN, text: '0' },
    { mask: undefined, text: '0' },
  ];
  for (const c of cases) {
    await t.test(String(c.mask), () => {
      const text = link.encode([], c.mask);
      assert.ok(text.endsWith('],"buttons":' + c.text + '}'), text);
      assert.equal(parseFrame(text).buttons, Number(c.text));
    });
  }
});

test('encode: exact frame text and its length bounds', () => {
  const { link } = loadLink();
  const neutral = link.encode([0, 0, 0, 0, 0, 0, 0, 0], 0);
  assert.equal(neutral, '{"type":"state","axes":[0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000],"buttons":0}');
  assert.equal(neutral.length, 93);
  const longest = link.encode([-1, -1, -1, -1, -1, -1, -1, -1], -1);
  assert.equal(longest, '{"type":"state","axes":[-1.0000,-1.0000,-1.0000,-1.0000,-1.0000,-1.0000,-1.0000,-1.0000],"buttons":4294967295}');
  assert.equal(longest.length, 110);
  // No input can make a frame longer than that.
  const worst = link.encode([-5, -Infinity, -1e300, -1.00001, -3, -2, -1, -7], 2 ** 53 - 1);
  assert.ok(worst.length <= 110, worst);
  assert.equal(Buffer.byteLength(worst, 'utf8'), worst.length, 'ASCII only');
});

test('url follows the page: ws for http, wss for https, host with port', () => {
  assert.equal(loadLink({ protocol: 'http:', host: '192.168.0.10:8765' }).link.url(), 'ws://192.168.0.10:8765/ws/controller');
  assert.equal(loadLink({ protocol: 'https:', host: 'radio.local:9443' }).link.url(), 'wss://radio.local:9443/ws/controller');
  assert.equal(loadLink({ protocol: 'http:', host: 'pc.lan' }).link.url(), 'ws://pc.lan/ws/controller');
});

test('connect opens one socket and ignores repeated calls while connecting or open', () => {
  const { link, page, statuses } = loadLink();
  link.connect();
  link.connect();
  assert.equal(page.sockets.length, 1);
  assert.equal(page.sockets[0].url, 'ws://192.168.0.10:8765/ws/controller');
  assert.deepEqual(statuses, ['connecting']);
  page.sockets[0].serverOpen();
  assert.equal(link.isOpen(), true);
  link.connect();
  assert.equal(page.sockets.length, 1);
  assert.deepEqual(statuses, ['connecting', 'open']);
  page.sockets[0].serverMessage('{"type":"controller","connected":true}');
  assert.equal(link.isOpen(), true, 'messages from the server are ignored');
});

test('reconnection waits 500, 1000, 2000 and then 4000 ms, alternating statuses', () => {
  const { link, page, statuses } = loadLink();
  const openedAt = [];
  link.connect();
  openedAt.push(page.clock.now);
  for (let attempt = 0; attempt < 6; attempt++) {
    const socket = page.lastSocket();
    socket.serverClose();
    assert.equal(link.socket, null);
    const count = page.sockets.length;
    // Nothing happens a millisecond before the wait is over.
    const wait = page.clock.pending()[0];
    page.clock.advance(wait - 1);
    assert.equal(page.sockets.length, count);
    page.clock.advance(1);
    assert.equal(page.sockets.length, count + 1);
    openedAt.push(page.clock.now);
  }
  const waits = openedAt.slice(1).map((t, i) => t - openedAt[i]);
  assert.deepEqual(waits, [500, 1000, 2000, 4000, 4000, 4000]);
  assert.deepEqual(statuses, [
    'connecting', 'closed', 'connecting', 'closed', 'connecting', 'closed', 'connecting',
    'closed', 'connecting', 'closed', 'connecting', 'closed', 'connecting',
  ]);

  // A successful open returns the next wait to 500 ms.
  page.lastSocket().serverOpen();
  assert.equal(link.retryDelay, 500);
  page.lastSocket().serverClose();
  assert.deepEqual(page.clock.pending(), [500]);
});

test('a burst of closes arms a single retry timer', () => {
  const { link, page } = loadLink();
  link.connect();
  page.lastSocket().serverClose();
  link.scheduleRetry();
  link.scheduleRetry();
  assert.equal(page.clock.pending().length, 1);
  page.clock.advance(10000);
  assert.equal(page.sockets.length, 2, 'one reconnection attempt, not three');
});

test('an error closes the socket and the close path retries', () => {
  const { link, page, statuses } = loadLink();
  link.connect();
  const socket = page.lastSocket();
  socket.serverError();
  assert.equal(socket.closeCalls, 1);
  assert.deepEqual(statuses, ['connecting'], 'the close event reports, not the error');
  socket.serverClose();
  assert.deepEqual(statuses, ['connecting', 'closed']);
  assert.deepEqual(page.clock.pending(), [500]);
  assert.equal(link.isOpen(), false);
});

test('a socket the browser refuses to create counts as a failed attempt', () => {
  const { link, page, statuses } = loadLink();
  page.context.WebSocket = function () {
    throw new Error('SyntaxError');
  };
  link.connect();
  assert.deepEqual(statuses, ['connecting', 'closed']);
  assert.deepEqual(page.clock.pending(), [500]);
});

test('send: nothing goes out while not open', () => {
  const { link, page } = loadLink();
  assert.equal(link.send([0, 1], 1056, true), 'closed');
  link.connect();
  assert.equal(link.send([0, 1], 1056, true), 'closed', 'still connecting');
  assert.equal(page.lastSocket().sent.length, 0);
  link.sendNeutral();
  assert.equal(page.lastSocket().sent.length, 0);
  assert.equal(link.lastSent, '');
});

test('send says what became of the snapshot, encoding it once', () => {
  const { link, page } = loadLink();
  const { Link } = page.RC;
  assert.deepEqual([Link.SENT, Link.UNCHANGED, Link.FULL, Link.CLOSED], ['sent', 'unchanged', 'full', 'closed']);
  let encodes = 0;
  assert.equal(link.send([0.1], 0, false), Link.CLOSED, 'no socket');
  link.connect();
  const socket = page.lastSocket();
  assert.equal(link.send([0.1], 0, false), Link.CLOSED, 'connecting');
  socket.serverOpen();
  // Counted where the frame is built: the page's toFixed, once per axis.
  const numbers = vm.runInContext('Number.prototype', page.context);
  const toFixed = numbers.toFixed;
  numbers.toFixed = function (digits) {
    encodes += 1;
    return toFixed.call(this, digits);
  };
  try {
    const cases = [
      { axes: [0.1], force: false, buffered: 0, want: Link.SENT },
      { axes: [0.1], force: false, buffered: 0, want: Link.UNCHANGED },
      { axes: [0.1], force: false, buffered: 5000, want: Link.UNCHANGED, why: 'unchanged is told before full' },
      { axes: [0.1], force: true, buffered: 5000, want: Link.FULL },
      { axes: [0.2], force: false, buffered: 5000, want: Link.FULL },
      { axes: [0.2], force: false, buffered: 0, want: Link.SENT },
      { axes: [0.2], force: true, buffered: 0, want: Link.SENT },
    ];
    for (const c of cases) {
      socket.bufferedAmount = c.buffered;
      encodes = 0;
      assert.equal(link.send(c.axes, 0, c.force), c.want, c.why || JSON.stringify(c));
      assert.equal(encodes, 8, 'one frame built: eight axes formatted once');
    }
  } finally {
    numbers.toFixed = toFixed;
  }
  assert.equal(socket.sent.length, 3);
});

test('send: duplicate suppression unless forced', () => {
  const { link, page } = openLink();
  const socket = page.lastSocket();
  assert.equal(link.send([0, 1], 1056, false), 'sent');
  assert.equal(link.send([0, 1], 1056, false), 'unchanged', 'unchanged snapshot is not repeated');
  assert.equal(link.send([0, 1], 1056, true), 'sent', 'forced keep-alive goes out');
  assert.equal(link.send([0, 0.5], 1056, false), 'sent', 'a change goes out');
  assert.equal(socket.sent.length, 3);
  assert.equal(link.lastSent, socket.sent[2]);
  assert.equal(link.hasSent, true);
  for (const text of socket.sent) {
    parseFrame(text);
  }
});

test('send: the first snapshot on a new connection goes out even if unchanged', () => {
  const { link, page } = openLink();
  assert.equal(link.send([0, 1], 1056, false), 'sent');
  page.lastSocket().serverClose();
  page.clock.advance(500);
  assert.equal(link.send([0, 1], 1056, false), 'closed', 'connecting');
  page.lastSocket().serverOpen();
  assert.equal(link.hasSent, false);
  assert.equal(link.send([0, 1], 1056, false), 'sent');
  assert.equal(page.lastSocket().sent.length, 1);
  assert.equal(link.send([0, 1], 1056, false), 'unchanged');
});

test('send drops frames past 1024 buffered bytes; sendNeutral does not', () => {
  const { link, page } = openLink();
  const socket = page.lastSocket();
  assert.equal(link.send([0.1], 0, false), 'sent');
  const before = link.lastSent;

  socket.bufferedAmount = 1024;
  assert.equal(link.send([0.2], 0, false), 'sent', 'exactly 1024 bytes waiting still sends');
  const atLimit = link.lastSent;

  socket.bufferedAmount = 1025;
  assert.equal(link.send([0.3], 0, false), 'full');
  assert.equal(link.send([0.3], 0, true), 'full', 'forcing does not bypass congestion');
  assert.equal(link.lastSent, atLimit, 'lastSent keeps the last frame that really went out');
  assert.notEqual(atLimit, before);
  assert.equal(socket.sent.length, 2);

  link.sendNeutral();
  assert.equal(socket.sent.length, 3);
  assert.equal(socket.sent[2], link.encode([0, 0, 0, 0, 0, 0, 0, 0], 0));
  assert.equal(link.lastSent, socket.sent[2]);
  assert.equal(link.hasSent, true);

  // Once drained, the next tick sends fresh values.
  socket.bufferedAmount = 0;
  assert.equal(link.send([0.3], 0, false), 'sent');
  assert.deepEqual(parseFrame(socket.sent[3]).axes.slice(0, 1), [0.3]);
});

test('sendNeutral skips the duplicate test and the real state follows it', () => {
  const { link, page } = openLink();
  const socket = page.lastSocket();
  link.sendNeutral();
  link.sendNeutral();
  assert.equal(socket.sent.length, 2, 'the neutral frame is never suppressed');
  assert.equal(link.send([0, 0.3], 1056, false), 'sent');
  assert.deepEqual(parseFrame(socket.sent[2]), { axes: [0, 0.3, 0, 0, 0, 0, 0, 0], buttons: 1056 });
});

test('a stale socket closing does not disturb the current one', () => {
  const { link, page, statuses } = loadLink();
  link.connect();
  const first = page.lastSocket();
  // The first socket is closing when a new attempt starts (its close event
  // has not arrived yet).
  first.readyState = 2;
  link.connect();
  const second = page.lastSocket();
  assert.notEqual(first, second);
  second.serverOpen();
  first.serverClose();
  assert.equal(link.socket, second);
  assert.equal(link.isOpen(), true);
  assert.equal(statuses[statuses.length - 1], 'open');
  assert.equal(page.clock.pending().length, 0);
});

test('a socket that stops draining is given up after a second and the link reconnects', async (t) => {
  // `drain`: when the buffer empties again (ms after the first dropped
  // frame), or null; `dropped`: whether the link gives the socket up.
  const cases = [
    { name: 'never drains', drain: null, dropped: true },
    { name: 'drains after 900 ms', drain: 900, dropped: false },
    { name: 'drains just after the second, but the link has given up', drain: 1001, dropped: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { link, page, statuses } = openLink();
      const socket = page.lastSocket();
      assert.equal(link.send([0.1], 0, false), 'sent');
      socket.bufferedAmount = 4096;
      // The loop keeps trying every tick; each try is dropped.
      for (let at = 0; at <= 1200; at += 50) {
        if (c.drain !== null && at >= c.drain) {
          socket.bufferedAmount = 0;
        }
        link.send([at / 10000], 0, false);
        page.clock.advance(50);
      }
      if (!c.dropped) {
        assert.equal(link.socket, socket);
        assert.deepEqual(statuses, ['connecting', 'open']);
        assert.equal(socket.closeCalls, 0);
        assert.deepEqual(page.clock.pending(), [], 'no timer left behind');
        return;
      }
      assert.deepEqual(statuses.slice(2), ['closed'], '"SEM SINAL" while the retry waits');
      page.clock.advance(500);
      assert.equal(socket.closeCalls, 1, 'the stalled socket is closed');
      assert.notEqual(link.socket, socket, 'and forgotten without waiting for its close');
      assert.deepEqual(statuses.slice(0, 4), ['connecting', 'open', 'closed', 'connecting'], 'the usual retry path');
      assert.equal(page.sockets.length, 2, 'a new attempt 500 ms later');
      // The old socket's close, whenever it comes, changes nothing.
      page.lastSocket().serverOpen();
      socket.serverClose();
      assert.equal(link.isOpen(), true);
      assert.equal(statuses[statuses.length - 1], 'open');
      assert.equal(link.send([0.1], 0, false), 'sent', 'the same snapshot goes out on the new connection');
    });
  }
});

test('a full buffer at the very moment the check runs is what counts', () => {
  const { link, page, statuses } = openLink();
  const socket = page.lastSocket();
  socket.bufferedAmount = 2000;
  assert.equal(link.send([0.2], 0, false), 'full');
  // Drained and sending again, then full again much later: a fresh second.
  page.clock.advance(400);
  socket.bufferedAmount = 0;
  assert.equal(link.send([0.3], 0, false), 'sent');
  page.clock.advance(400);
  socket.bufferedAmount = 2000;
  assert.equal(link.send([0.4], 0, false), 'full');
  page.clock.advance(900);
  assert.equal(link.socket, socket, '900 ms into the second stall');
  page.clock.advance(100);
  assert.notEqual(link.socket, socket);
  assert.deepEqual(statuses.slice(-1), ['closed']);
});
