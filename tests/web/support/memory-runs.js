'use strict';
// The two gigabyte runs whose browser memory is watched, on a deck with a
// 1 GiB medium: a zero-upload run (renderer growth) and an upload to the
// server through the workbench (growth of every chromium process). Each run
// has a browser of its own, so that no process of another is counted; each
// returns its figures and a line for the record.
const path = require('node:path');
const { launchBrowser, guardedContext } = require('./browser');
const { serveEngineOrigin } = require('./static-origin');
const { compileHandler } = require('./engine-page');
const { sampleTree, watchPeak, growthSince } = require('./memory');
const { startServer, openWorkbench } = require('./workbench');
const { deckParts, writeDeckWithLargeMedium } = require('./zip');

const MiB = 1048576;
const GiB = 1024 * MiB;
const mib = (b) => (b / MiB).toFixed(1);
const marker = `--tevlo-memory-run-${process.pid}`;
const medium = 'ppt/media/video1.mp4';

// Writes the deck both runs take into `dir`; returns its path.
function writeGigabyteDeck(dir) {
  const deckPath = path.join(dir, 'Huge.pptx');
  writeDeckWithLargeMedium(deckPath, deckParts(), medium, GiB);
  return deckPath;
}

async function zeroUploadRun(deckPath) {
  const origin = 'http://127.0.0.1:9';
  const browser = await launchBrowser({ marker });
  try {
    const { context, foreign } = await guardedContext(browser, origin);
    const compiles = [];
    await serveEngineOrigin(context, origin, { '/api/v1/cloud/compile': compileHandler(compiles, () => ({ json: {
      head_prefix: '<html><body>', manifest: {}, slides: [], fonts_html: '', body_suffix: '</body></html>',
      asset_slots: [{ zip_path: medium, asset_key: 'v', ext: 'mp4' }], meta: { slide_count: 1 } } })) });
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
    await context.close();
    const requestBytes = compiles.length ? compiles[compiles.length - 1].bodyBytes : 0;
    const growth = peak.byKind.renderer - base.byKind.renderer;
    return {
      growth, outputBytes: r.outputBytes, requestBytes, foreign,
      line: `zero-upload run: renderer ${mib(base.byKind.renderer)} -> peak ${mib(peak.byKind.renderer)} MiB ` +
        `(growth ${mib(growth)} MiB), all processes peak ${mib(peak.total)} MiB, output ${mib(r.outputBytes)} MiB ` +
        `in ${r.elapsedMs} ms, compile request ${requestBytes} bytes`
    };
  } finally {
    await browser.close();
  }
}

async function uploadRun(deckPath) {
  const browser = await launchBrowser({ marker });
  const server = await startServer();
  try {
    const w = await openWorkbench(browser, server, { query: '?lang=en' });
    await w.page.waitForLoadState('networkidle');
    const idle = sampleTree(marker);
    // The server answers 202 only once it has the whole body.
    const accepted = w.page.waitForResponse((r) => r.request().method() === 'POST' &&
      new URL(r.url()).pathname === '/api/v1/process', { timeout: 600000 });
    await w.page.setInputFiles('#fileInput', deckPath);
    // The baseline is taken once the upload runs and its progress is drawn, so
    // that the figure is what sending the body costs, not the panel's drawing.
    await w.page.waitForFunction(() => /\((\d+)%\)$/.test(document.getElementById('status').textContent), null, { timeout: 60000, polling: 100 });
    const base = sampleTree(marker);
    const watch = watchPeak(marker);
    // Measured while the body is sent: until the server's answer.
    const sent = (await accepted).status() === 202;
    const peak = watch.stop();
    const { grown: growth, started } = growthSince(base, peak);
    const byKind = Object.fromEntries(Object.entries(peak.byKind).map(([k, v]) => [k, mib(v - (base.byKind[k] || 0))]));
    await w.context.close();
    return {
      growth, sent, foreign: w.foreign,
      line: `upload: processes present at the start grew by ${mib(growth)} MiB during the upload ` +
        `(${mib(base.total)} -> peak ${mib(peak.total)} MiB in all, by kind ${JSON.stringify(byKind)}, ` +
        `${mib(started)} MiB in processes started meanwhile, ${mib(peak.total - idle.total)} MiB above the idle page)`
    };
  } finally {
    await browser.close();
    await server.stop();
  }
}

module.exports = { writeGigabyteDeck, zeroUploadRun, uploadRun, mib, MiB, GiB };
