#!/usr/bin/env bash
# Builds the static MinGW-w64 libraries the Windows cross-build links against
# (OpenSSL, libcurl, Boost.Filesystem, wxWidgets MSW) from Debian's own source
# packages, once per machine, into a cache outside the repository.
#
# Each library gets its own prefix, named by a key over the source package
# version, the cross compiler's version, this script's common part and the
# library's own build function (and the keys of what it links against). So a
# fix to one stage rebuilds that stage and the ones after it, not all four.
# A prefix is built where it stays: wx-config and the CMake files inside hold
# absolute paths. Its ".complete" marker is written last; a prefix without one
# is an interrupted build and is started afresh.
#
# Usage: windows-deps.sh           build what is missing, then print the prefixes
#        windows-deps.sh --check   print the prefixes if all are complete, else exit 1
# The prefixes are printed on stdout as NAME=PATH lines; the build log goes to stderr.
set -euo pipefail

CACHE_ROOT=${TESSALINE_WINDOWS_DEPS_CACHE:-/var/cache/tessaline/windows-deps}
HOST=x86_64-w64-mingw32
CC_WIN=$HOST-gcc-posix
CXX_WIN=$HOST-g++-posix
JOBS=${TESSALINE_DEPS_JOBS:-2}
STAGES=(openssl curl boost wx)

log() { echo "windows-deps: $*" >&2; }
die() { log "error: $*"; exit 1; }

source_package() {
  case $1 in
    openssl) echo openssl ;;
    curl) echo curl ;;
    boost) echo boost1.81 ;;
    wx) echo wxwidgets3.2 ;;
  esac
}

# What a stage links against: its key covers theirs.
stage_inputs() {
  case $1 in
    curl) echo openssl ;;
    *) ;;
  esac
}

# Debian packages (besides the compiler) whose files end up in a stage.
stage_packages() {
  case $1 in
    boost) echo libboost1.81-dev ;;
    wx) echo libz-mingw-w64-dev ;;
    *) ;;
  esac
}

# The newest version of a source package the configured deb-src entries offer.
source_version() {
  local best="" v
  while read -r v; do
    if [[ -z $best ]] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(apt-cache showsrc "$1" 2>/dev/null | awk '$1 == "Version:" { print $2 }')
  [[ -n $best ]] || return 1
  echo "$best"
}

package_version() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo missing
}

compiler_identity() {
  "$CXX_WIN" -v 2>&1 | tail -n 1
  for p in g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix-runtime mingw-w64-x86-64-dev binutils-mingw-w64-x86-64; do
    echo "$p $(package_version "$p")"
  done
}

# The lines of this script outside the stage functions, so that a change to
# one stage does not invalidate the others.
common_text() {
  declare -f log die source_package stage_inputs stage_packages source_version \
    package_version compiler_identity common_text stage_key fetch_source run_stage ccache_env
  echo "$HOST $CC_WIN $CXX_WIN"
}

declare -A KEYS=()
stage_key() {
  local stage=$1 dep pkg
  [[ -n ${KEYS[$stage]:-} ]] && { echo "${KEYS[$stage]}"; return; }
  local version
  version=$(source_version "$(source_package "$stage")") ||
    die "no deb-src entry offers $(source_package "$stage")"
  local key
  key=$({
    echo "stage $stage $(source_package "$stage") $version"
    compiler_identity
    common_text
    declare -f "build_$stage"
    for dep in $(stage_inputs "$stage"); do echo "input $dep $(stage_key "$dep")"; done
    for pkg in $(stage_packages "$stage"); do echo "package $pkg $(package_version "$pkg")"; done
  } | sha256sum | cut -c1-16)
  KEYS[$stage]="$stage-${version//[^A-Za-z0-9.+-]/_}-$key"
  echo "${KEYS[$stage]}"
}

stage_prefix() { echo "$CACHE_ROOT/$(stage_key "$1")"; }

# Unpacks Debian's source of a package (with Debian's patches) into
# $CACHE_ROOT/src, once per version. Prints the unpacked directory.
fetch_source() {
  local package=$1 version dir
  version=$(source_version "$package")
  dir="$CACHE_ROOT/src/${package}_${version}"
  if [[ ! -f $dir/.fetched ]]; then
    rm -rf "$dir" && mkdir -p "$dir"
    log "fetching the source of $package $version"
    # apt-get warns that it downloads unsandboxed as root; that is expected here.
    (cd "$dir" && apt-get source -qq "$package=$version" >&2 2> >(grep -v 'unsandboxed' >&2))
    touch "$dir/.fetched"
  fi
  echo "$dir"
}

ccache_env() {
  # One work directory per stage whatever the key, so that a rebuilt stage hits
  # the compiler cache for every file its change did not touch.
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=$CACHE_ROOT CCACHE_NOHASHDIR=1 LAUNCHER=ccache
  else
    LAUNCHER=
  fi
}

