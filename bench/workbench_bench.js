'use strict';
// Workbench page against a trivial page on the same server, in one run:
// sizes of the page and its conversion script, and time to interactive
// (navigation start to the end of the load event, every script run) in a
// fresh browser context each time, median of the runs.
//
//   (cd tests/web && ./npm-ci.sh) && TEVLO_EXE=build/tevloppt node bench/workbench_bench.js [runs]
const path = require('node:path');
const web = path.join(__dirname, '..', 'tests', 'web', 'support');
const { launchBrowser, guardedContext } = require(path.join(web, 'browser'));
const { startServer } = require(path.join(web, 'workbench'));

const runs = Number(process.argv[2] || 15);

async function loadTime(browser, origin, url) {
  const { context, foreign } = await guardedContext(browser, origin);
  const page = await context.newPage();
  await page.goto(origin + url, { waitUntil: 'load' });
  const ms = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    return nav.loadEventEnd - nav.startTime;
  });
  await context.close();
  if (foreign.length) throw new Error('requests left the origin: ' + foreign.join(', '));
  return ms;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

(async () => {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const page = await (await fetch(server.origin + '/')).arrayBuffer();
    const engine = await (await fetch(server.origin + '/static/zero-upload.js')).arrayBuffer();
    console.log(`workbench page ${page.byteLength} bytes (budget ${96 * 1024}), engine ${engine.byteLength} bytes (budget ${48 * 1024})`);
    await loadTime(browser, server.origin, '/');
    const wb = [], trivial = [];
    for (let i = 0; i < runs; i++) {
      wb.push(await loadTime(browser, server.origin, '/'));
      trivial.push(await loadTime(browser, server.origin, '/legal/support'));
    }
    const a = median(wb), b = median(trivial);
    console.log(`time to interactive, median of ${runs}: workbench ${a.toFixed(1)} ms, trivial page ${b.toFixed(1)} ms, ` +
      `ratio ${(a / b).toFixed(2)} (goal <= 2.00)`);
  } finally {
    await browser.close();
    await server.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
