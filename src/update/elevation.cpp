#include "update/elevation.h"

#include "update/app.h"
#include "update/log.h"
#include "update/paths.h"
#include "update/platform.h"
#include "update/runcopy.h"
#include "update/settings.h"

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

// ---- The run through the administrator's prompt -------------------------------

namespace {

// After the elevated run: the outcome in the log, and the application
// started again with the user's rights when that run asks for it or ended it.
[[noreturn]] void EndAfterElevatedRun(const std::string& dir, const std::string& published, bool applicationRan,
                                      ElevationOutcome outcome, unsigned long exitCode) {
  const std::string stateDir = DefaultLogDirectory();
  switch (outcome) {
    case ElevationOutcome::Declined:
      PrintLine(stdout, "No update: the administrator's rights were refused; not asking again for version " +
                            published + " for a day.");
      if (!RememberElevationRefusedIn(stateDir, published))
        PrintLine(stderr, "The refusal could not be kept in " + stateDir + ".");
      break;
    case ElevationOutcome::Unavailable:
      PrintLine(stderr, "No update: the installation cannot be written and no administrator's rights can be asked for.");
      break;
    case ElevationOutcome::Finished:
      PrintLine(stdout, "The updater with an administrator's rights ended (code " + std::to_string(exitCode) + ").");
      break;
  }
  // Started from here, never from the elevated copy: the application must
  // not run with an administrator's rights. Also when the elevated copy
  // ended in a way it could not report: an application it ended runs again.
  const bool ended = applicationRan && ProcessIdsNamed(applicationExecutable()).empty();
  if ((outcome == ElevationOutcome::Finished && exitCode == kElevatedStartApplication) || ended)
    StartApplicationAgain(dir);
  EndProcess();
}

// Runs the installation's updater with an administrator's rights and
// follows the run to its end, in the copy it may hand it to.
ElevationOutcome RunElevated(const std::string& dir, unsigned long& exitCode) {
  const ElevationOutcome outcome =
      refuseElevationForTests()
          ? ElevationOutcome::Declined
          : RunElevatedCopy(dir + kPathSeparator + kUpdaterFileName, ElevatedArguments(CurrentProcessId()), exitCode);
  std::uint32_t copy = 0;
  if (outcome == ElevationOutcome::Finished && IsHandedOverCode(exitCode, copy)) {
    PrintLine(stdout, "The updater with an administrator's rights goes on in a copy of itself.");
    if (!WaitForHandedProcess(copy, exitCode)) return ElevationOutcome::Unavailable;
  }
  return outcome;
}

}  // namespace

void UpdateThroughElevatedRun(const std::string& dir, const std::string& published) {
  if (IsElevatedCopy()) {
    PrintLine(stderr, "No update: the installation " + dir + " cannot be written even with an administrator's rights.");
    ExitProcessNow(kElevatedNothingToStart);
  }
  if (ElevationRefusedRecentlyIn(DefaultLogDirectory(), published)) {
    PrintLine(stdout, "No update: the administrator's rights for version " + published +
                          " were refused less than a day ago; not asking again before then.");
    EndProcess();
  }
  PrintLine(stdout, "The installation " + dir + " cannot be written with this user's rights: asking for an administrator's.");
  const bool applicationRan = !ProcessIdsNamed(applicationExecutable()).empty();
  // The elevated copy takes the lock itself; this one waits holding nothing,
  // and from a copy of itself: the elevated run may replace the updater's
  // file, which Windows does not let happen while any process runs from it.
  UnlockInstallation();
  if (HandWaitToCopy(dir, published, applicationRan)) EndProcess();
  unsigned long exitCode = 0;
  const ElevationOutcome outcome = RunElevated(dir, exitCode);
  EndAfterElevatedRun(dir, published, applicationRan, outcome, exitCode);
}

void WaitForElevatedRun(const RunArguments& arguments) {
  unsigned long exitCode = 0;
  const ElevationOutcome outcome = RunElevated(arguments.installDir, exitCode);
  EndAfterElevatedRun(arguments.installDir, arguments.published, arguments.applicationRan, outcome, exitCode);
}
