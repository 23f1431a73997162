#include "update/elevation.h"

#include "update/paths.h"

#include <boost/filesystem.hpp>

#include <cstdio>
#include <sstream>

namespace {

const char kRecordName[] = "elevation-refused";

std::string RecordPath(const std::string& directory) { return directory + kPathSeparator + kRecordName; }

}  // namespace

std::string ElevationRefusalRecord(const std::string& version, std::time_t now) {
  return version + " " + std::to_string(static_cast<long long>(now)) + "\n";
}

bool ElevationRefusedRecently(const std::string& record, const std::string& version, std::time_t now) {
  std::istringstream in(record);
  std::string recordedVersion;
  long long when = 0;
  if (!(in >> recordedVersion >> when) || recordedVersion != version) return false;
  // A clock set back must not silence the prompt for good.
  if (when > static_cast<long long>(now)) return false;
  return static_cast<long long>(now) - when < static_cast<long long>(kElevationQuietSeconds);
}

bool ElevationRefusedRecentlyIn(const std::string& directory, const std::string& version) {
  if (directory.empty()) return false;
  File file = OpenUtf8File(RecordPath(directory), "rb");
  if (!file) return false;
  char buffer[256];
  const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
  return ElevationRefusedRecently(std::string(buffer, got), version, std::time(nullptr));
}

bool RememberElevationRefusedIn(const std::string& directory, const std::string& version) {
  if (directory.empty()) return false;
  boost::system::error_code ignored;
  boost::filesystem::create_directories(PathOf(directory), ignored);
  File file = OpenUtf8File(RecordPath(directory), "wb");
  if (!file) return false;
  const std::string record = ElevationRefusalRecord(version, std::time(nullptr));
  return std::fwrite(record.data(), 1, record.size(), file.get()) == record.size() && std::fflush(file.get()) == 0;
}
