/*
 * Replays the updater's acceptance of a release in a fixed order: the version line, its
 * progression from the previous versions, the md5 field, the RSA check of the base64 signature,
 * the package's MD5 against the signed message, and last the package itself. The first failure
 * returns its Problem. facts is filled as values are learned, so facts.version is set even when a
 * later check fails.
 */
#include "tools/publish/verification.h"

#include "update/digest.h"

namespace publish {

Problem CheckRelease(const std::string& versionFileText, const std::string& versionFileName,
                     const std::string& package, const std::string& publicPem, const std::string& keyName,
                     const std::vector<ReleaseVersion>& previous, ReleaseFacts& facts) {
  const std::optional<ReleaseVersion> version = PublishedVersion(versionFileText);
  if (!version)
    return {"the first line '" + FirstLine(versionFileText) + "' is not MAJOR.MINOR.BUILD with numbers 0..65535",
            versionFileName};
  facts.version = *version;
  const std::string progression = ProgressionProblem(*version, previous);
  if (!progression.empty()) return {progression, versionFileName};
  // This only looks for "md5" anywhere in the text; DigestFieldOf picks out the field's value.
  if (versionFileText.find("md5") == std::string::npos)
    return {"no digest field (md5) in the version file", versionFileName};

  const std::string signature = Base64Decode(DigestFieldOf(versionFileText));
  // The decoded byte count goes into the failure message: a count far from the key's size points
  // to a damaged or wrapped line rather than to the wrong key.
  const std::string message = RsaPublicDecrypt(reinterpret_cast<const unsigned char*>(signature.data()),
                                               static_cast<std::int32_t>(signature.size()), publicPem);
  if (message.empty())
    return {"bad signature (" + std::to_string(signature.size()) +
                " bytes decoded; damaged, wrapped over lines, or not made with the private key of " + keyName + ")",
            versionFileName};
  facts.md5 = FileMd5Hex(package);
  if (facts.md5.empty()) return {"cannot read the package", package};
  if (!DigestCheckPasses(message, facts.md5))
    return {"digest mismatch: the package's MD5 " + facts.md5 + " is not in the signed message", package};
  // When every earlier check passes, the package's own problem, empty when there is none, is the
  // result.
  return PackageProblem(package, *version);
}

// Appends to versions and stops at the first bad text, so versions may already hold the values
// before it. No texts returns true with nothing added.
bool ParsePreviousVersions(const std::vector<std::string>& texts, std::vector<ReleaseVersion>& versions,
                           std::string& problem) {
  for (const std::string& text : texts) {
    const std::optional<ReleaseVersion> version = ParseInstalledVersion(text);
    if (!version) {
      problem = "--previous needs MAJOR.MINOR.BUILD or the file version MAJOR.MINOR.BUILD.N, with numbers 0..65535, "
                "not '" + text + "'";
      return false;
    }
    versions.push_back(*version);
  }
  return true;
}

}  // namespace publish
