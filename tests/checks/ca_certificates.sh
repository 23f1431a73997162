#!/usr/bin/env bash
# The configure step's check of the CA certificates compiled into the
# updater: each one's subject and fingerprint printed as openssl gives them,
# only the certificates compiled in (no comment text, nothing that could end
# the literal), and a file the updater could not trust anything with, or
# that would carry a key into it, stops the configuration with one line
# naming the file and the cause. The last rows run the real configure.
set -euo pipefail
src=${TESSALINE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/driver.cmake" <<CMAKE
include("$src/cmake/CaCertificates.cmake")
tessaline_embed_ca_certificates("\${CA}" "$work/scratch" literal)
file(WRITE "$work/literal.txt" "\${literal}")
CMAKE

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect CA_FILE EXIT_STATUS TEXT...: the check ends with that status and its
# output holds every TEXT; a refusal's TEXTs are all in its one line, and a
# TEXT starting with = is that whole line.
expect() {
  local ca=$1 status=$2
  shift 2
  local output actual=0
  rm -f "$work/literal.txt"
  output=$(cmake -DCA="$ca" -P "$work/driver.cmake" 2>&1) || actual=$?
  if [[ $actual -ne $status ]]; then
    fail "$ca: exit status $actual, expected $status"$'\n'"$output"
    return
  fi
  local searched=$output
  if [[ $status -ne 0 ]]; then
    [[ ! -e $work/literal.txt ]] || fail "$ca: refused, yet certificates were compiled in"
    searched=$(grep -E '^ +TESSALINE_CA_FILE' <<<"$output" | sed 's/^ *//') || true
    [[ -n $searched && $searched != *$'\n'* ]] || { fail "$ca: the refusal is not one line:"$'\n'"$output"; return; }
  fi
  for text in "$@"; do
    if [[ $text == =* ]]; then
      [[ $searched == "${text#=}" ]] || fail "$ca: the refusal reads '$searched', expected '${text#=}'"
    else
      [[ $searched == *"$text"* ]] || fail "$ca: no '$text' in:"$'\n'"$output"
    fi
  done
}

fingerprint() { openssl x509 -in "$1" -noout -fingerprint -sha256 | cut -d= -f2; }
new_ca() {  # new_ca NAME COMMON_NAME: NAME.pem and NAME-key.pem in the work folder
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=$2" \
    -keyout "$work/$1-key.pem" -out "$work/$1.pem" 2>/dev/null
}

new_ca one "Tessaline Check CA"
new_ca two "Tessaline Second CA"
# A bundle as distributions write them: comments, blank lines and a
# certificate in OpenSSL's trusted form, with Windows line ends.
{
  echo "# Tessaline bundle: TSL_SETTING) and )\" must not reach the source"
  cat "$work/one.pem"
  printf '\nSecond CA\n=========\n'
  openssl x509 -in "$work/two.pem" -trustout -addtrust serverAuth
} | sed 's/$/\r/' > "$work/bundle.pem"
grep -q 'BEGIN TRUSTED CERTIFICATE' "$work/bundle.pem" || fail "the bundle holds no trusted-form certificate"
cat "$work/one.pem" "$work/one-key.pem" > "$work/with-key.pem"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/rsa-key.pem" 2>/dev/null
openssl pkey -in "$work/rsa-key.pem" -traditional -out "$work/rsa-traditional.pem"
openssl pkey -in "$work/rsa-key.pem" -pubout -out "$work/public.pem"
ssh-keygen -q -t ed25519 -N '' -f "$work/openssh" >/dev/null 2>&1 || true
openssl x509 -in "$work/one.pem" -outform DER -out "$work/one.der"
: > "$work/empty.pem"
echo "not a certificate" > "$work/garbage.pem"
# Base64 that decodes, but not to a certificate.
{ echo "-----BEGIN CERTIFICATE-----"; head -c 300 /dev/urandom | base64; echo "-----END CERTIFICATE-----"; } \
  > "$work/not-x509.pem"
head -n 5 "$work/one.pem" > "$work/unclosed.pem"

expect "$work/one.pem" 0 \
  "CA certificate 1 of 1: CN=Tessaline Check CA, SHA-256 fingerprint $(fingerprint "$work/one.pem"), valid until" \
  "1 compiled in from $work/one.pem"
expect "$work/bundle.pem" 0 \
  "CA certificate 1 of 2: CN=Tessaline Check CA, SHA-256 fingerprint $(fingerprint "$work/one.pem")" \
  "CA certificate 2 of 2: CN=Tessaline Second CA, SHA-256 fingerprint $(fingerprint "$work/two.pem")" \
  "2 compiled in"
# The bundle's literal: its two certificates as openssl wrote them, nothing
# of the comments.
literal=$(cat "$work/literal.txt")
[[ $(grep -c 'R"TSL_SETTING(-----BEGIN CERTIFICATE-----' <<<"$literal") -eq 2 ]] || fail "not two certificates in: $literal"
[[ $literal != *"Second CA"* && $literal != *"Tessaline bundle"* && $literal != *$'\r'* ]] ||
  fail "the bundle's comments reached the literal: $literal"
[[ $literal == *"$(sed -n 2p "$work/one.pem")"* ]] || fail "the first certificate is not in the literal"

expect "" 0 "none compiled in" "system's certificate store"
expect "$work/missing.pem" 1 "=TESSALINE_CA_FILE not found: $work/missing.pem"
expect "$work" 1 "=TESSALINE_CA_FILE $work is a folder, not a file of PEM certificates"
expect "$work/empty.pem" 1 "=TESSALINE_CA_FILE $work/empty.pem is empty: it holds no certificate"
expect "$work/garbage.pem" 1 "=TESSALINE_CA_FILE $work/garbage.pem holds no PEM certificate (-----BEGIN CERTIFICATE-----)"
expect "$work/one.der" 1 "TESSALINE_CA_FILE $work/one.der is a DER certificate"
expect "$work/one-key.pem" 1 "TESSALINE_CA_FILE $work/one-key.pem holds a private key (-----BEGIN PRIVATE KEY-----)"
expect "$work/rsa-traditional.pem" 1 "holds a private key (-----BEGIN RSA PRIVATE KEY-----)"
expect "$work/with-key.pem" 1 "TESSALINE_CA_FILE $work/with-key.pem holds a private key"
if [[ -f $work/openssh ]]; then
  expect "$work/openssh" 1 "holds a private key (-----BEGIN OPENSSH PRIVATE KEY-----)"
fi
expect "$work/public.pem" 1 "holds a block that is no certificate (-----BEGIN PUBLIC KEY-----)"
expect "$work/not-x509.pem" 1 "TESSALINE_CA_FILE $work/not-x509.pem: certificate 1 of 1 (line 1) cannot be read"
# The second certificate of a bundle spoilt: its number and line named.
{ cat "$work/one.pem"; echo "# the damaged one"; cat "$work/not-x509.pem"; } > "$work/bad-second.pem"
expect "$work/bad-second.pem" 1 "certificate 2 of 2 (line $(($(wc -l < "$work/one.pem") + 2))) cannot be read"
expect "$work/unclosed.pem" 1 "a certificate block is not closed"

# The real configure: the refusal stops it, one line naming the file and
# the cause, before anything is generated.
output=$(cmake -S "$src" -B "$work/build" -DTESSALINE_BUILD_TESTS=OFF -DTESSALINE_CA_FILE="$work/one-key.pem" 2>&1) &&
  fail "the configure with a private key as the CA file succeeded"
[[ $output == *"TESSALINE_CA_FILE $work/one-key.pem holds a private key"* ]] ||
  fail "the configure's refusal does not say why:"$'\n'"$output"
[[ ! -e $work/build/generated/settings_values.h ]] || fail "the refused configure wrote the settings header"

if [[ $failures -ne 0 ]]; then exit 1; fi
echo "PASS: the CA certificates checks"
