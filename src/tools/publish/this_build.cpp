/*
 * Ties the tool to the updater it was built with. ThisBuildKey reads that updater's verification
 * key from its PEM text, and CheckKeyOfThisBuild compares a given key's SHA-256 fingerprint with
 * it. OversizeProblem applies the updater's package size cap, and ToolUserAgent names the tool's
 * requests. Each call to CheckKeyOfThisBuild reads the key again; nothing is kept between calls.
 */
#include "tools/publish/this_build.h"

#include "tools/publish/core.h"
#include "tools/publish/keys.h"
#include "tools/publish/tool.h"

#include "update/network.h"
#include "update/settings.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace publish {

Pkey ThisBuildKey(std::string& pem, std::string& cause) {
  pem = verificationKey();
  // The memory BIO reads pem's own buffer, so pem, the caller's out-parameter, must stay unchanged
  // until PEM_read_bio_PUBKEY returns. A null BIO yields a null key.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Empties OpenSSL's error queue, so a failed read leaves no stale error for a later OpenSSL call
  // to report as its own.
  ERR_clear_error();
  // The configure step refuses a build without a readable key; only a test
  // build's override can name a file that holds none.
  if (!key) cause = "no PEM public key";
  return key;
}

int CheckKeyOfThisBuild(const std::string& command, EVP_PKEY* key, const std::string& keyPath, bool otherBuild) {
  const std::string given = Fingerprint(key);
  std::string pem, cause;
  Pkey own = ThisBuildKey(pem, cause);
  // An unreadable build key leaves built empty. The next line then never passes, so without
  // otherBuild an unreadable key always fails with its cause.
  const std::string built = own ? Fingerprint(own.get()) : std::string();
  if (!built.empty() && given == built) return kOk;
  const std::string builtText = built.empty() ? "which cannot be read: " + cause : "SHA-256 fingerprint " + built;
  // With otherBuild a mismatch still passes: one line says the release is for another build, and
  // kOk lets the command go on.
  if (otherBuild) {
    Say("For another build: the key of SHA-256 fingerprint " + given + " is not the one this build's updater holds (" +
        builtText + "); installations of this build refuse what it signs");
    return kOk;
  }
  return Fail(command,
              "the key of SHA-256 fingerprint " + given + " is not the one this build's updater checks packages with (" +
                  builtText + "), so its installations would refuse the release; build the updater with that key's "
                  "public half (TESSALINE_VERIFICATION_KEY_FILE), or give " + kKeyForOtherBuild +
                  " for a release meant for another build",
              keyPath);
}

std::string OversizeProblem(unsigned long long bytes) {
  const unsigned long long cap = maxPackageBytes();
  // The updater refuses a package only past the cap: one of exactly that
  // size downloads.
  if (bytes <= cap) return {};
  return "the package is " + std::to_string(bytes) + " bytes (" + HumanSize(bytes) + "), larger than the " +
         std::to_string(cap) + " bytes (" + HumanSize(cap) +
         ") this build's updater downloads (TESSALINE_MAX_PACKAGE_MIB)";
}

std::string ToolUserAgent() {
  return std::string(kToolName) + "/" + kToolVersion + " (" + UserAgentSystem() + ")";
}

}  // namespace publish
