// The memory of a refused elevation prompt: a user who said no to the
// administrator's prompt for a published version is not asked again for it
// for a day. Kept in the log's folder, the user's own.
#pragma once

#include <ctime>
#include <string>

inline constexpr std::time_t kElevationQuietSeconds = 24 * 60 * 60;

// The record of a refusal of the prompt for version at time now.
std::string ElevationRefusalRecord(const std::string& version, std::time_t now);
// Whether record (as written by ElevationRefusalRecord) forbids asking for
// version at time now: the same version, refused less than a day ago. A
// damaged record or one from the future forbids nothing.
bool ElevationRefusedRecently(const std::string& record, const std::string& version, std::time_t now);

// The same against the record kept in directory; false when none can be read.
bool ElevationRefusedRecentlyIn(const std::string& directory, const std::string& version);
// Keeps the refusal for version in directory; false when it cannot be written.
bool RememberElevationRefusedIn(const std::string& directory, const std::string& version);
