'use strict';
// Writes ZIP files (decks) for the tests: stored or deflated entries, an
// optional archive comment, and ways to damage them.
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

function crc32(buf) {
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// entries: [{ name, data (Buffer|string), deflate?: bool, crc?: number,
//             uncompSize?: number }] (crc and uncompSize override the truth,
//             to write a damaged deck)
function buildZip(entries, { comment = Buffer.alloc(0) } = {}) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const e of entries) {
    const name = Buffer.from(e.name, 'utf8');
    const raw = Buffer.isBuffer(e.data) ? e.data : Buffer.from(e.data, 'utf8');
    const data = e.deflate ? zlib.deflateRawSync(raw) : raw;
    const crc = e.crc !== undefined ? e.crc : crc32(raw);
    const usize = e.uncompSize !== undefined ? e.uncompSize : raw.length;
    const lh = Buffer.alloc(30);
    lh.writeUInt32LE(0x04034b50, 0); lh.writeUInt16LE(20, 4); lh.writeUInt16LE(0x0800, 6);
    lh.writeUInt16LE(e.deflate ? 8 : 0, 8); lh.writeUInt32LE(crc, 14);
    lh.writeUInt32LE(data.length, 18); lh.writeUInt32LE(usize, 22); lh.writeUInt16LE(name.length, 26);
    locals.push(lh, name, data);
    const ch = Buffer.alloc(46);
    ch.writeUInt32LE(0x02014b50, 0); ch.writeUInt16LE(20, 4); ch.writeUInt16LE(20, 6);
    ch.writeUInt16LE(0x0800, 8); ch.writeUInt16LE(e.deflate ? 8 : 0, 10); ch.writeUInt32LE(crc, 16);
    ch.writeUInt32LE(data.length, 20); ch.writeUInt32LE(usize, 24); ch.writeUInt16LE(name.length, 28);
    ch.writeUInt32LE(offset, 42);
    centrals.push(ch, name);
    offset += 30 + name.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16); end.writeUInt16LE(comment.length, 20);
  return Buffer.concat([...locals, cd, end, comment]);
}

// Reads a stored-only ZIP (the skeleton the browser sends): entries in order,
// with the raw header fields the tests look at.
function readStoredZip(buf) {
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
    const data = buf.subarray(dataAt, dataAt + size);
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

module.exports = { crc32, buildZip, readStoredZip, deckParts };

// Writes a deck with one large stored medium straight to `file`, in chunks,
// so that a test can make a gigabyte deck without holding it: the small parts
// first, then `mediaName` of `mediaSize` bytes (a repeating pattern).
function writeDeckWithLargeMedium(file, parts, mediaName, mediaSize) {
  const fs = require('node:fs');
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
    let crc = 0xffffffff;
    for (let left = mediaSize; left > 0;) {
      const n = Math.min(left, chunk.length);
      const c = chunk.subarray(0, n);
      for (let i = 0; i < n; i++) crc = CRC_TABLE[(crc ^ c[i]) & 0xff] ^ (crc >>> 8);
      left -= n;
    }
    crc = (crc ^ 0xffffffff) >>> 0;
    const name = Buffer.from(mediaName);
    const lh = Buffer.alloc(30);
    lh.writeUInt32LE(0x04034b50, 0); lh.writeUInt16LE(20, 4); lh.writeUInt32LE(crc, 14);
    lh.writeUInt32LE(mediaSize, 18); lh.writeUInt32LE(mediaSize, 22); lh.writeUInt16LE(name.length, 26);
    fs.writeSync(fd, Buffer.concat([lh, name]));
    for (let left = mediaSize; left > 0;) {
      const n = Math.min(left, chunk.length);
      fs.writeSync(fd, chunk.subarray(0, n));
      left -= n;
    }
    const ch = Buffer.alloc(46);
    ch.writeUInt32LE(0x02014b50, 0); ch.writeUInt16LE(20, 4); ch.writeUInt16LE(20, 6); ch.writeUInt32LE(crc, 16);
    ch.writeUInt32LE(mediaSize, 20); ch.writeUInt32LE(mediaSize, 24); ch.writeUInt16LE(name.length, 28);
    ch.writeUInt32LE(cdOff, 42);
    const mediaEnd = cdOff + 30 + name.length + mediaSize;
    const cd = Buffer.concat([small.subarray(cdOff, cdOff + cdSize), ch, name]);
    const end = Buffer.alloc(22);
    end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(count + 1, 8); end.writeUInt16LE(count + 1, 10);
    end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(mediaEnd, 16);
    fs.writeSync(fd, Buffer.concat([cd, end]));
  } finally {
    fs.closeSync(fd);
  }
}

module.exports.writeDeckWithLargeMedium = writeDeckWithLargeMedium;
