#!/usr/bin/env bash
# Installs the browser tests' pinned packages with `npm ci`, only when the
# lock file differs from the one last installed. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.tevlo-installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp" && [ -d node_modules/playwright-core ]; then
  exit 0
fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund
cp package-lock.json "$stamp"
