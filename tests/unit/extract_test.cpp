// Package extraction on archives written by independent tools (Python's
// zipfile and Info-ZIP's zip), checked on the files it leaves on disk and the
// error records it logs.
#include <gtest/gtest.h>

#include "support/testing.h"
#include "update/extract.h"

#include <wx/log.h>
#include <wx/string.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

struct ZipItem {
  std::string name;  // a trailing "/" makes a directory entry
  std::string data;
};

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0x0F]);
  }
  return hex;
}

// Writes the archive with Python's zipfile, entries in the order given, names
// exactly as given (zipfile flags non-ASCII names as UTF-8).
void MakeZip(const std::string& zipPath, const std::vector<ZipItem>& items) {
  TempDir scratch("tsl-mkzip");
  const std::string script = scratch / "mkzip.py";
  WriteFile(script,
            "import sys, zipfile\n"
            "args = sys.argv[2:]\n"
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    for i in range(0, len(args), 2):\n"
            "        with open(args[i + 1], 'rb') as data:\n"
            "            z.writestr(zipfile.ZipInfo(bytes.fromhex(args[i]).decode('utf-8')), data.read())\n");
  std::vector<std::string> argv = {"python3", script, zipPath};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string dataPath = scratch / ("data" + std::to_string(i));
    WriteFile(dataPath, items[i].data);
    argv.push_back(Hex(items[i].name));
    argv.push_back(dataPath);
  }
  ASSERT_EQ(0, RunCommand(argv, scratch / "mkzip.out")) << ReadFile(scratch / "mkzip.out");
}

// Collects the log records written while it is the active target.
class RecordCollector : public wxLog {
 public:
  struct Record {
    wxLogLevel level;
    std::string text;
    std::string function;
    std::string file;
  };
  std::vector<Record> records;

  // Our own two kinds of record, leaving the archive reader's aside.
  std::vector<Record> Ours() const {
    std::vector<Record> ours;
    for (const Record& r : records)
      if (r.text.rfind("open ZIP FILE", 0) == 0 || r.text.rfind("CREATE OUTPUT FILE", 0) == 0 ||
          r.text.rfind("PACKAGE ENTRY OUTSIDE", 0) == 0 || r.text.rfind("PACKAGE ENTRY NAME REFUSED", 0) == 0)
        ours.push_back(r);
    return ours;
  }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
    records.push_back({level, std::string(msg.ToUTF8().data()), info.func ? info.func : "",
                       info.filename ? info.filename : ""});
  }
};

class LogCapture {
 public:
  LogCapture() : collector_(new RecordCollector), previous_(wxLog::SetActiveTarget(collector_)) {}
  ~LogCapture() {
    wxLog::SetActiveTarget(previous_);
    delete collector_;
  }
  const RecordCollector& log() const { return *collector_; }

 private:
  RecordCollector* collector_;
  wxLog* previous_;
};

bool Extract(const std::string& zipPath, const std::string& targetDir) {
  return ExtractZipFiles(wxString::FromUTF8(zipPath), wxString::FromUTF8(targetDir));
}

// Every path below root, relative and sorted, directories ending in "/".
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    std::string rel = it->path().string().substr(root.string().size() + 1);
    if (fs::is_directory(it->symlink_status())) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Extraction : public ::testing::Test {
 protected:
  Extraction() { fs::create_directories(target_); }

  TempDir dir_{"tsl-extract"};
  const fs::path target_ = dir_.path() / "install";
  const std::string zip_ = dir_ / "Tessaline-1.2.4.zip";
  std::string Target(const std::string& relative = "") const { return (target_ / relative).string(); }
  void ExpectNothingOutsideTarget() const {
    for (const std::string& path : Tree(dir_.path()))
      EXPECT_TRUE(path == "Tessaline-1.2.4.zip" || path.rfind("install/", 0) == 0) << path;
  }
};

}  // namespace

