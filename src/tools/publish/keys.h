// The publisher's keys: reading them with a clear cause, making a pair,
// signing, and the fingerprint a publisher compares.
#pragma once

#include "update/handles.h"

#include <string>

namespace publish {

constexpr int kMinimumKeyBits = 2048;

// A new 2048-bit RSA key; null when OpenSSL cannot make one.
Pkey GenerateKey();
// An unencrypted PEM private key (RSA, at least 2048 bits) from path; null
// with the cause otherwise.
Pkey LoadPrivateKey(const std::string& path, std::string& cause);
// A PEM RSA public key of at least 2048 bits from path, and its text; null
// with the cause otherwise.
Pkey LoadPublicKey(const std::string& path, std::string& pem, std::string& cause);
// PEM texts; empty on failure.
std::string PublicKeyPem(EVP_PKEY* key);
std::string PrivateKeyPem(EVP_PKEY* key);
// 64 lowercase hexadecimal digits of SHA-256 over the public key's DER form,
// as `openssl pkey -pubin -outform DER | sha256sum` gives; empty on failure.
std::string Fingerprint(EVP_PKEY* key);
// The PKCS #1 v1.5 (block type 1) signature of message; empty with the cause
// on failure.
std::string SignMessage(EVP_PKEY* key, const std::string& message, std::string& cause);
std::string EncodeBase64(const std::string& bytes);
// The text of the oldest OpenSSL error, the queue cleared.
std::string OpensslError();

}  // namespace publish
