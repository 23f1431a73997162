// release: pack, sign and verify in one go, and what to upload where.
#include "tools/publish/files.h"
#include "tools/publish/keys.h"
#include "tools/publish/tool.h"
#include "tools/publish/verification.h"

#include "update/settings.h"

namespace publish {

const char kReleaseHelp[] =
    "Packs BUILD_DIR (see 'pack --help'), signs the package with PRIVATE (see\n"
    "'sign --help') and verifies the result, writing Tessaline-VERSION.zip and\n"
    "version into OUT_DIR. Then prints what to upload where, in order: the package\n"
    "first, the version file last, so that no installation reads a version file\n"
    "whose package is not there yet. The addresses are the ones this build of the\n"
    "updater is configured with (TESSALINE_PACKAGE_URL_PREFIX followed by\n"
    "VERSION.zip, and TESSALINE_VERSION_URL).\n"
    "\n"
    "--previous X.Y.Z (repeatable) names a version installations are at; see\n"
    "'sign --help'. It is checked before anything is written.\n"
    "\n"
    "--list and --include-hidden work as for pack. OUT_DIR also receives\n"
    "Tessaline-VERSION.manifest.txt, the list of the packed files (see 'pack\n"
    "--help'), for your records: it is not uploaded.\n";

int RunRelease(const ParsedArguments& args) {
  const std::string& buildDir = args.positional[0];
  const std::string& privateKey = args.positional[2];
  const std::string& outDir = args.positional[3];
  const std::optional<ReleaseVersion> version = ParseReleaseVersion(args.positional[1]);
  if (!version)
    return UsageError("release", "VERSION must be MAJOR.MINOR.BUILD with numbers 0..65535, not '" +
                                     args.positional[1] + "'");
  if (outDir == "-") return UsageError("release", "OUT_DIR must be a folder, not standard output");
  std::vector<ReleaseVersion> previous;
  std::string cause;
  if (!ParsePreviousVersions(args.values("--previous"), previous, cause)) return UsageError("release", cause);

  // Everything that can be known before a file is written is checked first.
  cause = ProgressionProblem(*version, previous);
  if (!cause.empty()) return Fail("release", cause);
  Pkey key = LoadPrivateKey(privateKey, cause);
  if (!key) return Fail("release", cause, privateKey);
  const std::string versionFile = Utf8Of(PathOf(outDir) / "version");
  cause = OutputProblem(versionFile);
  if (!cause.empty() && cause != "its directory does not exist") return Fail("release", cause, versionFile);
  if (InputProblem(versionFile).empty() && (SameFile(versionFile, privateKey) || HoldsPemKey(versionFile)))
    return Fail("release", "holds a key; refusing to replace it", versionFile);

  std::string package;
  int code = PackInto("release", buildDir, *version, outDir, PackOptionsOf(args), package);
  if (code != kOk) return code;
  code = SignInto("release", package, *version, privateKey, versionFile, previous);
  if (code != kOk) return code;

  // What was written, read back from the disk and checked once more.
  std::string text;
  if (!ReadInputFile(versionFile, text, cause)) return Fail("release", cause, versionFile);
  ReleaseFacts facts;
  if (Problem problem = CheckRelease(text, versionFile, package, PublicKeyPem(key.get()), privateKey, previous, facts))
    return Fail("release", "FAIL: " + problem.cause, problem.file);
  Say("Verified: " + package + " matches " + versionFile);
  if (previous.empty()) Say(InstallationsThatTake(*version));
  Say("Upload, in this order (the addresses this build of the updater uses):");
  Say("  1. " + package + "  ->  " + packageUrlPrefix() + ToText(*version) + ".zip");
  Say("  2. " + versionFile + "  ->  " + versionUrl() + "  (last: installations act on it at once)");
  Say("Then check what is live: " + std::string(kToolName) + " check-live " + versionUrl() + " " +
      packageUrlPrefix() + " PUBLIC_KEY");
  return kOk;
}

}  // namespace publish