TEST_F(Extraction, CreatesNestedFoldersWithoutDirectoryEntries) {
  MakeZip(zip_, {{"Tessaline-1.2.4/plugins/a/b.dll", "dll bytes"},
                 {"readme.txt", "top level"},
                 {"Tessaline-1.2.4/Tessaline.exe", std::string(100000, 'x') + "end"}});
  LogCapture capture;
  for (const std::string& targetDir : {Target() + "/", Target()}) {
    SCOPED_TRACE(targetDir);
    EXPECT_TRUE(Extract(zip_, targetDir));
    EXPECT_EQ((std::vector<std::string>{"Tessaline-1.2.4/", "Tessaline-1.2.4/Tessaline.exe", "Tessaline-1.2.4/plugins/",
                                        "Tessaline-1.2.4/plugins/a/", "Tessaline-1.2.4/plugins/a/b.dll", "readme.txt"}),
              Tree(target_));
    EXPECT_EQ("dll bytes", ReadFile(Target("Tessaline-1.2.4/plugins/a/b.dll")));
    EXPECT_TRUE(std::string(100000, 'x') + "end" == ReadFile(Target("Tessaline-1.2.4/Tessaline.exe")));
    EXPECT_EQ("top level", ReadFile(Target("readme.txt")));
  }
  EXPECT_TRUE(capture.log().records.empty());
}

TEST_F(Extraction, DirectoryEntriesMakeFoldersAndWriteNothing) {
  MakeZip(zip_, {{"Tessaline-1.2.4/", ""}, {"Tessaline-1.2.4/empty/", ""}, {"Tessaline-1.2.4/x.txt", "x"}});
  EXPECT_TRUE(Extract(zip_, Target()));
  EXPECT_EQ((std::vector<std::string>{"Tessaline-1.2.4/", "Tessaline-1.2.4/empty/", "Tessaline-1.2.4/x.txt"}),
            Tree(target_));
}

TEST_F(Extraction, ReplacesAFileAndPassesOverADirectoryInTheWay) {
  WriteFile(Target("Tessaline-1.2.4/old.txt"), std::string(5000, 'o'));
  WriteFile(Target("Tessaline-1.2.4/taken/keep.txt"), "keep");
  MakeZip(zip_, {{"Tessaline-1.2.4/old.txt", "new"}, {"Tessaline-1.2.4/taken", "would replace a folder"},
                 {"Tessaline-1.2.4/after.txt", "after"}});
  LogCapture capture;
  EXPECT_TRUE(Extract(zip_, Target()));
  EXPECT_EQ("new", ReadFile(Target("Tessaline-1.2.4/old.txt")));  // truncated, then written
  EXPECT_TRUE(fs::is_directory(Target("Tessaline-1.2.4/taken")));
  EXPECT_EQ("keep", ReadFile(Target("Tessaline-1.2.4/taken/keep.txt")));
  EXPECT_EQ("after", ReadFile(Target("Tessaline-1.2.4/after.txt")));
  EXPECT_TRUE(capture.log().Ours().empty());
}

TEST_F(Extraction, AnArchiveWithoutEntriesWritesNothing) {
  MakeZip(dir_ / "no-entries.zip", {});
  LogCapture capture;
  EXPECT_TRUE(Extract(dir_ / "no-entries.zip", Target()));
  EXPECT_TRUE(Tree(target_).empty());
  EXPECT_TRUE(capture.log().Ours().empty());
}

