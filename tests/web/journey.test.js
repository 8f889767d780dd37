'use strict';
// A new user's way through the workbench where it went wrong before: a server
// that goes away during a job, another deck while one runs, files that are no
// deck, where a failed job stopped, a phone's small screen, small sizes and a
// slow upload.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { launchBrowser } = require('./support/browser');
const { startServer, openWorkbench, json, sseBody, sleep } = require('./support/workbench');
const { buildZip, readZip, deckParts, writeDeckWithLargeMedium } = require('./support/zip');
const { tmpFile } = require('./support/engine-page');
const { compoundFile } = require('./support/compound');

const LANGS = ['zh-Hans', 'en', 'zh-Hant', 'ja', 'ko', 'de', 'fr', 'es'];
const DATA = process.env.TEVLO_TESTDATA_DIR || path.join(__dirname, '..', 'data');
const DECK = path.join(DATA, 'minimal.pptx');

// `withService`: the build with a compile service (its test double), where
// the zero-upload mode and the HTML5 and PDF steps are offered.
let browser, server, withService;
test.before(async () => {
  browser = await launchBrowser();
  server = await startServer();
  withService = await startServer({ cloudDouble: true });
});
test.after(async () => { await browser?.close(); await server?.stop(); await withService?.stop(); });

const text = (page, sel) => page.locator(sel).textContent();
const T = (page, key, ...args) => page.evaluate(([k, a]) => (typeof L()[k] === 'function' ? L()[k](...a) : L()[k]), [key, args]);
const stepClasses = (page) => page.evaluate(() => [...document.querySelectorAll('#steps .step')].map((b) => b.className));
// Requests that start work (the page's own look-ups, such as the releases list, are not).
const apiRequests = (w) => w.requests.filter((r) => r.method === 'POST' && new URL(r.url).pathname.startsWith('/api/'));
// Only the slimmed deck: the steps that need a compile service are left out.
const pptxOnly = (page) => page.evaluate(() => {
  for (const id of ['outHtml', 'outPdf']) {
    const box = document.getElementById(id);
    box.checked = false;
    box.dispatchEvent(new Event('change'));
  }
});
const sse = (snapshots) => (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: sseBody(snapshots) });

function snapshot(over) {
  return { id: 'job1', state: 'running', phase: 'pptx', stage: '瘦身中', detail: '', progress: 40, slide_count: 3,
    active_tasks: [], logs: [], elapsed_ms: 1234, outputs: [], error: null, ...over };
}
const out = (kind, over = {}) => ({ kind, label: kind, file_name: `deck.${kind}`, note: '1.00 MB → 0.50 MB，节省 50.0%',
  preview_url: `/preview/job1/deck.${kind}`, download_url: `/download/job1/${kind}`, ...over });

// A deck named `name` with a medium of `bytes`, in a folder removed after test `t`.
function deckWithMedium(t, name, bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevlo-big-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const deck = path.join(dir, name);
  writeDeckWithLargeMedium(deck, deckParts(), 'ppt/media/unused.bin', bytes);
  return deck;
}

// Chromium sends the page's request bodies at `bytesPerSecond`.
async function throttleUploads(w, bytesPerSecond) {
  const cdp = await w.context.newCDPSession(w.page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
}

// Drops files on the drop zone the way a file manager does.
async function dropFiles(page, files) {
  const dt = await page.evaluateHandle((list) => {
    const transfer = new DataTransfer();
    for (const f of list) transfer.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name));
    return transfer;
  }, files.map((f) => ({ name: f.name, b64: f.bytes.toString('base64') })));
  await page.dispatchEvent('#drop', 'drop', { dataTransfer: dt });
}

// A real deck whose movie is replaced by a 1280x720 MPEG-4 Part 2 video made
// here: slimming it re-encodes the video, which keeps the job running a while.
function writeVideoDeck(dir) {
  const video = path.join(dir, 'clip.mp4');
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=30:duration=20',
    '-c:v', 'mpeg4', '-q:v', '2', '-y', video], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 120000 });
  assert.equal(made.status, 0, String(made.stderr));
  const entries = readZip(fs.readFileSync(path.join(DATA, 'shp-movie-props.pptx'))).map((e) => ({
    name: e.name, data: e.name === 'ppt/media/media1.mp4' ? fs.readFileSync(video) : e.data, deflate: e.method === 8 }));
  const deck = path.join(dir, 'Lecture with video.pptx');
  fs.writeFileSync(deck, buildZip(entries));
  return deck;
}

