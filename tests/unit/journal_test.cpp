// The installation journal's text: what the transaction writes is read back
// as it was, and nothing else is read at all.
#include <gtest/gtest.h>

#include "update/journal.h"

#include <string>

namespace {

InstallPlan SamplePlan() {
  InstallPlan plan;
  plan.phase = JournalPhase::Prepared;
  plan.archive = "Tessaline-1.2.4.zip";
  plan.folder = "Tessaline-1.2.4";
  plan.newDirs = {"plugins", "plugins/新 文件夹", "logs"};
  plan.files = {{"Tessaline.exe", true}, {"plugins/新 文件夹/a\\b\nc.dll", false}, {"TessalineUpdater", true}};
  return plan;
}

}  // namespace

TEST(Journal, ReadsBackWhatItWrote) {
  for (JournalPhase phase : {JournalPhase::Extracting, JournalPhase::Prepared, JournalPhase::Committed}) {
    InstallPlan plan = SamplePlan();
    plan.phase = phase;
    std::string why;
    const std::optional<InstallPlan> read = ParseJournal(JournalText(plan), why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(phase, read->phase);
    EXPECT_EQ(plan.archive, read->archive);
    EXPECT_EQ(plan.folder, read->folder);
    EXPECT_EQ(plan.newDirs, read->newDirs);
    ASSERT_EQ(plan.files.size(), read->files.size());
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
      EXPECT_EQ(plan.files[i].relative, read->files[i].relative);
      EXPECT_EQ(plan.files[i].replaces, read->files[i].replaces);
    }
  }
}

// Whatever a torn write, a bad sector or a hand left in the file: any one
// byte changed, and any cut, makes the journal unreadable rather than
// another plan.
TEST(Journal, AnyChangedByteOrCutIsRefused) {
  const std::string text = JournalText(SamplePlan());
  for (std::size_t at = 0; at < text.size(); ++at) {
    SCOPED_TRACE(at);
    for (unsigned char flip : {0x01, 0x20, 0x80}) {
      std::string changed = text;
      changed[at] = static_cast<char>(changed[at] ^ flip);
      std::string why;
      EXPECT_FALSE(ParseJournal(changed, why));
      EXPECT_FALSE(why.empty());
    }
    std::string why;
    EXPECT_FALSE(ParseJournal(text.substr(0, at), why));
  }
  std::string why;
  EXPECT_FALSE(ParseJournal(text + "add extra.dll\n", why));
}

TEST(Journal, RefusesPathsThatLeaveTheInstallation) {
  struct Case {
    const char* path;
    const char* problem;  // empty: accepted
  } cases[] = {
      {"Tessaline.exe", ""},
      {"plugins/新 文件夹/x.dll", ""},
      {"..a/b..", ""},
      {".hidden", ""},
      {"", "it is empty"},
      {".", "it has a component \".\""},
      {"a/./b", "it has a component \".\""},
      {"..", "it climbs out of the installation"},
      {"../x", "it climbs out of the installation"},
      {"a/../../x", "it climbs out of the installation"},
      {"a\\..\\x", "it climbs out of the installation"},
      {"... /x", "it climbs out of the installation"},
      {"/etc/passwd", "it is absolute"},
      {"\\\\server\\share\\x", "it is absolute"},
      {"C:\\Windows\\x", "it holds a colon"},
      {"C:x", "it holds a colon"},
      {"Tessaline.exe:stream", "it holds a colon"},
      {"a//b", "it has an empty component"},
      {"a/", "it has an empty component"},
      {"~TessalineUpdater.journal", "it is one of the updater's own names"},
      {"~TessalineUpdater.backup/Tessaline.exe", "it is one of the updater's own names"},
      {"~tessalineupdater.JOURNAL", "it is one of the updater's own names"},
      {"plugins/~TessalineUpdater.x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.problem, InstallationPathProblem(c.path));
    // The same answer for a journal whose checksum is right: a plan naming
    // such a place is never read, wherever it names it.
    const bool acceptable = *c.problem == '\0';
    InstallPlan asFile = SamplePlan();
    asFile.files.push_back({c.path, false});
    InstallPlan asDir = SamplePlan();
    asDir.newDirs.push_back(c.path);
    InstallPlan asFolder = SamplePlan();
    asFolder.folder = c.path;
    std::string why;
    EXPECT_EQ(acceptable, ParseJournal(JournalText(asFile), why).has_value()) << why;
    EXPECT_EQ(acceptable, ParseJournal(JournalText(asDir), why).has_value()) << why;
    // The folder is one name in the installation folder.
    const bool plainName = std::string(c.path).find('/') == std::string::npos;
    EXPECT_EQ(acceptable && plainName, ParseJournal(JournalText(asFolder), why).has_value()) << why;
  }
}

TEST(Journal, RefusesOtherFormatsAndMissingParts) {
  const std::string valid = JournalText(SamplePlan());
  const std::string body = valid.substr(valid.find('\n') + 1);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"the previous format", "TessalineUpdater installation journal 1\narchive a.zip\nfolder a\nadd x\nend\n"},
      {"a later format", "TessalineUpdater installation journal 3\n" + body},
      {"no checksum", valid.substr(0, valid.rfind("checksum "))},
      {"a checksum of other text", valid.substr(0, valid.find("phase")) + "phase committed\n" +
                                       valid.substr(valid.find("archive"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_FALSE(ParseJournal(c.text, why));
    EXPECT_FALSE(why.empty());
  }
}
