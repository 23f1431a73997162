// The log file: where it lives, what each line carries, rotation, and that a
// log that cannot be written changes nothing else.
#include <gtest/gtest.h>

#include "support/testing.h"
#include "update/log.h"

#include <boost/filesystem.hpp>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;
namespace fs = boost::filesystem;

namespace {

// Stops the log whatever the test's outcome, so later tests log nothing.
struct LogStopper {
  ~LogStopper() { StopLog(); }
};

}  // namespace

TEST(LogFile, LineFormat) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  struct Row {
    long long millisecondsSinceEpoch;
    unsigned long pid;
    const char* expected;
  } rows[] = {
      {0, 1, "1970-01-01T00:00:00.000Z [1] 版本号：1.2.3.0"},
      {1798761599999LL, 4242, "2026-12-31T23:59:59.999Z [4242] 版本号：1.2.3.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(FormatLogLine(system_clock::time_point(milliseconds(row.millisecondsSinceEpoch)), row.pid,
                            "版本号：1.2.3.0"),
              row.expected);
  }
}

TEST(LogFile, FolderFollowsTheStateDirectoryRules) {
  ScopedEnv home("HOME", "/home/user");
  {
    ScopedEnv state("XDG_STATE_HOME", "/var/state");
    EXPECT_EQ(DefaultLogDirectory(), "/var/state/tessaline");
  }
  {
    ScopedEnv state("XDG_STATE_HOME", "relative/state");  // XDG: a relative value is ignored
    EXPECT_EQ(DefaultLogDirectory(), "/home/user/.local/state/tessaline");
  }
  ScopedEnv state("XDG_STATE_HOME", "");
  EXPECT_EQ(DefaultLogDirectory(), "/home/user/.local/state/tessaline");
}

TEST(LogFile, ConsoleLinesFromBothThreadsArriveWholeWithTimeAndProcess) {
  TempDir dir("tsl-log");
  const std::string folder = dir / "made/on/demand";
  LogStopper stop;
  ASSERT_TRUE(StartLog(folder));
  testing::internal::CaptureStdout();
  std::thread worker([] {
    for (int i = 0; i < 200; ++i) PrintLine(stdout, "worker line " + std::to_string(i));
  });
  for (int i = 0; i < 200; ++i) PrintLine(stdout, "gui line " + std::to_string(i));
  worker.join();
  const std::string console = testing::internal::GetCapturedStdout();
  StopLog();
  PrintLine(stdout, "after the log stopped");

  // The console lines are untouched by the log.
  EXPECT_EQ(Lines(console).size(), 400u);
  EXPECT_EQ(console.find('['), std::string::npos);

  const std::vector<std::string> logged = Lines(ReadFile(folder + "/TessalineUpdater.log"));
  ASSERT_EQ(logged.size(), 400u);
  const std::regex format(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(\d+)\] (gui|worker) line \d+)");
  int fromWorker = 0;
  for (const std::string& line : logged) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, format)) << line;
    EXPECT_EQ(match[1].str(), std::to_string(getpid()));
    if (match[2].str() == "worker") ++fromWorker;
  }
  EXPECT_EQ(fromWorker, 200);
}

TEST(LogFile, RotatesToOneOlderFileBelowTheLimit) {
  TempDir dir("tsl-log-rotate");
  const std::string log = dir / "TessalineUpdater.log";
  const std::string nearlyFull(kLogRotateBytes - 10, 'o');  // no line of the run fits
  WriteFile(log, nearlyFull);
  WriteFile(log + ".1", "the oldest run");
  LogStopper stop;
  ASSERT_TRUE(StartLog(dir.str()));
  testing::internal::CaptureStdout();
  for (int i = 0; i < 10; ++i) PrintLine(stdout, "a line of this run");
  testing::internal::GetCapturedStdout();
  StopLog();

  EXPECT_TRUE(ReadFile(log + ".1") == nearlyFull);
  EXPECT_LT(fs::file_size(log), kLogRotateBytes);
  EXPECT_LT(fs::file_size(log + ".1"), kLogRotateBytes);
  const std::vector<std::string> lines = Lines(ReadFile(log));
  EXPECT_EQ(lines.size(), 10u);
  EXPECT_NE(lines.back().find("a line of this run"), std::string::npos);
}

TEST(LogFile, ALogThatCannotBeWrittenChangesNothingElse) {
  TempDir dir("tsl-log-blocked");
  WriteFile(dir / "not-a-folder", "");
  LogStopper stop;
  EXPECT_FALSE(StartLog(dir / "not-a-folder"));
  EXPECT_FALSE(StartLog(""));
  testing::internal::CaptureStdout();
  PrintLine(stdout, "Internet is available.");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Internet is available.\n");
}
