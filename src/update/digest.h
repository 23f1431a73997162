// The package's check: the signature field decoded, the message the
// publisher's RSA key recovers from it, the downloaded file's MD5, and
// whether that digest is in the message.
#pragma once

#include <cstdint>
#include <string>

// The digest field of a version file's text: everything after "md5" and its
// one separator character; the whole text when there is no "md5".
std::string DigestFieldOf(const std::string& versionFileText);
// Bytes decoded up to the end, the first "=" or the first foreign character.
std::string Base64Decode(const std::string& text);
// The message recovered from a PKCS #1 v1.5 signature, zero-filled to the key
// size; empty (and a console line) on failure, a signature of another length
// than the key's modulus included.
std::string RsaPublicDecrypt(const unsigned char* data, std::int32_t length, const std::string& pemKey);
// 32 lowercase hex digits of the file's MD5; empty when it cannot be opened.
std::string FileMd5Hex(const std::string& path);
// True when digestText is non-empty and occurs in message.
bool DigestCheckPasses(const std::string& message, const std::string& digestText);
