'use strict';
// The pilot's own radio on the assembled page: stick mode 1 or 2 (the game's
// axis indices never change), the pulses a touch gives, and both choices
// kept in storage.

const test = require('node:test');
const assert = require('node:assert/strict');
const { byId, stickGate, createPage, parseFrame } = require('./sandbox');

function openPage(options = {}) {
  const page = createPage(Object.assign({ skeleton: true }, options)).loadPage();
  page.fireLoaded();
  page.lastSocket().serverOpen();
  page.at(1000);
  return page;
}

function captions(page) {
  return ['stick-left', 'stick-right'].map((id) => byId(page, id).byClass('stick-label')[0].textContent);
}

function modeItems(page) {
  return byId(page, 'menu-slot').byClass('setting-radio-mode')[0].byClass('dropdown-item');
}

function vibrationSwitch(page) {
  return byId(page, 'menu-slot').byClass('setting-vibration')[0];
}

// The axes as the page sends them next (the grid passed, so a change is out).
function axes(page) {
  page.at(page.clock.now + 20);
  const sent = page.lastSocket().sent;
  return parseFrame(sent[sent.length - 1]).axes;
}

// Every frame sent from `mark` on.
function framesSince(page, mark) {
  return page.lastSocket().sent.slice(mark).map(parseFrame);
}

function drag(page, g, id, points) {
  const [first, ...rest] = points;
  g.dispatch('pointerdown', { pointerId: id, clientX: first[0], clientY: first[1] });
  for (const [x, y] of rest) {
    page.at(page.clock.now + 10);
    g.dispatch('pointermove', { pointerId: id, clientX: x, clientY: y });
  }
  page.at(page.clock.now + 10);
}

function lift(page, g, id) {
  g.dispatch('pointerup', { pointerId: id });
  page.at(page.clock.now + 10);
}

test('the menu offers MODO DO RÁDIO (MODO 2 first and chosen) and VIBRAÇÃO (on)', () => {
  const page = openPage();
  const mode = byId(page, 'menu-slot').byClass('setting-radio-mode')[0];
  assert.equal(mode.byClass('dropdown-title')[0].textContent, 'MODO DO R\u00c1DIO');
  assert.deepEqual(modeItems(page).map((i) => i.children[0].textContent), ['MODO 2', 'MODO 1']);
  assert.deepEqual(modeItems(page).map((i) => i.classList.contains('is-selected')), [true, false]);
  assert.equal(vibrationSwitch(page).children[0].textContent, 'VIBRA\u00c7\u00c3O');
  assert.equal(vibrationSwitch(page).children[1].textContent, 'LIGADA');
  assert.deepEqual(captions(page), ['THR / YAW', 'PITCH / ROLL']);
});

test('mode 1: the right stick carries the throttle (latched, relative) and roll, the left pitch and yaw; indices unchanged', () => {
  const storage = new Map();
  const page = openPage({ storage });
  const mark = page.lastSocket().sent.length;
  modeItems(page)[1].dispatch('click', {});
  assert.deepEqual(captions(page), ['PITCH / YAW', 'THR / ROLL']);
  assert.equal(storage.get('flyvane.radioMode'), '1');
  assert.deepEqual(modeItems(page).map((i) => i.classList.contains('is-selected')), [false, true]);
  assert.deepEqual(axes(page), [0, 1, 0, 0, 0, 0, 0, 0], 'the throttle kept its value through the change');

  // Right stick straight up: the throttle follows the finger's travel from
  // where it landed, and nothing else moves.
  const right = stickGate(page, 'stick-right');
  const dragMark = page.lastSocket().sent.length;
  drag(page, right, 1, [[100, 150], [100, 120], [100, 90], [100, 50]]);
  for (const f of framesSince(page, dragMark)) {
    assert.deepEqual([f.axes[0], f.axes[2], f.axes[3]], [0, 0, 0], 'only axis 1 moves');
  }
  assert.deepEqual(axes(page), [0, 0, 0, 0, 0, 0, 0, 0], 'up by half the gate: 1 to 0');
  right.dispatch('pointermove', { pointerId: 1, clientX: 150, clientY: 50 });
  assert.deepEqual(axes(page), [0, 0, 0.5, 0, 0, 0, 0, 0], 'horizontal is roll');
  lift(page, right, 1);
  assert.deepEqual(axes(page), [0, 0, 0, 0, 0, 0, 0, 0], 'roll springs back, the throttle stays');
  // Landing again elsewhere does not move the throttle.
  drag(page, right, 2, [[100, 190]]);
  assert.equal(axes(page)[1], 0, 'a finger landing low does not pull the throttle');
  lift(page, right, 2);

  // Left stick: pitch vertical, yaw horizontal, both spring back.
  const left = stickGate(page, 'stick-left');
  drag(page, left, 3, [[100, 100], [150, 40]]);
  assert.deepEqual(axes(page), [0.5, 0, 0, -0.6, 0, 0, 0, 0]);
  lift(page, left, 3);
  assert.deepEqual(axes(page), [0, 0, 0, 0, 0, 0, 0, 0]);

  // Back to mode 2: the throttle goes back to the left stick, unchanged.
  modeItems(page)[0].dispatch('click', {});
  assert.deepEqual(captions(page), ['THR / YAW', 'PITCH / ROLL']);
  assert.equal(storage.get('flyvane.radioMode'), '2');
  drag(page, left, 4, [[100, 100], [100, 80]]);
  assert.ok(Math.abs(axes(page)[1] - -0.2) < 1e-9, 'relative from 0 on the left stick again');
  lift(page, left, 4);
  for (const f of framesSince(page, mark)) {
    assert.deepEqual(f.axes.slice(4), [0, 0, 0, 0], 'axes 4 to 7 never move');
  }
});

