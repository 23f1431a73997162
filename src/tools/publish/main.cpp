// tessaline-publish: the publisher's side of an update. It makes the signing
// key pair, packs a release build into the archive the updater installs, signs
// the package into the version file the updater reads, and runs the updater's
// own check on the result.
#include "update/handles.h"
#include "update/platform.h"
#include "update/update.h"

#include <wx/datetime.h>
#include <wx/ffile.h>
#include <wx/init.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <boost/filesystem.hpp>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kKeyBits = 2048;
constexpr const char kTool[] = "tessaline-publish";

// ---- Messages ----------------------------------------------------------------

const char kToolHelp[] =
    "Usage: tessaline-publish COMMAND [ARGUMENTS]\n"
    "\n"
    "Makes what the Tessaline updater downloads and checks.\n"
    "\n"
    "Commands:\n"
    "  keygen [--force] PRIVATE_OUT PUBLIC_OUT\n"
    "      Make a new 2048-bit RSA signing key pair as PEM files.\n"
    "  pack BUILD_DIR VERSION OUT_DIR\n"
    "      Pack a release build into OUT_DIR/Tessaline-VERSION.zip.\n"
    "  sign PACKAGE VERSION PRIVATE_KEY OUT_VERSION_FILE\n"
    "      Write the version file that announces VERSION and vouches for PACKAGE.\n"
    "  verify VERSION_FILE PACKAGE PUBLIC_KEY\n"
    "      Run the updater's own check of PACKAGE against VERSION_FILE.\n"
    "\n"
    "A release is: keygen once, then for each version pack, sign and verify, and\n"
    "upload Tessaline-VERSION.zip and the version file side by side.\n"
    "VERSION is MAJOR.MINOR.BUILD, three decimal numbers from 0 to 65535.\n"
    "Run 'tessaline-publish COMMAND --help' for the details of a command.\n"
    "Exit status: 0 on success, 1 when the work failed, 2 for a wrong command line.\n";

const char kKeygenHelp[] =
    "Usage: tessaline-publish keygen [--force] PRIVATE_OUT PUBLIC_OUT\n"
    "\n"
    "Makes a new 2048-bit RSA key pair. PRIVATE_OUT receives the private key (PEM,\n"
    "PKCS #8, not encrypted), readable by its owner only from the moment it exists;\n"
    "keep it off the update server. PUBLIC_OUT receives the public key (PEM), which\n"
    "the updater is built with (TESSALINE_VERIFICATION_KEY_FILE).\n"
    "\n"
    "Existing files are never replaced unless --force is given.\n";

const char kPackHelp[] =
    "Usage: tessaline-publish pack BUILD_DIR VERSION OUT_DIR\n"
    "\n"
    "Writes OUT_DIR/Tessaline-VERSION.zip holding every file below BUILD_DIR, at the\n"
    "same relative places, below one top folder Tessaline-VERSION. OUT_DIR is made\n"
    "when missing; an older archive of that name is replaced.\n"
    "\n"
    "BUILD_DIR must hold Tessaline.exe, and the first three numbers of its file\n"
    "version must be VERSION: an installation updated to a package whose executable\n"
    "reports another version would update again on every start.\n";

const char kSignHelp[] =
    "Usage: tessaline-publish sign PACKAGE VERSION PRIVATE_KEY OUT_VERSION_FILE\n"
    "\n"
    "Writes the version file: its first line is VERSION, its second 'md5:' and the\n"
    "base64 RSA signature (PKCS #1 v1.5) of the package's MD5 digest in lowercase\n"
    "hexadecimal, then a line feed. The updater downloads the package as\n"
    "Tessaline-VERSION.zip next to the version file.\n";

const char kVerifyHelp[] =
    "Usage: tessaline-publish verify VERSION_FILE PACKAGE PUBLIC_KEY\n"
    "\n"
    "Checks PACKAGE against the signed digest of VERSION_FILE with the updater's own\n"
    "routines and says whether it passes and, if not, why. Exit status 0 when it\n"
    "passes, 1 when it does not.\n";

