#include "tools/publish/core.h"

#include "update/versions.h"

#include <algorithm>
#include <cstdio>

namespace publish {

std::optional<ReleaseVersion> ParseReleaseVersion(const std::string& text) {
  unsigned parts[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.', start) : text.size();
    if (end == std::string::npos) return std::nullopt;
    const std::size_t length = end - start;
    if (length == 0 || length > 5 || (length > 1 && text[start] == '0')) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = start; k < end; ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[k] - '0');
    }
    if (value > 65535) return std::nullopt;
    parts[i] = value;
    start = end + 1;
  }
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

std::optional<ReleaseVersion> ParseInstalledVersion(const std::string& text) {
  const std::size_t lastDot = text.rfind('.');
  if (lastDot != std::string::npos && std::count(text.begin(), text.end(), '.') == 3) {
    // The fourth number is held to the same form as the others, so that a
    // mistyped version is refused rather than cut short.
    if (!ParseReleaseVersion("0.0." + text.substr(lastDot + 1))) return std::nullopt;
    return ParseReleaseVersion(text.substr(0, lastDot));
  }
  return ParseReleaseVersion(text);
}

std::string ToText(const ReleaseVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.build);
}

std::string PackageTopFolder(const ReleaseVersion& version) { return "Tessaline-" + ToText(version); }

std::string PackageName(const ReleaseVersion& version) { return PackageTopFolder(version) + ".zip"; }

std::optional<ReleaseVersion> PublishedVersion(const std::string& versionFileText) {
  const VersionInfo published = ParseVersionLine(versionFileText);
  if (published.build.empty()) return std::nullopt;
  return ParseReleaseVersion(published.majorMinor + "." + published.build);
}

std::string FirstLine(const std::string& versionFileText) {
  constexpr std::size_t kLongest = 80;
  const std::string line = versionFileText.substr(0, versionFileText.find('\n'));
  return line.size() > kLongest ? line.substr(0, kLongest) + "..." : line;
}

std::string FormatVersionFile(const ReleaseVersion& version, const std::string& signatureBase64) {
  return ToText(version) + "\nmd5:" + signatureBase64 + "\n";
}

namespace {

VersionInfo RecordOf(const ReleaseVersion& version) {
  return VersionInfo{std::to_string(version.major) + "." + std::to_string(version.minor),
                     std::to_string(version.build)};
}

// The installation at `installed` would take `release`: the updater starts
// at all only when the version texts differ, and then downloads only when
// its numeric decision says so.
bool Reaches(const ReleaseVersion& installed, const ReleaseVersion& release) {
  const VersionInfo local = RecordOf(installed);
  const VersionInfo remote = RecordOf(release);
  return local == remote || PackageUpdateDue(local, remote);
}

std::string JoinVersions(const std::vector<ReleaseVersion>& versions) {
  std::string text;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) text += i + 1 == versions.size() ? " and " : ", ";
    text += ToText(versions[i]);
  }
  return text;
}

}  // namespace

std::string ProgressionProblem(const ReleaseVersion& release, const std::vector<ReleaseVersion>& previous) {
  std::vector<ReleaseVersion> stranded;
  for (const ReleaseVersion& installed : previous) {
    if (Reaches(installed, release)) continue;
    const bool listed = std::any_of(stranded.begin(), stranded.end(),
                                    [&](const ReleaseVersion& v) { return ToText(v) == ToText(installed); });
    if (!listed) stranded.push_back(installed);
  }
  if (stranded.empty()) return {};

  // The smallest build on the same major and minor that every listed
  // installation downloads; failing that, the next major number.
  unsigned build = 0;
  unsigned major = release.major;
  for (const ReleaseVersion& installed : previous) {
    if (installed.major >= release.major) build = std::max(build, installed.build + 1);
    major = std::max(major, installed.major + 1);
  }
  std::string instead;
  ReleaseVersion suggestion{release.major, release.minor, build};
  if (build <= 65535 &&
      std::all_of(previous.begin(), previous.end(), [&](const ReleaseVersion& v) { return Reaches(v, suggestion); })) {
    instead = "publish " + ToText(suggestion) + " or later instead";
  } else if (major <= 65535) {
    instead = "publish " + std::to_string(major) + ".0.0 or later instead";
  } else {
    instead = "no version can reach them";
  }
  return "installations at " + JoinVersions(stranded) + " will not download " + ToText(release) +
         ": the updater compares the major number, then the build number; " + instead;
}

std::string InstallationsThatTake(const ReleaseVersion& release) {
  std::vector<std::string> groups;
  if (release.major == 1) groups.push_back("those at major number 0");
  if (release.major > 1) groups.push_back("those at a major number below " + std::to_string(release.major));
  if (release.build > 0)
    groups.push_back("those whose build number (the third) is below " + std::to_string(release.build));
  if (groups.empty())
    return "No installation at another version will download " + ToText(release) +
           ": its major and build numbers are 0, and the updater needs one of them higher than the installed one";
  std::string line = "Installations that will download " + ToText(release) + ": " + groups[0];
  if (groups.size() > 1) line += ", and " + groups[1];
  return line + "; the minor number takes no part";
}

std::string HumanSize(unsigned long long bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

// ---- Command line ------------------------------------------------------------

const std::vector<std::string>& ParsedArguments::values(const std::string& name) const {
  static const std::vector<std::string> kNone;
  const auto it = options.find(name);
  return it == options.end() ? kNone : it->second;
}

ParsedArguments ParseArguments(const std::vector<std::string>& args, const std::vector<OptionRule>& accepted) {
  ParsedArguments parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const auto rule =
        std::find_if(accepted.begin(), accepted.end(), [&](const OptionRule& s) { return s.name == name; });
    if (rule == accepted.end()) {
      if (parsed.error.empty()) parsed.error = "unknown option '" + name + "'";
      continue;
    }
    std::string value;
    if (!rule->takesValue) {
      if (equals != std::string::npos && parsed.error.empty()) parsed.error = "option '" + name + "' takes no value";
    } else if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      if (parsed.error.empty()) parsed.error = "option '" + name + "' needs a value";
      continue;
    }
    parsed.options[name].push_back(value);
  }
  return parsed;
}

}  // namespace publish
