// keygen: a new signing key pair. With --force it replaces a pair only once
// the new one is complete on disk, and keeps the replaced private key.
#include "tools/publish/files.h"
#include "tools/publish/keys.h"
#include "tools/publish/secrets.h"
#include "tools/publish/tool.h"

#include "update/log.h"

#include <boost/filesystem/operations.hpp>

#include <openssl/crypto.h>

#include <ctime>

namespace publish {

const char kKeygenHelp[] =
    "Makes a new 2048-bit RSA key pair. PRIVATE_OUT receives the private key (PEM,\n"
    "PKCS #8, not encrypted), readable by its owner only from the moment it exists;\n"
    "keep it off the update server. PUBLIC_OUT receives the public key (PEM), which\n"
    "the updater is built with (TESSALINE_VERIFICATION_KEY_FILE); '-' writes it to\n"
    "standard output. Prints the public key's SHA-256 fingerprint.\n"
    "\n"
    "Existing files are never replaced unless --force is given. With --force the new\n"
    "pair is written completely first, the replaced private key is kept beside it as\n"
    "PRIVATE_OUT.replaced-YYYYMMDDTHHMMSSZ, and only then does the new pair take the\n"
    "two names: a failure leaves the old pair as it was. Symbolic links, folders and\n"
    "devices are never replaced.\n"
    "\n"
    "Losing the private key ends updates for every installation built with its\n"
    "public half: keep a copy somewhere safe.\n";

namespace {

// Copies the private key about to be replaced to a new dated name beside it;
// the name of the copy, or empty with the cause.
std::string BackUp(const std::string& privatePath, std::string& cause) {
  std::string bytes;
  if (!ReadInputFile(privatePath, bytes, cause)) return {};
  const std::string stem = privatePath + ".replaced-" + UtcText(std::time(nullptr), "%Y%m%dT%H%M%SZ");
  for (int attempt = 1; attempt < 100; ++attempt) {
    const std::string name = attempt == 1 ? stem : stem + "-" + std::to_string(attempt);
    OutputFile backup;
    if (!backup.Open(name, true, cause) || !backup.Write(bytes)) break;
    if (backup.Commit(Replace::kNever, cause)) return name;
    if (cause != "already exists") break;
  }
  return {};
}

}  // namespace

int RunKeygen(const ParsedArguments& args) {
  const std::string& privatePath = args.positional[0];
  const std::string& publicPath = args.positional[1];
  const bool force = args.has("--force");
  if (privatePath == "-") return UsageError("keygen", "the private key is never written to standard output");
  if (privatePath == publicPath || SameFile(privatePath, publicPath))
    return UsageError("keygen", "PRIVATE_OUT and PUBLIC_OUT are the same file: " + privatePath);

  bool existed[2] = {false, false};
  const std::string* outputs[2] = {&privatePath, &publicPath};
  for (int i = 0; i < 2; ++i) {
    const std::string& path = *outputs[i];
    if (path == "-") continue;
    const std::string cause = OutputProblem(path);
    if (!cause.empty()) return Fail("keygen", cause, path);
    // OutputProblem has ruled out everything but a regular file or nothing.
    boost::system::error_code ec;
    existed[i] = boost::filesystem::exists(PathOf(path), ec);
    if (existed[i] && !force)
      return Fail("keygen", "refusing to replace an existing file (--force keeps the old private key as a backup)",
                  path);
  }
  // Arguments given the wrong way round would put a public key over the
  // private one, which has no backup as PUBLIC_OUT.
  if (existed[1] && HoldsPrivateKey(publicPath))
    return Fail("keygen", "holds a private key; only PRIVATE_OUT may replace one", publicPath);

  Pkey key(GenerateKey());
  if (!key) return Fail("keygen", "cannot make an RSA key (" + OpensslError() + ")");
  std::string privatePem = PrivateKeyPem(key.get());
  const std::string publicPem = PublicKeyPem(key.get());
  const std::string fingerprint = Fingerprint(key.get());
  if (privatePem.empty() || publicPem.empty() || fingerprint.empty())
    return Fail("keygen", "cannot encode the key pair (" + OpensslError() + ")");

  // The new pair, complete on disk under temporary names, before any name
  // changes hands.
  std::string cause;
  OutputFile privateOut, publicOut;
  const bool privateWritten =
      privateOut.Open(privatePath, true, cause) && privateOut.Write(privatePem) && privateOut.Complete(cause);
  OPENSSL_cleanse(&privatePem[0], privatePem.size());
  if (!privateWritten) return Fail("keygen", "cannot write the private key (" + cause + ")", privatePath);
  const bool toStdout = publicPath == "-";
  if (!toStdout &&
      !(publicOut.Open(publicPath, false, cause) && publicOut.Write(publicPem) && publicOut.Complete(cause)))
    return Fail("keygen", "cannot write the public key (" + cause + ")", publicPath);

  std::string backup;
  if (existed[0]) {
    backup = BackUp(privatePath, cause);
    if (backup.empty())
      return Fail("keygen", "cannot back up the private key it would replace (" + cause + ")", privatePath);
  }
  std::string oldPublic;
  if (existed[1] && !ReadInputFile(publicPath, oldPublic, cause))
    return Fail("keygen", "cannot read the public key it would replace (" + cause + ")", publicPath);

  const Replace replace = force ? Replace::kExisting : Replace::kNever;
  if (!toStdout && !publicOut.Commit(replace, cause)) {
    if (!backup.empty()) RemoveFile(backup);
    return Fail("keygen", "cannot write the public key (" + cause + "); the old key pair is unchanged", publicPath);
  }
  if (!privateOut.Commit(replace, cause)) {
    // The old private key is still in place: put its public half back too.
    if (!toStdout) {
      std::string ignored;
      OutputFile restore;
      if (!existed[1]) {
        RemoveFile(publicPath);
      } else if (restore.Open(publicPath, false, ignored) && restore.Write(oldPublic)) {
        restore.Commit(Replace::kExisting, ignored);
      }
    }
    if (!backup.empty()) RemoveFile(backup);
    return Fail("keygen", "cannot write the private key (" + cause + "); the old key pair is unchanged", privatePath);
  }

  SayOnStandardError(toStdout);
  if (toStdout) {
    OutputFile standardOutput;
    if (!(standardOutput.Open("-", false, cause) && standardOutput.Write(publicPem) &&
          standardOutput.Commit(Replace::kExisting, cause)))
      return Fail("keygen", "cannot write the public key (" + cause + ")", "standard output");
  }
  Say("Wrote the private key " + privatePath + " (readable by its owner only; keep it off the update server)");
  if (!backup.empty()) Say("Kept the replaced private key as " + backup);
  if (!toStdout)
    Say("Wrote the public key " + publicPath +
        " (build the updater with TESSALINE_VERIFICATION_KEY_FILE=" + publicPath + ")");
  Say("Public key SHA-256 fingerprint: " + fingerprint);
  Say("Warning: keep a copy of " + privatePath +
      " somewhere safe; if it is lost, no installation built with this public key accepts an update again.");
  return kOk;
}

}  // namespace publish
