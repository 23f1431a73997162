#!/usr/bin/env bash
# The configure step's check of the key compiled into the updater: the
# fingerprint it prints is the one openssl (and tessaline-publish) gives, the
# placeholder key draws a warning, and keys the updater could never use stop
# the configuration with a line that says why.
set -euo pipefail
src=${TESSALINE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/driver.cmake" <<CMAKE
include("$src/cmake/VerificationKey.cmake")
tessaline_check_verification_key("\${KEY}" "$work/scratch")
CMAKE

failures=0
# expect KEY_FILE EXIT_STATUS TEXT...: the check ends with that status and
# its output holds every TEXT.
expect() {
  local key=$1 status=$2
  shift 2
  local output actual=0
  output=$(cmake -DKEY="$key" -P "$work/driver.cmake" 2>&1) || actual=$?
  if [[ $actual -ne $status ]]; then
    echo "FAIL: $key: exit status $actual, expected $status"$'\n'"$output"
    failures=$((failures + 1))
    return
  fi
  for text in "$@"; do
    if [[ $output != *"$text"* ]]; then
      echo "FAIL: $key: no '$text' in:"$'\n'"$output"
      failures=$((failures + 1))
    fi
  done
}

fingerprint() { openssl pkey -pubin -in "$1" -outform DER | sha256sum | cut -d' ' -f1; }

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/rsa.pem" 2>/dev/null
openssl pkey -in "$work/rsa.pem" -pubout -out "$work/rsa.pub"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/small.pem" 2>/dev/null
openssl pkey -in "$work/small.pem" -pubout -out "$work/small.pub"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.pem" 2>/dev/null
openssl pkey -in "$work/ec.pem" -pubout -out "$work/ec.pub"
openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out "$work/pss.pem" 2>/dev/null
openssl pkey -in "$work/pss.pem" -pubout -out "$work/pss.pub"
echo "not a key" > "$work/garbage.pem"

expect "$work/rsa.pub" 0 "2048-bit RSA, SHA-256 fingerprint $(fingerprint "$work/rsa.pub")"
expect "$src/keys/publisher_public.pem" 0 "$(fingerprint "$src/keys/publisher_public.pem")" "PLACEHOLDER KEY"
expect "$work/small.pub" 1 "1024-bit RSA key" "2048 bits"
expect "$work/ec.pub" 1 "not an RSA public key"
expect "$work/pss.pub" 1 "not an RSA public key"
expect "$work/rsa.pem" 1 "holds no PEM public"
expect "$work/garbage.pem" 1 "holds no PEM public"
if cmake -DKEY="$work/rsa.pub" -P "$work/driver.cmake" 2>&1 | grep -q PLACEHOLDER; then
  echo "FAIL: a key of the publisher's own is called the placeholder"
  failures=$((failures + 1))
fi

if [[ $failures -ne 0 ]]; then exit 1; fi
echo "PASS: the verification key checks"
