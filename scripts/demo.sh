#!/usr/bin/env bash
# The main job: builds the updater and the publisher's tool, then runs a real
# update of a stand-in installation against a local HTTPS publisher server.
# On a desktop the dialog shows there; without one it runs under Xvfb and a
# screenshot of the dialog lands in demo-out/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DTESSALINE_TEST_OVERRIDES=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target TessalineUpdater tessaline-publish taskkill

export TESSALINE_BINARY_DIR="$PWD/$BUILD_DIR"
if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  exec python3 scripts/demo.py "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" python3 scripts/demo.py --screenshot "$@"
