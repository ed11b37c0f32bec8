'use strict';
// Browser processes for the engine tests. Each one leads its own process
// group, so stopping it takes its children (content processes, the web
// process, MiniBrowser under the driver) with it, on every path: a normal
// stop, a failed test, or the test runner exiting underneath.

const { spawn } = require('node:child_process');

const running = new Set();

function killGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch (err) {
    if (err.code !== 'ESRCH') throw err;
  }
}

// Whatever is still running when Node exits dies with it.
process.on('exit', () => {
  for (const child of running) killGroup(child.pid, 'SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => process.exit(128 + (signal === 'SIGINT' ? 2 : signal === 'SIGTERM' ? 15 : 1)));
}

// Starts `command` as the leader of a new process group. The returned
// child collects its output in `child.output` (both streams, for messages)
// and resolves `child.exited` with its exit status.
function spawnGroup(command, args, options = {}) {
  const child = spawn(command, args, {
    ...options,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.output = '';
  child.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
    child.once('error', (err) => resolve({ code: null, signal: null, error: err }));
  });
  if (child.pid) {
    running.add(child);
    child.exited.then(() => running.delete(child));
  }
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (d) => {
      child.output += d;
      if (child.output.length > 1 << 20) child.output = child.output.slice(-(1 << 19));
    });
  }
  return child;
}

// Resolves with the first match of `pattern` in the child's output.
function waitForOutput(child, pattern, what, timeoutMs) {
  return new Promise((resolve, reject) => {
    const done = (fn, value) => {
      clearTimeout(timer);
      child.stdout.off('data', look);
      child.stderr.off('data', look);
      fn(value);
    };
    const look = () => {
      const m = pattern.exec(child.output);
      if (m) done(resolve, m);
    };
    const timer = setTimeout(() => done(reject, new Error(
      `${what}: nothing within ${timeoutMs} ms; output so far:\n${child.output}`)), timeoutMs);
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.exited.then(({ code, signal, error }) => done(reject, new Error(
      `${what}: the process ended first (code ${code}, signal ${signal}${error ? ', ' + error.message : ''}):\n${child.output}`)));
    look();
  });
}

// Stops the whole group: SIGTERM, then SIGKILL for whatever still runs
// after `graceMs`. A leader that already exited may have left children
// behind, so the group is always killed.
async function stopGroup(child, graceMs = 3000) {
  if (!child || !child.pid) return;
  killGroup(child.pid, 'SIGTERM');
  const timer = setTimeout(() => killGroup(child.pid, 'SIGKILL'), graceMs);
  await child.exited;
  clearTimeout(timer);
  killGroup(child.pid, 'SIGKILL');
  // Until the last member is gone (helpers reparented to init included).
  const end = Date.now() + 15000;
  while (groupAlive(child.pid) && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function groupAlive(pid) {
  try {
    process.kill(-pid, 0);
    return true;
  } catch (err) {
    return err.code !== 'ESRCH';
  }
}

module.exports = { spawnGroup, waitForOutput, stopGroup };
