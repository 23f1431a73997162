// Package digest verification: the digest field, base64, the RSA recovery of
// the signed message, the file digest and the check that joins them. The
// signatures come from the openssl command-line tool and from the publisher's
// own tool, never from the code under test.
#include <gtest/gtest.h>

#include "support/testing.h"
#include "update/digest.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/filesystem.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

using testing_support::BinaryPath;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

std::string EncodeBase64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

// The first field of `md5sum FILE`, the reference every digest is held to.
std::string Md5sumOf(const std::string& path, const TempDir& scratch) {
  const std::string out = scratch / "md5sum.out";
  EXPECT_EQ(0, RunCommand({"md5sum", path}, out));
  return ReadFile(out).substr(0, 32);
}

std::string RecoverMessage(const std::string& signature, const std::string& pem) {
  return RsaPublicDecrypt(reinterpret_cast<const unsigned char*>(signature.data()),
                          static_cast<std::int32_t>(signature.size()), pem);
}

// Two RSA key pairs and an EC key, made once per test process by the openssl
// command-line tool.
class Keys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("tsl-keys");
    for (const char* name : {"good", "other"}) {
      const std::string priv = *dir_ / (std::string(name) + ".key");
      ASSERT_EQ(0, RunCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                               priv},
                              *dir_ / "genpkey.out"));
      ASSERT_EQ(0, RunCommand({"openssl", "pkey", "-in", priv, "-pubout", "-out", *dir_ / (std::string(name) + ".pub")},
                              *dir_ / "pkey.out"));
    }
    ASSERT_EQ(0, RunCommand({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                             *dir_ / "ec.key"},
                            *dir_ / "genpkey.out"));
    ASSERT_EQ(0, RunCommand({"openssl", "pkey", "-in", *dir_ / "ec.key", "-pubout", "-out", *dir_ / "ec.pub"},
                            *dir_ / "pkey.out"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string PrivatePath(const std::string& name) { return *dir_ / (name + ".key"); }
  static std::string PublicPem(const std::string& name) { return ReadFile(*dir_ / (name + ".pub")); }

  // A PKCS #1 v1.5 type 1 signature over message, by `openssl pkeyutl -sign`
  // without a digest.
  std::string SignWithOpenssl(const std::string& message, const std::string& keyName = "good") {
    const std::string in = scratch_ / "message.bin";
    const std::string out = scratch_ / "signature.bin";
    WriteFile(in, message);
    EXPECT_EQ(0, RunCommand({"openssl", "pkeyutl", "-sign", "-inkey", PrivatePath(keyName), "-pkeyopt",
                             "rsa_padding_mode:pkcs1", "-in", in, "-out", out},
                            scratch_ / "pkeyutl.out"))
        << ReadFile(scratch_ / "pkeyutl.out");
    return ReadFile(out);
  }

  TempDir scratch_{"tsl-verify"};

 private:
  static TempDir* dir_;
};

TempDir* Keys::dir_ = nullptr;

// Runs the installation sequence's check on a version file's text.
bool CheckPasses(const std::string& versionFile, const std::string& pem, const std::string& packagePath) {
  const std::string signature = Base64Decode(DigestFieldOf(versionFile));
  return DigestCheckPasses(RecoverMessage(signature, pem), FileMd5Hex(packagePath));
}

}  // namespace

TEST(DigestField, TakesTheTextAfterTheKeyAndOneSeparator) {
  struct Case {
    const char* text;
    const char* field;
  } cases[] = {
      {"1.2.4\nmd5:QUJD\n", "QUJD\n"},
      {"1.2.4\r\nmd5 QUJD", "QUJD"},
      {"1.2.4\nmd5=QUJD==\nmore\n", "QUJD==\nmore\n"},
      {"1.2.4md5xQUJD", "QUJD"},
      {"md5:", ""},  // ends at the separator
      {"1.2.4\nmd5", ""},  // ends before it
      {"md5:a md5:b", "a md5:b"},  // the first key wins
      {"1.2.4\nMD5:QUJD", "1.2.4\nMD5:QUJD"},  // case matters: no key, the whole text
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.field, DigestFieldOf(c.text));
  }
}

