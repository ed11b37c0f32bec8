'use strict';
// The assembled page (every script index.html loads) on a fake DOM built from the real
// index.html ids: building from the index map, the link indicator, and the
// send path driven by a hand-moved clock, so sending from the input handler,
// the 120-per-second ceiling and the 100 ms keep-alive are checked on exact
// times.

const test = require('node:test');
const assert = require('node:assert/strict');
const { byId, stickGate, createPage, parseFrame, pageScripts } = require('./sandbox');

const SCRIPTS = pageScripts();
const MIN_INTERVAL_MS = 1000 / 120;

function loadPage() {
  const page = createPage({ skeleton: true }).load(...SCRIPTS);
  page.fireLoaded();
  return page;
}

function openPage() {
  const page = loadPage();
  page.lastSocket().serverOpen();
  return page;
}

// A page whose link opens at `at`; the state goes out as it opens.
function openAt(at) {
  const page = loadPage();
  page.at(at);
  page.lastSocket().serverOpen();
  assert.equal(page.lastSocket().sent.length, 1, 'the state goes out as the link opens');
  return page;
}

function frames(socket) {
  return socket.sent.map(parseFrame);
}

test('controls are built only once the document has loaded, into their slots', () => {
  const page = createPage({ skeleton: true }).load(...SCRIPTS);
  assert.equal(byId(page, 'stick-left').children.length, 0);
  assert.equal(page.sockets.length, 0, 'the link waits for the document too');
  page.fireLoaded();

  const text = (id) => byId(page, id).textContent;
  const cls = (id) => byId(page, id).children.map((c) => c.className);
  assert.deepEqual(cls('stick-left'), ['stick']);
  assert.deepEqual(cls('stick-right'), ['stick']);
  assert.equal(byId(page, 'stick-left').byClass('stick-label')[0].textContent, 'THR / YAW');
  assert.equal(byId(page, 'stick-right').byClass('stick-label')[0].textContent, 'PITCH / ROLL');
  assert.deepEqual(cls('corner-left'), ['momentary momentary-corner momentary-corner-left']);
  assert.deepEqual(cls('corner-right'), ['momentary momentary-corner momentary-corner-right']);
  assert.equal(text('corner-left'), 'L1');
  assert.equal(text('corner-right'), 'R1');
  assert.deepEqual(cls('face-row'), ['momentary momentary-face momentary-face-a', 'momentary momentary-face momentary-face-b']);
  assert.equal(text('face-row'), 'AB');
  assert.deepEqual(cls('reset-slot'), ['momentary momentary-reset']);
  assert.equal(text('reset-slot'), 'REINICIAR');
  // This fake browser has no fullscreen interface: the menu carries the note
  // beside the pilot's settings.
  assert.deepEqual(cls('menu-slot'), ['foot-btn foot-btn-menu', 'dropdown-panel menu-panel']);
  assert.deepEqual(byId(page, 'menu-slot').children[1].children.map((c) => c.className), ['menu-column', 'menu-column menu-note']);
  assert.equal(byId(page, 'menu-slot').children[0].textContent, 'MENU');
  assert.deepEqual(cls('mode-slot'), ['dropdown']);
  assert.equal(byId(page, 'mode-slot').byClass('dropdown-title')[0].textContent, 'MODO DE VOO');
  assert.deepEqual(byId(page, 'mode-slot').byClass('dropdown-item').map((i) => i.textContent),
    ['ACROFPV', 'ANGLEEST\u00c1VEL', 'HORIZONMISTO', 'TURTLERESGATE']);
  assert.equal(byId(page, 'mode-slot').byClass('foot-btn')[0].textContent, 'ACRO \u25b4');
  assert.deepEqual(cls('hud-slot'), ['dropdown']);
  assert.equal(byId(page, 'hud-slot').byClass('dropdown-title')[0].textContent, 'HUD NA TELA');
  assert.deepEqual(byId(page, 'hud-slot').byClass('dropdown-item').map((i) => i.textContent),
    ['RACINGPISTA', 'NORMALPADR\u00c3O', 'NENHUMLIMPO']);
  assert.equal(byId(page, 'hud-slot').byClass('foot-btn')[0].textContent, 'HUD \u00b7 NORMAL \u25b4');
  assert.deepEqual(cls('gps-slot'), ['foot-btn']);
  assert.equal(text('gps-slot'), 'GPS \u25cb OFF');
  const fullscreen = byId(page, 'fullscreen-slot').children[0];
  assert.equal(fullscreen.className, 'foot-btn foot-btn-icon');
  assert.equal(fullscreen.title, 'Tela cheia');
  assert.deepEqual(fullscreen.children.map((c) => [c.className, c.textContent]), [['fullscreen-icon', '']],
    'the icon is drawn by the style sheet, not a glyph');
});

