#!/usr/bin/env bash
# Processor share of the progress thread's hold at 99 (event wait) against
# the 5 ms poll it replaced, measured in the same run. SECONDS_HELD per
# variant (default 10). Not part of the test suite.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SRC/build-bench}
cmake -S "$SRC" -B "$BUILD_DIR" -DTESSALINE_TEST_OVERRIDES=ON -DTESSALINE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target tessaline-bench-hold >/dev/null
"$BUILD_DIR/tessaline-bench-hold" "${SECONDS_HELD:-10}"
