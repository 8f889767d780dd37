'use strict';
// The browser conversion script in real chromium, without a server: the
// compile route is answered by the test, which records what was sent.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { nativeEncode } = require('./support/base122');
const { launchBrowser } = require('./support/browser');
const { buildZip, deckParts } = require('./support/zip');
const { convertInBrowser, scriptBlocks, unpack, decodeBase122 } = require('./support/engine-page');

const MiB = 1048576;
const BLOCK = 12582912;
const TOKEN = /\u27e6QV(\d{6})\u27e7/g;

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

// A reply like the service's, echoing every token it finds in the slides so
// that restoration can be checked, with the slots the test asks for.
function echoReply(slots, extra = {}) {
  return (req) => {
    const slides = req.skeleton.filter((e) => e.name.startsWith('ppt/slides/slide'))
      .map((e) => ({ texts: [...e.data.toString('utf8').matchAll(/<a:t>([^<]*)<\/a:t>/g)].map((m) => m[1]) }));
    return { json: { head_prefix: '<!DOCTYPE html><html><head><title>t</title>', manifest: { n: slides.length },
      slides, fonts_html: '<style>/*fonts*/</style>', asset_slots: slots, body_suffix: '</body></html>',
      meta: { slide_count: slides.length }, ...extra } };
  };
}

function pattern(size, seed) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i += 4096) b.writeUInt32LE((i * 2654435761 + seed) >>> 0, i);
  return b;
}

