'use strict';
// Redacted texts put back into the service's markup by the browser conversion
// script, checked in the page that a recipient opens in real chromium: a
// deck's text never runs, wherever the service puts its token, and an
// ordinary text reads as it was wherever it is restored.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, guardedContext } = require('./support/browser');
const { deckParts, buildZip } = require('./support/zip');
const zlib = require('node:zlib');
const { nativeEncode } = require('./support/base122');
const { convertInBrowser } = require('./support/engine-page');

const ORIGIN = 'http://127.0.0.1:9';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

// Every place the service may put a token `T`, in the piece of the reply it
// comes in. `read` is an expression of the opened page (`@` stands for the
// token's number) giving what the page holds there; `restored` says whether
// that is the text or the token left as it is.
const CONTEXTS = [
  { name: 'title element', piece: 'head', html: (T) => `<title id="title-@">${T}</title>`,
    read: "document.getElementById('title-@').text", restored: true },
  { name: 'meta description', piece: 'head', html: (T) => `<meta id="md-@" name="description" content="${T}">`,
    read: "document.getElementById('md-@').content", restored: true },
  { name: 'meta refresh', piece: 'head', html: (T) => `<meta id="mr-@" content="${T}" http-equiv="refresh">`,
    read: "document.getElementById('mr-@').content", restored: false },
  { name: 'script strings', piece: 'head',
    html: (T) => `<script>window.dq@ = "${T}"; window.sq@ = '${T}'; window.tpl@ = \`a\${1}${T}\`;</script>`,
    read: "[dq@, sq@, tpl@.slice(2)].every((v) => v === dq@) && dq@", restored: true },
  { name: 'JSON data block', piece: 'head', html: (T) => `<script type="application/json" id="json-@">{"t":"${T}"}</script>`,
    read: "JSON.parse(document.getElementById('json-@').textContent).t", restored: true },
  { name: 'script string after <!--', piece: 'head', html: (T) => `<script>window.o@ = "<!--"; window.esc@ = "${T}";</script>`,
    read: 'esc@', restored: true },
  { name: 'script code and regular expression', piece: 'head',
    html: (T) => `<script>window.re@ = /${T}/.source; // ${T}\n</script>`, read: 're@', restored: false },
  { name: 'style sheet', piece: 'head', html: (T) => `<style id="css-@">#x-@::after { content: "${T}" }</style>`,
    read: "document.getElementById('css-@').textContent", restored: false },
  { name: 'element text', piece: 'fonts', html: (T) => `<p id="p-@">${T}</p>`,
    read: "document.getElementById('p-@').textContent", restored: true },
  { name: 'double-quoted attribute', piece: 'fonts', html: (T) => `<img id="dq-@" alt="${T}">`,
    read: "document.getElementById('dq-@').alt", restored: true },
  { name: 'single-quoted attribute', piece: 'fonts', html: (T) => `<img id="sq-@" alt='${T}'>`,
    read: "document.getElementById('sq-@').alt", restored: true },
  { name: 'unquoted attribute', piece: 'fonts', html: (T) => `<img id="uq-@" alt=${T} class=shown>`,
    read: "document.getElementById('uq-@').alt", restored: true },
  { name: 'data attribute', piece: 'fonts', html: (T) => `<div id="da-@" data-caption='${T}'></div>`,
    read: "document.getElementById('da-@').dataset.caption", restored: true },
  { name: 'text area', piece: 'fonts', html: (T) => `<textarea id="ta-@">${T}</textarea>`,
    read: "document.getElementById('ta-@').value", restored: true },
  { name: 'comment', piece: 'fonts', html: (T) => `<div id="c-@"><!-- ${T} --></div>`,
    read: "document.getElementById('c-@').firstChild.data", restored: false },
  { name: 'link address', piece: 'tail', html: (T) => `<a id="a-@" href="${T}">a</a>`,
    read: "document.getElementById('a-@').getAttribute('href')", restored: false },
  { name: 'event handler', piece: 'tail', html: (T) => `<img id="on-@" src="data:," onerror="${T}">`,
    read: "document.getElementById('on-@').getAttribute('onerror')", restored: false },
  { name: 'style attribute', piece: 'tail', html: (T) => `<div id="st-@" style='font-family: ${T}'></div>`,
    read: "document.getElementById('st-@').getAttribute('style')", restored: false },
  { name: 'frame document', piece: 'tail', html: (T) => `<iframe id="sd-@" srcdoc="${T}"></iframe>`,
    read: "document.getElementById('sd-@').srcdoc", restored: false },
  { name: 'form addresses', piece: 'tail',
    html: (T) => `<form id="f-@" action=${T}><button formaction='${T}'>b</button></form>`,
    read: "document.getElementById('f-@').getAttribute('action')", restored: false },
  { name: 'SVG link and text', piece: 'tail',
    html: (T) => `<svg><a id="xl-@" xlink:href="${T}"><text id="sx-@">${T}</text></a></svg>`,
    read: "document.getElementById('xl-@').getAttribute('xlink:href') + '|' + document.getElementById('sx-@').textContent",
    restored: 'left|text' },
  { name: 'text after SVG', piece: 'tail', html: (T) => `<p id="after-@">${T}</p>`,
    read: "document.getElementById('after-@').textContent", restored: true },
  { name: 'attribute name', piece: 'tail', html: (T) => `<div id="an-@" ${T}="1"></div>`,
    read: "[...document.getElementById('an-@').attributes].map((a) => a.name).join(' ')", restored: 'lower-left' },
];

