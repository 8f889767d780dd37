'use strict';
// Compound files (the container of the 97-2003 Office formats, of Outlook
// messages and of documents saved with a password), written from the
// format's rules: a header, the allocation table and, past 109 table
// sectors, the lists that name the further ones; directory sectors where the
// test puts them, chained in the order given; every other sector filled with
// `fill`.
const END = 0xfffffffe;
const FREE = 0xffffffff;

// `names`: directory entries in order, the root first. `dirSectors`: where
// the directory's sectors lie, in chain order. `sectors`: sectors in all.
// `fat` overrides entries of the allocation table ({ sector: next }).
// `parents` puts entries in a storage ({ entry: storage entry }; the root
// holds the rest); each storage's children are a chain of right siblings
// below its child link, or, with `linked` false, nothing is linked at all.
function compoundFile({ names, dirSectors, sectors, shift = 9, fill = null, fat: patch = {}, parents = {}, linked = true }) {
  const size = 2 ** shift;
  const per = size / 4;
  const nFat = Math.ceil(sectors / per);
  const nLists = nFat > 109 ? Math.ceil((nFat - 109) / (per - 1)) : 0;
  const listAt = Array.from({ length: nLists }, (_, i) => nFat + i);
  const at = (s) => (s + 1) * size;
  const buf = Buffer.alloc((sectors + 1) * size);
  if (fill) for (let s = nFat + nLists; s < sectors; s++) fill.copy(buf, at(s), 0, size);

  const table = new Array(nFat * per).fill(FREE);
  for (let s = 0; s < nFat; s++) table[s] = 0xfffffffd;
  for (const s of listAt) table[s] = 0xfffffffc;
  dirSectors.forEach((s, i) => { table[s] = i + 1 < dirSectors.length ? dirSectors[i + 1] : END; });
  for (const [s, v] of Object.entries(patch)) table[Number(s)] = v;
  table.forEach((v, i) => buf.writeUInt32LE(v, at(Math.floor(i / per)) + 4 * (i % per)));

  Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]).copy(buf, 0);
  buf.writeUInt16LE(0x3e, 24);
  buf.writeUInt16LE(shift === 12 ? 4 : 3, 26);
  buf.writeUInt16LE(0xfffe, 28);
  buf.writeUInt16LE(shift, 30);
  buf.writeUInt16LE(6, 32);
  buf.writeUInt32LE(nFat, 44);
  buf.writeUInt32LE(dirSectors[0], 48);
  buf.writeUInt32LE(4096, 56);
  buf.writeUInt32LE(END, 60);
  buf.writeUInt32LE(nLists ? listAt[0] : END, 68);
  buf.writeUInt32LE(nLists, 72);
  for (let k = 0; k < 109; k++) buf.writeUInt32LE(k < nFat ? k : FREE, 76 + 4 * k);
  listAt.forEach((s, j) => {
    for (let i = 0; i < per - 1; i++) {
      const k = 109 + j * (per - 1) + i;
      buf.writeUInt32LE(k < nFat ? k : FREE, at(s) + 4 * i);
    }
    buf.writeUInt32LE(j + 1 < nLists ? listAt[j + 1] : END, at(s) + size - 4);
  });

  for (const s of dirSectors) buf.fill(0, at(s), at(s) + size);
  const parentOf = (i) => (i in parents ? parents[i] : 0);
  const kids = names.map(() => []);
  for (let i = 1; i < names.length; i++) kids[parentOf(i)].push(i);
  names.forEach((name, i) => {
    const e = at(dirSectors[Math.floor(i * 128 / size)]) + (i * 128) % size;
    buf.write(name, e, 'utf16le');
    buf.writeUInt16LE((name.length + 1) * 2, e + 64);
    buf[e + 66] = i === 0 ? 5 : kids[i].length ? 1 : 2;
    const siblings = kids[parentOf(i)];
    const right = i && linked ? siblings[siblings.indexOf(i) + 1] : undefined;
    buf.writeUInt32LE(FREE, e + 68);
    buf.writeUInt32LE(right ?? FREE, e + 72);
    buf.writeUInt32LE(linked && kids[i].length ? kids[i][0] : FREE, e + 76);
    buf.writeUInt32LE(END, e + 116);
  });
  return buf;
}

module.exports = { compoundFile };
