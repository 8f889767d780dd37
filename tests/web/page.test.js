'use strict';
// The workbench page against the real server, in the default build (no
// compile service) and in one with the compile double: first load, what each
// build offers and promises, language choice and the texts of every language,
// the zero-upload path, the demo, and reloading during a run.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { launchBrowser } = require('./support/browser');
const fs = require('node:fs');
const { startServer, openWorkbench, json, sseBody, sleep } = require('./support/workbench');
const { buildZip, deckParts } = require('./support/zip');
const { compileHandler, tmpFile } = require('./support/engine-page');

const TITLE = 'Brimsel — PPT 极速瘦身 · 单文件 HTML5 · 高清 PDF';
const DATA = process.env.TEVLO_TESTDATA_DIR || path.join(__dirname, '..', 'data');

// `server` is the default build, `doubled` the build with a compile service.
let browser, server, doubled;
test.before(async () => {
  browser = await launchBrowser();
  [server, doubled] = await Promise.all([startServer(), startServer({ cloudDouble: true })]);
});
test.after(async () => { await browser?.close(); await server?.stop(); await doubled?.stop(); });

const LANGS = ['zh-Hans', 'en', 'zh-Hant', 'ja', 'ko', 'de', 'fr', 'es'];
const HAN = /[\u3400-\u9fff\uf900-\ufaff]/;
// Characters written only in Simplified Chinese: a Traditional Chinese or
// Japanese text that holds one is a Simplified text left in place.
const SIMPLIFIED_ONLY = /[传处压缩载页课隐还读览浏编译务档实发据无图视频时开择输线请说为对应击选离电脑云户转换启]/;
const foreignText = (lang) => (lang === 'zh-Hant' || lang === 'ja' ? SIMPLIFIED_ONLY : HAN);

test('first load: the page, its script and at most the icon, nothing else', async () => {
  const w = await openWorkbench(browser, server, { query: '?lang=zh-Hans' });
  await w.page.waitForLoadState('networkidle');
  const paths = w.requests.map((r) => new URL(r.url).pathname);
  assert.deepEqual(paths.filter((p) => p !== '/favicon.ico').sort(), ['/', '/api/v1/releases', '/static/zero-upload.js']);
  assert.ok(paths.length <= 4);
  assert.deepEqual(w.foreign, []);
  assert.deepEqual(w.errors, []);
  assert.equal(await w.page.title(), TITLE);
  assert.equal(await w.page.evaluate(() => Object.keys(window.TevloZeroUpload).sort().join()), 'encodeBase122Bytes,runZeroUploadHtml5');
  // Served by this program, which has no compile service: the server path is the default.
  assert.equal(await w.page.isChecked('#zeroUploadChk'), false);
  assert.equal(await w.page.locator('#redactWrap').isVisible(), false);
  assert.equal(await w.page.locator('#privacyBar').isVisible(), true);
  // No package in the releases folder: no link to it.
  assert.equal(await w.page.locator('#dlLink').isVisible(), false);
  await w.page.uncheck('#outPptx');
  assert.equal(await w.page.getAttribute('#chipPptx', 'class'), 'chip');
  await w.context.close();
});

test('each build offers what it can make and promises only what holds', async () => {
  const phone = { viewport: { width: 390, height: 844 }, isMobile: true };
  const cases = [
    { build: 'none', lang: 'en', badge: 'Everything stays on this computer',
      foot: 'Everything runs on this computer; your decks never leave it' },
    { build: 'none', lang: 'zh-Hans', badge: '全部在本机处理', foot: '所有处理均在本机完成，文稿不会离开您的电脑', phone },
    { build: 'none', lang: 'fr', desktop: true, badge: 'Tout reste sur cet ordinateur',
      foot: 'Tout est traité sur cet ordinateur ; vos présentations ne le quittent jamais', phone },
    { build: 'double', lang: 'en', badge: 'Local slimming · Media stay here', foot: /^Slimming runs on this computer\. HTML5 and PDF send the deck’s text and layout \(not its pictures, video or audio\) to the cloud compile service; text redaction/ },
    { build: 'double', lang: 'de', badge: 'Lokal verkleinert · Medien bleiben hier', foot: /Text und Layout der Präsentation \(nicht ihre Bilder, Videos oder Audios\)/, phone },
  ];
  for (const c of cases) {
    const none = c.build === 'none';
    const w = await openWorkbench(browser, none ? server : doubled, { query: `?lang=${c.lang}${c.desktop ? '&desktop=1' : ''}`,
      contextOptions: c.phone || {} });
    const got = await w.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const seen = (id) => !!$(id).offsetParent;
      return {
        chips: ['chipPptx', 'chipHtml', 'chipPdf'].map((id) => $(id).className),
        boxes: ['outPptx', 'outHtml', 'outPdf'].map((id) => [$(id).checked, $(id).disabled]),
        outputsWhy: seen('outputsWhy') ? $('outputsWhy').textContent : null,
        zeroUpload: [$('zeroUploadChk').checked, $('zeroUploadChk').disabled],
        zeroUploadWhy: seen('zeroUploadWhy') ? $('zeroUploadWhy').textContent : null,
        // Every sentence on the screen that says the build has no compile service.
        whySaid: [...document.querySelectorAll('body *')].filter((e) => e.offsetParent && e.children.length === 0 &&
          e.textContent === L().noCompileService).length,
        badge: document.querySelector('.badge').textContent,
        foot: document.querySelector('.foot span').textContent,
        why: L().noCompileService,
        notHere: L().zuNotHere,
      };
    });
    const what = JSON.stringify(c);
    if (none) {
      assert.deepEqual(got.chips, ['chip on', 'chip off', 'chip off'], what);
      assert.deepEqual(got.boxes, [[true, false], [false, true], [false, true]], what);
      // Said once: beside the zero-upload box in the browser, under the cards in the window.
      assert.equal(got.whySaid, 1, what);
      assert.equal(c.desktop ? got.outputsWhy : got.zeroUploadWhy, got.why, what);
      if (!c.desktop) assert.deepEqual(got.zeroUpload, [false, true], what);
      // A click on a card that is off changes nothing.
      await w.page.click('#chipPdf', { force: true });
      assert.equal(await w.page.isChecked('#outPdf'), false, what);
    } else {
      assert.deepEqual(got.chips, ['chip on', 'chip on', 'chip on'], what);
      assert.deepEqual(got.boxes, [[true, false], [true, false], [true, false]], what);
      assert.equal(got.outputsWhy, null, what);
      assert.equal(got.whySaid, 0, what);
      // This program's own compile route is a stub: zero-upload is off, with its reason.
      assert.deepEqual(got.zeroUpload, [false, true], what);
      assert.equal(got.zeroUploadWhy, got.notHere, what);
    }
    assert.equal(got.badge, c.badge, what);
    if (typeof c.foot === 'string') assert.equal(got.foot, c.foot, what);
    else assert.match(got.foot, c.foot, what);
    assert.deepEqual(w.errors, [], what);
    await w.context.close();
  }
});