TEST(Base64, DecodesUpToTheFirstForeignCharacterOrPadding) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TWE", "Ma"},  // padding absent
      {"TQ==", "M"},
      {"TQ", "M"},
      {"T", ""},  // a lone character gives nothing
      {"TWFuTWFu", "ManMan"},
      {"TWFu\nTWFu", "Man"},  // a line break ends the value
      {"TWFu TWFu", "Man"},
      {"TWFu=TWFu", "Man"},
      {"TW-u", "M"},  // URL-safe characters are foreign
      {"TW_u", "M"},
      {"1.2.4", ""},  // a bare version line: the dot stops after one character
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAAA", std::string("\0\0\0", 3)},
      {"TWFu\xc3\xa9", "Man"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.bytes, Base64Decode(c.text));
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t cut = 250; cut <= 256; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(all.substr(0, cut), Base64Decode(EncodeBase64(all.substr(0, cut))));
  }
}

TEST(FileDigest, MatchesMd5sumAroundTheChunkSize) {
  TempDir dir("tsl-md5");
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 8193u, 1048579u}) {
    SCOPED_TRACE(size);
    const std::string path = dir / ("f" + std::to_string(size));
    WriteFile(path, RandomBytes(size, static_cast<unsigned>(size)));
    const std::string digest = FileMd5Hex(path);
    EXPECT_EQ(Md5sumOf(path, dir), digest);
    EXPECT_EQ(32u, digest.size());
  }
}

