#include "update/digest.h"

#include "update/handles.h"
#include "update/log.h"
#include "update/paths.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace {

constexpr std::size_t kMd5ChunkBytes = 4096;

// -1 for "=" and for every character outside the standard alphabet: both end
// the value, so a line break or a URL-safe "-" cuts the signature short.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string DigestFieldOf(const std::string& text) {
  const std::size_t key = text.find("md5");
  if (key == std::string::npos) return text;
  const std::size_t value = key + 4;  // the key and its one separator character
  if (value >= text.size()) return {};
  return text.substr(value);
}

std::string Base64Decode(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int count = 0;
  for (char c : text) {
    const int value = Base64Value(static_cast<unsigned char>(c));
    if (value < 0) break;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
      bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
      bytes.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    bytes.push_back(static_cast<char>((group >> 4) & 0xFF));
  } else if (count == 3) {
    bytes.push_back(static_cast<char>((group >> 10) & 0xFF));
    bytes.push_back(static_cast<char>((group >> 2) & 0xFF));
  }
  return bytes;
}

std::string RsaPublicDecrypt(const unsigned char* data, std::int32_t length, const std::string& pemKey) {
  Bio bio(BIO_new_mem_buf(pemKey.c_str(), -1));
  if (!bio) {
    PrintLine(stdout, "BIO_new_mem_buf failed");
    return {};
  }
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  bio.reset();
  // Only an RSA key may vouch for a package: another key type in the same PEM
  // wrapper is as unusable as no key at all.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    PrintLine(stdout, "PEM_read_bio_RSA_PUBKEY failed");
    return {};
  }

  const int modulusBytes = EVP_PKEY_get_size(key.get());
  std::string message(modulusBytes > 0 ? static_cast<std::size_t>(modulusBytes) : 0, '\0');
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t recovered = message.size();
  // A signature is exactly as long as the modulus (PKCS #1 refuses any
  // other length). OpenSSL reads a shorter one as a smaller number, so
  // without this a signature whose first byte is zero would pass without it.
  const bool ok = modulusBytes > 0 && length == modulusBytes && data && ctx &&
                  EVP_PKEY_verify_recover_init(ctx.get()) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(&message[0]), &recovered,
                                          data, static_cast<std::size_t>(length)) > 0;
  if (!ok) {
    ERR_clear_error();
    PrintLine(stdout, "RSA_public_decrypt failed");
    return {};
  }
  // The digest search relies on zero bytes after the message, whatever the
  // provider left in the rest of the buffer.
  if (recovered < message.size()) std::fill(message.begin() + static_cast<std::ptrdiff_t>(recovered), message.end(), '\0');
  return message;
}

std::string FileMd5Hex(const std::string& path) {
  std::vector<char> fileBuffer;
  File file = OpenUtf8File(path, "rb");
  if (!file) return {};
  UseBulkBuffer(file.get(), fileBuffer);
  DigestCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) <= 0) return {};

  // One fixed buffer, so a package of any size is hashed in constant memory.
  std::array<unsigned char, kMd5ChunkBytes> chunk;
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (got == chunk.size()) {
      if (EVP_DigestUpdate(ctx.get(), chunk.data(), got) <= 0) return {};
      continue;
    }
    // A read error (a directory opened as a file, a failing disk) must not
    // pass off the digest of the bytes before it as the file's digest.
    if (!std::feof(file.get())) return {};
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), got) <= 0) return {};
    break;
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) <= 0) return {};
  static const char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digestLength * 2);
  for (unsigned int i = 0; i < digestLength; ++i) {
    hex.push_back(kHexDigits[digest[i] >> 4]);
    hex.push_back(kHexDigits[digest[i] & 0x0F]);
  }
  return hex;
}

bool DigestCheckPasses(const std::string& message, const std::string& digestText) {
  return !digestText.empty() && message.find(digestText) != std::string::npos;
}
