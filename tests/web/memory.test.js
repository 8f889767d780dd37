'use strict';
// Memory of the browser while it handles a gigabyte: a zero-upload run of a
// deck with a 1 GiB medium (renderer), and a 1 GiB upload to the server
// (every chromium process). The figures are printed for the record.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchBrowser, guardedContext } = require('./support/browser');
const { serveEngineOrigin } = require('./support/static-origin');
const { compileHandler } = require('./support/engine-page');
const { sampleTree, watchPeak, growthSince } = require('./support/memory');
const { deckParts, writeDeckWithLargeMedium } = require('./support/zip');
const { startServer, openWorkbench } = require('./support/workbench');

const MiB = 1048576;
const GiB = 1024 * MiB;
const marker = `--tevlo-memory-test-${process.pid}`;

// Each test has a browser of its own, so that no process of the other is
// counted.
let dir, deckPath;
test.before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevlo-mem-'));
  deckPath = path.join(dir, 'Huge.pptx');
  writeDeckWithLargeMedium(deckPath, deckParts(), 'ppt/media/video1.mp4', GiB);
});
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const mib = (b) => (b / MiB).toFixed(1);

test('a zero-upload run with a 1 GiB medium stays within 256 MiB of renderer growth', async (t) => {
  const origin = 'http://127.0.0.1:9';
  const browser = await launchBrowser({ marker });
  t.after(() => browser.close());
  const { context, foreign } = await guardedContext(browser, origin);
  const compiles = [];
  await serveEngineOrigin(context, origin, { '/api/v1/cloud/compile': compileHandler(compiles, () => ({ json: {
    head_prefix: '<html><body>', manifest: {}, slides: [], fonts_html: '', body_suffix: '</body></html>',
    asset_slots: [{ zip_path: 'ppt/media/video1.mp4', asset_key: 'v', ext: 'mp4' }], meta: { slide_count: 1 } } })) });
  const page = await context.newPage();
  await page.goto(origin + '/');
  await page.setInputFiles('#f', deckPath);
  const base = sampleTree(marker);
  const watch = watchPeak(marker);
  const r = await page.evaluate(async () => {
    const f = document.getElementById('f').files[0];
    const res = await window.TevloZeroUpload.runZeroUploadHtml5(f, { redactText: true });
    return { outputBytes: res.outputBytes, elapsedMs: res.elapsedMs };
  });
  const peak = watch.stop();
  const requestBytes = compiles.length ? compiles[compiles.length - 1].bodyBytes : 0;
  const growth = peak.byKind.renderer - base.byKind.renderer;
  console.log(`zero-upload 1 GiB medium: renderer ${mib(base.byKind.renderer)} -> peak ${mib(peak.byKind.renderer)} MiB ` +
    `(growth ${mib(growth)} MiB), all processes peak ${mib(peak.total)} MiB, output ${mib(r.outputBytes)} MiB ` +
    `in ${r.elapsedMs} ms, compile request ${requestBytes} bytes`);
  assert.ok(r.outputBytes > GiB);
  assert.ok(requestBytes < 64 * 1024);
  assert.ok(growth <= 256 * MiB, `renderer grew by ${mib(growth)} MiB`);
  assert.deepEqual(foreign, []);
  await context.close();
});

test('a 1 GiB upload to the server stays within 32 MiB of browser growth', async (t) => {
  const browser = await launchBrowser({ marker });
  t.after(() => browser.close());
  const server = await startServer();
  try {
    const w = await openWorkbench(browser, server, { query: '?lang=en' });
    await w.page.waitForLoadState('networkidle');
    const idle = sampleTree(marker);
    await w.page.setInputFiles('#fileInput', deckPath);
    // The baseline is taken once the upload runs and its progress is drawn, so
    // that the figure is what sending the body costs, not the panel's drawing.
    await w.page.waitForFunction(() => /\((\d+)%\)$/.test(document.getElementById('status').textContent), null, { timeout: 60000, polling: 100 });
    const base = sampleTree(marker);
    const watch = watchPeak(marker);
    // Measured while the body is sent: until the page reports all of it
    // (checked once a second, so that the check itself adds little garbage).
    await w.page.waitForFunction(() => /\(100%\)$/.test(document.getElementById('status').textContent) ||
      !document.getElementById('bar').classList.contains('running'), null, { timeout: 600000, polling: 1000 });
    const peak = watch.stop();
    const { grown: growth, started } = growthSince(base, peak);
    const byKind = Object.fromEntries(Object.entries(peak.byKind).map(([k, v]) => [k, mib(v - (base.byKind[k] || 0))]));
    console.log(`upload of 1 GiB: processes present at the start grew by ${mib(growth)} MiB during the upload ` +
      `(${mib(base.total)} -> peak ${mib(peak.total)} MiB in all, by kind ${JSON.stringify(byKind)}, ` +
      `${mib(started)} MiB in processes started meanwhile, ${mib(peak.total - idle.total)} MiB above the idle page); ` +
      `status ${await w.page.locator('#status').textContent()}`);
    assert.ok(growth <= 32 * MiB, `browser grew by ${mib(growth)} MiB`);
    assert.deepEqual(w.foreign, []);
    await w.context.close();
  } finally {
    await server.stop();
  }
});
