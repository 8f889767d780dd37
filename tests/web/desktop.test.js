'use strict';
// Desktop mode against the real server and a stand-in opener: what opening
// and saving results came to is told on the page, a failing opener included;
// the save texts speak of the file manager and count files correctly.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('./support/browser');
const { startServer, openWorkbench } = require('./support/workbench');

const RUN_MS = 240000;

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser?.close(); });

// The demo job run to its end in desktop mode; the workbench.
async function demoDone(server) {
  const w = await openWorkbench(browser, server, { query: '?desktop=1&lang=en' });
  await w.page.click('#demoBtn');
  await w.page.waitForSelector('.save-all-bar button', { timeout: RUN_MS });
  return w;
}

const actionMsg = (page) => page.locator('#actionMsg').textContent();

test('an opener that fails is reported by the open route and shown on the page', async () => {
  const server = await startServer({ cloudDouble: true, openerExit: 4 });
  try {
    const w = await demoDone(server);
    const play = w.page.locator('.out-row').nth(1).locator('button').first();
    assert.equal(await play.textContent(), 'Play');
    await play.click();
    await w.page.waitForFunction(() => document.getElementById('actionMsg').textContent !== '', null, { timeout: 60000 });
    assert.equal(await actionMsg(w.page), 'Could not open: xdg-open exited with status 4');
    assert.equal(await play.textContent(), 'Failed: xdg-open exited with status 4');
    assert.match(server.opened(), /\.html/, 'the opener was asked');
    assert.equal(await w.page.locator('#actionMsg').getAttribute('role'), 'status');

    // A save still lands, and says where, and that the file manager did not come up.
    await w.page.locator('.out-row').nth(2).locator('button', { hasText: 'Save' }).click();
    await w.page.waitForFunction(() => /^Saved to /.test(document.getElementById('actionMsg').textContent), null, { timeout: 60000 });
    assert.match(await actionMsg(w.page), new RegExp(`^Saved to ${server.dirs.downloads}/[^/]+\\.pdf · the file manager could not be opened$`));
    assert.deepEqual(w.errors, []);
    await w.context.close();
  } finally {
    await server.stop();
  }
});

test('a working opener: open answers ok and the page reports nothing wrong', async () => {
  const server = await startServer({ cloudDouble: true });
  try {
    const w = await demoDone(server);
    const play = w.page.locator('.out-row').nth(1).locator('button').first();
    const reply = w.page.waitForResponse((r) => r.url().endsWith('/open/html'));
    await play.click();
    const r = await reply;
    assert.equal(r.status(), 200);
    assert.deepEqual(await r.json(), { ok: true, state: 'opened' });
    await w.page.waitForFunction(() => document.querySelectorAll('.out-row')[1].querySelector('button').textContent === 'Play');
    assert.equal(await actionMsg(w.page), '');
    assert.match(server.opened(), /\.html/);
    assert.deepEqual(w.errors, []);
    await w.context.close();
  } finally {
    await server.stop();
  }
});

test('an opener still starting after the server stopped waiting is told as "opening", not as shown', async () => {
  const server = await startServer({ cloudDouble: true, openerSeconds: 9 });
  try {
    const w = await demoDone(server);
    const play = w.page.locator('.out-row').nth(1).locator('button').first();
    const reply = w.page.waitForResponse((r) => r.url().endsWith('/open/html'), { timeout: 60000 });
    await play.click();
    assert.deepEqual(await (await reply).json(), { ok: true, state: 'starting' });
    await w.page.waitForFunction(() => document.getElementById('actionMsg').textContent !== '');
    assert.equal(await actionMsg(w.page), 'Opening… (the application is still starting)');
    assert.equal(await play.textContent(), 'Play');

    // The file manager that shows a saved file is just as slow.
    const saved = w.page.waitForResponse((r) => r.url().endsWith('/save/pdf'), { timeout: 60000 });
    await w.page.locator('.out-row').nth(2).locator('button', { hasText: 'Save' }).click();
    assert.equal((await (await saved).json()).reveal, 'starting');
    await w.page.waitForFunction(() => /^Saved to /.test(document.getElementById('actionMsg').textContent));
    assert.match(await actionMsg(w.page), / · the file manager is still starting$/);
    assert.deepEqual(w.errors, []);
    await w.context.close();
  } finally {
    await server.stop();
  }
});

test('save texts speak of the file manager and count files in every language', async () => {
  const server = await startServer();
  try {
    const w = await openWorkbench(browser, server, { query: '?desktop=1&lang=en' });
    const texts = await w.page.evaluate(() => Object.fromEntries(Object.entries(I18N).map(([code, t]) =>
      [code, [t.saveAllBtn(1), t.saveAllBtn(3), t.savedAll(1), t.savedAll(3), t.savedTo('/x'), t.shownInFm, t.fmNotShown]])));
    for (const [code, list] of Object.entries(texts)) {
      for (const s of list) assert.doesNotMatch(s, /Finder|Explorer|macOS/i, `${code}: ${s}`);
    }
    assert.deepEqual(texts.en.slice(0, 4), [
      '⬇ Save the file to Downloads & show it in the file manager',
      '⬇ Save all 3 files to Downloads & show them in the file manager',
      '✅ Saved 1 file to Downloads',
      '✅ Saved all 3 files to Downloads',
    ]);
    assert.deepEqual(texts.de.slice(2, 4), ['✅ 1 Datei in „Downloads“ gespeichert', '✅ Alle 3 Dateien in „Downloads“ gespeichert']);
    assert.deepEqual(texts.fr.slice(2, 4), ['✅ 1 fichier enregistré dans Téléchargements', '✅ Les 3 fichiers ont été enregistrés dans Téléchargements']);
    assert.deepEqual(texts.es.slice(2, 4), ['✅ Se guardó 1 archivo en Descargas', '✅ Se guardaron los 3 archivos en Descargas']);
    await w.context.close();
  } finally {
    await server.stop();
  }
});
