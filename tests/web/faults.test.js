'use strict';
// The workbench page served by the real server, with the job API answered
// by the test where a fault has to be staged: a skipped PDF step, a job that
// no longer exists, hostile texts, failing saves and opens.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./support/browser');
const { startServer, openWorkbench, json, sseBody, sleep } = require('./support/workbench');

const LANGS = ['zh-Hans', 'en', 'zh-Hant', 'ja', 'ko', 'de', 'fr', 'es'];
const DECK = path.join(process.env.TEVLO_TESTDATA_DIR || path.join(__dirname, '..', 'data'), 'minimal.pptx');

// The build with a compile service, whose runs plan all three outputs.
let browser, server;
test.before(async () => { browser = await launchBrowser(); server = await startServer({ cloudDouble: true }); });
test.after(async () => { await browser?.close(); await server?.stop(); });

const sse = (snapshots) => (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: sseBody(snapshots) });

function snapshot(over) {
  return { id: 'job1', state: 'running', phase: 'pptx', stage: '瘦身中', detail: '细节', progress: 40, slide_count: 3,
    active_tasks: [], logs: [], elapsed_ms: 1234, outputs: [], error: null, ...over };
}
const out = (kind, over = {}) => ({ kind, label: { pptx: '瘦身 PPTX', html: 'HTML5 课件', pdf: '高清 PDF' }[kind],
  file_name: `deck.${kind}`, note: '1.00 MB → 0.50 MB，节省 50.0%', preview_url: `/preview/job1/deck.${kind}`,
  download_url: `/download/job1/${kind}`, ...over });

// Starts a run from the page the way a user does: the demo button.
async function startDemo(page) { await page.click('#demoBtn'); }

const text = (page, sel) => page.locator(sel).textContent();

test('a job that skipped its PDF step is not reported as complete, in every language', async () => {
  for (const lang of LANGS) {
    const w = await openWorkbench(browser, server, { query: `?lang=${lang}`, routes: [
      [/^\/api\/v1\/demo/, json(200, { job_id: 'job1' })],
      [/^\/api\/v1\/jobs\/job1\/events$/, sse([snapshot({}), snapshot({ state: 'done', phase: 'done', stage: '全部处理完成',
        progress: 100, outputs: [out('pptx'), out('html')] })])],
    ] });
    await startDemo(w.page);
    await w.page.waitForFunction(() => !document.getElementById('bar').classList.contains('running'));
    const status = await text(w.page, '#status');
    const t = await w.page.evaluate(() => ({ partial: L().partialLabel, done: L().doneLabel, skip: L().skipLine('X') }));
    assert.ok(status.includes(t.partial), `${lang}: ${status}`);
    assert.ok(!status.includes(t.done) || t.done === t.partial, `${lang}: ${status}`);
    const detail = await text(w.page, '#detail');
    assert.ok(detail.includes(t.skip.split('X')[0].trim()), `${lang}: ${detail}`);
    assert.deepEqual(await w.page.evaluate(() => [...document.querySelectorAll('#steps .step')].map((b) => b.className)),
      ['step done', 'step done', 'step done', 'step missed'], lang);
    assert.equal(await w.page.locator('.out-row').count(), 2);
    await w.context.close();
  }
});

