'use strict';
// The workbench as the browser sees it: a real `tevloppt serve` on a free
// loopback port with its own work, download and home folders, and a fake
// opener first on PATH.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { guardedContext } = require('./browser');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitForPage(origin, deadlineMs) {
  const until = Date.now() + deadlineMs;
  for (;;) {
    try {
      const r = await fetch(origin + '/');
      if (r.ok) return;
    } catch (e) { /* not listening yet */ }
    if (Date.now() > until) throw new Error(`the server on ${origin} did not answer GET / in time`);
    await sleep(100);
  }
}

// Starts the server; returns { origin, dirs, opened(), kill(), restart(),
// stop() }. With `cloudDouble` the server's outgoing compile requests go to
// the local double (TEVLO_WEB_SERVER_EXE), so that HTML5 and PDF steps can
// succeed; otherwise it is `tevloppt serve` itself. The stand-in opener ends
// with `openerExit` (non-zero: it failed, as xdg-open does when nothing can
// open the file), after `openerSeconds` (an application slow to start).
async function startServer({ cloudDouble = false, openerExit = 0, openerSeconds = 0 } = {}) {
  const exe = cloudDouble ? process.env.TEVLO_WEB_SERVER_EXE : process.env.TEVLO_EXE;
  if (!exe) throw new Error('TEVLO_EXE or TEVLO_WEB_SERVER_EXE is not set');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tevlo-web-server-'));
  fs.chmodSync(root, 0o700);
  const dirs = { root, work: path.join(root, 'jobs'), home: path.join(root, 'home'),
    downloads: path.join(root, 'home', 'Downloads'), bin: path.join(root, 'bin'), opened: path.join(root, 'opened.log') };
  for (const d of [dirs.home, dirs.downloads, dirs.bin]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  // The desktop opener is the one thing that cannot run here: a stand-in
  // records what it was asked to open.
  const opener = `#!/bin/sh\nprintf '%s\\n' "$*" >> '${dirs.opened}'\n` +
    (openerSeconds ? `sleep ${Number(openerSeconds)}\n` : '') + `exit ${Number(openerExit)}\n`;
  for (const name of ['xdg-open', 'gio']) fs.writeFileSync(path.join(dirs.bin, name), opener, { mode: 0o755 });
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const env = { ...process.env, HOME: dirs.home, XDG_DOWNLOAD_DIR: dirs.downloads,
    XDG_CONFIG_HOME: path.join(dirs.home, '.config'), PATH: `${dirs.bin}:${process.env.PATH}`, TEVLO_NO_GUI: '1' };
  const args = ['--host', '127.0.0.1', '--port', String(port), '--work-dir', dirs.work];
  let output = '';
  let child, exited;
  // Starts the process on the port and waits until it serves the page.
  const launch = async () => {
    child = spawn(exe, cloudDouble ? args : ['serve', ...args], { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    exited = new Promise((resolve) => child.on('exit', resolve));
    try {
      await Promise.race([waitForPage(origin, 30000),
        exited.then((code) => { throw new Error(`server exited with ${code}: ${output}`); })]);
    } catch (e) {
      child.kill('SIGKILL');
      throw e;
    }
  };
  try {
    await launch();
  } catch (e) {
    fs.rmSync(root, { recursive: true, force: true });
    throw e;
  }
  return {
    origin,
    dirs,
    output: () => output,
    opened: () => (fs.existsSync(dirs.opened) ? fs.readFileSync(dirs.opened, 'utf8') : ''),
    // Kills the process at once, as a crash would; its folders stay.
    async kill() {
      child.kill('SIGKILL');
      await exited;
    },
    // Starts it again on the same port and folders.
    restart: launch,
    async stop() {
      child.kill('SIGTERM');
      const done = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
      if (!done) { child.kill('SIGKILL'); await exited; }
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// Opens the workbench in a fresh guarded context. `query` is appended to "/";
// `init` runs in the page before its scripts; `routes` maps a path pattern
// (RegExp on the path) to a route handler answering in place of the server.
// `compile` is a handler for the zero-upload mode's compile requests on the
// page's own origin: the page is then served as a server with such an
// engine serves it (this program's server has none and says so).
async function openWorkbench(browser, server, { query = '', locale = 'en-US', init, routes = [], contextOptions = {},
  compile } = {}) {
  const { context, foreign, requests } = await guardedContext(browser, server.origin, { locale, ...contextOptions });
  if (compile) routes = [[/^\/api\/v1\/cloud\/compile$/, compile], [/^\/(\?.*)?$/, pageWithEngine], ...routes];
  for (const [re, handler] of routes) {
    await context.route((url) => url.origin === server.origin && re.test(url.pathname + url.search), handler);
  }
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const errors = [];
  const dialogs = [];
  // Dialogs are dismissed unless a test sets `answer.accept`.
  const answer = { accept: false };
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    (answer.accept ? d.accept() : d.dismiss()).catch(() => {});
  });
  await page.goto(server.origin + '/' + query);
  return { context, page, foreign, requests, errors, dialogs, answer };
}

// The server's page, told that its origin compiles.
async function pageWithEngine(route) {
  const resp = await route.fetch();
  const page = await resp.text();
  const told = page.replace('const originCompiles = false;', 'const originCompiles = true;');
  if (told === page) throw new Error('the page has no originCompiles slot set to false');
  await route.fulfill({ response: resp, body: told });
}

// Resolves once the run shown on the page has ended (the bar stopped, a
// status shown); `timeout` in milliseconds.
const runEnded = (page, timeout = 240000) => page.waitForFunction(() => {
  const bar = document.getElementById('bar');
  return !document.getElementById('progPanel').hidden && !bar.classList.contains('running') &&
    document.getElementById('status').textContent.trim() !== '';
}, null, { timeout });

// A route handler answering with `body` as JSON and the given status.
const json = (status, body) => (route) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

// A server-sent event stream holding the given job snapshots as "progress"
// events, for a route handler.
function sseBody(snapshots) {
  return snapshots.map((s) => `event: progress\ndata: ${JSON.stringify(s)}\n\n`).join('');
}

module.exports = { startServer, openWorkbench, runEnded, json, sseBody, freePort, sleep };