TEST_F(Extraction, DamagedArchivesFailAfterTheGoodEntries) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919) + ",";
  MakeZip(zip_, {{"Tessaline-1.2.4/first.txt", "first"}, {"Tessaline-1.2.4/big.txt", big},
                 {"Tessaline-1.2.4/last.txt", "last"}});
  const std::string whole = ReadFile(zip_);
  // The stored CRC of big.txt no longer matches its data: the bytes of the
  // compressed stream stay decodable, so only the check can tell.
  std::string badCrc = whole;
  const std::size_t header = badCrc.find("Tessaline-1.2.4/big.txt");
  ASSERT_NE(std::string::npos, header);
  badCrc[header - 30 + 14] ^= 0x5A;  // local header CRC-32, first byte
  const std::size_t central = badCrc.find("Tessaline-1.2.4/big.txt", header + 1);
  ASSERT_NE(std::string::npos, central);
  badCrc[central - 46 + 16] ^= 0x5A;  // and the central directory's
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"CRC mismatch", badCrc},
      {"cut in the end record", whole.substr(0, whole.size() - 10)},
      {"cut in half", whole.substr(0, whole.size() / 2)},
      {"cut after the first header", whole.substr(0, 40)},
      {"no archive at all", "1.2.4\nmd5:this is a version file, not an archive\n"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_);
    fs::create_directories(target_);
    WriteFile(zip_, c.bytes);
    if (std::string(c.name) == "CRC mismatch") {
      // The entries before the damaged one are written, the one after is not.
      LogCapture first;
      EXPECT_FALSE(Extract(zip_, Target()));
      EXPECT_EQ("first", ReadFile(Target("Tessaline-1.2.4/first.txt")));
      fs::remove_all(target_);
      fs::create_directories(target_);
    }
    LogCapture capture;
    EXPECT_FALSE(Extract(zip_, Target()));
    ASSERT_EQ(1u, capture.log().Ours().size());
    EXPECT_EQ(wxLOG_Error, capture.log().Ours()[0].level);
    for (const std::string& path : Tree(target_)) EXPECT_EQ(0u, path.rfind("Tessaline-1.2.4/", 0)) << path;
    EXPECT_FALSE(fs::exists(Target("Tessaline-1.2.4/last.txt")));
    ExpectNothingOutsideTarget();
  }
}

TEST_F(Extraction, MissingArchiveLogsOneRecordAndCreatesNothing) {
  const std::string missing = dir_ / "100%s of nothing.zip";
  LogCapture capture;
  EXPECT_FALSE(Extract(missing, Target() + "/"));
  EXPECT_TRUE(Tree(target_).empty());
  ASSERT_EQ(1u, capture.log().records.size());
  const RecordCollector::Record& record = capture.log().records[0];
  EXPECT_EQ(wxLOG_Error, record.level);
  EXPECT_EQ("open ZIP FILE" + missing + "ERROR!", record.text);
  EXPECT_EQ("ExtractZipFiles", record.function);
  EXPECT_NE(std::string::npos, record.file.find("src/update/extract")) << record.file;
}

TEST_F(Extraction, OutputThatCannotBeCreatedStopsTheRun) {
  // A link into a folder that does not exist: the path is no directory, yet
  // opening it for writing fails, as a file held by a running program would.
  fs::create_directories(Target("Tessaline-1.2.4"));
  fs::create_symlink(Target("nowhere/mid.dll"), Target("Tessaline-1.2.4/mid.dll"));
  MakeZip(zip_, {{"Tessaline-1.2.4/first.dll", "first"}, {"Tessaline-1.2.4/mid.dll", "mid"},
                 {"Tessaline-1.2.4/last.dll", "last"}});
  LogCapture capture;
  EXPECT_FALSE(Extract(zip_, Target()));
  EXPECT_EQ("first", ReadFile(Target("Tessaline-1.2.4/first.dll")));
  EXPECT_FALSE(fs::exists(Target("Tessaline-1.2.4/last.dll")));
  EXPECT_FALSE(fs::exists(Target("nowhere")));
  ASSERT_EQ(1u, capture.log().records.size());
  const RecordCollector::Record& record = capture.log().records[0];
  EXPECT_EQ(wxLOG_Error, record.level);
  EXPECT_EQ("CREATE OUTPUT FILE" + Target() + "/Tessaline-1.2.4/mid.dllERROR !", record.text);
  EXPECT_EQ("ExtractZipFiles", record.function);
}

