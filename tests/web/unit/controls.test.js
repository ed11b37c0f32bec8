'use strict';
// Controls and sticks (js/controls.js, js/sticks.js) on a minimal fake DOM:
// pointer ownership, one release per press, one-hot selectors, the panel
// group, the latching toggle and the stick geometry.

const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage, recordingState, scriptsBefore } = require('./sandbox');

function loadControls() {
  return createPage().load(...scriptsBefore('js/app.js'));
}

function structure(element) {
  return {
    tag: element.tagName.toLowerCase(),
    cls: element.className,
    text: element.children.length ? undefined : element.textContent,
    children: element.children.map(structure),
  };
}

test('makeElement sets the class only when given and the text whenever present', async (t) => {
  const page = loadControls();
  const cases = [
    { args: ['div'], cls: '', text: '' },
    { args: ['span', 'stick-label', 'THR / YAW'], cls: 'stick-label', text: 'THR / YAW' },
    { args: ['span', null, ''], cls: '', text: '', setText: true },
    { args: ['span', '', 'x'], cls: '', text: 'x' },
    { args: ['span', 'a', null], cls: 'a', text: '' },
    { args: ['span', 'a', 0], cls: 'a', text: '0' },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.args), () => {
      const el = page.RC.makeElement(...c.args);
      assert.equal(el.tagName, c.args[0].toUpperCase());
      assert.equal(el.className, c.cls);
      assert.equal(el.textContent, c.text);
    });
  }
});

test('bindPointer: one owner, second finger ignored, release once', async (t) => {
  const page = loadControls();

  function bound() {
    const el = page.document.createElement('div');
    const calls = [];
    page.RC.bindPointer(el, {
      down: (e) => calls.push(['down', e.pointerId]),
      move: (e) => calls.push(['move', e.pointerId]),
      up: (e) => calls.push(['up', e.pointerId]),
    });
    return { el, calls };
  }

  await t.test('press, move, up, then the lost capture that follows', () => {
    const { el, calls } = bound();
    const down = el.dispatch('pointerdown', { pointerId: 7 });
    assert.equal(down.defaultPrevented, true);
    assert.ok(el.captured.has(7), 'pointer captured');
    assert.ok(el.classList.contains('is-active'));
    assert.equal(el.dispatch('pointermove', { pointerId: 7 }).defaultPrevented, true);
    assert.equal(el.dispatch('pointerup', { pointerId: 7 }).defaultPrevented, true);
    assert.ok(!el.classList.contains('is-active'));
    el.dispatch('lostpointercapture', { pointerId: 7 });
    assert.deepEqual(calls, [['down', 7], ['move', 7], ['up', 7]]);
  });

  await t.test('a second finger on an owned element changes nothing', () => {
    const { el, calls } = bound();
    el.dispatch('pointerdown', { pointerId: 1 });
    const second = el.dispatch('pointerdown', { pointerId: 2 });
    assert.equal(second.defaultPrevented, false, 'ignored entirely');
    assert.ok(!el.captured.has(2));
    el.dispatch('pointermove', { pointerId: 2 });
    const up2 = el.dispatch('pointerup', { pointerId: 2 });
    assert.equal(up2.defaultPrevented, true, 'up is always prevented');
    el.dispatch('pointercancel', { pointerId: 2 });
    assert.ok(el.classList.contains('is-active'), 'still held by the first finger');
    el.dispatch('pointermove', { pointerId: 1 });
    el.dispatch('pointerup', { pointerId: 1 });
    assert.deepEqual(calls, [['down', 1], ['move', 1], ['up', 1]]);
    // Free again: a new finger takes it.
    el.dispatch('pointerdown', { pointerId: 2 });
    assert.deepEqual(calls[calls.length - 1], ['down', 2]);
  });

  for (const ending of ['pointercancel', 'lostpointercapture']) {
    await t.test(ending + ' releases exactly once', () => {
      const { el, calls } = bound();
      el.dispatch('pointerdown', { pointerId: 3 });
      el.dispatch(ending, { pointerId: 3 });
      el.dispatch('pointerup', { pointerId: 3 });
      el.dispatch('pointercancel', { pointerId: 3 });
      el.dispatch('lostpointercapture', { pointerId: 3 });
      assert.deepEqual(calls, [['down', 3], ['up', 3]]);
      assert.ok(!el.classList.contains('is-active'));
    });
  }

  await t.test('a failed capture is ignored', () => {
    const { el, calls } = bound();
    el.captureFails = true;
    el.dispatch('pointerdown', { pointerId: 4 });
    el.dispatch('lostpointercapture', { pointerId: 4 });
    assert.deepEqual(calls, [['down', 4], ['up', 4]]);
  });

  await t.test('moves before any press are ignored', () => {
    const { el, calls } = bound();
    const move = el.dispatch('pointermove', { pointerId: 9 });
    assert.equal(move.defaultPrevented, false);
    assert.deepEqual(calls, []);
  });
});

