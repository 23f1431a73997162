// Owners for the C handles the updater and its tools use, so that every path
// out of a routine releases them.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct DigestCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

using Bio = std::unique_ptr<BIO, BioDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using DigestCtx = std::unique_ptr<EVP_MD_CTX, DigestCtxDeleter>;
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file named in UTF-8 with a C runtime mode ("rb", "wb"); null on failure.
File OpenUtf8File(const std::string& path, const char* mode);