TEST_F(Extraction, NamesThatLeaveTheTargetArePassedOver) {
  const std::string outside = dir_.str();
  struct Case {
    std::string name;
  } cases[] = {
      {"../escaped1.txt"},
      {"..\\escaped2.txt"},
      {"Tessaline-1.2.4/../../escaped3.txt"},
      {"Tessaline-1.2.4\\..\\..\\escaped4.txt"},
      {"Tessaline-1.2.4/sub/../../../escaped5.txt"},
      {"./../escaped6.txt"},
      {"..//escaped7.txt"},
      {"C:/escaped8.txt"},
      {"C:escaped9.txt"},
      {"c:\\escaped10.txt"},
      {"..\\"},
      {"..\\x/"},
      // Windows drops trailing dots and blanks: these reach the parent too.
      {"Tessaline-1.2.4/.. /escaped11.txt"},
      {"Tessaline-1.2.4\\...\\escaped12.txt"},
      {". ./escaped13.txt"},
      {"Tessaline-1.2.4/ /blank.txt"},
      // Absolute names, which the archive reader would make relative.
      {"/rooted.txt"},
      {"\\rooted2.txt"},
      {"\\\\server\\share\\unc.txt"},
      {"//server/share/unc2.txt"},
  };
  std::vector<ZipItem> items;
  for (const Case& c : cases) items.push_back({c.name, "hostile"});
  items.push_back({"Tessaline-1.2.4/good.txt", "good"});
  MakeZip(zip_, items);

  EXPECT_TRUE(Extract(zip_, Target()));
  EXPECT_EQ((std::vector<std::string>{"Tessaline-1.2.4/", "Tessaline-1.2.4/good.txt"}), Tree(target_));
  EXPECT_EQ((std::vector<std::string>{"Tessaline-1.2.4.zip", "install/", "install/Tessaline-1.2.4/",
                                      "install/Tessaline-1.2.4/good.txt"}),
            Tree(dir_.path()));
  EXPECT_FALSE(fs::exists(fs::path(outside).parent_path() / "escaped1.txt"));
}

// Writes the files (relative path as raw bytes: content) below a scratch
// folder and zips them there with Info-ZIP under the C locale, which stores
// every name's bytes as they are, without the UTF-8 flag, as zip tools on
// Windows store names in the OEM code page.
void MakeRawNameZip(const std::string& zipPath, const std::vector<ZipItem>& items) {
  TempDir source("tsl-zipsrc");
  for (const ZipItem& item : items) WriteFile(source / item.name, item.data);
  ASSERT_EQ(0, RunCommand({"sh", "-c", "cd '" + source.str() + "' && LANG=C zip -qr '" + zipPath + "' ."}));
}

TEST_F(Extraction, NamesWithoutTheUtf8FlagThatAreNoUtf8AreReadInCodePage437) {
  // Every byte from 0x80 up, so the whole table is checked against Python's
  // own code page 437 (in a folder and a file name: as UTF-8 the 128
  // characters exceed the 255 bytes Linux allows a name), and a name a user
  // would write.
  std::string low, high;
  for (int byte = 0x80; byte <= 0xBF; ++byte) low += static_cast<char>(byte);
  for (int byte = 0xC0; byte <= 0xFF; ++byte) high += static_cast<char>(byte);
  MakeRawNameZip(zip_, {{"Tessaline-1.2.4/" + low + "/" + high + ".txt", "every high byte"},
                        {"Tessaline-1.2.4/Fa\x87" "ade/\x9A" "bersicht.txt", "façade"},
                        {"Tessaline-1.2.4/plain.txt", "ascii"}});
  // The archive holds the bytes as given, unflagged.
  const std::string raw = ReadFile(zip_);
  ASSERT_NE(std::string::npos, raw.find("Fa\x87" "ade/\x9A" "bersicht.txt"));
  const std::string listing = dir_ / "flags.out";
  ASSERT_EQ(0, RunCommand({"python3", "-c",
                           "import sys, zipfile\n"
                           "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.flag_bits & 0x800)\n",
                           zip_},
                          listing));
  EXPECT_EQ("0\n0\n0\n0\n0\n0\n", ReadFile(listing));
  const std::string expected = dir_ / "expected.out";
  ASSERT_EQ(0, RunCommand({"python3", "-c",
                           "import sys; sys.stdout.buffer.write(bytes(range(0x80, 0xC0)).decode('cp437').encode() + "
                           "b'/' + bytes(range(0xC0, 0x100)).decode('cp437').encode())"},
                          expected));
  const std::string highUtf8 = ReadFile(expected);
  ASSERT_EQ(129u, wxString::FromUTF8(highUtf8).length());

  LogCapture capture;
  EXPECT_TRUE(ExtractZipFiles(wxString::FromUTF8(zip_), wxString::FromUTF8(Target()), "Tessaline-1.2.4"));
  EXPECT_TRUE(capture.log().Ours().empty());
  EXPECT_EQ("every high byte", ReadFile(Target("Tessaline-1.2.4/" + highUtf8 + ".txt")));
  const std::string lowFolder = highUtf8.substr(0, highUtf8.find('/'));
  EXPECT_EQ("façade", ReadFile(Target("Tessaline-1.2.4/Façade/Übersicht.txt")));
  EXPECT_EQ((std::vector<std::string>{"Tessaline-1.2.4/", "Tessaline-1.2.4/Façade/", "Tessaline-1.2.4/Façade/Übersicht.txt",
                                      "Tessaline-1.2.4/plain.txt", "Tessaline-1.2.4/" + lowFolder + "/",
                                      "Tessaline-1.2.4/" + highUtf8 + ".txt"}),
            Tree(target_));
}

