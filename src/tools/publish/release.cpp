// release: pack, sign and verify in one go, and what to upload where.
#include "tools/publish/files.h"
#include "tools/publish/keys.h"
#include "tools/publish/release_folder.h"
#include "tools/publish/this_build.h"
#include "tools/publish/tool.h"
#include "tools/publish/verification.h"

#include "update/settings.h"

#include <boost/filesystem/operations.hpp>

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
    "The release is checked against the updater this tool was built with: PRIVATE\n"
    "must be the private half of its verification key (the message gives both\n"
    "fingerprints), and the package no larger than its TESSALINE_MAX_PACKAGE_MIB.\n"
    "--key-for-other-build signs with another key all the same, for an updater\n"
    "built with that key's public half, and says so.\n"
    "\n"
    "Both files are made in a scratch folder beside OUT_DIR and only then renamed\n"
    "into it, the version file last: OUT_DIR always holds a matching pair. An\n"
    "interrupted run (Ctrl-C, SIGTERM) or a refused one leaves OUT_DIR as it was;\n"
    "the scratch folder of a run that was killed is removed by the next one.\n"
    "\n"
    "--previous X.Y.Z or X.Y.Z.N (repeatable) names a version installations are\n"
    "at; see 'sign --help'. It is checked before anything is written.\n"
    "\n"
    "--list and --include-hidden work as for pack. OUT_DIR also receives\n"
    "Tessaline-VERSION.manifest.txt, the list of the packed files (see 'pack\n"
    "--help'), for your records: it is not uploaded.\n";

int RunRelease(const ParsedArguments& args) {
  const std::string& buildDir = args.positional[0];
  // The positional order is BUILD_DIR, VERSION, PRIVATE, OUT_DIR; VERSION (index 1) is parsed just
  // below.
  const std::string& privateKey = args.positional[2];
  const std::string& outDir = args.positional[3];
  const std::optional<ReleaseVersion> version = ParseReleaseVersion(args.positional[1]);
  if (!version)
    return UsageError("release", "VERSION must be MAJOR.MINOR.BUILD with numbers 0..65535, not '" +
                                     args.positional[1] + "'");
  if (outDir == "-") return UsageError("release", "OUT_DIR must be a folder, not standard output");
  std::vector<ReleaseVersion> previous;
  std::string cause;
  // A malformed --previous value is a usage error, reported before the key is loaded or any file
  // is touched.
  if (!ParsePreviousVersions(args.values("--previous"), previous, cause)) return UsageError("release", cause);

  // Everything that can be known before a file is written is checked first.
  cause = ProgressionProblem(*version, previous);
  if (!cause.empty()) return Fail("release", cause);
  Pkey key = LoadPrivateKey(privateKey, cause);
  if (!key) return Fail("release", cause, privateKey);
  const bool otherBuild = args.has(kKeyForOtherBuild);
  // The key is compared with this build's verification key unless --key-for-other-build is given;
  // any code other than kOk is already reported and is returned as it is.
  int code = CheckKeyOfThisBuild("release", key.get(), privateKey, otherBuild);
  if (code != kOk) return code;
  const std::string versionFile = Utf8Of(PathOf(outDir) / "version");
  cause = OutputProblem(versionFile);
  // The only problem let through is a missing OUT_DIR, because PutInPlace makes that folder later;
  // Prepare makes the folder above it.
  if (!cause.empty() && cause != "its directory does not exist") return Fail("release", cause, versionFile);
  // An existing version file that is the private key, or that holds a PEM key, would be replaced
  // by the final rename, so it is refused here.
  if (InputProblem(versionFile).empty() && (SameFile(versionFile, privateKey) || HoldsPemKey(versionFile)))
    return Fail("release", "holds a key; refusing to replace it", versionFile);
  // Packing a build folder that contains OUT_DIR would put earlier packages into the new one.
  if (IsInside(outDir, buildDir))
    return Fail("release",
                "the output folder lies inside the build folder (the package would carry older packages)", outDir);

  // From here on, every early return runs the destructor, which drops the lock and removes this
  // run's scratch folder, so OUT_DIR stays untouched.
  ReleaseFolder folder(outDir);
  // Prepare must succeed before scratch() is used, because it creates the scratch directory that
  // scratch() returns.
  if (Problem problem = folder.Prepare()) return Fail("release", problem);
  std::string package;
  code = PackInto("release", buildDir, *version, folder.scratch(), PackOptionsOf(args), package);
  if (code != kOk) return code;
  boost::system::error_code ec;
  // The size is passed on at once, but ec is checked first, so an unreadable size is reported as
  // such rather than judged as a size.
  cause = OversizeProblem(boost::filesystem::file_size(PathOf(package), ec));
  if (ec) return Fail("release", "cannot read the package's size (" + CauseOf(ec) + ")", package);
  // An oversized package is blamed on BUILD_DIR, since that folder's contents made it too large.
  if (!cause.empty()) return Fail("release", cause, buildDir);
  const std::string newVersionFile = Utf8Of(PathOf(folder.scratch()) / "version");
  // The version file is signed into the scratch folder beside the package, so OUT_DIR still holds
  // the old pair at this point.
  code = SignInto("release", package, *version, privateKey, newVersionFile, previous);
  if (code != kOk) return code;

  // What was written, read back from the disk and checked once more.
  std::string text;
  if (!ReadInputFile(newVersionFile, text, cause)) return Fail("release", cause, newVersionFile);
  ReleaseFacts facts;
  // The check uses the public half of the loaded key, so a signature that fails to match that key
  // stops the run before PutInPlace.
  if (Problem problem =
          CheckRelease(text, newVersionFile, package, PublicKeyPem(key.get()), privateKey, previous, facts))
    return Fail("release", "FAIL: " + problem.cause, problem.file);
  // Only a verified pair is moved into OUT_DIR; if a rename fails or the run is interrupted,
  // PutInPlace puts the old pair back.
  if (Problem problem = folder.PutInPlace(PackageName(*version), ManifestName(*version)))
    return Fail("release", problem);

  // The path is built from OUT_DIR as the user typed it, so the printed paths match the command
  // line.
  const std::string placed = Utf8Of(PathOf(outDir) / PathOf(PackageName(*version)));
  Say("Verified: " + placed + " matches " + versionFile);
  // The list of installations that will take this version is printed only when no --previous was
  // given.
  if (previous.empty()) Say(InstallationsThatTake(*version));
  Say(std::string("Upload, in this order (the addresses this build of the updater uses") +
      (otherBuild ? "; the build this release is for may use others):" : "):"));
  Say("  1. " + placed + "  ->  " + packageUrlPrefix() + ToText(*version) + ".zip");
  Say("  2. " + versionFile + "  ->  " + versionUrl() + "  (last: installations act on it at once)");
  // For another build, check-live needs that build's addresses and key spelled out; otherwise it
  // uses this build's own.
  Say("Then check what is live: " + std::string(kToolName) + " check-live" +
      (otherBuild ? " VERSION_URL PACKAGE_URL_PREFIX PUBLIC_KEY" : "  (this build's addresses and key)"));
  return kOk;
}

}  // namespace publish
