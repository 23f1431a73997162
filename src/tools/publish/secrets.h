// Private keys recognised by what a file holds, whatever its name: a package
// installs on every user's machine, so a key packed by mistake is a key
// published to all of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace publish {

// The bytes every file is read in; a PEM marker needs at most
// kPemLookaheadBytes after it to be told from a mere mention of one.
constexpr std::size_t kScanChunkBytes = 256 * 1024;
constexpr std::size_t kPemLookaheadBytes = 4096;

// The private key a file of fileSize bytes starting with head holds by its
// binary form, or empty: a PKCS #12 key store (by its ASN.1 structure), a DER
// private key (PKCS #8, encrypted PKCS #8, PKCS #1 RSA, DSA, SEC 1 EC), or a
// PuTTY key. head holds the whole file when the file is that small; DER keys
// are recognised only then, PKCS #12 from its first bytes.
std::string BinaryKeyForm(std::string_view head, unsigned long long fileSize);

// The first PEM-style private key block (-----BEGIN ...PRIVATE KEY-----, or
// the SSH2 form) whose marker starts before limit in text, or empty. A marker
// counts only with a line of base64 under it (after any "Name: value"
// headers) unless markerSuffices; text must hold kPemLookaheadBytes past
// limit unless it ends where the file does. The form names the marker.
std::string PemKeyForm(std::string_view text, std::size_t limit, bool markerSuffices);

// The private key the file at path holds, in any of the forms above, or
// empty; the whole file is searched for PEM blocks. cause is set (and the
// result empty) when the file cannot be read.
std::string PrivateKeyForm(const std::string& path, std::string& cause);

// Whether the file at path holds a private key in any form (false when it
// cannot be read).
bool HoldsPrivateKey(const std::string& path);

}  // namespace publish
