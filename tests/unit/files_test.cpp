// File search by wildcard, the copy of an extracted folder over an
// installation, and removal, on real directory trees.
#include <gtest/gtest.h>

#include "support/testing.h"
#include "update/files.h"
#include "update/install.h"

#include <boost/filesystem.hpp>
#include <boost/xpressive/regex_error.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

std::vector<std::string> Names(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const fs::path& p : paths) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An extracted package next to an installation that has an older copy of
// some of its files and some files of its own.
class CopyOver : public ::testing::Test {
 protected:
  CopyOver() {
    WriteFile(Source("Tessaline.exe"), "new exe");
    WriteFile(Source("plugins/x.dll"), "new plugin");
    WriteFile(Source("resources/icons/deep/icon.png"), "icon");
    WriteFile(Source(".hidden"), "hidden");
    WriteFile(Source("LICENSE"), "license");
    WriteFile(Installed("Tessaline.exe"), std::string(10000, 'o'));
    WriteFile(Installed("user.ini"), "user settings");
    WriteFile(Installed("plugins/own.dll"), "own plugin");
  }

  std::string Source(const std::string& relative = "") const {
    return relative.empty() ? source_.string() : (source_ / relative).string();
  }
  std::string Installed(const std::string& relative) const { return dir_ / relative; }

  void ExpectInstalled() const {
    EXPECT_EQ("new exe", ReadFile(Installed("Tessaline.exe")));
    EXPECT_EQ("new plugin", ReadFile(Installed("plugins/x.dll")));
    EXPECT_EQ("icon", ReadFile(Installed("resources/icons/deep/icon.png")));
    EXPECT_EQ("hidden", ReadFile(Installed(".hidden")));
    EXPECT_EQ("license", ReadFile(Installed("LICENSE")));
    // Nothing is pruned.
    EXPECT_EQ("user settings", ReadFile(Installed("user.ini")));
    EXPECT_EQ("own plugin", ReadFile(Installed("plugins/own.dll")));
  }

  TempDir dir_{"tsl-files"};
  const fs::path source_ = dir_.path() / "Tessaline-1.2.4";
};

}  // namespace

TEST(Wildcard, TranslatesDotsThenStars) {
  struct Case {
    const char* wildcard;
    const char* expression;
  } cases[] = {
      {"*", ".*"},
      {"*.dll", ".*\\.dll"},
      {"a.b.c", "a\\.b\\.c"},
      {"Tessaline-?.exe", "Tessaline-?\\.exe"},
      {"[ab]*", "[ab].*"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wildcard);
    EXPECT_EQ(c.expression, WildcardToRegex(c.wildcard));
  }
}

TEST(FindFiles, MatchesWholeNamesCaseSensitivelyAtEveryDepth) {
  TempDir dir("tsl-find");
  for (const char* name : {"a.dll", "a.DLL", "a.dll.bak", "adll", "sub/b.dll", "sub/deeper/c.dll", "noext", ".hidden",
                           "ac", "abc", "abbc"})
    WriteFile(dir / name, "x");
  fs::create_directories(dir.path() / "empty.dll");  // a directory never matches

  struct Case {
    const char* wildcard;
    std::vector<std::string> names;
  } cases[] = {
      {"*.dll", {"a.dll", "b.dll", "c.dll"}},
      {"*", {".hidden", "a.DLL", "a.dll", "a.dll.bak", "abbc", "abc", "ac", "adll", "b.dll", "c.dll", "noext"}},
      {"a.dll", {"a.dll"}},
      {"ab?c", {"abc", "ac"}},  // the question mark keeps its expression meaning
      {"*.exe", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wildcard);
    EXPECT_EQ(c.names, Names(FindFiles(dir.path(), c.wildcard)));
    // The second call is served from the cache and finds the same.
    EXPECT_EQ(c.names, Names(FindFiles(dir.path(), c.wildcard)));
  }

  const std::vector<fs::path> found = FindFiles(dir.path(), "c.dll");
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ((dir.path() / "sub/deeper/c.dll").string(), found[0].string());
}

