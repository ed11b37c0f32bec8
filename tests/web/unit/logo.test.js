'use strict';
// The logo file: 365 x 61, 8-bit RGBA, transparent background, drawn in the
// page's light text colour and lime accent.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { decodePng } = require('../png');
const { WEB_DIR } = require('./sandbox');

test('logo is a 365 x 61 RGBA PNG on a transparent background in the page colours', () => {
  const { header, chunks, pixels } = decodePng(fs.readFileSync(path.join(WEB_DIR, 'img', 'logo.png')));
  assert.deepEqual(header, { width: 365, height: 61, bitDepth: 8, colorType: 6, interlace: 0 });
  assert.equal(chunks[chunks.length - 1], 'IEND');

  const at = (x, y) => Array.from(pixels.subarray((y * 365 + x) * 4, (y * 365 + x) * 4 + 4));
  for (const [x, y] of [[0, 0], [364, 0], [0, 60], [364, 60]]) {
    assert.equal(at(x, y)[3], 0, `corner ${x},${y} is transparent`);
  }

  let transparent = 0;
  let light = 0;
  let lime = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    const [r, g, b, a] = pixels.subarray(i, i + 4);
    if (a === 0) {
      transparent += 1;
    } else if (a === 255) {
      if (Math.abs(r - 0xe9) <= 2 && Math.abs(g - 0xef) <= 2 && Math.abs(b - 0xe3) <= 2) light += 1;
      if (Math.abs(r - 0xc8) <= 2 && Math.abs(g - 0xf3) <= 2 && Math.abs(b - 0x21) <= 2) lime += 1;
    }
  }
  const total = 365 * 61;
  assert.ok(transparent > total / 2, `${transparent} transparent pixels: the background is clear`);
  assert.ok(light > 500, `${light} pixels in the text colour`);
  assert.ok(lime > 500, `${lime} pixels in the accent colour`);
});
