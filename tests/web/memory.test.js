'use strict';
// The browser handles a gigabyte without holding it: a zero-upload run of a
// deck with a 1 GiB medium, and a 1 GiB upload to the server. Holding the
// file whole would grow the browser by a gigabyte or more; the bounds here
// stay far from that and from what a loaded machine adds. The memory goals
// themselves are measured by bench/workbench_memory_bench.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { writeGigabyteDeck, zeroUploadRun, uploadRun, mib, MiB, GiB } = require('./support/memory-runs');

let dir, deckPath;
test.before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevlo-mem-'));
  deckPath = writeGigabyteDeck(dir);
});
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('a zero-upload run with a 1 GiB medium streams it: output complete, small request, renderer not holding it', async () => {
  const r = await zeroUploadRun(deckPath);
  console.log(r.line);
  assert.ok(r.outputBytes > GiB);
  assert.ok(r.requestBytes < 64 * 1024);
  assert.ok(r.growth <= 512 * MiB, `renderer grew by ${mib(r.growth)} MiB`);
  assert.deepEqual(r.foreign, []);
});

test('a 1 GiB upload to the server is sent whole without the browser holding it', async () => {
  const r = await uploadRun(deckPath);
  console.log(r.line);
  assert.ok(r.sent, 'the server did not accept the whole upload');
  assert.ok(r.growth <= 256 * MiB, `browser grew by ${mib(r.growth)} MiB`);
  assert.deepEqual(r.foreign, []);
});
