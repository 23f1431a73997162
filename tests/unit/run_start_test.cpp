// What the start of a run rests on: the installation's lock, the check that
// a folder can be written, and the memory of a refused elevation prompt.
#include <gtest/gtest.h>

#include "support/testing.h"
#include "update/elevation.h"
#include "update/files.h"
#include "update/platform.h"

#include <boost/filesystem.hpp>

#include <string>

#include <sys/wait.h>
#include <unistd.h>

using testing_support::TempDir;

namespace {

// LockInstallation in a child process: another updater.
LockOutcome LockFromAnotherProcess(const std::string& dir) {
  const pid_t child = fork();
  if (child == 0) _exit(static_cast<int>(LockInstallation(dir)));
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<LockOutcome>(WEXITSTATUS(status));
}

}  // namespace

TEST(InstallationLock, OneUpdaterAtATime) {
  TempDir dir("tsl-lock");
  ASSERT_EQ(LockInstallation(dir.str()), LockOutcome::Held);
  EXPECT_EQ(LockFromAnotherProcess(dir.str()), LockOutcome::Taken);
  // The same folder by another spelling is the same installation.
  EXPECT_EQ(LockFromAnotherProcess(dir.str() + "/."), LockOutcome::Taken);
  // Another installation is not held by it.
  TempDir other("tsl-lock-other");
  EXPECT_EQ(LockFromAnotherProcess(other.str()), LockOutcome::Held);
  UnlockInstallation();
  EXPECT_EQ(LockFromAnotherProcess(dir.str()), LockOutcome::Held);
  EXPECT_EQ(LockInstallation(dir.str() + "/missing"), LockOutcome::Unavailable);
}

TEST(InstallationLock, ADeadHolderReleasesIt) {
  TempDir dir("tsl-lock-crash");
  // The child takes the lock and dies without a word, as a crash would.
  const pid_t child = fork();
  if (child == 0) {
    LockInstallation(dir.str());
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(LockInstallation(dir.str()), LockOutcome::Held);
  UnlockInstallation();
}

TEST(CanWriteFolder, WritableFolderAndNothingLeftBehind) {
  TempDir dir("tsl-writable");
  EXPECT_TRUE(CanWriteFolder(dir.str()));
  EXPECT_TRUE(boost::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(CanWriteFolder(dir.str() + "/missing"));
  EXPECT_FALSE(CanWriteFolder(""));
}

TEST(ElevationRefusal, AskedAgainOnlyForAnotherVersionOrAfterADay) {
  const std::time_t refusedAt = 1'800'000'000;
  const std::string record = ElevationRefusalRecord("1.2.4", refusedAt);
  struct Case {
    const char* name;
    std::string record;
    const char* version;
    std::time_t now;
    bool quiet;
  } cases[] = {
      {"the same version an hour later", record, "1.2.4", refusedAt + 3600, true},
      {"the same version just before a day", record, "1.2.4", refusedAt + kElevationQuietSeconds - 1, true},
      {"the same version a day later", record, "1.2.4", refusedAt + kElevationQuietSeconds, false},
      {"another version", record, "1.2.5", refusedAt + 60, false},
      {"a version that only starts the same", record, "1.2.40", refusedAt + 60, false},
      {"a clock set back", record, "1.2.4", refusedAt - 60, false},
      {"no record", "", "1.2.4", refusedAt, false},
      {"a damaged record", "1.2.4 yesterday\n", "1.2.4", refusedAt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ElevationRefusedRecently(c.record, c.version, c.now), c.quiet);
  }
}

TEST(ElevationRefusal, KeptInTheStateFolder) {
  TempDir dir("tsl-refusal");
  const std::string state = dir / "state/tessaline";
  EXPECT_FALSE(ElevationRefusedRecentlyIn(state, "1.2.4"));
  ASSERT_TRUE(RememberElevationRefusedIn(state, "1.2.4"));
  EXPECT_TRUE(ElevationRefusedRecentlyIn(state, "1.2.4"));
  EXPECT_FALSE(ElevationRefusedRecentlyIn(state, "1.2.5"));
}