test('a server killed during a job: "connection lost", then the job is gone and "try again" sends the same file', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevlo-journey-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const deck = writeVideoDeck(dir);
  const own = await startServer();
  t.after(() => own.stop());
  const w = await openWorkbench(browser, own, { query: '?lang=de' });
  t.after(() => w.context.close());
  await pptxOnly(w.page);
  await w.page.setInputFiles('#fileInput', deck);
  // The job runs its slimming step: the server goes away now.
  await w.page.waitForFunction(() => document.getElementById('stPptx').classList.contains('active'), null, { timeout: 60000 });
  const killedAt = Date.now();
  await own.kill();
  const lost = await T(w.page, 'connLost');
  await w.page.waitForFunction((s) => document.getElementById('status').textContent.includes(s), lost, { timeout: 20000 });
  assert.ok(Date.now() - killedAt < 10000, `lost shown after ${Date.now() - killedAt} ms`);
  assert.equal(await w.page.evaluate(() => document.getElementById('bar').classList.contains('running')), false);
  const frozen = await text(w.page, '#timer');
  await sleep(1500);
  assert.equal(await text(w.page, '#timer'), frozen, 'the timer stands still while the server is away');
  assert.ok((await text(w.page, '#status')).includes(lost), 'still says lost while polling');

  // Back on the same port, the server knows nothing of the job.
  await own.restart();
  const gone = await T(w.page, 'jobGone');
  await w.page.waitForFunction((s) => document.getElementById('detail').textContent === s, gone, { timeout: 30000 });
  const retry = w.page.locator('#retryBox button');
  assert.equal(await retry.textContent(), await T(w.page, 'retryBtn'));
  const accepted = w.page.waitForResponse((r) => r.request().method() === 'POST' &&
    new URL(r.url()).pathname === '/api/v1/process', { timeout: 60000 });
  await retry.click();
  const reply = await (await accepted).json();
  assert.ok(reply.job_id, JSON.stringify(reply));
  const stored = path.join(own.dirs.work, reply.job_id, path.basename(deck));
  assert.equal(fs.statSync(stored).size, fs.statSync(deck).size);
  await w.page.waitForFunction(() => document.getElementById('stPptx').classList.contains('active'), null, { timeout: 60000 });
  assert.equal(await retry.count(), 0);
  assert.deepEqual(w.dialogs, []);
  assert.deepEqual(w.errors, []);
});

test('a server that answers again is re-attached: the job goes on and the timer with it', async () => {
  let polls = 0;
  let finish = false;
  const w = await openWorkbench(browser, server, { query: '?lang=ja', routes: [
    [/^\/api\/v1\/demo/, json(200, { job_id: 'flap' })],
    [/^\/api\/v1\/jobs\/flap\/events$/, (route) => route.abort('connectionrefused')],
    [/^\/api\/v1\/jobs\/flap$/, (route) => {
      polls += 1;
      if (polls <= 2) return route.abort('connectionrefused');
      return json(200, finish ? snapshot({ id: 'flap', state: 'done', phase: 'done', progress: 100, elapsed_ms: 9000 })
        : snapshot({ id: 'flap', phase: 'html', stage: 'still going', progress: 70 }))(route);
    }],
  ] });
  await w.page.click('#demoBtn');
  const lost = await T(w.page, 'connLost');
  await w.page.waitForFunction((s) => document.getElementById('status').textContent.includes(s), lost, { timeout: 10000 });
  await w.page.waitForFunction(() => document.getElementById('status').textContent.includes('still going (70%)'), null, { timeout: 20000 });
  assert.equal(await w.page.evaluate(() => document.getElementById('bar').classList.contains('running')), true);
  const a = await text(w.page, '#timer');
  await sleep(700);
  assert.notEqual(await text(w.page, '#timer'), a, 'the timer runs again');
  assert.equal(await w.page.locator('#retryBox').count(), 0);
  finish = true;
  await w.page.waitForFunction(() => !document.getElementById('bar').classList.contains('running'), null, { timeout: 20000 });
  assert.equal(await text(w.page, '#timer'), '9.0s');
  await w.context.close();
});