void Say(const std::string& line) { PrintLine(stdout, line); }

int Fail(const std::string& command, const std::string& problem) {
  PrintLine(stderr, std::string(kTool) + " " + command + ": " + problem);
  return kFailed;
}

int UsageError(const std::string& command, const std::string& problem) {
  const std::string where = command.empty() ? std::string(kTool) : std::string(kTool) + " " + command;
  PrintLine(stderr, where + ": " + problem + " (see '" + where + " --help')");
  return kUsage;
}

std::string SystemError() { return std::strerror(errno); }

std::string OpensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// ---- Versions ----------------------------------------------------------------

// MAJOR.MINOR.BUILD with each part a decimal number of a 16-bit version field
// and no leading zeros: the updater compares versions as text, so "01.2.3"
// would never equal the "1.2.3" an executable reports.
bool ParseReleaseVersion(const std::string& text, unsigned (&parts)[3]) {
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.', start) : text.size();
    if (end == std::string::npos) return false;
    const std::string part = text.substr(start, end - start);
    if (part.empty() || part.size() > 5 || (part.size() > 1 && part[0] == '0')) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    parts[i] = static_cast<unsigned>(std::stoul(part));
    if (parts[i] > 65535) return false;
    start = end + 1;
  }
  return true;
}

bool IsReleaseVersion(const std::string& text) {
  unsigned parts[3];
  return ParseReleaseVersion(text, parts);
}

std::string PackageName(const std::string& version) { return "Tessaline-" + version + ".zip"; }

// ---- Files ---------------------------------------------------------------------

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  if (!fs::is_regular_file(path)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A name in dir that nothing else is using, for a file written in full before
// it takes its final name: a failure never leaves a half-written file behind.
std::string TemporarySibling(const std::string& finalPath) {
  std::random_device random;
  const fs::path target(finalPath);
  return (target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(random()))).string();
}

enum class Replace { kNever, kAlways };

// Writes bytes to path with the given mode, from creation on (the mode is set
// before a byte is written), through a temporary sibling. With kNever an
// existing path is left alone and the call fails with EEXIST, without a window
// in which a file appearing meanwhile could be overwritten.
bool WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t mode, Replace replace) {
  const std::string temporary = TemporarySibling(path);
  ScopedFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return false;
  // The umask may only narrow the mode; this makes it exact before any byte
  // of a private key is in the file.
  bool ok = fchmod(fd.get(), mode) == 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && fsync(fd.get()) == 0;
  ok = close(fd.release()) == 0 && ok;
  if (ok) {
    if (replace == Replace::kAlways) {
      ok = rename(temporary.c_str(), path.c_str()) == 0;
    } else {
      ok = link(temporary.c_str(), path.c_str()) == 0;
    }
  }
  const int saved = errno;
  unlink(temporary.c_str());
  errno = saved;
  return ok;
}

// ---- OpenSSL ---------------------------------------------------------------------

std::string DrainBio(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string PublicKeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return {};
  return DrainBio(bio.get());
}

bool IsRsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

std::string EncodeBase64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// ---- Command line ----------------------------------------------------------------

struct Arguments {
  std::vector<std::string> positional;
  bool help = false;
  bool force = false;
  std::string unknownOption;
};

Arguments ParseArguments(int argc, char** argv, int first, bool acceptsForce) {
  Arguments args;
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
      args.help = true;
    } else if (!optionsEnded && acceptsForce && arg == "--force") {
      args.force = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      if (args.unknownOption.empty()) args.unknownOption = arg;
    } else {
      args.positional.push_back(arg);
    }
  }
  return args;
}

// ---- keygen ----------------------------------------------------------------------

