'use strict';
// PNG files as the web tests meet them (the page's images, browser
// screenshots): 8-bit RGB or RGBA, not interlaced, decoded with zlib alone.

const assert = require('node:assert/strict');
const zlib = require('node:zlib');

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const CHANNELS = { 2: 3, 6: 4 };  // by colour type: RGB, RGBA

// { header: { width, height, bitDepth, colorType, interlace }, chunks (their
// types in order), channels, pixels (rows of samples, filters undone) }.
function decodePng(bytes) {
  assert.ok(bytes.subarray(0, 8).equals(SIGNATURE), 'PNG signature');
  let header = null;
  const chunks = [];
  const data = [];
  for (let offset = 8; offset < bytes.length;) {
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
  assert.ok(header, 'an IHDR chunk');
  assert.equal(header.bitDepth, 8, '8 bits per sample');
  assert.equal(header.interlace, 0, 'not interlaced');
  const channels = CHANNELS[header.colorType];
  assert.ok(channels, `colour type ${header.colorType}`);
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = header.width * channels;
  const pixels = Buffer.alloc(stride * header.height);
  for (let y = 0; y < header.height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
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
  return { header, chunks, channels, pixels };
}

module.exports = { decodePng };