test('an upload the server never answered offers "try again" with the same file', async () => {
  const sent = [];
  const w = await openWorkbench(browser, server, { query: '?lang=ko', routes: [
    [/^\/api\/v1\/process$/, (route) => {
      const body = route.request().postDataBuffer();
      sent.push({ name: /filename="([^"]*)"/.exec(body.toString('latin1'))[1], bytes: body.length });
      return sent.length === 1 ? route.abort('connectionreset') : json(400, { error: 'second answer' })(route);
    }],
  ] });
  await w.page.setInputFiles('#fileInput', DECK);
  const noServer = await T(w.page, 'noServer');
  await w.page.waitForFunction((s) => document.getElementById('detail').textContent === s, noServer, { timeout: 20000 });
  await w.page.click('#retryBox button');
  await w.page.waitForFunction(() => document.getElementById('status').textContent.includes('second answer'), null, { timeout: 20000 });
  assert.equal(sent.length, 2);
  assert.equal(sent[1].name, 'minimal.pptx');
  assert.equal(sent[1].bytes, sent[0].bytes);
  await w.context.close();
});

test('another deck while a job runs asks first; of several dropped decks the first is taken, with a word', async () => {
  const sent = [];
  const deckBytes = fs.readFileSync(DECK);
  const w = await openWorkbench(browser, server, { query: '?lang=fr', routes: [
    [/^\/api\/v1\/demo/, json(200, { job_id: 'long' })],
    [/^\/api\/v1\/jobs\/\w+\/events$/, (route) => route.abort()],
    [/^\/api\/v1\/jobs\/long$/, json(200, snapshot({ id: 'long', stage: 'long job' }))],
    [/^\/api\/v1\/jobs\/next$/, json(200, snapshot({ id: 'next', stage: 'next job' }))],
    [/^\/api\/v1\/process$/, (route) => {
      sent.push(/filename="([^"]*)"/.exec(route.request().postDataBuffer().toString('latin1'))[1]);
      return json(200, { job_id: 'next' })(route);
    }],
  ] });
  await w.page.click('#demoBtn');
  await w.page.waitForFunction(() => document.getElementById('status').textContent.includes('long job'));
  const ask = await T(w.page, 'replaceAsk');

  // Dismissed: the running job stays on the page.
  await dropFiles(w.page, [{ name: 'other.pptx', bytes: deckBytes }]);
  for (let i = 0; i < 50 && !w.dialogs.length; i++) await sleep(100);
  assert.deepEqual(w.dialogs, [{ type: 'confirm', message: ask }]);
  await sleep(1200);
  assert.deepEqual(sent, []);
  assert.ok((await text(w.page, '#status')).includes('long job'));
  assert.equal(await w.page.evaluate(() => JSON.parse(sessionStorage.getItem('brimsel_job')).id), 'long');
  // The demo button asks too.
  await w.page.click('#demoBtn');
  assert.equal(w.dialogs.length, 2);
  assert.ok((await text(w.page, '#status')).includes('long job'));

  // Accepted, with two decks dropped: the first one runs and the page says so.
  w.answer.accept = true;
  await dropFiles(w.page, [{ name: 'first.pptx', bytes: deckBytes }, { name: 'second.pptx', bytes: deckBytes }]);
  await w.page.waitForFunction(() => document.getElementById('status').textContent.includes('next job'), null, { timeout: 20000 });
  assert.equal(w.dialogs.length, 3);
  assert.deepEqual(sent, ['first.pptx']);
  assert.equal(await text(w.page, '#pickNote'), await T(w.page, 'oneAtATime', 2, 'first.pptx'));
  await w.context.close();
});