test('media kept because their slimming failed are told with the cause, in every language', async () => {
  const cause = 'Cannot write /tmp/t/1_media1_mp4.src.mp4: No space left on device';
  const report = { saved_bytes: 0, media_failures: [{ path: 'ppt/media/media1.mp4', kind: 'video', cause },
    { path: 'ppt/media/media2.wav', kind: 'audio', cause }] };
  for (const lang of LANGS) {
    const w = await openWorkbench(browser, server, { query: `?lang=${lang}`, routes: [
      [/^\/api\/v1\/demo/, json(200, { job_id: 'job1' })],
      [/^\/api\/v1\/jobs\/job1\/events$/, sse([snapshot({}), snapshot({ state: 'done', phase: 'done', stage: '全部处理完成',
        progress: 100, compress_report: report, outputs: [out('pptx'), out('html'), out('pdf')] })])],
    ] });
    await startDemo(w.page);
    await w.page.waitForFunction(() => !document.getElementById('bar').classList.contains('running'));
    const line = await w.page.evaluate((why) => L().mediaFailLine(2, why), cause);
    assert.ok(line.includes(cause) && line.includes('2'), `${lang}: ${line}`);
    assert.ok((await text(w.page, '#detail')).includes(line), lang);
    if (lang === 'en') {
      // One of a kind reads in the singular.
      const one = await w.page.evaluate(() => [L().mediaFailLine(1, 'x'), L().slidesUnit(1), L().slidesUnit(2)]);
      assert.deepEqual(one, ['⚠️ 1 medium kept as it was, its compression failed: x', '1 slide', '2 slides']);
    }
    await w.context.close();
  }
});

test('a job that no longer exists stops the polling and shows failed', async () => {
  let polls = 0;
  const w = await openWorkbench(browser, server, { query: '?lang=en', routes: [
    [/^\/api\/v1\/demo/, json(200, { job_id: 'gone' })],
    [/^\/api\/v1\/jobs\/gone\/events$/, (route) => route.abort()],
    [/^\/api\/v1\/jobs\/gone$/, (route) => { polls += 1; return json(404, { error: 'job not found' })(route); }],
  ] });
  await startDemo(w.page);
  await w.page.waitForFunction(() => document.getElementById('status').textContent.includes('Export failed'));
  assert.match(await text(w.page, '#detail'), /no longer exists/);
  const seen = polls;
  await sleep(2500);
  assert.equal(polls, seen, 'polling went on after 404');
  assert.equal(seen, 1);
  assert.equal(await w.page.evaluate(() => sessionStorage.getItem('brimsel_job')), null);
  await w.context.close();
});

test('failing status requests are retried with growing pauses', async () => {
  const times = [];
  const w = await openWorkbench(browser, server, { query: '?lang=en', routes: [
    [/^\/api\/v1\/demo/, json(200, { job_id: 'flaky' })],
    [/^\/api\/v1\/jobs\/flaky\/events$/, (route) => route.abort()],
    [/^\/api\/v1\/jobs\/flaky$/, (route) => { times.push(Date.now()); return json(503, { error: 'busy' })(route); }],
  ] });
  await startDemo(w.page);
  await sleep(6500);
  await w.context.close();
  // 1 s, 2 s, 4 s apart: at most four requests in 6.5 s (500 ms apart would be 13).
  assert.ok(times.length >= 3 && times.length <= 4, `${times.length} requests`);
  const gaps = times.slice(1).map((t, i) => t - times[i]);
  for (let i = 1; i < gaps.length; i++) assert.ok(gaps[i] > gaps[i - 1] * 1.5, `gaps ${gaps}`);
});

test('a quiet event stream is checked by one status request after 15 s', async () => {
  let polls = 0;
  const w = await openWorkbench(browser, server, { query: '?lang=en', init: () => {}, routes: [
    [/^\/api\/v1\/demo/, json(200, { job_id: 'quiet' })],
    // The stream is accepted and then says nothing.
    [/^\/api\/v1\/jobs\/quiet\/events$/, () => {}],
    [/^\/api\/v1\/jobs\/quiet$/, (route) => { polls += 1; return json(200, snapshot({ id: 'quiet', progress: 55, stage: 'still working' }))(route); }],
  ] });
  await w.page.clock.install();
  await startDemo(w.page);
  await w.page.clock.runFor(14000);
  assert.equal(polls, 0);
  await w.page.clock.runFor(1500);
  await w.page.waitForFunction(() => document.getElementById('status').textContent.includes('still working'));
  assert.equal(polls, 1);
  await w.context.close();
});

