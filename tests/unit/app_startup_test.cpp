// The start-up decision in-process: the probe, the two versions and what the
// user is shown, against a real local server and a real stand-in executable.
#include <gtest/gtest.h>

#include "support/server.h"
#include "support/testing.h"
#include "unit/app_testing.h"
#include "update/app.h"
#include "update/paths.h"
#include "update/platform.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <optional>
#include <string>

namespace fs = boost::filesystem;
using testing_support::RunCommand;
using testing_support::SourcePath;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(VersionRecords, DifferenceCallsForTheUpdateRun) {
  struct Row {
    const char* name;
    std::optional<VersionInfo> local;
    VersionInfo remote;
    bool differ;
  };
  const Row rows[] = {
      {"equal", VersionInfo{"1.2", "3"}, VersionInfo{"1.2", "3"}, false},
      {"newer build", VersionInfo{"1.2", "3"}, VersionInfo{"1.2", "4"}, true},
      {"older build", VersionInfo{"1.2", "3"}, VersionInfo{"1.2", "2"}, true},
      {"same number, other text", VersionInfo{"1.2", "3"}, VersionInfo{"1.2", "03"}, true},
      {"other minor", VersionInfo{"1.2", "3"}, VersionInfo{"1.3", "3"}, true},
      {"version file not read", VersionInfo{"1.2", "3"}, VersionInfo{}, true},
      {"installed version unreadable", std::nullopt, VersionInfo{"1.2", "3"}, true},
      {"nothing readable at all", std::nullopt, VersionInfo{}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(VersionRecordsDiffer(row.local, row.remote), row.differ);
  }
}

TEST(Restart, CommandLineKeepsAPathWithBlanksInOnePiece) {
  const std::string dir = "/opt/Program Files/Tessaline 测试";
  const std::string line = RestartCommandLine(dir);
  EXPECT_EQ(line, "\"" + dir + std::string(1, kPathSeparator) + "Tessaline.exe\"");
  EXPECT_EQ(SplitCommandLine(line), std::vector<std::string>{dir + "/Tessaline.exe"});
}

namespace {

class StartupDecisionTest : public testing::Test {
 protected:
  void SetUp() override {
    previousDir_ = fs::current_path();
    server_.emplace(root_.str(), true);
    probe_.emplace(root_.str(), false);
    setenv("TESSALINE_CA_FILE", TestCa::Get().ca.c_str(), 1);
    setenv("TESSALINE_VERSION_URL", server_->Url("Tessaline/version").c_str(), 1);
    setenv("TESSALINE_PROBE_URL", probe_->Url("").c_str(), 1);
    // The installed executable is looked up beside the running program
    // first, then in the current directory: the test's installation.
    fs::current_path(install_.path());
  }
  void TearDown() override {
    fs::current_path(previousDir_);
    unsetenv("TESSALINE_CA_FILE");
    unsetenv("TESSALINE_VERSION_URL");
    unsetenv("TESSALINE_PROBE_URL");
  }

  // Stand-in executables for every version the tests install, made by one
  // interpreter start for the whole test program.
  static const TempDir& Executables() {
    static TempDir dir("tsl-startup-exes");
    static const bool made = RunCommand({"python3", "-c",
                                         "import sys; sys.path.insert(0, sys.argv[1]); import make_pe\n"
                                         "for v in sys.argv[3:]: make_pe.write_pe(sys.argv[2] + '/' + v, v)",
                                         SourcePath("tests/support"), dir.str(), "1.2.3.0", "1.2.3.9"}) == 0;
    EXPECT_TRUE(made);
    return dir;
  }

  void Install(const std::string& fileVersion) {
    fs::copy_file(Executables() / fileVersion, install_ / "Tessaline.exe", fs::copy_options::overwrite_existing);
  }

  // Runs the decision with every box recorded and dismissed; returns it with
  // what went to standard output.
  StartupDecision Decide(std::string& out) {
    testing::internal::CaptureStdout();
    const StartupDecision decision = DecideAtStartup();
    out = testing::internal::GetCapturedStdout();
    return decision;
  }

  TempDir root_{"tsl-startup-server"};
  TempDir install_{"tsl-startup install é"};
  std::optional<TestServer> server_;
  std::optional<TestServer> probe_;
  fs::path previousDir_;
};

}  // namespace

TEST_F(StartupDecisionTest, NoNetworkShowsTheBoxAndGoesNoFurther) {
  Install("1.2.3.0");
  WriteFile(root_ / "Tessaline/version", "1.2.4\n");
  setenv("TESSALINE_PROBE_URL", ("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/").c_str(), 1);

  BoxRecorder recorder;
  std::string out;
  EXPECT_EQ(Decide(out), StartupDecision::NoNetwork);

  const std::vector<SeenBox> expected{{"Network interruption detected！", "错误提示", wxOK | wxCENTRE | wxICON_ERROR}};
  EXPECT_EQ(recorder.boxes(), expected);
  EXPECT_EQ(out.find("Internet is available."), std::string::npos);
  EXPECT_TRUE(server_->Requests().empty()) << "the version file was fetched without a network";
}

TEST_F(StartupDecisionTest, VersionsDecide) {
  struct Row {
    const char* name;
    const char* installed;  // nullptr: no Tessaline.exe
    std::string versionFile;
    StartupDecision decision;
  };
  const Row rows[] = {
      {"equal", "1.2.3.0", "1.2.3\nmd5 xyz\n", StartupDecision::UpToDate},
      {"revision not compared", "1.2.3.9", "1.2.3\r\n", StartupDecision::UpToDate},
      {"newer published", "1.2.3.0", "1.2.4\n", StartupDecision::Update},
      {"older published", "1.2.3.0", "1.2.2\n", StartupDecision::Update},
      {"same number, other text", "1.2.3.0", "1.2.03\n", StartupDecision::Update},
      {"installed executable missing", nullptr, "1.2.3\n", StartupDecision::Update},
      // No published version: the application is left alone.
      {"version file empty", "1.2.3.0", "", StartupDecision::VersionUnknown},
      {"first line is no version", "1.2.3.0", "v1.2.4\n", StartupDecision::VersionUnknown},
      {"an error page whose first line holds a dot", "1.2.3.0", "<p>Moved to example.org</p>\n",
       StartupDecision::VersionUnknown},
      {"four numbers", "1.2.3.0", "1.2.3.0\n", StartupDecision::VersionUnknown},
      {"a number no file version holds", "1.2.3.0", "1.2.65536\n", StartupDecision::VersionUnknown},
      {"version file beyond 64 KiB", "1.2.3.0", "1.2.4\n" + std::string(64 * 1024, 'x'),
       StartupDecision::VersionUnknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(install_ / "Tessaline.exe");
    if (row.installed) Install(row.installed);
    WriteFile(root_ / "Tessaline/version", row.versionFile);

    BoxRecorder recorder;
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Decide(out), row.decision);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(recorder.boxes().empty());
    EXPECT_EQ(out.rfind("Internet is available.\n", 0), 0u) << out;
    EXPECT_EQ(err.find("No update: ") != std::string::npos, row.decision == StartupDecision::VersionUnknown) << err;
  }
}

TEST_F(StartupDecisionTest, AVersionFileNotFetchedSaysWhy) {
  Install("1.2.3.0");
  WriteFile(root_ / "Tessaline/version", "1.2.4\n");
  struct Row {
    const char* name;
    std::string url;
    const char* why;
  } rows[] = {
      {"not found", server_->Url("status/404"), "No update: the version file could not be read: the server answered "
                                                 "with HTTP status 404."},
      {"server error behind a redirect", server_->Url("redirect/status/500"),
       "No update: the version file could not be read: the server answered with HTTP status 500."},
      {"redirect loop", server_->Url("loop/version"), "No update: the version file could not be read: "},
      {"endless answer", server_->Url("endless/Tessaline/version"),
       "No update: the version file could not be read: the answer is larger than 65536 bytes."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::ScopedEnv url("TESSALINE_VERSION_URL", row.url);
    BoxRecorder recorder;
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Decide(out), StartupDecision::VersionUnknown);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(recorder.boxes().empty());
    EXPECT_NE(err.find(row.why), std::string::npos) << err;
  }
}
