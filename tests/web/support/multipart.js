'use strict';
// Splits a multipart/form-data body into its parts (name, filename, type, data).
function parseMultipart(body, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (!m) throw new Error('no boundary in ' + contentType);
  const boundary = Buffer.from('--' + (m[1] || m[2]));
  const parts = [];
  let at = body.indexOf(boundary);
  while (at >= 0) {
    const start = at + boundary.length;
    if (body.subarray(start, start + 2).toString() === '--') break;
    const headEnd = body.indexOf('\r\n\r\n', start);
    const next = body.indexOf(boundary, headEnd);
    const head = body.subarray(start + 2, headEnd).toString('utf8');
    const data = body.subarray(headEnd + 4, next - 2);
    const disp = /content-disposition:[^\r\n]*/i.exec(head)[0];
    const type = /content-type:\s*([^\r\n]+)/i.exec(head);
    const fn = /filename="([^"]*)"/.exec(disp);
    parts.push({ name: /name="([^"]*)"/.exec(disp)[1], filename: fn ? fn[1] : null, type: type ? type[1] : null, data });
    at = next;
  }
  return parts;
}

module.exports = { parseMultipart };
