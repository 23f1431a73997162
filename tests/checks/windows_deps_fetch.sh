#!/usr/bin/env bash
# The Windows dependency cache takes the newest source version whose files the
# archive really serves: stand-ins for apt-cache and apt-get first on PATH
# offer versions of which some cannot be downloaded, and the script's fetch
# step runs against a cache of its own (the real cache is never touched, and
# nothing is built).
set -euo pipefail
src=${TESSALINE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"

# What the index offers, in no particular order, and what the archive serves:
# "ok", "404", "partial" (a file arrives, then the transfer breaks) or "offline".
cat >"$work/index" <<'EOF'
openssl 3.0.17-1~deb12u2 ok
openssl 3.0.22-1~deb12u2 404
openssl 3.0.20-1~deb12u2 ok
curl 7.88.1-10+deb12u15 404
curl 7.88.1-10+deb12u12 offline
wxwidgets3.2 3.2.2+dfsg-2 ok
wxwidgets3.2 3.2.4+dfsg-1 partial
EOF

cat >"$work/bin/apt-cache" <<'EOF'
#!/usr/bin/env bash
[[ $1 == showsrc ]] || exit 100
awk -v p="$2" '$1 == p { printf "Package: %s\nVersion: %s\n\n", $1, $2 }' "$STANDIN_INDEX"
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
# apt-get source [-qq] [--download-only] PACKAGE=VERSION
[[ $1 == source ]] || exit 100
spec=${!#}
package=${spec%%=*} version=${spec#*=}
echo "$package $version" >>"$STANDIN_CALLS"
served=$(awk -v p="$package" -v v="$version" '$1 == p && $2 == v { print $3 }' "$STANDIN_INDEX")
case $served in
  ok)
    upstream=${version%-*}
    mkdir -p "$package-${upstream%+dfsg}"
    echo source >"$package-${upstream%+dfsg}/README"
    ;;
  404)
    echo "E: Failed to fetch http://127.0.0.1/debian/pool/main/x/$package/${package}_$version.dsc  404  Not Found [IP: 127.0.0.1 80]" >&2
    exit 100
    ;;
  partial)
    echo half >"${package}_$version.orig.tar.xz"
    echo "E: Failed to fetch http://127.0.0.1/debian/pool/main/x/$package/${package}_$version.orig.tar.xz  Connection reset by peer" >&2
    exit 100
    ;;
  offline)
    echo "Err:1 http://127.0.0.1/debian bookworm/main $package $version (dsc)" >&2
    echo "  Could not resolve 'deb.example.org'" >&2
    echo "E: Failed to fetch http://deb.example.org/debian/pool/main/c/$package/${package}_$version.dsc  Could not resolve 'deb.example.org'" >&2
    exit 100
    ;;
  *) echo "E: Unable to find a source package for $spec" >&2; exit 100 ;;
esac
EOF
chmod +x "$work/bin/apt-cache" "$work/bin/apt-get"
export PATH="$work/bin:$PATH" STANDIN_INDEX="$work/index" STANDIN_CALLS="$work/calls"
export TESSALINE_WINDOWS_DEPS_CACHE="$work/cache"
script=$src/scripts/windows-deps.sh
fail() { echo "FAIL: $*"; exit 1; }

# The newest version cannot be downloaded: the next one is used, and the skip
# is reported with its reason.
dir=$(bash "$script" --fetch openssl 2>"$work/err") || { cat "$work/err"; fail "openssl was not fetched"; }
[[ $dir == "$work/cache/src/openssl_3.0.20-1~deb12u2" ]] || fail "openssl fetched into $dir"
[[ -f $dir/.fetched && -f $dir/openssl-3.0.20/README ]] || fail "openssl 3.0.20 is not marked fetched"
grep -qx 'windows-deps: openssl 3.0.22-1~deb12u2: its source files cannot be downloaded (404); trying 3.0.20-1~deb12u2' "$work/err" ||
  { cat "$work/err"; fail "the skip of 3.0.22 is not reported"; }
[[ ! -e $work/cache/src/openssl_3.0.22-1~deb12u2 ]] || fail "the failed version left a folder"
[[ $(cat "$work/calls") == $'openssl 3.0.22-1~deb12u2\nopenssl 3.0.20-1~deb12u2' ]] ||
  fail "tried, in order: $(cat "$work/calls")"
echo "ok: a version whose files are gone is skipped for the next one"

# Fetched once: a second run downloads nothing, and leaves the version that
# failed alone for a day; after that it is tried again, and taken once the
# archive serves it.
: >"$work/calls"
dir=$(bash "$script" --fetch openssl 2>"$work/err")
[[ $dir == "$work/cache/src/openssl_3.0.20-1~deb12u2" && ! -s $work/calls ]] || fail "the second run fetched again: $(cat "$work/calls")"
touch -d '25 hours ago' "$work/cache/src/openssl_3.0.22-1~deb12u2.unavailable"
sed -i 's/^openssl 3.0.22-1~deb12u2 404$/openssl 3.0.22-1~deb12u2 ok/' "$work/index"
dir=$(bash "$script" --fetch openssl 2>"$work/err")
[[ $dir == "$work/cache/src/openssl_3.0.22-1~deb12u2" && $(cat "$work/calls") == 'openssl 3.0.22-1~deb12u2' ]] ||
  fail "a day later: $dir, after trying $(cat "$work/calls")"
echo "ok: a fetched source is reused; a version that failed is tried again a day later"

# A download that breaks half-way is never marked fetched.
if bash "$script" --fetch wxwidgets3.2 >"$work/out" 2>"$work/err"; then
  [[ $(cat "$work/out") == "$work/cache/src/wxwidgets3.2_3.2.2+dfsg-2" ]] || fail "wxwidgets fetched into $(cat "$work/out")"
else
  cat "$work/err"; fail "wxwidgets3.2 was not fetched"
fi
[[ ! -e $work/cache/src/wxwidgets3.2_3.2.4+dfsg-1 ]] || fail "the broken download of 3.2.4 stayed"
grep -q 'wxwidgets3.2 3.2.4+dfsg-1: apt-get source failed: E: Failed to fetch .*Connection reset by peer; trying 3.2.2+dfsg-2' "$work/err" ||
  { cat "$work/err"; fail "the broken download is not reported"; }
echo "ok: a broken download is not taken for a fetched source"

# No version downloads: one error naming the library and every version tried,
# and a status other than 0.
if bash "$script" --fetch curl >"$work/out" 2>"$work/err"; then fail "curl was reported fetched"; fi
errors=$(grep -c 'error' "$work/err" || true)
[[ $errors == 1 ]] || { cat "$work/err"; fail "$errors error lines"; }
grep -q "^windows-deps: error: curl: no version of its source could be downloaded; tried 7.88.1-10+deb12u15 (its source files cannot be downloaded (404)); 7.88.1-10+deb12u12 (the archive cannot be reached (Could not resolve" "$work/err" ||
  { cat "$work/err"; fail "the error does not name curl and both versions"; }
[[ -z $(ls "$work/cache/src" | grep '^curl_' | grep -v '\.unavailable$') ]] || fail "curl left a source folder"
echo "ok: no downloadable version stops with one error naming every version tried"

# A package the index does not offer at all.
if bash "$script" --fetch boost1.81 2>"$work/err"; then fail "boost1.81 was reported fetched"; fi
grep -q '^windows-deps: error: boost1.81: no deb-src entry offers it' "$work/err" || { cat "$work/err"; fail "no clear error for a package not offered"; }
echo "ok: a package no index offers gets a clear error"
echo "windows_deps_fetch: all checks passed"
