'use strict';
// The workbench page against the real server: first load, language choice,
// the zero-upload path, and reloading during a run.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { launchBrowser } = require('./support/browser');
const { startServer, openWorkbench, json, sseBody, sleep } = require('./support/workbench');
const { buildZip, deckParts } = require('./support/zip');
const { compileHandler, tmpFile } = require('./support/engine-page');

const TITLE = 'Brimsel — PPT 极速瘦身 · 单文件 HTML5 · 高清 PDF';
const DATA = process.env.TEVLO_TESTDATA_DIR || path.join(__dirname, '..', 'data');

let browser, server;
test.before(async () => { browser = await launchBrowser(); server = await startServer(); });
test.after(async () => { await browser?.close(); await server?.stop(); });

test('first load: the page, its script and at most the icon, nothing else', async () => {
  const w = await openWorkbench(browser, server, { query: '?lang=zh-Hans' });
  await w.page.waitForLoadState('networkidle');
  const paths = w.requests.map((r) => new URL(r.url).pathname);
  assert.deepEqual(paths.filter((p) => p !== '/favicon.ico'), ['/', '/static/zero-upload.js']);
  assert.ok(paths.length <= 3);
  assert.deepEqual(w.foreign, []);
  assert.deepEqual(w.errors, []);
  assert.equal(await w.page.title(), TITLE);
  assert.equal(await w.page.evaluate(() => Object.keys(window.TevloZeroUpload).sort().join()), 'encodeBase122Bytes,runZeroUploadHtml5');
  // Served by this program, which has no compile service: the server path is the default.
  assert.equal(await w.page.isChecked('#zeroUploadChk'), false);
  assert.equal(await w.page.locator('#redactWrap').isVisible(), false);
  assert.equal(await w.page.locator('#privacyBar').isVisible(), true);
  assert.equal(await w.page.locator('#dlLink').isVisible(), true);
  assert.deepEqual(await w.page.evaluate(() => ['chipPptx', 'chipHtml', 'chipPdf'].map((id) => document.getElementById(id).className)),
    ['chip on', 'chip on', 'chip on']);
  await w.page.uncheck('#outHtml');
  assert.equal(await w.page.getAttribute('#chipHtml', 'class'), 'chip');
  await w.context.close();
});

test('language from the query, the stored choice and the browser', async () => {
  const cases = [
    { locale: 'en-US', query: '?lang=ko', want: 'ko' },
    { locale: 'en-US', query: '?lang=pt', stored: 'fr', want: 'fr' },
    { locale: 'de-DE', query: '?lang=EN', want: 'de' },
    { locale: 'ja-JP', stored: 'xx', want: 'ja' },
    { locale: 'zh-TW', want: 'zh-Hant' },
    { locale: 'zh-HK', want: 'zh-Hant' },
    { locale: 'zh-MO', want: 'zh-Hant' },
    { locale: 'zh-Hant-SG', want: 'zh-Hant' },
    { locale: 'zh-SG', want: 'zh-Hans' },
    { locale: 'zh-CN', want: 'zh-Hans' },
    { locale: 'pt-BR', want: 'en' },
    { locale: 'es-MX', want: 'es' },
    { locale: 'fr-CA', throwing: true, want: 'fr' },
  ];
  for (const c of cases) {
    const init = c.throwing
      ? () => { Object.defineProperty(window, 'localStorage', { get() { throw new Error('denied'); } }); }
      : c.stored ? `localStorage.setItem('brimsel_lang', ${JSON.stringify(c.stored)})` : undefined;
    const w = await openWorkbench(browser, server, { locale: c.locale, query: c.query || '', init });
    const got = await w.page.evaluate(() => ({ lang: document.documentElement.lang, sel: document.getElementById('langSel').value,
      title: document.title, badge: document.querySelector('[data-i18n=badge]').textContent,
      wm: document.getElementById('watermark').placeholder }));
    const t = await w.page.evaluate((l) => ({ docTitle: I18N[l].docTitle, badge: I18N[l].badge, wmPh: I18N[l].wmPh }), c.want);
    assert.deepEqual(got, { lang: c.want, sel: c.want, title: t.docTitle, badge: t.badge, wm: t.wmPh }, JSON.stringify(c));
    assert.deepEqual(w.errors, [], JSON.stringify(c));
    await w.context.close();
  }

  // Choosing a language keeps it for the next visit; a throwing storage only loses that.
  const w = await openWorkbench(browser, server, { locale: 'en-US' });
  await w.page.selectOption('#langSel', 'es');
  assert.equal(await w.page.evaluate(() => localStorage.getItem('brimsel_lang')), 'es');
  assert.ok((await w.page.title()).startsWith('Brimsel — '));
  await w.page.reload();
  assert.equal(await w.page.evaluate(() => document.documentElement.lang), 'es');
  await w.context.close();
});

