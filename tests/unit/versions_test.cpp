// The published version: the first line of the version file, and the numeric
// decision whether it calls for a package.
#include <gtest/gtest.h>

#include "support/server.h"
#include "support/testing.h"
#include "update/published.h"
#include "update/versions.h"

#include <optional>
#include <stdexcept>
#include <string>

using namespace testing_support;

namespace {

std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

TEST(ParseVersionLine, SplitsTheFirstLineAtItsLastDot) {
  struct Case {
    std::string text;
    std::string majorMinor;
    std::string build;
  } cases[] = {
      {"1.2.4", "1.2", "4"},
      {"1.2.4\n", "1.2", "4"},
      {"1.2.4\r\nmd5:c2lnbmF0dXJl\r\n", "1.2", "4"},
      // No line was cut, so the carriage return stays with the build.
      {"1.2.4\r", "1.2", "4\r"},
      {"1.2\r.4\r\n", "1.2", "4"},
      {"2.0.15\nmd5:x", "2.0", "15"},
      {"1.2.3.0\n", "1.2.3", "0"},
      {"10.20.300", "10.20", "300"},
      {"\n1.2.4\n", "", ""},
      {"\r\n1.2.4", "", ""},
      {"", "", ""},
      {"124\n1.2.4", "", ""},
      {"<html>\n<head><title>404 Not Found</title></head>\n</html>\n", "", ""},
      {"<p>Moved to example.org</p>\n1.2.4", "<p>Moved to example", "org</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + Printable(c.text) + "\"");
    const VersionInfo record = ParseVersionLine(c.text);
    EXPECT_EQ(record.majorMinor, c.majorMinor);
    EXPECT_EQ(record.build, c.build);
  }
}

class RemoteVersionTest : public ::testing::Test {
 protected:
  VersionInfo RemoteVersionAt(const std::string& url) {
    ScopedEnv versionUrl("TESSALINE_VERSION_URL", url);
    return GetRemoteVersion();
  }

  TempDir root_{"tsl-versions"};
};

TEST_F(RemoteVersionTest, ReadsTheFirstLineOfTheVersionFile) {
  WriteFile(root_ / "Tessaline/version", "1.2.4\r\nmd5:c2lnbmF0dXJl\r\n");
  WriteFile(root_ / "Tessaline/version-no-line-feed", "2.0.15");
  TestServer http(root_.str(), false);
  TestServer https(root_.str(), true);
  ScopedEnv ca("TESSALINE_CA_FILE", TestCa::Get().ca);
  struct Case {
    std::string url;
    VersionInfo expected;
  } cases[] = {
      {https.Url("Tessaline/version"), {"1.2", "4"}},
      {http.Url("chunked/Tessaline/version"), {"1.2", "4"}},
      {http.Url("Tessaline/version-no-line-feed"), {"2.0", "15"}},
      // An error page is not read as the version file.
      {http.Url("Tessaline/missing"), {"", ""}},
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/Tessaline/version", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ::testing::internal::CaptureStdout();
    const VersionInfo record = RemoteVersionAt(c.url);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(record.majorMinor, c.expected.majorMinor);
    EXPECT_EQ(record.build, c.expected.build);
  }
}

TEST_F(RemoteVersionTest, ReadsAfreshOnEveryCall) {
  WriteFile(root_ / "version", "1.2.4\n");
  TestServer server(root_.str(), false);
  const std::string url = server.Url("version");
  EXPECT_EQ(RemoteVersionAt(url), (VersionInfo{"1.2", "4"}));
  WriteFile(root_ / "version", "1.3.0\n");
  EXPECT_EQ(RemoteVersionAt(url), (VersionInfo{"1.3", "0"}));
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(VersionInfo, RecordsCompareAsText) {
  EXPECT_EQ((VersionInfo{"1.2", "3"}), (VersionInfo{"1.2", "3"}));
  EXPECT_NE((VersionInfo{"1.2", "3"}), (VersionInfo{"1.2", "03"}));
  EXPECT_NE((VersionInfo{"1.2", "3"}), (VersionInfo{"1.2", "3\r"}));
}

TEST(PackageUpdateDue, DecidesByTheMajorNumberThenTheBuild) {
  struct Case {
    VersionInfo local;
    VersionInfo remote;
    bool due;
  } cases[] = {
      {{"1.2", "3"}, {"1.2", "4"}, true},
      {{"1.2", "3"}, {"1.3", "0"}, false},  // the minor number takes no part
      {{"1.2", "3"}, {"2.0", "0"}, true},
      {{"2.0", "5"}, {"1.0", "9"}, true},   // an older package is installed
      {{"1.2", "3"}, {"1.2", "03"}, false},
      {{"1.2", "3"}, {"1.2", "3"}, false},
      {{"1.2", "4"}, {"1.2", "3"}, false},
      {{"1.2", "3"}, {"1.2", "4\r"}, true},  // stoi stops at the first non-digit
      {{"1.2", "3"}, {" 1.2", "+4"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("local " + c.local.majorMinor + " / " + c.local.build + ", remote " + c.remote.majorMinor + " / " +
                 Printable(c.remote.build));
    EXPECT_EQ(PackageUpdateDue(c.local, c.remote), c.due);
  }
}

TEST(PackageUpdateDue, FieldsThatAreNoNumbersThrow) {
  enum class Throws { invalidArgument, outOfRange };
  struct Case {
    const char* name;
    VersionInfo local;
    VersionInfo remote;
    Throws expected;
  } cases[] = {
      {"version file not read", {"1.2", "3"}, {"", ""}, Throws::invalidArgument},
      {"remote major not a number", {"1.2", "3"}, {"v1.2", "4"}, Throws::invalidArgument},
      {"local major not a number", {"x.2", "3"}, {"1.2", "4"}, Throws::invalidArgument},
      {"remote build not a number", {"1.2", "3"}, {"1.2", "beta"}, Throws::invalidArgument},
      {"local build empty", {"1.2", ""}, {"1.2", "4"}, Throws::invalidArgument},
      {"remote major too large", {"1.2", "3"}, {"99999999999.0", "4"}, Throws::outOfRange},
      {"remote build too large", {"1.2", "3"}, {"1.2", "2147483648"}, Throws::outOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected == Throws::invalidArgument)
      EXPECT_THROW(PackageUpdateDue(c.local, c.remote), std::invalid_argument);
    else
      EXPECT_THROW(PackageUpdateDue(c.local, c.remote), std::out_of_range);
  }
}

TEST(PackageUpdateDue, BuildsAreNotReadWhenTheMajorNumberDecides) {
  EXPECT_TRUE(PackageUpdateDue(VersionInfo{"1.2", "x"}, VersionInfo{"2.0", ""}));
}

TEST(PackageUpdateDue, AMissingLocalVersionIsOlderThanAnyPublishedOne) {
  EXPECT_TRUE(PackageUpdateDue(std::nullopt, VersionInfo{"1.2", "4"}));
  EXPECT_TRUE(PackageUpdateDue(std::nullopt, VersionInfo{"0.0", "0"}));
  EXPECT_THROW(PackageUpdateDue(std::nullopt, VersionInfo{"", ""}), std::invalid_argument);
  EXPECT_THROW(PackageUpdateDue(std::nullopt, VersionInfo{"1.2", "final"}), std::invalid_argument);
  EXPECT_THROW(PackageUpdateDue(std::nullopt, VersionInfo{"1.2", "99999999999"}), std::out_of_range);
}

}  // namespace
