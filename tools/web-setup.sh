#!/bin/sh
# Installs the page test rig (playwright-core from the lockfile) into
# node_modules/. Safe to run again: it does nothing while node_modules matches
# package-lock.json. Browser tests use Debian's chromium (tools/deps.sh).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
stamp=node_modules/.kestrune-lock
if [ -d node_modules ] && [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
