// The publisher's tool, its pure part: versions, the version file's text,
// the command line and the updater's decision seen from the publisher's side.
// No I/O here, so each function can be tested and fuzzed on its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace publish {

constexpr int kOk = 0;
constexpr int kFailed = 1;  // a check failed, or a file could not be used
constexpr int kUsage = 2;   // the command line is wrong

// A release version MAJOR.MINOR.BUILD, each a 16-bit file version field.
struct ReleaseVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned build = 0;
};

// nullopt unless text is three decimal numbers 0..65535 without leading
// zeros, signs or blanks (the updater compares version texts as they stand).
std::optional<ReleaseVersion> ParseReleaseVersion(const std::string& text);
// An installed version as a publisher may copy it: the release version
// X.Y.Z, or the four-part file version X.Y.Z.N that the User-Agent and the
// executable's properties show. N is dropped, as the updater drops it.
std::optional<ReleaseVersion> ParseInstalledVersion(const std::string& text);
std::string ToText(const ReleaseVersion& version);
// "Tessaline-X.Y.Z.zip", the name the updater downloads for version.
std::string PackageName(const ReleaseVersion& version);
// "Tessaline-X.Y.Z", the one top folder of a package.
std::string PackageTopFolder(const ReleaseVersion& version);

// The version a version file announces, read as the updater reads its first
// line; nullopt unless that is a release version (a line the updater splits
// but that is no version would download a package on every start).
std::optional<ReleaseVersion> PublishedVersion(const std::string& versionFileText);
// The first line of a version file, cut to a length fit for a message.
std::string FirstLine(const std::string& versionFileText);

// The version file for a signature already in base64: the version line, then
// "md5:" and the signature, each ended by a line feed.
std::string FormatVersionFile(const ReleaseVersion& version, const std::string& signatureBase64);

// Empty when an installation at every one of previous downloads release by
// the updater's numeric decision (or already is at it); otherwise one
// sentence saying which does not, why, and which version would.
std::string ProgressionProblem(const ReleaseVersion& release, const std::vector<ReleaseVersion>& previous);
// One line naming the installed versions that will download release.
std::string InstallationsThatTake(const ReleaseVersion& release);

// "1.5 MiB", "12 KiB", "300 bytes".
std::string HumanSize(unsigned long long bytes);

// ---- Command line ------------------------------------------------------------

struct OptionRule {
  std::string name;  // "--force"
  bool takesValue = false;
};

struct ParsedArguments {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> options;  // name -> values ("" for flags)
  bool help = false;
  std::string error;  // the first usage problem; empty when none

  bool has(const std::string& name) const { return options.count(name) != 0; }
  const std::vector<std::string>& values(const std::string& name) const;
};

// Reads args (the words after the command) against the accepted options.
// "--name value" and "--name=value" both give a value; "--" ends options;
// "-" alone is a positional argument (standard output or input).
ParsedArguments ParseArguments(const std::vector<std::string>& args, const std::vector<OptionRule>& accepted);

}  // namespace publish