build_openssl() {
  local prefix=$1 work=$2 src
  src=$(fetch_source openssl)
  src=$(echo "$src"/openssl-*/)
  cd "$work"
  CC="${LAUNCHER:+$LAUNCHER }$CC_WIN" AR=$HOST-ar RANLIB=$HOST-ranlib RC=$HOST-windres \
    perl "$src/Configure" mingw64 no-shared no-tests no-module no-legacy no-engine no-dso \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" -O2 >&2
  make -j"$JOBS" build_libs >&2
  mkdir -p "$prefix/include" "$prefix/lib"
  cp -r "$src/include/openssl" "$prefix/include/"
  cp include/openssl/*.h "$prefix/include/openssl/"
  rm -f "$prefix"/include/openssl/*.in
  cp libssl.a libcrypto.a "$prefix/lib/"
}

build_curl() {
  local prefix=$1 work=$2 src openssl
  src=$(fetch_source curl)
  src=$(echo "$src"/curl-*/)
  openssl=$(stage_prefix openssl)
  cmake -S "$src" -B "$work" -G "Unix Makefiles" \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$CC_WIN" -DCMAKE_RC_COMPILER=$HOST-windres \
    ${LAUNCHER:+-DCMAKE_C_COMPILER_LAUNCHER=$LAUNCHER} \
    -DCMAKE_FIND_ROOT_PATH="$openssl;/usr/$HOST" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_USE_SCHANNEL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF \
    -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_USE_LIBPSL=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_DISABLE_NTLM=ON -DCURL_WINDOWS_SSPI=OFF >&2
  cmake --build "$work" -j"$JOBS" >&2
  cmake --install "$work" >&2
}

build_boost() {
  local prefix=$1 work=$2 dir version headers
  # Only Boost.Filesystem is compiled; its headers and the rest of Boost come
  # from libboost1.81-dev, which must be the same version as the source.
  version=$(source_version boost1.81)
  [[ $(package_version libboost1.81-dev) == "$version" ]] ||
    die "libboost1.81-dev $(package_version libboost1.81-dev) differs from the boost1.81 source $version"
  headers=/usr/include/boost
  dir="$CACHE_ROOT/src/boost1.81_$version"
  if [[ ! -f $dir/.fetched ]]; then
    rm -rf "$dir" && mkdir -p "$dir"
    log "fetching the source of boost1.81 $version (only Boost.Filesystem is unpacked)"
    (cd "$dir" && apt-get source -qq --download-only "boost1.81=$version" >&2 2> >(grep -v 'unsandboxed' >&2))
    # None of Debian's patches touch Boost.Filesystem, so the upstream tarball's
    # sources are Debian's; unpacking all of Boost would cost minutes.
    tar -xJf "$dir"/boost1.81_*.orig.tar.xz -C "$dir" --wildcards 'boost/libs/filesystem/src/*'
    if grep -l 'libs/filesystem' "$dir"/*.debian.tar.xz >/dev/null 2>&1 &&
      tar -xJOf "$dir"/*.debian.tar.xz | grep -q '^+++ .*libs/filesystem'; then
      die "Debian now patches Boost.Filesystem; unpack the source with its patches"
    fi
    touch "$dir/.fetched"
  fi
  mkdir -p "$prefix/include" "$prefix/lib"
  cp -a "$headers" "$prefix/include/"
  local src objects=() failed=0
  for src in "$dir"/boost/libs/filesystem/src/*.cpp; do
    local obj="$work/$(basename "${src%.cpp}").o"
    ${LAUNCHER:+$LAUNCHER} "$CXX_WIN" -std=c++20 -O2 -DNDEBUG -c "$src" -o "$obj" \
      -I"$prefix/include" -I"$dir/boost/libs/filesystem/src" \
      -DBOOST_FILESYSTEM_SOURCE -DBOOST_FILESYSTEM_STATIC_LINK=1 -DBOOST_ALL_NO_LIB \
      -DBOOST_FILESYSTEM_HAS_BCRYPT -DBOOST_FILESYSTEM_HAS_INIT_PRIORITY \
      -DBOOST_USE_WINDOWS_H -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
      -D_SCL_SECURE_NO_WARNINGS -D_CRT_SECURE_NO_WARNINGS &
    objects+=("$obj")
    # Two compilers at a time.
    if (($(jobs -r | wc -l) >= JOBS)); then wait -n || failed=1; fi
  done
  while (($(jobs -r | wc -l) > 0)); do wait -n || failed=1; done
  wait || failed=1
  ((failed == 0)) || die "Boost.Filesystem did not compile"
  rm -f "$prefix/lib/libboost_filesystem.a"
  $HOST-ar rcs "$prefix/lib/libboost_filesystem.a" "${objects[@]}"
}

build_wx() {
  local prefix=$1 work=$2 src
  src=$(fetch_source wxwidgets3.2)
  src=$(echo "$src"/wxwidgets3.2-*/)
  cd "$work"
  # Only the base and core libraries: every optional library and image format
  # is off (the +dfsg tarball carries no bundled image libraries), zlib comes
  # from libz-mingw-w64-dev for wxZipInputStream.
  "$src/configure" --host=$HOST --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
    --prefix="$prefix" --with-msw --disable-shared --enable-unicode \
    CC="${LAUNCHER:+$LAUNCHER }$CC_WIN" CXX="${LAUNCHER:+$LAUNCHER }$CXX_WIN" \
    WINDRES=$HOST-windres AR=$HOST-ar RANLIB=$HOST-ranlib STRIP=$HOST-strip \
    CFLAGS=-O2 CXXFLAGS=-O2 \
    --with-zlib=sys --without-libpng --without-libjpeg --without-libtiff --without-expat \
    --without-liblzma --without-regex --without-opengl --without-nanosvg --without-libcurl \
    --without-winhttp \
    --disable-html --disable-htmlhelp --disable-xrc --disable-aui \
    --disable-propgrid --disable-ribbon --disable-stc --disable-richtext --disable-mediactrl \
    --disable-webview --disable-webrequest --disable-sockets --disable-protocols \
    --disable-url --disable-fs_inet --disable-debugreport --disable-dialupman \
    --disable-sound --disable-joystick --disable-svg --disable-secretstore \
    --disable-mshtmlhelp --disable-tests >&2
  make -j"$JOBS" >&2
  make install >&2
}

