// Versions: the published version line read, the installed executable's
// file version read, and whether the published one calls for a package.
#pragma once

#include <optional>
#include <string>

struct VersionInfo {
  std::string majorMinor;
  std::string build;
};

bool operator==(const VersionInfo& a, const VersionInfo& b);
inline bool operator!=(const VersionInfo& a, const VersionInfo& b) { return !(a == b); }

// Splits the first line of a version file; empty fields when the line is empty
// or holds no ".".
VersionInfo ParseVersionLine(const std::string& versionFileText);
// Whether a published record is three decimal numbers, each one a file
// version can hold (0 to 65535), as "1.2" and "4".
bool IsPublishedVersion(const VersionInfo& remote);
// The installed Tessaline.exe's file version as "1.2.3.0", without a console
// line; empty when it cannot be read.
std::string InstalledFileVersion();
// The installed Tessaline.exe's version; nullopt (and a console line) when it
// cannot be read.
std::optional<VersionInfo> GetLocalVersion();

// Whether the published version calls for a package. A missing local version
// counts as older than anything. Throws std::invalid_argument or
// std::out_of_range when a field does not start with a number that fits.
bool PackageUpdateDue(const std::optional<VersionInfo>& local, const VersionInfo& remote);