test('momentary button: element structure and bit held only while pressed', () => {
  const page = loadControls();
  const state = recordingState();
  const button = new page.RC.MomentaryButton(state, { button: 2, label: 'A', variant: 'momentary-face momentary-face-a' });
  assert.deepEqual(structure(button.root), {
    tag: 'button', cls: 'momentary momentary-face momentary-face-a', text: undefined,
    children: [{ tag: 'span', cls: 'momentary-label', text: 'A', children: [] }],
  });
  assert.equal(button.root.type, 'button');
  assert.deepEqual(state.writes, [], 'nothing written before a press');
  button.root.dispatch('pointerdown', { pointerId: 5 });
  assert.equal(state.buttons, 4);
  button.root.dispatch('pointercancel', { pointerId: 5 });
  assert.equal(state.buttons, 0);
  button.root.dispatch('lostpointercapture', { pointerId: 5 });
  assert.deepEqual(state.writes, [['button', 2, true], ['commit'], ['button', 2, false], ['commit']],
    'each change is committed as a whole');

  const plain = new page.RC.MomentaryButton(state, { button: 4, label: 'REINICIAR' });
  assert.equal(plain.root.className, 'momentary');
});

test('panel group: one open panel, listeners told in order', () => {
  const page = loadControls();
  const panels = new page.RC.PanelGroup();
  const heard = [];
  panels.subscribe((name) => heard.push(['a', name]));
  panels.subscribe((name) => heard.push(['b', name]));
  assert.equal(panels.current, null);
  panels.open('mode');
  panels.open('mode');
  assert.deepEqual(heard, [['a', 'mode'], ['b', 'mode']], 'opening the open one changes nothing');
  panels.toggle('hud');
  assert.equal(panels.current, 'hud');
  panels.toggle('hud');
  assert.equal(panels.current, null);
  panels.close();
  assert.equal(heard.length, 6, 'closing when nothing is open tells nobody');
  panels.open('menu');
  panels.open(null);
  assert.equal(panels.current, null);
  assert.deepEqual(heard.slice(4), [['a', null], ['b', null], ['a', 'menu'], ['b', 'menu'], ['a', null], ['b', null]]);
});

function modeConfig(extra) {
  return Object.assign({
    name: 'mode',
    title: 'MODO DE VOO',
    selected: 0,
    options: [
      { label: 'ACRO', tag: 'FPV', button: 5 },
      { label: 'ANGLE', tag: 'EST\u00c1VEL', button: 6 },
      { label: 'HORIZON', tag: 'MISTO', button: 7 },
      { label: 'TURTLE', tag: 'RESGATE', button: 8 },
    ],
  }, extra);
}

