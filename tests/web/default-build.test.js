'use strict';
// The workbench served by a default build, which has no compile service: the
// first thing the page offers, the built-in sample, still ends in a result.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { launchBrowser } = require('./support/browser');
const { startServer, openWorkbench } = require('./support/workbench');

let browser, server;
test.before(async () => { browser = await launchBrowser(); server = await startServer(); });
test.after(async () => { await browser?.close(); await server?.stop(); });

test('the demo ends with a downloadable slimmed deck and no failure', async () => {
  const w = await openWorkbench(browser, server, { query: '?lang=en' });
  const health = await w.page.evaluate(async () => (await fetch('/health')).json());
  assert.equal(health.compile_service, false, 'this test needs a build without a compile service');
  await w.page.click('#demoBtn');
  await w.page.waitForFunction(() => !document.getElementById('progPanel').hidden &&
    !document.getElementById('bar').classList.contains('running') &&
    document.getElementById('status').textContent.trim() !== '', null, { timeout: 240000 });
  const status = await w.page.locator('#status').textContent();
  const failLabel = await w.page.evaluate(() => L().failLabel);
  assert.ok(!status.includes(failLabel) && !status.startsWith('❌'), `${status} / ${await w.page.locator('#detail').textContent()}`);

  const links = await w.page.evaluate(() => [...document.querySelectorAll('#result a[download]')].map((a) => a.getAttribute('href')));
  assert.equal(links.length, 1, links.join());
  assert.match(links[0], /^\/download\/[^/]+\/pptx$/);
  const [download] = await Promise.all([w.page.waitForEvent('download'), w.page.click(`#result a[href="${links[0]}"]`)]);
  assert.equal(fs.readFileSync(await download.path()).subarray(0, 2).toString(), 'PK');
  assert.deepEqual(w.foreign, []);
  assert.deepEqual(w.errors, []);
  await w.context.close();
});
