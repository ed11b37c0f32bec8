'use strict';
// Pairing on the page (js/pairing.js with the link and the assembled page):
// the code from the address's fragment, what the field says, the code in the
// controller address, and a refusal that shows the field instead of a retry.

const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage, pageScripts } = require('./sandbox');

const SCRIPTS = pageScripts();

test('the code from the fragment: six letters or digits, upper-cased', () => {
  const { RC } = createPage().load('js/pairing.js');
  const cases = [
    ['#K7M2QP', 'K7M2QP'], ['#k7m2qp', 'K7M2QP'], ['K7M2QP', 'K7M2QP'], ['#K7M2Q%50', 'K7M2QP'],
    ['', ''], ['#', ''], ['#K7M2Q', ''], ['#K7M2QPX', ''], ['#K7-M2Q', ''], ['#%E0%A4%A', ''],
  ];
  for (const [hash, code] of cases) {
    assert.equal(RC.pairingCodeFromHash(hash), code, hash);
  }
  assert.equal(RC.cleanPairingCode(' k7-m2 qp9'), 'K7M2QP');
});

test('the code and the secret from the fragment: the secret only beside a code, 26 letters or digits', () => {
  const { RC } = createPage().load('js/pairing.js');
  const S = 'ABCDEFGHJKMNPQRSTUVWXYZ234';
  const cases = [
    [`#K7M2QP-${S}`, 'K7M2QP', S], [`#k7m2qp-${S.toLowerCase()}`, 'K7M2QP', S],
    [`#K7M2QP%2D${S}`, 'K7M2QP', S], ['#K7M2QP', 'K7M2QP', ''],
    [`#K7M2QP-${S}X`, 'K7M2QP', ''], [`#K7M2QP-${S.slice(1)}`, 'K7M2QP', ''], ['#K7M2QP-', 'K7M2QP', ''],
    [`#K7M2QP-${S}-X`, '', ''], [`#-${S}`, '', ''], [`#K7M2Q-${S}`, '', ''],
  ];
  for (const [hash, code, secret] of cases) {
    assert.deepEqual({ ...RC.pairingFromHash(hash) }, { code, secret }, hash);
  }
});

test('what the field says for each refusal', () => {
  const { RC } = createPage().load('js/pairing.js');
  const T = RC.PAIRING_TEXTS;
  assert.equal(T.ask, 'Digite o c\u00f3digo mostrado no computador');
  assert.equal(RC.pairingRefusalText(4401, '', 'pairing code required', ''), T.ask);
  assert.equal(RC.pairingRefusalText(4401, 'AAAAAA', 'wrong pairing code', ''), T.wrong);
  assert.equal(RC.pairingRefusalText(4401, 'AAAAAA', 'wrong pairing code', 'K7M2QP'), T.wrong);
  // Replaced while connected, or refused after it had been let in here.
  assert.equal(RC.pairingRefusalText(4401, 'K7M2QP', 'pairing code replaced', ''), T.changed);
  assert.equal(RC.pairingRefusalText(4401, 'K7M2QP', 'wrong pairing code', 'K7M2QP'), T.changed);
  // A secret turned down came from a QR code older than the code.
  assert.equal(RC.pairingRefusalText(4401, 'secret=ABC', 'wrong pairing code', ''), T.changed);
  assert.equal(RC.pairingRefusalText(4401, 'code=AAAAAA', 'wrong pairing code', 'secret=ABC'), T.wrong);
  // The wait the server names.
  assert.equal(RC.pairingRefusalText(4429, 'code=AAAAAA', 'too many wrong codes: wait 10 s', ''),
    'Muitas tentativas. Aguarde 10 s e digite o c\u00f3digo de novo');
  assert.equal(RC.pairingRefusalText(4429, 'code=AAAAAA', 'too many wrong codes: wait 1 s', ''),
    'Muitas tentativas. Aguarde 1 s e digite o c\u00f3digo de novo');
  assert.equal(RC.pairingRefusalText(4429, '', 'too many wrong codes: wait 37 s', ''),
    'Muitas tentativas. Aguarde 37 s e digite o c\u00f3digo de novo');
  // A reason without a number: no made-up one.
  assert.equal(RC.pairingRefusalText(4429, 'code=AAAAAA', '', ''), T.waitUnknown);
  assert.equal(RC.pairingRefusalText(4429, 'code=AAAAAA', 'too many wrong codes: wait s', ''), T.waitUnknown);
  assert.equal(RC.pairingWaitSeconds('too many wrong codes: wait 7 s'), 7);
  assert.equal(RC.pairingWaitSeconds('wait 7 s'), null);
});

test('the page keeps the code and the secret per address, sends the secret, and a typed code drops it', () => {
  const S = 'ABCDEFGHJKMNPQRSTUVWXYZ234';
  const storage = new Map();
  const page = createPage({ storage }).load('js/pairing.js');
  const pairing = new page.RC.Pairing(page.context);
  assert.equal(pairing.query(), '');
  pairing.remember('K7M2QP', S);
  assert.equal(pairing.query(), `secret=${S}`);
  assert.equal(pairing.code(), 'K7M2QP');
  assert.deepEqual([...storage.keys()].sort(),
    ['flyvane.pairing-secret.192.168.0.10:8765', 'flyvane.pairing.192.168.0.10:8765']);
  // Another page of the same address finds both.
  assert.equal(new page.RC.Pairing(page.context).query(), `secret=${S}`);
  pairing.remember('ABCDEF');
  assert.equal(pairing.query(), 'code=ABCDEF');
  assert.equal(pairing.secret(), '');
  pairing.remember('K7M2QP', S);
  pairing.forget();
  assert.equal(pairing.query(), '');
  assert.equal(storage.size, 0);
});

