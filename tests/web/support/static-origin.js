'use strict';
// An origin made of routes only: the browser asks for it, playwright answers
// from files and from the test's handlers, no socket is opened. Used by the
// tests of the browser conversion script that need no server.
const fs = require('node:fs');
const path = require('node:path');

const ASSETS = path.join(__dirname, '..', '..', '..', 'src', 'server', 'assets');

// Serves "/" (a blank page with a file input that loads the engine) and
// "/static/zero-upload.js" on `origin`; `handlers` maps further paths to
// route handlers.
async function serveEngineOrigin(context, origin, handlers = {}) {
  const script = fs.readFileSync(path.join(ASSETS, 'zero-upload.js'));
  await context.route((url) => url.origin === origin, async (route) => {
    const url = new URL(route.request().url());
    if (handlers[url.pathname]) return handlers[url.pathname](route);
    if (url.pathname === '/') {
      return route.fulfill({ contentType: 'text/html; charset=utf-8',
        body: '<!DOCTYPE html><meta charset="utf-8"><script src="/static/zero-upload.js"></script><input type="file" id="f">' });
    }
    if (url.pathname === '/static/zero-upload.js') {
      return route.fulfill({ contentType: 'application/javascript; charset=utf-8', body: script });
    }
    return route.fulfill({ status: 404, body: '' });
  });
}

module.exports = { serveEngineOrigin, ASSETS };
