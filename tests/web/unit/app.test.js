'use strict';
// The assembled page (all four scripts) on a fake DOM built from the real
// index.html ids: building from the index map, the link indicator, and the
// send loop driven by hand-made animation frames, so the 120-per-second
// ceiling and the 100 ms keep-alive are checked on exact timestamps.

const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage, parseFrame } = require('./sandbox');

const SCRIPTS = ['js/websocket.js', 'js/controls.js', 'js/sticks.js', 'js/app.js'];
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

function byId(page, id) {
  return page.document.getElementById(id);
}

function gateOf(page, slotId) {
  const gate = byId(page, slotId).byClass('stick-gate')[0];
  gate.box = { left: 0, top: 0, width: 200, height: 200 };
  return gate;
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
  assert.deepEqual(cls('menu-slot'), ['foot-btn foot-btn-menu']);
  assert.equal(text('menu-slot'), 'MENU');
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
  assert.equal(fullscreen.textContent, '\u26f6');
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
  page.frame(1000);
  assert.equal(page.lastSocket().sent.length, 0, 'nothing is queued while connecting');
  page.lastSocket().serverOpen();
  page.frame(1017);
  assert.deepEqual(frames(page.lastSocket()), [{ axes: [0, 1, 0, 0, 0, 0, 0, 0], buttons: 1056 }]);
});

test('unchanged state: a keep-alive on the first tick at or after 100 ms', async (t) => {
  for (const hz of [60, 120, 144]) {
    await t.test(hz + ' Hz display', () => {
      const page = openPage();
      const socket = page.lastSocket();
      const sendTimes = [];
      const period = 1000 / hz;
      for (let i = 0; i < hz * 2; i++) {
        const now = 5000 + i * period;
        const before = socket.sent.length;
        page.frame(now);
        if (socket.sent.length > before) {
          sendTimes.push(now);
        }
        assert.equal(page.pendingFrames(), 1, 'the next frame is always requested');
      }
      const gaps = sendTimes.slice(1).map((time, i) => time - sendTimes[i]);
      assert.ok(gaps.length >= 14, `${gaps.length} keep-alives in 2 s`);
      for (const gap of gaps) {
        assert.ok(gap >= 100 - 1e-9, `gap ${gap}`);
        assert.ok(gap < 100 + Math.max(period, MIN_INTERVAL_MS) * 2, `gap ${gap}`);
      }
      const distinct = new Set(socket.sent);
      assert.equal(distinct.size, 1, 'keep-alives repeat the same snapshot');
    });
  }
});

// Browsers hand animation frames timestamps rounded to a tenth of a
// millisecond; the display table below feeds the loop such timestamps.
function coarse(ms) {
  return Math.floor(ms * 10) / 10;
}

test('changing state goes out on every evaluated tick, at most 120 per second', async (t) => {
  // `every`: the display is at or below the ceiling, so every frame counts.
  const displays = [
    { hz: 60, every: true },
    { hz: 90, every: true },
    { hz: 120, every: true },
    { hz: 1000 / 8.1, every: false },
    { hz: 144, every: false },
    { hz: 240, every: false, least: 118 },
    { hz: 250, every: false },
    { hz: 1000, every: false },
  ];
  for (const d of displays) {
    await t.test(d.hz.toFixed(1) + ' Hz display', () => {
      const page = openPage();
      const socket = page.lastSocket();
      const gate = gateOf(page, 'stick-right');
      gate.dispatch('pointerdown', { pointerId: 1, clientX: 100, clientY: 100 });
      const period = 1000 / d.hz;
      const count = Math.round(2 * d.hz);
      const sendTimes = [];
      for (let i = 0; i < count; i++) {
        // A finger that moves between every pair of frames.
        gate.dispatch('pointermove', { pointerId: 1, clientX: 100 + (i % 50), clientY: 100 });
        const now = coarse(10000 + i * period);
        const before = socket.sent.length;
        page.frame(now);
        if (socket.sent.length > before) {
          sendTimes.push(now);
        }
      }
      for (let k = 0; k < sendTimes.length; k++) {
        const inWindow = sendTimes.filter((at) => at >= sendTimes[k] && at < sendTimes[k] + 1000).length;
        assert.ok(inWindow <= 120, `${inWindow} frames within one second`);
      }
      for (let k = 1; k < sendTimes.length; k++) {
        assert.ok(sendTimes[k] - sendTimes[k - 1] >= 8, `frames ${sendTimes[k] - sendTimes[k - 1]} ms apart`);
      }
      if (d.every) {
        assert.equal(sendTimes.length, count, 'one frame per display frame');
      } else {
        assert.ok(sendTimes.length >= (d.least || 60) * 2, `${sendTimes.length} frames in 2 s: the loop is not starved`);
      }
    });
  }
});

test('any successful send restarts the keep-alive count', () => {
  const page = openPage();
  const socket = page.lastSocket();
  const gate = gateOf(page, 'stick-right');
  page.frame(1000);
  assert.equal(socket.sent.length, 1);
  // A change at 1050 goes out at once; the keep-alive then counts from 1050.
  gate.dispatch('pointerdown', { pointerId: 1, clientX: 150, clientY: 100 });
  page.frame(1050);
  assert.equal(socket.sent.length, 2);
  page.frame(1120);
  assert.equal(socket.sent.length, 2, '70 ms after the last send: quiet');
  page.frame(1141);
  assert.equal(socket.sent.length, 2);
  page.frame(1150);
  assert.equal(socket.sent.length, 3, '100 ms after the last send: keep-alive');
  assert.equal(socket.sent[2], socket.sent[1]);
});