test('the page never lets long-press, pinch or double-tap through', () => {
  const page = createPage({ skeleton: true }).load(...SCRIPTS);
  for (const type of ['contextmenu', 'gesturestart', 'dblclick']) {
    assert.equal(page.document.dispatch(type, {}).defaultPrevented, true, type);
  }
});

test('link indicator follows the link status', () => {
  const page = loadPage();
  const dot = byId(page, 'link-dot');
  const label = byId(page, 'link-text');
  const seen = () => [dot.getAttribute('data-status'), label.textContent];
  assert.equal(page.sockets.length, 1);
  assert.equal(page.sockets[0].url, 'ws://192.168.0.10:8765/ws/controller');
  assert.deepEqual(seen(), ['connecting', 'CONECTANDO']);
  page.lastSocket().serverOpen();
  assert.deepEqual(seen(), ['open', 'CONECTADO']);
  page.lastSocket().serverClose();
  assert.deepEqual(seen(), ['closed', 'SEM SINAL']);
  page.clock.advance(500);
  assert.deepEqual(seen(), ['connecting', 'CONECTANDO']);
  assert.equal(page.sockets.length, 2);
});

test('first frame before any touch: throttle down, default selectors', () => {
  const page = loadPage();
  page.at(1000);
  assert.equal(page.lastSocket().sent.length, 0, 'nothing is queued while connecting');
  page.lastSocket().serverOpen();
  page.at(1017);
  assert.deepEqual(frames(page.lastSocket()), [{ axes: [0, 1, 0, 0, 0, 0, 0, 0], buttons: 1056 }]);
});

test('unchanged state: a keep-alive every 100 ms from one timer, no animation frames', () => {
  const page = openPage();
  const socket = page.lastSocket();
  page.at(5000);
  const start = socket.sent.length;
  for (let now = 5000; now <= 7000; now += 1) {
    page.at(now);
    assert.equal(page.pendingFrames(), 0, 'an idle page asks for no animation frame');
    assert.ok(page.clock.pending().length <= 1, 'one timer at most');
  }
  const sendTimes = socket.sentAt.slice(start - 1);
  const gaps = sendTimes.slice(1).map((time, i) => time - sendTimes[i]);
  assert.ok(gaps.length >= 19, `${gaps.length} keep-alives in 2 s`);
  for (const gap of gaps) {
    assert.ok(gap >= 100 - 1e-9, `gap ${gap}`);
    assert.ok(gap <= 101, `gap ${gap}`);
  }
  assert.equal(new Set(socket.sent).size, 1, 'keep-alives repeat the same snapshot');
});

// Input events come at display or touch-scan rates, their timestamps
// rounded to a tenth of a millisecond; the table below feeds such times.
function coarse(ms) {
  return Math.floor(ms * 10) / 10;
}

// Times of the sends since `mark`.
function sendTimesSince(socket, mark) {
  return socket.sentAt.slice(mark);
}

function assertCeiling(sendTimes) {
  for (let k = 0; k < sendTimes.length; k++) {
    const inWindow = sendTimes.filter((at) => at >= sendTimes[k] && at < sendTimes[k] + 1000).length;
    assert.ok(inWindow <= 120, `${inWindow} frames within one second`);
  }
  // Ticks sit on distinct lines of a 1/120 s grid: any k + 1 frames in a row
  // span more than k - 1 grid steps, however fast the input.
  for (let i = 0; i < sendTimes.length; i++) {
    for (let k = 2; k <= 120 && i + k < sendTimes.length; k++) {
      assert.ok(sendTimes[i + k] - sendTimes[i] > (k - 1) * MIN_INTERVAL_MS - 1e-9,
        `${k + 1} frames within ${sendTimes[i + k] - sendTimes[i]} ms`);
    }
  }
}