TEST(FindFiles, MissingDirectoryOrAFileGivesNothingQuietly) {
  TempDir dir("tsl-find");
  WriteFile(dir / "file.txt", "x");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(FindFiles(dir.path() / "missing", "*").empty());
  EXPECT_TRUE(FindFiles(dir.path() / "file.txt", "*").empty());
  EXPECT_TRUE(FindFiles(dir.path() / "file.txt/below", "*").empty());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(FindFiles, InvalidWildcardThrowsEveryTimeItIsTried) {
  TempDir dir("tsl-find");
  WriteFile(dir / "a[1].txt", "x");
  for (const char* wildcard : {"a[*", "(*.txt", "*)"}) {
    SCOPED_TRACE(wildcard);
    EXPECT_THROW(FindFiles(dir.path(), wildcard), boost::xpressive::regex_error);
    // Nothing usable was kept for it: the next call compiles it again.
    EXPECT_THROW(FindFiles(dir.path(), wildcard), boost::xpressive::regex_error);
  }
  EXPECT_EQ(std::vector<std::string>{"a[1].txt"}, Names(FindFiles(dir.path(), "*.txt")));
}

TEST_F(CopyOver, CopiesEveryFileToItsPlaceAndReportsEach) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(5u, CopyFiles(source_, dir_.str(), "*"));
  const std::vector<std::string> lines = Lines(testing::internal::GetCapturedStdout());
  ExpectInstalled();

  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ("拷贝总文件数: 5", lines.back());
  std::vector<std::string> copies(lines.begin(), lines.end() - 1);
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> expected;
  for (const char* name : {".hidden", "LICENSE", "Tessaline.exe", "plugins/x.dll", "resources/icons/deep/icon.png"})
    expected.push_back("源文件: " + Source(name) + " 拷贝到: " + dir_.str());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, copies);
}

TEST_F(CopyOver, TrailingSeparatorsOnEitherSideGiveTheSamePlaces) {
  struct Case {
    const char* name;
    fs::path from;
    std::string to;
  } cases[] = {
      {"destination ends in a separator", source_, dir_.str() + "/"},
      {"source ends in a separator", fs::path(Source() + "/"), dir_.str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Installed("Tessaline.exe"), "old");
    fs::remove_all(dir_.path() / "resources");
    testing::internal::CaptureStdout();
    EXPECT_EQ(5u, CopyFiles(c.from, c.to, "*"));
    testing::internal::GetCapturedStdout();
    ExpectInstalled();
  }
}

TEST_F(CopyOver, OnlyMatchingFilesAreCopied) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(1u, CopyFiles(source_, dir_.str(), "*.dll"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("new plugin", ReadFile(Installed("plugins/x.dll")));
  EXPECT_EQ(std::string(10000, 'o'), ReadFile(Installed("Tessaline.exe")));
  EXPECT_FALSE(fs::exists(Installed("resources")));
}

TEST(CopyFiles, NothingToCopy) {
  TempDir dir("tsl-copy");
  WriteFile(dir / "a-file", "x");
  fs::create_directories(dir.path() / "only-empty/a/b");
  fs::create_directories(dir.path() / "only-empty/c");
  fs::create_directories(dir.path() / "to");
  struct Case {
    const char* name;
    fs::path from;
    const char* line;
  } cases[] = {
      {"missing source", dir.path() / "missing", "The original file cannot be a file\n"},
      {"source is a file", dir.path() / "a-file", "The original file cannot be a file\n"},
      {"only empty subdirectories", dir.path() / "only-empty", "目录中没有文件,自动跳过拷贝\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0u, CopyFiles(c.from, dir / "to", "*"));
    EXPECT_EQ(c.line, testing::internal::GetCapturedStdout());
    EXPECT_TRUE(fs::is_empty(dir.path() / "to"));
  }
}

TEST_F(CopyOver, AFailedWriteThrowsAndKeepsWhatWasDone) {
  // A file where the plugins folder should be: the copy into it must fail.
  fs::remove_all(dir_.path() / "plugins");
  WriteFile(Installed("plugins"), "a file in the way");
  testing::internal::CaptureStdout();
  EXPECT_THROW(CopyFiles(source_, dir_.str(), "*"), fs::filesystem_error);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("a file in the way", ReadFile(Installed("plugins")));
  EXPECT_EQ("user settings", ReadFile(Installed("user.ini")));

  // A non-empty folder where a file should go cannot be removed to make room.
  fs::remove(Installed("plugins"));
  fs::remove(Installed("LICENSE"));
  WriteFile(Installed("LICENSE/inside.txt"), "x");
  testing::internal::CaptureStdout();
  EXPECT_THROW(CopyFiles(source_, dir_.str(), "*"), fs::filesystem_error);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("x", ReadFile(Installed("LICENSE/inside.txt")));
}

TEST(DeletePath, RemovesFilesAndTreesAndSaysSo) {
  TempDir dir("tsl-delete");
  WriteFile(dir / "Tessaline-1.2.4.zip", "zip");
  WriteFile(dir / "Tessaline-1.2.4/a/b/c.txt", "c");
  WriteFile(dir / "keep.txt", "keep");
  struct Case {
    std::string path;
    bool removed;
    const char* line;
  } cases[] = {
      {dir / "Tessaline-1.2.4.zip", true, "File deleted successfully.\n"},
      {dir / "Tessaline-1.2.4", true, "File deleted successfully.\n"},
      {dir / "Tessaline-1.2.4", false, "File not found.\n"},
      {dir / "never-there", false, "File not found.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.removed, DeletePath(c.path));
    EXPECT_EQ(c.line, testing::internal::GetCapturedStdout());
    EXPECT_FALSE(fs::exists(c.path));
  }
  EXPECT_EQ("keep", ReadFile(dir / "keep.txt"));
}
