'use strict';
// The real flyvane-relay with --demo, --record and --replay, seen by a game
// on /ws/game and a controller on /ws/controller.
//
// Environment: FLYVANE_RELAY (path of flyvane-relay).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { freePort, waitUntil, sleep, ROOT } = require('../web/browser/harness');

const WebSocket = require(require.resolve('ws', { paths: [ROOT] }));
const RELAY = process.env.FLYVANE_RELAY;
const GAME_LINE = /Jogo \(mesma máquina\): ws:\/\/127\.0\.0\.1:(\d+)\/ws\/game/;
const OFF = '{"type":"controller","connected":false}';
const ON = '{"type":"controller","connected":true}';
const NEUTRAL = frame([0, 0, 0, 0, 0, 0, 0, 0], 0);

function frame(axes, buttons) {
  return `{"type":"state","axes":[${axes.map((v) => v.toFixed(4)).join(',')}],"buttons":${buttons}}`;
}

// The relay with extra arguments; resolves once it serves (the game line),
// or with its exit when it stops before that.
function startRelay(args) {
  return new Promise((resolve, reject) => {
    // Pairing on, as by default: the simulated controller and the
    // recordings need no code, the test's phone brings the banner's.
    const child = spawn(RELAY, ['--bind', '127.0.0.1', '--pairing', 'on', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    const run = { child, stdout: '', stderr: '', port: 0, code: '' };
    run.exit = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
    run.stop = async () => {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      const result = await run.exit;
      clearTimeout(timer);
      return result;
    };
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => { run.stderr += d; });
    child.stdout.on('data', (d) => {
      run.stdout += d;
      const m = GAME_LINE.exec(run.stdout);
      if (m && !run.port) {
        run.port = Number(m[1]);
        const code = /^Código de pareamento: (\S+)$/m.exec(run.stdout);
        run.code = code ? code[1] : '';
        // The mode lines follow the banner at once.
        setTimeout(() => resolve(run), 100);
      }
    });
    run.exit.then(() => { if (!run.port) resolve(run); });
    setTimeout(() => {
      if (run.port) return;
      child.kill('SIGKILL');  // a relay that never served is not left running
      reject(new Error('relay did not start: ' + run.stdout + run.stderr));
    }, 15000);
  });
}

async function game(port) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}/ws/game`);
  const g = { messages: [], socket };
  socket.on('message', (data) => g.messages.push({ at: performance.now(), text: data.toString() }));
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  await waitUntil('the greeting', () => g.messages.length >= 2, 5000);
  g.texts = () => g.messages.map((m) => m.text);
  return g;
}

async function controller(run) {
  assert.ok(run.code, 'the banner shows the pairing code');
  const socket = new WebSocket(`ws://127.0.0.1:${run.port}/ws/controller?code=${run.code}`);
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  return socket;
}