test('a change goes out from the input handler when the grid allows, else on the next grid line', async (t) => {
  // `every`: input at or below the ceiling, so every move goes out at once.
  const inputs = [
    { hz: 60, every: true },
    { hz: 90, every: true },
    { hz: 120, every: true },
    { hz: 1000 / 8.1, every: false },
    { hz: 144, every: false },
    { hz: 240, every: false, least: 118 },
    { hz: 250, every: false },
    { hz: 1000, every: false },
  ];
  for (const d of inputs) {
    await t.test(d.hz.toFixed(1) + ' Hz input', () => {
      const page = openPage();
      const socket = page.lastSocket();
      const gate = stickGate(page, 'stick-right');
      page.at(9990);
      gate.dispatch('pointerdown', { pointerId: 1, clientX: 120, clientY: 100 });
      const mark = socket.sent.length;
      const period = 1000 / d.hz;
      const count = Math.round(2 * d.hz);
      let atOnce = 0;
      for (let i = 0; i < count; i++) {
        page.at(coarse(10000 + i * period));
        const before = socket.sent.length;
        gate.dispatch('pointermove', { pointerId: 1, clientX: 101 + (i % 50), clientY: 100 });
        if (socket.sent.length > before) {
          atOnce += 1;
          assert.equal(parseFrame(socket.sent[socket.sent.length - 1]).axes[2], Number((0.01 + (i % 50) / 100).toFixed(4)),
            'the move just made');
        }
        assert.equal(page.pendingFrames(), 0, 'no animation frame is waited for');
      }
      // A move the grid held back goes out on the next grid line by itself.
      page.at(page.clock.now + MIN_INTERVAL_MS + 1);
      const last = parseFrame(socket.sent[socket.sent.length - 1]);
      assert.equal(last.axes[2], Number((0.01 + ((count - 1) % 50) / 100).toFixed(4)), 'the last move went out');
      const sendTimes = sendTimesSince(socket, mark);
      assertCeiling(sendTimes);
      if (d.every) {
        assert.equal(atOnce, count, 'every move went out from its handler');
      } else {
        const inMoves = sendTimes.filter((at) => at < 12000);
        assert.ok(inMoves.length >= (d.least || 119) * 2, `${inMoves.length} frames in 2 s: the ceiling is reached`);
      }
    });
  }
});

test('any successful send restarts the keep-alive count', () => {
  const page = openAt(1000);
  const socket = page.lastSocket();
  const gate = stickGate(page, 'stick-right');
  // A change at 1050 goes out at once; the keep-alive then counts from 1050.
  page.at(1050);
  gate.dispatch('pointerdown', { pointerId: 1, clientX: 150, clientY: 100 });
  assert.equal(socket.sent.length, 2);
  page.at(1120);
  assert.equal(socket.sent.length, 2, '70 ms after the last send: quiet');
  page.at(1149);
  assert.equal(socket.sent.length, 2);
  page.at(1150);
  assert.equal(socket.sent.length, 3, '100 ms after the last send: keep-alive');
  assert.equal(socket.sent[2], socket.sent[1]);
});

test('changes well under 1/120 s apart wait for the next grid line', () => {
  // The tick at 2000 sets the grid; the next line is 2008.33, and a change
  // may come up to 1 ms before it.
  const page = openAt(2000);
  const socket = page.lastSocket();
  const gate = stickGate(page, 'stick-right');
  gate.dispatch('pointerdown', { pointerId: 1, clientX: 150, clientY: 100 });
  assert.equal(socket.sent.length, 2, 'the first change goes out at once');
  page.at(2004);
  gate.dispatch('pointermove', { pointerId: 1, clientX: 160, clientY: 100 });
  assert.deepEqual(page.clock.pending(), [4], 'a timer for the grid line (2007.33, in whole milliseconds)');
  page.at(2007.2);
  assert.equal(socket.sent.length, 2, '7.2 ms later: held back');
  gate.dispatch('pointermove', { pointerId: 1, clientX: 170, clientY: 100 });
  assert.equal(socket.sent.length, 2, 'still held back');
  page.at(2007.4);
  gate.dispatch('pointermove', { pointerId: 1, clientX: 180, clientY: 100 });
  assert.equal(socket.sent.length, 3, '7.4 ms later: on the next grid line, from the handler');
  assert.equal(parseFrame(socket.sent[2]).axes[2], 0.8);
  page.at(2014);
  gate.dispatch('pointermove', { pointerId: 1, clientX: 190, clientY: 100 });
  assert.equal(socket.sent.length, 3, 'one grid line, one tick');
  page.at(2017);
  assert.equal(socket.sent.length, 4, 'the next line carries the held-back move');
  assert.equal(parseFrame(socket.sent[3]).axes[2], 0.9);
  // The same position again inside the keep-alive window: nothing to send.
  page.at(2040);
  gate.dispatch('pointermove', { pointerId: 1, clientX: 190, clientY: 100 });
  page.at(2115);
  assert.equal(socket.sent.length, 4, 'an identical state is not repeated');
  page.at(2117);
  assert.equal(socket.sent.length, 5, 'the keep-alive, 100 ms after the last send');
  assert.equal(socket.sent[4], socket.sent[3]);
});