test('a mode chosen with a finger on a stick waits until both sticks are let go; the throttle never jumps', async (t) => {
  for (const held of ['stick-left', 'stick-right']) {
    await t.test(`finger on ${held}`, () => {
      const page = openPage();
      const g = stickGate(page, held);
      const mark = page.lastSocket().sent.length;
      // In mode 2 the left stick holds the throttle: 1 -> 0.5.
      drag(page, g, 1, [[100, 150], [120, 100]]);
      const before = axes(page);
      modeItems(page)[1].dispatch('click', {});
      assert.deepEqual(modeItems(page).map((i) => i.classList.contains('is-selected')), [false, true], 'the choice shows at once');
      assert.deepEqual(captions(page), ['THR / YAW', 'PITCH / ROLL'], 'the sticks still drive mode 2');
      assert.deepEqual(axes(page), before, 'nothing moved');
      g.dispatch('pointermove', { pointerId: 1, clientX: 120, clientY: 80 });
      const moved = axes(page);
      if (held === 'stick-left') {
        assert.ok(Math.abs(moved[1] - 0.3) < 1e-9, `the held stick still drives the throttle: ${moved}`);
      } else {
        assert.deepEqual([moved[2], moved[3]], [0.2, -0.2], 'the held stick still drives roll and pitch');
      }
      const liftMark = page.lastSocket().sent.length;
      lift(page, g, 1);
      assert.deepEqual(captions(page), ['PITCH / YAW', 'THR / ROLL'], 'applied once let go');
      const throttle = axes(page)[1];
      assert.equal(throttle, moved[1], 'the throttle kept its value through the change');
      assert.deepEqual(axes(page), [0, throttle, 0, 0, 0, 0, 0, 0]);
      const after = framesSince(page, liftMark);
      assert.ok(after.length > 0);
      assert.ok(after.every((f) => f.axes[1] === throttle), 'no frame with the throttle elsewhere');
      assert.ok(framesSince(page, mark).length > after.length);
      // The throttle now on the right stick starts from where it was.
      const right = stickGate(page, 'stick-right');
      drag(page, right, 2, [[100, 40], [100, 20]]);
      assert.ok(Math.abs(axes(page)[1] - (throttle - 0.2)) < 1e-9, 'relative from its value');
      lift(page, right, 2);
    });
  }
});

test('both choices are kept in storage and read at start; unknown or unreadable storage falls back to the defaults', async (t) => {
  const cases = [
    { name: 'mode 1, vibration off', stored: [['flyvane.radioMode', '1'], ['flyvane.vibration', 'off']], captions: ['PITCH / YAW', 'THR / ROLL'], vibration: 'DESLIGADA' },
    { name: 'mode 2, vibration on', stored: [['flyvane.radioMode', '2'], ['flyvane.vibration', 'on']], captions: ['THR / YAW', 'PITCH / ROLL'], vibration: 'LIGADA' },
    { name: 'values the page does not know', stored: [['flyvane.radioMode', '3'], ['flyvane.vibration', 'maybe']], captions: ['THR / YAW', 'PITCH / ROLL'], vibration: 'LIGADA' },
    { name: 'nothing stored', stored: [], captions: ['THR / YAW', 'PITCH / ROLL'], vibration: 'LIGADA' },
    { name: 'storage that throws', storage: 'throws', captions: ['THR / YAW', 'PITCH / ROLL'], vibration: 'LIGADA' },
    { name: 'no storage at all', storage: null, captions: ['THR / YAW', 'PITCH / ROLL'], vibration: 'LIGADA' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const storage = c.storage !== undefined ? c.storage : new Map(c.stored);
      const page = openPage({ storage });
      assert.deepEqual(captions(page), c.captions);
      assert.equal(vibrationSwitch(page).children[1].textContent, c.vibration);
      assert.equal(parseFrame(page.lastSocket().sent[0]).axes[1], 1, 'the throttle starts down in either mode');
      // Choosing works whatever the storage does.
      modeItems(page)[1].dispatch('click', {});
      vibrationSwitch(page).dispatch('click', {});
      assert.deepEqual(captions(page), ['PITCH / YAW', 'THR / ROLL']);
      if (storage instanceof Map) {
        assert.equal(storage.get('flyvane.radioMode'), '1');
        assert.equal(storage.get('flyvane.vibration'), c.vibration === 'LIGADA' ? 'off' : 'on');
      }
    });
  }
});

