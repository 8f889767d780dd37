'use strict';
// Resident memory of the chromium process tree, read from /proc: the
// browser process (found by a marker switch on its command line) and its
// descendants, by kind (browser, renderer, gpu-process, utility, ...).
const fs = require('node:fs');

function readProc(pid, file) {
  try { return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8'); } catch (e) { return null; }
}

function processTable() {
  const table = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readProc(name, 'stat');
    const cmd = readProc(name, 'cmdline');
    if (!stat || cmd === null) continue;
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    // Chromium rewrites its children's titles into one line: split on blanks too.
    table.push({ pid: Number(name), ppid, cmd: cmd.split(/[\0 ]/) });
  }
  return table;
}

function rssBytes(pid) {
  const status = readProc(pid, 'status');
  const m = status && /VmRSS:\s+(\d+) kB/.exec(status);
  return m ? Number(m[1]) * 1024 : 0;
}

// { total, byKind: { browser, renderer, ... } } for the tree whose root has
// `marker` on its command line.
function sampleTree(marker) {
  const table = processTable();
  const root = table.find((p) => p.cmd.includes(marker));
  if (!root) throw new Error('browser process not found');
  const inTree = new Set([root.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of table) if (!inTree.has(p.pid) && inTree.has(p.ppid)) { inTree.add(p.pid); grew = true; }
  }
  const byKind = {};
  const byPid = {};
  let total = 0;
  for (const p of table) {
    if (!inTree.has(p.pid)) continue;
    const typeArg = p.cmd.find((a) => a.startsWith('--type='));
    const kind = p.pid === root.pid ? 'browser' : typeArg ? typeArg.slice(7) : 'other';
    const rss = rssBytes(p.pid);
    byKind[kind] = (byKind[kind] || 0) + rss;
    byPid[p.pid] = rss;
    total += rss;
  }
  return { total, byKind, byPid };
}

// Growth of the processes that existed at `base`, each from its own baseline
// to its own peak; processes started since (such as the spare renderer
// chromium keeps ready) are counted apart in `started`.
function growthSince(base, peak) {
  let grown = 0, started = 0;
  for (const [pid, rss] of Object.entries(peak.byPid)) {
    if (pid in base.byPid) grown += Math.max(0, rss - base.byPid[pid]);
    else started += rss;
  }
  return { grown, started };
}

// Samples every `everyMs` until stopped; keeps the peak of each figure.
function watchPeak(marker, everyMs = 100) {
  const peak = { total: 0, byKind: {}, byPid: {} };
  const take = () => {
    try {
      const s = sampleTree(marker);
      peak.total = Math.max(peak.total, s.total);
      for (const [k, v] of Object.entries(s.byKind)) peak.byKind[k] = Math.max(peak.byKind[k] || 0, v);
      for (const [k, v] of Object.entries(s.byPid)) peak.byPid[k] = Math.max(peak.byPid[k] || 0, v);
    } catch (e) { /* the tree is changing */ }
  };
  take();
  const h = setInterval(take, everyMs);
  return { stop() { clearInterval(h); take(); return peak; } };
}

module.exports = { sampleTree, watchPeak, growthSince };
