'use strict';
// Whole runs through the real server and job engine: uploads of real decks,
// the demo, and the desktop mode's save and open routes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./support/browser');
const { startServer, openWorkbench, runEnded, sleep } = require('./support/workbench');

const DATA = process.env.TEVLO_TESTDATA_DIR || path.join(__dirname, '..', 'data');
const RUN_MS = 240000;

let browser, server;
test.before(async () => { browser = await launchBrowser(); server = await startServer({ cloudDouble: true }); });
test.after(async () => { await browser?.close(); await server?.stop(); });

const ended = (page) => runEnded(page, RUN_MS);

// Records the snapshots the page receives from the event stream.
const recordEvents = () => {
  window.__events = [];
  const Orig = window.EventSource;
  window.EventSource = class extends Orig {
    constructor(url) {
      super(url);
      this.addEventListener('progress', (e) => window.__events.push(JSON.parse(e.data)));
    }
  };
};

const filesUnder = (dir) => fs.readdirSync(dir, { recursive: true })
  .filter((f) => fs.statSync(path.join(dir, f)).isFile());

// Downloads through the page's own links and checks the bytes.
async function checkDownloads(page) {
  const links = await page.evaluate(() => [...document.querySelectorAll('#result a[download]')].map((a) => a.getAttribute('href')));
  const got = [];
  for (const href of links) {
    assert.match(href, /^\/download\//);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(`#result a[href="${href}"]`)]);
    const file = await download.path();
    const head = fs.readFileSync(file).subarray(0, 8);
    got.push({ href, name: download.suggestedFilename(), size: fs.statSync(file).size, head });
  }
  return got;
}

test('uploads of real decks run through the server path to three results', async () => {
  for (const deckName of ['minimal.pptx', 'shp-picture.pptx']) {
    const w = await openWorkbench(browser, server, { query: '?lang=zh-Hans', init: recordEvents });
    assert.equal(await w.page.isChecked('#zeroUploadChk'), false);
    await w.page.setInputFiles('#fileInput', path.join(DATA, deckName));
    await ended(w.page);
    const status = await w.page.locator('#status').textContent();
    assert.ok(status.startsWith('✅') && status.endsWith('(100%)'), `${deckName}: ${status} / ${await w.page.locator('#detail').textContent()}`);
    const events = await w.page.evaluate(() => window.__events);
    assert.ok(events.length >= 2, 'progress came from the event stream');
    const pcts = events.map((e) => e.progress);
    assert.deepEqual(pcts, [...pcts].sort((a, b) => a - b));
    assert.deepEqual(await w.page.evaluate(() => [...document.querySelectorAll('#steps .step')].map((b) => b.className)),
      ['step done', 'step done', 'step done', 'step done']);
    assert.equal(await w.page.locator('.out-row').count(), 3);
    const previews = await w.page.evaluate(() => [...document.querySelectorAll('#result a[target=_blank]')].map((a) => a.getAttribute('href')));
    for (const href of previews) {
      assert.match(href, /^\/preview\//);
      const r = await w.page.evaluate(async (u) => (await fetch(u)).status, href);
      assert.equal(r, 200, href);
    }
    const files = await checkDownloads(w.page);
    assert.deepEqual(files.map((f) => f.href.split('/').pop()).sort(), ['html', 'pdf', 'pptx']);
    for (const f of files) {
      assert.ok(f.size > 0, f.href);
      if (f.href.endsWith('pptx')) assert.equal(f.head.subarray(0, 2).toString(), 'PK');
      if (f.href.endsWith('pdf')) assert.equal(f.head.subarray(0, 5).toString(), '%PDF-');
    }
    assert.ok(/^\d+\.\ds$/.test(await w.page.locator('#timer').textContent()));
    assert.deepEqual(w.foreign, []);
    assert.deepEqual(w.errors, []);
    await w.context.close();
  }
});

test('the demo in Chinese and in English', async () => {
  for (const lang of ['zh-Hans', 'en']) {
    const w = await openWorkbench(browser, server, { query: `?lang=${lang}` });
    await w.page.click('#demoBtn');
    const demoPost = w.requests.find((r) => r.method === 'POST' && r.url.includes('/api/v1/demo'));
    assert.equal(new URL(demoPost.url).search, `?lang=${lang}`);
    await ended(w.page);
    const status = await w.page.locator('#status').textContent();
    const t = await w.page.evaluate(() => ({ done: L().doneLabel, slides: L().slidesUnit(3), pdf: L().outPdfTitle }));
    if (lang === 'en') assert.equal(status, `✅ ${t.done} (100%)`);
    else assert.ok(status.startsWith('✅') && status.endsWith('(100%)'), status);
    assert.ok((await w.page.locator('#detail').textContent()).includes(t.slides));
    assert.equal(await w.page.locator('.out-row').count(), 3);
    if (lang === 'en') assert.ok((await w.page.locator('#result').textContent()).includes(t.pdf.replace(/^\S+\s+/, '')));
    assert.equal(await w.page.locator('#logBox').isVisible(), lang === 'zh-Hans' && (await w.page.locator('#logBox div').count()) > 0);
    assert.deepEqual(w.foreign, []);
    await w.context.close();
  }
});

test('desktop mode saves and opens through the routes', async () => {
  const w = await openWorkbench(browser, server, { query: '?desktop=1&lang=en' });
  assert.equal(await w.page.locator('#privacyBar').isVisible(), false);
  await w.page.click('#demoBtn');
  await ended(w.page);
  assert.equal(await w.page.locator('#result a').count(), 0, 'desktop rows use buttons');
  const saveAll = w.page.locator('.save-all-bar button');
  assert.equal(await saveAll.textContent(), '⬇ Save all 3 files to Downloads & show them in the file manager');
  await saveAll.click();
  await w.page.waitForFunction(() => !/Saving/.test(document.querySelector('.save-all-bar button').textContent), null, { timeout: 60000 });
  assert.equal(await saveAll.textContent(), '✅ Saved all 3 files to Downloads');
  const saved = filesUnder(server.dirs.downloads);
  assert.equal(saved.length, 3, saved.join());
  // Where the copies went, told under the results.
  const folder = path.join(server.dirs.downloads, path.dirname(saved[0]));
  assert.equal(await w.page.locator('#actionMsg').textContent(), `Saved to ${folder} · shown in the file manager`);

  const row = w.page.locator('.out-row').nth(0);
  await row.locator('button', { hasText: 'Save' }).click();
  await w.page.waitForFunction(() => document.querySelector('.out-row').textContent.includes('Saved'), null, { timeout: 60000 });
  assert.equal(filesUnder(server.dirs.downloads).length, 4);

  await w.page.locator('.out-row').nth(1).locator('button', { hasText: 'Play' }).click();
  for (let i = 0; i < 50 && !server.opened().includes('.html'); i++) await sleep(100);
  assert.match(server.opened(), /\.html/);
  assert.deepEqual(w.foreign, []);
  await w.context.close();
});
