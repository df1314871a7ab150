#!/usr/bin/env bash
# Installs the browser tooling of the page tests: playwright-core from the npm registry
# into tests/browser/node_modules, exactly as tests/browser/package-lock.json pins it.
# The browser itself is Debian's chromium (scripts/install-deps.sh). Runs again only
# when the lock file changed since the last install; any user may run it.
set -euo pipefail
cd "$(dirname "$0")/../tests/browser"
command -v node >/dev/null || { echo "install-browser: node is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
command -v npm >/dev/null || { echo "install-browser: npm is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
stamp=node_modules/.installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp" && [ -d node_modules/playwright-core ]; then
  exit 0
fi
echo "Installing the browser test tooling (npm ci in tests/browser)"
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
