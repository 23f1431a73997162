#!/usr/bin/env bash
# Times the updater's installation pipeline against the same work done by
# standard tools, on packages served over HTTPS by the local test server:
#   1. tessaline-bench-pipeline: DownloadFile, then InstallPackageIn (digest
#      check, ExtractZipFiles, DeletePath, CopyFiles, DeletePath);
#   2. curl + md5sum + unzip + cp -r + rm -rf.
# Prints, for each package size, the median times, their ratio 1/2 (target: at
# most 0.6 for 256 MiB and 1 GiB: the installation moves the extracted files
# into place where cp copies them) and the pipeline's peak resident memory
# (target: 64 MiB and 1 GiB packages no more than 8 MiB apart). Not part of
# the test suite.
#
# Environment: BUILD_DIR (default build-bench, configured here with the test
# overrides), SIZES in MiB (default "64 256 1024"), FILES per package (2000),
# ROUNDS per size (3), BENCH_TMP (parent of the scratch directory, /tmp).
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SRC/build-bench}
SIZES=${SIZES:-"64 256 1024"}
FILES=${FILES:-2000}
ROUNDS=${ROUNDS:-3}
VERSION=1.2.4
STEM=Tessaline-$VERSION
PACKAGE=$STEM.zip

largest=0
for size in $SIZES; do ((size > largest)) && largest=$size; done
# The build, the archive, the served copy's download, the extraction and the
# installed copy of the largest package at once, with room to spare.
need_mib=$((largest * 5 + 512))
free_mib=$(df -Pm "${BENCH_TMP:-/tmp}" | awk 'NR == 2 { print $4 }')
if ((free_mib < need_mib)); then
  echo "bench: need ${need_mib} MiB free below ${BENCH_TMP:-/tmp}, have ${free_mib} MiB" >&2
  exit 1
