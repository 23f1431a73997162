#include "update/versions.h"

#include "update/log.h"
#include "update/paths.h"
#include "update/platform.h"
#include "update/settings.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

bool operator==(const VersionInfo& a, const VersionInfo& b) {
  return a.majorMinor == b.majorMinor && a.build == b.build;
}

VersionInfo ParseVersionLine(const std::string& versionFileText) {
  VersionInfo record;
  std::string line = versionFileText;
  const std::size_t lineFeed = line.find('\n');
  if (lineFeed != std::string::npos) {
    line.erase(lineFeed);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
  }
  // A line without "." is no version at all (often an error page): it gives
  // the record of a version file that was not read.
  const std::size_t dot = line.rfind('.');
  if (line.empty() || dot == std::string::npos) return record;
  record.majorMinor = line.substr(0, dot);
  record.build = line.substr(dot + 1);
  return record;
}

namespace {

// The four numbers of the installed executable's file version, or nullopt
// with the console line that says why (not written here).
// The application beside the updater by its full path: Windows' own search
// for a bare name gives up in a folder whose path passes 260 characters, and
// every start would then count as a repair. The bare name (found in the
// current folder) only when there is none beside the updater.
std::string ApplicationPath() {
  const std::string self = RunningExecutablePath();
  const std::string::size_type cut = self.find_last_of("/\\");
  if (cut != std::string::npos) {
    const std::string beside = self.substr(0, cut + 1) + applicationExecutable();
    boost::system::error_code ignored;
    if (boost::filesystem::exists(PathOf(beside), ignored)) return beside;
  }
  return applicationExecutable();
}

std::optional<std::array<unsigned, 4>> ReadFileVersion(std::string& failureLine) {
  const std::string fileName = ApplicationPath();
  const std::uint32_t size = VersionResourceSize(fileName);
  std::vector<unsigned char> block;
  if (size == 0 || !ReadVersionResource(fileName, size, block)) {
    failureLine = "无法获取文件版本信息";
    return std::nullopt;
  }
  FixedFileVersion fixed;
  if (!QueryFixedFileInfo(block, fixed)) {
    failureLine = "Unable to obtain the file version number";
    return std::nullopt;
  }
  return std::array<unsigned, 4>{fixed.fileVersionMS >> 16, fixed.fileVersionMS & 0xFFFFu,
                                 fixed.fileVersionLS >> 16, fixed.fileVersionLS & 0xFFFFu};
}

std::string Dotted(const std::array<unsigned, 4>& numbers) {
  return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]) + "." +
         std::to_string(numbers[3]);
}

// One or more decimal digits whose value fits a 16-bit part of a file version.
bool IsVersionNumber(const std::string& text) {
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

std::optional<VersionInfo> GetLocalVersion() {
  std::string failureLine;
  const std::optional<std::array<unsigned, 4>> numbers = ReadFileVersion(failureLine);
  if (!numbers) {
    PrintLine(stdout, failureLine);
    return std::nullopt;
  }
  PrintLine(stdout, "版本号：" + Dotted(*numbers));
  return VersionInfo{std::to_string((*numbers)[0]) + "." + std::to_string((*numbers)[1]),
                     std::to_string((*numbers)[2])};
}

std::string InstalledFileVersion() {
  std::string ignored;
  const std::optional<std::array<unsigned, 4>> numbers = ReadFileVersion(ignored);
  return numbers ? Dotted(*numbers) : std::string();
}

bool IsPublishedVersion(const VersionInfo& remote) {
  const std::size_t dot = remote.majorMinor.find('.');
  if (dot == std::string::npos) return false;
  return IsVersionNumber(remote.majorMinor.substr(0, dot)) && IsVersionNumber(remote.majorMinor.substr(dot + 1)) &&
         IsVersionNumber(remote.build);
}

bool PackageUpdateDue(const std::optional<VersionInfo>& local, const VersionInfo& remote) {
  if (!local) {
    // Nothing installed can be read, so any published version is newer; the
    // published one must still be a number, as it is below.
    std::stoi(remote.majorMinor);
    std::stoi(remote.build);
    return true;
  }
  // Only the leading number of majorMinor counts: the minor number takes no
  // part in the decision.
  if (std::stoi(remote.majorMinor) > std::stoi(local->majorMinor)) return true;
  return std::stoi(remote.build) > std::stoi(local->build);
}