test('the link sends the code and a refusal stops the retries', () => {
  const page = createPage().load('js/websocket.js');
  const statuses = [];
  const refusals = [];
  const link = new page.RC.Link((s) => statuses.push(s));
  let code = 'code=K7M2QP';
  link.code = () => code;
  link.onRefused = (...args) => refusals.push(args);
  assert.equal(link.url(), 'ws://192.168.0.10:8765/ws/controller?code=K7M2QP');
  link.connect();
  assert.equal(page.lastSocket().url, 'ws://192.168.0.10:8765/ws/controller?code=K7M2QP');
  page.lastSocket().serverOpen();
  page.lastSocket().serverClose(4401, 'pairing code replaced');
  assert.deepEqual(refusals, [[4401, 'code=K7M2QP', 'pairing code replaced']]);
  assert.equal(statuses[statuses.length - 1], 'refused');
  // No retry, however long the page waits.
  page.at(60000);
  assert.equal(page.sockets.length, 1);
  // Told again, it connects with whatever code it has now.
  code = '';
  link.connect();
  assert.equal(page.lastSocket().url, 'ws://192.168.0.10:8765/ws/controller');
  // An ordinary close still retries.
  page.lastSocket().serverClose(1006);
  page.at(60000 + 600);
  assert.equal(page.sockets.length, 3);
});

test('the assembled page: refused without a code, asks, connects with the typed one', () => {
  const page = createPage({ skeleton: true }).load(...SCRIPTS);
  page.fireLoaded();
  assert.equal(page.sockets[0].url, 'ws://192.168.0.10:8765/ws/controller');
  page.sockets[0].serverClose(4401);
  const form = page.document.getElementById('pairing');
  assert.ok(form, 'the field is there');
  assert.equal(form.getAttribute('data-open'), 'true');
  assert.equal(page.document.getElementById('pairing-text').textContent, 'Digite o c\u00f3digo mostrado no computador');
  const input = page.document.getElementById('pairing-code');
  assert.equal(input.getAttribute('autocapitalize'), 'characters');
  assert.equal(page.document.getElementById('link-text').textContent, 'C\u00d3DIGO');
  page.at(30000);
  assert.equal(page.sockets.length, 1, 'no retry while the field is shown');
  // Five characters wait; the sixth connects at once.
  input.value = 'k7m2q';
  input.dispatch('input', {});
  assert.equal(page.sockets.length, 1);
  input.value = 'k7m2qp';
  input.dispatch('input', {});
  assert.equal(page.sockets.length, 2);
  assert.equal(page.lastSocket().url, 'ws://192.168.0.10:8765/ws/controller?code=K7M2QP');
  // Wrong: it says so.
  page.lastSocket().serverClose(4401);
  assert.equal(page.document.getElementById('pairing-text').textContent,
    'C\u00f3digo incorreto. Digite o c\u00f3digo mostrado no computador');
  input.value = 'ABCDEF';
  input.dispatch('input', {});
  page.lastSocket().serverOpen();
  // Opened is not yet let in: a refusal comes right after the handshake.
  assert.equal(form.getAttribute('data-open'), 'true');
  page.at(page.clock.now + 500);
  assert.equal(form.getAttribute('data-open'), 'false');
  assert.equal(page.document.getElementById('link-text').textContent, 'CONECTADO');
});

test('the assembled page: a QR code scanned while it is open (a new fragment) connects with its secret', () => {
  const S = 'ABCDEFGHJKMNPQRSTUVWXYZ234';
  const page = createPage({ skeleton: true }).load(...SCRIPTS);
  const replaced = [];
  page.context.history = { state: null, replaceState: (state, title, url) => replaced.push(url) };
  page.context.location.pathname = '/';
  page.context.location.search = '';
  page.fireLoaded();
  page.sockets[0].serverClose(4401, 'pairing code required');
  assert.equal(page.document.getElementById('pairing').getAttribute('data-open'), 'true');
  // Not a pairing fragment: nothing happens.
  page.context.location.hash = '#menu';
  page.window.dispatch('hashchange', {});
  assert.equal(page.sockets.length, 1);
  page.context.location.hash = `#K7M2QP-${S}`;
  page.window.dispatch('hashchange', {});
  assert.equal(page.sockets.length, 2);
  assert.equal(page.lastSocket().url, `ws://192.168.0.10:8765/ws/controller?secret=${S}`);
  assert.deepEqual(replaced, ['/', '/'], 'the fragment leaves the address bar');
  page.lastSocket().serverOpen();
  page.at(page.clock.now + 500);
  assert.equal(page.document.getElementById('pairing').getAttribute('data-open'), 'false');
  assert.equal(page.document.getElementById('link-text').textContent, 'CONECTADO');
});
