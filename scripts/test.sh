#!/usr/bin/env bash
# Builds everything with the test overrides on and runs every test under a
# virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DTESSALINE_TEST_OVERRIDES=ON -DTESSALINE_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
cd "$BUILD_DIR"
# -noreset: by default Xvfb resets whenever its last client leaves, and a unit
# test process that connects during that reset cannot open the display. With
# one short-lived process per test that happens now and then.
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --output-on-failure -j"$(nproc)" "$@"