int Keygen(const Arguments& args) {
  const std::string& privatePath = args.positional[0];
  const std::string& publicPath = args.positional[1];
  if (fs::path(privatePath).lexically_normal() == fs::path(publicPath).lexically_normal())
    return UsageError("keygen", "PRIVATE_OUT and PUBLIC_OUT are the same file: " + privatePath);
  for (const std::string& path : {privatePath, publicPath}) {
    boost::system::error_code ec;
    if (!args.force && fs::symlink_status(path, ec).type() != fs::file_not_found)
      return Fail("keygen", "refusing to replace an existing file (use --force): " + path);
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && !fs::is_directory(parent, ec)) return Fail("keygen", "no such directory: " + parent.string());
  }

  Pkey key(EVP_RSA_gen(kKeyBits));
  if (!key) return Fail("keygen", "cannot make an RSA key: " + OpensslError());
  Bio privateBio(BIO_new(BIO_s_mem()));
  if (!privateBio || PEM_write_bio_PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail("keygen", "cannot encode the private key: " + OpensslError());
  std::string privatePem = DrainBio(privateBio.get());
  const std::string publicPem = PublicKeyPem(key.get());
  if (privatePem.empty() || publicPem.empty()) return Fail("keygen", "cannot encode the key pair: " + OpensslError());

  const Replace replace = args.force ? Replace::kAlways : Replace::kNever;
  const bool privateWritten = WriteFileAtomically(privatePath, privatePem, 0600, replace);
  const std::string privateError = SystemError();
  OPENSSL_cleanse(&privatePem[0], privatePem.size());
  if (!privateWritten) return Fail("keygen", "cannot write the private key (" + privateError + "): " + privatePath);
  if (!WriteFileAtomically(publicPath, publicPem, 0644, replace)) {
    const std::string error = SystemError();
    // A private key without its public half is of no use and must not linger.
    if (!args.force) unlink(privatePath.c_str());
    return Fail("keygen", "cannot write the public key (" + error + "): " + publicPath);
  }
  Say("Wrote the private key " + privatePath + " (owner-only; keep it secret and off the update server)");
  Say("Wrote the public key " + publicPath + " (build the updater with TESSALINE_VERIFICATION_KEY_FILE=" + publicPath +
      ")");
  return kOk;
}

// ---- pack ------------------------------------------------------------------------

bool ReadFileVersion(const std::string& exe, unsigned (&parts)[4]) {
  const std::uint32_t size = VersionResourceSize(exe);
  std::vector<unsigned char> block;
  FixedFileVersion fixed;
  if (size == 0 || !ReadVersionResource(exe, size, block) || !QueryFixedFileInfo(block, fixed)) return false;
  parts[0] = fixed.fileVersionMS >> 16;
  parts[1] = fixed.fileVersionMS & 0xFFFF;
  parts[2] = fixed.fileVersionLS >> 16;
  parts[3] = fixed.fileVersionLS & 0xFFFF;
  return true;
}

wxDateTime ModificationTime(const fs::path& path) {
  boost::system::error_code ec;
  const std::time_t when = fs::last_write_time(path, ec);
  return ec ? wxDateTime::Now() : wxDateTime(when);
}