test('a send that takes longer than a grid step: the next frame waits for the grid line after it left', async (t) => {
  // The clock moves inside send (a busy phone): the grid must count from
  // when each frame left, or the next one follows it closer than a step.
  for (const takes of [3, 9, 10, 17, 25]) {
    await t.test(`every third send takes ${takes} ms`, () => {
      const page = openAt(1000);
      const socket = page.lastSocket();
      const gate = stickGate(page, 'stick-right');
      const mark = socket.sent.length;
      socket.sendTakes = (i) => (i % 3 === 0 ? takes : 0);
      gate.dispatch('pointerdown', { pointerId: 1, clientX: 120, clientY: 100 });
      for (let i = 1; page.clock.now < 1600; i++) {
        page.at(Math.max(page.clock.now, 1000 + i));
        gate.dispatch('pointermove', { pointerId: 1, clientX: 101 + (i % 50), clientY: 100 });
      }
      const starts = socket.sentAt.slice(mark);
      const lefts = socket.leftAt.slice(mark);
      assert.ok(starts.length > 25, `${starts.length} frames`);
      for (let i = 1; i < starts.length; i++) {
        const lineAfter = Math.ceil(lefts[i - 1] / MIN_INTERVAL_MS - 1e-9) * MIN_INTERVAL_MS;
        assert.ok(starts[i] >= lineAfter - 1 - 1e-9,
          `frame ${i} began at ${starts[i]}, ${(starts[i] - lefts[i - 1]).toFixed(2)} ms after the one before left at ${lefts[i - 1]}`);
      }
    });
  }
});

test('a tick builds its frame once, whatever becomes of it', async (t) => {
  const cases = [
    { name: 'sent', buffered: 0, tap: false, frames: 1 },
    { name: 'sent with a tap', buffered: 0, tap: true, frames: 1 },
    { name: 'held back by a full socket', buffered: 5000, tap: true, frames: 0 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const page = openAt(1000);
      const socket = page.lastSocket();
      const gate = stickGate(page, 'stick-right');
      page.at(1020);
      // Counted where a frame is built: the page's toFixed, once per axis.
      const numbers = require('node:vm').runInContext('Number.prototype', page.context);
      const toFixed = numbers.toFixed;
      let calls = 0;
      numbers.toFixed = function (digits) {
        calls += 1;
        return toFixed.call(this, digits);
      };
      try {
        socket.bufferedAmount = c.buffered;
        const before = socket.sent.length;
        if (c.tap) {
          const a = byId(page, 'face-row').children[0];
          a.dispatch('pointerdown', { pointerId: 7 });
          assert.equal(calls, 8, 'the press: one frame built');
          a.dispatch('pointerup', { pointerId: 7 });
          calls = 0;
          page.at(1030);
        }
        gate.dispatch('pointerdown', { pointerId: 1, clientX: 150, clientY: 100 });
        assert.equal(socket.sent.length - before, c.frames + (c.tap && !c.buffered ? 1 : 0));
        assert.equal(calls, 8, 'one frame built for the tick');
      } finally {
        numbers.toFixed = toFixed;
      }
    });
  }
});

test('a congested socket drops frames and the next tick retries with fresh values', () => {
  const page = openAt(1000);
  const socket = page.lastSocket();
  const gate = stickGate(page, 'stick-right');
  socket.bufferedAmount = 5000;
  gate.dispatch('pointerdown', { pointerId: 1, clientX: 200, clientY: 100 });
  page.at(1017);
  page.at(1034);
  page.at(1200);
  assert.equal(socket.sent.length, 1);
  socket.bufferedAmount = 0;
  gate.dispatch('pointermove', { pointerId: 1, clientX: 100, clientY: 0 });
  page.at(1217);
  assert.equal(socket.sent.length, 2);
  assert.deepEqual(parseFrame(socket.sent[1]).axes.slice(2, 4), [0, -1]);
});

test('hiding sends one neutral frame; coming back resumes the real state', () => {
  const page = openPage();
  const socket = page.lastSocket();
  const left = stickGate(page, 'stick-left');
  const l1 = byId(page, 'corner-left').children[0];
  // Throttle from 1 up to -0.6 (160 px of travel on a 200 px gate),
  // released (latched), and L1 held.
  left.dispatch('pointerdown', { pointerId: 1, clientX: 140, clientY: 190 });
  left.dispatch('pointermove', { pointerId: 1, clientX: 140, clientY: 30 });
  left.dispatch('pointerup', { pointerId: 1, clientX: 140, clientY: 30 });
  l1.dispatch('pointerdown', { pointerId: 2 });
  page.at(3000);
  const beforeHide = parseFrame(socket.sent[socket.sent.length - 1]);
  assert.equal(beforeHide.buttons, 1057);
  assert.ok(Math.abs(beforeHide.axes[1] + 0.6) < 1e-4);

  page.setVisibility('hidden');
  const count = socket.sent.length;
  assert.deepEqual(parseFrame(socket.sent[count - 1]), { axes: [0, 0, 0, 0, 0, 0, 0, 0], buttons: 0 });
  page.setVisibility('hidden');
  assert.equal(socket.sent.length, count + 1, 'one neutral frame per hide');

  page.at(3400);
  assert.equal(socket.sent.length, count + 1, 'a hidden page sends nothing, not even keep-alives');
  assert.deepEqual(page.clock.pending(), [], 'and keeps no timer');
  page.setVisibility('visible');
  assert.equal(socket.sent.length, count + 2, 'coming back sends the current state at once');
  const back = parseFrame(socket.sent[socket.sent.length - 1]);
  assert.equal(back.buttons, 1056, 'L1 was let go when the page hid');
  assert.ok(!l1.classList.contains('is-active'));
  assert.ok(Math.abs(back.axes[1] + 0.6) < 1e-4, 'the latched throttle is where it was');
  // The finger that held L1 lifts later: nothing more happens.
  l1.dispatch('pointerup', { pointerId: 2 });
  page.at(3520);
  assert.equal(parseFrame(socket.sent[socket.sent.length - 1]).buttons, 1056);
});