test('file names, stages, logs, errors and links from outside are never markup', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const w = await openWorkbench(browser, server, { query: '?lang=zh-Hans', routes: [
    [/^\/api\/v1\/demo/, json(200, { job_id: 'job1' })],
    [/^\/api\/v1\/jobs\/job1\/events$/, sse([
      snapshot({ stage: evil, detail: evil, active_tasks: [evil], logs: [evil, 'ok'],
        outputs: [out('pptx', { label: evil, file_name: evil + '.pptx', note: evil,
          preview_url: 'javascript:window.__pwned=2', download_url: '//elsewhere.example/x' }),
        out('html', { preview_url: '/preview/job1/a.html', download_url: '/download/job1/html' })] }),
      snapshot({ state: 'failed', phase: 'failed', stage: evil, error: evil + ' 失败' }),
    ])],
  ] });
  await startDemo(w.page);
  await w.page.waitForFunction(() => document.getElementById('status').textContent.includes('处理失败'));
  assert.equal(await w.page.locator('img').count(), 0);
  assert.equal(await w.page.evaluate(() => window.__pwned), undefined);
  assert.equal(await text(w.page, '#detail'), evil + ' 失败');
  const hrefs = await w.page.evaluate(() => [...document.querySelectorAll('#result a')].map((a) => a.getAttribute('href')));
  assert.deepEqual(hrefs, [null, null, '/preview/job1/a.html', '/download/job1/html']);
  assert.ok((await text(w.page, '#result')).includes(evil + '.pptx'));
  assert.deepEqual(w.dialogs, []);
  assert.deepEqual(w.errors, []);
  await w.context.close();
});

test('a deck named with markup is uploaded and shown as text', async (t) => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'tevlo-evil-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const evilName = "<img src=x onerror=alert(1)>'.pptx";
  fs.copyFileSync(DECK, path.join(dir, evilName));
  let sentName = null;
  const w = await openWorkbench(browser, server, { query: '?lang=en', routes: [
    [/^\/api\/v1\/process$/, (route) => {
      sentName = /filename="([^"]*)"/.exec(route.request().postDataBuffer().toString('latin1'))[1];
      return json(400, { error: '<b>refused</b>' })(route);
    }],
  ] });
  await w.page.setInputFiles('#fileInput', path.join(dir, evilName));
  await w.page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Failed'));
  assert.equal(await text(w.page, '#status'), 'Failed: <b>refused</b>');
  assert.ok(sentName && sentName.includes('onerror'));
  assert.equal(await w.page.locator('img, b').count(), 0);
  assert.deepEqual(w.dialogs, []);
  await w.context.close();
});

test('desktop mode: save-all with nothing copied and a refused open are failures', async () => {
  const w = await openWorkbench(browser, server, { query: '?desktop=1&lang=en', routes: [
    [/^\/api\/v1\/demo/, json(200, { job_id: 'job1' })],
    [/^\/api\/v1\/jobs\/job1\/events$/, sse([snapshot({ state: 'done', phase: 'done', progress: 100,
      outputs: [out('pptx'), out('html'), out('pdf')] })])],
    [/^\/api\/v1\/jobs\/job1\/save-all$/, json(200, { ok: true, count: 0 })],
    [/^\/api\/v1\/jobs\/job1\/save\/pdf$/, json(500, { ok: false, error: 'disk full' })],
    [/^\/api\/v1\/jobs\/job1\/open\/html$/, json(404, { error: 'Job not found' })],
  ] });
  assert.equal(await w.page.locator('#privacyBar').isVisible(), false);
  assert.equal(await w.page.locator('#dlLink').isVisible(), false);
  await startDemo(w.page);
  await w.page.waitForSelector('.save-all-bar button');
  await w.page.click('.save-all-bar button');
  await w.page.waitForFunction(() => document.querySelector('.save-all-bar button').textContent.startsWith('Failed'));
  assert.equal(await text(w.page, '.save-all-bar button'), 'Failed: No files to save');
  const rows = w.page.locator('.out-row');
  await rows.nth(2).locator('button', { hasText: 'Save' }).click();
  await w.page.waitForFunction(() => document.querySelectorAll('.out-row')[2].textContent.includes('disk full'));
  await rows.nth(1).locator('button', { hasText: 'Play' }).click();
  await w.page.waitForFunction(() => document.querySelectorAll('.out-row')[1].textContent.includes('Job not found'));
  await w.context.close();
});