test('selector: structure, one-hot bits, labels and panel behaviour', () => {
  const page = loadControls();
  const state = recordingState();
  const panels = new page.RC.PanelGroup();
  const menu = new page.RC.PanelToggle(panels, { name: 'menu', label: 'MENU', variant: 'foot-btn-menu' });
  const mode = new page.RC.SelectGroup(state, panels, modeConfig());
  const hud = new page.RC.SelectGroup(state, panels, {
    name: 'hud', title: 'HUD NA TELA', prefix: 'HUD', selected: 1,
    options: [
      { label: 'RACING', tag: 'PISTA', button: 9 },
      { label: 'NORMAL', tag: 'PADR\u00c3O', button: 10 },
      { label: 'NENHUM', tag: 'LIMPO', button: 11 },
    ],
  });

  assert.deepEqual(structure(menu.root), {
    tag: 'button', cls: 'foot-btn foot-btn-menu', text: undefined,
    children: [{ tag: 'span', cls: '', text: 'MENU', children: [] }],
  });
  const s = structure(mode.root);
  assert.equal(s.cls, 'dropdown');
  assert.deepEqual(s.children.map((c) => [c.tag, c.cls]), [['div', 'dropdown-panel'], ['button', 'foot-btn']]);
  assert.deepEqual(s.children[0].children[0], { tag: 'div', cls: 'dropdown-title', text: 'MODO DE VOO', children: [] });
  assert.deepEqual(s.children[0].children[2], {
    tag: 'button', cls: 'dropdown-item', text: undefined,
    children: [{ tag: 'span', cls: '', text: 'ANGLE', children: [] }, { tag: 'span', cls: 'dropdown-tag', text: 'EST\u00c1VEL', children: [] }],
  });
  assert.equal(mode.items.length, 4);
  assert.ok(mode.items.every((item) => item.type === 'button'));
  assert.equal(mode.trigger.type, 'button');

  // Defaults are applied at construction: bits 5 and 10.
  assert.equal(state.buttons, (1 << 5) | (1 << 10));
  assert.equal(mode.triggerLabel.textContent, 'ACRO \u25b4');
  assert.equal(hud.triggerLabel.textContent, 'HUD \u00b7 NORMAL \u25b4');
  assert.ok(mode.items[0].classList.contains('is-selected'));

  // Trigger toggles its panel; another panel closes it; menu highlight follows.
  menu.root.dispatch('click');
  assert.ok(menu.root.classList.contains('is-open'));
  mode.trigger.dispatch('click');
  assert.ok(mode.panel.classList.contains('is-open'));
  assert.ok(mode.trigger.classList.contains('is-open'));
  assert.ok(!menu.root.classList.contains('is-open'));
  hud.trigger.dispatch('click');
  assert.ok(!mode.panel.classList.contains('is-open'));
  assert.ok(hud.panel.classList.contains('is-open'));
  hud.trigger.dispatch('click');
  assert.equal(panels.current, null);

  // Picking an option: one-hot bits, selected class, closed panel.
  mode.trigger.dispatch('click');
  mode.items[3].dispatch('click');
  assert.equal(panels.current, null);
  assert.equal(state.buttons, (1 << 8) | (1 << 10));
  assert.equal(mode.selected, 3);
  assert.equal(mode.triggerLabel.textContent, 'TURTLE \u25b4');
  assert.deepEqual(Array.from(mode.items, (i) => i.classList.contains('is-selected')), [false, false, false, true]);
  hud.select(2);
  assert.equal(state.buttons, (1 << 8) | (1 << 11));
  assert.equal(hud.triggerLabel.textContent, 'HUD \u00b7 NENHUM \u25b4');

  // Re-picking the selected option rewrites the same bits and closes.
  panels.open('hud');
  hud.items[2].dispatch('click');
  assert.equal(state.buttons, (1 << 8) | (1 << 11));
  assert.equal(panels.current, null);

  // Never two bits of one selector, whatever the order of choices.
  for (const index of [0, 2, 1, 3, 3, 0]) {
    mode.select(index);
    const modeBits = [5, 6, 7, 8].filter((b) => state.buttons & (1 << b));
    assert.deepEqual(modeBits, [5 + index]);
  }
});

test('toggle button: latching bit, labels, closes the open panel', () => {
  const page = loadControls();
  const state = recordingState();
  const panels = new page.RC.PanelGroup();
  const gps = new page.RC.ToggleButton(state, panels, { button: 12, onLabel: 'GPS \u25cf FIX', offLabel: 'GPS \u25cb OFF', initial: false });
  assert.deepEqual(structure(gps.root), {
    tag: 'button', cls: 'foot-btn', text: undefined,
    children: [{ tag: 'span', cls: '', text: 'GPS \u25cb OFF', children: [] }],
  });
  assert.deepEqual(state.writes, [['button', 12, false], ['commit']], 'initial bit written at construction');
  panels.open('mode');
  gps.root.dispatch('click');
  assert.equal(panels.current, null);
  assert.equal(gps.on, true);
  assert.equal(state.buttons, 1 << 12);
  assert.ok(gps.root.classList.contains('is-on'));
  assert.equal(gps.root.textContent, 'GPS \u25cf FIX');
  gps.toggle();
  assert.equal(state.buttons, 0);
  assert.ok(!gps.root.classList.contains('is-on'));
  assert.equal(gps.root.textContent, 'GPS \u25cb OFF');

  const startsOn = new page.RC.ToggleButton(state, panels, { button: 13, onLabel: 'ON', offLabel: 'OFF', initial: true });
  assert.equal(state.buttons, 1 << 13);
  assert.equal(startsOn.root.textContent, 'ON');
});