// What a context must read for a token and its text.
function expected(c, token, text) {
  if (c.restored === true) return text;
  if (c.restored === 'left|text') return `${token}|${text}`;
  if (c.restored === 'lower-left') return `id ${token.toLowerCase()}`;
  return null;  // holds the token as it is
}

const PLAIN = 'Tom & "Jerry" <b>\'s ` = 中文 😀';
const HOSTILE = [
  "x' src=x onerror='top.__pwned=1",
  'x" src=x onerror="top.__pwned=1',
  'x src=x onerror=top.__pwned=1',
  '</script><img src=x onerror=top.__pwned=1>',
  '</title></textarea></style>--><img src=x onerror=top.__pwned=1>',
  '";top.__pwned=1;//',
  "';top.__pwned=1;//",
  '`;top.__pwned=1;//${top.__pwned=1}',
  '\\";top.__pwned=1;//',
  '<!--<script>top.__pwned=1//',
  'javascript:top.__pwned=1',
  '0;url=javascript:top.__pwned=1',
  'top.__pwned=1',
];

const xmlText = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// Opens a written page as a recipient does and hands it to `check`.
async function inRecipientPage(html, check) {
  const { context } = await guardedContext(browser, ORIGIN);
  try {
    await context.route((url) => url.origin === ORIGIN, (route) => (new URL(route.request().url()).pathname === '/page.html'
      ? route.fulfill({ contentType: 'text/html; charset=utf-8', body: html })
      : route.fulfill({ status: 404, body: '' })));
    const page = await context.newPage();
    await page.goto(`${ORIGIN}/page.html`);
    await page.waitForTimeout(500);
    await check(page);
  } finally {
    await context.close();
  }
}

test('restored texts stay text in every context of the markup, and read right where restored', async () => {
  const texts = [PLAIN, ...HOSTILE];
  const deck = buildZip(deckParts({ slideTexts: texts.map(xmlText) }));
  let tokens = [];
  const reply = (req) => {
    const slide = req.skeleton.find((e) => e.name === 'ppt/slides/slide1.xml').data.toString('utf8');
    tokens = [...slide.matchAll(/<a:t>(\u27e6QV\d{6}\u27e7)<\/a:t>/g)].map((m) => m[1]);
    const pieces = { head: '', fonts: '', tail: '' };
    tokens.forEach((T, k) => {
      for (const c of CONTEXTS) pieces[c.piece] += c.html(T).replace(/@/g, String(k));
    });
    return { json: { head_prefix: `<!DOCTYPE html><html><head><meta charset="utf-8">${pieces.head}`,
      fonts_html: `</head><body>${pieces.fonts}`, body_suffix: `${pieces.tail}</body></html>`,
      manifest: {}, slides: [], asset_slots: [], meta: { slide_count: 1 } } };
  };
  const r = await convertInBrowser(browser, deck, { options: { redactText: true }, reply });
  assert.equal(r.error, undefined, JSON.stringify(r.error));
  assert.equal(tokens.length, texts.length);

  await inRecipientPage(r.html, async (page) => {
    const seen = await page.evaluate(({ reads, n }) => {
      const out = [];
      for (let k = 0; k < n; k++) {
        out.push(reads.map((expr) => {
          try { return String(new Function(`return (${expr.replace(/@/g, String(k))});`)()); } catch (e) { return `! ${e.message}`; }
        }));
      }
      return { rows: out, pwned: window.__pwned, imgs: document.images.length, scripts: document.scripts.length };
    }, { reads: CONTEXTS.map((c) => c.read), n: tokens.length });

    assert.equal(seen.pwned, undefined, 'a deck text ran in the page');
    tokens.forEach((T, k) => {
      CONTEXTS.forEach((c, i) => {
        const got = seen.rows[k][i];
        const want = expected(c, T, texts[k]);
        const label = `${c.name}, text ${JSON.stringify(texts[k])}`;
        if (want === null) assert.ok(got.includes(T), `${label}: ${got}`);
        else assert.equal(got, want.replace('@', String(k)), label);
      });
    });
    // Nothing was added to the page's structure.
    assert.equal(seen.imgs, 4 * tokens.length);
    assert.equal(seen.scripts, 4 * tokens.length + 1);
  });
});

