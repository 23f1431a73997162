// The publisher tool's parsing: release versions, version files and its
// command line. What the tool writes must read back the same in the
// updater's own routines, or a release it accepts could install nothing.
#include "tools/publish/core.h"
#include "tools/publish/keys.h"
#include "tools/publish/verification.h"
#include "update/digest.h"
#include "update/versions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace publish;

namespace {

// The input as words, split at NUL bytes, as a command line reaches main.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\0', start);
    words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return words;
    start = end + 1;
  }
}

void CheckVersionText(const std::string& text) {
  // An installed version is the release version, or that and a fourth
  // number after a dot, in the same spelling.
  if (const auto installed = ParseInstalledVersion(text)) {
    const std::string release = ToText(*installed);
    if (text != release && text.compare(0, release.size() + 1, release + ".") != 0) std::abort();
  }
  const auto version = ParseReleaseVersion(text);
  if (!version) return;
  // Only the canonical spelling is a release version, so it reads back as
  // the very text the updater will compare.
  if (ToText(*version) != text) std::abort();
  if (version->major > 65535 || version->minor > 65535 || version->build > 65535) std::abort();
}

void CheckVersionFile(const std::string& text, const std::string& signature) {
  if (const auto announced = PublishedVersion(text)) {
    // The tool and the updater must read the same version from one file.
    const VersionInfo seen = ParseVersionLine(text);
    if (seen.majorMinor + "." + seen.build != ToText(*announced)) std::abort();
  }
  FirstLine(text);

  const auto version = ParseReleaseVersion(text.substr(0, text.find('\n')));
  if (!version) return;
  const std::string file = FormatVersionFile(*version, EncodeBase64(signature));
  const auto reread = PublishedVersion(file);
  if (!reread || ToText(*reread) != ToText(*version)) std::abort();
  if (Base64Decode(DigestFieldOf(file)) != signature) std::abort();
  const std::vector<ReleaseVersion> previous{*version};
  ProgressionProblem(*version, previous);
  InstallationsThatTake(*version);
}

void CheckArguments(const std::vector<std::string>& words) {
  static const std::vector<OptionRule> kAccepted = {{"--force", false}, {"--previous", true}, {"--ca-file", true}};
  const ParsedArguments parsed = ParseArguments(words, kAccepted);
  if (!parsed.error.empty()) return;
  for (const auto& option : parsed.options) {
    bool known = false;
    for (const OptionRule& rule : kAccepted) known = known || rule.name == option.first;
    if (!known || option.second.empty()) std::abort();
  }
  std::vector<ReleaseVersion> versions;
  std::string problem;
  if (parsed.has("--previous") && ParsePreviousVersions(parsed.values("--previous"), versions, problem) &&
      versions.size() != parsed.values("--previous").size())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> words = Words(text);
  for (const std::string& word : words) CheckVersionText(word);
  CheckVersionFile(words[0], text.substr(words[0].size()));
  CheckArguments(words);
  HumanSize(size * 0x9E3779B97F4A7C15ull);
  return 0;
}
