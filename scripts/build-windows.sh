#!/usr/bin/env bash
# Cross-builds the Windows programs, TessalineUpdater.exe and
# tessaline-publish.exe, with MinGW-w64: each one static, stripped file.
#
#   bash scripts/build-windows.sh [-DNAME=VALUE ...]
#
# Arguments go to CMake's configure step (the publisher's settings, see the
# README). The build directory is build-windows (WINDOWS_BUILD_DIR changes it);
# TESSALINE_TEST_OVERRIDES=ON in the environment builds the test variant,
# exactly as the CMake option does (release builds leave it off), and
# TESSALINE_CA_FILE names the CA certificates to compile in (an -D argument
# still wins). The first run builds the dependency cache
# (scripts/windows-deps.sh, 25 to 60 minutes). The last line printed is the
# full path of the TessalineUpdater.exe made.
set -euo pipefail
# A relative path means one from where the script was started.
ca_setting=()
if [[ -n ${TESSALINE_CA_FILE+set} ]]; then
  ca_file=$TESSALINE_CA_FILE
  [[ -z $ca_file ]] || ca_file=$(realpath -m -- "$ca_file")
  ca_setting=("-DTESSALINE_CA_FILE=$ca_file")
fi
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
case ${TESSALINE_TEST_OVERRIDES:-OFF} in
  ON | on | 1 | TRUE | true | YES | yes) overrides=ON ;;
  OFF | off | 0 | FALSE | false | NO | no | "") overrides=OFF ;;
  *) echo "build-windows: TESSALINE_TEST_OVERRIDES must be ON or OFF, not '$TESSALINE_TEST_OVERRIDES'" >&2; exit 1 ;;
esac
build_dir=$(realpath -m "${WINDOWS_BUILD_DIR:-build-windows}")

if ! prefixes=$(bash scripts/windows-deps.sh --check); then
  echo "build-windows: the Windows dependency cache is missing or incomplete;" \
    "building it now (the first time takes 25 to 60 minutes)" >&2
  prefixes=$(bash scripts/windows-deps.sh)
fi
declare -A prefix=()
while IFS='=' read -r name path; do prefix[$name]=$path; done <<<"$prefixes"
for name in openssl curl boost wx; do
  [[ -n ${prefix[$name]:-} ]] || { echo "build-windows: no $name prefix from scripts/windows-deps.sh" >&2; exit 1; }
done

# The compiler cache scripts/test.sh keeps for its builds (CCACHE_DIR chooses
# another); one that cannot be written leaves ccache its own default.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  shared_cache=/var/cache/tessaline/ccache
  if [[ -z ${CCACHE_DIR:-} ]] && mkdir -p "$shared_cache" 2>/dev/null && [[ -w $shared_cache ]]; then
    export CCACHE_DIR=$shared_cache
  fi
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
fi
cmake -S . -B "$build_dir" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DTESSALINE_WINDOWS_PREFIXES="${prefix[openssl]};${prefix[curl]};${prefix[boost]};${prefix[wx]}" \
  -DwxWidgets_CONFIG_EXECUTABLE="${prefix[wx]}/bin/wx-config" \
  -DOPENSSL_ROOT_DIR="${prefix[openssl]}" -DBOOST_ROOT="${prefix[boost]}" \
  -DCMAKE_BUILD_TYPE=Release -DTESSALINE_BUILD_TESTS=OFF -DTESSALINE_TEST_OVERRIDES=$overrides \
  "${launcher[@]}" "${ca_setting[@]}" "$@" >&2
cmake --build "$build_dir" -j"${TESSALINE_JOBS:-2}" --target TessalineUpdater tessaline-publish >&2

exe="$build_dir/TessalineUpdater.exe"
[[ -f $exe && -f $build_dir/tessaline-publish.exe ]] || { echo "build-windows: no .exe was made" >&2; exit 1; }
# Only Windows' own DLLs may be imported: anything else would have to ship beside.
for file in "$exe" "$build_dir/tessaline-publish.exe"; do
  foreign=$(x86_64-w64-mingw32-objdump -p "$file" | awk '/DLL Name:/ { print $3 }' |
    grep -viE '^(kernel32|user32|gdi32|comdlg32|comctl32|advapi32|shell32|ole32|oleaut32|uuid|winspool|winmm|shlwapi|version|ws2_32|wsock32|crypt32|bcrypt|rpcrt4|uxtheme|oleacc|imm32|msimg32|gdiplus|wldap32|normaliz|secur32|winhttp|iphlpapi|dwmapi|msvcrt|api-ms-win-[a-z0-9-]+)\.(dll|drv)$' || true)
  [[ -z $foreign ]] || { echo "build-windows: $(basename "$file") needs DLLs Windows lacks: $foreign" >&2; exit 1; }
done
echo "$exe"