test('the demo on a build without a compile service ends with a slim deck and no failure', async () => {
  const w = await openWorkbench(browser, server, { query: '?lang=en' });
  await w.page.click('#demoBtn');
  await w.page.waitForFunction(() => !document.getElementById('bar').classList.contains('running') &&
    document.getElementById('status').textContent.trim() !== '', null, { timeout: 240000 });
  const t = await w.page.evaluate(() => ({ done: L().doneLabel, fail: L().failLabel, partial: L().partialLabel }));
  assert.equal(await w.page.locator('#status').textContent(), `✅ ${t.done} (100%)`);
  const detail = await w.page.locator('#detail').textContent();
  for (const bad of [t.fail, t.partial, '❌', '⚠️', '失败', '云端']) assert.ok(!detail.includes(bad), detail);
  assert.deepEqual(await w.page.evaluate(() => [...document.querySelectorAll('#steps .step')].map((b) => b.className)),
    ['step done', 'step done', 'step skip', 'step skip']);
  assert.equal(await w.page.locator('.out-row').count(), 1);
  const [download] = await Promise.all([w.page.waitForEvent('download'), w.page.click('#result a[download]')]);
  assert.match(download.suggestedFilename(), /\.pptx$/);
  assert.equal(fs.readFileSync(await download.path()).subarray(0, 2).toString(), 'PK');
  assert.deepEqual(w.errors, []);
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
      title: document.title, badge: document.querySelector('.badge').textContent,
      wm: document.getElementById('watermark').placeholder }));
    // This build has no compile service: the badge says that everything stays here.
    const t = await w.page.evaluate((l) => ({ docTitle: I18N[l].docTitle, badge: I18N[l].badgeLocal, wmPh: I18N[l].wmPh }), c.want);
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

