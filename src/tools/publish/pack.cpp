// pack: a release build into the archive the updater installs, checked as
// the updater will read it before it takes its name.
#include "tools/publish/files.h"
#include "tools/publish/tool.h"

#include <boost/filesystem.hpp>

#include <memory>

namespace fs = boost::filesystem;

namespace publish {

const char kPackHelp[] =
    "Writes OUT_DIR/Tessaline-VERSION.zip holding every file below BUILD_DIR, at the\n"
    "same relative places, below one top folder Tessaline-VERSION; '-' as OUT_DIR\n"
    "writes the package to standard output. OUT_DIR is made when missing and must\n"
    "not lie inside BUILD_DIR; an older package of that name is replaced. Prints\n"
    "how many files were packed and their size.\n"
    "\n"
    "The same build gives the same bytes whatever the time zone and the files'\n"
    "times: entries in byte order of their names, each with one fixed time.\n"
    "\n"
    "Refused: a build without Tessaline.exe, or whose Tessaline.exe does not carry\n"
    "file version VERSION.n (installations would update again on every start); a\n"
    "build holding a private key (*.key, or *.pem holding PRIVATE KEY), a symbolic\n"
    "link, a special file, or a name Windows cannot hold (see 'sign --help'). The\n"
    "finished package is read back with the updater's own extraction before it\n"
    "takes its name.\n";

int PackInto(const std::string& command, const std::string& buildDir, const ReleaseVersion& version,
             const std::string& outDir, std::string& packagePath) {
  if (Problem problem = BuildProblem(buildDir, version)) return Fail(command, problem);
  const bool toStdout = outDir == "-";
  std::unique_ptr<ScratchDirectory> scratch;
  std::string output;
  if (toStdout) {
    scratch = std::make_unique<ScratchDirectory>();
    if (!scratch->ok()) return Fail(command, "cannot make a scratch folder in the temporary directory");
    output = Utf8Of(PathOf(scratch->path()) / PathOf(PackageName(version)));
  } else {
    if (IsInside(outDir, buildDir))
      return Fail(command, "the output folder lies inside the build folder (the package would carry older packages)",
                  outDir);
    boost::system::error_code ec;
    fs::create_directories(PathOf(outDir), ec);
    if (!fs::is_directory(PathOf(outDir)))
      return Fail(command, "cannot make the output folder (" + (ec ? CauseOf(ec) : "not a folder") + ")",
                  outDir);
    output = Utf8Of(PathOf(outDir) / PathOf(PackageName(version)));
    const std::string cause = OutputProblem(output);
    if (!cause.empty()) return Fail(command, cause, output);
  }

  std::string cause;
  OutputFile out;
  if (!out.Open(output, false, cause)) return Fail(command, "cannot write (" + cause + ")", output);
  PackStats stats;
  if (Problem problem = WritePackage(buildDir, version, out.stream(), stats))
    return Fail(command, problem.cause, problem.file.empty() ? output : problem.file);
  if (!out.Complete(cause)) return Fail(command, "cannot write (" + cause + ")", output);
  if (Problem problem = PackageProblem(out.temporaryPath(), version, PackageName(version)))
    return Fail(command, "the package does not pass the updater's reading: " + problem.cause, output);
  if (!out.Commit(Replace::kExisting, cause)) return Fail(command, "cannot write (" + cause + ")", output);

  boost::system::error_code ec;
  const auto size = fs::file_size(PathOf(output), ec);
  if (toStdout) {
    if (!CopyToStandardOutput(output, cause))
      return Fail(command, "cannot write the package (" + cause + ")", "standard output");
  }
  SayOnStandardError(toStdout);
  Say("Packed " + std::to_string(stats.files) + (stats.files == 1 ? " file, " : " files, ") + HumanSize(stats.bytes) +
      ", below " + PackageTopFolder(version) + "/ into " + (toStdout ? std::string("standard output") : output) + " (" +
      HumanSize(ec ? 0 : size) + ")");
  packagePath = toStdout ? std::string() : output;
  return kOk;
}

int RunPack(const ParsedArguments& args) {
  const std::optional<ReleaseVersion> version = ParseReleaseVersion(args.positional[1]);
  if (!version)
    return UsageError("pack",
                      "VERSION must be MAJOR.MINOR.BUILD with numbers 0..65535, not '" + args.positional[1] + "'");
  std::string packagePath;
  return PackInto("pack", args.positional[0], *version, args.positional[2], packagePath);
}

}  // namespace publish
