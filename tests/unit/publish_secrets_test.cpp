// Private keys found by what a file holds: each form OpenSSL writes, found
// wherever it sits in a file (across the reader's chunk boundaries too), and
// the files that only look alike (public keys, certificates, programs that
// parse keys and so carry the markers) passed.
#include <gtest/gtest.h>

#include "support/testing.h"
#include "tools/publish/secrets.h"
#include "update/handles.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

using namespace publish;
using namespace std::string_literals;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct Pkcs12Deleter {
  void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

template <typename Write>
std::string Encoded(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  EXPECT_TRUE(write(bio.get()));
  return BioText(bio.get());
}

Pkey Rsa() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))); }
Pkey Ec() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::unique_ptr<X509, X509Deleter> SelfSigned(EVP_PKEY* key) {
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

std::string Found(const std::string& bytes) {
  return PemKeyForm(bytes, bytes.size(), false) + BinaryKeyForm(bytes, bytes.size());
}

TEST(PublishSecrets, FindsEveryFormOpenSslWritesAndPassesLookAlikes) {
  const Pkey rsa = Rsa(), ec = Ec();
  const Pkey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(rsa && ec && ed);
  const auto cert = SelfSigned(rsa.get());
  const std::unique_ptr<PKCS12, Pkcs12Deleter> withKey(
      PKCS12_create("pw", "signing", rsa.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
  const std::unique_ptr<PKCS12, Pkcs12Deleter> certOnly(
      PKCS12_create("pw", "ca", nullptr, cert.get(), nullptr, 0, 0, 0, 0, 0));
  ASSERT_TRUE(withKey && certOnly);
  const std::string certPem = Encoded([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  const std::string rsaPem = Encoded([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  const std::string elf = "\x7F" "ELF\x02\x01\x01" + std::string(200, '\0');

  struct Case {
    const char* what;
    std::string bytes;
    const char* form;  // a part of the form found; empty: none
  } cases[] = {
      {"PEM PKCS #8", Encoded([&](BIO* b) { return PEM_write_bio_PrivateKey(b, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr); }),
       "PEM private key (-----BEGIN PRIVATE KEY-----)"},
      {"PEM RSA", rsaPem, "-----BEGIN RSA PRIVATE KEY-----"},
      {"PEM RSA, CRLF line ends", [&] {
         std::string crlf;
         for (char c : rsaPem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(), "-----BEGIN RSA PRIVATE KEY-----"},
      {"PEM encrypted PKCS #8", Encoded([&](BIO* b) {
         return PEM_write_bio_PKCS8PrivateKey(b, rsa.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                              const_cast<char*>("pw"));
       }), "-----BEGIN ENCRYPTED PRIVATE KEY-----"},
      {"PEM RSA, encrypted the old way (Proc-Type and DEK-Info headers)", Encoded([&](BIO* b) {
         return PEM_write_bio_PrivateKey_traditional(b, rsa.get(), EVP_aes_128_cbc(),
                                                     reinterpret_cast<const unsigned char*>("pwpwpw"), 6, nullptr,
                                                     nullptr);
       }), "-----BEGIN RSA PRIVATE KEY-----"},
      {"PEM EC", Encoded([&](BIO* b) {
         return PEM_write_bio_PrivateKey_traditional(b, ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
       }), "-----BEGIN EC PRIVATE KEY-----"},
      {"certificate bundle with a key behind it", certPem + certPem + rsaPem, "RSA PRIVATE KEY"},
      {"OpenPGP", "-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG v2\n\nlQOYBF2wEd0BCAC7r6YvM1Nm0aLpIxQw\n",
       "an OpenPGP private key"},
      {"SSH2", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nSubject: me\nComment: \"a \\\nlong one\"\n"
               "P2/56wAAA+IAAAA3aWYtbW9kbntzaWdue3JzYS1wa2NzMS1zaGExfSxlbmNyeXB0\n",
       "an SSH2 private key"},
      {"PuTTY", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", "a PuTTY private key"},
      {"DER PKCS #8 (RSA)", Encoded([&](BIO* b) { return i2d_PKCS8PrivateKey_bio(b, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr); }),
       "a DER private key (PKCS #8)"},
      {"DER PKCS #8 (Ed25519)", Encoded([&](BIO* b) { return i2d_PKCS8PrivateKey_bio(b, ed.get(), nullptr, nullptr, 0, nullptr, nullptr); }),
       "a DER private key (PKCS #8)"},
      {"DER encrypted PKCS #8", Encoded([&](BIO* b) {
         return i2d_PKCS8PrivateKey_bio(b, rsa.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>("pw"));
       }), "encrypted PKCS #8"},
      {"DER PKCS #1", Encoded([&](BIO* b) { return i2d_PrivateKey_bio(b, rsa.get()); }), "a DER RSA private key"},
      {"DER SEC 1", Encoded([&](BIO* b) { return i2d_PrivateKey_bio(b, ec.get()); }), "a DER EC private key"},
      {"PKCS #12 with a key", Encoded([&](BIO* b) { return i2d_PKCS12_bio(b, withKey.get()); }), "PKCS #12"},
      // A key store is refused whole: its bags are encrypted, and whether one
      // holds a key cannot be told without the password.
      {"PKCS #12 of a certificate", Encoded([&](BIO* b) { return i2d_PKCS12_bio(b, certOnly.get()); }), "PKCS #12"},
      // Look-alikes.
      {"certificate PEM", certPem, ""},
      {"public key PEM", Encoded([&](BIO* b) { return PEM_write_bio_PUBKEY(b, rsa.get()); }), ""},
      {"certificate DER", Encoded([&](BIO* b) { return i2d_X509_bio(b, cert.get()); }), ""},
      {"public key DER", Encoded([&](BIO* b) { return i2d_PUBKEY_bio(b, rsa.get()); }), ""},
      {"DER key cut short", Encoded([&](BIO* b) { return i2d_PrivateKey_bio(b, rsa.get()); }).substr(0, 600), ""},
      {"a parser's marker, as a C string", elf + "-----BEGIN RSA PRIVATE KEY-----\0-----END RSA PRIVATE KEY-----\0"s, ""},
      {"a parser's marker, then a line that is no base64",
       elf + "-----BEGIN PRIVATE KEY-----\n%s: not a key\n\x01\x02", ""},
      {"a marker in a sentence", "Look for -----BEGIN PRIVATE KEY----- in your files.\n", ""},
      {"a marker with no end", "-----BEGIN RSA PRIVATE KEY\nMIIEowIBAAKCAQEAw2bN0aX3\n", ""},
      {"an executable", elf, ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string form = Found(c.bytes);
    if (*c.form == 0) {
      EXPECT_EQ("", form);
    } else {
      EXPECT_NE(std::string::npos, form.find(c.form)) << form;
    }
  }
  // A file named as a PEM key counts with the marker alone, as before.
  const std::string marker = "-----BEGIN PRIVATE KEY-----\n";
  EXPECT_EQ("", PemKeyForm(marker, marker.size(), false));
  EXPECT_NE("", PemKeyForm(marker, marker.size(), true));
}

TEST(PublishSecrets, FindsABlockAcrossTheReadersChunkBoundaries) {
  TempDir dir("tsl-secrets");
  const std::string block = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n";
  // The marker's start on each side of the points where the reader stops
  // searching (a lookahead before a chunk's end) and where the chunk ends.
  const std::size_t stops[] = {kScanChunkBytes, kScanChunkBytes + kPemLookaheadBytes};
  for (const std::size_t stop : stops) {
    for (std::size_t offset = stop - 64; offset <= stop + 8; ++offset) {
      SCOPED_TRACE(offset);
      std::string bytes(offset, 'x');
      bytes += block;
      bytes += std::string(3 * kScanChunkBytes, 'y');
      const std::string path = dir / "app.dat";
      WriteFile(path, bytes);
      std::string cause;
      EXPECT_NE(std::string::npos, PrivateKeyForm(path, cause).find("OpenSSH")) << offset;
      EXPECT_EQ("", cause);
    }
  }
  // Deep in a large file, and at its very end without a last line feed.
  std::string deep(5 * kScanChunkBytes + 12345, 'z');
  WriteFile(dir / "deep.bin", deep + block.substr(0, block.size() - 1));
  std::string cause;
  EXPECT_NE("", PrivateKeyForm(dir / "deep.bin", cause));
  WriteFile(dir / "clean.bin", deep + deep);
  EXPECT_EQ("", PrivateKeyForm(dir / "clean.bin", cause));
  EXPECT_EQ("", cause);
  EXPECT_EQ("", PrivateKeyForm(dir / "missing.bin", cause));
  EXPECT_EQ("not found", cause);
}

}  // namespace
