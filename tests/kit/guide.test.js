'use strict';
// The guide against the controller page itself: its index map tables
// against the page's own layout map, and the first-frame example against the
// frame the real page scripts send (run in the page-test sandbox).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { createPage } = require('../web/unit/sandbox');

const ROOT = path.resolve(__dirname, '..', '..');
const GUIDE = fs.readFileSync(path.join(ROOT, 'docs', 'direct-connect.md'), 'utf8').split('\n');
const APP_JS = fs.readFileSync(path.join(ROOT, 'web', 'js', 'app.js'), 'utf8');

// The page's LAYOUT literal, evaluated on its own.
function pageLayout() {
  const m = /var LAYOUT = (\{[\s\S]*?\n {2}\});/.exec(APP_JS);
  assert.ok(m, 'web/js/app.js has no LAYOUT literal');
  return vm.runInNewContext('(' + m[1] + ')');
}

// Rows of the guide's table whose header starts with `firstHeader`: the
// cells of each row, keyed by the first cell.
function table(firstHeader) {
  const start = GUIDE.findIndex((l) => l.startsWith('| ' + firstHeader + ' |'));
  assert.ok(start >= 0, `no table headed "${firstHeader}"`);
  const rows = new Map();
  for (let i = start + 2; i < GUIDE.length && GUIDE[i].startsWith('|'); i++) {
    const cells = GUIDE[i].split('|').slice(1, -1).map((c) => c.trim());
    rows.set(cells[0], cells);
  }
  return rows;
}

function examples(check) {
  const out = [];
  GUIDE.forEach((line, i) => {
    if (line === `<!-- check: ${check} -->` && GUIDE[i + 1] === '```json') {
      out.push(GUIDE[i + 2]);
    }
  });
  return out;
}

test('the axis table names each stick axis as the page drives it', () => {
  const layout = pageLayout();
  const axes = table('Axis');
  const driven = new Set();
  for (const stick of layout.sticks) {
    const x = axes.get(String(stick.axisX));
    const y = axes.get(String(stick.axisY));
    assert.ok(x && y, `axes ${stick.axisX}/${stick.axisY} are missing`);
    assert.match(x[1], new RegExp(`"${stick.label.replace(/\//g, '\\/')}"`), `axis ${stick.axisX} names its stick`);
    assert.match(x[1], /horizontal/);
    assert.match(y[1], /vertical/);
    assert.match(x[2], /springs back to 0/);
    if (stick.latchY) {
      assert.match(y[2], /latched/);
      assert.match(y[2], new RegExp(`starts at \\+${stick.initialY} `));
    } else {
      assert.match(y[2], /springs back to 0/);
      assert.match(y[2], new RegExp(`starts at ${stick.initialY}$`));
    }
    driven.add(stick.axisX).add(stick.axisY);
  }
  for (let i = 0; i < 8; i++) {
    assert.ok(axes.has(String(i)), `axis ${i} has a row`);
    if (!driven.has(i)) {
      assert.equal(axes.get(String(i))[1], 'nothing', `axis ${i}`);
    }
  }
});

test('the guide says the stick mode is the pilot\'s choice and the indices stay the same', () => {
  const layout = pageLayout();
  const text = GUIDE.join('\n').replace(/\s+/g, ' ');
  const modes = layout.radioMode;
  assert.ok(text.includes(`"${modes.title}"`), `the menu's "${modes.title}" is named`);
  for (const option of modes.options) {
    assert.ok(text.includes(`"${option.label}"`), `"${option.label}" is named`);
    for (const label of option.labels || []) {
      assert.ok(text.includes(`"${label}"`), `mode ${option.value}'s caption "${label}" is named`);
    }
  }
  assert.match(text, /stick mode is the pilot's choice/);
  assert.match(text, /games keep reading the same indices/);
  // The axes it names per mode are the page's: the throttle is the latched
  // vertical, whichever stick carries it.
  const throttle = layout.sticks.find((s) => s.latchY).axisY;
  assert.ok(text.includes(`${throttle} always the throttle`), `axis ${throttle} is always the throttle`);
});

test('the button table gives every control of the page its bit, value, label and kind', () => {
  const layout = pageLayout();
  const rows = table('Bit');
  const expect = [];
  const momentary = [...layout.corners, ...layout.face.buttons, layout.reset];
  for (const b of momentary) {
    expect.push({ bit: b.button, labels: [b.label], kind: /^momentary/ });
  }
  const groups = { mode: /flight-mode group/, hud: /HUD group/ };
  for (const selector of layout.selectors) {
    selector.options.forEach((o, i) => {
      const atStart = i === selector.selected;
      expect.push({ bit: o.button, labels: [o.label, o.tag], kind: groups[selector.name], atStart });
    });
  }
  expect.push({ bit: layout.gps.button, labels: [layout.gps.onLabel, layout.gps.offLabel], kind: /toggle; off at start/ });

  const used = new Set();
  for (const e of expect) {
    const row = rows.get(String(e.bit));
    assert.ok(row, `bit ${e.bit} has a row`);
    assert.equal(Number(row[1]), 2 ** e.bit, `value of bit ${e.bit}`);
    for (const label of e.labels) {
      assert.ok(row[3].includes(`"${label}"`), `bit ${e.bit}: "${label}" in ${row[3]}`);
    }
    assert.match(row[4], e.kind, `kind of bit ${e.bit}`);
    if (e.atStart !== undefined) {
      assert.equal(/selected at start/.test(row[4]), e.atStart, `bit ${e.bit} at start`);
    }
    used.add(e.bit);
  }
  const highest = Math.max(...used);
  assert.equal(used.size, highest + 1, 'the page uses bits 0 to the highest without a gap');
  assert.equal(rows.get(`${highest + 1}–31`)[2], 'nothing');
  // The start state as the text states it.
  const startMask = expect.filter((e) => e.atStart).reduce((m, e) => m + 2 ** e.bit, 0);
  assert.ok(GUIDE.some((l) => l.includes(`mask`) && l.includes(String(startMask))) ||
    GUIDE.some((l) => l.trim().startsWith(String(startMask))), `the start mask ${startMask} is stated`);
});

test('the first-frame example is what the page sends before any touch', () => {
  const [example] = examples('page first-frame');
  assert.ok(example, 'no page first-frame example');
  const page = createPage({ skeleton: true }).loadPage();
  page.fireLoaded();
  page.lastSocket().serverOpen();
  page.frame(1000);
  assert.equal(page.lastSocket().sent[0], example);
});
