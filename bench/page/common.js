'use strict';
// Shared pieces of the page benchmarks: the real relay and a game on
// /ws/game (the browser tests' harness), an older copy of the page taken
// from git and served in place of the embedded one, and small statistics.

const { execFileSync } = require('node:child_process');
const path = require('node:path');
const harness = require('../../tests/web/browser/harness');

const { ROOT } = harness;
const RELAY = process.env.FLYVANE_RELAY || path.join(ROOT, 'build', 'release', 'bin', 'flyvane-relay');

const CONTENT_TYPES = {
  '.html': 'text/html',
  '.css': 'text/css',
  '.js': 'application/javascript',
  '.png': 'image/png',
  '.webmanifest': 'application/manifest+json',
};

// Options: `--before REV` also measures the page as it was at REV, `--runs N`,
// anything else by name.
function parseArgs(argv, defaults) {
  const out = Object.assign({}, defaults);
  for (let i = 0; i < argv.length; i++) {
    const m = /^--([a-z-]+)$/.exec(argv[i]);
    if (!m || i + 1 >= argv.length) {
      throw new Error(`usage: [--before REV] [--runs N] ... (bad argument ${argv[i]})`);
    }
    const key = m[1].replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    const value = argv[++i];
    out[key] = typeof defaults[key] === 'number' ? Number(value) : value;
  }
  return out;
}

// The files under web/ at `rev`, by URL path.
function pageAt(rev) {
  const listing = execFileSync('git', ['-C', ROOT, 'ls-tree', '-r', '--name-only', rev, 'web/'], { encoding: 'utf8' });
  const files = new Map();
  for (const name of listing.split('\n').filter(Boolean)) {
    const body = execFileSync('git', ['-C', ROOT, 'show', `${rev}:${name}`], { maxBuffer: 1 << 26 });
    const urlPath = name === 'web/index.html' ? '/' : name.slice('web'.length);
    files.set(urlPath, { body, contentType: CONTENT_TYPES[path.extname(name)] || 'application/octet-stream' });
    if (urlPath === '/') files.set('/index.html', files.get('/'));
  }
  return files;
}

// Serves `files` instead of the relay's own page in `context`; the
// WebSocket still goes to the relay.
async function serveFiles(context, origin, files) {
  await context.route(`${origin}/**`, (route) => {
    const file = files.get(new URL(route.request().url()).pathname);
    if (!file) return route.continue();
    return route.fulfill({ status: 200, contentType: file.contentType, body: file.body });
  });
}

// A page that sends the whole state on every pointermove and nothing else
// (bar a keep-alive while still), on a gate where the right stick would be.
const BARE_PAGE = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>bare</title>
<style>html,body{margin:0;height:100%;background:#000}
#gate{position:absolute;right:10%;top:20%;width:300px;height:300px;border-radius:50%;background:#333;touch-action:none}</style>
</head><body><div id="gate"></div><script>
'use strict';
var ws = new WebSocket('ws://' + location.host + '/ws/controller');
var gate = document.getElementById('gate');
var axes = [0, 1, 0, 0, 0, 0, 0, 0];
var last = 0;
function send() {
  if (ws.readyState !== 1) return;
  var parts = axes.map(function (a) { return Math.max(-1, Math.min(1, a)).toFixed(4); });
  ws.send('{"type":"state","axes":[' + parts.join(',') + '],"buttons":1056}');
  last = performance.now();
}
gate.addEventListener('pointerdown', function (e) { gate.setPointerCapture(e.pointerId); e.preventDefault(); });
gate.addEventListener('pointermove', function (e) {
  if (!gate.hasPointerCapture(e.pointerId)) return;
  var r = gate.getBoundingClientRect();
  axes[2] = ((e.clientX - r.left) / r.width) * 2 - 1;
  axes[3] = ((e.clientY - r.top) / r.height) * 2 - 1;
  send();
});
setInterval(function () { if (performance.now() - last >= 100) send(); }, 20);
</script></body></html>`;

// Serves the bare page at /bare.
async function serveBare(context, origin) {
  await context.route(`${origin}/bare`, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: BARE_PAGE }));
}

// Pages fulfilled by the bench (the bare page, an old copy) count as coming
// from outside the machine; let them reach the relay on loopback anyway.
const SERVED_PAGE_ARGS = ['--disable-features=LocalNetworkAccessChecks'];

function quantile(sorted, q) {
  if (!sorted.length) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

async function startRelay() {
  const relay = new harness.Relay(RELAY);
  await relay.start(await harness.freePort());
  return relay;
}

module.exports = {
  BARE_PAGE, SERVED_PAGE_ARGS, harness, serveBare, parseArgs, pageAt, serveFiles, quantile, startRelay };