function vibratingPage(options = {}) {
  const calls = [];
  const navigator = {
    vibrate: (ms) => { calls.push(ms); return true; },
    userActivation: { hasBeenActive: options.active !== false },
  };
  const page = openPage({ navigator, storage: options.storage });
  return { page, calls };
}

function tap(el, id) {
  el.dispatch('pointerdown', { pointerId: id, clientX: 5, clientY: 5 });
  el.dispatch('pointerup', { pointerId: id, clientX: 5, clientY: 5 });
}

test('pulses: 10 ms per press, per selector change, per toggle; none for sticks or an unchanged selector', () => {
  const { page, calls } = vibratingPage();
  const a = byId(page, 'face-row').children[0];
  const l1 = byId(page, 'corner-left').children[0];
  tap(a, 1);
  assert.deepEqual(calls, [10], 'one for a press');
  l1.dispatch('pointerdown', { pointerId: 2 });
  assert.equal(calls.length, 2, 'on the way down');
  l1.dispatch('pointerup', { pointerId: 2 });
  assert.equal(calls.length, 2, 'none on the way up');
  const flight = byId(page, 'mode-slot').byClass('dropdown-item');
  tap(flight[2], 3);
  assert.equal(calls.length, 3, 'one for a flight-mode change');
  tap(flight[2], 4);
  assert.equal(calls.length, 3, 'none for the option already chosen');
  tap(byId(page, 'hud-slot').byClass('dropdown-item')[0], 5);
  assert.equal(calls.length, 4, 'one for a HUD change');
  const gps = byId(page, 'gps-slot').children[0];
  tap(gps, 6);
  tap(gps, 7);
  assert.equal(calls.length, 6, 'one per GPS toggle');
  const stick = stickGate(page, 'stick-right');
  drag(page, stick, 8, [[100, 100], [150, 150], [20, 30], [180, 100]]);
  lift(page, stick, 8);
  const throttle = stickGate(page, 'stick-left');
  drag(page, throttle, 9, [[100, 100], [100, 20], [100, 180]]);
  lift(page, throttle, 9);
  assert.equal(calls.length, 6, 'none while a stick moves');
  tap(byId(page, 'menu-slot').children[0], 10);
  assert.equal(calls.length, 6, 'MENU itself gives none');
  tap(modeItems(page)[1], 11);
  assert.equal(calls.length, 7, 'the radio mode is a selector too');
  assert.ok(calls.every((ms) => ms === 10));
});

test('VIBRAÇÃO off: no pulse at all, kept in storage; on again: a pulse to say so', () => {
  const storage = new Map();
  const { page, calls } = vibratingPage({ storage });
  const sw = vibrationSwitch(page);
  tap(sw, 1);
  assert.equal(sw.children[1].textContent, 'DESLIGADA');
  assert.equal(storage.get('flyvane.vibration'), 'off');
  assert.deepEqual(calls, [], 'switching off gives none');
  tap(byId(page, 'face-row').children[0], 2);
  tap(byId(page, 'mode-slot').byClass('dropdown-item')[1], 3);
  tap(byId(page, 'gps-slot').children[0], 4);
  tap(modeItems(page)[1], 5);
  assert.deepEqual(calls, [], 'none while off');
  tap(sw, 6);
  assert.equal(storage.get('flyvane.vibration'), 'on');
  assert.deepEqual(calls, [10], 'switched on, it is felt');
  tap(byId(page, 'face-row').children[0], 7);
  assert.deepEqual(calls, [10, 10]);
  // Stored off, the next visit starts off.
  storage.set('flyvane.vibration', 'off');
  const again = vibratingPage({ storage });
  tap(byId(again.page, 'face-row').children[0], 1);
  assert.deepEqual(again.calls, []);
});

test('where vibration is missing, refused or not yet allowed, presses work and nothing fails', async (t) => {
  const cases = [
    { name: 'no navigator.vibrate (iPhone)', navigator: { userActivation: { hasBeenActive: true } } },
    { name: 'no navigator at all', navigator: undefined },
    { name: 'vibrate throws', navigator: { vibrate: () => { throw new Error('NotAllowed'); } } },
    { name: 'no tap on the page yet: not asked', navigator: { vibrate: () => { throw new Error('must not be asked'); }, userActivation: { hasBeenActive: false } } },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const page = openPage({ navigator: c.navigator });
      const mark = page.lastSocket().sent.length;
      const a = byId(page, 'face-row').children[0];
      a.dispatch('pointerdown', { pointerId: 1 });
      page.at(page.clock.now + 20);
      a.dispatch('pointerup', { pointerId: 1 });
      tap(byId(page, 'gps-slot').children[0], 2);
      tap(byId(page, 'mode-slot').byClass('dropdown-item')[1], 3);
      page.at(page.clock.now + 20);
      const masks = framesSince(page, mark).map((f) => f.buttons);
      assert.ok(masks.includes(1056 | 4), 'the press went out');
      assert.equal(masks[masks.length - 1], 64 | 1024 | 4096, 'GPS on, ANGLE chosen');
    });
  }
});
