#!/usr/bin/env bash
# Builds the studio page into one HTML file: build_page.sh OUT_DIR. Installs the pinned npm packages
# first when they are missing (a fresh clone), so only the npm registry is needed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$(realpath -m "$1")
cd "$here"
[[ -f node_modules/@sveltejs/kit/package.json ]] || npm ci --silent --no-audit --no-fund >/dev/null
rm -rf "$out"
MELLORIN_WEBUI_OUT="$out" npx --no-install vite build --logLevel error >/dev/null
[[ -s "$out/index.html" ]]
