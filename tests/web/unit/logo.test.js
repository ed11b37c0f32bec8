'use strict';
// The logo file: 365 x 61, 8-bit RGBA, transparent background, drawn in the
// page's light text colour and lime accent. Decoded here with zlib alone.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { WEB_DIR } = require('./sandbox');

function decodePng(bytes) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.ok(bytes.subarray(0, 8).equals(signature), 'PNG signature');
  let offset = 8;
  let header = null;
  const data = [];
  const chunks = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString('latin1', offset + 4, offset + 8);
    const body = bytes.subarray(offset + 8, offset + 8 + length);
    chunks.push(type);
    if (type === 'IHDR') {
      header = {
        width: body.readUInt32BE(0),
        height: body.readUInt32BE(4),
        bitDepth: body[8],
        colorType: body[9],
        interlace: body[12],
      };
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = header.width * 4;
  const pixels = Buffer.alloc(stride * header.height);
  for (let y = 0; y < header.height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= 4 ? pixels[y * stride + x - 4] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? pixels[(y - 1) * stride + x - 4] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = v & 0xff;
    }
  }
  return { header, chunks, pixels };
}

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