// Scripts whose text the browser reads as code where a lexer that takes the
// wrong reading of a `/`, of an HTML-like comment or of an escape sees a
// string. `T` stands for the token; `@` for the case's number. Where the
// restorer cannot tell, the token stays; where it can, `value` is what the
// case's `v@` reads with the text restored.
const SCRIPT_CASES = [
  { name: 'regular expression after if (…)', js: (T) => `if (a) /'/.test(b), ${T}; //'` },
  { name: 'regular expression after while (…)', js: (T) => `var w@ = 1; while (w@--) /'/.test(b), ${T}; //'` },
  { name: 'regular expression after for (…)', js: (T) => `for (var f@ = 1; f@--;) /'/.test(b), ${T}; //'` },
  { name: 'regular expression after for await (…)', js: (T) => `(async () => { for await (const q of [1]) /'/, ${T}, '//' })()` },
  { name: 'division after <!-- at the end of a line', js: (T) => `var x@ = 1 <!--\n/'/ + ' + ${T} + '//'` },
  { name: 'template after <!--', js: (T) => `var x@ = 1; <!-- \`\n${T}; // \`` },
  { name: 'template after --> at the start of a line', js: (T) => `var x@ = 1\n  --> \`\n${T}; // \`` },
  { name: 'division after an object', js: (T) => `var x@ = {} /'/ + ' + ${T} + '//'` },
  { name: 'division after ++', js: (T) => `var x@ = 1; x@++ /'/ + ' + ${T} + '//'` },
  { name: 'division after a property named return', js: (T) => `var x@ = b.return /'/ + ' + ${T} + '//'` },
  { name: 'division after a private name return',
    js: (T) => `class P@ { #return = 1; m() { return this.#return /'/ + ' + ${T} + '//' } } new P@().m()` },
  { name: 'division after of as a name', js: (T) => `var of = 2, x@ = of /'/ + ' + ${T} + '//'` },
  { name: 'division after a number ending in a point', js: (T) => `var x@ = 1./'/ + ' + ${T} + '//'` },
  { name: 'division after an escaped name', js: (T) => `var \\u{61}return = 1, x@ = \\u{61}return /'/ + ' + ${T} + '//'` },
  { name: 'regular expression after extends', js: (T) => `class C@ extends /'/.constructor { [${T}]() {} } '//'` },
  { name: 'regular expression after debugger', js: (T) => `debugger\n/'/, ${T}, '//'` },
  { name: 'regular expression after return and a wide space', js: (T) => `(function () { return\u3000/'/, ${T}, '//' })()` },
  { name: 'template after a hashbang', js: (T) => `#! \`\n${T}; // \`` },
  { name: 'regular expression on the line after a declared name', js: (T) => `var x@\n/'/, ${T}, '//'` },
  { name: 'regular expression on the line after an import', type: 'module',
    js: (T) => `import 'data:text/javascript,'\n/'/[${T}] + '//'` },
  { name: 'regular expression after export default', type: 'module', js: (T) => `export default /'/[${T}] + '//'` },
  { name: 'string after a division', js: (T) => `v@ = (6) / 3 + '${T}'`, value: (t) => `2${t}` },
  { name: 'string after a regular expression after if (…)', js: (T) => `if (a) v@ = /'/.source + '${T}'`, value: (t) => `'${t}` },
  { name: 'string after a division of a property', js: (T) => `v@ = [b.return][0] / 1 + "${T}"`, value: (t) => `NaN${t}` },
  { name: 'string after --> within a line', js: (T) => `var n@ = 2; while (n@ --> 0); v@ = \`${T}\``, value: (t) => t },
];