test('hiding while the link is down sends nothing', () => {
  const page = loadPage();
  page.setVisibility('hidden');
  assert.equal(page.lastSocket().sent.length, 0);
});

test('a reconnection sends the current state at once', () => {
  const page = openAt(1000);
  const first = page.lastSocket().sent[0];
  page.lastSocket().serverClose();
  page.at(1017);
  page.clock.advance(500);
  page.lastSocket().serverOpen();
  assert.deepEqual(page.lastSocket().sent, [first], 'same snapshot, sent again as the new connection opens');
  page.at(1034);
  assert.deepEqual(page.lastSocket().sent, [first], 'and not repeated by the next tick');
});

test('grabbing a stick closes the open panel', () => {
  const page = loadPage();
  const trigger = byId(page, 'mode-slot').byClass('foot-btn')[0];
  const panel = byId(page, 'mode-slot').byClass('dropdown-panel')[0];
  trigger.dispatch('click', {});
  assert.ok(panel.classList.contains('is-open'));
  stickGate(page, 'stick-left').dispatch('pointerdown', { pointerId: 1, clientX: 100, clientY: 100 });
  assert.ok(!panel.classList.contains('is-open'));
  const menu = byId(page, 'menu-slot').children[0];
  menu.dispatch('click', {});
  assert.ok(menu.classList.contains('is-open'));
  stickGate(page, 'stick-right').dispatch('pointerdown', { pointerId: 2, clientX: 100, clientY: 100 });
  assert.ok(!menu.classList.contains('is-open'));
});

// A tap by one finger: down and up at the same point.
function tap(element, pointerId) {
  element.dispatch('pointerdown', { pointerId, pointerType: 'touch', button: 0, clientX: 10, clientY: 10 });
  element.dispatch('pointerup', { pointerId, pointerType: 'touch', button: 0, clientX: 10, clientY: 10 });
  // The click the browser synthesises after a tap must not act again.
  element.dispatch('click', { detail: 1 });
}

test('fullscreen button: asks, ignores a refusal, follows the change events', async () => {
  const page = createPage({ skeleton: true }).load(...SCRIPTS);
  const root = page.document.documentElement;
  let requests = 0;
  let exits = 0;
  root.requestFullscreen = () => {
    requests += 1;
    return Promise.reject(new Error('refused'));
  };
  page.document.exitFullscreen = () => {
    exits += 1;
    return Promise.resolve();
  };
  page.fireLoaded();
  const slotElement = byId(page, 'fullscreen-slot');
  const button = slotElement.children[0];
  assert.equal(slotElement.hidden, false);
  tap(button, 1);
  assert.equal(requests, 1, 'one tap, one request');
  // Let the rejected promise settle: it must be handled by the page.
  await new Promise((resolve) => setImmediate(resolve));
  assert.ok(!button.classList.contains('is-on'));

  page.document.fullscreenElement = root;
  page.document.dispatch('fullscreenchange', {});
  assert.ok(button.classList.contains('is-on'));
  tap(button, 2);
  assert.equal(exits, 1);
  page.document.fullscreenElement = null;
  page.document.dispatch('fullscreenchange', {});
  assert.ok(!button.classList.contains('is-on'));
  // The keyboard's click (no pointer behind it) works too.
  button.dispatch('click', { detail: 0 });
  assert.equal(requests, 2);
  assert.equal(button.textContent, '', 'no glyph at any time');

  // A request that throws outright is ignored as well.
  root.requestFullscreen = () => {
    requests += 1;
    throw new Error('TypeError');
  };
  tap(button, 3);
  assert.equal(requests, 3);
  assert.equal(page.lastSocket().sent.length, 0, 'the button writes no bit');
});