test('skeleton, request and assembly of a deck with large media', async () => {
  const video = pattern(30 * MiB, 1);
  const audio = pattern(20 * MiB, 2);
  const deck = buildZip([
    ...deckParts({ slideTexts: ['Secret plan', '   ', 'a &amp;lt; b'] }),
    { name: 'ppt/media/video1.mp4', data: video },
    { name: 'ppt/media/audio1.m4a', data: audio, deflate: true },
    { name: 'ppt/media/image1.png', data: pattern(30000, 3) },
    { name: 'ppt/embeddings/oleObject1.bin', data: 'OLE-SECRET-BYTES' },
    { name: 'ppt/fonts/font1.fntdata', data: 'FONT-SECRET-BYTES' },
    { name: 'docProps/thumbnail.jpeg', data: 'THUMB-SECRET-BYTES' },
  ]);
  const slots = [
    { zip_path: 'ppt/media/video1.mp4', asset_key: 'v1', ext: 'mp4' },
    { zip_path: 'ppt/media/video1.mp4', asset_key: 'v-again', ext: 'mp4' },
    { zip_path: 'ppt/media/audio1.m4a', asset_key: '"a1<x>&', ext: 'm4a' },
    { zip_path: 'ppt/media/image1.png', asset_key: 'v1', ext: 'png' },
    { zip_path: 'ppt/media/missing.png', asset_key: 'gone', ext: 'png' },
  ];
  const r = await convertInBrowser(browser, deck, { fileName: 'Quarterly.PPTX',
    options: { redactText: true, theme: '', watermark: '', scorm: true }, reply: echoReply(slots) });
  assert.equal(r.error, undefined, JSON.stringify(r.error));
  assert.deepEqual(r.foreign, []);

  // The request: parts in order, only XML sent, stored entries, manifest last.
  assert.equal(r.compile.length, 1);
  const req = r.compile[0];
  assert.deepEqual(req.parts.map((p) => p.name),
    ['skeleton', 'title', 'theme', 'watermark', 'disable_media_download', 'scorm', 'redacted']);
  const field = (n) => req.parts.find((p) => p.name === n).data.toString('utf8');
  assert.equal(req.parts[0].filename, 'skeleton.zip');
  assert.equal(req.parts[0].type, 'application/zip');
  assert.deepEqual(['title', 'theme', 'watermark', 'disable_media_download', 'scorm', 'redacted'].map(field),
    ['Quarterly', 'dark', '', '1', '1', '1']);
  assert.ok(req.bodyBytes < 64 * 1024, `request of ${req.bodyBytes} bytes carries media`);
  const names = req.skeleton.map((e) => e.name);
  assert.deepEqual(names, ['[Content_Types].xml', '_rels/.rels', 'docProps/core.xml', 'docProps/app.xml',
    'ppt/presentation.xml', 'ppt/slides/slide1.xml', 'ppt/slides/_rels/slide1.xml.rels',
    'ppt/slideLayouts/slideLayout1.xml', '__tevlo_skeleton_media__.json']);
  for (const e of req.skeleton) {
    assert.equal(e.method, 0, e.name);
    assert.equal(e.flags, 0x0800, e.name);
    assert.ok(e.crcOk, e.name);
  }
  const manifest = JSON.parse(req.skeleton.at(-1).data.toString('utf8'));
  assert.deepEqual(Object.keys(manifest), ['ppt/media/video1.mp4', 'ppt/media/audio1.m4a', 'ppt/media/image1.png']);
  for (const [k, v] of Object.entries(manifest)) {
    assert.deepEqual(Object.keys(v), ['sha256', 'ext'], k);
    assert.match(v.sha256, /^[0-9a-f]{16}$/, k);
  }
  assert.equal(manifest['ppt/media/audio1.m4a'].ext, 'm4a');

  // Redaction: every run text and the document titles go out as tokens.
  const sent = req.skeleton.map((e) => e.data.toString('utf8')).join('\n');
  for (const secret of ['Secret plan', 'Layout text', 'Deck title', 'Part one', '&amp;lt;']) {
    assert.ok(!sent.includes(secret), `${secret} was sent`);
  }
  assert.ok(sent.includes('<a:t>   </a:t>'), 'a blank run stays as it is');
  const slideXml = req.skeleton.find((e) => e.name === 'ppt/slides/slide1.xml').data.toString('utf8');
  assert.match(slideXml, /<a:t>\u27e6QV\d{6}\u27e7<\/a:t>/);

  // Assembly: head, packed data restored, fonts, media blocks, suffix.
  const html = r.html;
  assert.ok(html.startsWith('<!DOCTYPE html><html><head><title>t</title>'));
  assert.ok(html.endsWith('</body></html>'));
  const blocks = scriptBlocks(html);
  const packed = blocks[0];
  assert.equal(packed.attrText.split(' data-len')[0],
    'type="application/octet-stream" id="__tevlo_packed__" data-enc="b122" data-gz="1"');
  const player = unpack(packed);
  assert.deepEqual(Object.keys(player), ['manifest', 'slides']);
  assert.deepEqual(player.slides[0].texts, ['Secret plan', '   ', 'a &lt; b']);
  assert.ok(!TOKEN.test(JSON.stringify(player)));
  assert.equal(r.result.redactedCount, 2, 'counts the restorations actually made');

  const media = blocks.slice(1);
  assert.deepEqual(media.map((b) => [b.attrs['data-tq'], Number(b.attrs['data-len'])]), [
    ['v1', BLOCK], ['v1', BLOCK], ['v1', 6291456],
    ['&quot;a1&lt;x&gt;&amp;', BLOCK], ['&quot;a1&lt;x&gt;&amp;', 20 * MiB - BLOCK],
  ]);
  assert.equal(media[0].attrs['data-mime'], 'video/mp4');
  assert.equal(media[3].attrs['data-mime'], 'audio/mp4');
  const videoBack = Buffer.concat(media.slice(0, 3).map((b) => decodeBase122(b.body, Number(b.attrs['data-len']))));
  assert.ok(videoBack.equals(video));
  const audioBack = Buffer.concat(media.slice(3).map((b) => decodeBase122(b.body, Number(b.attrs['data-len']))));
  assert.ok(audioBack.equals(audio));

  assert.equal(r.result.fileName, 'Quarterly_Brimsel.html');
  assert.equal(r.result.blobType, 'text/html;charset=utf-8');
  assert.equal(r.result.originalBytes, deck.length);
  assert.equal(r.result.mediaLocalCount, 3);
  assert.equal(r.result.slideCount, 1);
  assert.equal(r.result.outputBytes, Buffer.byteLength(html));
  assert.match(r.result.blobUrl, /^blob:/);

  // Progress only grows, through the phases.
  const pcts = r.progress.map((p) => p[0]);
  assert.deepEqual(pcts, [...pcts].sort((a, b) => a - b));
  for (const p of [5, 48, 56, 70, 100]) assert.ok(pcts.includes(p), `progress ${p}`);
});

test('a packed reply is restored in its own shape, and refused in any other when tokens were sent', async () => {
  const deck = buildZip(deckParts({ slideTexts: ['Confidential'] }));
  // The service's packed block, in the shape the script writes itself.
  const ownShape = (req) => {
    const texts = [...req.skeleton.map((e) => e.data.toString('utf8')).join('').matchAll(TOKEN)].map((m) => m[0]);
    const gz = require('node:zlib').gzipSync(Buffer.from(JSON.stringify({ slides: texts })));
    const out = nativeEncode([gz])[0].toString('utf8');
    return { json: { head_prefix: '<html>', packed_script_tag:
      `<script type="application/octet-stream" id="__tevlo_packed__" data-enc="b122" data-gz="1" data-len="${gz.length}">${out}</script>\n`,
      fonts_html: '', asset_slots: [], body_suffix: '</html>', meta: { slide_count: 1 } } };
  };
  const ok = await convertInBrowser(browser, deck, { options: { redactText: true }, reply: ownShape });
  assert.equal(ok.error, undefined, JSON.stringify(ok.error));
  const player = unpack(scriptBlocks(ok.html)[0]);
  assert.ok(player.slides.includes('Confidential'));
  assert.ok(!TOKEN.test(ok.html));
  assert.ok(ok.result.redactedCount >= 1);

  const opaque = () => ({ json: { head_prefix: '<html>', packed_script_tag: '<script>opaque</script>',
    asset_slots: [], body_suffix: '</html>' } });
  const refused = await convertInBrowser(browser, deck, { options: { redactText: true }, reply: opaque });
  assert.match(refused.error && refused.error.message, /无法本地还原脱敏文字/);
  const plain = await convertInBrowser(browser, deck, { options: { redactText: false }, reply: opaque });
  assert.equal(plain.error, undefined);
  assert.ok(plain.html.includes('<script>opaque</script>'));
  assert.equal(plain.compile[0].parts.find((p) => p.name === 'redacted').data.toString(), '0');
  assert.ok(plain.compile[0].skeleton.some((e) => e.data.toString().includes('Confidential')));
});