test('a script the restorer cannot read for certain keeps its tokens; one it can read is restored', async () => {
  const text = 'deckText';
  const deck = buildZip(deckParts({ slideTexts: [text] }));
  let token;
  const reply = (req) => {
    const slide = req.skeleton.find((e) => e.name === 'ppt/slides/slide1.xml').data.toString('utf8');
    token = slide.match(/<a:t>(\u27e6QV\d{6}\u27e7)<\/a:t>/)[1];
    // Reading the deck's text as code calls this getter.
    const head = '<script>var a = 1, b = \'\'; Object.defineProperty(window, \'deckText\', { get() { ' +
      '(top.__ran = top.__ran || []).push(document.currentScript ? document.currentScript.id : \'module\'); return 1; } });</script>' +
      SCRIPT_CASES.map((c, k) => `<script id="s${k}"${c.type ? ` type="${c.type}"` : ''}>` +
        `${c.js(token).replace(/@/g, String(k))}</script>`).join('');
    return { json: { head_prefix: `<!DOCTYPE html><html><head><meta charset="utf-8">${head}`,
      fonts_html: '</head><body>', body_suffix: '</body></html>', manifest: {}, slides: [], asset_slots: [], meta: {} } };
  };
  const r = await convertInBrowser(browser, deck, { options: { redactText: true }, reply });
  assert.equal(r.error, undefined, JSON.stringify(r.error));

  // Cases that went wrong, by name.
  const kept = SCRIPT_CASES.filter((c, k) => !c.value && !r.html.includes(`>${c.js(token).replace(/@/g, String(k))}</script>`));
  assert.deepEqual(kept.map((c) => c.name), [], 'a token the browser reads as code was restored');
  await inRecipientPage(r.html, async (page) => {
    const seen = await page.evaluate((n) => ({ ran: window.__ran || [],
      values: Array.from({ length: n }, (_, k) => String(window[`v${k}`])) }), SCRIPT_CASES.length);
    assert.deepEqual(seen.ran, [], 'the deck\'s text ran as code');
    const wrong = SCRIPT_CASES.filter((c, k) => c.value && seen.values[k] !== c.value(text));
    assert.deepEqual(wrong.map((c) => c.name), [], 'a text in a string that the restorer can read was not restored');
  });
});

test('past a construct the restorer does not follow, tokens stay as they are', async () => {
  const deck = buildZip(deckParts({ slideTexts: ['a &lt; b', 'plain'] }));
  const reply = (req) => {
    const slide = req.skeleton.find((e) => e.name === 'ppt/slides/slide1.xml').data.toString('utf8');
    const [t1, t2] = [...slide.matchAll(/<a:t>(\u27e6QV\d{6}\u27e7)<\/a:t>/g)].map((m) => m[1]);
    return { json: { head_prefix: `<html><body><p>${t1}</p>`,
      fonts_html: `<math><mtext><style>${t1}</style></mtext></math>`, body_suffix: `<p>${t2}</p></body></html>`,
      manifest: {}, slides: [], asset_slots: [], meta: {} } };
  };
  const r = await convertInBrowser(browser, deck, { options: { redactText: true }, reply });
  assert.equal(r.error, undefined, JSON.stringify(r.error));
  assert.match(r.html, /<p>a&#32;&#60;&#32;b<\/p>/);
  assert.match(r.html, /<style>\u27e6QV\d{6}\u27e7<\/style>/);
  assert.match(r.html, /<p>\u27e6QV\d{6}\u27e7<\/p><\/body><\/html>$/);
  assert.equal(r.result.redactedCount, 1);
});

test('restoring goes on across the service\'s packed block and the media blocks', async () => {
  const deck = buildZip([...deckParts({ slideTexts: ['before', 'after'] }), { name: 'ppt/media/a.wav', data: 'wav' }]);
  const reply = (req) => {
    const slide = req.skeleton.find((e) => e.name === 'ppt/slides/slide1.xml').data.toString('utf8');
    const [t1, t2] = [...slide.matchAll(/<a:t>(\u27e6QV\d{6}\u27e7)<\/a:t>/g)].map((m) => m[1]);
    const gz = zlib.gzipSync(Buffer.from(JSON.stringify({ slides: [t1] })));
    const packed = `<script type="application/octet-stream" id="__tevlo_packed__" data-enc="b122" data-gz="1" ` +
      `data-len="${gz.length}">${nativeEncode([gz])[0].toString('utf8')}</script>\n`;
    return { json: { head_prefix: `<html><head><title>${t1}</title>`, packed_script_tag: packed,
      fonts_html: '</head><body>', body_suffix: `<p title='${t2}'>${t2}</p></body></html>`,
      asset_slots: [{ zip_path: 'ppt/media/a.wav', asset_key: 'w' }], meta: {} } };
  };
  const r = await convertInBrowser(browser, deck, { options: { redactText: true }, reply });
  assert.equal(r.error, undefined, JSON.stringify(r.error));
  assert.match(r.html, /^<html><head><title>before<\/title>/);
  assert.match(r.html, /<p title='after'>after<\/p><\/body><\/html>$/);
});