// Writes the archive into an open file; on failure returns the problem.
std::string WriteArchive(wxFFile& file, const fs::path& buildDir, const std::string& top,
                         const std::vector<fs::path>& skip, std::size_t& fileCount) {
  wxFFileOutputStream out(file);
  wxZipOutputStream zip(out, -1, wxConvUTF8);

  std::vector<fs::path> entries;
  for (fs::recursive_directory_iterator it(buildDir), end; it != end; ++it) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());

  if (!zip.PutNextDirEntry(wxString::FromUTF8(top + "/"), ModificationTime(buildDir))) return "cannot write the archive";
  const std::size_t prefixLength = buildDir.string().size() + 1;
  for (const fs::path& path : entries) {
    if (std::find(skip.begin(), skip.end(), path) != skip.end()) continue;
    const std::string relative = path.generic_string().substr(prefixLength);
    const wxString name = wxString::FromUTF8(top + "/" + relative);
    if (name.empty()) return "file name is not valid UTF-8: " + path.string();
    const fs::file_status status = fs::status(path);
    if (fs::is_directory(status)) {
      if (!zip.PutNextDirEntry(name + "/", ModificationTime(path))) return "cannot write the archive";
      continue;
    }
    // Devices, pipes and dangling links have no content to ship, and reading
    // a pipe would never end.
    if (!fs::is_regular_file(status)) return "not a regular file: " + path.string();
    std::FILE* opened = std::fopen(path.c_str(), "rb");
    if (!opened) return "cannot read (" + SystemError() + "): " + path.string();
    wxFFile input(opened);
    if (!zip.PutNextEntry(name, ModificationTime(path))) return "cannot write the archive";
    wxFFileInputStream source(input);
    zip.Write(source);
    if (input.Error()) return "cannot read: " + path.string();
    if (!zip.IsOk()) return "cannot write the archive";
    ++fileCount;
  }
  if (!zip.Close()) return "cannot write the archive";
  return {};
}

int Pack(const Arguments& args) {
  const fs::path buildDir = fs::path(args.positional[0]).lexically_normal();
  const std::string& version = args.positional[1];
  const fs::path outDir(args.positional[2]);
  if (!IsReleaseVersion(version))
    return UsageError("pack", "VERSION must be MAJOR.MINOR.BUILD with numbers 0..65535, not '" + version + "'");
  if (!fs::is_directory(buildDir)) return Fail("pack", "build directory not found: " + args.positional[0]);

  const std::string exe = (buildDir / "Tessaline.exe").string();
  if (!fs::is_regular_file(exe)) return Fail("pack", "the build has no Tessaline.exe: " + exe);
  unsigned fileVersion[4];
  if (!ReadFileVersion(exe, fileVersion))
    return Fail("pack", "cannot read the file version of the executable: " + exe);
  unsigned wanted[3];
  ParseReleaseVersion(version, wanted);
  if (!std::equal(wanted, wanted + 3, fileVersion)) {
    const std::string found = std::to_string(fileVersion[0]) + "." + std::to_string(fileVersion[1]) + "." +
                              std::to_string(fileVersion[2]) + "." + std::to_string(fileVersion[3]);
    return Fail("pack", "Tessaline.exe carries file version " + found + ", not " + version +
                            " (installations would update again on every start): " + exe);
  }

  boost::system::error_code ec;
  fs::create_directories(outDir, ec);
  if (!fs::is_directory(outDir)) return Fail("pack", "cannot make the output directory: " + outDir.string());
  const fs::path output = outDir / PackageName(version);
  const fs::path temporary = TemporarySibling(output.string());

  wxFFile file;
  {
    ScopedFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) return Fail("pack", "cannot write (" + SystemError() + "): " + temporary.string());
    std::FILE* stream = fdopen(fd.get(), "wb");
    if (!stream) return Fail("pack", "cannot write (" + SystemError() + "): " + temporary.string());
    fd.release();
    file.Attach(stream);
  }
  // An output directory inside the build must not pack its own archive.
  std::vector<fs::path> skip;
  for (const fs::path& own : {temporary, output}) {
    const fs::path absolute = fs::weakly_canonical(own, ec);
    const fs::path base = fs::weakly_canonical(buildDir, ec);
    const std::string a = absolute.string(), b = base.string();
    if (!ec && a.size() > b.size() && a.compare(0, b.size(), b) == 0) skip.push_back(buildDir / a.substr(b.size() + 1));
  }

  std::size_t fileCount = 0;
  std::string problem;
  try {
    problem = WriteArchive(file, buildDir, "Tessaline-" + version, skip, fileCount);
  } catch (const fs::filesystem_error& error) {
    problem = error.what();
  }
  const bool flushed = file.Flush() && fsync(fileno(file.fp())) == 0 && file.Close();
  if (problem.empty() && !flushed) problem = "cannot write the archive";
  if (problem.empty() && rename(temporary.c_str(), output.c_str()) != 0) problem = "cannot write (" + SystemError() + ")";
  if (!problem.empty()) {
    fs::remove(temporary, ec);
    return Fail("pack", problem + (problem.find(": ") == std::string::npos ? ": " + output.string() : ""));
  }
  Say("Wrote " + output.string() + " (" + std::to_string(fileCount) + " files below Tessaline-" + version + "/)");
  return kOk;
}

