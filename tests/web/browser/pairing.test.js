'use strict';
// Pairing in Debian's chromium against the real relay with pairing on: the QR
// address (code and secret in the fragment) connects at once with the secret
// and leaves the address bar clean; a typed address asks for the code, says
// when it is wrong, connects with the right one and remembers it across a
// reload; a new code sends the page back to the field and the old QR address
// opens nothing; too many wrong codes show the wait the server names, while
// the QR address from the same phone still connects at once.
//
// Environment: FLYVANE_RELAY (path of flyvane-relay).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Relay, GameClient, launchBrowser, freePort, sleep, waitUntil, ROOT } = require('./harness');

const RELAY = process.env.FLYVANE_RELAY || path.join(ROOT, 'build', 'release', 'bin', 'flyvane-relay');
const CODE = 'K7M2QP';
const ASK = 'Digite o código mostrado no computador';
const WRONG = 'Código incorreto. Digite o código mostrado no computador';
const CHANGED = 'O código mudou. Digite o código mostrado no computador';
const SECRET = 'ABCDEFGHJKMNPQRSTUVWXYZ234';
const waitText = (seconds) => `Muitas tentativas. Aguarde ${seconds} s e digite o código de novo`;

// A copy of the relay with a settings file of its own (beside it), so that
// its code is this test's and no other test's.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'flyvane-pairing-'));
const program = path.join(dir, 'flyvane-relay');
const settings = path.join(dir, 'flyvane-server.conf');

let relay;
let browser;
let port;

async function startRelay(args = []) {
  relay = new Relay(program);
  await relay.start(port, ['--pairing', 'on', ...args]);
  assert.equal(relay.port, port, 'the relay took the port');
}

test.before(async () => {
  fs.copyFileSync(RELAY, program);
  fs.chmodSync(program, 0o755);
  fs.writeFileSync(settings, `pairing_code=${CODE}\npairing_secret=${SECRET}\n`);
  port = await freePort();
  await startRelay();
  assert.equal(relay.code, CODE, 'the banner shows the code from the settings');
  // A pipe is a log: the secret is not in it.
  assert.ok(!relay.output.includes(SECRET), relay.output);
  browser = await launchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (relay) await relay.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

// A phone: a browser context of its own (its own storage), every WebSocket
// the page opens recorded with how it closed (the close code and reason the
// page itself got, in window.__closes).
async function phone() {
  const context = await browser.newContext({ viewport: { width: 844, height: 390 }, hasTouch: true, isMobile: true });
  await context.addInitScript(() => {
    const closes = window.__closes = [];
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('close', (e) => closes.push({ url: this.url, code: e.code, reason: e.reason }));
      }
    };
  });
  const page = await context.newPage();
  const sockets = [];
  page.on('websocket', (ws) => {
    const entry = { url: ws.url(), closed: false };
    sockets.push(entry);
    ws.on('close', () => { entry.closed = true; });
  });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  return { context, page, sockets, errors };
}

const linkText = (page) => page.evaluate(() => document.getElementById('link-text').textContent);
const fieldShown = (page) => page.evaluate(() => {
  const form = document.getElementById('pairing');
  return !!form && form.getAttribute('data-open') === 'true' && getComputedStyle(form).display !== 'none';
});
const fieldText = (page) => page.evaluate(() => document.getElementById('pairing-text').textContent);
const stored = (page) => page.evaluate((host) => localStorage.getItem('flyvane.pairing.' + host), `127.0.0.1:${port}`);
const storedSecret = (page) =>
  page.evaluate((host) => localStorage.getItem('flyvane.pairing-secret.' + host), `127.0.0.1:${port}`);
const closes = (page) => page.evaluate(() => window.__closes.slice());
const secretIn = (text) => /^pairing_secret=(\S+)$/m.exec(text)[1];

test('the QR address connects at once with its secret, drives, and its fragment leaves the address bar', async () => {
  const { context, page, sockets, errors } = await phone();
  const game = await new GameClient(port).connect();
  try {
    await page.goto(`${relay.origin()}/#${CODE}-${SECRET}`);
    await waitUntil('"CONECTADO"', async () => (await linkText(page)) === 'CONECTADO');
    assert.equal(page.url(), `${relay.origin()}/`, 'no fragment in the address bar');
    assert.equal(await page.evaluate(() => window.location.hash), '');
    assert.equal(await stored(page), CODE);
    assert.equal(await storedSecret(page), SECRET);
    assert.equal(await fieldShown(page), false);
    assert.deepEqual(sockets.map((s) => s.url), [`ws://127.0.0.1:${port}/ws/controller?secret=${SECRET}`]);
    // It drives: its first state reaches the game.
    await game.waitForState('the page\'s first state', () => true, 0);
    assert.deepEqual(errors, []);
  } finally {
    game.close();
    await context.close();
  }
});

