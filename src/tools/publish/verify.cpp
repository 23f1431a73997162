// verify: the updater's own check of a release, with the reason when it
// would not install.
#include "tools/publish/files.h"
#include "tools/publish/keys.h"
#include "tools/publish/tool.h"
#include "tools/publish/verification.h"

namespace publish {

const char kVerifyHelp[] =
    "Checks PACKAGE against the signed digest of VERSION_FILE with the updater's own\n"
    "routines, and the package as the updater will install it (see 'sign --help'),\n"
    "and says PASS or why it fails. Prints the SHA-256 fingerprint of PUBLIC_KEY.\n"
    "\n"
    "--previous X.Y.Z (repeatable) names a version installations are at; the check\n"
    "fails when the updater there would not download this release. Without it,\n"
    "verify prints which installed versions will download it.\n"
    "\n"
    "Exit status 0 when it passes, 1 when it does not.\n";

constexpr std::size_t kVersionFileLimit = 64 * 1024;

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
  Pkey key = LoadPublicKey(keyPath, pem, cause);
  if (!key) return Fail("verify", cause, keyPath);
  cause = InputProblem(package);
  if (!cause.empty()) return Fail("verify", cause, package);

  ReleaseFacts facts;
  if (Problem problem = CheckRelease(text, versionPath, package, pem, keyPath, previous, facts))
    return Fail("verify", "FAIL: " + problem.cause, problem.file);
  Say("PASS: " + package + " matches " + versionPath + " (version " + ToText(facts.version) + ", md5 " + facts.md5 +
      ")");
  Say("Checked with the key of SHA-256 fingerprint " + Fingerprint(key.get()));
  if (previous.empty()) Say(InstallationsThatTake(facts.version));
  return kOk;
}

}  // namespace publish