# apt-get source needs deb-src entries; add them for the Debian archive the
# machine already installs from (the same mirrors, suites and keys).
ensure_deb_src() {
  [[ -n $(apt-cache showsrc openssl 2>/dev/null) ]] && return 0
  local list=/etc/apt/sources.list.d/tessaline-debian-src.sources
  log "adding deb-src entries for the Debian archive in $list"
  local f
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f && $f != "$list" ]] || continue
      # deb822 stanzas of Debian's archive, turned into their deb-src twins.
      awk -v RS= -v ORS='\n\n' '/(^|\n)Types:([^\n]* )?deb( |\n|$)/ && /URIs:[^\n]*debian\.org/' "$f" |
        sed -E 's/^Types:.*/Types: deb-src/'
    done
    if [[ -f /etc/apt/sources.list ]]; then
      awk '$1 == "deb" && /debian\.org/ { $1 = ""; sub(/^ /, ""); print }' /etc/apt/sources.list |
        while read -r line; do
          # One-line entries become stanzas too; "[signed-by=...]" options are kept.
          local options="" uri suite comps
          if [[ $line == \[* ]]; then options=${line%%]*}; options=${options#[}; line=${line#*] }; fi
          read -r uri suite comps <<<"$line"
          printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$uri" "$suite" "$comps"
          [[ $options == *signed-by=* ]] && printf 'Signed-By: %s\n' "$(sed -E 's/.*signed-by=([^ ]+).*/\1/' <<<"$options")"
          echo
        done
    fi
  } >"$list.new"
  [[ -s $list.new ]] || { rm -f "$list.new"; die "no Debian archive found in the apt sources to add deb-src entries for"; }
  mv "$list.new" "$list"
  apt-get update -qq >&2
  [[ -n $(apt-cache showsrc openssl 2>/dev/null) ]] || die "the deb-src entries in $list offer no sources"
}

run_stage() {
  local stage=$1 prefix work started
  prefix=$(stage_prefix "$stage")
  [[ -f $prefix/.complete ]] && return 0
  work="$CACHE_ROOT/work/$stage"
  log "building $stage into $prefix"
  started=$(date +%s)
  rm -rf "$prefix" "$work"
  mkdir -p "$prefix" "$work"
  # Not "( ... ) || die": errexit is off inside a command list's left side.
  local rc=0
  set +e
  (set -euo pipefail; "build_$stage" "$prefix" "$work")
  rc=$?
  set -e
  ((rc == 0)) || die "$stage did not build (its prefix $prefix stays incomplete)"
  rm -rf "$work"
  date -u +%FT%TZ >"$prefix/.complete"
  log "$stage done in $(($(date +%s) - started)) s"
}

main() {
  local check=0
  case ${1:-} in
    --check) check=1 ;;
    "") ;;
    *) die "unknown argument $1 (use --check or nothing)" ;;
  esac
  command -v "$CXX_WIN" >/dev/null || die "$CXX_WIN is missing: run scripts/install-deps.sh"
  local stage
  if ((check)); then
    for stage in "${STAGES[@]}"; do
      [[ -f $(stage_prefix "$stage")/.complete ]] || exit 1
    done
  else
    mkdir -p "$CACHE_ROOT"
    exec 9>"$CACHE_ROOT/.lock"
    if ! flock -n 9; then
      log "another build of the dependencies runs; waiting for it"
      flock 9
    fi
    ensure_deb_src
    ccache_env
    for stage in "${STAGES[@]}"; do run_stage "$stage"; done
  fi
  for stage in "${STAGES[@]}"; do
    echo "$stage=$(stage_prefix "$stage")"
  done
}

main "$@"; exit $?