test('desktop mode: what an open or a save came to, from each reply the routes give', async () => {
  const cases = [
    // [route, reply status, reply, the line under the results]
    ['open/html', 200, { ok: true, state: 'opened' }, ''],
    ['open/html', 200, { ok: true }, ''],
    ['open/html', 200, { ok: true, state: 'starting' }, 'Opening… (the application is still starting)'],
    ['open/html', 500, { error: 'xdg-open exited with status 3' }, 'Could not open: xdg-open exited with status 3'],
    ['save/pdf', 200, { ok: true, saved_path: '/d/a.pdf', revealed: true, reveal: 'shown' }, 'Saved to /d/a.pdf · shown in the file manager'],
    ['save/pdf', 200, { ok: true, saved_path: '/d/a.pdf', revealed: true, reveal: 'starting' },
      'Saved to /d/a.pdf · the file manager is still starting'],
    ['save/pdf', 200, { ok: true, saved_path: '/d/a.pdf', revealed: false, reveal: 'failed' },
      'Saved to /d/a.pdf · the file manager could not be opened'],
    ['save/pdf', 200, { ok: true, saved_path: '/d/a.pdf', revealed: false }, 'Saved to /d/a.pdf · the file manager could not be opened'],
    ['save/pdf', 200, { ok: true, saved_path: '/d/a.pdf' }, 'Saved to /d/a.pdf · shown in the file manager'],
    ['save-all', 200, { ok: true, count: 3, folder: '/d', revealed: true, reveal: 'starting' },
      'Saved to /d · the file manager is still starting'],
  ];
  const reply = {};
  const w = await openWorkbench(browser, server, { query: '?desktop=1&lang=en', routes: [
    [/^\/api\/v1\/demo/, json(200, { job_id: 'job1' })],
    [/^\/api\/v1\/jobs\/job1\/events$/, sse([snapshot({ state: 'done', phase: 'done', progress: 100,
      outputs: [out('pptx'), out('html'), out('pdf')] })])],
    [/^\/api\/v1\/jobs\/job1\/(open|save)/, (route) => json(reply.status, reply.body)(route)],
  ] });
  await startDemo(w.page);
  await w.page.waitForSelector('.save-all-bar button');
  const button = { 'open/html': '.out-row >> nth=1 >> button >> nth=0', 'save/pdf': '.out-row >> nth=2 >> button >> nth=-1',
    'save-all': '.save-all-bar button' };
  for (const [route, status, body, want] of cases) {
    Object.assign(reply, { status, body });
    await w.page.evaluate(() => { document.getElementById('actionMsg').textContent = 'before'; });
    const answered = w.page.waitForResponse((r) => r.url().endsWith('/' + route));
    await w.page.click(button[route]);
    await answered;
    await w.page.waitForFunction(() => document.getElementById('actionMsg').textContent !== 'before');
    assert.equal(await text(w.page, '#actionMsg'), want, JSON.stringify(body));
  }
  assert.deepEqual(w.errors, []);
  await w.context.close();
});

test('no output chosen: an alert and no request', async () => {
  const w = await openWorkbench(browser, server, { query: '?lang=fr' });
  for (const id of ['#outPptx', '#outHtml', '#outPdf']) await w.page.uncheck(id);
  const before = w.requests.length;
  await w.page.setInputFiles('#fileInput', DECK);
  await sleep(300);
  assert.deepEqual(w.dialogs, [{ type: 'alert', message: 'Veuillez choisir au moins un format de sortie' }]);
  assert.equal(w.requests.length, before);
  assert.equal(await w.page.locator('#progPanel').isVisible(), false);
  await w.context.close();
});