test('files that are no deck are refused before any upload, in plain words', async (t) => {
  const real = fs.readFileSync(DECK);
  const docx = buildZip([{ name: '[Content_Types].xml', data: '<Types/>' }, { name: 'word/document.xml', data: '<w:document/>' }]);
  const xlsx = buildZip([{ name: '[Content_Types].xml', data: '<Types/>' }, { name: 'xl/workbook.xml', data: '<workbook/>' }]);
  const odp = buildZip([{ name: 'mimetype', data: 'application/vnd.oasis.opendocument.presentation' }, { name: 'content.xml', data: '<x/>' }]);
  const cases = [
    ['report.docx', docx, 'badWord'],
    ['budget.xlsx', xlsx, 'badExcel'],
    ['old deck.ppt', Buffer.from('\xd0\xcf\x11\xe0 old format', 'latin1'), 'badOld'],
    ['slides.odp', odp, 'badSaveAs'],
    ['notes.txt', Buffer.from('hello'), 'badType'],
    ['empty.pptx', Buffer.alloc(0), 'badEmpty'],
    ['text named.pptx', Buffer.from('just some text, not a deck'), 'badType'],
    ['cut off.pptx', real.subarray(0, Math.floor(real.length / 2)), 'badCut'],
    ['renamed report.pptx', docx, 'badWord'],
    ['renamed sheet.pptx', xlsx, 'badExcel'],
    ['zip of photos.pptx', buildZip([{ name: 'photos/a.jpg', data: 'x' }]), 'badType'],
  ];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevlo-wrong-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [name, bytes] of cases) fs.writeFileSync(path.join(dir, name), bytes);

  // Served as with a compile engine, so that the zero-upload path is open too.
  const w = await openWorkbench(browser, withService, { query: '?lang=en', compile: json(500, { error: 'not here' }), routes: [
    [/^\/api\/v1\/process$/, json(400, { error: 'stop here' })],
  ] });
  for (const zeroUpload of [false, true]) {
    await w.page.setChecked('#zeroUploadChk', zeroUpload);
    for (const [name, , key] of cases) {
      await w.page.setInputFiles('#fileInput', path.join(dir, name));
      const want = `${name} — ${await T(w.page, key)}`;
      await w.page.waitForFunction((s) => document.getElementById('pickNote')?.textContent === s, want, { timeout: 10000 })
        .catch(async () => assert.fail(`${name}: ${await w.page.locator('#pickNote').textContent().catch(() => 'no note')}`));
    }
  }
  await w.page.setChecked('#zeroUploadChk', false);
  // In every language.
  for (const lang of LANGS) {
    await w.page.selectOption('#langSel', lang);
    await w.page.setInputFiles('#fileInput', path.join(dir, 'empty.pptx'));
    const want = `empty.pptx — ${await T(w.page, 'badEmpty')}`;
    await w.page.waitForFunction((s) => document.getElementById('pickNote').textContent === s, want, { timeout: 10000 });
  }
  await sleep(500);
  assert.deepEqual(apiRequests(w), []);
  assert.equal(await w.page.locator('#progPanel').isVisible(), false);

  await w.context.close();
});

test('every kind of deck the server reads is taken, by its content, whatever its name', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevlo-kinds-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const w = await openWorkbench(browser, server, { query: '?lang=en' });
  assert.deepEqual((await w.page.getAttribute('#fileInput', 'accept')).split(',').filter((a) => a.startsWith('.')),
    ['.pptx', '.pptm', '.ppsx', '.ppsm', '.potx', '.potm']);
  for (const name of ['DECK.PPTX', 'Macros.pptm', 'Show.PPSX', 'show macros.PpSm', 'Template.potx', 'template.POTM',
    'deck saved as.bin', 'no extension']) {
    fs.copyFileSync(DECK, path.join(dir, name));
    const reply = w.page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/v1/process');
    await w.page.setInputFiles('#fileInput', path.join(dir, name));
    assert.equal((await reply).status(), 202, name);
    await w.page.waitForFunction(() => /^(✅|❌|⚠️)/.test(document.getElementById('status').textContent), null, { timeout: 60000 });
    assert.match(await text(w.page, '#status'), /^✅/, `${name}: ${await text(w.page, '#detail')}`);
    assert.equal(await w.page.locator('#pickNote').count(), 0, name);
  }
  assert.deepEqual(w.dialogs, []);
  await w.context.close();
});

