#!/usr/bin/env bash
# Builds the static MinGW-w64 libraries the Windows cross-build links against
# (OpenSSL, libcurl, Boost.Filesystem, wxWidgets MSW) from Debian's own source
# packages, once per machine, into a cache outside the repository.
#
# Each library gets its own prefix, named by a key over the source package
# version it was built from, the cross compiler's version, the parts of this
# script that shape a build and the library's own build function (and the
# keys of what it links against). So a
# fix to one stage rebuilds that stage and the ones after it, not all four.
# A prefix is built where it stays: wx-config and the CMake files inside hold
# absolute paths. Its ".complete" marker is written last; a prefix without one
# is an interrupted build and is started afresh.
#
# The version of a source package is the newest one the configured deb-src
# entries offer whose files the archive really serves: an index can name a
# version (a fresh security upload, a withdrawn one) that cannot be downloaded,
# so each is tried newest first and a skip is reported with its reason. A
# version that failed is remembered for a day (so --check does not insist on
# it); a full run tries it again after that.
#
# Usage: windows-deps.sh              build what is missing, then print the prefixes
#        windows-deps.sh --check      print the prefixes if all are complete, else exit 1
#        windows-deps.sh --fetch PKG  fetch the source of one package, print its folder
# The prefixes are printed on stdout as NAME=PATH lines. Progress (a line as
# each library starts and ends) goes to stderr; the compilers' output goes to
# one log per library in the cache's work folder, whose end is shown when that
# library fails.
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

# Every version of a source package the configured deb-src entries offer,
# newest first.
source_versions() {
  apt-cache showsrc "$1" 2>/dev/null | awk '$1 == "Version:" { print $2 }' | sort -u | sort_versions
}