// Removed by the test's end, however it ends.
function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'flyvane-relay-kit-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('--demo: 100 to 125 states a second with presence on; a phone takes over at once without a presence change; the demo resumes 2 s after', async (t) => {
  const relay = await startRelay(['--port', String(await freePort()), '--demo']);
  t.after(() => relay.stop());
  assert.match(relay.stdout, /Demonstração ativa/);
  const g = await game(relay.port);
  t.after(() => g.socket.terminate());
  await waitUntil('presence on', () => g.texts().includes(ON), 5000);

  // Two whole seconds of the demo.
  const from = g.messages.length;
  const start = performance.now();
  await sleep(2000);
  const window = g.messages.slice(from).filter((m) => m.at <= start + 2000);
  const states = window.filter((m) => m.text.startsWith('{"type":"state"'));
  assert.ok(states.length >= 200 && states.length <= 250, `${states.length / 2} states a second`);
  assert.ok(!window.some((m) => m.text === OFF), 'presence stays on');
  assert.ok(new Set(states.map((m) => m.text)).size > 100, 'the state keeps changing');

  // A phone: its first message takes over, and no demo state follows it.
  const pad = await controller(relay);
  const mine = frame([0.1234, 0.5, -0.25, 0, 0, 0, 0, 0], 4745);
  const mark = g.messages.length;
  pad.send(mine);
  const timer = setInterval(() => pad.send(mine), 50);
  t.after(() => clearInterval(timer));
  await waitUntil('the phone state', () => g.texts().slice(mark).includes(mine), 5000);
  await sleep(500);
  const after = g.texts().slice(mark);
  const first = after.indexOf(mine);
  // The demo hands over like one driver to another: presence stays on, and
  // the state games hear before the phone's is the demo's own.
  assert.ok(first <= 4, `at most a few demo messages before the hand-over: ${first}`);
  assert.ok(after.slice(0, first).every((text) => text.startsWith('{"type":"state"') && text !== NEUTRAL),
    `only demo states before the phone's: ${after.slice(0, first)}`);
  assert.ok(g.texts()[mark + first - 1] !== NEUTRAL, 'no neutral state before the phone\'s');
  assert.ok(after.slice(first).every((text) => text === mine), 'only the phone drives');

  // The phone leaves: presence off at once, the demo back about 2 s later.
  clearInterval(timer);
  const leaving = g.messages.length;
  pad.close();
  await waitUntil('presence off', () => g.texts().slice(leaving).includes(OFF), 5000);
  const offAt = g.messages.find((m, i) => i >= leaving && m.text === OFF).at;
  await waitUntil('the demo again', () => g.messages.some((m, i) => i >= leaving && m.text === ON), 8000);
  const onAt = g.messages.find((m, i) => i >= leaving && m.text === ON).at;
  assert.ok(onAt - offAt >= 1950 && onAt - offAt < 4000, `resumed after ${Math.round(onAt - offAt)} ms`);
});

test('--record then --replay: the same messages in the same order, each within 10 ms of its recorded time', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'session.jsonl');

  const recording = await startRelay(['--port', String(await freePort()), '--record', file]);
  t.after(() => recording.stop());
  assert.match(recording.stdout, /Gravando em .*session\.jsonl/);
  const live = await game(recording.port);
  const pad = await controller(recording);
  // Irregular gaps, as a real link gives them.
  for (let i = 0; i < 40; i++) {
    pad.send(frame([Math.sin(i / 5), 1 - i / 40, i % 7 === 0 ? -0.00001 : 0.3, 0, 0, 0, 0, 0], 1056 + (i % 5)));
    await sleep(5 + ((i * 7) % 30));
  }
  pad.close();
  await waitUntil('presence off', () => live.texts().slice(2).includes(OFF), 5000);
  live.socket.terminate();
  assert.equal((await recording.stop()).code, 0);

  const lines = fs.readFileSync(file, 'utf8').split('\n');
  assert.equal(lines.pop(), '', 'the file ends with a whole line');
  const recorded = lines.map((l) => JSON.parse(l));
  assert.deepEqual(recorded.map((r) => JSON.stringify(r.msg)), live.texts().map((x) => JSON.stringify(JSON.parse(x))));
  assert.ok(lines.every((l, i) => l.endsWith(live.texts()[i] + '}')), 'each message exactly as the game got it');

  // Every replay must give the same messages in the same order. Times are
  // judged on the best of three replays: another process taking both cores
  // for a moment delays a message without a fault of ours, while a wrong
  // schedule (drift, a wrong unit, a late start) fails all three.
  let worst = Infinity;
  for (let attempt = 0; attempt < 3 && worst > 10; attempt++) {
    const replay = await startRelay(['--port', String(await freePort()), '--replay', file]);
    try {
      assert.match(replay.stdout, /Reproduzindo .*session\.jsonl \(\d+ mensagens/);
      const g = await game(replay.port);
      await waitUntil('the whole replay', () => g.messages.length >= recorded.length, 10000);
      await sleep(200);
      g.socket.terminate();
      assert.deepEqual(g.texts(), live.texts());
      // From the first replayed message on, against the recorded times; the
      // least delayed message sets the origin.
      const offsets = recorded.slice(2).map((r, i) => g.messages[i + 2].at - r.t);
      const origin = Math.min(...offsets);
      worst = Math.max(...offsets.map((o) => o - origin));
    } finally {
      await replay.stop();
    }
  }
  assert.ok(worst <= 10, `a message came ${worst.toFixed(1)} ms off its recorded time`);
});

