'use strict';
// Pairing in Debian's chromium against the real relay with pairing on: the QR
// address (code in the fragment) connects at once and leaves the address bar
// clean; a typed address asks for the code, says when it is wrong, connects
// with the right one and remembers it across a reload; a new code sends the
// page back to the field.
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
  fs.writeFileSync(settings, `pairing_code=${CODE}\n`);
  port = await freePort();
  await startRelay();
  assert.equal(relay.code, CODE, 'the banner shows the code from the settings');
  browser = await launchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (relay) await relay.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

// A phone: a browser context of its own (its own storage), every WebSocket
// the page opens recorded with how it closed.
async function phone() {
  const context = await browser.newContext({ viewport: { width: 844, height: 390 }, hasTouch: true, isMobile: true });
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

test('the QR address connects at once, drives, and its fragment leaves the address bar', async () => {
  const { context, page, sockets, errors } = await phone();
  const game = await new GameClient(port).connect();
  try {
    await page.goto(`${relay.origin()}/#${CODE}`);
    await waitUntil('"CONECTADO"', async () => (await linkText(page)) === 'CONECTADO');
    assert.equal(page.url(), `${relay.origin()}/`, 'no fragment in the address bar');
    assert.equal(await stored(page), CODE);
    assert.equal(await fieldShown(page), false);
    assert.deepEqual(sockets.map((s) => s.url), [`ws://127.0.0.1:${port}/ws/controller?code=${CODE}`]);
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

test('a new code sends the page back to the field', async () => {
  const { context, page, errors } = await phone();
  try {
    await page.goto(`${relay.origin()}/#${CODE}`);
    await waitUntil('"CONECTADO"', async () => (await linkText(page)) === 'CONECTADO');

    // The relay again, on the same port, with a new code.
    await relay.stop();
    await startRelay(['--new-code']);
    assert.notEqual(relay.code, CODE);
    assert.match(fs.readFileSync(settings, 'utf8'), new RegExp(`^pairing_code=${relay.code}$`, 'm'), 'the new code is saved');

    await waitUntil('the field', () => fieldShown(page), 10000);
    assert.equal(await fieldText(page), CHANGED);
    assert.equal(await stored(page), null);
    await page.locator('#pairing-code').fill(relay.code);
    await waitUntil('"CONECTADO" with the new code', async () => (await linkText(page)) === 'CONECTADO');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
