#!/usr/bin/env bash
# Times `tessaline-publish pack` on a stand-in release build (bench/make_build.py:
# Tessaline.exe and SIZE MiB in FILES files, half incompressible) and prints
# its throughput beside a baseline measured in the same run on the same build:
# BASELINE, another tessaline-publish (an older build, to see what a change to
# packing costs), and Info-ZIP's `zip -r -6` as a fixed yardstick. Rounds
# alternate between the tools so that a busy machine weighs on all of them.
# Not part of the test suite.
#
#   bash bench/pack.sh [BASELINE_TOOL]
#
# Environment: TOOL (default build/tessaline-publish), SIZE in MiB (400), FILES
# (2000), ROUNDS (3), BENCH_TMP (parent of the scratch directory, /tmp).
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
TOOL=${TOOL:-$SRC/build/tessaline-publish}
BASELINE=${1:-}
SIZE=${SIZE:-400}
FILES=${FILES:-2000}
ROUNDS=${ROUNDS:-3}

[[ -x $TOOL ]] || { echo "bench: no tool at $TOOL (build it, or set TOOL)" >&2; exit 1; }
[[ -z $BASELINE || -x $BASELINE ]] || { echo "bench: no baseline tool at $BASELINE" >&2; exit 1; }
need_mib=$((SIZE * 3 + 256))
free_mib=$(df -Pm "${BENCH_TMP:-/tmp}" | awk 'NR == 2 { print $4 }')
if ((free_mib < need_mib)); then
  echo "bench: need ${need_mib} MiB free below ${BENCH_TMP:-/tmp}, have ${free_mib} MiB" >&2
  exit 1
fi

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/tsl-bench-pack-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
echo "bench: making a ${SIZE} MiB build of ${FILES} files" >&2
python3 "$SRC/bench/make_build.py" "$WORK/build" "$SIZE" "$FILES" 1.2.4
# Read once, so that the first tool timed does not pay for the disk alone.
cat $(find "$WORK/build" -type f) >/dev/null

# Runs "$@" and prints its wall-clock seconds and its CPU seconds (user and
# system): the CPU time holds steady on a busy machine where the wall clock
# does not.
seconds() {
  python3 -c 'import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=True)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f/%.3f" % (time.monotonic() - t, r.ru_utime + r.ru_stime))' "$@"
}

declare -A times cpus
names=(tool)
[[ -n $BASELINE ]] && names+=(baseline)
names+=(zip)
for round in $(seq "$ROUNDS"); do
  for name in "${names[@]}"; do
    rm -rf "$WORK/out"
    case $name in
      tool) t=$(seconds "$TOOL" pack "$WORK/build" 1.2.4 "$WORK/out") ;;
      baseline) t=$(seconds "$BASELINE" pack "$WORK/build" 1.2.4 "$WORK/out") ;;
      zip) mkdir -p "$WORK/out" && t=$(cd "$WORK/build" && seconds zip -q -r -6 -X "$WORK/out/zip.zip" .) ;;
    esac
    times[$name]+="${t%/*} "
    cpus[$name]+="${t#*/} "
    echo "bench: round $round, $name: ${t%/*} s (CPU ${t#*/} s)" >&2
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
tool=$(median "${times[tool]}")
tool_cpu=$(median "${cpus[tool]}")
printf 'pack of %d MiB in %d files: median of %d rounds\n' "$SIZE" "$FILES" "$ROUNDS"
for name in "${names[@]}"; do
  t=$(median "${times[$name]}")
  c=$(median "${cpus[$name]}")
  awk -v name="$name" -v t="$t" -v c="$c" -v size="$SIZE" -v tool="$tool" -v tool_cpu="$tool_cpu" \
    'BEGIN { printf "  %-9s %7.2f s  %6.1f MiB/s  CPU %7.2f s  tool/%s: %.3f (CPU %.3f)\n", name, t, size / t, c,
             name, tool / t, tool_cpu / c }'
done