test('ticks well under 1/120 s apart are not evaluated', () => {
  const page = openPage();
  const socket = page.lastSocket();
  const gate = gateOf(page, 'stick-right');
  page.frame(2000);
  gate.dispatch('pointerdown', { pointerId: 1, clientX: 150, clientY: 100 });
  page.frame(2008);
  assert.equal(socket.sent.length, 1, '8 ms later: skipped');
  page.frame(2008.4);
  assert.equal(socket.sent.length, 2, '8.4 ms after the last evaluated tick');
});

test('a congested socket drops frames and the next tick retries with fresh values', () => {
  const page = openPage();
  const socket = page.lastSocket();
  const gate = gateOf(page, 'stick-right');
  page.frame(1000);
  socket.bufferedAmount = 5000;
  gate.dispatch('pointerdown', { pointerId: 1, clientX: 200, clientY: 100 });
  page.frame(1017);
  page.frame(1034);
  page.frame(1200);
  assert.equal(socket.sent.length, 1);
  socket.bufferedAmount = 0;
  gate.dispatch('pointermove', { pointerId: 1, clientX: 100, clientY: 0 });
  page.frame(1217);
  assert.equal(socket.sent.length, 2);
  assert.deepEqual(parseFrame(socket.sent[1]).axes.slice(2, 4), [0, -1]);
});

test('hiding sends one neutral frame; coming back resumes the real state', () => {
  const page = openPage();
  const socket = page.lastSocket();
  const left = gateOf(page, 'stick-left');
  const l1 = byId(page, 'corner-left').children[0];
  // Throttle to (0.4, -0.6), released (latched), and L1 held.
  left.dispatch('pointerdown', { pointerId: 1, clientX: 140, clientY: 40 });
  left.dispatch('pointerup', { pointerId: 1, clientX: 140, clientY: 40 });
  l1.dispatch('pointerdown', { pointerId: 2 });
  page.frame(3000);
  const beforeHide = parseFrame(socket.sent[socket.sent.length - 1]);
  assert.equal(beforeHide.buttons, 1057);
  assert.ok(Math.abs(beforeHide.axes[1] + 0.6) < 1e-4);

  page.setVisibility('hidden');
  const count = socket.sent.length;
  assert.deepEqual(parseFrame(socket.sent[count - 1]), { axes: [0, 0, 0, 0, 0, 0, 0, 0], buttons: 0 });
  page.setVisibility('hidden');
  assert.equal(socket.sent.length, count + 1, 'one neutral frame per hide');

  page.setVisibility('visible');
  assert.equal(socket.sent.length, count + 1, 'becoming visible sends nothing by itself');
  page.frame(3500);
  const back = parseFrame(socket.sent[socket.sent.length - 1]);
  assert.equal(back.buttons, 1057);
  assert.ok(Math.abs(back.axes[1] + 0.6) < 1e-4, 'the latched throttle is where it was');
});

test('hiding while the link is down sends nothing', () => {
  const page = loadPage();
  page.setVisibility('hidden');
  assert.equal(page.lastSocket().sent.length, 0);
});

test('after a reconnection the first tick carries the current state', () => {
  const page = openPage();
  page.frame(1000);
  const first = page.lastSocket().sent[0];
  page.lastSocket().serverClose();
  page.frame(1017);
  page.clock.advance(500);
  page.lastSocket().serverOpen();
  page.frame(1034);
  assert.deepEqual(page.lastSocket().sent, [first], 'same snapshot, sent again on the new connection');
});

test('grabbing a stick closes the open panel', () => {
  const page = loadPage();
  const trigger = byId(page, 'mode-slot').byClass('foot-btn')[0];
  const panel = byId(page, 'mode-slot').byClass('dropdown-panel')[0];
  trigger.dispatch('click', {});
  assert.ok(panel.classList.contains('is-open'));
  gateOf(page, 'stick-left').dispatch('pointerdown', { pointerId: 1, clientX: 100, clientY: 100 });
  assert.ok(!panel.classList.contains('is-open'));
  const menu = byId(page, 'menu-slot').children[0];
  menu.dispatch('click', {});
  assert.ok(menu.classList.contains('is-open'));
  gateOf(page, 'stick-right').dispatch('pointerdown', { pointerId: 2, clientX: 100, clientY: 100 });
  assert.ok(!menu.classList.contains('is-open'));
});

test('fullscreen button: asks, ignores a refusal, follows the change events', async () => {
  const page = loadPage();
  const button = byId(page, 'fullscreen-slot').children[0];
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
  button.dispatch('click', {});
  assert.equal(requests, 1);
  // Let the rejected promise settle: it must be handled by the page.
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(button.textContent, '\u26f6');

  page.document.fullscreenElement = root;
  page.document.dispatch('fullscreenchange', {});
  assert.equal(button.textContent, '\u26d7');
  assert.ok(button.classList.contains('is-on'));
  button.dispatch('click', {});
  assert.equal(exits, 1);
  page.document.fullscreenElement = null;
  page.document.dispatch('fullscreenchange', {});
  assert.equal(button.textContent, '\u26f6');
  assert.ok(!button.classList.contains('is-on'));

  // A browser without fullscreen support leaves the button inert.
  delete root.requestFullscreen;
  button.dispatch('click', {});
  assert.equal(requests, 1);
  assert.equal(page.lastSocket().sent.length, 0, 'the button writes no bit');
});