test('compound files are told apart by the streams their root storage holds', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevlo-compound-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const locked = ['Root Entry', 'EncryptionInfo', 'EncryptedPackage'];
  const old = ['Root Entry', 'PowerPoint Document', 'Current User', 'SummaryInformation'];
  const mail = ['Root Entry', '__nameid_version1.0', '__substg1.0_0037001F', '__properties_version1.0'];
  // Slide text of an old deck that holds the stream's name: only the directory counts.
  const talk = Buffer.alloc(512, Buffer.from('Why EncryptedPackage matters ', 'utf16le'));
  const cases = [
    ['Locked.pptx', compoundFile({ names: locked, dirSectors: [1], sectors: 3 }), 'badLocked'],
    // Two directory sectors far from the start, chained backwards; the stream is in the second.
    ['Locked late.pptx', compoundFile({ names: ['Root Entry', 'a', 'b', 'c', 'EncryptedPackage'], dirSectors: [300, 120],
      sectors: 310, fill: talk.subarray(0, 200) }), 'badLocked'],
    // Past the 109 table sectors the header lists: found through the further table lists.
    ['Locked big.pptx', compoundFile({ names: locked, dirSectors: [14300], sectors: 14400 }), 'badLocked'],
    ['Locked 4k.pptx', compoundFile({ names: locked, dirSectors: [2], sectors: 4, shift: 12 }), 'badLocked'],
    ['Lecture.ppt', compoundFile({ names: old, dirSectors: [5], sectors: 8, fill: talk }), 'badOld'],
    ['Lecture renamed.pptx', compoundFile({ names: old, dirSectors: [5], sectors: 8, fill: talk }), 'badOld'],
    // A root that lists no children is read entry by entry.
    ['Lecture unlinked.pptx', compoundFile({ names: old, dirSectors: [1], sectors: 2, linked: false }), 'badOld'],
    ['Report.pptx', compoundFile({ names: ['Root Entry', 'WordDocument', '1Table'], dirSectors: [1], sectors: 2 }), 'badWord'],
    ['Budget.pps', compoundFile({ names: ['Root Entry', 'Workbook'], dirSectors: [1], sectors: 2 }), 'badExcel'],
    ['Mail.pptx', compoundFile({ names: mail, dirSectors: [1], sectors: 2 }), 'badMail'],
    ['Notes.ppt', compoundFile({ names: ['Root Entry', 'Contents'], dirSectors: [1], sectors: 2 }), 'badType'],
    // Streams of embedded objects are theirs: a deck inside a Word document, a deck with no stream of its own.
    ['Report with slides.pptx', compoundFile({ names: ['Root Entry', 'ObjectPool', 'PowerPoint Document', 'WordDocument'],
      dirSectors: [1], sectors: 2, parents: { 2: 1 } }), 'badWord'],
    ['Embedded only.ppt', compoundFile({ names: ['Root Entry', 'ObjectPool', 'PowerPoint Document'], dirSectors: [1],
      sectors: 2, parents: { 2: 1 } }), 'badType'],
    // Hostile directories cannot be read: a chain that loops, a directory past the end, a sector size out of range,
    // siblings in a loop.
    ['Looping.pptx', compoundFile({ names: ['Root Entry', 'a', 'b', 'c', 'd', 'e'], dirSectors: [2, 3], sectors: 4,
      fat: { 3: 2 }, fill: talk }), 'badUnreadable'],
    ['Far.pptx', (() => { const b = compoundFile({ names: locked, dirSectors: [1], sectors: 2 }); b.writeUInt32LE(0xfffff000, 48); return b; })(), 'badUnreadable'],
    ['Shift.pptx', (() => { const b = compoundFile({ names: locked, dirSectors: [1], sectors: 2 }); b.writeUInt16LE(30, 30); return b; })(), 'badUnreadable'],
    ['Circle.pptx', (() => { const b = compoundFile({ names: old, dirSectors: [1], sectors: 2 }); b.writeUInt32LE(1, 1024 + 128 * 2 + 72); return b; })(), 'badUnreadable'],
  ];
  for (const [name, bytes] of cases) fs.writeFileSync(path.join(dir, name), bytes);
  const w = await openWorkbench(browser, server, { query: '?lang=en' });
  const seen = async (name, key) => {
    await w.page.setInputFiles('#fileInput', path.join(dir, name));
    const want = `${name} — ${await T(w.page, key)}`;
    await w.page.waitForFunction((s) => document.getElementById('pickNote')?.textContent === s, want, { timeout: 20000 })
      .catch(async () => assert.fail(`${name}: ${await w.page.locator('#pickNote').textContent().catch(() => 'no note')}`));
  };
  for (const [name, , key] of cases) await seen(name, key);
  // In every language: the password, the old format and the message, each in its own words.
  const keys = ['badLocked', 'badOld', 'badMail'];
  for (const lang of LANGS) {
    await w.page.selectOption('#langSel', lang);
    const words = await w.page.evaluate((ks) => ks.map((k) => L()[k]), keys);
    const english = await w.page.evaluate((ks) => ks.map((k) => I18N.en[k]), keys);
    assert.ok(words.every((x) => typeof x === 'string' && x), lang);
    if (lang !== 'en') assert.deepEqual(words.filter((x) => english.includes(x)), [], lang);
    await seen('Locked.pptx', 'badLocked');
    await seen('Lecture.ppt', 'badOld');
    await seen('Mail.pptx', 'badMail');
  }
  await sleep(300);
  assert.deepEqual(apiRequests(w), []);
  assert.deepEqual(w.errors, []);
  await w.context.close();
});

