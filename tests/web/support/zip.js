'use strict';
// Writes ZIP files (decks) for the tests: stored or deflated entries, an
// optional archive comment, and ways to damage them.
const fs = require('node:fs');
const zlib = require('node:zlib');

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

// The CRC-32 of `buf`; `crc` is that of the bytes before it, to go on over
// data given in pieces.
function crc32(buf, crc = 0) {
  let c = crc ^ 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// The headers of an entry h = { name (Buffer), flags, method, crc, compSize,
// size }, each followed by the name.
function localHeader(h) {
  const b = Buffer.alloc(30);
  b.writeUInt32LE(0x04034b50, 0); b.writeUInt16LE(20, 4); b.writeUInt16LE(h.flags, 6);
  b.writeUInt16LE(h.method, 8); b.writeUInt32LE(h.crc, 14);
  b.writeUInt32LE(h.compSize, 18); b.writeUInt32LE(h.size, 22); b.writeUInt16LE(h.name.length, 26);
  return Buffer.concat([b, h.name]);
}

// `offset`: where the entry's local header starts.
function centralHeader(h, offset) {
  const b = Buffer.alloc(46);
  b.writeUInt32LE(0x02014b50, 0); b.writeUInt16LE(20, 4); b.writeUInt16LE(20, 6);
  b.writeUInt16LE(h.flags, 8); b.writeUInt16LE(h.method, 10); b.writeUInt32LE(h.crc, 16);
  b.writeUInt32LE(h.compSize, 20); b.writeUInt32LE(h.size, 24); b.writeUInt16LE(h.name.length, 28);
  b.writeUInt32LE(offset, 42);
  return Buffer.concat([b, h.name]);
}

// The end record of `count` entries whose directory of `cdSize` bytes starts
// at `cdOffset`, and the archive comment.
function endRecord(count, cdSize, cdOffset, comment = Buffer.alloc(0)) {
  const b = Buffer.alloc(22);
  b.writeUInt32LE(0x06054b50, 0); b.writeUInt16LE(count, 8); b.writeUInt16LE(count, 10);
  b.writeUInt32LE(cdSize, 12); b.writeUInt32LE(cdOffset, 16); b.writeUInt16LE(comment.length, 20);
  return Buffer.concat([b, comment]);
}

// entries: [{ name, data (Buffer|string), deflate?: bool, crc?: number,
//             uncompSize?: number }] (crc and uncompSize override the truth,
//             to write a damaged deck)
function buildZip(entries, { comment = Buffer.alloc(0) } = {}) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const e of entries) {
    const raw = Buffer.isBuffer(e.data) ? e.data : Buffer.from(e.data, 'utf8');
    const data = e.deflate ? zlib.deflateRawSync(raw) : raw;
    const h = {
      name: Buffer.from(e.name, 'utf8'), flags: 0x0800, method: e.deflate ? 8 : 0,
      crc: e.crc !== undefined ? e.crc : crc32(raw), compSize: data.length,
      size: e.uncompSize !== undefined ? e.uncompSize : raw.length
    };
    locals.push(localHeader(h), data);
    centrals.push(centralHeader(h, offset));
    offset += 30 + h.name.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  return Buffer.concat([...locals, cd, endRecord(entries.length, cd.length, offset, comment)]);
}

// Reads a ZIP (the skeleton the browser sends, a real deck): entries in
// order, deflated ones inflated, with the raw header fields the tests look at.
function readZip(buf) {
  const eocd = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  if (eocd < 0) throw new Error('no end record');
  const count = buf.readUInt16LE(eocd + 10);
  let at = buf.readUInt32LE(eocd + 16);
  const out = [];
  for (let i = 0; i < count; i++) {
    if (buf.readUInt32LE(at) !== 0x02014b50) throw new Error('bad central header');
    const method = buf.readUInt16LE(at + 10);
    const flags = buf.readUInt16LE(at + 8);
    const crc = buf.readUInt32LE(at + 16);
    const size = buf.readUInt32LE(at + 20);
    const nameLen = buf.readUInt16LE(at + 28);
    const local = buf.readUInt32LE(at + 42);
    const name = buf.subarray(at + 46, at + 46 + nameLen).toString('utf8');
    const dataAt = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const stored = buf.subarray(dataAt, dataAt + size);
    const data = method === 8 ? zlib.inflateRawSync(stored) : stored;
    out.push({ name, method, flags, crc, data, crcOk: crc32(data) === crc });
    at += 46 + nameLen + buf.readUInt16LE(at + 30) + buf.readUInt16LE(at + 32);
  }
  return out;
}