test('fullscreen button is hidden where the browser has no fullscreen interface', async (t) => {
  const cases = [
    { name: 'no interface at all (iPhone Safari)', setup: () => {}, hidden: true },
    { name: 'standard interface', setup: (root) => { root.requestFullscreen = () => Promise.resolve(); }, hidden: false },
    { name: 'prefixed interface', setup: (root) => { root.webkitRequestFullscreen = () => {}; }, hidden: false },
    {
      name: 'interface present but disabled',
      setup: (root, doc) => { root.requestFullscreen = () => Promise.resolve(); doc.fullscreenEnabled = false; },
      hidden: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const page = createPage({ skeleton: true }).load(...SCRIPTS);
      c.setup(page.document.documentElement, page.document);
      page.fireLoaded();
      assert.equal(byId(page, 'fullscreen-slot').hidden, c.hidden);
      // Without the button, the menu tells how to get full screen instead.
      const notes = byId(page, 'menu-slot').byClass('menu-note');
      assert.equal(notes.length, c.hidden ? 1 : 0, 'a home-screen note exactly where the button is hidden');
      if (c.hidden) {
        const note = notes[0];
        // The note is shown by the menu panel it sits in.
        const panel = note.parentNode;
        assert.ok(panel.classList.contains('menu-panel'));
        assert.equal(note.byClass('dropdown-title')[0].textContent, 'TELA CHEIA');
        assert.match(note.byClass('note-text')[0].textContent, /Compartilhar.*\u201cAdicionar \u00e0 Tela de In\u00edcio\u201d/);
        assert.ok(!panel.classList.contains('is-open'));
        const menu = byId(page, 'menu-slot').children[0];
        menu.dispatch('click', {});
        assert.ok(panel.classList.contains('is-open'), 'MENU opens it');
        byId(page, 'mode-slot').byClass('foot-btn')[0].dispatch('click', {});
        assert.ok(!panel.classList.contains('is-open'), 'another panel closes it');
      }
    });
  }
});

// A small seeded generator, so the jittered timelines are the same on every run.
function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s / 4294967296;
  };
}

test('the grid holds under input jitter: 117 to 120 a second, never more', async (t) => {
  // `every`: input below the ceiling goes out move by move.
  const displays = [
    { hz: 60, every: true },
    { hz: 90, every: true },
    { hz: 120, every: false },
    { hz: 144, every: false },
    { hz: 240, every: false },
  ];
  const SECONDS = 10;
  for (const d of displays) {
    for (const seed of [1, 2, 3]) {
      await t.test(`${d.hz} Hz input, \u00b10.5 ms jitter, seed ${seed}`, () => {
        const page = openPage();
        const socket = page.lastSocket();
        const gate = stickGate(page, 'stick-right');
        page.at(19990);
        gate.dispatch('pointerdown', { pointerId: 1, clientX: 120, clientY: 100 });
        const mark = socket.sent.length;
        const random = seeded(seed * 7919);
        const count = d.hz * SECONDS;
        let atOnce = 0;
        for (let i = 0; i < count; i++) {
          page.at(coarse(20000 + i * (1000 / d.hz) + (random() - 0.5)));
          const before = socket.sent.length;
          gate.dispatch('pointermove', { pointerId: 1, clientX: 101 + (i % 50), clientY: 100 });
          atOnce += socket.sent.length - before;
        }
        const sendTimes = sendTimesSince(socket, mark);
        if (d.every) {
          assert.equal(atOnce, count, 'every move went out from its handler');
        }
        const end = sendTimes[sendTimes.length - 1];
        let least = Infinity;
        let most = 0;
        for (let k = 0; k < sendTimes.length; k++) {
          const inWindow = sendTimes.filter((at) => at >= sendTimes[k] && at < sendTimes[k] + 1000).length;
          most = Math.max(most, inWindow);
          if (sendTimes[k] + 1000 <= end) {
            least = Math.min(least, inWindow);
          }
        }
        assert.ok(most <= 120, `${most} frames within one second`);
        if (!d.every) {
          assert.ok(least >= 117, `only ${least} frames within one second`);
          const rate = sendTimes.length / SECONDS;
          assert.ok(rate >= 117 && rate <= 120, `${rate} frames a second`);
        }
      });
    }
  }
});