test('a failed job keeps its finished steps done and marks where it stopped', async () => {
  const cases = [
    { name: 'fails at HTML5', events: [snapshot({}), snapshot({ phase: 'html', progress: 60, outputs: [out('pptx')] }),
      snapshot({ state: 'failed', phase: 'failed', progress: 60, outputs: [out('pptx')], error: 'HTML5 编译失败: x' })],
    want: ['step done', 'step done', 'step failed', 'step unreached'], rows: 1 },
    { name: 'fails at slimming', events: [snapshot({}), snapshot({ state: 'failed', phase: 'failed', error: 'PPTX 瘦身失败: x' })],
      want: ['step done', 'step failed', 'step unreached', 'step unreached'], rows: 0 },
    { name: 'only the final snapshot seen', events: [snapshot({ state: 'failed', phase: 'failed', progress: 80,
      outputs: [out('pptx'), out('html')], error: 'PDF: x' })],
    want: ['step done', 'step done', 'step done', 'step failed'], rows: 2 },
  ];
  for (const c of cases) {
    const w = await openWorkbench(browser, withService, { query: '?lang=en', routes: [
      [/^\/api\/v1\/demo/, json(200, { job_id: 'job1' })],
      [/^\/api\/v1\/jobs\/job1\/events$/, sse(c.events)],
    ] });
    await w.page.click('#demoBtn');
    await w.page.waitForFunction(() => document.getElementById('status').textContent.includes('Export failed'));
    assert.deepEqual(await stepClasses(w.page), c.want, c.name);
    assert.equal(await w.page.locator('.out-row').count(), c.rows, c.name);
    await w.context.close();
  }
});

test('when a job starts, the progress panel comes into view and takes the focus, on a phone and a desktop', async () => {
  for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 900 }]) {
    const w = await openWorkbench(browser, server, { query: '?lang=en', contextOptions: { viewport, isMobile: viewport.width < 500 },
      routes: [
        [/^\/api\/v1\/demo/, json(200, { job_id: 'job1' })],
        [/^\/api\/v1\/jobs\/job1\/events$/, sse([snapshot({})])],
        [/^\/api\/v1\/jobs\/job1$/, json(200, snapshot({}))],
      ] });
    await w.page.click('#demoBtn');
    await w.page.waitForFunction(() => !document.getElementById('progPanel').hidden);
    const seen = await w.page.evaluate(() => {
      const r = document.getElementById('progPanel').getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: window.innerHeight, focus: document.activeElement.id };
    });
    assert.ok(seen.top >= 0 && seen.top < seen.height - 100, `${viewport.width}: ${JSON.stringify(seen)}`);
    assert.equal(seen.focus, 'progPanel');
    await w.context.close();
  }
});

test('sizes under 0.1 MB read in KB or bytes, and the expand hint goes when the options are open', async () => {
  const done = snapshot({ state: 'done', phase: 'done', progress: 100, stage: '全部处理完成',
    compress_report: { original_bytes: 81920, compressed_bytes: 30720, saved_pct: 62.5 },
    outputs: [
      out('pptx', { size_bytes: 30720, note: '0.1 MB → 0.0 MB（省 62.5% · 原版式动画 100% 保留）' }),
      out('html', { size_bytes: 900, note: '0.00 MB · 共 3 页 · 点击即播动画与音视频' }),
      out('pdf', { size_bytes: 5 * 1048576, note: '5.00 MB · 共 3 页 · 微信/钉钉直接打开' }),
    ] });
  const want = {
    'zh-Hans': ['80.0 KB → 30.0 KB（省 62.5% · 原版式动画 100% 保留）', '900 B · 共 3 页 · 点击即播动画与音视频', '5.00 MB · 共 3 页 · 微信/钉钉直接打开'],
    en: ['80.0 KB → 30.0 KB (-62.5% · 100% layout & animations preserved)', '900 B · 3 slides · Click-to-play animations & embedded video',
      '5.00 MB · 3 slides · Selectable vector text, ready to share'],
  };
  for (const lang of Object.keys(want)) {
    const w = await openWorkbench(browser, server, { query: `?lang=${lang}`, routes: [
      [/^\/api\/v1\/demo/, json(200, { job_id: 'job1' })],
      [/^\/api\/v1\/jobs\/job1\/events$/, sse([done])],
    ] });
    await w.page.click('#demoBtn');
    await w.page.waitForSelector('.out-row');
    assert.deepEqual(await w.page.locator('.out-note').allTextContents(), want[lang]);
    await w.context.close();
  }

  // The file size while uploading, and the hint of the closed options box.
  let held = null;
  const w = await openWorkbench(browser, server, { query: '?lang=en', routes: [
    [/^\/api\/v1\/process$/, (route) => { held = route; }],
  ] });
  const hint = w.page.locator('[data-i18n=advExpand]');
  assert.equal(await hint.isVisible(), true);
  await w.page.click('.adv summary');
  assert.equal(await hint.isVisible(), false);
  await w.page.click('.adv summary');
  assert.equal(await hint.isVisible(), true);
  await w.page.setInputFiles('#fileInput', DECK);
  await w.page.waitForFunction(() => /KB/.test(document.getElementById('detail').textContent));
  assert.match(await text(w.page, '#detail'), /^(File size 15\.4 KB|1\d\.\d KB \/ 1\d\.\d KB)$/);
  for (let i = 0; i < 50 && !held; i++) await sleep(100);
  await held?.abort();
  await w.context.close();
});

