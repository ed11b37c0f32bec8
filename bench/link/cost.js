'use strict';
// What the data channel costs the relay, through the link bench's
// namespaces with Debian's chromium as the phones: the relay process's CPU
// time per state with a finger moving 120 times a second (the page's
// ceiling), and its resident memory per phone connected, for the page
// flying over the WebSocket alone and for the page as it is (the channel).
// Each path gets a relay of its own per run, started afresh, so memory one
// path's phones left behind never counts for the other. Needs root.
//
//   node bench/link/cost.js [--seconds 20] [--warmup 3] [--runs 3] [--phones 8] [--perf DIR]
//
// With --perf, perf records the relay's call graphs over each CPU window
// into DIR/<path>-<run>.data (for perf report).
// The CPU time is the sum of the relay's threads' run time from
// /proc/<pid>/task/*/schedstat (nanoseconds), beside utime + stime from
// /proc/<pid>/stat; memory is VmRSS from /proc/<pid>/status.
//
// Environment: FLYVANE_RELAY (default build/release/bin/flyvane-relay).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const harness = require('../../tests/web/browser/harness');
const { performance } = require('node:perf_hooks');
const { LinkBench, PATHS, LANDSCAPE, countSends, withoutPeerConnection, openController } = require('./flight');
const { usageError, parseArgs: parseBenchArgs, requirePositive } = require('./args');

const { sleep, waitUntil } = harness;

const DEFAULTS = { seconds: 20, warmup: 3, runs: 3, phones: 8, perf: '' };
const CLOCK_TICK_MS = 10;  // USER_HZ is 100 on Linux
const CHANNEL_UP = /Canal de dados aberto/g;

function parseArgs(argv) {
  const out = parseBenchArgs(argv, DEFAULTS, 'usage: node bench/link/cost.js [--seconds S] [--warmup S] [--runs N] [--phones N] [--perf DIR]');
  requirePositive(out, ['seconds', 'warmup', 'runs', 'phones']);
  return out;
}

// The relay's CPU time so far: its threads' run time (ns) and its ticks.
function cpuOf(pid) {
  let runNs = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      runNs += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // A thread that ended in between.
    }
  }
  // Fields after the command's closing parenthesis: utime is the 14th
  // field of the line, stime the 15th.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);
  return { runNs, ticks };
}

// The relay namespace's UDP datagrams and TCP segments sent so far (the
// relay is all that sends UDP there; TCP includes the game's).
function sentOf(pid) {
  const lines = fs.readFileSync(`/proc/${pid}/net/snmp`, 'utf8').split('\n');
  const field = (proto, name) => {
    const [head, values] = lines.filter((l) => l.startsWith(`${proto}:`));
    return Number(values.split(/\s+/)[head.split(/\s+/).indexOf(name)]);
  };
  return { udp: field('Udp', 'OutDatagrams'), tcp: field('Tcp', 'OutSegs') };
}

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

