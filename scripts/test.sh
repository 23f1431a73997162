#!/usr/bin/env bash
# Builds everything with the test overrides on and runs every test under a
# virtual X server; then the same suite again, with the fuzz targets, in a
# clang build with AddressSanitizer and UndefinedBehaviorSanitizer
# (SANITIZE=0 leaves that pass out).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The compiler cache of all three builds (gcc, clang with the sanitizers, and
# MinGW in scripts/build-windows.sh): kept between runs beside the Windows
# dependency cache, so a run recompiles only what changed. Paths below the
# checkout are hashed relative to it; the gcc and clang builds carry debug
# information, whose build directory ccache hashes too, so those hit from a
# checkout at the same path (as CI's), the MinGW build from any. A run that
# finds no cache fills one; ccache bounds its size by evicting the oldest
# entries.
cache_launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${TESSALINE_COMPILER_CACHE:-/var/cache/tessaline/ccache}
  export CCACHE_BASEDIR=$PWD CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-500M}
  if mkdir -p "$CCACHE_DIR" 2>/dev/null && [[ -w $CCACHE_DIR ]]; then
    cache_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  else
    echo "test.sh: the compiler cache $CCACHE_DIR cannot be written; building without it" >&2
    export CCACHE_DISABLE=1
  fi
fi
BUILD_DIR=${BUILD_DIR:-build}
# The Windows programs the Wine tests run: a test build beside the Linux one.
# A missing dependency cache is built here (the first run takes long).
mkdir -p "$BUILD_DIR"
windows_log=$BUILD_DIR/windows-build.log
if bash scripts/windows-deps.sh --check >/dev/null; then
  echo "test.sh: building the Windows programs (log: $windows_log)" >&2
else
  echo "test.sh: building the Windows programs and, first, their dependency cache:" \
    "a first build takes 25 to 60 minutes (log: $windows_log)" >&2
fi
# Everything goes to the log; the terminal gets the progress lines only.
: >"$windows_log"
# The Wine rows that verify against the prefix's store need no CA compiled
# in: a TESSALINE_CA_FILE of the caller's environment is not passed on.
if ! windows_exe=$(TESSALINE_CA_FILE= TESSALINE_TEST_OVERRIDES=ON WINDOWS_BUILD_DIR="$BUILD_DIR/windows" bash scripts/build-windows.sh \
  2> >(tee -a "$windows_log" | grep --line-buffered -E '^(windows-deps|build-windows): ' >&2)); then
  tail -n 40 "$windows_log" >&2
  echo "test.sh: the Windows build failed (whole log: $windows_log)" >&2
  exit 1
fi
windows_exe=$(tail -n 1 <<<"$windows_exe")
echo "test.sh: the Windows programs are built: $windows_exe" >&2
cmake -S . -B "$BUILD_DIR" -DTESSALINE_TEST_OVERRIDES=ON -DTESSALINE_BUILD_TESTS=ON "${cache_launcher[@]}" \
  -DTESSALINE_WINDOWS_BUILD_DIR="$(cd "$(dirname "$windows_exe")" && pwd)" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
# -noreset: by default Xvfb resets whenever its last client leaves, and a unit
# test process that connects during that reset cannot open the display. With
# one short-lived process per test that happens now and then.
XVFB=(xvfb-run -a -s "-screen 0 1280x1024x24 -noreset")
# One test more than there are cores: the end-to-end and Wine tests spend
# much of their time waiting on the progress dialog's clock and on servers,
# and a run keeps about one and a half cores busy with one test a core.
jobs=$(($(nproc) + 1))
status=0
(cd "$BUILD_DIR" && "${XVFB[@]}" ctest --output-on-failure -j"$jobs" "$@") || status=$?

if [[ ${SANITIZE:-1} != 0 ]]; then
  ASAN_DIR=${ASAN_DIR:-build-asan}
  cmake -S . -B "$ASAN_DIR" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DTESSALINE_SANITIZE=ON -DTESSALINE_TEST_OVERRIDES=ON -DTESSALINE_BUILD_TESTS=ON "${cache_launcher[@]}" >/dev/null
  cmake --build "$ASAN_DIR" -j"$(nproc)"
  # The shell checks and the Wine tests build and run the Windows programs,
  # which no sanitizer reaches: the first pass covers them.
  (cd "$ASAN_DIR" && "${XVFB[@]}" ctest --output-on-failure -j"$jobs" -E '^(check|windows)\.' -LE fuzz "$@") || status=$?
  # The fuzz targets keep every core busy: after the suite, so its timed
  # end-to-end runs do not share the processor with them.
  (cd "$ASAN_DIR" && ctest --output-on-failure -j"$(nproc)" -L fuzz "$@") || status=$?
fi
exit "$status"