test('a deck that slimming keeps as it was reads 0 % and "already as small as it gets" in every language', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevlo-kept-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // A deck slimmed once cannot be made smaller: slimming it again keeps it as it is.
  const deck = path.join(dir, 'Slim already.pptx');
  const made = spawnSync(process.env.TEVLO_EXE, ['compress', DECK, '-o', deck], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 60000 });
  assert.equal(made.status, 0, String(made.stderr));
  const size = `${(fs.statSync(deck).size / 1024).toFixed(1)} KB`;
  const kept = { 'zh-Hans': '已是最小体积', en: 'already as small as it gets', 'zh-Hant': '已是最小體積', ja: 'これ以上小さくできません',
    ko: '이미 가장 작은 크기', de: 'bereits so klein wie möglich', fr: 'déjà aussi léger que possible', es: 'ya es lo más pequeño posible' };
  for (const lang of LANGS) {
    const w = await openWorkbench(browser, server, { query: `?lang=${lang}` });
    await w.page.setInputFiles('#fileInput', deck);
    await w.page.waitForFunction(() => /^(✅|❌|⚠️)/.test(document.getElementById('status').textContent), null, { timeout: 60000 });
    const note = await text(w.page, '.out-note');
    assert.ok(note.startsWith(`${size} → ${size}`), `${lang}: ${note}`);
    assert.match(note, /(^|[^\d.])0 ?%/, `${lang}: ${note}`);
    assert.ok(note.includes(kept[lang]), `${lang}: ${note}`);
    assert.doesNotMatch(note, /100 ?%/, `${lang}: ${note}`);
    await w.context.close();
  }
});

test('result rows are in the page language: no note is left in English or Chinese', async () => {
  const done = snapshot({ state: 'done', phase: 'done', progress: 100, stage: '全部处理完成',
    compress_report: { original_bytes: 4 * 1048576, compressed_bytes: 3 * 1048576 },
    outputs: [
      out('pptx', { size_bytes: 3 * 1048576, note: '4.0 MB → 3.0 MB（省 25.0% · 原版式动画 100% 保留）' }),
      out('html', { size_bytes: 2 * 1048576, note: '2.00 MB · 共 3 页 · 点击即播动画与音视频' }),
      out('pdf', { size_bytes: 1048576, note: '1.00 MB · 共 3 页 · 微信/钉钉直接打开' }),
    ] });
  const rows = {};
  for (const lang of LANGS) {
    const w = await openWorkbench(browser, withService, { query: `?lang=${lang}`, routes: [
      [/^\/api\/v1\/demo/, json(200, { job_id: 'job1' })],
      [/^\/api\/v1\/jobs\/job1\/events$/, sse([done])],
    ] });
    await w.page.click('#demoBtn');
    await w.page.waitForSelector('.out-row');
    rows[lang] = await w.page.locator('.out-note').allTextContents();
    await w.context.close();
  }
  assert.equal(rows.en[0], '4.0 MB → 3.0 MB (-25.0% · 100% layout & animations preserved)');
  // What a note says after its sizes and counts.
  const words = (note) => note.split(' · ').pop();
  for (const lang of LANGS.filter((l) => l !== 'en')) {
    rows[lang].forEach((note, i) => assert.notEqual(words(note), words(rows.en[i]), `${lang}: ${note}`));
    if (lang !== 'zh-Hans') rows[lang].forEach((note, i) => assert.notEqual(words(note), words(rows['zh-Hans'][i]), `${lang}: ${note}`));
    if (!lang.startsWith('zh') && lang !== 'ja') for (const note of rows[lang]) assert.doesNotMatch(note, /[\u3400-\u9fff]/, `${lang}: ${note}`);
  }
});