function makeStick(page, state, extra) {
  const stick = new page.RC.Stick(state, Object.assign({ axisX: 0, axisY: 1, latchY: true, initialY: 1, label: 'THR / YAW' }, extra));
  stick.gate.box = { left: 100, top: 50, width: 200, height: 200 };
  return stick;
}

// Where the thumb's centre is drawn, in percent of the gate: the travel
// layer's transform moves it from the centre by shares of the gate's size.
function thumbAt(stick) {
  const m = /^translate\((-?[\d.e-]+)%,(-?[\d.e-]+)%\)$/.exec(stick.travel.style.transform);
  assert.ok(m, `a translate in percent: ${stick.travel.style.transform}`);
  return [50 + Number(m[1]), 50 + Number(m[2])];
}

function touch(stick, id, x, y, type) {
  return stick.gate.dispatch(type || 'pointermove', { pointerId: id, clientX: x, clientY: y });
}

test('stick: structure and starting position written before any touch', () => {
  const page = loadControls();
  const state = recordingState();
  const stick = makeStick(page, state);
  assert.deepEqual(structure(stick.root), {
    tag: 'div', cls: 'stick', text: undefined,
    children: [
      {
        tag: 'div', cls: 'stick-gate', text: undefined,
        children: [
          { tag: 'div', cls: 'stick-cross stick-cross-v', text: '', children: [] },
          { tag: 'div', cls: 'stick-cross stick-cross-h', text: '', children: [] },
          { tag: 'div', cls: 'stick-ring', text: '', children: [] },
          {
            tag: 'div', cls: 'stick-travel', text: undefined,
            children: [{ tag: 'div', cls: 'stick-thumb', text: undefined, children: [{ tag: 'div', cls: 'stick-thumb-dot', text: '', children: [] }] }],
          },
        ],
      },
      { tag: 'span', cls: 'stick-label', text: 'THR / YAW', children: [] },
    ],
  });
  assert.deepEqual(state.writes, [['axis', 0, 0], ['axis', 1, 1], ['commit']], 'both axes, then one commit');
  assert.deepEqual(thumbAt(stick), [50, 83]);
  assert.equal(stick.thumb.style.left, undefined, 'the thumb itself is never laid out anew');
  const right = new page.RC.Stick(state, { axisX: 2, axisY: 3, label: 'PITCH / ROLL' });
  assert.equal(right.y, 0, 'initialY defaults to 0');
  assert.equal(state.axes[3], 0);
});

test('stick: positions within the gate', async (t) => {
  // Gate box: left 100, top 50, 200 x 200; centre (200, 150).
  const r = Math.SQRT1_2;
  const cases = [
    { name: 'centre', at: [200, 150], xy: [0, 0], thumb: [50, 50] },
    { name: 'right edge on the centre line', at: [300, 150], xy: [1, 0], thumb: [83, 50] },
    { name: 'left edge', at: [100, 150], xy: [-1, 0], thumb: [17, 50] },
    { name: 'top edge is -1 (screen up)', at: [200, 50], xy: [0, -1], thumb: [50, 17] },
    { name: 'bottom edge is +1', at: [200, 250], xy: [0, 1], thumb: [50, 83] },
    { name: 'half right, half up', at: [250, 100], xy: [0.5, -0.5], thumb: [66.5, 33.5] },
    { name: 'top-left corner clamps to the circle', at: [100, 50], xy: [-r, -r], thumb: [50 - 33 * r, 50 - 33 * r] },
    { name: 'far outside stays on the rim in the finger direction', at: [1000, 150 - 800], xy: [r, -r], thumb: [50 + 33 * r, 50 - 33 * r] },
    { name: 'outside to the right', at: [5000, 150], xy: [1, 0], thumb: [83, 50] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const page = loadControls();
      const state = recordingState();
      const stick = makeStick(page, state, { axisX: 2, axisY: 3, latchY: false, initialY: 0 });
      touch(stick, 1, c.at[0], c.at[1], 'pointerdown');
      assert.ok(Math.abs(stick.x - c.xy[0]) < 1e-12 && Math.abs(stick.y - c.xy[1]) < 1e-12, `(${stick.x}, ${stick.y})`);
      assert.ok(Math.hypot(stick.x, stick.y) <= 1 + 1e-12);
      assert.equal(state.axes[2], stick.x);
      assert.equal(state.axes[3], stick.y);
      assert.ok(Math.abs(thumbAt(stick)[0] - c.thumb[0]) < 1e-9, stick.travel.style.transform);
      assert.ok(Math.abs(thumbAt(stick)[1] - c.thumb[1]) < 1e-9, stick.travel.style.transform);
    });
  }
});