test('--replay keeps time: each step at its offset from the first, the first apart from the second', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'paced.jsonl');
  // 50 states 20 ms apart, with a pause of 300 ms after the 26th.
  const times = [];
  for (let i = 0, at = 0; i < 50; i++, at += i === 26 ? 300 : 20) times.push(at);
  const states = times.map((at, i) => frame([i / 100, 1, 0, 0, 0, 0, 0, 0], 1056));
  fs.writeFileSync(file, times.map((at, i) => `{"t":${at},"msg":${states[i]}}`).join('\n') + '\n');

  // Judged on the best of five replays: another process may hold both
  // cores for a moment, while a fault of the schedule shows in all of them.
  let best = null;
  for (let attempt = 0; attempt < 5 && !(best && best.ok); attempt++) {
    const replay = await startRelay(['--port', String(await freePort()), '--replay', file]);
    try {
      const g = await game(replay.port);
      const replayed = () => g.messages.slice(2).filter((m) => m.text.startsWith('{"type":"state"'));
      await waitUntil('the whole replay', () => replayed().length >= states.length, 15000);
      g.socket.terminate();
      const got = replayed().slice(0, states.length);
      assert.deepEqual(got.map((m) => m.text), states);
      // Against the first replayed state: a step may come late (a busy
      // machine), never early; the first must not be held back until the
      // second is due.
      const offsets = got.slice(1).map((m, i) => m.at - got[0].at - times[i + 1]).sort((a, b) => a - b);
      const run = {
        firstGap: got[1].at - got[0].at,
        pause: got[26].at - got[25].at,
        earliest: offsets[0],
        median: offsets[offsets.length >> 1],
        latest: offsets[offsets.length - 1],
      };
      // Typical steps within 3 ms, the worst within a bound that drift, a
      // wrong unit or pacing from the previous send would exceed.
      run.ok = run.firstGap > 15 && run.earliest > -3 && run.median <= 3 && run.latest <= 50;
      console.log(`replay: first gap ${run.firstGap.toFixed(2)} ms, pause ${run.pause.toFixed(1)} ms, ` +
        `offsets ${run.earliest.toFixed(2)} to ${run.latest.toFixed(2)} ms, median ${run.median.toFixed(2)} ms`);
      if (!best || run.ok || (!best.ok && run.latest - run.earliest < best.latest - best.earliest)) best = run;
    } finally {
      await replay.stop();
    }
  }
  assert.ok(best.firstGap > 15, `the first state came ${best.firstGap.toFixed(2)} ms before the second`);
  assert.ok(best.earliest > -3, `a step came ${(-best.earliest).toFixed(2)} ms early against the first`);
  assert.ok(best.median <= 3, `steps came ${best.median.toFixed(2)} ms late`);
  assert.ok(best.latest <= 50, `a step came ${best.latest.toFixed(2)} ms late`);
});

test('a bad recording: exit 2 with the line number, before serving', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'bad.jsonl');
  fs.writeFileSync(file, [
    `{"t":0,"msg":${OFF}}`,
    `{"t":10,"msg":${ON}}`,
    `{"t":10,"msg":{"type":"state","axes":[0,0,0],"buttons":0}}`,
    `{"t":20,"msg":${OFF}}`,
  ].join('\n') + '\n');
  const run = await startRelay(['--port', String(await freePort()), '--replay', file]);
  t.after(() => run.stop());
  const { code } = await run.exit;
  assert.equal(code, 2);
  assert.match(run.stderr, /linha 3/);
  assert.ok(run.stderr.includes(file), run.stderr);
  assert.doesNotMatch(run.stdout, /Jogo/, 'nothing was served');
});

test('--demo with --replay is refused with a clear message', async (t) => {
  const run = await startRelay(['--demo', '--replay', 'whatever.jsonl']);
  t.after(() => run.stop());
  const { code } = await run.exit;
  assert.equal(code, 2);
  assert.match(run.stderr, /--demo e --replay não podem ser usados juntos/);
});