TEST(FileDigest, KnownValuesAndUnreadableFiles) {
  TempDir dir("tsl-md5");
  WriteFile(dir / "abc", "abc");
  WriteFile(dir / "empty", "");
  WriteFile(dir / "name with % and ü", "abc");
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", FileMd5Hex(dir / "abc"));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", FileMd5Hex(dir / "empty"));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", FileMd5Hex(dir / "name with % and ü"));

  testing::internal::CaptureStdout();
  EXPECT_EQ("", FileMd5Hex(dir / "missing"));
  EXPECT_EQ("", FileMd5Hex(dir / "abc/below-a-file"));
  // A directory opens on POSIX but cannot be read: no digest, not the empty one.
  EXPECT_EQ("", FileMd5Hex(dir.str()));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(DigestCheck, NeedsTheExactLowercaseDigitsSomewhereInTheMessage) {
  const std::string digest = "900150983cd24fb0d6963f7d28e17f72";
  struct Case {
    const char* name;
    std::string message;
    std::string digestText;
    bool passes;
  } cases[] = {
      {"alone", digest, digest, true},
      {"with text around", "package " + digest + " for 1.2.4", digest, true},
      {"zero filled", digest + std::string(224, '\0'), digest, true},
      {"after a zero byte", std::string("x\0", 2) + digest, digest, true},
      {"uppercase in the message", "900150983CD24FB0D6963F7D28E17F72", digest, false},
      {"cut short", digest.substr(0, 31), digest, false},
      {"empty message", "", digest, false},
      {"package unreadable", digest, "", false},
      {"both empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.passes, DigestCheckPasses(c.message, c.digestText));
  }
}

TEST_F(Keys, RecoversTheMessageZeroFilledToTheModulusSize) {
  const std::string message = "digest 900150983cd24fb0d6963f7d28e17f72 end";
  const std::string signature = SignWithOpenssl(message);
  ASSERT_EQ(256u, signature.size());
  const std::string pem = PublicPem("good");
  ASSERT_EQ('-', pem[0]);

  for (const std::string& key : {pem, "\n" + pem, "\n" + pem.substr(0, pem.size() - 1)}) {
    SCOPED_TRACE(key.substr(0, 3));
    testing::internal::CaptureStdout();
    const std::string recovered = RecoverMessage(signature, key);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    ASSERT_EQ(256u, recovered.size());
    EXPECT_EQ(message, recovered.substr(0, message.size()));
    EXPECT_EQ(std::string(256 - message.size(), '\0'), recovered.substr(message.size()));
  }
}

TEST_F(Keys, FailuresGiveAnEmptyMessageAndTheirConsoleLine) {
  const std::string signature = SignWithOpenssl("900150983cd24fb0d6963f7d28e17f72");
  struct Case {
    const char* name;
    std::string signature;
    std::string pem;
    const char* line;
  } cases[] = {
      {"key of another pair", signature, PublicPem("other"), "RSA_public_decrypt failed\n"},
      {"signature one byte short", signature.substr(1), PublicPem("good"), "RSA_public_decrypt failed\n"},
      {"signature one byte long", signature + "x", PublicPem("good"), "RSA_public_decrypt failed\n"},
      {"no signature", "", PublicPem("good"), "RSA_public_decrypt failed\n"},
      {"not a PEM key", signature, "hello", "PEM_read_bio_RSA_PUBKEY failed\n"},
      {"empty key", signature, "", "PEM_read_bio_RSA_PUBKEY failed\n"},
      {"an EC public key", signature, PublicPem("ec"), "PEM_read_bio_RSA_PUBKEY failed\n"},
      {"a private key", signature, ReadFile(PrivatePath("good")), "PEM_read_bio_RSA_PUBKEY failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ("", RecoverMessage(c.signature, c.pem));
    EXPECT_EQ(c.line, testing::internal::GetCapturedStdout());
  }

  testing::internal::CaptureStdout();
  EXPECT_EQ("", RsaPublicDecrypt(reinterpret_cast<const unsigned char*>(signature.data()), -1, PublicPem("good")));
  EXPECT_EQ("RSA_public_decrypt failed\n", testing::internal::GetCapturedStdout());
}

// About one signature in 256 starts with a zero byte, and without that byte
// it is the same number: only its length tells it from the real one.
TEST_F(Keys, ASignatureShorterThanTheModulusFailsEvenAsTheSameNumber) {
  const std::string privatePem = ReadFile(PrivatePath("good"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::string message;
  std::string signature;
  for (int n = 0; n < 100000 && (signature.empty() || signature[0] != '\0'); ++n) {
    message = "900150983cd24fb0d6963f7d28e1" + std::to_string(n);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    ASSERT_TRUE(ctx && EVP_PKEY_sign_init(ctx.get()) > 0 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                EVP_PKEY_sign(ctx.get(), nullptr, &size, data, message.size()) > 0);
    signature.assign(size, '\0');
    ASSERT_GT(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &size, data,
                            message.size()), 0);
    signature.resize(size);
  }
  ASSERT_EQ('\0', signature[0]);
  const std::string pem = PublicPem("good");
  EXPECT_EQ(message, RecoverMessage(signature, pem).substr(0, message.size()));

  testing::internal::CaptureStdout();
  EXPECT_EQ("", RecoverMessage(signature.substr(1), pem));
  EXPECT_EQ("RSA_public_decrypt failed\n", testing::internal::GetCapturedStdout());
}

TEST_F(Keys, VersionFilesSignedByOpensslPassOrFailAsTheFieldIsWritten) {
  const std::string package = scratch_ / "Tessaline-1.2.4.zip";
  WriteFile(package, RandomBytes(10000, 7));
  const std::string digest = FileMd5Hex(package);
  const std::string pem = PublicPem("good");

  const std::string bare = EncodeBase64(SignWithOpenssl(digest));
  ASSERT_EQ(344u, bare.size());
  ASSERT_EQ("==", bare.substr(342));
  const std::string wrapped = bare.substr(0, 64) + "\n" + bare.substr(64, 64) + "\n" + bare.substr(128);
  const std::string surrounded = EncodeBase64(SignWithOpenssl("pkg " + digest + " 1.2.4\n"));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string uppercase = EncodeBase64(SignWithOpenssl(upper));
  const std::string otherKey = EncodeBase64(SignWithOpenssl(digest, "other"));

  struct Case {
    const char* name;
    std::string versionFile;
    bool passes;
  } cases[] = {
      {"colon", "1.2.4\nmd5:" + bare + "\n", true},
      {"blank", "1.2.4\nmd5 " + bare + "\n", true},
      {"equals sign", "1.2.4\nmd5=" + bare + "\n", true},
      {"no padding", "1.2.4\nmd5:" + bare.substr(0, 342) + "\n", true},
      {"no final line feed", "1.2.4\nmd5:" + bare, true},
      {"CRLF and more lines", "1.2.4\r\nmd5:" + bare + "\r\nnotes: anything\r\n", true},
      {"digest with text around it", "1.2.4\nmd5:" + surrounded + "\n", true},
      {"wrapped at 64 characters", "1.2.4\nmd5:" + wrapped + "\n", false},
      {"uppercase digits signed", "1.2.4\nmd5:" + uppercase + "\n", false},
      {"signed by another key", "1.2.4\nmd5:" + otherKey + "\n", false},
      {"no md5 key", "1.2.4\n" + bare + "\n", false},
      {"md5 at the very end", "1.2.4\n" + bare + "\nmd5", false},
      {"md5 in the version line first", "1.2.4md5\nmd5:" + bare + "\n", false},
      {"one character dropped", "1.2.4\nmd5:" + bare.substr(1) + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.passes, CheckPasses(c.versionFile, pem, package));
    testing::internal::GetCapturedStdout();
  }

  // A package whose bytes changed, and one that cannot be read, fail a good field.
  const std::string good = "1.2.4\nmd5:" + bare + "\n";
  WriteFile(package, RandomBytes(10000, 8));
  EXPECT_FALSE(CheckPasses(good, pem, package));
  EXPECT_FALSE(CheckPasses(good, pem, scratch_ / "missing.zip"));
}

TEST_F(Keys, SignedWrappedFieldDecodesToFortyEightBytesAndFails) {
  const std::string bare = EncodeBase64(SignWithOpenssl("900150983cd24fb0d6963f7d28e17f72"));
  const std::string wrapped = bare.substr(0, 64) + "\n" + bare.substr(64);
  EXPECT_EQ(256u, Base64Decode(DigestFieldOf("1.2.4\nmd5:" + bare + "\n")).size());
  const std::string decoded = Base64Decode(DigestFieldOf("1.2.4\nmd5:" + wrapped + "\n"));
  EXPECT_EQ(48u, decoded.size());
  testing::internal::CaptureStdout();
  EXPECT_EQ("", RecoverMessage(decoded, PublicPem("good")));
  EXPECT_EQ("RSA_public_decrypt failed\n", testing::internal::GetCapturedStdout());
}

TEST_F(Keys, VersionFileWrittenByThePublisherToolPasses) {
  const std::string tool = BinaryPath("tessaline-publish");
  const std::string package = scratch_ / "Tessaline-2.0.15.zip";
  const std::string versionFile = scratch_ / "version";
  // The tool signs only a package the updater would install: a real build.
  WriteFile(scratch_ / "build/data.bin", RandomBytes(70000, 3));
  ASSERT_EQ(0, RunCommand({"python3", testing_support::SourcePath("tests/support/make_pe.py"),
                           scratch_ / "build/Tessaline.exe", "--file-version", "2.0.15.0"}));
  ASSERT_EQ(0, RunCommand({tool, "pack", scratch_ / "build", "2.0.15", scratch_.path().string()},
                          scratch_ / "pack.out"))
      << ReadFile(scratch_ / "pack.out");
  // The tool signs only with the key of the updater it was built with: in
  // this test build, the one the environment names.
  WriteFile(scratch_ / "good.pub", PublicPem("good"));
  {
    testing_support::ScopedEnv key("TESSALINE_VERIFICATION_KEY_FILE", scratch_ / "good.pub");
    ASSERT_EQ(0, RunCommand({tool, "sign", package, "2.0.15", PrivatePath("good"), versionFile}, scratch_ / "sign.out"))
        << ReadFile(scratch_ / "sign.out");
  }

  const std::string text = ReadFile(versionFile);
  EXPECT_EQ(0u, text.rfind("2.0.15\nmd5:", 0)) << text;
  EXPECT_EQ('\n', text.back());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(CheckPasses(text, PublicPem("good"), package));
  EXPECT_FALSE(CheckPasses(text, PublicPem("other"), package));
  testing::internal::GetCapturedStdout();

  // openssl, on its side, recovers exactly the package's digest digits.
  WriteFile(scratch_ / "sig.bin", Base64Decode(DigestFieldOf(text)));
  ASSERT_EQ(0, RunCommand({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", scratch_ / "good.pub",
                           "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", scratch_ / "sig.bin", "-out",
                           scratch_ / "recovered.bin"},
                          scratch_ / "verifyrecover.out"));
  EXPECT_EQ(FileMd5Hex(package), ReadFile(scratch_ / "recovered.bin"));
}