test('a tap between two ticks still goes out: one frame with the bit, then one without', async (t) => {
  const A = 1 << 2;
  const L1 = 1 << 0;
  const cases = [
    {
      name: 'A tapped in 0 ms',
      act: (p) => { p.tap('face-a', 5); },
      masks: [1056 | A, 1056],
    },
    {
      name: 'L1 tapped while A is held',
      before: (p) => { p.down('face-a', 4); },
      act: (p) => { p.tap('corner-left', 5); },
      masks: [1056 | A | L1, 1056 | A],
    },
    {
      name: 'A tapped twice between the same two ticks',
      act: (p) => { p.tap('face-a', 5); p.tap('face-a', 6); },
      masks: [1056 | A, 1056],
    },
    {
      name: 'a tap cancelled by the system counts too',
      act: (p) => { p.el('face-a').dispatch('pointerdown', { pointerId: 5 }); p.el('face-a').dispatch('pointercancel', { pointerId: 5 }); },
      masks: [1056 | A, 1056],
    },
    {
      name: 'a tap during back-pressure waits for the socket to drain',
      act: (p) => { p.socket.bufferedAmount = 4096; p.tap('face-a', 5); },
      between: (p) => { p.socket.bufferedAmount = 0; },
      masks: [1056 | A, 1056],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const page = openAt(1000);
      const socket = page.lastSocket();
      const p = {
        socket,
        el: (which) => (which === 'face-a' ? byId(page, 'face-row').children[0] : byId(page, which).children[0]),
        down: (which, id) => p.el(which).dispatch('pointerdown', { pointerId: id }),
        tap: (which, id) => {
          p.el(which).dispatch('pointerdown', { pointerId: id });
          p.el(which).dispatch('pointerup', { pointerId: id });
        },
      };
      if (c.before) {
        page.at(1004);
        c.before(p);
      }
      // Between two grid lines: the last tick was a moment ago.
      page.at(1010);
      page.lastSocket().bufferedAmount = 0;
      const mark = socket.sent.length;
      c.act(p);
      let now = 1017;
      if (c.between) {
        page.at(now);
        assert.equal(socket.sent.length, mark, 'nothing while the socket is full');
        c.between(p);
        now += 8.4;
      }
      page.at(now);
      page.at(now + 8.4);
      page.at(now + 16.8);
      assert.deepEqual(frames(socket).slice(mark).map((f) => f.buttons), c.masks);
    });
  }
});

test('a tap while the link is down is not kept for later', () => {
  const page = openAt(1000);
  page.lastSocket().serverClose();
  const a = byId(page, 'face-row').children[0];
  a.dispatch('pointerdown', { pointerId: 5 });
  a.dispatch('pointerup', { pointerId: 5 });
  page.at(1017);
  page.clock.advance(500);
  page.lastSocket().serverOpen();
  page.at(1034);
  page.at(1200);
  assert.ok(frames(page.lastSocket()).every((f) => f.buttons === 1056), 'no stale press after reconnecting');
});

test('the hint-only layout lets go of everything held; the link goes on with it', () => {
  const page = openAt(1000);
  const socket = page.lastSocket();
  const css = require('node:fs').readFileSync(require('node:path').join(require('./sandbox').WEB_DIR, 'css', 'app.css'), 'utf8');
  const queries = page.mediaQueries();
  assert.equal(queries.length, 1, 'one layout query watched');
  assert.ok(css.includes('@media ' + queries[0] + ' {'), `the style sheet hides the radio on ${queries[0]}`);

  const left = stickGate(page, 'stick-left');
  const right = stickGate(page, 'stick-right');
  const a = byId(page, 'face-row').children[0];
  // Throttle up to 0.2, yaw held right, the right stick at 0.7 and A held.
  left.dispatch('pointerdown', { pointerId: 1, clientX: 150, clientY: 180 });
  left.dispatch('pointermove', { pointerId: 1, clientX: 150, clientY: 100 });
  right.dispatch('pointerdown', { pointerId: 2, clientX: 170, clientY: 100 });
  a.dispatch('pointerdown', { pointerId: 3 });
  page.at(1017);
  const held = parseFrame(socket.sent[socket.sent.length - 1]);
  assert.deepEqual(held.axes.map((v) => Math.round(v * 10) / 10), [0.5, 0.2, 0.7, 0, 0, 0, 0, 0]);
  assert.equal(held.buttons, 1056 | 4);

  // The phone turns to portrait mid-drag.
  const mark = socket.sent.length;
  page.setMedia(queries[0], true);
  right.dispatch('pointermove', { pointerId: 2, clientX: 200, clientY: 0 });
  left.dispatch('pointermove', { pointerId: 1, clientX: 0, clientY: 0 });
  for (let now = 1034; now < 1400; now += 16.7) {
    page.at(now);
  }
  const after = frames(socket).slice(mark);
  assert.ok(after.length >= 3, 'the link goes on: keep-alives while in portrait');
  for (const f of after) {
    assert.deepEqual(f.axes.map((v) => Math.round(v * 10) / 10), [0, 0.2, 0, 0, 0, 0, 0, 0], 'centred, throttle kept');
    assert.equal(f.buttons, 1056);
  }
  for (const el of [left, right, a]) {
    assert.ok(!el.classList.contains('is-active'));
  }

  // Back to landscape: nothing comes back by itself.
  page.setMedia(queries[0], false);
  right.dispatch('pointerup', { pointerId: 2 });
  page.at(1500);
  assert.deepEqual(parseFrame(socket.sent[socket.sent.length - 1]).buttons, 1056);
});

