// verify: the updater's own check of a release, with the reason when it
// would not install.
#include "tools/publish/files.h"
#include "tools/publish/keys.h"
#include "tools/publish/this_build.h"
#include "tools/publish/tool.h"
#include "tools/publish/verification.h"

#include <boost/filesystem/operations.hpp>

namespace publish {

// Help text for verify. PASS and the FAIL causes below come from the checks RunVerify makes in
// turn.
const char kVerifyHelp[] =
    "Checks PACKAGE against the signed digest of VERSION_FILE with the updater's own\n"
    "routines, and the package as the updater will install it (see 'sign --help'),\n"
    "and says PASS or why it fails. Prints the SHA-256 fingerprint of PUBLIC_KEY.\n"
    "\n"
    "--previous X.Y.Z (repeatable) names a version installations are at; the check\n"
    "fails when the updater there would not download this release. Without it,\n"
    "verify prints which installed versions will download it. X.Y.Z.N, the file\n"
    "version, counts as X.Y.Z.\n"
    "\n"
    "The check is that of the updater this tool was built with: PUBLIC_KEY must be\n"
    "its verification key (otherwise both SHA-256 fingerprints are shown and the\n"
    "check fails), and PACKAGE no larger than its TESSALINE_MAX_PACKAGE_MIB.\n"
    "--key-for-other-build checks with another key all the same, for a release\n"
    "meant for an updater built with it, and says so.\n"
    "\n"
    "Exit status 0 when it passes, 1 when it does not.\n";

// The most bytes ReadInputFile may take of a version file.
constexpr std::size_t kVersionFileLimit = 64 * 1024;

// Checks in order: the arguments, the version file, the public key, the key against this build,
// the package's readability, the size cap, then CheckRelease. Causes that mean the release would
// not install carry "FAIL: ". Tool errors, such as a file that cannot be read, do not.
int RunVerify(const ParsedArguments& args) {
  const std::string& versionPath = args.positional[0];
  const std::string& package = args.positional[1];
  const std::string& keyPath = args.positional[2];
  std::vector<ReleaseVersion> previous;
  std::string cause;
  if (!ParsePreviousVersions(args.values("--previous"), previous, cause)) return UsageError("verify", cause);

  std::string text;
  if (!ReadInputFile(versionPath, text, cause, kVersionFileLimit)) return Fail("verify", cause, versionPath);
  std::string pem;
  // The key file's PEM text is kept and handed to CheckRelease, so the signature check uses
  // exactly the key whose fingerprint was compared.
  Pkey key = LoadPublicKey(keyPath, pem, cause);
  if (!key) return Fail("verify", cause, keyPath);
  const int code = CheckKeyOfThisBuild("verify", key.get(), keyPath, args.has(kKeyForOtherBuild));
  if (code != kOk) return code;
  cause = InputProblem(package);
  if (!cause.empty()) return Fail("verify", cause, package);
  boost::system::error_code ec;
  // The size is passed on before ec is looked at, but the next line reports a size error before
  // the oversize cause is used.
  cause = OversizeProblem(boost::filesystem::file_size(PathOf(package), ec));
  if (ec) return Fail("verify", "cannot read the package's size (" + CauseOf(ec) + ")", package);
  if (!cause.empty()) return Fail("verify", "FAIL: " + cause, package);

  ReleaseFacts facts;
  if (Problem problem = CheckRelease(text, versionPath, package, pem, keyPath, previous, facts))
    return Fail("verify", "FAIL: " + problem.cause, problem.file);
  Say("PASS: " + package + " matches " + versionPath + " (version " + ToText(facts.version) + ", md5 " + facts.md5 +
      ")");
  Say("Checked with the key of SHA-256 fingerprint " + Fingerprint(key.get()));
  // Only without --previous: the installed versions that would download this release.
  if (previous.empty()) Say(InstallationsThatTake(facts.version));
  return kOk;
}

}  // namespace publish
