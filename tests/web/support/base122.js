'use strict';
// The program's own Base122 encoder (TEVLO_BASE122_TOOL), for checking the
// browser's and for writing replies in the service's form.
const { execFileSync } = require('node:child_process');

// Encodes each buffer of `inputs` in one run of the tool (frames of a 32-bit
// little-endian length and the bytes, both ways); the encodings, in order.
function nativeEncode(inputs) {
  const frames = [];
  for (const b of inputs) {
    const len = Buffer.alloc(4);
    len.writeUInt32LE(b.length);
    frames.push(len, b);
  }
  const out = execFileSync(process.env.TEVLO_BASE122_TOOL, { input: Buffer.concat(frames), maxBuffer: 1 << 30 });
  const res = [];
  for (let at = 0; at < out.length;) {
    const n = out.readUInt32LE(at);
    res.push(out.subarray(at + 4, at + 4 + n));
    at += 4 + n;
  }
  return res;
}

module.exports = { nativeEncode };