// A fetch that answers when the test says so.
function pingServer() {
  const calls = [];
  const fetch = (url, init) => new Promise((resolve, reject) => {
    calls.push({
      url,
      init,
      answer: (body = {}) => resolve({ ok: true, json: () => Promise.resolve(body), text: () => Promise.resolve(JSON.stringify(body)) }),
      fail: reject,
    });
  });
  return { calls, fetch };
}

async function settle() {
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setImmediate(resolve));
  }
}

test('round trip after the link text: a no-store status fetch every 2 s while connected, graded', async () => {
  const server = pingServer();
  const page = createPage({ skeleton: true, fetch: server.fetch }).load(...SCRIPTS);
  page.fireLoaded();
  const rtt = byId(page, 'link-rtt');
  const shown = () => [byId(page, 'link-text').textContent, rtt.textContent, rtt.getAttribute('data-grade')];
  assert.equal(server.calls.length, 0, 'no ping before the link is open');

  page.lastSocket().serverOpen();
  assert.equal(server.calls.length, 1);
  assert.equal(server.calls[0].url, 'api/status');
  assert.equal(server.calls[0].init.cache, 'no-store');
  assert.deepEqual(shown(), ['CONECTADO', '', '']);

  const cases = [
    { ms: 23, text: ' \u00b7 23 ms', grade: 'ok' },
    { ms: 80, text: ' \u00b7 80 ms', grade: 'ok' },
    { ms: 81, text: ' \u00b7 81 ms', grade: 'slow' },
    { ms: 150, text: ' \u00b7 150 ms', grade: 'slow' },
    { ms: 151, text: ' \u00b7 151 ms', grade: 'bad' },
  ];
  for (const [i, c] of cases.entries()) {
    page.clock.advance(c.ms);
    server.calls[i].answer();
    await settle();
    assert.deepEqual(shown(), ['CONECTADO', c.text, c.grade], `${c.ms} ms`);
    // The next one 2 s after this answer, not before.
    page.clock.advance(1999);
    assert.equal(server.calls.length, i + 1, `no ping before 2 s (${c.ms} ms)`);
    page.clock.advance(1);
    assert.equal(server.calls.length, i + 2, `a ping at 2 s (${c.ms} ms)`);
  }

  // The link drops with a ping on its way: the figure goes, and that answer
  // and any later tick show nothing.
  const sentBefore = page.lastSocket().sent.length;
  page.lastSocket().serverClose();
  assert.deepEqual(shown(), ['SEM SINAL', '', '']);
  server.calls[cases.length].answer();
  await settle();
  assert.deepEqual(shown(), ['SEM SINAL', '', '']);
  page.clock.advance(400);
  assert.equal(server.calls.length, cases.length + 1, 'no ping while the link is down');
  assert.equal(page.lastSocket().sent.length, sentBefore, 'the meter sends nothing on the socket');
});

test('the share of states lost from the same answer: shown when some were, graded, gone with the link', async () => {
  const server = pingServer();
  const page = createPage({ skeleton: true, fetch: server.fetch }).load(...SCRIPTS);
  page.fireLoaded();
  page.lastSocket().serverOpen();
  const loss = byId(page, 'link-loss');
  const cases = [
    { lostPct: null, text: '', grade: '' },
    { lostPct: 0, text: '', grade: '' },
    { lostPct: 0.04, text: '', grade: '' },
    { lostPct: 0.4, text: ' \u00b7 perda 0,4%', grade: 'ok' },
    { lostPct: 1.0, text: ' \u00b7 perda 1,0%', grade: 'ok' },
    { lostPct: 1.1, text: ' \u00b7 perda 1,1%', grade: 'slow' },
    { lostPct: 5.0, text: ' \u00b7 perda 5,0%', grade: 'slow' },
    { lostPct: 12.3, text: ' \u00b7 perda 12,3%', grade: 'bad' },
    { lostPct: 'x', text: '', grade: '' },
  ];
  for (const [i, c] of cases.entries()) {
    server.calls[i].answer({ rttMs: 3, lostPct: c.lostPct });
    await settle();
    assert.deepEqual([loss.textContent, loss.getAttribute('data-grade')], [c.text, c.grade], String(c.lostPct));
    page.clock.advance(2000);
  }
  server.calls[cases.length].answer({ lostPct: 2 });
  await settle();
  assert.equal(loss.textContent, ' \u00b7 perda 2,0%');
  page.lastSocket().serverClose();
  assert.equal(loss.textContent, '', 'gone with the link');
});

test('a failed ping leaves the figure out and tries again 2 s later', async () => {
  const server = pingServer();
  const page = createPage({ skeleton: true, fetch: server.fetch }).load(...SCRIPTS);
  page.fireLoaded();
  page.lastSocket().serverOpen();
  server.calls[0].fail(new Error('offline'));
  await settle();
  assert.equal(byId(page, 'link-rtt').textContent, '');
  page.clock.advance(2000);
  assert.equal(server.calls.length, 2);
});
