'use strict';
// Workbench page against a trivial page on the same server, in one run:
// sizes of the page and its conversion script, and time to interactive,
// median of the runs. Time to interactive is navigation start until the
// first frame after the load event has been drawn: every script has run and
// the page is laid out and painted, so it takes input. The load event alone
// is reported too; it is no fair comparison by itself, because chromium lays
// out a page with form controls before its load event (its form handling
// looks at them when parsing ends) but a trivial page only afterwards, in
// its first frame. The browser's own first contentful paint (taken no
// earlier than the load event) is printed as a cross-check. All are measured
// twice: a first visit (a fresh browser context each time, so the renderer
// starts cold: fonts, fallback fonts and form controls are looked up anew)
// and a repeat visit (the same tab loading the page again).
//
//   (cd tests/web && ./npm-ci.sh) && TEVLO_EXE=$PWD/build/tevloppt node bench/workbench_bench.js [runs]
const path = require('node:path');
const web = path.join(__dirname, '..', 'tests', 'web', 'support');
const { launchBrowser, guardedContext } = require(path.join(web, 'browser'));
const { startServer } = require(path.join(web, 'workbench'));
const { median } = require('./median');

const runs = Number(process.argv[2] || 15);

// Given to every page of a context alike: notes when the first frame after
// the load event is done (a task queued from that frame's animation callback
// runs once the frame's style, layout and paint are through).
function watchFirstFrame() {
  addEventListener('load', () => requestAnimationFrame(() => setTimeout(() => {
    window.__firstFrameAfterLoad = performance.now();
  }, 0)));
}

async function timedLoad(page, url) {
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__firstFrameAfterLoad !== undefined, null, { polling: 10 });
  return page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const fcp = performance.getEntriesByName('first-contentful-paint')[0];
    return {
      interactive: window.__firstFrameAfterLoad - nav.startTime,
      load: nav.loadEventEnd - nav.startTime,
      painted: Math.max(nav.loadEventEnd, fcp ? fcp.startTime : NaN) - nav.startTime
    };
  });
}

async function framedContext(browser, origin) {
  const guarded = await guardedContext(browser, origin);
  await guarded.context.addInitScript(watchFirstFrame);
  return guarded;
}

async function loadTime(browser, origin, url) {
  const { context, foreign } = await framedContext(browser, origin);
  const ms = await timedLoad(await context.newPage(), origin + url);
  await context.close();
  if (foreign.length) throw new Error('requests left the origin: ' + foreign.join(', '));
  return ms;
}


(async () => {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const page = await (await fetch(server.origin + '/')).arrayBuffer();
    const engine = await (await fetch(server.origin + '/static/zero-upload.js')).arrayBuffer();
    console.log(`workbench page ${page.byteLength} bytes (budget ${128 * 1024}), engine ${engine.byteLength} bytes (budget ${48 * 1024})`);
    await loadTime(browser, server.origin, '/');
    const wb = [], trivial = [];
    for (let i = 0; i < runs; i++) {
      wb.push(await loadTime(browser, server.origin, '/'));
      trivial.push(await loadTime(browser, server.origin, '/legal/support'));
    }
    const report = (what, a, b) => {
      const line = (key, label, goal) => {
        const x = median(a.map((t) => t[key])), y = median(b.map((t) => t[key]));
        console.log(`${label}, ${what}, median of ${runs}: workbench ${x.toFixed(1)} ms, trivial page ` +
          `${y.toFixed(1)} ms, ratio ${(x / y).toFixed(2)}${goal}`);
      };
      line('interactive', 'time to interactive (first frame after load)', ' (goal <= 2.00)');
      line('load', 'end of the load event', '');
      line('painted', 'first contentful paint (not before the load event)', '');
    };
    report('first visit', wb, trivial);

    // Repeat visits: one tab per page, each loaded again and again.
    const { context, foreign } = await framedContext(browser, server.origin);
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
    report('repeat visit', wbAgain, trivialAgain);
  } finally {
    await browser.close();
    await server.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
