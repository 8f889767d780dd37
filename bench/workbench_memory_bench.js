'use strict';
// Browser memory while the workbench handles a gigabyte, against the goals:
// a 1 GiB upload to the server grows the chromium processes by at most
// 32 MiB from the first upload progress (baseline: the same processes when
// the upload starts), and a zero-upload run of a deck with a 1 GiB medium
// grows the renderer by at most 256 MiB (baseline: the renderer with the page
// loaded). Each is run `runs` times; the median and the largest are reported.
//
//   (cd tests/web && ./npm-ci.sh) && TEVLO_EXE=$PWD/build/tevloppt node bench/workbench_memory_bench.js [runs]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const web = path.join(__dirname, '..', 'tests', 'web', 'support');
const { writeGigabyteDeck, zeroUploadRun, uploadRun, mib } = require(path.join(web, 'memory-runs'));
const { median } = require('./median');

const runs = Number(process.argv[2] || 5);

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevlo-mem-bench-'));
  try {
    const deckPath = writeGigabyteDeck(dir);
    const upload = [], zero = [];
    for (let i = 0; i < runs; i++) {
      const u = await uploadRun(deckPath);
      console.log(u.line);
      if (!u.sent) throw new Error('the server did not accept the upload');
      upload.push(u.growth);
      const z = await zeroUploadRun(deckPath);
      console.log(z.line);
      zero.push(z.growth);
    }
    const report = (what, xs, goal) => console.log(`${what}, ${runs} runs: median ${mib(median(xs))} MiB, ` +
      `largest ${mib(Math.max(...xs))} MiB (goal <= ${goal} MiB)`);
    report('browser growth during a 1 GiB upload', upload, 32);
    report('renderer growth during a zero-upload run with a 1 GiB medium', zero, 256);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