test('stick: release springs back, the latched axis stays', () => {
  const page = loadControls();
  const state = recordingState();
  const left = makeStick(page, state);
  // (0.4, -0.6) in the box 100..300 x 50..250: the throttle starts at 1 and
  // the finger lands at the bottom edge, then travels up 160 px.
  touch(left, 1, 240, 250, 'pointerdown');
  touch(left, 1, 240, 90);
  assert.ok(Math.abs(left.x - 0.4) < 1e-12 && Math.abs(left.y + 0.6) < 1e-12);
  touch(left, 1, 240, 90, 'pointerup');
  assert.equal(left.x, 0);
  assert.ok(Math.abs(left.y + 0.6) < 1e-12);
  assert.equal(state.axes[0], 0);
  assert.ok(Math.abs(state.axes[1] + 0.6) < 1e-12);

  const right = makeStick(page, state, { axisX: 2, axisY: 3, latchY: false, initialY: 0 });
  touch(right, 2, 290, 240, 'pointerdown');
  right.gate.dispatch('pointercancel', { pointerId: 2 });
  assert.deepEqual([state.axes[2], state.axes[3]], [0, 0]);
  assert.deepEqual(thumbAt(right), [50, 50]);
});

test('stick: a second finger on a held gate changes nothing; grab callback runs', () => {
  const page = loadControls();
  const state = recordingState();
  let grabs = 0;
  const stick = makeStick(page, state, { onGrab: () => { grabs += 1; } });
  touch(stick, 1, 250, 150, 'pointerdown');
  assert.equal(grabs, 1);
  const before = [stick.x, stick.y];
  touch(stick, 2, 120, 60, 'pointerdown');
  touch(stick, 2, 130, 70);
  touch(stick, 2, 130, 70, 'pointerup');
  assert.deepEqual([stick.x, stick.y], before);
  assert.equal(grabs, 1);
  touch(stick, 1, 200, 250);
  assert.deepEqual([stick.x, stick.y], [0, 1]);
});

test('stick: the gate box is measured on press and after a resize, not on every move', () => {
  const page = loadControls();
  const state = recordingState();
  const stick = makeStick(page, state, { latchY: false, initialY: 0 });
  touch(stick, 1, 200, 150, 'pointerdown');
  const afterDown = stick.gate.boxQueries;
  assert.equal(afterDown, 1);
  for (let i = 0; i < 5; i++) {
    touch(stick, 1, 210 + i, 150);
  }
  assert.equal(stick.gate.boxQueries, afterDown, 'moves use the cached box');
  // The window resizes while the finger is down: the next move re-measures.
  stick.gate.box = { left: 0, top: 0, width: 100, height: 100 };
  page.window.dispatch('resize', {});
  touch(stick, 1, 100, 50);
  assert.equal(stick.gate.boxQueries, afterDown + 1);
  assert.deepEqual([stick.x, stick.y], [1, 0]);
  touch(stick, 1, 100, 50, 'pointerup');
  // A fresh press always measures afresh.
  touch(stick, 3, 50, 50, 'pointerdown');
  assert.equal(stick.gate.boxQueries, afterDown + 2);
});