// `phones` pages on the relay at once, each connected (and with its channel
// open, on the page path); the relay's RSS before and with them.
async function memory(bench, pathName, phones) {
  const pid = bench.relay.pid;
  const contexts = [];
  const upBefore = (bench.relayOutput.match(CHANNEL_UP) || []).length;
  await sleep(1000);
  const before = rssKiB(pid);
  try {
    for (let i = 0; i < phones; i++) {
      const context = await bench.browser.newContext({ viewport: LANDSCAPE, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
      contexts.push(context);
      if (PATHS[pathName].noPeerConnection) await context.addInitScript(withoutPeerConnection);
      const page = await context.newPage();
      await page.goto(bench.origin + '/');
      await waitUntil('the page\'s link to open', () => page.evaluate(() => {
        const text = document.getElementById('link-text');
        return text && text.textContent === 'CONECTADO';
      }), 15000, 50);
    }
    if (!PATHS[pathName].noPeerConnection) {
      await waitUntil(`${phones} channels open`, () => (bench.relayOutput.match(CHANNEL_UP) || []).length - upBefore >= phones, 15000);
    }
    // Let the handshakes' and the first states' buffers settle.
    await sleep(2000);
    const withPhones = rssKiB(pid);
    return { before, withPhones, perPhoneKiB: (withPhones - before) / phones };
  } finally {
    for (const context of contexts) await context.close().catch(() => {});
  }
}

// In the page: the finger's pointer id and the element it came down on.
function noteDown() {
  window.addEventListener('pointerdown', (e) => {
    window.__costFinger = { id: e.pointerId, target: e.target };
  }, true);
}

// In the page: 120 moves a second around a circle in the gate, dispatched
// on the touched element with the finger's pointer id, so the page's own
// handlers, pacing and paths carry them. A browser's real touch moves come
// once per frame, 60 a second in headless chromium; a phone with a 120 Hz
// screen gives twice that.
function circle({ cx, cy, radius, hz }) {
  const { id, target } = window.__costFinger;
  const t0 = performance.now();
  let next = t0;
  window.__costMoving = true;
  const step = () => {
    if (!window.__costMoving) return;
    const angle = (2 * Math.PI * (performance.now() - t0)) / 1500;
    target.dispatchEvent(new PointerEvent('pointermove', {
      pointerId: id, pointerType: 'touch', isPrimary: true, buttons: 1, bubbles: true, cancelable: true,
      clientX: cx + radius * Math.cos(angle), clientY: cy + radius * Math.sin(angle),
    }));
    next += 1000 / hz;
    setTimeout(step, Math.max(0, next - performance.now()));
  };
  step();
}

// One flight of `seconds` at 120 moves a second on a clean link, after
// `warmup` (the channel opening); the relay's CPU over its window, per
// state the page built.
async function cpu(bench, pathName, seconds, warmup, perfFile) {
  const pid = bench.relay.pid;
  const context = await bench.browser.newContext({ viewport: LANDSCAPE, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
  try {
    if (PATHS[pathName].noPeerConnection) await context.addInitScript(withoutPeerConnection);
    await context.addInitScript(countSends);
    await context.addInitScript(noteDown);
    const { page, touch, gate } = await openController(context, bench.origin);
    await touch.down(2, gate.cx, gate.cy);
    await page.evaluate(circle, { cx: gate.cx, cy: gate.cy, radius: 0.6 * gate.half, hz: 120 });
    await sleep(warmup * 1000);
    const counted = () => page.evaluate(() => Object.assign({}, window.__linkBench.counts));
    const from = await counted();
    const perf = perfFile ? spawn('perf', ['record', '-q', '-F', '10000', '-g', '-p', String(pid), '-o', perfFile], { stdio: 'ignore' }) : null;
    const start = cpuOf(pid);
    const sentFrom = sentOf(pid);
    const startedAt = performance.now();
    await sleep(seconds * 1000);
    const end = cpuOf(pid);
    const sentTo = sentOf(pid);
    if (perf) {
      perf.kill('SIGINT');
      await new Promise((resolve) => perf.once('exit', resolve));
    }
    const elapsed = (performance.now() - startedAt) / 1000;
    const to = await counted();
    const status = await page.evaluate(() => fetch('/api/status').then((r) => r.json()).catch(() => null));
    await page.evaluate(() => { window.__costMoving = false; });
    await touch.up(2);
    const runMs = (end.runNs - start.runNs) / 1e6;
    const tickMs = (end.ticks - start.ticks) * CLOCK_TICK_MS;
    const states = to.seq - from.seq;
    return {
      seconds: elapsed,
      states,
      statesPerSecond: states / elapsed,
      sends: { webSocket: to.webSocket - from.webSocket, channel: to.channel - from.channel },
      path: status && status.path,
      udpOut: sentTo.udp - sentFrom.udp,
      tcpOut: sentTo.tcp - sentFrom.tcp,
      runMs,
      tickMs,
      usPerState: (runMs * 1000) / states,
      sharePct: (runMs / (elapsed * 1000)) * 100,
    };
  } finally {
    await context.close().catch(() => {});
  }
}

function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const reason = LinkBench.unavailable();
  if (reason) throw usageError(`the cost bench cannot run: ${reason}`);
  const paths = ['websocket', 'page'];
  const results = new Map(paths.map((p) => [p, []]));
  for (let run = 0; run < args.runs; run++) {
    for (const pathName of paths) {
      const bench = await new LinkBench().start();
      try {
        const mem = await memory(bench, pathName, args.phones);
        const perfFile = args.perf ? path.join(args.perf, `${pathName}-${run + 1}.data`) : '';
        const c = await cpu(bench, pathName, args.seconds, args.warmup, perfFile);
        results.get(pathName).push({ mem, cpu: c });
        console.error(`${pathName} run ${run + 1}: ${c.states} states (${c.statesPerSecond.toFixed(1)}/s, `
          + `${c.sends.webSocket} on the WebSocket, ${c.sends.channel} on the channel, path ${c.path}), `
          + `relay sent ${(c.udpOut / c.seconds).toFixed(1)} datagrams/s and ${(c.tcpOut / c.seconds).toFixed(1)} TCP segments/s, `
          + `relay CPU ${c.runMs.toFixed(1)} ms (${c.tickMs} ms in ticks) = ${c.usPerState.toFixed(1)} us per state, `
          + `${c.sharePct.toFixed(2)}% of a core; RSS ${mem.before} kB, ${mem.withPhones} kB with ${args.phones} phones `
          + `= ${mem.perPhoneKiB.toFixed(0)} kB per phone`);
      } finally {
        await bench.close();
      }
    }
  }
  const each = (p, f, digits) => results.get(p).map((r) => f(r).toFixed(digits)).join(', ');
  const med = (p, f) => median(results.get(p).map(f));
  console.log(`the relay's cost: ${args.seconds} s at 120 moves a second per run, ${args.phones} phones for memory, ${args.runs} run(s); a fresh relay per path and run`);
  console.log('');
  console.log('| path | states/s | relay CPU per state (each run) | median | share of a core | UDP / TCP sent per s | RSS per phone (each run) | median |');
  console.log('|---|---|---|---|---|---|---|---|');
  for (const p of paths) {
    console.log(`| ${PATHS[p].label} | ${med(p, (r) => r.cpu.statesPerSecond).toFixed(1)} | ${each(p, (r) => r.cpu.usPerState, 1)} us `
      + `| ${med(p, (r) => r.cpu.usPerState).toFixed(1)} us | ${med(p, (r) => r.cpu.sharePct).toFixed(2)}% `
      + `| ${med(p, (r) => r.cpu.udpOut / r.cpu.seconds).toFixed(0)} / ${med(p, (r) => r.cpu.tcpOut / r.cpu.seconds).toFixed(0)} `
      + `| ${each(p, (r) => r.mem.perPhoneKiB, 0)} kB | ${med(p, (r) => r.mem.perPhoneKiB).toFixed(0)} kB |`);
  }
  const ratio = med('page', (r) => r.cpu.usPerState) / med('websocket', (r) => r.cpu.usPerState);
  const extra = (med('page', (r) => r.mem.perPhoneKiB) - med('websocket', (r) => r.mem.perPhoneKiB)) / 1024;
  console.log('');
  console.log(`channel / WebSocket CPU per state: ${ratio.toFixed(2)}x (goal at most 1.5x); `
    + `memory per phone: ${extra >= 0 ? '+' : ''}${extra.toFixed(2)} MB (goal at most +2 MB)`);
}

main().catch((err) => {
  console.error(err.plain ? err.message : err.stack || String(err));
  process.exitCode = 1;
});
