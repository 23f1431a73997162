// The publisher's tool, its pure part: release versions, the updater's
// decision seen from the publisher's side, and the command line.
#include <gtest/gtest.h>

#include "tools/publish/core.h"

#include <string>
#include <vector>

using namespace publish;

namespace {

ReleaseVersion V(const char* text) { return ParseReleaseVersion(text).value(); }

TEST(PublishReleaseVersion, TakesOnlyWhatAnExecutableCanReport) {
  const char* good[] = {"0.0.0", "1.2.4", "65535.65535.65535", "10.0.7"};
  for (const char* text : good) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(ParseReleaseVersion(text).has_value());
    EXPECT_EQ(text, ToText(*ParseReleaseVersion(text)));
  }
  // Leading zeros and blanks would never equal the text an executable's
  // version gives; more than 16 bits cannot be a file version field.
  const char* bad[] = {"", "1.2", "1.2.4.0", "01.2.4", "1.02.4", "1.2.04", "65536.0.0", "1..4", "-1.2.4", "+1.2.4",
                       "1.2.4 ", " 1.2.4", "1.2.4\n", "1.2.x", "1.2.", ".1.2", "1.2.4a", "100000.0.0", "１.2.4"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseReleaseVersion(text).has_value());
  }
}

TEST(PublishInstalledVersion, TakesTheFileVersionAndDropsItsFourthNumber) {
  struct Case {
    const char* text;
    const char* read;  // nullptr: refused
  } cases[] = {
      {"1.2.3", "1.2.3"},         {"1.2.3.0", "1.2.3"},   {"1.2.3.65535", "1.2.3"}, {"0.0.0.0", "0.0.0"},
      {"1.2.3.0.0", nullptr},     {"1.2.3.", nullptr},    {"1.2.3.01", nullptr},    {"1.2.3.65536", nullptr},
      {"1.2.3.x", nullptr},       {"1.2.3.-1", nullptr},  {"1.2.03.0", nullptr},    {"1.2", nullptr},
      {"1.2.3.0 ", nullptr},      {"", nullptr},          {"...", nullptr},         {"1.2.3.4.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ReleaseVersion> version = ParseInstalledVersion(c.text);
    ASSERT_EQ(c.read != nullptr, version.has_value());
    if (c.read) EXPECT_EQ(c.read, ToText(*version));
  }
}

TEST(PublishProgression, RefusesReleasesTheUpdaterWouldNotDownload) {
  struct Case {
    const char* release;
    std::vector<const char*> previous;
    std::string problem;  // empty: every installation takes it
  } cases[] = {
      {"1.2.4", {"1.2.3"}, ""},
      {"2.0.0", {"1.9.9"}, ""},
      {"1.2.4", {"1.2.4"}, ""},  // already there: the updater ends silently
      {"1.0.9", {"2.0.5"}, ""},  // an older release with a higher build withdraws a bad one
      {"1.3.0", {"1.2.5"},
       "installations at 1.2.5 will not download 1.3.0: the updater compares the major number, then the build "
       "number; publish 1.3.6 or later instead"},
      {"1.2.4", {"1.2.3", "1.3.4", "1.1.9", "1.3.4"},
       "installations at 1.3.4 and 1.1.9 will not download 1.2.4: the updater compares the major number, then the "
       "build number; publish 1.2.10 or later instead"},
      {"1.0.3", {"2.0.3"},
       "installations at 2.0.3 will not download 1.0.3: the updater compares the major number, then the build "
       "number; publish 1.0.4 or later instead"},
      {"1.2.65535", {"1.2.65535", "1.3.65535"},
       "installations at 1.3.65535 will not download 1.2.65535: the updater compares the major number, then the "
       "build number; publish 2.0.0 or later instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    std::vector<ReleaseVersion> previous;
    for (const char* text : c.previous) previous.push_back(V(text));
    EXPECT_EQ(c.problem, ProgressionProblem(V(c.release), previous));
  }
}

TEST(PublishProgression, SaysWhichInstallationsTakeARelease) {
  EXPECT_EQ("Installations that will download 1.3.0: those at major number 0; the minor number takes no part",
            InstallationsThatTake(V("1.3.0")));
  EXPECT_EQ("Installations that will download 3.1.7: those at a major number below 3, and those whose build number "
            "(the third) is below 7; the minor number takes no part",
            InstallationsThatTake(V("3.1.7")));
  EXPECT_EQ(0u, InstallationsThatTake(V("0.4.0")).find("No installation at another version will download 0.4.0"));
}

TEST(PublishVersionFile, AnnouncesTheVersionTheUpdaterReads) {
  struct Case {
    const char* text;
    const char* version;  // nullptr: no release version
  } cases[] = {
      {"1.2.4\nmd5:QUJD\n", "1.2.4"},
      {"1.2.4\r\nmd5:QUJD\r\n", "1.2.4"},
      {"1.2.4", "1.2.4"},
      // No line feed, so the updater keeps the carriage return in the build.
      {"1.2.4\r", nullptr},
      {"1.2.4.0\nmd5:QUJD\n", nullptr},
      {"1.02.4\n", nullptr},
      {"v1.2.4\n", nullptr},
      {"<html><head><title>404 Not Found</title>\n", nullptr},
      {"\n1.2.4\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ReleaseVersion> version = PublishedVersion(c.text);
    ASSERT_EQ(c.version != nullptr, version.has_value());
    if (version) EXPECT_EQ(c.version, ToText(*version));
  }
  EXPECT_EQ(83u, FirstLine(std::string(200, 'x')).size());
}

TEST(PublishVersionFile, IsTheVersionLineThenTheSignature) {
  EXPECT_EQ("1.2.4\nmd5:QUJD\n", FormatVersionFile(V("1.2.4"), "QUJD"));
  EXPECT_EQ("Tessaline-1.2.4.zip", PackageName(V("1.2.4")));
  EXPECT_EQ("Tessaline-1.2.4", PackageTopFolder(V("1.2.4")));
}

TEST(PublishArguments, ReadsOptionsPositionalsAndProblems) {
  const std::vector<OptionRule> accepted = {{"--force", false}, {"--previous", true}};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::vector<std::string> previous;
    bool force;
    bool help;
    std::string error;
  } cases[] = {
      {{"a", "b"}, {"a", "b"}, {}, false, false, ""},
      {{"--force", "a"}, {"a"}, {}, true, false, ""},
      {{"a", "--previous", "1.2.3", "--previous=1.2.4"}, {"a"}, {"1.2.3", "1.2.4"}, false, false, ""},
      {{"-", "--", "--force"}, {"-", "--force"}, {}, false, false, ""},
      {{"-h"}, {}, {}, false, true, ""},
      {{"--previous"}, {}, {}, false, false, "option '--previous' needs a value"},
      {{"--force=yes"}, {}, {}, true, false, "option '--force' takes no value"},
      {{"--quiet", "--loud"}, {}, {}, false, false, "unknown option '--quiet'"},
      {{"-x"}, {}, {}, false, false, "unknown option '-x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string() : c.args[0]);
    const ParsedArguments parsed = ParseArguments(c.args, accepted);
    EXPECT_EQ(c.positional, parsed.positional);
    EXPECT_EQ(c.previous, parsed.values("--previous"));
    EXPECT_EQ(c.force, parsed.has("--force"));
    EXPECT_EQ(c.help, parsed.help);
    EXPECT_EQ(c.error, parsed.error);
  }
}

TEST(PublishSize, ReadsLikeAPerson) {
  EXPECT_EQ("1 byte", HumanSize(1));
  EXPECT_EQ("1023 bytes", HumanSize(1023));
  EXPECT_EQ("1.0 KiB", HumanSize(1024));
  EXPECT_EQ("197 KiB", HumanSize(202060));
  EXPECT_EQ("1.5 MiB", HumanSize(3u << 19));
}

}  // namespace