test('stick: the latched throttle moves by the finger travel, never to the finger', async (t) => {
  // Gate box: left 100, top 50, 200 x 200, so 100 px of travel is 1.0.
  // `path`: the finger's points, the first one the landing.
  const cases = [
    { name: 'landing at centre height leaves idle throttle alone', start: 1, path: [[200, 150]], xy: [0, 1] },
    { name: 'landing at the top leaves it alone too', start: 0.2, path: [[200, 50]], xy: [0, 0.2] },
    { name: 'yaw at idle throttle keeps the throttle and has full range', start: 1, path: [[200, 150], [300, 150]], xy: [1, 1] },
    { name: 'yaw far outside the gate is held at the edge', start: 1, path: [[200, 150], [900, 150]], xy: [1, 1] },
    { name: 'travel up 50 px from anywhere', start: 1, path: [[150, 230], [150, 180]], xy: [-0.5, 0.5] },
    { name: 'travel down from the middle', start: -0.4, path: [[200, 60], [200, 90]], xy: [0, -0.1] },
    { name: 'held at the top end', start: -0.6, path: [[200, 200], [200, 50]], xy: [0, -1] },
    { name: 'reversing at an end moves it back at once', start: 0.9, path: [[200, 100], [200, 200], [200, 190]], xy: [0, 0.9] },
    { name: 'diagonal travel: yaw absolute, throttle relative', start: 0, path: [[250, 150], [280, 110]], xy: [0.8, -0.4] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const page = loadControls();
      const state = recordingState();
      const stick = makeStick(page, state, { initialY: c.start });
      const [first, ...rest] = c.path;
      touch(stick, 1, first[0], first[1], 'pointerdown');
      for (const [x, y] of rest) {
        touch(stick, 1, x, y);
      }
      assert.ok(Math.abs(stick.x - c.xy[0]) < 1e-12 && Math.abs(stick.y - c.xy[1]) < 1e-12, `(${stick.x}, ${stick.y})`);
      assert.equal(state.axes[0], stick.x);
      assert.equal(state.axes[1], stick.y);
      // The thumb is drawn where the value is, not under the finger.
      assert.ok(Math.abs(thumbAt(stick)[0] - (50 + 33 * c.xy[0])) < 1e-9, stick.travel.style.transform);
      assert.ok(Math.abs(thumbAt(stick)[1] - (50 + 33 * c.xy[1])) < 1e-9, stick.travel.style.transform);
      // Let go: yaw springs back, the throttle stays; the next touch starts
      // from that value again.
      const throttle = stick.y;
      touch(stick, 1, 0, 0, 'pointerup');
      assert.deepEqual([stick.x, stick.y], [0, throttle]);
      touch(stick, 2, 200, 240, 'pointerdown');
      assert.equal(stick.y, throttle);
    });
  }
});

test('stick: a resize while the throttle is held counts travel afresh', () => {
  const page = loadControls();
  const state = recordingState();
  const stick = makeStick(page, state, { initialY: 0 });
  touch(stick, 1, 200, 150, 'pointerdown');
  touch(stick, 1, 200, 130);
  assert.ok(Math.abs(stick.y + 0.2) < 1e-12);
  // The gate shrinks to half size around the same centre.
  stick.gate.box = { left: 150, top: 100, width: 100, height: 100 };
  page.window.dispatch('resize', {});
  touch(stick, 1, 200, 130);
  assert.ok(Math.abs(stick.y + 0.2) < 1e-12, 'no jump from the change of scale');
  touch(stick, 1, 200, 120);
  assert.ok(Math.abs(stick.y + 0.4) < 1e-12, '10 px is now 0.2');
});

