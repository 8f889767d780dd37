'use strict';
// Workbench page against a trivial page on the same server, in one run:
// sizes of the page and its conversion script, and time to interactive
// (navigation start to the end of the load event, every script run), median
// of the runs, measured twice: a first visit (a fresh browser context each
// time, so the renderer starts cold: fonts, fallback fonts and form controls
// are looked up anew) and a repeat visit (the same tab loading the page again).
//
//   (cd tests/web && ./npm-ci.sh) && TEVLO_EXE=build/tevloppt node bench/workbench_bench.js [runs]
const path = require('node:path');
const web = path.join(__dirname, '..', 'tests', 'web', 'support');
const { launchBrowser, guardedContext } = require(path.join(web, 'browser'));
const { startServer } = require(path.join(web, 'workbench'));

const runs = Number(process.argv[2] || 15);

async function timedLoad(page, url) {
  await page.goto(url, { waitUntil: 'load' });
  return page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    return nav.loadEventEnd - nav.startTime;
  });
}

async function loadTime(browser, origin, url) {
  const { context, foreign } = await guardedContext(browser, origin);
  const ms = await timedLoad(await context.newPage(), origin + url);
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
    const report = (what, a, b) => console.log(`time to interactive, ${what}, median of ${runs}: workbench ` +
      `${a.toFixed(1)} ms, trivial page ${b.toFixed(1)} ms, ratio ${(a / b).toFixed(2)} (goal <= 2.00)`);
    report('first visit', median(wb), median(trivial));

    // Repeat visits: one tab per page, each loaded again and again.
    const { context, foreign } = await guardedContext(browser, server.origin);
    const wbTab = await context.newPage(), trivialTab = await context.newPage();
    await timedLoad(wbTab, server.origin + '/');
    await timedLoad(trivialTab, server.origin + '/legal/support');
    const wbAgain = [], trivialAgain = [];
    for (let i = 0; i < runs; i++) {
      wbAgain.push(await timedLoad(wbTab, server.origin + '/'));
      trivialAgain.push(await timedLoad(trivialTab, server.origin + '/legal/support'));
    }
    await context.close();
    if (foreign.length) throw new Error('requests left the origin: ' + foreign.join(', '));
    report('repeat visit', median(wbAgain), median(trivialAgain));
  } finally {
    await browser.close();
    await server.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
