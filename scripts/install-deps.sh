#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libwxgtk3.2-dev libboost1.81-dev libboost-filesystem1.81-dev
  libcurl4-openssl-dev libssl-dev openssl
  googletest libgtest-dev
  xvfb xauth xdotool x11-utils imagemagick
  python3 zip unzip curl e2fsprogs mount
  clang-14 libclang-rt-14-dev llvm-14
  g++-mingw-w64-x86-64 gcc-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  # The Windows build (scripts/build-windows.sh, scripts/windows-deps.sh) and its tests under Wine
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev mingw-w64-tools dpkg-dev ccache wine wine64
  # The forward proxy the Wine tests put in Windows' proxy settings
  tinyproxy
  # ssh-keygen and git: the OpenSSH keys and repositories the publisher's tool must keep out of a package
  openssh-client git
)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
echo "Installing: ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
