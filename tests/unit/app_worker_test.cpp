// The update worker against a real local HTTPS publisher server: what it
// downloads, what it hands to the installation, the boxes the user sees and
// the two flags it leaves behind.
#include <gtest/gtest.h>

#include "support/server.h"
#include "support/testing.h"
#include "unit/app_testing.h"
#include "update/app.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using testing_support::ReadFile;
using testing_support::RunOnWorker;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const char kPackageBytes[] = "PK\x05\x06 stand-in package bytes";
const long kErrorStyle = wxOK | wxICON_ERROR | wxCENTRE;
const SeenBox kWorkerFailedBox{"The update could not be completed！", "Error", kErrorStyle};
// The library adds the information icon to a box with an OK button alone.
const SeenBox kDownloadFailedBox{"curl_easy_perform() failed:", "标题", wxOK | wxCENTRE | wxICON_INFORMATION};
const SeenBox kFopenFailedBox{"fopen() failed", "标题", wxOK | wxCENTRE | wxICON_INFORMATION};

enum class PackageHost { Serving, Refusing };

struct WorkerCase {
  const char* name;
  std::optional<VersionInfo> local;  // nullopt: the installed version cannot be read
  std::string versionFile;
  PackageHost host = PackageHost::Serving;
  bool installDirMissing = false;
  bool installThrows = false;
  // Expected:
  const char* packageRequested = nullptr;  // path asked of the server, if any
  const char* installedName = nullptr;     // what InstallPackage was given, if called
  std::vector<SeenBox> boxes;
  bool networkOkAfter = true;
  const char* stderrHas = nullptr;
};

class UpdateWorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteFile(root_ / "Tessaline/Tessaline-1.2.4.zip", kPackageBytes);
    WriteFile(root_ / "Tessaline/Tessaline-2.0.0.zip", kPackageBytes);
    WriteFile(root_ / "Tessaline/Tessaline-1.0.9.zip", kPackageBytes);
    server_.emplace(root_.str(), true);
    setenv("TESSALINE_CA_FILE", TestCa::Get().ca.c_str(), 1);
    setenv("TESSALINE_VERSION_URL", server_->Url("Tessaline/version").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TESSALINE_CA_FILE");
    unsetenv("TESSALINE_VERSION_URL");
    unsetenv("TESSALINE_PACKAGE_URL_PREFIX");
  }

  // The worker's routines for an installation of 1.2.3 in install_ with
  // 1.2.4 published, as far as the worker goes: nothing is killed or
  // installed.
  WorkerRoutines PublishedUpdate() {
    WriteFile(root_ / "Tessaline/version", "1.2.4\n");
    setenv("TESSALINE_PACKAGE_URL_PREFIX", server_->Url("Tessaline/Tessaline-").c_str(), 1);
    WorkerRoutines routines;
    routines.killProcess = [](const std::string&) { return true; };
    routines.localVersion = [] { return std::optional<VersionInfo>(VersionInfo{"1.2", "3"}); };
    routines.executableDirectory = [this] { return install_.str(); };
    routines.installPackage = [](std::string) { return true; };
    routines.waitForApplicationEnd = [] { return true; };
    return routines;
  }

  // Runs the worker as the updater does; what it wrote to stderr.
  static std::string RunWorker(const WorkerRoutines& routines, std::atomic<bool>& ok, std::atomic<bool>& finished) {
    testing::internal::CaptureStderr();
    RunOnWorker([&] { RunUpdateWorker(routines, ok, finished); });
    return testing::internal::GetCapturedStderr();
  }

  TempDir root_{"tsl-worker-server"};
  TempDir install_{"tsl-worker install é"};
  std::optional<TestServer> server_;
};

}  // namespace