test('damaged and hostile decks fail with a clear message', async () => {
  const big = pattern(17 * MiB, 4);
  const withCd = (mutate) => {
    const z = buildZip(deckParts());
    const eocd = z.length - 22;
    mutate(z, eocd);
    return z;
  };
  const cases = [
    { name: 'too short', deck: Buffer.from('PK\x05\x06'), error: /^无效的 PPTX \/ ZIP 文件（未找到中央目录）$/ },
    { name: 'crc mismatch in a lazily inflated medium', deck: buildZip([...deckParts(),
      { name: 'ppt/media/big.wav', data: big, deflate: true, crc: 1234 }]), slots: [{ zip_path: 'ppt/media/big.wav', asset_key: 'b' }],
      error: /CRC/ },
    { name: 'inflates past its declared size', deck: buildZip([...deckParts(),
      { name: 'ppt/media/big.wav', data: big, deflate: true, uncompSize: 17 * MiB - 100 }]),
      slots: [{ zip_path: 'ppt/media/big.wav', asset_key: 'b' }], error: /超出声明大小/ },
    { name: 'a held medium inflating past its declared size', deck: buildZip([...deckParts(),
      { name: 'ppt/media/small.wav', data: pattern(1000, 5), deflate: true, uncompSize: 10 }]), error: /超出声明大小/ },
    { name: 'unknown method', deck: (() => { const z = buildZip([...deckParts(), { name: 'ppt/media/x.bin', data: 'x' }]);
      const at = z.lastIndexOf(Buffer.from('ppt/media/x.bin')) - 46; z.writeUInt16LE(12, at + 10); return z; })(),
      error: /^不支持的 ZIP 压缩算法: 12$/ },
    { name: 'broken local header', deck: (() => { const z = buildZip([...deckParts(), { name: 'ppt/media/x.mp4', data: 'x' }]);
      const at = z.indexOf(Buffer.from('ppt/media/x.mp4')) - 30; z.writeUInt32LE(0, at); return z; })(),
      error: /^ZIP 本地文件头损坏: ppt\/media\/x\.mp4$/ },
  ];
  for (const c of cases) {
    const r = await convertInBrowser(browser, c.deck, { reply: echoReply(c.slots || []) });
    assert.ok(r.error, `${c.name}: no failure`);
    assert.match(r.error.message, c.error, c.name);
  }

  // A directory that claims to reach past the file, and a 65,535-byte comment,
  // are still read.
  const ok = [
    withCd((z, eocd) => z.writeUInt32LE(0x7fffff00, eocd + 12)),
    buildZip(deckParts(), { comment: Buffer.alloc(65535, 0x41) }),
  ];
  for (const deck of ok) {
    const r = await convertInBrowser(browser, deck, { reply: echoReply([]) });
    assert.equal(r.error, undefined, JSON.stringify(r.error));
    assert.equal(r.compile[0].skeleton.length, deckParts().length + 1);
  }
});

test('compile refusals carry the reply error, code and status', async () => {
  const deck = buildZip(deckParts());
  const r = await convertInBrowser(browser, deck, { reply: () => ({ status: 501,
    json: { error: 'Thin-client binary does not host the cloud compile engine', code: 'NOT_HOSTED' } }) });
  assert.deepEqual(r.error, { message: 'Thin-client binary does not host the cloud compile engine', code: 'NOT_HOSTED', status: 501 });
  const bare = await convertInBrowser(browser, deck, { reply: () => ({ status: 502, json: 'nope' }) });
  assert.deepEqual(bare.error, { message: '云端编译失败 HTTP 502', code: '', status: 502 });
});