test('every language has every text, and titles begin with the brand', async () => {
  const w = await openWorkbench(browser, server);
  const report = await w.page.evaluate(() => {
    const keys = Object.keys(I18N['zh-Hans']);
    const langs = [...document.querySelectorAll('#langSel option')].map((o) => o.value);
    return { langs, tableLangs: Object.keys(I18N), keys,
      missing: langs.flatMap((l) => keys.filter((k) => typeof I18N[l][k] !== typeof I18N['zh-Hans'][k]).map((k) => l + '.' + k)),
      titles: langs.map((l) => I18N[l].docTitle),
      labelled: [...document.querySelectorAll('[data-i18n]')].map((e) => e.getAttribute('data-i18n')).filter((k) => !(k in I18N.en)) };
  });
  assert.deepEqual(report.langs, ['zh-Hans', 'en', 'zh-Hant', 'ja', 'ko', 'de', 'fr', 'es']);
  assert.deepEqual(report.tableLangs, report.langs);
  assert.deepEqual(report.missing, []);
  assert.deepEqual(report.labelled, []);
  for (const t of report.titles) assert.ok(t.startsWith('Brimsel — '), t);
  await w.context.close();
});

test('zero-upload against this server fails in plain words on the 501', async (t) => {
  const deck = tmpFile('deck.pptx', buildZip(deckParts()));
  t.after(deck.cleanup);
  const w = await openWorkbench(browser, server, { query: '?lang=en' });
  await w.page.check('#zeroUploadChk');
  assert.equal(await w.page.locator('#redactWrap').isVisible(), true);
  assert.equal(await w.page.evaluate(() => document.getElementById('chipPdf').style.opacity), '0.45');
  await w.page.setInputFiles('#fileInput', deck.path);
  await w.page.waitForFunction(() => document.getElementById('status').textContent.includes('零上传转换失败'));
  const detail = await w.page.locator('#detail').textContent();
  assert.match(detail, /501/);
  assert.match(detail, /取消勾选/);
  assert.deepEqual(w.foreign, []);
  await w.context.close();
});

test('zero-upload with a compile service: result row, revoked URLs, leaving warns', async (t) => {
  const deck = tmpFile('Lesson.pptx', buildZip([...deckParts({ slideTexts: ['Top secret'] }),
    { name: 'ppt/media/clip.mp4', data: Buffer.alloc(300000, 7) }]));
  t.after(deck.cleanup);
  const compiles = [];
  const compile = compileHandler(compiles, () => ({ json: {
    head_prefix: '<html><body>', manifest: {}, slides: [], fonts_html: '',
    asset_slots: [{ zip_path: 'ppt/media/clip.mp4', asset_key: 'k', ext: 'mp4' }], body_suffix: '</body></html>',
    meta: { slide_count: 1 } } }));
  const w = await openWorkbench(browser, server, { query: '?lang=de', routes: [[/^\/api\/v1\/cloud\/compile$/, compile]] });
  await w.page.check('#zeroUploadChk');
  await w.page.setInputFiles('#fileInput', deck.path);
  await w.page.waitForFunction(() => document.getElementById('status').textContent.includes('零上传隐私转换完成'));
  const first = await w.page.getAttribute('#result a', 'href');
  assert.match(first, /^blob:/);
  assert.equal(await w.page.getAttribute('#result a >> nth=1', 'download'), 'Lesson_Brimsel.html');
  assert.match(await w.page.locator('#detail').textContent(), /脱敏还原 0 处文本/);
  assert.equal(compiles[0].parts.find((p) => p.name === 'redacted').data.toString(), '1');
  assert.ok(!compiles[0].parts[0].data.includes(Buffer.alloc(300000, 7).subarray(0, 1000)), 'medium bytes were sent');
  const html = await w.page.evaluate(async (u) => (await fetch(u)).text(), first);
  assert.ok(html.startsWith('<html><body>') && html.includes('data-tq="k"'));

  // A second run revokes the first result's URL.
  await w.page.setInputFiles('#fileInput', deck.path);
  await w.page.waitForFunction((u) => document.querySelector('#result a') && document.querySelector('#result a').href !== u, first);
  const stillThere = await w.page.evaluate(async (u) => { try { await fetch(u); return true; } catch (e) { return false; } }, first);
  assert.equal(stillThere, false);

  // Leaving the page with a result held only in it asks first.
  await w.page.click('h1');
  w.page.reload().catch(() => {});
  for (let i = 0; i < 50 && !w.dialogs.length; i++) await sleep(100);
  assert.deepEqual(w.dialogs.map((d) => d.type), ['beforeunload']);
  assert.deepEqual(w.foreign, []);
  await w.context.close();
});

test('a reload during a run re-attaches to the job', async () => {
  let attached = 0;
  const kept = { id: 'kept', state: 'running', phase: 'html', stage: 'building', progress: 60 };
  const w = await openWorkbench(browser, server, { query: '?lang=en', routes: [
    [/^\/api\/v1\/demo/, json(200, { job_id: 'kept' })],
    [/^\/api\/v1\/jobs\/kept\/events$/, (r) => { attached += 1;
      return r.fulfill({ status: 200, contentType: 'text/event-stream', body: sseBody([kept]) }); }],
    [/^\/api\/v1\/jobs\/kept$/, json(200, kept)],
  ] });
  await w.page.click('#demoBtn');
  await w.page.waitForFunction(() => document.getElementById('status').textContent.includes('building'));
  await w.page.reload();
  await w.page.waitForFunction(() => document.getElementById('status').textContent.includes('building (60%)'));
  assert.equal(attached, 2);
  assert.equal(await w.page.locator('#progPanel').isVisible(), true);
  assert.equal(await w.page.getAttribute('#stHtml', 'class'), 'step active');
  await w.context.close();
});