sort_versions() {
  local versions=() v i j
  while read -r v; do versions+=("$v"); done
  # Insertion sort with dpkg's ordering: a handful of versions at most.
  for ((i = 1; i < ${#versions[@]}; i++)); do
    v=${versions[i]}
    for ((j = i - 1; j >= 0; j--)); do
      dpkg --compare-versions "${versions[j]}" lt "$v" || break
      versions[j + 1]=${versions[j]}
    done
    versions[j + 1]=$v
  done
  ((${#versions[@]} == 0)) || printf '%s\n' "${versions[@]}"
}

# The versions a package may be built from: for boost1.81 only the one the
# installed headers come from (Boost.Filesystem must match them).
candidate_versions() {
  local v
  while read -r v; do
    if [[ $1 == boost1.81 && $v != "$(package_version libboost1.81-dev)" ]]; then continue; fi
    echo "$v"
  done < <(source_versions "$1")
}

source_dir() { echo "$CACHE_ROOT/src/${1}_$2"; }

# A version whose download failed less than a day ago: skipped by every run
# until then, so that a warm cache stays warm; tried again after.
recently_unavailable() {
  local marker
  marker="$(source_dir "$1" "$2").unavailable"
  [[ -f $marker && -z $(find "$marker" -mmin +1440 2>/dev/null) ]]
}

# The version of a package this run uses: in a full run the one fetch_source
# fetched; for --check the newest that is fetched already or not known to be
# unavailable (so a new upload makes --check fail and the full run try it).
declare -A CHOSEN=()
source_version() {
  local package=$1 v
  [[ -n ${CHOSEN[$package]:-} ]] && { echo "${CHOSEN[$package]}"; return 0; }
  while read -r v; do
    if [[ -f $(source_dir "$package" "$v")/.fetched ]] || ! recently_unavailable "$package" "$v"; then
      echo "$v"
      return 0
    fi
  done < <(candidate_versions "$package")
  return 1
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

# The lines of this script outside the stage functions that shape what a
# stage builds. How sources are found and fetched, and how progress is shown,
# change nothing built: a fix there rebuilds nothing.
common_text() {
  declare -f source_package stage_inputs stage_packages ccache_env common_text
  echo "$HOST $CC_WIN $CXX_WIN"
}

declare -A KEYS=()
stage_key() {
  local stage=$1 dep pkg
  [[ -n ${KEYS[$stage]:-} ]] && { echo "${KEYS[$stage]}"; return; }
  local version
  version=$(source_version "$(source_package "$stage")") || return 1
  local key
  key=$({
    echo "stage $stage $(source_package "$stage") $version"
    compiler_identity
    common_text
    declare -f "build_$stage"
    for dep in $(stage_inputs "$stage"); do echo "input $dep ${KEYS[$dep]:?$dep before $stage}"; done
    for pkg in $(stage_packages "$stage"); do echo "package $pkg $(package_version "$pkg")"; done
  } | sha256sum | cut -c1-16)
  KEYS[$stage]="$stage-${version//[^A-Za-z0-9.+-]/_}-$key"
  echo "${KEYS[$stage]}"
}

stage_prefix() {
  local key
  key=$(stage_key "$1") || return 1
  echo "$CACHE_ROOT/$key"
}

# Downloads (and, without --download-only, unpacks) one version of a source
# package into $2. On failure prints the reason in a few words.
download_source() {
  local package=$1 version=$2 dir=$3 mode=${4:-} err rc=0
  err=$(mktemp)
  # apt-get warns that it downloads unsandboxed as root; that is expected here.
  (cd "$dir" && apt-get source -qq $mode "$package=$version") >/dev/null 2>"$err" || rc=$?
  if ((rc == 0)); then rm -f "$err"; return 0; fi
  local reason
  if grep -qE '\b404\b' "$err"; then
    reason="its source files cannot be downloaded (404)"
  elif grep -qiE 'no space left' "$err"; then
    reason="no space left on the disk"
  elif grep -qiE 'could not resolve|temporary failure|connection (refused|timed out)|unable to connect|network is unreachable' "$err"; then
    reason="the archive cannot be reached ($(grep -m1 -oiE "could not resolve[^']*|temporary failure[^']*|connection (refused|timed out)|unable to connect[^']*|network is unreachable" "$err"))"
  else
    reason="apt-get source failed: $(grep -v unsandboxed "$err" | grep -m1 -E '^E: ' || grep -v unsandboxed "$err" | tail -n 1)"
  fi
  rm -f "$err"
  echo "$reason"
  return 1
}

# Fetches Debian's source of a package (with Debian's patches) into
# $CACHE_ROOT/src, once per version: the newest offered version whose files
# download completely. Sets CHOSEN[package]; not to be run in a subshell.
# --download-only leaves the files packed (the caller unpacks what it needs).
fetch_source() {
  local package=$1 mode=${2:-} versions=() tried=() v dir reason
  mapfile -t versions < <(candidate_versions "$package")
  ((${#versions[@]} > 0)) || die "$package: no deb-src entry offers it (apt-cache showsrc $package is empty)"
  local i
  for ((i = 0; i < ${#versions[@]}; i++)); do
    v=${versions[i]}
    dir=$(source_dir "$package" "$v")
    if [[ -f $dir/.fetched ]]; then
      CHOSEN[$package]=$v
      return 0
    fi
    if recently_unavailable "$package" "$v"; then
      reason="its source could not be downloaded within the last day"
    else
      # A folder without its marker is an interrupted download: start afresh.
      rm -rf "$dir" && mkdir -p "$dir" || die "$package $v: cannot make $dir"
      log "fetching the source of $package $v"
      if reason=$(download_source "$package" "$v" "$dir" "$mode"); then
        rm -f "$dir.unavailable"
        touch "$dir/.fetched"
        CHOSEN[$package]=$v
        return 0
      fi
      rm -rf "$dir"
      touch "$dir.unavailable" 2>/dev/null || true
    fi
    tried+=("$v ($reason)")
    if ((i + 1 < ${#versions[@]})); then
      log "$package $v: $reason; trying ${versions[i + 1]}"
    fi
  done
  die "$package: no version of its source could be downloaded; tried $(printf '%s; ' "${tried[@]}" | sed 's/; $//')"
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
  src=$(echo "$(source_dir openssl "$(source_version openssl)")"/openssl-*/)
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
  src=$(echo "$(source_dir curl "$(source_version curl)")"/curl-*/)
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
    -DCURL_DISABLE_NTLM=OFF -DCURL_WINDOWS_SSPI=ON -DUSE_WINDOWS_SSPI=ON >&2
  # curl 7.88's CMake forces CURL_WINDOWS_SSPI off unless Schannel is the TLS
  # library, silently; USE_WINDOWS_SSPI is what its configuration header
  # reads. Without SSPI a proxy cannot sign the user in with the Windows
  # account (Negotiate, NTLM with the logged-on user's credentials).
  grep -q '^#define USE_WINDOWS_SSPI 1' "$work/lib/curl_config.h" || { echo "libcurl is configured without SSPI" >&2; return 1; }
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
  dir=$(source_dir boost1.81 "$version")
  # None of Debian's patches touch Boost.Filesystem, so the upstream tarball's
  # sources are Debian's; unpacking all of Boost would cost minutes.
  if tar -xJOf "$dir"/*.debian.tar.xz | grep -q '^+++ .*libs/filesystem'; then
    die "Debian now patches Boost.Filesystem; unpack the source with its patches"
  fi
  tar -xJf "$dir"/boost1.81_*.orig.tar.xz -C "$work" --wildcards 'boost/libs/filesystem/src/*'
  dir=$work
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
  src=$(echo "$(source_dir wxwidgets3.2 "$(source_version wxwidgets3.2)")"/wxwidgets3.2-*/)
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

minutes_seconds() {
  local s=$1
  if ((s >= 60)); then echo "$((s / 60)) min $((s % 60)) s"; else echo "$s s"; fi
}

run_stage() {
  local stage=$1 position=$2 prefix work started package version
  package=$(source_package "$stage")
  fetch_source "$package" "$([[ $stage == boost ]] && echo --download-only)"
  version=${CHOSEN[$package]}
  # In this shell, so that the stages after it see its key.
  stage_key "$stage" >/dev/null
  prefix=$(stage_prefix "$stage")
  if [[ -f $prefix/.complete ]]; then
    log "$position $stage $version: in the cache"
    return 0
  fi
  work="$CACHE_ROOT/work/$stage"
  local build_log="$CACHE_ROOT/work/$stage.log"
  log "$position $stage $version: building (log: $build_log)"
  started=$(date +%s)
  rm -rf "$prefix" "$work"
  mkdir -p "$prefix" "$work"
  # Not "( ... ) || die": errexit is off inside a command list's left side.
  local rc=0
  set +e
  (set -euo pipefail; "build_$stage" "$prefix" "$work") >"$build_log" 2>&1
  rc=$?
  set -e
  if ((rc != 0)); then
    tail -n 40 "$build_log" >&2
    if [[ $(df -P "$CACHE_ROOT" | awk 'NR == 2 { print $4 }') -lt 1024 ]]; then
      die "$stage $version did not build: no space left in $CACHE_ROOT (its prefix stays incomplete; log: $build_log)"
    fi
    die "$stage $version did not build (its prefix $prefix stays incomplete; log: $build_log)"
  fi
  rm -rf "$work"
  date -u +%FT%TZ >"$prefix/.complete"
  log "$position $stage $version: built in $(minutes_seconds $(($(date +%s) - started)))"
}

main() {
  local mode=build
  case ${1:-} in
    --check) mode=check ;;
    --fetch)
      [[ -n ${2:-} ]] || die "--fetch needs a source package name"
      mode=fetch
      ;;
    "") ;;
    *) die "unknown argument $1 (use --check, --fetch PACKAGE or nothing)" ;;
  esac
  local stage
  case $mode in
    check)
      # A query: an incomplete cache is no error, and says nothing.
      for stage in "${STAGES[@]}"; do
        stage_key "$stage" >/dev/null 2>&1 || exit 1
        [[ -f $(stage_prefix "$stage")/.complete ]] || exit 1
      done
      ;;
    fetch)
      mkdir -p "$CACHE_ROOT/src"
      fetch_source "$2"
      source_dir "$2" "${CHOSEN[$2]}"
      return 0
      ;;
    build)
      command -v "$CXX_WIN" >/dev/null || die "$CXX_WIN is missing: run scripts/install-deps.sh"
      mkdir -p "$CACHE_ROOT/work"
      exec 9>"$CACHE_ROOT/.lock"
      if ! flock -n 9; then
        log "another build of the dependencies runs; waiting for it"
        flock 9
      fi
      ensure_deb_src
      ccache_env
      local i=0
      for stage in "${STAGES[@]}"; do
        i=$((i + 1))
        run_stage "$stage" "[$i/${#STAGES[@]}]"
      done
      ;;
  esac
  for stage in "${STAGES[@]}"; do
    echo "$stage=$(stage_prefix "$stage")"
  done
}

main "$@"; exit $?