TEST_F(UpdateWorkerTest, Cases) {
  const VersionInfo v123{"1.2", "3"};
  const std::vector<WorkerCase> cases = {
      {"newer build", v123, "1.2.4\n", PackageHost::Serving, false, false, "GET /Tessaline/Tessaline-1.2.4.zip",
       "Tessaline-1.2.4.zip", {}, true, nullptr},
      {"CR LF version file", v123, "1.2.4\r\nmd5=xyz\r\n", PackageHost::Serving, false, false,
       "GET /Tessaline/Tessaline-1.2.4.zip", "Tessaline-1.2.4.zip", {}, true, nullptr},
      {"newer minor only: the minor number takes no part", v123, "1.3.0\n", PackageHost::Serving, false, false,
       nullptr, nullptr, {}, true, nullptr},
      {"newer major", v123, "2.0.0\n", PackageHost::Serving, false, false, "GET /Tessaline/Tessaline-2.0.0.zip",
       "Tessaline-2.0.0.zip", {}, true, nullptr},
      {"older major, larger build", VersionInfo{"2.0", "5"}, "1.0.9\n", PackageHost::Serving, false, false,
       "GET /Tessaline/Tessaline-1.0.9.zip", "Tessaline-1.0.9.zip", {}, true, nullptr},
      {"same numbers, other text", v123, "1.2.03\n", PackageHost::Serving, false, false, nullptr, nullptr, {}, true,
       nullptr},
      {"older build", v123, "1.2.2\n", PackageHost::Serving, false, false, nullptr, nullptr, {}, true, nullptr},
      {"installed version unreadable: repaired", std::nullopt, "1.2.4\n", PackageHost::Serving, false, false,
       "GET /Tessaline/Tessaline-1.2.4.zip", "Tessaline-1.2.4.zip", {}, true, nullptr},
      {"first line is no version", v123, "v1.2.4\n", PackageHost::Serving, false, false, nullptr, nullptr,
       {kWorkerFailedBox}, true, "The update stopped: the published version is unknown (v1.2.4)"},
      {"first line without a dot", v123, "<html>\n", PackageHost::Serving, false, false, nullptr, nullptr,
       {kWorkerFailedBox}, true, "published version is unknown (none)"},
      {"empty version file", v123, "", PackageHost::Serving, false, false, nullptr, nullptr, {kWorkerFailedBox},
       true, "The update stopped: "},
      {"number out of range", v123, "99999999999.0.1\n", PackageHost::Serving, false, false, nullptr, nullptr,
       {kWorkerFailedBox}, true, "The update stopped: "},
      {"unreadable installed version and no published one", std::nullopt, "\n", PackageHost::Serving, false, false,
       nullptr, nullptr, {kWorkerFailedBox}, true, "published version is unknown (none)"},
      {"version that climbs out of the installation", v123, "1.2/../../x.4\n", PackageHost::Serving, false, false,
       nullptr, nullptr, {kWorkerFailedBox}, true, "published version is unknown (1.2/../../x.4)"},
      {"package host refuses the connection", v123, "1.2.4\n", PackageHost::Refusing, false, false, nullptr, nullptr,
       {kDownloadFailedBox}, false, "curl_easy_perform() failed: "},
      {"package file cannot be created", v123, "1.2.4\n", PackageHost::Serving, true, false, nullptr, nullptr,
       {kFopenFailedBox}, false, "fopen() failed"},
      {"installation throws a file-system error", v123, "1.2.4\n", PackageHost::Serving, false, true,
       "GET /Tessaline/Tessaline-1.2.4.zip", "Tessaline-1.2.4.zip", {kWorkerFailedBox}, true,
       "The update stopped: "},
  };

  const std::string refusingPrefix =
      "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/Tessaline/Tessaline-";
  for (const WorkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(root_ / "Tessaline/version", c.versionFile);
    setenv("TESSALINE_PACKAGE_URL_PREFIX",
           (c.host == PackageHost::Refusing ? refusingPrefix : server_->Url("Tessaline/Tessaline-")).c_str(), 1);
    const std::string installDir = c.installDirMissing ? install_ / "gone" : install_.str();
    for (fs::directory_iterator it(install_.path()), end; it != end; ++it) fs::remove_all(it->path());
    const std::size_t requestsBefore = server_->Requests().size();

    std::vector<std::string> killed;
    std::vector<std::string> installed;
    WorkerRoutines routines;
    routines.killProcess = [&](const std::string& name) {
      EXPECT_TRUE(installed.empty());
      killed.push_back(name);
      return true;
    };
    routines.localVersion = [&] { return c.local; };
    routines.executableDirectory = [&] { return installDir; };
    // The application must have ended before its files are touched.
    int waits = 0;
    routines.waitForApplicationEnd = [&] {
      EXPECT_TRUE(installed.empty());
      ++waits;
      return true;
    };
    routines.installPackage = [&](std::string fileName) -> bool {
      EXPECT_EQ(1, waits);
      installed.push_back(fileName);
      if (c.installThrows)
        throw fs::filesystem_error("copy", fs::path(installDir), std::make_error_code(std::errc::io_error));
      return true;
    };

    std::atomic<bool> ok{true};
    std::atomic<bool> finished{false};
    BoxRecorder recorder;
    const std::string err = RunWorker(routines, ok, finished);

    EXPECT_EQ(killed, std::vector<std::string>{"Tessaline.exe"});
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(ok.load(), c.networkOkAfter);
    EXPECT_EQ(recorder.boxes(), c.boxes);
    if (c.stderrHas)
      EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");

    std::vector<std::string> requests = server_->Requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(requestsBefore));
    std::vector<std::string> packageRequests;
    for (const auto& r : requests)
      if (r.find(".zip") != std::string::npos) packageRequests.push_back(r);
    EXPECT_EQ(packageRequests,
              c.packageRequested ? std::vector<std::string>{c.packageRequested} : std::vector<std::string>{});
    EXPECT_EQ(installed, c.installedName ? std::vector<std::string>{c.installedName} : std::vector<std::string>{});
    if (c.installedName)
      EXPECT_EQ(ReadFile(installDir + "/" + c.installedName), std::string(kPackageBytes, sizeof kPackageBytes - 1));
    // Nothing may land outside the installation directory.
    EXPECT_FALSE(fs::exists(install_.path().parent_path() / "x.4.zip"));
  }
}

