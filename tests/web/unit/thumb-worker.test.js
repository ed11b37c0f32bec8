'use strict';
// The thumb painter's worker (js/thumb-worker.js) run as a worker, with
// recording canvases: sizing from the look, the sprite, one draw per
// display frame, and only the thumb's old square cleared.

const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage, createWorker, FakeCanvas } = require('./sandbox');

const { RC } = createPage().load('js/thumb-worker.js');

// At scale 2: a 40 px thumb with a shadow reaching 12 px makes a sprite of
// 2 * (ceil(40 + 24) + 2) = 132 px; the canvas is 400 px, the centre at 200.
const LOOK = {
  scale: 2, size: 200, centre: 100, travel: 50, diameter: 40, fill: 'rgb(1, 2, 3)',
  shadows: [{ color: 'rgba(200, 243, 33, 0.35)', x: 0, y: 0, blur: 10, spread: 2 }],
  dotDiameter: 10, dotBorder: 2, dotBorderColor: 'rgb(4, 5, 6)',
};
const HALF = 66;

function at(x, y) {
  return [Math.round((LOOK.centre + x * LOOK.travel) * LOOK.scale) - HALF, Math.round((LOOK.centre + y * LOOK.travel) * LOOK.scale) - HALF];
}

function drawn(canvas) {
  return canvas.getContext('2d').calls.filter(([name]) => name === 'clearRect' || name === 'drawImage')
    .map(([name, ...args]) => (name === 'drawImage' ? [name, ...args.slice(1)] : [name, ...args]));
}

function setUp(options) {
  const worker = createWorker('js/thumb-worker.js', options);
  const canvases = [new FakeCanvas(300, 150), new FakeCanvas(300, 150)];
  canvases.forEach((canvas, index) => worker.message({ index, canvas, x: 0, y: index ? 0 : 1 }));
  return { worker, canvases };
}

test('the file is a page script too: it names its own address and packs positions', () => {
  assert.equal(RC.THUMB_WORKER_URL, 'js/thumb-worker.js');
  assert.equal(typeof RC.packPosition, 'function');
  const worker = createWorker('js/thumb-worker.js');
  assert.equal(typeof worker.context.onmessage, 'function', 'run without a window, it listens as the worker');
  assert.equal(worker.context.RC, undefined, 'and leaves no page namespace behind');
});

test('a look sizes the canvas, draws the thumb where the stick is, and says so', () => {
  const { worker, canvases } = setUp();
  assert.deepEqual(drawn(canvases[0]), [], 'nothing before the look');
  worker.message({ index: 0, look: LOOK });
  assert.deepEqual([canvases[0].width, canvases[0].height], [400, 400]);
  assert.deepEqual(drawn(canvases[0]), [['clearRect', 0, 0, 400, 400], ['drawImage', ...at(0, 1)]]);
  assert.deepEqual(worker.posted, [0], 'the page learns the canvas shows the thumb');
  assert.deepEqual(drawn(canvases[1]), [], 'the other stick is left alone');
  // The sprite: the shadow under the fill, then the dot's ring.
  assert.equal(worker.sprites.length, 1);
  const sprite = worker.sprites[0];
  assert.deepEqual([sprite.width, sprite.height], [2 * HALF, 2 * HALF]);
  const calls = sprite.getContext('2d').calls;
  const arcs = calls.filter(([name]) => name === 'arc').map((c) => c.slice(1, 4));
  assert.deepEqual(arcs, [[HALF, HALF, 44], [HALF, HALF, 40], [HALF, HALF, 8]], 'shadow, fill, ring radii at scale 2');
  assert.deepEqual(calls.filter(([name]) => name === 'set fillStyle').map((c) => c[1]), [LOOK.shadows[0].color, LOOK.fill]);
  assert.deepEqual(calls.filter(([name]) => name === 'set shadowBlur').map((c) => c[1]), [20, 0]);
  assert.deepEqual(calls.filter(([name]) => name === 'set lineWidth').map((c) => c[1]), [4]);
  assert.equal(calls.filter(([name]) => name === 'stroke').length, 1);
});

test('positions: one draw per display frame with the latest, only the old square cleared', () => {
  const { worker, canvases } = setUp();
  worker.message({ index: 0, look: LOOK }).message({ index: 1, look: LOOK });
  const before = [drawn(canvases[0]).length, drawn(canvases[1]).length];
  worker.message(RC.packPosition(0, 0.5, 0.5));
  worker.message(RC.packPosition(0, -1, 0));
  worker.message(RC.packPosition(1, 0.25, -0.25));
  assert.equal(worker.pendingFrames(), 1, 'one frame asked for, however many moves');
  assert.equal(drawn(canvases[0]).length, before[0], 'nothing drawn before the frame');
  assert.equal(worker.frame(), 1);
  assert.deepEqual(drawn(canvases[0]).slice(before[0]), [['clearRect', ...at(0, 1), 2 * HALF, 2 * HALF], ['drawImage', ...at(-1, 0)]]);
  assert.deepEqual(drawn(canvases[1]).slice(before[1]), [['clearRect', ...at(0, 0), 2 * HALF, 2 * HALF], ['drawImage', ...at(0.25, -0.25)]]);
  assert.equal(worker.pendingFrames(), 0);
  // A stick that did not move is not drawn again.
  worker.message(RC.packPosition(1, 0, 0));
  worker.frame();
  assert.equal(drawn(canvases[0]).length, before[0] + 2);
  assert.deepEqual(drawn(canvases[1]).slice(-2), [['clearRect', ...at(0.25, -0.25), 2 * HALF, 2 * HALF], ['drawImage', ...at(0, 0)]]);
});

test('a position before the look is kept and drawn with it; an unknown stick is ignored', () => {
  const { worker, canvases } = setUp();
  worker.message(RC.packPosition(0, 1, -1));
  worker.message(RC.packPosition(5, 1, -1));
  worker.frame();
  assert.deepEqual(drawn(canvases[0]), [], 'no look, no sprite: nothing to draw');
  worker.message({ index: 0, look: LOOK });
  assert.deepEqual(drawn(canvases[0]), [['clearRect', 0, 0, 400, 400], ['drawImage', ...at(1, -1)]]);
  worker.message({ index: 7, look: LOOK });
  assert.deepEqual(worker.posted, [0], 'a look for a stick it does not have is dropped');
});

test('without animation frames the worker draws on a 16 ms timer', () => {
  const { worker, canvases } = setUp({ frames: false });
  worker.message({ index: 0, look: LOOK });
  const count = drawn(canvases[0]).length;
  worker.message(RC.packPosition(0, 0, 0));
  assert.deepEqual(worker.clock.pending(), [16]);
  worker.clock.advance(15);
  assert.equal(drawn(canvases[0]).length, count);
  worker.clock.advance(1);
  assert.deepEqual(drawn(canvases[0]).slice(count), [['clearRect', ...at(0, 1), 2 * HALF, 2 * HALF], ['drawImage', ...at(0, 0)]]);
});