// ---- sign ------------------------------------------------------------------------

int Sign(const Arguments& args) {
  const std::string& package = args.positional[0];
  const std::string& version = args.positional[1];
  const std::string& keyPath = args.positional[2];
  const std::string& outPath = args.positional[3];
  if (!IsReleaseVersion(version))
    return UsageError("sign", "VERSION must be MAJOR.MINOR.BUILD with numbers 0..65535, not '" + version + "'");
  if (!fs::is_regular_file(package)) return Fail("sign", "package not found: " + package);
  const std::string digest = FileMd5Hex(package);
  if (digest.empty()) return Fail("sign", "cannot read the package: " + package);

  std::string pem;
  if (!ReadWholeFile(keyPath, pem)) return Fail("sign", "private key not found: " + keyPath);
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // No passphrase prompt: a key that needs one is refused, not waited on.
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr)
               : nullptr);
  OPENSSL_cleanse(&pem[0], pem.size());
  if (!key) {
    ERR_clear_error();
    return Fail("sign", "not an unencrypted PEM private key: " + keyPath);
  }
  if (!IsRsa(key.get())) return Fail("sign", "not an RSA key: " + keyPath);
  if (EVP_PKEY_get_bits(key.get()) < kKeyBits)
    return Fail("sign", "the key has " + std::to_string(EVP_PKEY_get_bits(key.get())) + " bits, fewer than " +
                            std::to_string(kKeyBits) + ": " + keyPath);

  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t signatureLength = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &signatureLength, reinterpret_cast<const unsigned char*>(digest.data()),
                    digest.size()) <= 0)
    return Fail("sign", "cannot sign with the key (" + OpensslError() + "): " + keyPath);
  std::string signature(signatureLength, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &signatureLength,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) <= 0)
    return Fail("sign", "cannot sign with the key (" + OpensslError() + "): " + keyPath);
  signature.resize(signatureLength);

  const std::string versionFile = version + "\nmd5:" + EncodeBase64(signature) + "\n";
  // What the updater will do with this file, done now with the key's public
  // half, so a version file that would be refused is never written.
  const std::string field = Base64Decode(DigestFieldOf(versionFile));
  const std::string message = RsaPublicDecrypt(reinterpret_cast<const unsigned char*>(field.data()),
                                                static_cast<std::int32_t>(field.size()), PublicKeyPem(key.get()));
  if (!DigestCheckPasses(message, digest) || ParseVersionLine(versionFile).build.empty())
    return Fail("sign", "the signed version file does not pass the updater's check: " + outPath);

  if (!WriteFileAtomically(outPath, versionFile, 0644, Replace::kAlways))
    return Fail("sign", "cannot write (" + SystemError() + "): " + outPath);
  if (fs::path(package).filename().string() != PackageName(version))
    PrintLine(stderr, std::string(kTool) + " sign: warning: the updater downloads " + PackageName(version) +
                          "; upload the package under that name: " + package);
  Say("Wrote " + outPath + " for " + package + " (version " + version + ", md5 " + digest + ")");
  return kOk;
}

// ---- verify ----------------------------------------------------------------------

