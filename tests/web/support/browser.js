'use strict';
// Starts Debian's chromium through playwright-core and watches every request a
// page makes: anything that leaves the page's origin is recorded, and a test
// fails on it.
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.TEVLO_CHROMIUM || '/usr/bin/chromium';

// `marker` is an extra switch that lets a test find the browser's processes.
async function launchBrowser({ marker } = {}) {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [...(marker ? [marker] : []), '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-default-apps', '--metrics-recording-only'],
  });
}

// A context whose pages may talk to `origin` only. `foreign` collects every
// other request (blob: and data: URLs are the page's own).
async function guardedContext(browser, origin, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...options });
  const foreign = [];
  const requests = [];
  context.on('request', (req) => {
    const url = req.url();
    requests.push({ method: req.method(), url });
    if (url.startsWith('blob:') || url.startsWith('data:')) return;
    if (new URL(url).origin !== origin) foreign.push(url);
  });
  // Nothing off the origin is ever let out onto the network.
  await context.route((url) => url.origin !== origin && url.protocol !== 'blob:' && url.protocol !== 'data:',
    (route) => route.abort());
  return { context, foreign, requests };
}

module.exports = { launchBrowser, guardedContext };