fi

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/tsl-bench-XXXXXX")
SERVER_PID=
cleanup() {
  if [[ -n $SERVER_PID ]]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "bench: building in $BUILD_DIR" >&2
cmake -S "$SRC" -B "$BUILD_DIR" -DTESSALINE_TEST_OVERRIDES=ON -DTESSALINE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target tessaline-publish tessaline-bench-pipeline >/dev/null
PUBLISH=$BUILD_DIR/tessaline-publish
PIPELINE=$BUILD_DIR/tessaline-bench-pipeline

python3 "$SRC/tests/support/testserver.py" --make-ca "$WORK/ca" >/dev/null
mkdir -p "$WORK/site/Tessaline" "$WORK/keys"
"$PUBLISH" keygen "$WORK/keys/private.pem" "$WORK/keys/public.pem" >/dev/null
python3 "$SRC/tests/support/testserver.py" --root "$WORK/site" --tls-cert "$WORK/ca/cert.pem" \
  --tls-key "$WORK/ca/key.pem" >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q '^PORT ' "$WORK/server.out" 2>/dev/null && break
  kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.err" >&2; exit 1; }
  sleep 0.1
done
PORT=$(awk '/^PORT / { print $2 }' "$WORK/server.out")
[[ -n $PORT ]] || { echo "bench: the test server did not start" >&2; exit 1; }

export TESSALINE_VERSION_URL="https://127.0.0.1:$PORT/Tessaline/version"
export TESSALINE_CA_FILE="$WORK/ca/ca.pem"
export TESSALINE_VERIFICATION_KEY_FILE="$WORK/keys/public.pem"
URL="https://127.0.0.1:$PORT/Tessaline/$PACKAGE"
INSTALL=$WORK/install

now() { date +%s%N; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The installation must hold every file of the build, whichever way it came.
check_installed() {
  local count
  count=$(find "$INSTALL" -type f | wc -l)
  if [[ $count -ne $expected_files ]] || [[ -e $INSTALL/$PACKAGE ]] || [[ -e $INSTALL/$STEM ]]; then
    echo "bench: $1 left $count files (expected $expected_files) or its archive or folder behind" >&2
    exit 1
  fi
}

fresh_install_dir() {
  rm -rf "$INSTALL"
  mkdir -p "$INSTALL"
  sync
}

run_tools() {
  fresh_install_dir
  local start end
  start=$(now)
  curl -sS --fail --cacert "$TESSALINE_CA_FILE" -o "$INSTALL/$PACKAGE" "$URL"
  md5sum "$INSTALL/$PACKAGE" >/dev/null
  unzip -q -o "$INSTALL/$PACKAGE" -d "$INSTALL"
  rm -f "$INSTALL/$PACKAGE"
  cp -r "$INSTALL/$STEM/." "$INSTALL/"
  rm -rf "${INSTALL:?}/$STEM"
  end=$(now)
  check_installed "the tools"
  echo $((end - start))
}

run_pipeline() {
  fresh_install_dir
  local start end
  start=$(now)
  "$PIPELINE" "$URL" "$INSTALL" "$PACKAGE" >/dev/null 2>"$WORK/pipeline.err" || { cat "$WORK/pipeline.err" >&2; exit 1; }
  end=$(now)
  check_installed "the pipeline"
  echo $((end - start))
}

declare -A RSS RATIO
printf '%-10s %-8s %-10s %-12s %-12s %-7s %s\n' package files zip pipeline tools ratio "pipeline peak RSS"
for size in $SIZES; do
  rm -rf "$WORK/build" "$WORK/dist"
  python3 "$SRC/bench/make_build.py" "$WORK/build" "$size" "$FILES" "$VERSION"
  "$PUBLISH" pack "$WORK/build" "$VERSION" "$WORK/dist" >/dev/null
  rm -rf "$WORK/build"
  mv "$WORK/dist/$PACKAGE" "$WORK/site/Tessaline/$PACKAGE"
  "$PUBLISH" sign "$WORK/site/Tessaline/$PACKAGE" "$VERSION" "$WORK/keys/private.pem" \
    "$WORK/site/Tessaline/version" >/dev/null
  expected_files=$(unzip -Z1 "$WORK/site/Tessaline/$PACKAGE" | grep -cv '/$')
  zip_mib=$(( $(stat -c %s "$WORK/site/Tessaline/$PACKAGE") / 1048576 ))

  # One unmeasured transfer, so both sides find the package in the page cache.
  curl -sS --fail --cacert "$TESSALINE_CA_FILE" -o /dev/null "$URL"
  tools_times=() pipeline_times=() rss_kib=()
  for ((round = 0; round < ROUNDS; ++round)); do
    tools_times+=("$(run_tools)")
    pipeline_times+=("$(run_pipeline)")
    rss_kib+=("$(awk '/^peak_rss_kib / { print $2 }' "$WORK/pipeline.err")")
  done
  tools=$(printf '%s\n' "${tools_times[@]}" | median)
  pipeline=$(printf '%s\n' "${pipeline_times[@]}" | median)
  peak=$(printf '%s\n' "${rss_kib[@]}" | sort -n | tail -1)
  RSS[$size]=$peak
  RATIO[$size]=$(awk -v a="$pipeline" -v b="$tools" 'BEGIN { printf "%.2f", a / b }')
  printf '%-10s %-8s %-10s %-12s %-12s %-7s %s\n' "$size MiB" "$expected_files" "$zip_mib MiB" \
    "$(seconds "$pipeline") s" "$(seconds "$tools") s" "${RATIO[$size]}" \
    "$(awk -v k="$peak" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
  rm -rf "$INSTALL" "$WORK/site/Tessaline/$PACKAGE"
done

for size in $SIZES; do
  target=1.3
  ((size >= 256)) && target=0.6
  echo "ratio pipeline/tools for $size MiB: ${RATIO[$size]} (target <= $target)"
done
if [[ -n ${RSS[64]:-} && -n ${RSS[1024]:-} ]]; then
  awk -v a="${RSS[64]}" -v b="${RSS[1024]}" 'BEGIN {
    d = (b - a) / 1024
    printf "peak RSS 64 MiB package: %.1f MiB, 1 GiB package: %.1f MiB, difference %.1f MiB (target <= 8)\n", a / 1024, b / 1024, d
  }'
fi