// A small valid deck: content types, one slide with the given run texts.
function deckParts({ slideTexts = ['Hello'], title = 'Deck title' } = {}) {
  const runs = slideTexts.map((t) => `<a:p><a:r><a:t>${t}</a:t></a:r></a:p>`).join('');
  return [
    { name: '[Content_Types].xml', data: '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>' },
    { name: '_rels/.rels', data: '<?xml version="1.0"?><Relationships/>' },
    { name: 'docProps/core.xml', data: `<cp:coreProperties><dc:title>${title}</dc:title></cp:coreProperties>`, deflate: true },
    { name: 'docProps/app.xml', data: '<Properties><TitlesOfParts><vt:vector><vt:lpstr>Part one</vt:lpstr></vt:vector></TitlesOfParts></Properties>' },
    { name: 'ppt/presentation.xml', data: '<p:presentation/>', deflate: true },
    { name: 'ppt/slides/slide1.xml', data: `<p:sld><p:txBody>${runs}</p:txBody></p:sld>`, deflate: true },
    { name: 'ppt/slides/_rels/slide1.xml.rels', data: '<Relationships/>' },
    { name: 'ppt/slideLayouts/slideLayout1.xml', data: '<p:sldLayout><a:t>Layout text</a:t></p:sldLayout>' }
  ];
}

// Writes a deck with one large stored medium straight to `file`, in chunks,
// so that a test can make a gigabyte deck without holding it: the small parts
// first, then `mediaName` of `mediaSize` bytes (a repeating pattern).
function writeDeckWithLargeMedium(file, parts, mediaName, mediaSize) {
  const fd = fs.openSync(file, 'w', 0o600);
  try {
    const small = buildZip(parts);
    // Reuse the small archive's local records, then append the medium and a
    // fresh directory.
    const eocd = small.length - 22;
    const cdOff = small.readUInt32LE(eocd + 16);
    const cdSize = small.readUInt32LE(eocd + 12);
    const count = small.readUInt16LE(eocd + 10);
    fs.writeSync(fd, small.subarray(0, cdOff));
    const chunk = Buffer.alloc(8 * 1048576);
    for (let i = 0; i < chunk.length; i += 4) chunk.writeUInt32LE((i * 2654435761) >>> 0, i);
    let crc = 0;
    for (let left = mediaSize; left > 0;) {
      const n = Math.min(left, chunk.length);
      crc = crc32(chunk.subarray(0, n), crc);
      left -= n;
    }
    const medium = { name: Buffer.from(mediaName), flags: 0, method: 0, crc, compSize: mediaSize, size: mediaSize };
    fs.writeSync(fd, localHeader(medium));
    for (let left = mediaSize; left > 0;) {
      const n = Math.min(left, chunk.length);
      fs.writeSync(fd, chunk.subarray(0, n));
      left -= n;
    }
    const mediaEnd = cdOff + 30 + medium.name.length + mediaSize;
    const cd = Buffer.concat([small.subarray(cdOff, cdOff + cdSize), centralHeader(medium, cdOff)]);
    fs.writeSync(fd, Buffer.concat([cd, endRecord(count + 1, cd.length, mediaEnd)]));
  } finally {
    fs.closeSync(fd);
  }
}

module.exports = { crc32, buildZip, readZip, deckParts, writeDeckWithLargeMedium };