test('a typed address asks for the code, says a wrong one is wrong, connects with the right one and keeps it', async () => {
  const { context, page, sockets, errors } = await phone();
  try {
    await page.goto(`${relay.origin()}/`);
    await waitUntil('the field', () => fieldShown(page));
    assert.equal(await fieldText(page), ASK);
    assert.equal(await linkText(page), 'CÓDIGO');
    const field = page.locator('#pairing-code');
    assert.equal(await field.getAttribute('autocapitalize'), 'characters');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'pairing-code');
    // Refused, not failed: no retry while the field waits.
    await sleep(1500);
    assert.equal(sockets.length, 1, 'one attempt, no endless CONECTANDO');

    await field.fill('aaaaaa');
    await waitUntil('"wrong"', async () => (await fieldText(page)) === WRONG);
    assert.equal(sockets[1].url, `ws://127.0.0.1:${port}/ws/controller?code=AAAAAA`);
    assert.equal(await stored(page), null, 'a wrong code is not kept');

    // The right one, typed in lower case: connects as soon as it is whole.
    await field.fill(CODE.toLowerCase());
    await waitUntil('"CONECTADO"', async () => (await linkText(page)) === 'CONECTADO');
    // The field goes once the server has kept the link.
    await waitUntil('the field to go', async () => !(await fieldShown(page)));
    assert.equal(await stored(page), CODE);

    // Remembered across a reload: no field.
    const before = sockets.length;
    await page.reload();
    await waitUntil('"CONECTADO" after the reload', async () => (await linkText(page)) === 'CONECTADO');
    assert.equal(await fieldShown(page), false);
    assert.equal(sockets[before].url, `ws://127.0.0.1:${port}/ws/controller?code=${CODE}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a new code sends the page back to the field, and the old QR address opens nothing', async () => {
  const { context, page, errors } = await phone();
  const old = await phone();
  try {
    await page.goto(`${relay.origin()}/#${CODE}-${SECRET}`);
    await waitUntil('"CONECTADO"', async () => (await linkText(page)) === 'CONECTADO');

    // The relay again, on the same port, with a new code.
    await relay.stop();
    await startRelay(['--new-code']);
    assert.notEqual(relay.code, CODE);
    const text = fs.readFileSync(settings, 'utf8');
    assert.match(text, new RegExp(`^pairing_code=${relay.code}$`, 'm'), 'the new code is saved');
    const secret = secretIn(text);
    assert.notEqual(secret, SECRET, 'and a new secret with it');
    assert.ok(!relay.output.includes(secret));

    await waitUntil('the field', () => fieldShown(page), 10000);
    assert.equal(await fieldText(page), CHANGED);
    assert.equal(await stored(page), null);
    assert.equal(await storedSecret(page), null);
    await page.locator('#pairing-code').fill(relay.code);
    await waitUntil('"CONECTADO" with the new code', async () => (await linkText(page)) === 'CONECTADO');
    assert.deepEqual(errors, []);

    // The old QR address: refused, the page says the code changed.
    await old.page.goto(`${relay.origin()}/#${CODE}-${SECRET}`);
    await waitUntil('the field for the old QR address', () => fieldShown(old.page));
    assert.equal(await fieldText(old.page), CHANGED);
    assert.deepEqual(await closes(old.page),
      [{ url: `ws://127.0.0.1:${port}/ws/controller?secret=${SECRET}`, code: 4401, reason: 'wrong pairing code' }]);
    // The new one connects at once.
    await old.page.goto(`${relay.origin()}/#${relay.code}-${secret}`);
    await waitUntil('"CONECTADO" with the new QR address', async () => (await linkText(old.page)) === 'CONECTADO');
    assert.deepEqual(old.errors, []);
  } finally {
    await context.close();
    await old.context.close();
  }
});

// Last: it leaves this address waiting. Five wrong codes, then the wait the
// server names in its refusal, counted down by the server between tries;
// the phone that scans the QR code is let in all the same.
test('too many wrong codes show the real wait, and the QR address still connects at once', async () => {
  const { context, page, errors } = await phone();
  const scanner = await phone();
  try {
    // A relay of its own: no wrong guess from the tests before counts.
    await relay.stop();
    await startRelay();
    const secret = secretIn(fs.readFileSync(settings, 'utf8'));
    await page.goto(`${relay.origin()}/`);
    await waitUntil('the field', () => fieldShown(page));
    const field = page.locator('#pairing-code');
    for (let i = 1; i <= 5; i++) {
      await field.fill('AAAAAA');
      await waitUntil(`refusal ${i}`, async () => (await closes(page)).length === i + 1);
    }
    let seen = await closes(page);
    assert.deepEqual(seen.slice(1, 5).map((c) => [c.code, c.reason]), Array(4).fill([4401, 'wrong pairing code']));
    assert.deepEqual([seen[5].code, seen[5].reason], [4429, 'too many wrong codes: wait 10 s']);
    await waitUntil('the wait', async () => (await fieldText(page)) === waitText(10));

    // Two seconds on, the right code still waits: for what is left.
    await sleep(2000);
    await field.fill(CODE);
    await waitUntil('the second wait', async () => (await closes(page)).length === 7);
    seen = await closes(page);
    assert.equal(seen[6].code, 4429);
    const m = /^too many wrong codes: wait (\d+) s$/.exec(seen[6].reason);
    assert.ok(m, seen[6].reason);
    const left = Number(m[1]);
    assert.ok(left >= 1 && left <= 8, `${left} s left`);
    await waitUntil('the wait left', async () => (await fieldText(page)) === waitText(left));

    // The same address, with the QR code's secret: in at once.
    await scanner.page.goto(`${relay.origin()}/#${relay.code}-${secret}`);
    await waitUntil('"CONECTADO" with the secret', async () => (await linkText(scanner.page)) === 'CONECTADO');
    assert.deepEqual(await closes(scanner.page), []);
    assert.deepEqual(errors, []);
    assert.deepEqual(scanner.errors, []);
  } finally {
    await context.close();
    await scanner.context.close();
  }
});