test('zero-upload is off with its reason in every language where this server sends the page; a 501 is told plainly', async (t) => {
  for (const lang of LANGS) {
    const w = await openWorkbench(browser, doubled, { query: `?lang=${lang}` });
    const got = await w.page.evaluate(() => ({ box: [zeroUploadChk.checked, zeroUploadChk.disabled],
      why: zeroUploadWhy.offsetParent ? zeroUploadWhy.textContent : null, want: L().zuNotHere, en: I18N.en.zuNotHere }));
    assert.deepEqual(got.box, [false, true], lang);
    assert.equal(got.why, got.want, lang);
    if (lang !== 'en') assert.notEqual(got.why, got.en, lang);
    await w.context.close();
  }

  // Where an engine answers 501 on the page's origin after all.
  const deck = tmpFile('deck.pptx', buildZip(deckParts()));
  t.after(deck.cleanup);
  const w = await openWorkbench(browser, doubled, { query: '?lang=en',
    compile: json(501, { error: 'cloud compile is not available on this server' }) });
  await w.page.check('#zeroUploadChk');
  assert.equal(await w.page.locator('#redactWrap').isVisible(), true);
  assert.equal(await w.page.getAttribute('#chipPdf', 'class'), 'chip on dim');
  await w.page.setInputFiles('#fileInput', deck.path);
  await w.page.waitForFunction(() => document.getElementById('status').textContent === L().zuFailed);
  const detail = await w.page.locator('#detail').textContent();
  assert.match(detail, /501/);
  assert.match(detail, /Untick “Zero-upload mode”/);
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
  const w = await openWorkbench(browser, doubled, { query: '?lang=de', compile });
  await w.page.check('#zeroUploadChk');
  await w.page.setInputFiles('#fileInput', deck.path);
  await w.page.waitForFunction(() => document.getElementById('status').textContent === L().zuDone);
  const first = await w.page.getAttribute('#result a', 'href');
  assert.match(first, /^blob:/);
  assert.equal(await w.page.getAttribute('#result a >> nth=1', 'download'), 'Lesson_Brimsel.html');
  assert.match(await w.page.locator('#detail').textContent(), /· 0 geschwärzte Texte wiederhergestellt$/);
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
  const w = await openWorkbench(browser, doubled, { query: '?lang=en', routes: [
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

// What a page shows in the elements that once stayed Chinese in every
// language: the link to the releases page (and that page), the zero-upload
// box, every line of a zero-upload run that succeeds and of one that fails,
// and the document title.
async function zeroUploadTexts(w, lang, deckPath, compileState) {
  await w.page.selectOption('#langSel', lang);
  const texts = await w.page.evaluate(() => ({
    title: document.title,
    dlLink: document.getElementById('dlLink').textContent,
    dlHref: document.getElementById('dlLink').getAttribute('href'),
    privacyBar: document.getElementById('privacyBar').innerText,
  }));
  texts.downloads = await w.page.evaluate(async (u) => (await fetch(u)).text(), texts.dlHref);
  const lines = [];
  for (const ok of [true, false]) {
    compileState.ok = ok;
    await w.page.evaluate(() => {
      window.__lines = [];
      const record = () => window.__lines.push(document.getElementById('status').textContent,
        document.getElementById('detail').textContent, document.getElementById('result').innerText);
      window.__watch?.disconnect();
      window.__watch = new MutationObserver(record);
      for (const id of ['status', 'detail', 'result']) {
        window.__watch.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
      }
    });
    await w.page.setInputFiles('#fileInput', deckPath);
    await w.page.waitForFunction((want) => document.getElementById('status').textContent === want,
      await w.page.evaluate((k) => L()[k], ok ? 'zuDone' : 'zuFailed'));
    await sleep(50);
    lines.push(...await w.page.evaluate(() => window.__lines));
  }
  texts.lines = [...new Set(lines.filter((l) => l.trim() !== ''))];
  return texts;
}

test('in the seven other languages no Simplified Chinese text is left', async (t) => {
  // A package in the releases folder, so that the link is shown.
  const rel = path.join(doubled.dirs.root, 'releases');
  fs.mkdirSync(rel, { recursive: true });
  fs.writeFileSync(path.join(rel, 'TevloPPT-linux-x64.zip'), 'zip');
  t.after(() => fs.rmSync(rel, { recursive: true, force: true }));
  const deck = tmpFile('Lesson.pptx', buildZip([...deckParts({ slideTexts: ['Hello'] }),
    { name: 'ppt/media/clip.mp4', data: Buffer.alloc(5000, 7) }]));
  t.after(deck.cleanup);
  const compileState = { ok: true };
  const reply = { head_prefix: '<html><body>', manifest: {}, slides: [], fonts_html: '', body_suffix: '</body></html>',
    asset_slots: [{ zip_path: 'ppt/media/clip.mp4', asset_key: 'k', ext: 'mp4' }], meta: { slide_count: 1 } };
  const compile = compileHandler([], () => (compileState.ok ? { json: reply } : { status: 502, json: {} }));
  const w = await openWorkbench(browser, doubled, { query: '?lang=zh-Hans', compile });
  assert.equal(await w.page.locator('#dlLink').isVisible(), true);
  await w.page.check('#zeroUploadChk');
  const zh = await zeroUploadTexts(w, 'zh-Hans', deck.path, compileState);
  assert.ok(zh.lines.length >= 8, zh.lines.join('\n'));
  const zhLines = new Set(zh.lines);
  for (const lang of LANGS.filter((l) => l !== 'zh-Hans')) {
    const got = await zeroUploadTexts(w, lang, deck.path, compileState);
    const bad = foreignText(lang);
    assert.equal(got.title, await w.page.evaluate(() => L().docTitle), lang);
    assert.equal(got.dlHref, `/downloads?lang=${lang}`);
    for (const key of ['title', 'dlLink', 'privacyBar', 'downloads']) {
      assert.ok(!bad.test(got[key]), `${lang} ${key}: ${got[key].match(bad)} in ${got[key].slice(0, 400)}`);
      assert.notEqual(got[key], zh[key], `${lang} ${key}`);
    }
    assert.ok(got.lines.length >= 8, `${lang}:\n${got.lines.join('\n')}`);
    for (const line of got.lines) {
      assert.ok(!bad.test(line), `${lang}: ${line}`);
      assert.ok(!zhLines.has(line), `${lang}: ${line}`);
    }
  }
  assert.deepEqual(w.errors, []);
  await w.context.close();
});