TEST_F(UpdateWorkerTest, ExistingPackageFileIsOverwritten) {
  WriteFile(install_ / "Tessaline-1.2.4.zip", std::string(4096, 'x'));
  const WorkerRoutines routines = PublishedUpdate();
  std::atomic<bool> ok{true};
  std::atomic<bool> finished{false};
  BoxRecorder recorder;
  RunOnWorker([&] { RunUpdateWorker(routines, ok, finished); });

  EXPECT_TRUE(recorder.boxes().empty());
  EXPECT_EQ(ReadFile(install_ / "Tessaline-1.2.4.zip"), std::string(kPackageBytes, sizeof kPackageBytes - 1));
}

// Windows lets the files of a running program be renamed: an application
// that outlives the wait would find its files replaced under it. Nothing is
// installed, the downloaded package goes, and the failure says why.
TEST_F(UpdateWorkerTest, AnApplicationThatStillRunsGetsNothingInstalled) {
  WriteFile(install_ / "Tessaline.exe", "the installed application");
  WorkerRoutines routines = PublishedUpdate();
  bool installed = false;
  routines.installPackage = [&](std::string) { return installed = true; };
  routines.waitForApplicationEnd = [] { return false; };
  std::atomic<bool> ok{true};
  std::atomic<bool> finished{false};
  BoxRecorder recorder;
  const std::string err = RunWorker(routines, ok, finished);

  EXPECT_FALSE(installed);
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(ok.load());
  EXPECT_EQ(recorder.boxes(), std::vector<SeenBox>{kWorkerFailedBox});
  EXPECT_NE(err.find("Tessaline.exe is still running"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(install_ / "Tessaline-1.2.4.zip"));
  EXPECT_EQ(ReadFile(install_ / "Tessaline.exe"), "the installed application");
}

TEST(PackageNames, FromThePublishedVersion) {
  setenv("TESSALINE_PACKAGE_URL_PREFIX", "https://updates.test/Tessaline/Tessaline-", 1);
  const VersionInfo v{"1.2", "4"};
  EXPECT_EQ(PackageFileName(v), "Tessaline-1.2.4.zip");
  EXPECT_EQ(PackageUrl(v), "https://updates.test/Tessaline/Tessaline-1.2.4.zip");
  unsetenv("TESSALINE_PACKAGE_URL_PREFIX");
}
