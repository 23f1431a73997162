// The update of an installation only an administrator can write: the run
// through the administrator's prompt, and the memory of a refused prompt (a
// user who said no to it for a published version is not asked again for it
// for a day; kept in the log's folder, the user's own).
#pragma once

#include "update/runcopy.h"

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

// The unelevated run's way to the update of the installation in dir, which
// it cannot write: asks for an administrator's rights for the published
// version (not within a day of a refusal of that version), waits for the
// elevated run, from a copy of itself where it can, and starts the
// application again with the user's rights when that run ended it. In the
// elevated copy itself it only says the folder cannot be written. Ends the
// process.
[[noreturn]] void UpdateThroughElevatedRun(const std::string& dir, const std::string& published);
// The process that waits in the user's temporary folder for the elevated
// run of the installation, then starts the application with the user's
// rights when that run ended it.
[[noreturn]] void WaitForElevatedRun(const RunArguments& arguments);
