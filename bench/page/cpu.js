'use strict';
// The controller page's cost on a phone: headless chromium at 844 x 390,
// scale 2, with touch; the main thread's busy share (TaskDuration over wall
// time from the DevTools Performance metrics) while idle and while a finger
// moves the right stick every 8 ms, unthrottled and with the CPU slowed 4x
// (a mid-range phone). With `--before REV` the page as it was at REV is
// measured side by side, served in place of the embedded one; a bare page
// that sends on every pointermove shows what the browser itself costs.
//
//   node bench/page/cpu.js [--seconds 4] [--before REV]
//
// Environment: FLYVANE_RELAY (default build/release/bin/flyvane-relay).

const { performance } = require('node:perf_hooks');
const {
  SERVED_PAGE_ARGS, harness, parseArgs, pageAt, serveFiles, serveBare, startRelay,
} = require('./common');

const { chromium } = require(require.resolve('playwright-core', { paths: [harness.ROOT] }));
const { Touch, sleep, waitUntil } = harness;

const ARGS = parseArgs(process.argv.slice(2), { seconds: 4, before: '', rates: '1,4' });
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', ...SERVED_PAGE_ARGS,
];
const MOVE_EVERY_MS = 8;

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  const out = {};
  for (const m of list) out[m.name] = m.value;
  return out;
}

// Busy shares of the main thread between two readings.
function shares(a, b) {
  const wall = b.Timestamp - a.Timestamp;
  const part = (name) => (b[name] - a[name]) / wall;
  return {
    busy: part('TaskDuration'),
    script: part('ScriptDuration'),
    layout: part('LayoutDuration'),
    style: part('RecalcStyleDuration'),
  };
}

async function measure(cdp, seconds, during) {
  const a = await metrics(cdp);
  await during(seconds * 1000);
  const b = await metrics(cdp);
  return shares(a, b);
}

// A finger on the right stick, moving on a circle, one move every 8 ms.
async function moveFinger(touch, gate, ms) {
  const start = performance.now();
  await touch.down(1, gate.cx, gate.cy);
  for (let i = 1; ; i++) {
    const due = start + i * MOVE_EVERY_MS;
    const now = performance.now();
    if (now - start >= ms) break;
    if (due > now) await sleep(due - now);
    const angle = i / 20;
    await touch.move(1, gate.cx + Math.cos(angle) * gate.width * 0.3, gate.cy + Math.sin(angle) * gate.height * 0.3);
  }
  await touch.up(1);
}

async function run(browser, relay, variant, rate) {
  const context = await browser.newContext({
    viewport: { width: 844, height: 390 }, deviceScaleFactor: 2, hasTouch: true, isMobile: true,
  });
  if (variant.files) await serveFiles(context, relay.origin(), variant.files);
  if (variant.bare) await serveBare(context, relay.origin());
  const page = await context.newPage();
  try {
    const cdp = await context.newCDPSession(page);
    await page.goto(relay.origin() + (variant.bare ? '/bare' : '/'));
    if (!variant.bare) {
      await waitUntil('the link to open',
        () => page.evaluate(() => document.getElementById('link-text').textContent === 'CONECTADO'), 10000);
    }
    const gate = await page.$eval(variant.bare ? '#gate' : '#stick-right .stick-gate', (e) => {
      const r = e.getBoundingClientRect();
      return { cx: r.left + r.width / 2, cy: r.top + r.height / 2, width: r.width, height: r.height };
    });
    await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
    await cdp.send('Emulation.setCPUThrottlingRate', { rate });
    await sleep(1000);
    const idle = await measure(cdp, ARGS.seconds, (ms) => sleep(ms));
    const touch = new Touch(cdp);
    const moving = await measure(cdp, ARGS.seconds, (ms) => moveFinger(touch, gate, ms));
    return { idle, moving };
  } finally {
    await context.close();
  }
}

function pct(x) {
  return (100 * x).toFixed(1) + '%';
}

async function main() {
  const variants = [{ name: 'page' }, { name: 'bare', bare: true }];
  if (ARGS.before) variants.unshift({ name: `page@${ARGS.before}`, files: pageAt(ARGS.before) });
  const rates = String(ARGS.rates).split(',').map(Number);
  const relay = await startRelay();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  try {
    console.log(`main-thread busy share, ${ARGS.seconds} s each (moving: script / layout / style)`);
    console.log('variant'.padEnd(22) + 'cpu'.padStart(5) + 'idle'.padStart(9) + 'moving'.padStart(9) + '   breakdown');
    for (const rate of rates) {
      for (const v of variants) {
        const r = await run(browser, relay, v, rate);
        const m = r.moving;
        console.log(v.name.padEnd(22) + `${rate}x`.padStart(5) + pct(r.idle.busy).padStart(9) + pct(m.busy).padStart(9)
          + `   ${pct(m.script)} / ${pct(m.layout)} / ${pct(m.style)}`);
      }
    }
  } finally {
    await browser.close();
    await relay.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