test('pictures: large ones re-encoded to WebP, oversized ones kept undecoded', async (t) => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'tevlo-pic-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const make = (name, src, size) => {
    const p = path.join(dir, name);
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `${src}:size=${size}`, '-frames:v', '1', '-y', p]);
    return fs.readFileSync(p);
  };
  const photo = make('photo.jpg', 'testsrc=rate=1', '4000x3000');
  const huge = make('huge.png', 'color=c=red', '8000x6000');
  const deck = buildZip([...deckParts(),
    { name: 'ppt/media/image1.jpg', data: photo },
    { name: 'ppt/media/image2.png', data: huge, deflate: true }]);
  const r = await convertInBrowser(browser, deck, { options: { preset: 'balanced' }, reply: echoReply([
    { zip_path: 'ppt/media/image1.jpg', asset_key: 'p1' }, { zip_path: 'ppt/media/image2.png', asset_key: 'p2' }]) });
  assert.equal(r.error, undefined, JSON.stringify(r.error));
  const manifest = JSON.parse(r.compile[0].skeleton.at(-1).data.toString('utf8'));
  assert.equal(manifest['ppt/media/image1.jpg'].ext, 'webp');
  assert.equal(manifest['ppt/media/image2.png'].ext, 'png', 'a 48-megapixel picture is not decoded');
  const blocks = scriptBlocks(r.html).slice(1);
  const webp = decodeBase122(blocks[0].body, Number(blocks[0].attrs['data-len']));
  assert.equal(blocks[0].attrs['data-mime'], 'image/webp');
  assert.equal(webp.subarray(8, 12).toString(), 'WEBP');
  assert.ok(webp.length < 0.96 * photo.length);
  assert.equal(r.result.savedMediaBytes, photo.length - webp.length);
  // VP8 frame header: 14-bit width and height.
  const vp8 = webp.indexOf(Buffer.from('VP8 '));
  if (vp8 > 0) {
    assert.equal(webp.readUInt16LE(vp8 + 14) & 0x3fff, 1600);
    assert.equal(webp.readUInt16LE(vp8 + 16) & 0x3fff, 1200);
  }
  const png = decodeBase122(blocks[1].body, Number(blocks[1].attrs['data-len']));
  assert.ok(png.equals(huge));
  assert.equal(blocks[1].attrs['data-mime'], 'image/png');
});

test('without the cryptography interface the fallback fingerprint is used', async () => {
  const pic = pattern(5000, 9);
  // Deflated and small, so it is held and hashed whole.
  const deck = buildZip([...deckParts(), { name: 'ppt/media/a.gif', data: pic, deflate: true }]);
  // A plain-HTTP origin that is not this machine has no crypto.subtle.
  const r = await convertInBrowser(browser, deck, { origin: 'http://tevlo.test', reply: echoReply([]) });
  assert.equal(r.error, undefined, JSON.stringify(r.error));
  let h1 = 0x811c9dc5, h2 = 0x9e3779b1;
  for (const b of pic) { h1 = Math.imul(h1 ^ b, 0x01000193) >>> 0; h2 = Math.imul(h2 ^ b, 0x85ebca6b) >>> 0; }
  const expect = h1.toString(16).padStart(8, '0') + h2.toString(16).padStart(8, '0');
  const manifest = JSON.parse(r.compile[0].skeleton.at(-1).data.toString('utf8'));
  assert.deepEqual(manifest, { 'ppt/media/a.gif': { sha256: expect, ext: 'gif' } });
});

test('a deck without media sends an empty manifest', async () => {
  const deck = buildZip(deckParts());
  const r = await convertInBrowser(browser, deck, { fileName: 'deck.ppt', reply: echoReply([]) });
  assert.equal(r.error, undefined, JSON.stringify(r.error));
  assert.equal(r.compile[0].skeleton.at(-1).data.toString(), '{}');
  assert.equal(r.result.fileName, 'deck.ppt_Brimsel.html');
  assert.equal(r.compile[0].parts.find((p) => p.name === 'title').data.toString(), 'deck.ppt');
  assert.deepEqual(r.progress.slice(0, 2).map((p) => p[0]), [5, 48]);
});

test('an empty medium still gets its block', async () => {
  const deck = buildZip([...deckParts(), { name: 'ppt/media/empty.wav', data: '' },
    { name: 'ppt/media/empty.png', data: '', deflate: true }]);
  const r = await convertInBrowser(browser, deck, { reply: echoReply([
    { zip_path: 'ppt/media/empty.wav', asset_key: 'w' }, { zip_path: 'ppt/media/empty.png', asset_key: 'p' }]) });
  assert.equal(r.error, undefined, JSON.stringify(r.error));
  const media = scriptBlocks(r.html).slice(1);
  assert.deepEqual(media.map((b) => [b.attrs['data-tq'], b.attrs['data-mime'], b.attrs['data-len'], b.body]),
    [['w', 'audio/wav', '0', ''], ['p', 'image/png', '0', '']]);
});