test('an upload stopped as too slow (408) says so in every language and offers "try again"', async (t) => {
  const tooSlow = (route) => route.fulfill({ status: 408, contentType: 'application/json', headers: { connection: 'close' },
    body: JSON.stringify({ error: 'request body arrived too slowly' }) });
  for (const lang of LANGS) {
    const w = await openWorkbench(browser, server, { query: `?lang=${lang}`, routes: [[/^\/api\/v1\/process$/, tooSlow]] });
    await w.page.setInputFiles('#fileInput', DECK);
    const t = await w.page.evaluate(() => ({ slow: L().tooSlow, en: I18N.en.tooSlow, failed: L().failed, retry: L().retryBtn }));
    await w.page.waitForFunction((s) => document.getElementById('detail').textContent === s, t.slow, { timeout: 20000 });
    assert.equal(await text(w.page, '#status'), t.failed, lang);
    assert.equal(await text(w.page, '#retryBox button'), t.retry, lang);
    if (lang !== 'en') assert.notEqual(t.slow, t.en, lang);
    await w.context.close();
  }
  // The zero-upload mode's upload of the skeleton too.
  const deck = tmpFile('deck.pptx', buildZip(deckParts()));
  t.after(deck.cleanup);
  const w = await openWorkbench(browser, withService, { query: '?lang=de', compile: tooSlow });
  await w.page.check('#zeroUploadChk');
  await w.page.setInputFiles('#fileInput', deck.path);
  await w.page.waitForFunction(() => document.getElementById('status').textContent === L().zuFailed, null, { timeout: 20000 });
  assert.equal(await text(w.page, '#detail'), await T(w.page, 'tooSlow'));
  assert.equal(await w.page.locator('#retryBox button').count(), 1);
  await w.context.close();
});

test('a real upload too slow for the server is stopped, and the page says it was too slow', async (t) => {
  const deck = deckWithMedium(t, 'Slow.pptx', 2 * 1048576);
  const w = await openWorkbench(browser, server, { query: '?lang=en' });
  // 4 KiB/s: after the server's first 20 s the body is far below its 16 KiB/s.
  await throttleUploads(w, 4096);
  let answer = 'nothing';
  w.page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/v1/process') answer = r.status(); });
  await w.page.setInputFiles('#fileInput', deck);
  await w.page.waitForFunction(() => document.getElementById('retryBox'), null, { timeout: 120000 });
  assert.equal(await text(w.page, '#detail'), await T(w.page, 'tooSlow'), `server answered ${answer}`);
  assert.equal(answer, 408);
  await w.context.close();
});

test('a slow upload moves the bar over a real share of it, and the bar never goes back', async (t) => {
  const deck = deckWithMedium(t, 'Big.pptx', 6 * 1048576);
  const w = await openWorkbench(browser, server, { query: '?lang=en', init: () => {
    // Every width the bar takes, with whether the page says it is uploading.
    window.__widths = [];
    new MutationObserver(() => {
      const bar = document.getElementById('bar');
      const status = document.getElementById('status').textContent;
      window.__widths.push({ w: parseFloat(bar.style.width) || 0, up: status.includes('Loading') });
    }).observe(document, { attributes: true, subtree: true, attributeFilter: ['style'] });
  } });
  // About six seconds for the body on a throttled link.
  await throttleUploads(w, 1048576);
  await pptxOnly(w.page);
  await w.page.setInputFiles('#fileInput', deck);
  await w.page.waitForFunction(() => document.getElementById('status').textContent.startsWith('✅'), null, { timeout: 120000 });
  const widths = (await w.page.evaluate(() => window.__widths)).map((x) => x);
  const upload = widths.filter((x) => x.up).map((x) => x.w);
  assert.ok(Math.max(...upload) >= 30, `upload widths ${upload}`);
  assert.ok(new Set(upload).size >= 10, `upload widths ${upload}`);
  const all = widths.map((x) => x.w);
  for (let i = 1; i < all.length; i++) assert.ok(all[i] >= all[i - 1], `the bar went back: ${all}`);
  assert.equal(all[all.length - 1], 100);
  await w.context.close();
});
