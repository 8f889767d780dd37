'use strict';
// The browser script's Base122 encoder gives the same bytes as the program's.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { ASSETS } = require('./support/static-origin');
const { nativeEncode } = require('./support/base122');

function loadEngine() {
  const sandbox = { TextEncoder, TextDecoder, Blob, Response, URL, FormData, performance, crypto: globalThis.crypto };
  sandbox.window = sandbox;
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(path.join(ASSETS, 'zero-upload.js'), 'utf8'), sandbox);
  return sandbox.TevloZeroUpload;
}

function seeded(n, seed) {
  const b = Buffer.alloc(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; b[i] = x & 0xff; }
  return b;
}

test('Base122 matches encode_base122 byte for byte', () => {
  const engine = loadEngine();
  assert.deepEqual(Object.keys(engine).sort(), ['encodeBase122Bytes', 'runZeroUploadHtml5']);
  const inputs = [];
  for (let n = 0; n <= 64; n++) inputs.push(seeded(n, n + 1));
  for (const n of [127, 128, 255, 256, 4095, 4096, 65535, 65536, 65537, 65538, 65539]) inputs.push(seeded(n, n));
  for (const v of [0x00, 0x0a, 0x3c, 0xff, 0x0d, 0x26, 0x3e]) {
    for (const n of [1, 2, 6, 7, 8, 9, 15, 16, 65539]) inputs.push(Buffer.alloc(n, v));
  }
  // Illegal 7-bit groups at the very end, and alternating runs.
  inputs.push(Buffer.from([0x01, 0x00]), Buffer.from([0xff, 0x00, 0x00]), Buffer.from('<<<&&&>>>\n\n\r\r'));
  inputs.push(Buffer.concat([Buffer.alloc(1000, 0), Buffer.alloc(1000, 0x0a), Buffer.alloc(1000, 0x3c), Buffer.alloc(1000, 0xff)]));
  const expected = nativeEncode(inputs);
  inputs.forEach((input, i) => {
    const got = Buffer.from(engine.encodeBase122Bytes(new Uint8Array(input)));
    assert.ok(got.equals(expected[i]), `input ${i} of ${input.length} bytes differs`);
  });
  assert.equal(engine.encodeBase122Bytes(new Uint8Array(0)).length, 0);
});