TEST_F(Extraction, NamesFlaggedUtf8ThatAreNoUtf8FailTheExtraction) {
  MakeZip(zip_, {{"Tessaline-1.2.4/a.txt", "good"}, {"Tessaline-1.2.4/café.txt", "flagged"}});
  // The flag stays, the name's "é" becomes a lone Latin-1 byte: in the
  // local header and in the central directory alike.
  std::string bytes = ReadFile(zip_);
  std::size_t replaced = 0;
  for (std::size_t at = bytes.find("caf\xC3\xA9"); at != std::string::npos; at = bytes.find("caf\xC3\xA9", at)) {
    bytes.replace(at, 5, "caf\xE9_");
    ++replaced;
  }
  ASSERT_EQ(2u, replaced);
  WriteFile(zip_, bytes);
  LogCapture capture;
  EXPECT_FALSE(Extract(zip_, Target()));
  ASSERT_EQ(1u, capture.log().Ours().size());
  EXPECT_EQ(0u, capture.log().Ours()[0].text.rfind("CREATE OUTPUT FILE", 0));
  EXPECT_EQ((std::vector<std::string>{"Tessaline-1.2.4/", "Tessaline-1.2.4/a.txt"}), Tree(target_));
}

TEST_F(Extraction, NamesWindowsCannotHoldFailTheExtractionBeforeTheyAreWritten) {
  struct Case {
    std::vector<std::string> bad;  // entries after a good one, the last refused
    std::string why;
  } cases[] = {
      {{"Tessaline-1.2.4/CON.txt"}, "(\"CON.txt\" names the device CON on Windows)"},
      {{"Tessaline-1.2.4/plugins/lpt1/x.dll"}, "\"lpt1\" names the device LPT1"},
      {{"Tessaline-1.2.4/COM\u00B9 .log"}, "names the device COM\u00B9"},
      {{"Tessaline-1.2.4/readme."}, "\"readme.\" ends in a dot"},
      {{"Tessaline-1.2.4/dir /x.txt"}, "\"dir \" ends in a blank"},
      {{"Tessaline-1.2.4/a<b.txt"}, "holds '<'"},
      {{"Tessaline-1.2.4/b.dll:stream"}, "holds ':'"},
      {{"Tessaline-1.2.4/what?.txt"}, "holds '?'"},
      {{"Tessaline-1.2.4/tab\there.txt"}, "\"tab\\x09here.txt\" holds a control character"},
      {{"Tessaline-1.2.4/~tessalineupdater.journal"}, "named like the updater's own state"},
      {{"Tessaline-1.2.4/~TESSALINEUPDATER.BACKUP/Tessaline.exe"}, "named like the updater's own state"},
      {{"Tessaline-1.2.4/A.dll", "Tessaline-1.2.4/a.dll"},
       "\"Tessaline-1.2.4/a.dll\" and \"Tessaline-1.2.4/A.dll\" before it are one name on Windows"},
      {{"Tessaline-1.2.4/Ä.txt", "Tessaline-1.2.4/ä.txt"}, "are one name on Windows"},
      {{"Tessaline-1.2.4/Lib/x.dll", "Tessaline-1.2.4/lib/y.dll"},
       "\"Tessaline-1.2.4/lib\" and \"Tessaline-1.2.4/Lib\" before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad.back());
    fs::remove_all(target_);
    fs::create_directories(target_);
    std::vector<ZipItem> items = {{"Tessaline-1.2.4/first.txt", "first"}};
    for (const std::string& name : c.bad) items.push_back({name, "bad"});
    items.push_back({"Tessaline-1.2.4/last.txt", "last"});
    MakeZip(zip_, items);
    LogCapture capture;
    EXPECT_FALSE(ExtractZipFiles(wxString::FromUTF8(zip_), wxString::FromUTF8(Target()), "Tessaline-1.2.4"));
    const std::vector<RecordCollector::Record> ours = capture.log().Ours();
    ASSERT_EQ(1u, ours.size());
    const std::string& text = ours[0].text;
    EXPECT_EQ(wxLOG_Error, ours[0].level);
    EXPECT_EQ(0u, text.rfind("PACKAGE ENTRY NAME REFUSED: ", 0)) << text;
    EXPECT_NE(std::string::npos, text.find(c.why)) << text;
    // Only what came before it was written; the failure path removes that.
    std::vector<std::string> written = {"Tessaline-1.2.4/", "Tessaline-1.2.4/first.txt"};
    for (std::size_t i = 0; i + 1 < c.bad.size(); ++i) {
      const std::string parent = c.bad[i].substr(0, c.bad[i].rfind('/') + 1);
      if (parent != "Tessaline-1.2.4/") written.push_back(parent);
      written.push_back(c.bad[i]);
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, Tree(target_));
  }
}

TEST_F(Extraction, APackageMayHoldNothingOutsideItsFolder) {
  MakeZip(zip_, {{"Tessaline-1.2.4/a.txt", "a"}, {"Tessaline.exe", "beside the folder"}});
  LogCapture capture;
  EXPECT_FALSE(ExtractZipFiles(wxString::FromUTF8(zip_), wxString::FromUTF8(Target()), "Tessaline-1.2.4"));
  EXPECT_FALSE(fs::exists(Target("Tessaline.exe")));
  ASSERT_EQ(1u, capture.log().records.size());
  EXPECT_EQ("PACKAGE ENTRY OUTSIDE Tessaline-1.2.4: Tessaline.exe", capture.log().records[0].text);

  MakeZip(zip_, {{"Tessaline-1.2.4/", ""}, {"Tessaline-1.2.4/a.txt", "a"}, {"../passed-over.txt", "x"}});
  EXPECT_TRUE(ExtractZipFiles(wxString::FromUTF8(zip_), wxString::FromUTF8(Target()), "Tessaline-1.2.4"));
  EXPECT_EQ("a", ReadFile(Target("Tessaline-1.2.4/a.txt")));
}

TEST_F(Extraction, NonAsciiNamesComeOutAsUtf8) {
  MakeZip(zip_, {{"Tessaline-1.2.4/说明/ü 100%.txt", "utf-8 flagged"}});
  EXPECT_TRUE(Extract(zip_, Target()));
  EXPECT_EQ("utf-8 flagged", ReadFile(Target("Tessaline-1.2.4/说明/ü 100%.txt")));

  // Info-ZIP stores the bytes of the name without the UTF-8 flag: they are
  // still read as UTF-8, not in the locale's code page.
  TempDir source("tsl-zipsrc");
  WriteFile(source / "Tessaline-1.2.5/配置/é.ini", "unflagged");
  const std::string unflagged = dir_ / "unflagged.zip";
  ASSERT_EQ(0, RunCommand({"sh", "-c", "cd '" + source.str() + "' && LANG=C.UTF-8 zip -qr '" + unflagged + "' ."}));
  EXPECT_TRUE(Extract(unflagged, Target()));
  EXPECT_EQ("unflagged", ReadFile(Target("Tessaline-1.2.5/配置/é.ini")));
}
