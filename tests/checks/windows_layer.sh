#!/usr/bin/env bash
# The Windows side of the portability layer: platform_win.cpp compiles and
# links with the MinGW-w64 toolchain against the system libraries CMake names,
# and the updater's manifest is well-formed XML that sets the UTF-8 code page
# and lands, through the resource script, in a linked executable as its
# application manifest (resource type 24, name 1).
set -euo pipefail
src=${TESSALINE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
manifest=$src/src/update/TessalineUpdater.manifest
rc=$src/src/update/TessalineUpdater.rc
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

# A program that calls every function of the layer, so the link proves each
# one resolves.
cat > "$work/use_layer.cpp" <<'CPP'
#include "update/platform.h"
int main() {
  std::vector<unsigned char> block;
  FixedFileVersion fixed;
  const std::uint32_t size = VersionResourceSize("Tessaline.exe");
  if (ReadVersionResource("Tessaline.exe", size, block) && QueryFixedFileInfo(block, fixed)) return 1;
  if (RunCommandLine("taskkill /F /IM Tessaline.exe", kShowHide) > 31 && RunningExecutablePath().empty()) return 2;
  if (!ProcessIdsNamed("Tessaline.exe").empty() && !WaitForProcessesToEnd("Tessaline.exe", std::chrono::seconds(1)))
    return 3;
  if (!WriteFileToDisk("journal", "x") || !SyncDirectory(".") || IsBusyFileError(32)) return 4;
  if (!SystemProxySettingFor("https://updates.example.com/").proxyList.empty()) return 5;
  ExitProcessNow(0);
}
CPP
cat > "$work/app.c" <<'C'
int main(void) { return 0; }
C

compiled=0
for prefix in x86_64-w64-mingw32 i686-w64-mingw32; do
  if ! command -v "$prefix-g++" >/dev/null; then
    if [ "$prefix" = x86_64-w64-mingw32 ]; then
      echo "FAIL: $prefix-g++ is missing (scripts/install-deps.sh installs it)"
      exit 1
    fi
    echo "skip: no $prefix-g++ for the 32-bit compile"
    continue
  fi
  "$prefix-g++" -std=c++17 -Wall -Wextra -Werror -I"$src/src" -c "$src/src/update/platform_win.cpp" \
    -o "$work/platform_win-$prefix.o"
  "$prefix-g++" -std=c++17 -Wall -Wextra -Werror -I"$src/src" -o "$work/use_layer-$prefix.exe" \
    "$work/use_layer.cpp" "$work/platform_win-$prefix.o" -lversion -lwinhttp
  echo "ok: platform_win.cpp compiles and links with $prefix-g++"
  compiled=$((compiled + 1))
done
[ "$compiled" -ge 1 ]

"$python" - "$manifest" <<'PY'
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
asm1 = "{urn:schemas-microsoft-com:asm.v1}"
asm3 = "{urn:schemas-microsoft-com:asm.v3}"
settings = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
assert root.tag == asm1 + "assembly", root.tag
assert root.get("manifestVersion") == "1.0"
pages = root.findall("%sapplication/%swindowsSettings/%sactiveCodePage" % (asm3, asm3, settings))
assert [p.text for p in pages] == ["UTF-8"], pages
print("ok: the manifest is well-formed and sets the UTF-8 active code page")
PY

for prefix in x86_64-w64-mingw32 i686-w64-mingw32; do
  # From another directory, as a build would run it: the manifest is found
  # beside the script.
  (cd "$work" && "$prefix-windres" --input-format=rc -O coff -i "$rc" -o "$work/updater-$prefix.res.o")
  "$prefix-gcc" -o "$work/app-$prefix.exe" "$work/app.c" "$work/updater-$prefix.res.o"
  "$prefix-windres" -i "$work/app-$prefix.exe" -O rc -o "$work/resources-$prefix.rc"
  grep -q '^1 24 ' "$work/resources-$prefix.rc" || { echo "FAIL: no RT_MANIFEST 1 in the $prefix executable"; exit 1; }
  "$python" - "$manifest" "$work/app-$prefix.exe" <<'PY'
import sys
manifest = open(sys.argv[1], "rb").read()
assert manifest in open(sys.argv[2], "rb").read(), "the manifest is not embedded whole"
PY
  echo "ok: the resource script embeds the manifest in a $prefix executable"
done
echo "windows_layer: all checks passed"