test('tap binding: acts on a completed tap by its own pointer', async (t) => {
  // Each case is a sequence of events on the bound element; `acts` is how
  // many times the action ran.
  const down = (id, x = 10, y = 10, extra = {}) => ['pointerdown', Object.assign({ pointerId: id, pointerType: 'touch', button: 0, clientX: x, clientY: y }, extra)];
  const up = (id, x = 10, y = 10) => ['pointerup', { pointerId: id, clientX: x, clientY: y }];
  const move = (id, x, y) => ['pointermove', { pointerId: id, clientX: x, clientY: y }];
  const click = (detail) => ['click', { detail }];
  const cases = [
    { name: 'tap', events: [down(1), up(1)], acts: 1 },
    { name: 'tap and the click the browser adds: still one action', events: [down(1), up(1), click(1)], acts: 1 },
    { name: 'a small wobble is still a tap', events: [down(1), move(1, 20, 15), up(1, 18, 12)], acts: 1 },
    { name: 'sliding away is not a tap, even back again', events: [down(1), move(1, 60, 10), up(1, 10, 10)], acts: 0 },
    { name: 'lifting far away is not a tap', events: [down(1), up(1, 10, 80)], acts: 0 },
    { name: 'a cancelled touch is not a tap', events: [down(1), ['pointercancel', { pointerId: 1 }], up(1)], acts: 0 },
    { name: 'lost capture ends the tap', events: [down(1), ['lostpointercapture', { pointerId: 1 }], up(1)], acts: 0 },
    { name: 'another finger lifting does not complete it', events: [down(1), up(2), up(1)], acts: 1 },
    { name: 'a second finger on the same control is ignored', events: [down(1), down(2), up(2), up(1)], acts: 1 },
    { name: 'two taps in a row are two actions', events: [down(1), up(1), down(2), up(2)], acts: 2 },
    { name: 'keyboard click (no pointer behind it)', events: [click(0)], acts: 1 },
    { name: 'mouse left button', events: [down(1, 10, 10, { pointerType: 'mouse' }), up(1), click(1)], acts: 1 },
    { name: 'mouse right button does nothing', events: [down(1, 10, 10, { pointerType: 'mouse', button: 2 }), up(1)], acts: 0 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const page = loadControls();
      const el = page.document.createElement('button');
      let acts = 0;
      page.RC.bindTap(el, () => { acts += 1; });
      for (const [type, props] of c.events) {
        el.dispatch(type, props);
      }
      assert.equal(acts, c.acts);
    });
  }
});

test('selectors and toggles work while other fingers hold a stick and a button', () => {
  const page = loadControls();
  const state = recordingState();
  const panels = new page.RC.PanelGroup();
  const stick = makeStick(page, state, { axisX: 2, axisY: 3, latchY: false, initialY: 0, onGrab: () => panels.close() });
  const a = new page.RC.MomentaryButton(state, { button: 2, label: 'A' });
  const menu = new page.RC.PanelToggle(panels, { name: 'menu', label: 'MENU' });
  const mode = new page.RC.SelectGroup(state, panels, modeConfig());
  const gps = new page.RC.ToggleButton(state, panels, { button: 12, onLabel: 'ON', offLabel: 'OFF' });
  touch(stick, 1, 280, 150, 'pointerdown');
  a.root.dispatch('pointerdown', { pointerId: 2 });
  const tapOn = (el, id) => {
    el.dispatch('pointerdown', { pointerId: id, pointerType: 'touch', button: 0, clientX: 5, clientY: 5 });
    el.dispatch('pointerup', { pointerId: id, clientX: 5, clientY: 5 });
  };
  tapOn(gps.root, 3);
  assert.equal(gps.on, true);
  tapOn(mode.trigger, 4);
  assert.equal(panels.current, 'mode');
  tapOn(mode.items[2], 5);
  assert.equal(mode.selected, 2);
  assert.equal(panels.current, null);
  tapOn(menu.root, 6);
  assert.equal(panels.current, 'menu');
  assert.equal(state.buttons, (1 << 2) | (1 << 7) | (1 << 12));
  assert.ok(Math.abs(stick.x - 0.8) < 1e-12, 'the stick is still held');
});

test('releasePointers lets go of every held control, once', () => {
  const page = loadControls();
  const state = recordingState();
  const left = makeStick(page, state, { initialY: 1 });
  const right = makeStick(page, state, { axisX: 2, axisY: 3, latchY: false, initialY: 0 });
  const a = new page.RC.MomentaryButton(state, { button: 2, label: 'A' });
  const b = new page.RC.MomentaryButton(state, { button: 3, label: 'B' });
  const gps = new page.RC.ToggleButton(state, new page.RC.PanelGroup(), { button: 12, onLabel: 'ON', offLabel: 'OFF' });
  touch(left, 1, 250, 150, 'pointerdown');
  touch(left, 1, 250, 100);
  touch(right, 2, 170, 220, 'pointerdown');
  a.root.dispatch('pointerdown', { pointerId: 3 });
  gps.root.dispatch('pointerdown', { pointerId: 4, pointerType: 'touch', button: 0, clientX: 0, clientY: 0 });
  assert.equal(state.buttons, 1 << 2);

  state.writes.length = 0;
  page.RC.releasePointers();
  assert.deepEqual([left.x, left.y], [0, 0.5], 'yaw centred, throttle kept');
  assert.deepEqual([right.x, right.y], [0, 0]);
  assert.equal(state.buttons, 0);
  for (const el of [left.gate, right.gate, a.root]) {
    assert.ok(!el.classList.contains('is-active'));
  }
  assert.ok(!a.root.captured.has(3), 'capture handed back');
  assert.deepEqual(state.writes.filter((w) => w[0] === 'button'), [['button', 2, false]], 'B was never held');

  // The same fingers move and lift afterwards: nothing happens.
  state.writes.length = 0;
  page.RC.releasePointers();
  touch(left, 1, 120, 60);
  touch(right, 2, 290, 60);
  a.root.dispatch('pointerup', { pointerId: 3 });
  gps.root.dispatch('pointerup', { pointerId: 4, clientX: 0, clientY: 0 });
  assert.deepEqual(state.writes, []);
  assert.equal(gps.on, false, 'a tap cut short by the release does not act');
  // New touches work as usual.
  b.root.dispatch('pointerdown', { pointerId: 5 });
  assert.equal(state.buttons, 1 << 3);
});

