'use strict';
// The middle of the figures of a benchmark's runs (the upper one of an even count).
function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

module.exports = { median };
