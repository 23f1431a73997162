// pack: a release build into the archive the updater installs, checked as
// the updater will read it before it takes its name.
#include "tools/publish/files.h"
#include "tools/publish/progress.h"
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
    "how many files were packed and their size; on a terminal a line shows the\n"
    "files and bytes packed so far, elsewhere a line at each quarter (for 16 MiB\n"
    "and more).\n"
    "\n"
    "Beside the package, OUT_DIR/Tessaline-VERSION.manifest.txt lists every packed\n"
    "file, one a line: its MD5, its size in bytes and its name in the archive, in\n"
    "the archive's order. It is for your records and is not uploaded (none is\n"
    "written for '-').\n"
    "\n"
    "Left out, with a line saying so: version-control folders (.git, .svn, .hg)\n"
    "and .env files (.env, .env.*), at any depth.\n"
    "\n"
    "Options:\n"
    "  --list            also print the lines of the manifest\n"
    "  --include-hidden  pack version-control folders and .env files too\n"
    "\n"
    "The same build gives the same bytes whatever the time zone and the files'\n"
    "times: entries in byte order of their names, each with one fixed time.\n"
    "\n"
    "Refused: a build without Tessaline.exe, or whose Tessaline.exe does not carry\n"
    "file version VERSION.n (installations would update again on every start); a\n"
    "build holding a private key in any form, whatever the file's name: PEM (RSA,\n"
    "EC, DSA, PKCS #8, encrypted, also behind certificates in a bundle), OpenSSH,\n"
    "PuTTY, PKCS #12 (.pfx, .p12, found by their structure) and DER keys; a file\n"
    "named *.key, *.pfx or *.p12; a symbolic link, a special file, or a name\n"
    "Windows cannot hold (see 'sign --help'). Nothing is written then. The\n"
    "finished package is read back with the updater's own extraction before it\n"
    "takes its name.\n";

PackOptions PackOptionsOf(const ParsedArguments& args) {
  PackOptions options;
  options.list = args.has("--list");
  options.includeHidden = args.has("--include-hidden");
  return options;
}

std::string ManifestName(const ReleaseVersion& version) { return PackageTopFolder(version) + ".manifest.txt"; }

namespace {

std::string ManifestLine(const PackedFile& file) {
  return file.md5 + "  " + std::to_string(file.size) + "  " + file.name;
}

}  // namespace

int PackInto(const std::string& command, const std::string& buildDir, const ReleaseVersion& version,
             const std::string& outDir, const PackOptions& options, std::string& packagePath) {
  BuildListing listing;
  if (Problem problem = BuildProblem(buildDir, version, options.includeHidden, listing))
    return Fail(command, problem);
  const bool toStdout = outDir == "-";
  std::unique_ptr<ScratchDirectory> scratch;
  std::string output;
  std::string manifestPath;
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
    manifestPath = Utf8Of(PathOf(outDir) / PathOf(ManifestName(version)));
    for (const std::string& path : {output, manifestPath}) {
      const std::string cause = OutputProblem(path);
      if (!cause.empty()) return Fail(command, cause, path);
    }
  }
  SayOnStandardError(toStdout);
  const std::string leftOut = LeftOutLine(listing);
  if (!leftOut.empty()) Say(leftOut);

  std::string cause;
  OutputFile out;
  if (!out.Open(output, false, cause)) return Fail(command, "cannot write (" + cause + ")", output);
  std::vector<PackedFile> packed;
  Problem problem;
  {
    ProgressLine progress(SayStream(), "Packing", listing.files.size(), listing.bytes);
    problem = WritePackage(listing, version, out.stream(),
                           [&progress](const PackStats& done) { progress.Update(done.files, done.bytes); }, packed);
    if (!problem) progress.Finish();
  }
  if (problem) return Fail(command, problem.cause, problem.file.empty() ? output : problem.file);
  if (!out.Complete(cause)) return Fail(command, "cannot write (" + cause + ")", output);
  {
    StatusLine status(SayStream(), "Reading the package back as the updater will...");
    problem = PackageProblem(out.temporaryPath(), version, PackageName(version));
  }
  if (problem) return Fail(command, "the package does not pass the updater's reading: " + problem.cause, output);

  // The manifest is complete on disk before the package takes its name, and
  // takes its own right after, so each is whole or not there at all.
  OutputFile manifest;
  if (!toStdout) {
    bool written = manifest.Open(manifestPath, false, cause);
    for (const PackedFile& file : packed) written = written && manifest.Write(ManifestLine(file) + "\n");
    if (!written || !manifest.Complete(cause))
      return Fail(command, "cannot write (" + (cause.empty() ? LastCause() : cause) + ")", manifestPath);
  }
  if (!out.Commit(Replace::kExisting, cause)) return Fail(command, "cannot write (" + cause + ")", output);
  if (!toStdout && !manifest.Commit(Replace::kExisting, cause))
    return Fail(command, "cannot write (" + cause + ")", manifestPath);

  boost::system::error_code ec;
  const auto size = fs::file_size(PathOf(output), ec);
  if (toStdout) {
    if (!CopyToStandardOutput(output, cause))
      return Fail(command, "cannot write the package (" + cause + ")", "standard output");
  }
  if (options.list)
    for (const PackedFile& file : packed) Say(ManifestLine(file));
  unsigned long long bytes = 0;
  for (const PackedFile& file : packed) bytes += file.size;
  Say("Packed " + std::to_string(packed.size()) + (packed.size() == 1 ? " file, " : " files, ") +
      HumanSize(bytes) + ", below " + PackageTopFolder(version) + "/ into " +
      (toStdout ? std::string("standard output") : output) + " (" + HumanSize(ec ? 0 : size) + ")");
  if (!toStdout) Say("Listed each file's size and MD5 in " + manifestPath + " (for your records; not uploaded)");
  packagePath = toStdout ? std::string() : output;
  return kOk;
}

int RunPack(const ParsedArguments& args) {
  const std::optional<ReleaseVersion> version = ParseReleaseVersion(args.positional[1]);
  if (!version)
    return UsageError("pack",
                      "VERSION must be MAJOR.MINOR.BUILD with numbers 0..65535, not '" + args.positional[1] + "'");
  std::string packagePath;
  return PackInto("pack", args.positional[0], *version, args.positional[2], PackOptionsOf(args), packagePath);
}

}  // namespace publish
