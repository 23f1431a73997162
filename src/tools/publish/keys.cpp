/*
 * Loads, makes, exports and fingerprints RSA keys, and signs messages with them. Both loaders read
 * the file through ReadInputFile, parse it from a memory BIO and clear OpenSSL's error queue. On
 * failure they word the cause from the text's PEM header instead. A parsed key must still pass
 * KeyProblem, so anything but RSA of at least kMinimumKeyBits is refused. Private key text is
 * wiped after parsing by SecretText, and after export inside PrivateKeyPem.
 */
#include "tools/publish/keys.h"

#include "tools/publish/files.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace publish {

namespace {

// Copies everything written so far to a memory BIO; a non-positive size gives an empty string.
std::string DrainBio(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Empty when key may sign or check releases the updater accepts.
std::string KeyProblem(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return "not an RSA key";
  const int bits = EVP_PKEY_get_bits(key);
  // A 1024-bit key gives "the key has 1024 bits, fewer than 2048".
  if (bits < kMinimumKeyBits)
    return "the key has " + std::to_string(bits) + " bits, fewer than " + std::to_string(kMinimumKeyBits);
  return {};
}

// Private key text is wiped from memory as soon as it has been parsed.
class SecretText {
 public:
  // OPENSSL_cleanse overwrites the characters in a way the compiler cannot drop as a dead store;
  // the guard keeps &text[0] off an empty string.
  ~SecretText() {
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  }
  std::string text;
};

}  // namespace

// Takes the oldest code of this thread's queue and clears the rest, so a later call does not
// report a stale error; the text is cut to the 256-byte buffer.
std::string OpensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A failed generation gives a null Pkey; the public exponent is OpenSSL's default.
Pkey GenerateKey() { return Pkey(EVP_RSA_gen(kMinimumKeyBits)); }

Pkey LoadPrivateKey(const std::string& path, std::string& cause) {
  // Holding the file's bytes here wipes them on every return path, the early ones included.
  SecretText pem;
  if (!ReadInputFile(path, pem.text, cause)) return nullptr;
  // The BIO reads pem.text in place, so pem must outlive bio; declared first, it is destroyed
  // last.
  Bio bio(BIO_new_mem_buf(pem.text.data(), static_cast<int>(pem.text.size())));
  // No passphrase prompt: a key that needs one is refused, not waited on.
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr)
               : nullptr);
  // Parse failures leave entries on the queue; they are dropped so a later OpensslError does not
  // report them.
  ERR_clear_error();
  if (!key) {
    // Any other failure gets the generic cause, an encrypted key included, since the callback
    // refuses every passphrase.
    cause = pem.text.find("-----BEGIN PUBLIC KEY-----") != std::string::npos
                ? "a public key, not the private key"
                : "not an unencrypted PEM private key";
    return nullptr;
  }
  // An empty cause means success; otherwise the key is released and null returned.
  cause = KeyProblem(key.get());
  return cause.empty() ? std::move(key) : nullptr;
}

Pkey LoadPublicKey(const std::string& path, std::string& pem, std::string& cause) {
  // pem keeps the file's text for the caller even when parsing fails.
  if (!ReadInputFile(path, pem, cause)) return nullptr;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Only the "BEGIN PUBLIC KEY" form is read; a "BEGIN RSA PUBLIC KEY" file gets the generic
  // cause.
  Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) {
    // This suffix matches the plain, RSA and encrypted private key headers alike.
    cause = pem.find("PRIVATE KEY-----") != std::string::npos ? "a private key, not the public key"
                                                               : "not a PEM public key";
    return nullptr;
  }
  cause = KeyProblem(key.get());
  return cause.empty() ? std::move(key) : nullptr;
}

std::string PublicKeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Writes the "BEGIN PUBLIC KEY" form that LoadPublicKey reads back.
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return {};
  return DrainBio(bio.get());
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Null cipher and passphrase arguments write the key unencrypted, the only kind LoadPrivateKey
  // accepts.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  std::string pem = DrainBio(bio.get());
  // The BIO's own copy goes with it; wipe that too.
  BUF_MEM* memory = nullptr;
  // The BIO keeps its buffer until freed; cleansing memory->length bytes covers everything
  // DrainBio copied.
  BIO_get_mem_ptr(bio.get(), &memory);
  if (memory && memory->data) OPENSSL_cleanse(memory->data, memory->length);
  return pem;
}

std::string Fingerprint(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // Handed a null pointer, i2d_PUBKEY allocates der itself; it is freed with OPENSSL_free before
  // any later return.
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) > 0;
  OPENSSL_free(der);
  if (!ok) return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two digits, high nibble first: 0x3c gives "3c", so 32 digest bytes make 64
  // digits.
  for (unsigned int i = 0; i < digestLength; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xF]);
  }
  return hex;
}

std::string SignMessage(EVP_PKEY* key, const std::string& message, std::string& cause) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // No digest is set, so message is padded and signed as given and must fit the key with 11 bytes
  // to spare, at most 245 bytes for 2048 bits. The first sign call, with null output, only reports
  // the maximum length.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, data, message.size()) <= 0) {
    cause = OpensslError();
    return {};
  }
  // The signature is sized to that maximum, then trimmed to what the second call wrote.
  std::string signature(length, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length, data, message.size()) <= 0) {
    cause = OpensslError();
    return {};
  }
  signature.resize(length);
  return signature;
}

std::string EncodeBase64(const std::string& bytes) {
  // Every 3 input bytes give 4 characters, the last group padded, plus a terminating NUL: 5 bytes
  // need 4*((5+2)/3)+1 = 9. The returned count leaves out the NUL, which the resize drops.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

}  // namespace publish
