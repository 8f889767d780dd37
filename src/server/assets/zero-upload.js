/* Zero-upload conversion: turns a .pptx into the single-file HTML5 player
 * inside the browser. The deck's media never leave the page; only its XML
 * parts (slide texts replaced by tokens when asked) and a media manifest are
 * posted to the compile route of the page's own origin. Publishes one global
 * object, TevloZeroUpload. */
(function (global) {
  'use strict';

  var EOCD_WINDOW = 65558;
  var SAMPLE_BYTES = 65536;
  var LAZY_THRESHOLD = 16777216;
  var REENCODE_FLOOR = 18432;
  var BLOCK_BYTES = 12582912;
  var KEEP_RATIO = 0.96;
  // Pictures above these are kept as they are instead of being decoded.
  var MAX_DECODE_PIXELS = 40000000;
  var MAX_DECODE_BYTES = 67108864;
  // An XML part larger than this is refused rather than read into memory.
  var MAX_XML_PART = 67108864;
  var MANIFEST_NAME = '__tevlo_skeleton_media__.json';
  var RASTER_IMG_EXTS = { png: 1, jpg: 1, jpeg: 1, bmp: 1, webp: 1 };
  var MIME = {
    png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', gif: 'image/gif',
    svg: 'image/svg+xml', bmp: 'image/bmp', tif: 'image/tiff', tiff: 'image/tiff',
    mp4: 'video/mp4', m4v: 'video/mp4', mov: 'video/mp4', webm: 'video/webm',
    mp3: 'audio/mpeg', m4a: 'audio/mp4', wav: 'audio/wav', ogg: 'audio/ogg'
  };
  var TOKEN_RE = /\u27e6QV(\d{6})\u27e7/g;
  var utf8 = new TextEncoder();
  var utf8Decoder = new TextDecoder('utf-8', { fatal: false });

  var CRC_TABLE = (function () {
    var t = new Uint32Array(256);
    for (var n = 0; n < 256; n++) {
      var c = n;
      for (var k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      t[n] = c >>> 0;
    }
    return t;
  })();

  function crc32Update(crc, bytes) {
    var c = crc ^ 0xffffffff;
    for (var i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  function crc32(bytes) { return crc32Update(0, bytes); }

  function hex(n, width) {
    var s = (n >>> 0).toString(16);
    while (s.length < width) s = '0' + s;
    return s;
  }

  async function sha256Hex(bytes) {
    var subtle = global.crypto && global.crypto.subtle;
    if (subtle && subtle.digest) {
      var d = new Uint8Array(await subtle.digest('SHA-256', bytes));
      var out = '';
      for (var i = 0; i < d.length; i++) out += hex(d[i], 2);
      return out;
    }
    var h1 = 0x811c9dc5, h2 = 0x9e3779b1;
    for (var j = 0; j < bytes.length; j++) {
      h1 = Math.imul(h1 ^ bytes[j], 0x01000193) >>> 0;
      h2 = Math.imul(h2 ^ bytes[j], 0x85ebca6b) >>> 0;
    }
    return hex(h1, 8) + hex(h2, 8);
  }

  function escHtml(s) {
    return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  function mimeForExt(ext) { return MIME[String(ext).toLowerCase()] || 'application/octet-stream'; }

  function isMediaPath(name) { return name.indexOf('ppt/media/') === 0 || name.indexOf('ppt/embeddings/') === 0; }

  function isSkeletonXmlPath(name) {
    return (/\.xml$/.test(name) || /\.rels$/.test(name)) && !isMediaPath(name) && name.indexOf('ppt/fonts/') !== 0;
  }

  function extOf(name) {
    var dot = name.lastIndexOf('.');
    if (dot < 0 || dot === name.length - 1) return 'bin';
    return name.slice(dot + 1).toLowerCase();
  }

  function concatBytes(chunks, total) {
    var out = new Uint8Array(total), at = 0;
    for (var i = 0; i < chunks.length; i++) { out.set(chunks[i], at); at += chunks[i].length; }
    return out;
  }

  async function readRange(file, start, end) {
    return new Uint8Array(await file.slice(start, end).arrayBuffer());
  }

  function u64(view, at) {
    return view.getUint32(at, true) + view.getUint32(at + 4, true) * 4294967296;
  }

  // ---- Base122 -----------------------------------------------------------

  // Index among the six values that may not appear in the text, or 255.
  var ILLEGAL = new Uint8Array(128).fill(255);
  var ILLEGAL_VALUES = [0x00, 0x0a, 0x0d, 0x26, 0x3c, 0x3e];
  ILLEGAL_VALUES.forEach(function (v, k) { ILLEGAL[v] = k; });

  function encodeBase122Bytes(input) {
    input = input instanceof Uint8Array ? input : new Uint8Array(input);
    var n = input.length;
    var out = new Uint8Array(Math.ceil(n * 8 / 7) + 8);
    var o = 0, i = 0, acc = 0, bits = 0;
    function next() {
      if (bits < 7 && i < n) { acc = ((acc & 0xff) << 8) | input[i++]; bits += 8; }
      if (bits >= 7) { bits -= 7; return (acc >>> bits) & 127; }
      if (bits > 0) { var g = (acc << (7 - bits)) & 127; bits = 0; return g; }
      return -1;
    }
    for (;;) {
      var g = next();
      if (g < 0) break;
      var k = ILLEGAL[g];
      if (k === 255) { out[o++] = g; continue; }
      var g2 = next();
      var c = g2 < 0 ? 0x400 + k : 0x100 + 128 * k + g2;
      out[o++] = 0xc0 | (c >> 6);
      out[o++] = 0x80 | (c & 63);
    }
    return out.subarray(0, o);
  }

  function decodeBase122Bytes(text, expectedLen) {
    var out = new Uint8Array(expectedLen), o = 0, acc = 0, bits = 0;
    function put(g) {
      acc = ((acc & 0x7f) << 7) | g; bits += 7;
      if (bits >= 8) { bits -= 8; if (o < expectedLen) out[o++] = (acc >>> bits) & 0xff; }
    }
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c < 0x80) { put(c); continue; }
      if (c >= 0x400 && c < 0x406) { put(ILLEGAL_VALUES[c - 0x400]); continue; }
      if (c < 0x100 || c >= 0x400) throw new Error('bad Base122 text');
      put(ILLEGAL_VALUES[(c - 0x100) >> 7]);
      put((c - 0x100) & 127);
    }
    if (o !== expectedLen) throw new Error('bad Base122 length');
    return out;
  }

  // ---- Streams -----------------------------------------------------------

  async function pumpThrough(bytes, transform) {
    var stream = new Blob([bytes]).stream().pipeThrough(transform);
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  function gzipCompress(bytes) { return pumpThrough(bytes, new CompressionStream('gzip')); }

  function gunzip(bytes) { return pumpThrough(bytes, new DecompressionStream('gzip')); }

  // Inflates an entry straight from the deck, handing the output on in pieces
  // of at most `pieceBytes` as it arrives. Stops with an error as soon as the
  // output passes the declared size, and checks the size and CRC at the end.
  async function inflateEntryInPieces(file, entry, dataStart, pieceBytes, onPiece) {
    var reader = file.slice(dataStart, dataStart + entry.compSize).stream()
      .pipeThrough(new DecompressionStream('deflate-raw')).getReader();
    var piece = new Uint8Array(Math.min(pieceBytes, Math.max(1, entry.uncompSize))), fill = 0;
    var total = 0, crc = 0;
    try {
      for (;;) {
        var r = await reader.read();
        if (r.done) break;
        var chunk = r.value;
        total += chunk.length;
        if (total > entry.uncompSize) throw deckError('ZIP 条目解压后超出声明大小: ', 'overflow', entry.name);
        crc = crc32Update(crc, chunk);
        var at = 0;
        while (at < chunk.length) {
          var take = Math.min(chunk.length - at, piece.length - fill);
          piece.set(chunk.subarray(at, at + take), fill);
          fill += take; at += take;
          if (fill === piece.length) {
            await onPiece(piece);
            piece = new Uint8Array(Math.min(pieceBytes, Math.max(1, entry.uncompSize - total + (chunk.length - at))));
            fill = 0;
          }
        }
      }
    } catch (e) {
      reader.cancel().catch(function () {});
      throw e;
    }
    if (total !== entry.uncompSize) throw deckError('ZIP 条目大小与声明不符: ', 'sizeMismatch', entry.name);
    if (crc !== entry.crc) throw deckError('ZIP 条目 CRC 校验失败: ', 'crc', entry.name);
    if (fill > 0) await onPiece(piece.subarray(0, fill));
  }

  // A failure of the run: the Chinese message (the text, then the value it
  // names), and for a caller that words it in another language the reason
  // and that value.
  function deckError(text, reason, value) {
    var e = new Error(value === undefined ? text : text + value);
    e.reason = reason;
    e.args = value === undefined ? [] : [value];
    return e;
  }

  // ---- ZIP reading ------------------------------------------------------

  async function readZipIndex(file) {
    var size = file.size;
    var tailLen = Math.min(size, EOCD_WINDOW);
    var tailStart = size - tailLen;
    var tail = await readRange(file, tailStart, size);
    var tv = new DataView(tail.buffer);
    var eocd = -1;
    for (var p = tail.length - 22; p >= 0; p--) {
      if (tv.getUint32(p, true) === 0x06054b50) { eocd = p; break; }
    }
    if (eocd < 0) throw deckError('无效的 PPTX / ZIP 文件（未找到中央目录）', 'noCentralDirectory');
    var count = tv.getUint16(eocd + 10, true);
    var cdSize = tv.getUint32(eocd + 12, true);
    var cdOff = tv.getUint32(eocd + 16, true);
    if ((cdOff === 0xffffffff || cdSize === 0xffffffff || count === 0xffff) && eocd >= 20 &&
        tv.getUint32(eocd - 20, true) === 0x07064b50) {
      var z64Off = u64(tv, eocd - 20 + 8);
      if (z64Off + 56 <= size) {
        var z = await readRange(file, z64Off, z64Off + 56);
        var zv = new DataView(z.buffer);
        if (z.length === 56 && zv.getUint32(0, true) === 0x06064b50) {
          count = u64(zv, 32); cdSize = u64(zv, 40); cdOff = u64(zv, 48);
        }
      }
    }
    // A directory that claims to reach past the file is cut at the file's end.
    if (cdOff > size) cdOff = size;
    cdSize = Math.min(cdSize, size - cdOff);
    var cd = await readRange(file, cdOff, cdOff + cdSize);
    var v = new DataView(cd.buffer);
    var entries = [];
    var at = 0;
    while (at + 46 <= cd.length && v.getUint32(at, true) === 0x02014b50) {
      var method = v.getUint16(at + 10, true);
      var crc = v.getUint32(at + 16, true);
      var compSize = v.getUint32(at + 20, true);
      var uncompSize = v.getUint32(at + 24, true);
      var nameLen = v.getUint16(at + 28, true);
      var extraLen = v.getUint16(at + 30, true);
      var commentLen = v.getUint16(at + 32, true);
      var localOff = v.getUint32(at + 42, true);
      if (at + 46 + nameLen + extraLen > cd.length) break;
      var name = utf8Decoder.decode(cd.subarray(at + 46, at + 46 + nameLen));
      name = name.replace(/^\/+/, '').replace(/\\/g, '/');
      if (extraLen > 0 && (compSize === 0xffffffff || uncompSize === 0xffffffff || localOff === 0xffffffff)) {
        var e = at + 46 + nameLen, eEnd = e + extraLen;
        while (e + 4 <= eEnd) {
          var id = v.getUint16(e, true), len = v.getUint16(e + 2, true);
          if (id === 0x0001) {
            var q = e + 4, qEnd = Math.min(e + 4 + len, eEnd);
            if (uncompSize === 0xffffffff && q + 8 <= qEnd) { uncompSize = u64(v, q); q += 8; }
            if (compSize === 0xffffffff && q + 8 <= qEnd) { compSize = u64(v, q); q += 8; }
            if (localOff === 0xffffffff && q + 8 <= qEnd) { localOff = u64(v, q); q += 8; }
            break;
          }
          e += 4 + len;
        }
      }
      if (!/\/$/.test(name)) {
        entries.push({ name: name, method: method, crc: crc, compSize: compSize, uncompSize: uncompSize, localOff: localOff });
      }
      at += 46 + nameLen + extraLen + commentLen;
    }
    return entries;
  }

  async function locateEntryDataStart(file, entry) {
    var h = await readRange(file, entry.localOff, entry.localOff + 30);
    var v = new DataView(h.buffer);
    if (h.length < 30 || v.getUint32(0, true) !== 0x04034b50) throw deckError('ZIP 本地文件头损坏: ', 'localHeader', entry.name);
    return entry.localOff + 30 + v.getUint16(26, true) + v.getUint16(28, true);
  }

  function checkMethod(entry) {
    if (entry.method !== 0 && entry.method !== 8) throw deckError('不支持的 ZIP 压缩算法: ', 'method', entry.method);
  }

  // The entry's bytes, whole; only used for parts of bounded size.
  async function readZipEntry(file, entry) {
    checkMethod(entry);
    var start = await locateEntryDataStart(file, entry);
    if (entry.method === 0) {
      var raw = await readRange(file, start, start + entry.compSize);
      if (raw.length !== entry.compSize) throw deckError('ZIP 条目数据不完整: ', 'truncated', entry.name);
      return raw;
    }
    var chunks = [], total = 0;
    await inflateEntryInPieces(file, entry, start, Math.max(1, entry.uncompSize), function (p) {
      chunks.push(p); total += p.length;
    });
    return chunks.length === 1 ? chunks[0] : concatBytes(chunks, total);
  }

  async function fastStreamFingerprint(file, entry, dataStart) {
    var sample = Math.min(entry.compSize, SAMPLE_BYTES);
    var dataEnd = dataStart + entry.compSize;
    var head = await readRange(file, dataStart, dataStart + sample);
    // A medium no longer than the sample is its own tail.
    var tail = entry.compSize <= SAMPLE_BYTES ? head : await readRange(file, dataEnd - sample, dataEnd);
    var prefix = utf8.encode(String(entry.uncompSize) + ':' + (entry.crc >>> 0).toString(16) + ':');
    var buf = new Uint8Array(prefix.length + head.length + tail.length);
    buf.set(prefix, 0); buf.set(head, prefix.length); buf.set(tail, prefix.length + head.length);
    return sha256Hex(buf);
  }

  function buildStoreZip(files) {
    var parts = [], central = [], offset = 0, cdSize = 0;
    files.forEach(function (f) {
      var name = utf8.encode(f.name), data = f.data, crc = crc32(data);
      var lh = new DataView(new ArrayBuffer(30));
      lh.setUint32(0, 0x04034b50, true); lh.setUint16(4, 20, true); lh.setUint16(6, 0x0800, true);
      lh.setUint16(8, 0, true); lh.setUint32(14, crc, true); lh.setUint32(18, data.length, true);
      lh.setUint32(22, data.length, true); lh.setUint16(26, name.length, true);
      parts.push(lh.buffer, name, data);
      var ch = new DataView(new ArrayBuffer(46));
      ch.setUint32(0, 0x02014b50, true); ch.setUint16(4, 20, true); ch.setUint16(6, 20, true);
      ch.setUint16(8, 0x0800, true); ch.setUint32(16, crc, true); ch.setUint32(20, data.length, true);
      ch.setUint32(24, data.length, true); ch.setUint16(28, name.length, true); ch.setUint32(42, offset, true);
      central.push(ch.buffer, name);
      offset += 30 + name.length + data.length;
      cdSize += 46 + name.length;
    });
    var end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054b50, true); end.setUint16(8, files.length, true); end.setUint16(10, files.length, true);
    end.setUint32(12, cdSize, true); end.setUint32(16, offset, true);
    return new Blob(parts.concat(central, [end.buffer]), { type: 'application/zip' });
  }

  // ---- Redaction --------------------------------------------------------

  function decodeXmlEntities(s) {
    return s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'")
      .replace(/&#x([0-9a-fA-F]+);/g, function (m, h) { return codePoint(parseInt(h, 16), m); })
      .replace(/&#([0-9]+);/g, function (m, d) { return codePoint(parseInt(d, 10), m); })
      .replace(/&amp;/g, '&');
  }

  function codePoint(n, fallback) {
    return n >= 0 && n <= 0x10ffff ? String.fromCodePoint(n) : fallback;
  }

  // Elements whose text is replaced by tokens: run text in every part, and the
  // title and part titles of the document properties.
  var RUN_RE = /(<a:t(?:\s[^>]*)?>)([\s\S]*?)(<\/a:t>)/g;
  var PROPS_RE = /(<dc:title(?:\s[^>]*)?>)([\s\S]*?)(<\/dc:title>)|(<vt:lpstr(?:\s[^>]*)?>)([\s\S]*?)(<\/vt:lpstr>)/g;

  function redactXmlTextBytes(bytes, state, re) {
    var text = utf8Decoder.decode(bytes);
    var out = text.replace(re, function (m, o1, t1, c1, o2, t2, c2) {
      var open = o1 !== undefined ? o1 : o2, inner = o1 !== undefined ? t1 : t2, close = o1 !== undefined ? c1 : c2;
      if (/^\s*$/.test(inner)) return m;
      state.counter += 1;
      var token = '\u27e6QV' + String(state.counter).padStart(6, '0') + '\u27e7';
      state.tokenMap[token] = decodeXmlEntities(inner);
      return open + token + close;
    });
    return utf8.encode(out);
  }

  function restoreText(s, state) {
    if (s.indexOf('\u27e6QV') < 0) return s;
    return s.replace(TOKEN_RE, function (m) {
      if (!Object.prototype.hasOwnProperty.call(state.tokenMap, m)) return m;
      state.restored += 1;
      return state.tokenMap[m];
    });
  }

  function restoreTokensDeep(value, state) {
    if (typeof value === 'string') return restoreText(value, state);
    if (Array.isArray(value)) {
      for (var i = 0; i < value.length; i++) value[i] = restoreTokensDeep(value[i], state);
    } else if (value && typeof value === 'object') {
      Object.keys(value).forEach(function (k) { value[k] = restoreTokensDeep(value[k], state); });
    }
    return value;
  }

  // ---- Texts back into the service's markup ------------------------------
  // A token goes back as its text only where the text stays text: in element
  // text and plain text attributes with & < > " ' ` = and white space as
  // character references, in a script's string literals with \u escapes for
  // all but letters and digits. Anywhere else (style, comments, event
  // handlers, addresses, other attributes, names, SVG and MathML beyond plain
  // text) it stays a token. A small tokenizer follows the pieces in page
  // order; past a construct it does not follow nothing more is restored.

  var H_DATA = 0, H_TAG_OPEN = 1, H_END_OPEN = 2, H_TAG_NAME = 3, H_BEFORE_ATTR = 4, H_ATTR_NAME = 5,
    H_AFTER_ATTR = 6, H_BEFORE_VALUE = 7, H_VALUE_DQ = 8, H_VALUE_SQ = 9, H_VALUE_UNQ = 10, H_AFTER_VALUE = 11,
    H_SELF_CLOSING = 12, H_MARKUP = 13, H_MARKUP_DASH = 14, H_BOGUS = 15, H_C_START = 16, H_C_START_DASH = 17,
    H_COMMENT = 18, H_C_END_DASH = 19, H_C_END = 20, H_C_END_BANG = 21, H_RAW = 22, H_RAW_LT = 23,
    H_RAW_END = 24, H_SCRIPT = 25;
  // Script data and its escaped states.
  var D_PLAIN = 0, D_LT = 1, D_END = 2, D_ESC_START = 3, D_ESC_START_DASH = 4, D_ESC = 5, D_ESC_DASH = 6,
    D_ESC_DD = 7, D_ESC_LT = 8, D_ESC_END = 9, D_DESC_START = 10, D_DESC = 11, D_DESC_DASH = 12, D_DESC_DD = 13,
    D_DESC_LT = 14, D_DESC_END = 15;
  // Script text: code, comments, strings, templates, regular expressions.
  var J_CODE = 0, J_SLASH = 1, J_LINE = 2, J_BLOCK = 3, J_BLOCK_STAR = 4, J_SQ = 5, J_DQ = 6, J_TPL = 7,
    J_ESC = 8, J_TPL_DOLLAR = 9, J_RE = 10, J_RE_CLASS = 11, J_LOST = 12;

  function wordSet(text) {
    var o = Object.create(null);
    text.split(' ').forEach(function (w) { o[w] = 1; });
    return o;
  }
  var RAWTEXT_TAGS = wordSet('style xmp iframe noembed noframes noscript');
  var TEXT_ATTRS = wordSet('title alt placeholder label summary abbr');
  // In SVG or MathML: tags that lead back to HTML's rules or hold code.
  var FOREIGN_EXITS = wordSet('script style title desc foreignobject annotation-xml mi mo mn ms mtext font b big ' +
    'blockquote body br center code dd div dl dt em embed h1 h2 h3 h4 h5 h6 head hr i img li listing menu meta ' +
    'nobr ol p pre ruby s small span strong strike sub sup table tt u ul var');
  // What a `/` in code begins after the last token: a regular expression, a
  // division, or either (which only a parser could tell).
  var A_RE = 0, A_DIV = 1, A_EITHER = 2;
  // Reserved words an expression follows.
  var REGEX_AFTER = wordSet('return typeof instanceof in new delete void throw case do else extends break continue ' +
    'debugger default');
  // Keywords in some places and names in others.
  var EITHER_AFTER = wordSet('of yield await');
  // Words whose parenthesised head a statement follows.
  var STATEMENT_HEADS = wordSet('if while for with');
  var MAX_NESTING = 256;
  var SCRIPT_TYPES = wordSet(' module text/javascript application/javascript application/json');

  function isTokenAt(s, i) {
    if (s.charCodeAt(i + 1) !== 81 || s.charCodeAt(i + 2) !== 86 || s.charCodeAt(i + 9) !== 0x27e7) return false;
    for (var k = 3; k < 9; k++) {
      var d = s.charCodeAt(i + k);
      if (!(d >= 48 && d <= 57)) return false;
    }
    return true;
  }

  function escMarkupText(t) {
    return t.replace(/[&<>"'`=\s]/g, function (c) { return '&#' + c.charCodeAt(0) + ';'; });
  }

  function escScriptString(t) {
    return t.replace(/[^A-Za-z0-9]/g, function (c) { return '\\u' + hex(c.charCodeAt(0), 4); });
  }

  function alpha(c) { return (c >= 65 && c <= 90) || (c >= 97 && c <= 122); }
  function space(c) { return c === 9 || c === 10 || c === 12 || c === 13 || c === 32; }
  function lineEnd(c) { return c === 10 || c === 13 || c === 0x2028 || c === 0x2029; }
  // Script white space beyond ASCII.
  function jsSpace(c) {
    return c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x202f || c === 0x205f || c === 0x3000 ||
      c === 0xfeff;
  }
  function grow(s, c) { return s.length < 64 ? s + String.fromCharCode(c >= 65 && c <= 90 ? c + 32 : c) : s; }

  // One script's text, char by char: is a place inside a string literal?
  // Where the text could be read two ways (a `/` after `}`, `++`, `--` or a
  // word that is sometimes a keyword, a `/` opening a line after a name,
  // HTML-like comments, identifier escapes, a hashbang line) the lexer stops
  // and nothing more of the script is restored.
  function scriptLexer() {
    var lx = { st: J_CODE, ret: J_CODE, braces: [], parens: [], after: A_RE, word: '', head: '', member: false,
      ops: '', run: 0, opsAtLineStart: false, lineStart: true };
    // A token ends: what a `/` would begin after it.
    function ended(after) { lx.after = after; lx.head = ''; lx.member = false; lx.lineStart = false; }
    // The word just read ends; true when it was a number.
    function endWord() {
      var w = lx.word, member = lx.member;
      lx.word = '';
      ended(member ? A_DIV : REGEX_AFTER[w] ? A_RE : EITHER_AFTER[w] ? A_EITHER : A_DIV);
      lx.head = member ? '' : w;
      return w.charCodeAt(0) >= 48 && w.charCodeAt(0) <= 57;
    }
    function code(c) {
      if (alpha(c) || (c >= 48 && c <= 57) || c === 36 || c === 95 || (c > 0xa0 && !lineEnd(c) && !jsSpace(c))) {
        if (lx.word.length < 12) lx.word += String.fromCharCode(c);
        lx.ops = '';
        return;
      }
      var number = lx.word !== '' && endWord();
      if (lineEnd(c)) lx.lineStart = true;
      if (c <= 32 || c >= 0x80) { lx.ops = ''; return; }  // white space and line ends
      if (!lx.ops) lx.opsAtLineStart = lx.lineStart;
      var prev = lx.ops.charCodeAt(lx.ops.length - 1);
      lx.ops = (lx.ops + String.fromCharCode(c)).slice(-4);
      if (c === 92 || lx.ops.slice(-2) === '#!' || lx.ops === '<!--' || (lx.opsAtLineStart && lx.ops.slice(-3) === '-->')) {
        lx.st = J_LOST;
        return;
      }
      if (c === 47) { lx.ops = ''; lx.st = J_SLASH; return; }  // a comment leaves what stood before
      if (c === 39 || c === 34 || c === 96) { lx.ops = ''; ended(A_DIV); lx.st = c === 39 ? J_SQ : c === 34 ? J_DQ : J_TPL; return; }
      var top = lx.braces.length - 1;
      if (c === 125 && top >= 0 && lx.braces[top] === 0) { lx.braces.pop(); ended(A_DIV); lx.st = J_TPL; return; }
      if (top >= 0 && (c === 123 || c === 125)) lx.braces[top] += c === 123 ? 1 : -1;
      var after = A_RE, member = false;
      if (c === 40) {
        if (lx.parens.length >= MAX_NESTING) { lx.st = J_LOST; return; }
        lx.parens.push(STATEMENT_HEADS[lx.head] ? A_RE : lx.head === 'await' ? A_EITHER : A_DIV);
      } else if (c === 41) after = lx.parens.length ? lx.parens.pop() : A_EITHER;
      else if (c === 93) after = A_DIV;
      else if (c === 125) after = A_EITHER;
      else if (c === 43 || c === 45) {
        lx.run = prev === c ? lx.run + 1 : 1;
        if (lx.run % 2 === 0) after = A_EITHER;  // `++` or `--`, before or after its operand
      } else if (c === 46) {
        if (number) after = A_DIV;  // the point of a number
        else member = lx.ops.slice(-3) !== '...';
      } else if (c === 35) member = true;  // a private name
      ended(after);
      lx.member = member;
    }
    lx.feed = function (c) {
      switch (lx.st) {
        case J_CODE: code(c); return;
        case J_SLASH:
          if (c === 47) lx.st = J_LINE;
          else if (c === 42) lx.st = J_BLOCK;
          // On a new line a statement may have ended there without a `;`.
          else if (lx.after === A_EITHER || (lx.after === A_DIV && lx.lineStart)) lx.st = J_LOST;
          else if (lx.after === A_RE) { ended(A_DIV); lx.st = J_RE; lx.feed(c); }
          else { ended(A_RE); lx.st = J_CODE; code(c); }
          return;
        case J_LINE: if (lineEnd(c)) { lx.st = J_CODE; lx.lineStart = true; } return;
        case J_BLOCK:
          if (c === 42) lx.st = J_BLOCK_STAR;
          else if (lineEnd(c)) lx.lineStart = true;
          return;
        case J_BLOCK_STAR:
          if (c === 47) lx.st = J_CODE;
          else if (c !== 42) { lx.st = J_BLOCK; lx.feed(c); }
          return;
        case J_SQ: case J_DQ:
          if (c === 92) { lx.ret = lx.st; lx.st = J_ESC; }
          else if (c === (lx.st === J_SQ ? 39 : 34)) lx.st = J_CODE;
          else if (c === 10 || c === 13) lx.st = J_LOST;
          return;
        case J_TPL:
          if (c === 92) { lx.ret = J_TPL; lx.st = J_ESC; }
          else if (c === 96) { lx.st = J_CODE; ended(A_DIV); }
          else if (c === 36) lx.st = J_TPL_DOLLAR;
          return;
        case J_TPL_DOLLAR:
          if (c !== 123) { lx.st = J_TPL; lx.feed(c); }
          else if (lx.braces.length >= MAX_NESTING) lx.st = J_LOST;
          else { lx.braces.push(0); lx.st = J_CODE; ended(A_RE); }
          return;
        case J_ESC: lx.st = lx.ret; return;
        case J_RE:
          if (c === 92) { lx.ret = J_RE; lx.st = J_ESC; }
          else if (c === 91) lx.st = J_RE_CLASS;
          else if (c === 47) lx.st = J_CODE;
          else if (lineEnd(c)) lx.st = J_LOST;
          return;
        case J_RE_CLASS:
          if (c === 92) { lx.ret = J_RE_CLASS; lx.st = J_ESC; }
          else if (c === 93) lx.st = J_RE;
          else if (lineEnd(c)) lx.st = J_LOST;
          return;
      }
    };
    lx.inString = function () { return lx.st === J_SQ || lx.st === J_DQ || lx.st === J_TPL; };
    return lx;
  }

  function markupScanner(state) {
    var st = H_DATA, lost = false, tag = null, attr = null, raw = '', buf = '';
    var foreign = [], sd = D_PLAIN, js = null, pending = [];

    function newTag(end, name) { tag = { end: end, name: name || '', attrs: [], selfClosing: false }; }
    function newAttr() { attr = { name: '', value: '' }; tag.attrs.push(attr); }
    function attrOf(t, name) { return t.attrs.filter(function (a) { return a.name === name; })[0]; }

    function scriptTypeOk(t) {
      var a = attrOf(t, 'type');
      var type = a ? a.value.replace(/^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, '').toLowerCase() : '';
      return !!SCRIPT_TYPES[type] || /^application\/[a-z.-]+\+json$/.test(type);
    }

    function emitTag() {
      var t = tag, metaOk = !attrOf(t, 'http-equiv') && !attrOf(t, 'charset');
      pending.forEach(function (e) { e.how = metaOk ? 'text' : null; });
      pending = [];
      tag = attr = null;
      st = H_DATA;
      if (t.end) {
        if (!foreign.length) return;
        var at = foreign.lastIndexOf(t.name);
        if (at < 0 || t.name === 'br' || t.name === 'p') lost = true;
        else foreign.length = at;
      } else if (foreign.length) {
        if (FOREIGN_EXITS[t.name]) lost = true;
        else if (!t.selfClosing) foreign.push(t.name);
      } else if (t.name === 'svg' || t.name === 'math') {
        if (!t.selfClosing) foreign.push(t.name);
      } else if (t.name === 'script') {
        st = H_SCRIPT;
        sd = D_PLAIN;
        js = scriptTypeOk(t) ? scriptLexer() : null;
      } else if (RAWTEXT_TAGS[t.name] || t.name === 'title' || t.name === 'textarea') {
        st = H_RAW;
        raw = t.name;
      } else if (t.name === 'plaintext') {
        lost = true;
      }
    }

    // After `</` in raw text or a script: the end tag of `name`, or back to
    // the text (by `back`), where the char is taken again.
    function endName(c, name, back) {
      if (alpha(c)) { buf = grow(buf, c); return true; }
      if (buf === name && (space(c) || c === 47 || c === 62)) { newTag(true, name); st = H_TAG_NAME; js = null; return false; }
      back();
      return false;
    }

    function scriptStep(c) {
      switch (sd) {
        case D_PLAIN: if (c === 60) sd = D_LT; return true;
        case D_LT:
          if (c === 47) { buf = ''; sd = D_END; return true; }
          if (c === 33) { sd = D_ESC_START; return true; }
          sd = D_PLAIN; return false;
        case D_END: return endName(c, 'script', function () { sd = D_PLAIN; });
        case D_ESC_START: if (c === 45) { sd = D_ESC_START_DASH; return true; } sd = D_PLAIN; return false;
        case D_ESC_START_DASH: if (c === 45) { sd = D_ESC_DD; return true; } sd = D_PLAIN; return false;
        case D_ESC: case D_ESC_DASH: case D_ESC_DD: case D_DESC: case D_DESC_DASH: case D_DESC_DD:
          // Both escaped states alike: text, `-`, `--` (then `>` ends the escape), `<`.
          var base = sd < D_DESC ? D_ESC : D_DESC;
          sd = c === 45 ? (sd === base ? base + 1 : base + 2) : c === 60 ? base + 3 : c === 62 && sd === base + 2 ? D_PLAIN : base;
          return true;
        case D_ESC_LT:
          if (c === 47) { buf = ''; sd = D_ESC_END; return true; }
          if (alpha(c)) { buf = ''; sd = D_DESC_START; return false; }
          sd = D_ESC; return false;
        case D_ESC_END: return endName(c, 'script', function () { sd = D_ESC; });
        case D_DESC_START:
          if (space(c) || c === 47 || c === 62) { sd = buf === 'script' ? D_DESC : D_ESC; return true; }
          if (alpha(c)) { buf = grow(buf, c); return true; }
          sd = D_ESC; return false;
        case D_DESC_LT: if (c === 47) { buf = ''; sd = D_DESC_END; return true; } sd = D_DESC; return false;
        case D_DESC_END:
          if (space(c) || c === 47 || c === 62) { sd = buf === 'script' ? D_ESC : D_DESC; return true; }
          if (alpha(c)) { buf = grow(buf, c); return true; }
          sd = D_DESC; return false;
      }
      return true;
    }

    // One tokenizer step; false: the char is taken again in the new state.
    function step(c) {
      switch (st) {
        case H_DATA: if (c === 60) st = H_TAG_OPEN; return true;
        case H_TAG_OPEN:
          if (c === 33) { st = H_MARKUP; return true; }
          if (c === 47) { st = H_END_OPEN; return true; }
          if (alpha(c)) { newTag(false); st = H_TAG_NAME; return false; }
          st = c === 63 ? H_BOGUS : H_DATA; return false;
        case H_END_OPEN:
          if (alpha(c)) { newTag(true); st = H_TAG_NAME; return false; }
          if (c === 62) { st = H_DATA; return true; }
          st = H_BOGUS; return false;
        case H_TAG_NAME:
          if (space(c)) st = H_BEFORE_ATTR;
          else if (c === 47) st = H_SELF_CLOSING;
          else if (c === 62) emitTag();
          else tag.name = grow(tag.name, c);
          return true;
        case H_BEFORE_ATTR:
          if (space(c)) return true;
          if (c === 47 || c === 62) { st = H_AFTER_ATTR; return false; }
          newAttr();
          st = H_ATTR_NAME;
          if (c === 61) { attr.name = '='; return true; }
          return false;
        case H_ATTR_NAME:
          if (space(c) || c === 47 || c === 62) { st = H_AFTER_ATTR; return false; }
          if (c === 61) st = H_BEFORE_VALUE; else attr.name = grow(attr.name, c);
          return true;
        case H_AFTER_ATTR:
          if (space(c)) return true;
          if (c === 47) { st = H_SELF_CLOSING; return true; }
          if (c === 61) { st = H_BEFORE_VALUE; return true; }
          if (c === 62) { emitTag(); return true; }
          newAttr(); st = H_ATTR_NAME; return false;
        case H_BEFORE_VALUE:
          if (space(c)) return true;
          if (c === 34) { st = H_VALUE_DQ; return true; }
          if (c === 39) { st = H_VALUE_SQ; return true; }
          if (c === 62) { emitTag(); return true; }
          st = H_VALUE_UNQ; return false;
        case H_VALUE_DQ: case H_VALUE_SQ:
          if (c === (st === H_VALUE_DQ ? 34 : 39)) st = H_AFTER_VALUE;
          else if (attr.value.length < 64) attr.value += String.fromCharCode(c);
          return true;
        case H_VALUE_UNQ:
          if (space(c)) st = H_BEFORE_ATTR;
          else if (c === 62) emitTag();
          else if (attr.value.length < 64) attr.value += String.fromCharCode(c);
          return true;
        case H_AFTER_VALUE:
          if (space(c)) { st = H_BEFORE_ATTR; return true; }
          if (c === 47) { st = H_SELF_CLOSING; return true; }
          if (c === 62) { emitTag(); return true; }
          st = H_BEFORE_ATTR; return false;
        case H_SELF_CLOSING:
          if (c === 62) { tag.selfClosing = true; emitTag(); return true; }
          st = H_BEFORE_ATTR; return false;
        case H_MARKUP:
          if (c === 45) { st = H_MARKUP_DASH; return true; }
          if (c === 91 && foreign.length) lost = true;  // CDATA inside SVG or MathML
          st = H_BOGUS; return false;
        case H_MARKUP_DASH: if (c === 45) { st = H_C_START; return true; } st = H_BOGUS; return false;
        case H_BOGUS: if (c === 62) st = H_DATA; return true;
        case H_C_START: case H_C_START_DASH:
          if (c === 62) { st = H_DATA; return true; }
          if (c === 45) { st = st === H_C_START ? H_C_START_DASH : H_C_END; return true; }
          st = H_COMMENT; return false;
        case H_COMMENT: if (c === 45) st = H_C_END_DASH; return true;
        case H_C_END_DASH: if (c === 45) { st = H_C_END; return true; } st = H_COMMENT; return false;
        case H_C_END:
          if (c === 62) { st = H_DATA; return true; }
          if (c === 33) { st = H_C_END_BANG; return true; }
          if (c === 45) return true;
          st = H_COMMENT; return false;
        case H_C_END_BANG:
          if (c === 45) { st = H_C_END_DASH; return true; }
          if (c === 62) { st = H_DATA; return true; }
          st = H_COMMENT; return false;
        case H_RAW: if (c === 60) st = H_RAW_LT; return true;
        case H_RAW_LT: if (c === 47) { buf = ''; st = H_RAW_END; return true; } st = H_RAW; return false;
        case H_RAW_END: return endName(c, raw, function () { st = H_RAW; });
        case H_SCRIPT: return scriptStep(c);
      }
      return true;
    }

    function feed(c) {
      var inScript = st === H_SCRIPT;
      while (!step(c));
      if (inScript && st === H_SCRIPT && js && js.st !== J_LOST) js.feed(c);
    }

    // How a token is to be written: 'text', 'script', 'meta' (text unless
    // the tag turns out to carry http-equiv or charset) or null (left as it
    // is). Only a token that starts in a resting state of its context is
    // restored, so that its text cannot join what stands before it.
    function contextOf(before, sdBefore, jsBefore) {
      if (lost) return null;
      if (before === H_DATA && st === H_DATA) return 'text';
      if (before === H_RAW && st === H_RAW) return RAWTEXT_TAGS[raw] ? null : 'text';
      if ((before === st && (st === H_VALUE_DQ || st === H_VALUE_SQ || st === H_VALUE_UNQ)) ||
          (before === H_BEFORE_VALUE && st === H_VALUE_UNQ)) {
        if (foreign.length || tag.end) return null;
        var n = attr.name, t = tag.name;
        if (n === 'content' && t === 'meta') return 'meta';
        return (n === 'value' ? t !== 'param' : TEXT_ATTRS[n] || /^(aria|data)-/.test(n)) ? 'text' : null;
      }
      if (before === H_SCRIPT && st === H_SCRIPT && (sdBefore === D_PLAIN || sdBefore === D_ESC || sdBefore === D_DESC) &&
          js && js.st === jsBefore && js.inString()) return 'script';
      return null;
    }

    // Scans one piece of the page and returns it with its tokens restored
    // where that is safe.
    function piece(s) {
      var edits = [];
      for (var i = 0; i < s.length && !lost;) {
        var c = s.charCodeAt(i);
        if (c !== 0x27e6 || !isTokenAt(s, i)) {
          feed(c);
          i++;
          continue;
        }
        var before = st, sdBefore = sd, jsBefore = js ? js.st : -1;
        var unquoted = before === H_BEFORE_VALUE || before === H_VALUE_UNQ;
        feed(c);
        var how = contextOf(before, sdBefore, jsBefore);
        var token = s.substr(i, 10);
        var known = Object.prototype.hasOwnProperty.call(state.tokenMap, token);
        // An empty text would let an unquoted value take what follows.
        if (how && known && !(unquoted && state.tokenMap[token] === '')) {
          var e = { at: i, token: token, how: how };
          edits.push(e);
          if (how === 'meta') pending.push(e);
        }
        for (var k = 1; k < 10; k++) feed(s.charCodeAt(i + k));
        i += 10;
      }
      // A tag still open at the end of the piece cannot be judged.
      pending.forEach(function (e) { e.how = null; });
      pending = [];
      var out = '', from = 0;
      edits.forEach(function (e) {
        if (!e.how) return;
        var text = state.tokenMap[e.token];
        out += s.slice(from, e.at) + (e.how === 'script' ? escScriptString(text) : escMarkupText(text));
        from = e.at + 10;
        state.restored += 1;
      });
      return from ? out + s.slice(from) : s;
    }

    return {
      piece: piece,
      // Whole script blocks of this script's own (packed data, media): they
      // belong where markup text stands, and leave it so.
      ownBlocks: function () { if (st !== H_DATA || foreign.length) lost = true; },
      // Base122 text inside a script element that the service opened.
      scriptText: function () { if (st !== H_SCRIPT || sd !== D_PLAIN) lost = true; js = null; }
    };
  }

  async function packJson(obj) {
    var gz = await gzipCompress(utf8.encode(JSON.stringify(obj)));
    return { len: gz.length, text: encodeBase122Bytes(gz) };
  }

  // A packed block in the shape this script writes itself (Base122 of gzip of
  // JSON) is unpacked, restored and packed again. Any other shape cannot be
  // restored, which the caller treats as a failure.
  var PACKED_RE = /^(\s*<script\b[^>]*\bdata-enc="b122"[^>]*>)([\s\S]*)(<\/script>\s*)$/;

  async function restorePackedTag(tag, state) {
    var m = PACKED_RE.exec(tag);
    if (!m || !/\bdata-gz="1"/.test(m[1])) return null;
    var lenMatch = /\bdata-len="(\d+)"/.exec(m[1]);
    if (!lenMatch) return null;
    var data;
    try {
      var gz = decodeBase122Bytes(m[2], parseInt(lenMatch[1], 10));
      data = JSON.parse(utf8Decoder.decode(await gunzip(gz)));
    } catch (e) {
      return null;
    }
    restoreTokensDeep(data, state);
    var packed = await packJson(data);
    var open = m[1].replace(/\bdata-len="\d+"/, 'data-len="' + packed.len + '"');
    return [open, packed.text, m[3]];
  }

  // ---- Pictures ---------------------------------------------------------

  // Width and height from the picture's header, or null when unreadable.
  function pictureSize(b) {
    var v = new DataView(b.buffer, b.byteOffset, b.byteLength);
    if (b.length >= 24 && v.getUint32(0) === 0x89504e47 && v.getUint32(12) === 0x49484452) {
      return [v.getUint32(16), v.getUint32(20)];
    }
    if (b.length >= 26 && b[0] === 0x42 && b[1] === 0x4d) {
      return [Math.abs(v.getInt32(18, true)), Math.abs(v.getInt32(22, true))];
    }
    if (b.length >= 30 && v.getUint32(0) === 0x52494646 && v.getUint32(8) === 0x57454250) {
      var kind = v.getUint32(12);
      if (kind === 0x56503858) return [1 + (v.getUint32(24, true) & 0xffffff), 1 + (v.getUint32(27, true) & 0xffffff)];
      if (kind === 0x5650384c) { var bits = v.getUint32(21, true); return [1 + (bits & 0x3fff), 1 + ((bits >>> 14) & 0x3fff)]; }
      if (kind === 0x56503820) return [v.getUint16(26, true) & 0x3fff, v.getUint16(28, true) & 0x3fff];
      return null;
    }
    if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
      var p = 2;
      while (p + 9 < b.length) {
        if (b[p] !== 0xff) return null;
        var marker = b[p + 1];
        if (marker === 0xff) { p += 1; continue; }
        if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
          return [v.getUint16(p + 7), v.getUint16(p + 5)];
        }
        p += 2 + v.getUint16(p + 2);
      }
    }
    return null;
  }

  async function optimizeImageInBrowser(bytes, ext, preset) {
    var same = { bytes: bytes, ext: ext, mime: mimeForExt(ext) };
    if (!RASTER_IMG_EXTS[ext] || bytes.length < REENCODE_FLOOR || bytes.length > MAX_DECODE_BYTES) return same;
    var dims = pictureSize(bytes);
    if (!dims || dims[0] * dims[1] > MAX_DECODE_PIXELS) return same;
    var limit = preset === 'hq' ? 1920 : preset === 'extreme' ? 1280 : 1600;
    var quality = preset === 'hq' ? 0.86 : preset === 'extreme' ? 0.72 : 0.82;
    var bitmap = null;
    try {
      bitmap = await createImageBitmap(new Blob([bytes], { type: mimeForExt(ext) }));
      var w = bitmap.width, h = bitmap.height;
      if (!(w > 0) || !(h > 0)) return same;
      var longer = Math.max(w, h);
      if (longer > limit) {
        var scale = limit / longer;
        w = Math.max(2, Math.round(w * scale));
        h = Math.max(2, Math.round(h * scale));
      }
      var blob;
      if (typeof OffscreenCanvas !== 'undefined') {
        var oc = new OffscreenCanvas(w, h);
        oc.getContext('2d').drawImage(bitmap, 0, 0, w, h);
        blob = await oc.convertToBlob({ type: 'image/webp', quality: quality });
      } else {
        var c = document.createElement('canvas');
        c.width = w; c.height = h;
        c.getContext('2d').drawImage(bitmap, 0, 0, w, h);
        blob = await new Promise(function (resolve) { c.toBlob(resolve, 'image/webp', quality); });
      }
      if (blob && blob.type === 'image/webp' && blob.size > 0 && blob.size < KEEP_RATIO * bytes.length) {
        return { bytes: new Uint8Array(await blob.arrayBuffer()), ext: 'webp', mime: 'image/webp' };
      }
      return same;
    } catch (e) {
      return same;
    } finally {
      if (bitmap && bitmap.close) bitmap.close();
    }
  }

  // ---- The run ----------------------------------------------------------

  function stemOf(name) { return String(name).replace(/\.pptx$/i, ''); }

  function fixed1(x) { return (Math.round(x * 10) / 10).toFixed(1); }

  function scriptBlock(attrs, body) {
    return new Blob(['<script ' + attrs + '>', body, '</script>\n']);
  }

  async function runZeroUploadHtml5(file, opts) {
    var t0 = performance.now();
    opts = opts || {};
    var preset = opts.preset || 'balanced';
    var theme = opts.theme || 'dark';
    var watermark = opts.watermark || '';
    var redact = !!opts.redactText;
    var lastPct = 0;
    // `step` and `args` name the message for a caller that words it in
    // another language.
    function report(pct, msg, step, args) {
      lastPct = Math.max(lastPct, pct);
      if (typeof opts.onProgress === 'function') {
        try { opts.onProgress(lastPct, msg, { step: step, args: args || [] }); } catch (e) { /* the caller's drawing is not ours to fail */ }
      }
    }

    report(5, '正在读取 PPTX 目录...', 'index');
    var entries = await readZipIndex(file);
    var media = entries.filter(function (e) { return e.name.indexOf('ppt/media/') === 0; });
    var localMediaMap = new Map();
    var skeletonManifest = {};
    var savedMediaBytes = 0;

    for (var i = 0; i < media.length; i++) {
      var e = media[i];
      var shortName = e.name.slice(e.name.lastIndexOf('/') + 1);
      report(8 + Math.round(i / Math.max(1, media.length) * 38),
        '浏览器本地处理媒体 (' + (i + 1) + '/' + media.length + '): ' + shortName + '（零上传）', 'media', [i + 1, media.length, shortName]);
      checkMethod(e);
      var ext = extOf(e.name);
      var raster = !!RASTER_IMG_EXTS[ext];
      // Pictures too large to decode are carried through like any other medium.
      var keepWhole = !raster || e.uncompSize > MAX_DECODE_BYTES;
      var fp, rec;
      if (keepWhole && e.method === 0) {
        var start = await locateEntryDataStart(file, e);
        if (start + e.compSize > file.size) throw deckError('ZIP 条目数据不完整: ', 'truncated', e.name);
        fp = await fastStreamFingerprint(file, e, start);
        rec = { kind: 'streamed', dataStart: start, length: e.compSize, ext: ext, mime: mimeForExt(ext) };
      } else if (keepWhole && e.uncompSize > LAZY_THRESHOLD) {
        fp = await sha256Hex(utf8.encode(e.name + ':' + e.uncompSize + ':' + e.crc));
        rec = { kind: 'lazy', entry: e, ext: ext, mime: mimeForExt(ext) };
      } else {
        var bytes = await readZipEntry(file, e);
        var opt = await optimizeImageInBrowser(bytes, ext, preset);
        if (opt.bytes.length < bytes.length) savedMediaBytes += bytes.length - opt.bytes.length;
        fp = await sha256Hex(opt.bytes);
        ext = opt.ext;
        rec = { kind: 'held', blob: new Blob([opt.bytes]), ext: opt.ext, mime: opt.mime };
      }
      skeletonManifest[e.name] = { sha256: fp.slice(0, 16), ext: ext };
      localMediaMap.set(e.name, rec);
    }

    report(48, redact ? '正在本地执行文字脱敏加密并提取 XML 骨架...' : '正在提取极简 XML 骨架（剥离全部音视频/图片）...',
      redact ? 'skeletonRedacted' : 'skeleton');
    var state = { counter: 0, tokenMap: Object.create(null), restored: 0 };
    var skeletonFiles = [];
    for (var s = 0; s < entries.length; s++) {
      var part = entries[s];
      if (!isSkeletonXmlPath(part.name)) continue;
      if (part.uncompSize > MAX_XML_PART) throw deckError('XML 部件过大: ', 'xmlTooLarge', part.name);
      var data = await readZipEntry(file, part);
      if (redact) {
        if (/^docProps\/(core|app)\.xml$/.test(part.name)) data = redactXmlTextBytes(data, state, PROPS_RE);
        else data = redactXmlTextBytes(data, state, RUN_RE);
      }
      skeletonFiles.push({ name: part.name, data: data });
    }
    skeletonFiles.push({ name: MANIFEST_NAME, data: utf8.encode(JSON.stringify(skeletonManifest)) });
    var skeleton = buildStoreZip(skeletonFiles);
    skeletonFiles = null;

    var saving = file.size > 0 ? fixed1(Math.max(0, (1 - skeleton.size / file.size) * 100)) : '100.0';
    report(56, '正在提交 ' + fixed1(skeleton.size / 1024) + ' KB 极简骨架至云端核心引擎编译（省流量 ' + saving + '%）...',
      'send', [fixed1(skeleton.size / 1024), saving]);
    var form = new FormData();
    form.append('skeleton', skeleton, 'skeleton.zip');
    form.append('title', stemOf(file.name));
    form.append('theme', theme);
    form.append('watermark', watermark);
    form.append('disable_media_download', opts.disableMediaDownload === false ? '0' : '1');
    form.append('scorm', opts.scorm ? '1' : '0');
    form.append('redacted', redact ? '1' : '0');
    var resp = await fetch('/api/v1/cloud/compile', { method: 'POST', body: form });
    var reply;
    try { reply = JSON.parse(await resp.text()); } catch (err) { reply = {}; }
    if (!reply || typeof reply !== 'object' || Array.isArray(reply)) reply = {};
    if (!(resp.status >= 200 && resp.status < 300)) {
      var fail = typeof reply.error === 'string' && reply.error ? new Error(reply.error)
        : deckError('云端编译失败 HTTP ', 'compileHttp', resp.status);
      fail.code = typeof reply.code === 'string' ? reply.code : '';
      fail.status = resp.status;
      throw fail;
    }

    var tokens = state.counter;
    report(70, redact ? '正在本地还原 ' + tokens + ' 处脱敏正文并流式拼装 HTML5...' : '正在浏览器本地流式拼装单文件 HTML5...',
      redact ? 'assembleRedacted' : 'assemble', [tokens]);
    var htmlText = function (s) { return typeof s === 'string' ? s : ''; };
    var head = htmlText(reply.head_prefix), fonts = htmlText(reply.fonts_html), tail = htmlText(reply.body_suffix);
    // The pieces of markup are scanned in page order as long as one of them
    // still holds a token.
    var hasToken = function (s) { return s.indexOf('\u27e6QV') >= 0; };
    var scanLeft = redact && tokens > 0 ? [head, fonts, tail].filter(hasToken).length : 0;
    var scan = scanLeft ? markupScanner(state) : null;
    // `counted`: one of the three pieces counted above.
    var markup = function (s, counted) {
      if (!scanLeft) return s;
      if (counted && hasToken(s)) scanLeft -= 1;
      return scan.piece(s);
    };
    var out = [markup(head, true)];
    var packedTag = htmlText(reply.packed_script_tag);
    if (packedTag) {
      if (redact && tokens > 0) {
        var restoredTag = await restorePackedTag(packedTag, state);
        if (!restoredTag) throw deckError('云端返回的打包数据无法本地还原脱敏文字，已停止生成（未输出含占位符的课件）', 'restore');
        out.push(markup(restoredTag[0]));
        if (scanLeft) scan.scriptText();
        out.push(restoredTag[1], markup(restoredTag[2]));
      } else {
        out.push(markup(packedTag));
      }
    } else {
      var player = {};
      if (reply.manifest !== undefined) player.manifest = redact ? restoreTokensDeep(reply.manifest, state) : reply.manifest;
      if (reply.slides !== undefined) player.slides = redact ? restoreTokensDeep(reply.slides, state) : reply.slides;
      var packed = await packJson(player);
      if (scanLeft) scan.ownBlocks();
      out.push(scriptBlock('type="application/octet-stream" id="__tevlo_packed__" data-enc="b122" data-gz="1" data-len="' +
        packed.len + '"', packed.text));
    }
    out.push(markup(fonts, true));

    var slots = Array.isArray(reply.asset_slots) ? reply.asset_slots : [];
    var seenKeys = new Set();
    for (var j = 0; j < slots.length; j++) {
      var slot = slots[j] || {};
      var key = String(slot.asset_key);
      if (seenKeys.has(key)) continue;
      seenKeys.add(key);
      var m = localMediaMap.get(slot.zip_path);
      if (!m) continue;
      localMediaMap.delete(slot.zip_path);
      report(72 + Math.round((j + 1) / Math.max(1, slots.length) * 25), '正在本地流式封装媒体 (' + (j + 1) + '/' + slots.length + '): ' + key,
        'pack', [j + 1, slots.length, key]);
      if (scanLeft) scan.ownBlocks();
      await emitMedium(file, m, escHtml(key), out);
    }
    out.push(markup(tail, true));

    var blob = new Blob(out, { type: 'text/html;charset=utf-8' });
    out = null;
    var result = {
      blob: blob,
      blobUrl: URL.createObjectURL(blob),
      fileName: stemOf(file.name) + '_Brimsel.html',
      originalBytes: file.size,
      skeletonBytes: skeleton.size,
      outputBytes: blob.size,
      savedMediaBytes: savedMediaBytes,
      slideCount: reply.meta && Number(reply.meta.slide_count) > 0 ? Number(reply.meta.slide_count) : 0,
      mediaLocalCount: media.length,
      redactedCount: state.restored,
      elapsedMs: Math.round(performance.now() - t0)
    };
    report(100, '浏览器零上传本地拼装完成！', 'done');
    return result;
  }

  // Writes one medium as script blocks of at most BLOCK_BYTES raw bytes each,
  // reading or inflating it piece by piece so that only one piece is in
  // memory at a time. An empty medium gets one empty block.
  async function emitMedium(file, m, escKey, out) {
    var attrs = function (len) {
      return 'type="application/octet-stream" data-tq="' + escKey + '" data-mime="' + escHtml(m.mime) +
        '" data-enc="b122" data-len="' + len + '"';
    };
    var blocks = 0;
    var emit = function (piece) { blocks++; out.push(scriptBlock(attrs(piece.length), encodeBase122Bytes(piece))); };
    if (m.kind === 'streamed') {
      for (var at = 0; at < m.length; at += BLOCK_BYTES) {
        var piece = await readRange(file, m.dataStart + at, m.dataStart + Math.min(m.length, at + BLOCK_BYTES));
        emit(piece);
      }
    } else if (m.kind === 'lazy') {
      var start = await locateEntryDataStart(file, m.entry);
      await inflateEntryInPieces(file, m.entry, start, BLOCK_BYTES, function (piece) { emit(piece); });
    } else {
      for (var h = 0; h < m.blob.size; h += BLOCK_BYTES) {
        emit(new Uint8Array(await m.blob.slice(h, Math.min(m.blob.size, h + BLOCK_BYTES)).arrayBuffer()));
      }
    }
    if (!blocks) emit(new Uint8Array(0));
  }

  global.TevloZeroUpload = Object.freeze({
    runZeroUploadHtml5: runZeroUploadHtml5,
    encodeBase122Bytes: encodeBase122Bytes
  });
})(typeof window !== 'undefined' ? window : globalThis);