test('stick moves cost no layout: one gate read per touch, a transform only when the position changes', () => {
  const page = loadControls();
  const state = recordingState();
  const stick = makeStick(page, state, { axisX: 2, axisY: 3, latchY: false, initialY: 0 });
  const writes = [];
  const style = stick.travel.style;
  stick.travel.style = new Proxy(style, {
    set(target, name, value) {
      writes.push([name, value]);
      target[name] = value;
      return true;
    },
  });
  stick.thumb.style = new Proxy(stick.thumb.style, {
    set(target, name) {
      assert.fail(`the thumb itself got ${String(name)}`);
      return false;
    },
  });
  touch(stick, 1, 200, 150, 'pointerdown');
  assert.equal(stick.gate.boxQueries, 1, 'the gate is read as the finger lands');
  assert.deepEqual(writes, [], 'landing on the centre changes nothing drawn');
  for (let i = 0; i < 20; i++) {
    touch(stick, 1, 210 + (i % 2) * 10, 150);
  }
  touch(stick, 1, 220, 150);
  touch(stick, 1, 220, 150);
  assert.equal(stick.gate.boxQueries, 1, 'moves read no layout');
  assert.equal(writes.length, 20, 'one write per changed position, none for a repeat');
  assert.ok(writes.every(([name]) => name === 'transform'));
  assert.equal(state.writes.filter((w) => w[0] === 'commit').length, 24, 'every move is committed');
});

test('thumb painter messages: a position packs into one number and back, to 1/4095 of the range', () => {
  const { RC } = loadControls();
  const out = {};
  for (const [index, x, y] of [[0, 0, 0], [1, -1, 1], [1, 1, -1], [0, 0.3333, -0.7071], [1, -0.0001, 0.9999]]) {
    const packed = RC.packPosition(index, x, y);
    assert.ok(Number.isSafeInteger(packed) && packed >= 0, `${packed}`);
    RC.unpackPosition(packed, out);
    assert.equal(out.index, index);
    assert.ok(Math.abs(out.x - x) <= 1 / 4095 && Math.abs(out.y - y) <= 1 / 4095, `${[x, y]} came back as ${[out.x, out.y]}`);
  }
  RC.unpackPosition(RC.packPosition(1, -1, 1), out);
  assert.deepEqual([out.x, out.y], [-1, 1], 'the ends exactly');
});

test('thumb painter look: box shadows read from computed styles, inset ones left out', () => {
  const { RC } = loadControls();
  // Plain copies: the page's objects come from another realm.
  const shadows = (text) => JSON.parse(JSON.stringify(RC.parseShadows(text)));
  assert.deepEqual(shadows('rgba(12, 15, 11, 0.5) 0px 0px 0px 1px, rgba(200, 243, 33, 0.35) 0px 0px 26px 0px'), [
    { color: 'rgba(12, 15, 11, 0.5)', x: 0, y: 0, blur: 0, spread: 1 },
    { color: 'rgba(200, 243, 33, 0.35)', x: 0, y: 0, blur: 26, spread: 0 },
  ]);
  assert.deepEqual(shadows('rgb(1, 2, 3) -2px 3.5px 4px, rgb(0, 0, 0) 1px 1px 2px 0px inset'), [
    { color: 'rgb(1, 2, 3)', x: -2, y: 3.5, blur: 4, spread: 0 },
  ]);
  assert.deepEqual(shadows('none'), []);
  assert.deepEqual(shadows(''), []);
});
