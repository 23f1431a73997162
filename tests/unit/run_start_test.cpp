// What the start of a run rests on: the installation's lock, the check that
// a folder can be written, and the memory of a refused elevation prompt.
#include <gtest/gtest.h>

#include "support/testing.h"
#include "update/elevation.h"
#include "update/files.h"
#include "update/platform.h"
#include "update/runcopy.h"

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

// ---- The command lines the updater gives its copies ------------------------------

namespace {

std::vector<std::string> ArgumentsOf(const std::string& tail) {
  std::vector<std::string> words = SplitCommandLine("\"C:\\Program Files\\Tessaline\\TessalineUpdater.exe\" " + tail);
  return std::vector<std::string>(words.begin() + 1, words.end());
}

}  // namespace

TEST(RunArguments, TheWaiterReadsBackWhatTheRunKnew) {
  // Folders as Windows users have them: blanks, a trailing backslash that
  // would swallow the closing quote, quotes and backslashes together, and
  // names in other scripts.
  const std::vector<std::string> folders = {
      "C:\\Program Files\\Tessaline", "C:\\Program Files\\Tessaline\\", "D:\\a \\\" b\\\\", "C:\\用户\\Tessaline 3D",
      "\\\\server\\share\\Tessaline"};
  for (const std::string& folder : folders) {
    for (bool ran : {false, true}) {
      const RunArguments run = ParseRunArguments(ArgumentsOf(WaiterArguments("1.2.4", ran, folder)));
      EXPECT_EQ(run.kind, RunArguments::Kind::Waiter) << folder;
      EXPECT_EQ(run.installDir, folder);
      EXPECT_EQ(run.published, "1.2.4");
      EXPECT_EQ(run.applicationRan, ran);
    }
  }
  // A published version is text from the network: it stays one argument.
  const RunArguments odd = ParseRunArguments(ArgumentsOf(WaiterArguments("1.2 \"--elevated\" 4", true, "C:\\T")));
  EXPECT_EQ(odd.kind, RunArguments::Kind::Waiter);
  EXPECT_EQ(odd.published, "1.2 \"--elevated\" 4");
  EXPECT_EQ(odd.installDir, "C:\\T");
}

TEST(RunArguments, ElevatedRunsAndEverythingElse) {
  const RunArguments waited = ParseRunArguments(ArgumentsOf(ElevatedArguments(4242)));
  EXPECT_EQ(waited.kind, RunArguments::Kind::Elevated);
  EXPECT_EQ(waited.waiter, 4242u);
  const RunArguments alone = ParseRunArguments({"--elevated"});
  EXPECT_EQ(alone.kind, RunArguments::Kind::Elevated);
  EXPECT_EQ(alone.waiter, 0u);
  EXPECT_FALSE(alone.updateDue);
  // The copies a run goes on in, elevated or not, and what the log shows.
  for (const bool elevated : {false, true}) {
    RunArguments copy;
    copy.kind = elevated ? RunArguments::Kind::Elevated : RunArguments::Kind::Plain;
    copy.updateDue = true;
    const RunArguments read = ParseRunArguments(ArgumentsOf(CommandLineOf(copy)));
    EXPECT_EQ(read.kind, copy.kind);
    EXPECT_TRUE(read.updateDue);
    EXPECT_EQ(read.waiter, 0u);
  }
  EXPECT_EQ(CommandLineOf(RunArguments()), "");
  EXPECT_EQ(ParseRunArguments({"--elevated", "4294967295"}).waiter, 4294967295u);
  const std::vector<std::vector<std::string>> ignored = {
      {},
      {"--elevated", "12x"},
      {"--elevated", "12", "13"},
      {"--elevated", "99999999999"},
      {"--elevated", "4294967296"},  // past 32 bits
      {"--update-due", "--elevated"},
      {"--update-due", "x"},
      {"--ELEVATED"},
      {"--wait-for-elevated", "1.2.4", "1"},
      {"--wait-for-elevated", "1.2.4", "yes", "C:\\T"},
      {"--wait-for-elevated", "1.2.4", "1", ""},
      {"--display", ":1"},
  };
  for (const auto& arguments : ignored) {
    const RunArguments run = ParseRunArguments(arguments);
    EXPECT_EQ(run.kind, RunArguments::Kind::Plain) << (arguments.empty() ? "" : arguments[0]);
  }
}

TEST(RunArguments, OnlyTheTaggedCodeCarriesAHandle) {
  struct Case {
    unsigned long code;
    bool handedOver;
    std::uint32_t handle;
  };
  const Case cases[] = {
      {kHandedOverTag | 0x1A4, true, 0x1A4},
      {kHandedOverTag | 0xFFFFFF, true, 0xFFFFFF},
      {kHandedOverTag, false, 0},  // no handle is none
      {0, false, 0},
      {3, false, 0},
      {0xC0000005, false, 0},  // a crash's code
      {0x55000044, false, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t handle = 7;
    EXPECT_EQ(IsHandedOverCode(c.code, handle), c.handedOver) << std::hex << c.code;
    EXPECT_EQ(handle, c.handle) << std::hex << c.code;
  }
}

TEST(RunningCopies, AStartRemovesTheCopiesEarlierRunsLeft) {
  TempDir dir("tsl-copies");
  const std::vector<std::string> copies = {RunningCopyName(12), WaitingCopyName(7)};
  // Names that only look alike belong to someone else.
  const std::vector<std::string> kept = {"TessalineUpdater.exe", "~TessalineUpdater.journal",
                                         "~TessalineUpdater.running-.exe", "~TessalineUpdater.running-1x.exe",
                                         "~TessalineUpdater.running-12.exe.txt", "running-12.exe"};
  for (const auto& name : copies) testing_support::WriteFile(dir.str() + "/" + name, "copy");
  for (const auto& name : kept) testing_support::WriteFile(dir.str() + "/" + name, "kept");
  RemoveEarlierCopies(dir.str());
  for (const auto& name : copies) EXPECT_FALSE(boost::filesystem::exists(dir.str() + "/" + name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(boost::filesystem::exists(dir.str() + "/" + name)) << name;
}
