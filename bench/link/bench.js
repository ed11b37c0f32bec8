'use strict';
// The phone's link under faults: the real page in headless chromium in one
// network namespace, the real relay and a game in another, a veth between
// them and nftables dropping packets both ways on the relay's side. For
// each fault and each way the page may send, the longest gap between two
// states at the game, the p50 and p99 gaps, the time from a touch move to
// the game, and how many states left on each path. Paths take turns within
// each run, so a load change on the machine hits them alike. Needs root.
//
//   node bench/link/bench.js [--seconds 20] [--warmup 3] [--runs 1]
//     [--conditions none,outage60,outage150,loss2,loss5,udp-start,udp-mid]
//     [--paths websocket,page]
//
// Environment: FLYVANE_RELAY (default build/release/bin/flyvane-relay).

const { LinkBench, CONDITIONS, PATHS } = require('./flight');
const { usageError, parseArgs: parseBenchArgs, requirePositive } = require('./args');

const DEFAULTS = {
  seconds: 20,
  warmup: 3,
  runs: 1,
  conditions: Object.keys(CONDITIONS).join(','),
  paths: 'websocket,page',
};

function parseArgs(argv) {
  const out = parseBenchArgs(argv, DEFAULTS, 'usage: node bench/link/bench.js [--seconds S] [--warmup S] [--runs N] [--conditions A,B] [--paths A,B]');
  for (const [key, table] of [['conditions', CONDITIONS], ['paths', PATHS]]) {
    out[key] = out[key].split(',').filter(Boolean);
    const unknown = out[key].filter((k) => !(k in table));
    if (unknown.length) throw usageError(`unknown ${key}: ${unknown.join(', ')} (known: ${Object.keys(table).join(', ')})`);
  }
  requirePositive(out, ['seconds', 'warmup', 'runs']);
  return out;
}

const ms = (v) => (Number.isFinite(v) ? `${Math.round(v)}` : '-');
const ms1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');

function row(condition, pathName, results) {
  const gaps = results.map((r) => ms(r.longestGap)).join(', ');
  const mean = (f) => results.reduce((s, r) => s + f(r), 0) / results.length;
  const rate = (f) => mean((r) => f(r) / r.seconds).toFixed(0);
  // The relay's view as each run ended, each different one once: the path,
  // and the share lost.
  const relay = results.map((r) => {
    if (!r.status) return 'no answer';
    if (!('path' in r.status)) return 'not reported';
    return `${r.status.path || 'none'}${Number.isFinite(r.status.lostPct) ? ` ${r.status.lostPct.toFixed(1)}% lost` : ''}`;
  }).filter((v, i, all) => all.indexOf(v) === i).join(', ');
  return `| ${CONDITIONS[condition].label} | ${PATHS[pathName].label} | ${gaps} ms | ${ms1(mean((r) => r.p50Gap))} / ${ms1(mean((r) => r.p99Gap))} ms`
    + ` | ${ms1(mean((r) => r.p50Latency))} / ${ms1(mean((r) => r.p99Latency))} ms`
    + ` | ${ms1(mean((r) => r.p50Transit))} / ${ms1(mean((r) => r.p99Transit))} ms | ${mean((r) => r.perSecond).toFixed(1)}`
    + ` | ${rate((r) => r.sends.webSocket)} / ${rate((r) => r.sends.channel)} | ${relay} | ${results.reduce((s, r) => s + r.disconnects, 0)} |`;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const reason = LinkBench.unavailable();
  if (reason) throw usageError(`the link bench cannot run: ${reason}`);
  const bench = await new LinkBench().start();
  const results = new Map();
  try {
    console.error(`relay at ${bench.origin} (namespace ${bench.pair.relayNs}), phone at ${bench.pair.phoneAddress}`);
    for (const condition of args.conditions) {
      for (let run = 0; run < args.runs; run++) {
        for (const pathName of args.paths) {
          const r = await bench.fly({ condition, pathName, seconds: args.seconds, warmup: args.warmup });
          const key = `${condition}\t${pathName}`;
          if (!results.has(key)) results.set(key, []);
          results.get(key).push(r);
          console.error(`${condition} ${pathName} run ${run + 1}: longest gap ${ms(r.longestGap)} ms, `
            + `${r.states} states (${r.perSecond.toFixed(1)}/s), sent ${r.sends.webSocket} on the WebSocket and ${r.sends.channel} on the channel`);
        }
      }
    }
  } finally {
    await bench.close();
  }
  console.log(`${args.seconds} s per run after ${args.warmup} s of warm-up, ${args.runs} run(s) each; faults on the relay's side, both ways`);
  console.log('');
  console.log('| fault on the link | path | longest gap (each run) | gap p50 / p99 | move to game p50 / p99 | page to game p50 / p99 | states/s | sent/s WebSocket / channel | path at the relay | phone dropped |');
  console.log('|---|---|---|---|---|---|---|---|---|---|');
  for (const condition of args.conditions) {
    for (const pathName of args.paths) {
      console.log(row(condition, pathName, results.get(`${condition}\t${pathName}`)));
    }
  }
}

main().catch((err) => {
  // A bad command line or a machine that cannot run it: the message is enough.
  console.error(err.plain ? err.message : err.stack || String(err));
  process.exitCode = 1;
});
