'use strict';
// Runs the browser conversion script in real chromium on a routed origin and
// hands back what it sent and what it produced.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { guardedContext } = require('./browser');
const { serveEngineOrigin } = require('./static-origin');
const { parseMultipart } = require('./multipart');
const { readZip } = require('./zip');

const ILLEGAL = [0x00, 0x0a, 0x0d, 0x26, 0x3c, 0x3e];

// Base122 decoding, written from the format's rule (independent of the
// script under test).
function decodeBase122(text, len) {
  const out = Buffer.alloc(len);
  let o = 0, acc = 0, bits = 0;
  const put = (g) => {
    acc = ((acc & 0x7f) << 7) | g; bits += 7;
    if (bits >= 8) { bits -= 8; if (o < len) out[o++] = (acc >>> bits) & 0xff; }
  };
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c < 0x80) put(c);
    else if (c >= 0x400) put(ILLEGAL[c - 0x400]);
    else { put(ILLEGAL[(c - 0x100) >> 7]); put((c - 0x100) & 127); }
  }
  if (o !== len) throw new Error(`decoded ${o} bytes, expected ${len}`);
  return out;
}

// Script blocks of an assembled page: attributes and content.
function scriptBlocks(html) {
  const re = /<script ([^>]*)>([\s\S]*?)<\/script>\n/g;
  const blocks = [];
  let m;
  while ((m = re.exec(html))) {
    const attrs = {};
    for (const a of m[1].matchAll(/([a-z-]+)="([^"]*)"/g)) attrs[a[1]] = a[2];
    blocks.push({ attrs, attrText: m[1], body: m[2], at: m.index });
  }
  return blocks;
}

function unpack(block) {
  const gz = decodeBase122(block.body, Number(block.attrs['data-len']));
  return JSON.parse(zlib.gunzipSync(gz).toString('utf8'));
}

function tmpFile(name, bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevlo-web-'));
  fs.chmodSync(dir, 0o700);
  const p = path.join(dir, name);
  fs.writeFileSync(p, bytes);
  return { path: p, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// Answers the compile route like the service: `reply(request)` returns
// { status, json }; the request's parts and unzipped skeleton are recorded.
function compileHandler(captured, reply) {
  return async (route) => {
    const req = route.request();
    const parts = parseMultipart(req.postDataBuffer(), await req.headerValue('content-type'));
    const skeletonPart = parts.find((p) => p.name === 'skeleton');
    const request = { method: req.method(), headers: await req.allHeaders(), parts,
      skeleton: skeletonPart ? readZip(skeletonPart.data) : [], bodyBytes: req.postDataBuffer().length };
    captured.push(request);
    const r = reply(request);
    await route.fulfill({ status: r.status || 200, contentType: 'application/json', body: JSON.stringify(r.json) });
  };
}

// Converts `deckBytes` (named `fileName`) in the browser. `reply` answers the
// compile request. Returns { result | error, html, progress, requests,
// foreign, compile }.
async function convertInBrowser(browser, deckBytes, { fileName = 'Deck.pptx', origin = 'http://127.0.0.1:9',
  options = {}, reply, keepHtml = true } = {}) {
  const { context, foreign, requests } = await guardedContext(browser, origin);
  const compile = [];
  await serveEngineOrigin(context, origin, { '/api/v1/cloud/compile': compileHandler(compile, reply) });
  const file = tmpFile(fileName, deckBytes);
  try {
    const page = await context.newPage();
    await page.goto(origin + '/');
    await page.setInputFiles('#f', file.path);
    const out = await page.evaluate(async ({ options, keepHtml }) => {
      const progress = [];
      try {
        const f = document.getElementById('f').files[0];
        const r = await window.TevloZeroUpload.runZeroUploadHtml5(f, { ...options,
          onProgress: (pct, msg) => progress.push([pct, msg]) });
        const html = keepHtml ? await r.blob.text() : null;
        const { blob, ...rest } = r;
        return { result: { ...rest, blobType: blob.type }, html, progress };
      } catch (e) {
        return { error: { message: e.message, code: e.code, status: e.status }, progress };
      }
    }, { options, keepHtml });
    return { ...out, requests, foreign, compile };
  } finally {
    await context.close().catch(() => {});
    file.cleanup();
  }
}

module.exports = { convertInBrowser, compileHandler, decodeBase122, scriptBlocks, unpack, tmpFile };
