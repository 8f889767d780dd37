'use strict';
// The workbench for assistive technology: axe-core finds no serious or
// critical fault before and after a real job, in the browser and the desktop
// layout; the status is announced; the page has its main landmark; nothing
// interactive sits inside the drop zone.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const axe = require('axe-core');
const { launchBrowser } = require('./support/browser');
const { startServer, openWorkbench, runEnded, json } = require('./support/workbench');

const DATA = process.env.TEVLO_TESTDATA_DIR || path.join(__dirname, '..', 'data');
const RUN_MS = 240000;

let browser, server;
test.before(async () => { browser = await launchBrowser(); server = await startServer({ cloudDouble: true }); });
test.after(async () => { await browser?.close(); await server?.stop(); });

// The serious and critical findings of axe-core on the page as it is now.
async function axeFaults(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axe.source);
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
  }));
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

const ended = (page) => runEnded(page, RUN_MS);

test('no serious or critical axe finding, idle and after a job, in both layouts', async () => {
  for (const query of ['?lang=en', '?desktop=1&lang=en', '?lang=zh-Hans']) {
    const w = await openWorkbench(browser, server, { query });
    assert.deepEqual(await axeFaults(w.page), [], `${query}, idle`);
    await w.page.setInputFiles('#fileInput', path.join(DATA, 'minimal.pptx'));
    await ended(w.page);
    assert.equal(await w.page.locator('.out-row').count(), 3, await w.page.locator('#detail').textContent());
    assert.deepEqual(await axeFaults(w.page), [], `${query}, after a job`);
    assert.deepEqual(w.errors, []);
    await w.context.close();
  }
});

test('dimmed cards and skipped steps still read at 4.5:1, on a phone and a desktop', async () => {
  const phone = { viewport: { width: 390, height: 844 }, isMobile: true };
  const steps = (page) => page.evaluate(() => [...document.querySelectorAll('#steps .step')].map((b) => b.className));
  // The build without a compile service: two cards off, two steps skipped after a job.
  const none = await startServer();
  try {
    for (const contextOptions of [phone, {}]) {
      const what = contextOptions.viewport ? 'phone' : 'desktop';
      const w = await openWorkbench(browser, none, { query: '?lang=en', contextOptions });
      assert.deepEqual(await axeFaults(w.page), [], `${what}, no service, idle`);
      await w.page.setInputFiles('#fileInput', path.join(DATA, 'minimal.pptx'));
      await ended(w.page);
      assert.deepEqual(await steps(w.page), ['step done', 'step done', 'step skip', 'step skip']);
      assert.deepEqual(await axeFaults(w.page), [], `${what}, no service, after a job`);
      await w.context.close();
    }
  } finally {
    await none.stop();
  }
  // Zero-upload on: the cards of the slimmed deck and the PDF are dimmed.
  const w = await openWorkbench(browser, server, { query: '?lang=de', contextOptions: phone, compile: json(500, {}) });
  assert.equal(await w.page.isChecked('#zeroUploadChk'), true);
  assert.deepEqual(await w.page.evaluate(() => ['chipPptx', 'chipPdf'].map((id) => document.getElementById(id).classList.contains('dim'))),
    [true, true]);
  assert.deepEqual(await axeFaults(w.page), [], 'zero-upload on');
  await w.context.close();
});

test('status announced politely, one main landmark, nothing interactive in the drop zone', async () => {
  const w = await openWorkbench(browser, server, { query: '?lang=en' });
  const facts = await w.page.evaluate(() => {
    const status = document.getElementById('status');
    const drop = document.getElementById('drop');
    return {
      mains: document.querySelectorAll('main').length,
      inMain: ['drop', 'progPanel', 'result'].every((id) => document.querySelector('main').contains(document.getElementById(id))),
      statusRole: status.getAttribute('role'),
      statusLive: status.getAttribute('aria-live'),
      dropRole: drop.getAttribute('role'),
      nested: [...drop.querySelectorAll('a, button, select, textarea, input, [tabindex]')]
        .filter((e) => !e.hidden && e.getClientRects().length > 0).map((e) => e.id || e.tagName),
    };
  });
  assert.deepEqual(facts, { mains: 1, inMain: true, statusRole: 'status', statusLive: 'polite', dropRole: 'button', nested: [] });
  // The sample button starts the demo and does not open the file picker.
  let picker = false;
  w.page.on('filechooser', () => { picker = true; });
  await w.page.click('#demoBtn');
  await w.page.waitForFunction(() => !document.getElementById('progPanel').hidden);
  assert.equal(picker, false);
  await ended(w.page);
  assert.deepEqual(w.errors, []);
  await w.context.close();
});