int Verify(const Arguments& args) {
  const std::string& versionPath = args.positional[0];
  const std::string& package = args.positional[1];
  const std::string& keyPath = args.positional[2];

  std::string text;
  if (!ReadWholeFile(versionPath, text)) return Fail("verify", "version file not found: " + versionPath);
  std::string pem;
  if (!ReadWholeFile(keyPath, pem)) return Fail("verify", "public key not found: " + keyPath);
  if (!fs::is_regular_file(package)) return Fail("verify", "package not found: " + package);

  {
    Bio bio(BIO_new_mem_buf(pem.c_str(), -1));
    Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!key || !IsRsa(key.get())) return Fail("verify", "FAIL: not a PEM RSA public key: " + keyPath);
  }

  const VersionInfo published = ParseVersionLine(text);
  const std::string version = published.majorMinor + "." + published.build;
  if (published.build.empty() || !IsReleaseVersion(version)) {
    const std::string firstLine = text.substr(0, text.find('\n'));
    return Fail("verify", "FAIL: the first line '" + firstLine +
                              "' is not MAJOR.MINOR.BUILD with numbers 0..65535: " + versionPath);
  }
  if (text.find("md5") == std::string::npos)
    return Fail("verify", "FAIL: no digest field (md5) in the version file: " + versionPath);

  const std::string signature = Base64Decode(DigestFieldOf(text));
  const std::string message = RsaPublicDecrypt(reinterpret_cast<const unsigned char*>(signature.data()),
                                                static_cast<std::int32_t>(signature.size()), pem);
  if (message.empty())
    return Fail("verify", "FAIL: bad signature (" + std::to_string(signature.size()) +
                              " bytes decoded; damaged, wrapped over lines, or not made with the private key of " +
                              keyPath + "): " + versionPath);
  const std::string digest = FileMd5Hex(package);
  if (digest.empty()) return Fail("verify", "FAIL: cannot read the package: " + package);
  if (!DigestCheckPasses(message, digest))
    return Fail("verify", "FAIL: digest mismatch: the package's MD5 " + digest +
                              " is not in the signed message: " + package);

  if (fs::path(package).filename().string() != PackageName(version))
    PrintLine(stderr, std::string(kTool) + " verify: warning: the updater downloads " + PackageName(version) +
                          " for this version file: " + package);
  Say("PASS: " + package + " matches " + versionPath + " (version " + version + ", md5 " + digest + ")");
  return kOk;
}

// ---- Dispatch --------------------------------------------------------------------

struct Command {
  const char* name;
  const char* help;
  std::size_t argumentCount;
  const char* arguments;
  bool acceptsForce;
  int (*run)(const Arguments&);
};

const Command kCommands[] = {
    {"keygen", kKeygenHelp, 2, "PRIVATE_OUT PUBLIC_OUT", true, Keygen},
    {"pack", kPackHelp, 3, "BUILD_DIR VERSION OUT_DIR", false, Pack},
    {"sign", kSignHelp, 4, "PACKAGE VERSION PRIVATE_KEY OUT_VERSION_FILE", false, Sign},
    {"verify", kVerifyHelp, 3, "VERSION_FILE PACKAGE PUBLIC_KEY", false, Verify},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kToolHelp, stderr);
    return kUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(kToolHelp, stdout);
    return kOk;
  }
  const Command* command = nullptr;
  for (const Command& c : kCommands)
    if (name == c.name) command = &c;
  if (!command) return UsageError("", "unknown command '" + name + "'");

  const Arguments args = ParseArguments(argc, argv, 2, command->acceptsForce);
  if (args.help) {
    std::fputs(command->help, stdout);
    return kOk;
  }
  if (!args.unknownOption.empty()) return UsageError(command->name, "unknown option '" + args.unknownOption + "'");
  if (args.positional.size() != command->argumentCount)
    return UsageError(command->name, std::string("expects ") + command->arguments);

  // The archive streams need the library's base services; no display is used.
  wxInitializer initializer;
  if (!initializer.IsOk()) return Fail(command->name, "cannot initialise wxWidgets");
  try {
    return command->run(args);
  } catch (const fs::filesystem_error& error) {
    return Fail(command->name, error.what());
  }
}
