// The installation sequence end to end: a package made and signed with the
// publisher's tool, the version file served over HTTPS by the local test
// server, the sequence run on a worker thread as the updater runs it, and the
// installation directory inspected afterwards.
#include <gtest/gtest.h>

#include "support/server.h"
#include "support/testing.h"
#include "update/install.h"
#include "update/journal.h"
#include "update/paths.h"
#include "update/update.h"

#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <boost/filesystem.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using testing_support::BinaryPath;
using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::RunOnWorker;
using testing_support::SourcePath;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const char kBoxText[] = "The downloaded file has errors";
const char kBoxCaption[] = "Message";

// Answers the one box a refused package must show, after checking it exactly.
class DamagedPackageBox : public wxExpectModalBase<wxMessageDialog, DamagedPackageBox> {
 protected:
  int OnInvoked(wxMessageDialog* dialog) const override {
    EXPECT_EQ(kBoxText, dialog->GetMessage().utf8_string());
    EXPECT_EQ(kBoxCaption, dialog->GetCaption().utf8_string());
    const long style = dialog->GetMessageDialogStyle();
    EXPECT_EQ(wxOK | wxCENTRE, style & (wxOK | wxCANCEL | wxYES_NO | wxCENTRE));
    EXPECT_TRUE(style & wxICON_INFORMATION);
    return wxID_OK;
  }
  wxString GetDefaultDescription() const override { return "the damaged package box"; }
};

// Records every modal dialog and dismisses it, so a box that should not
// appear fails the test instead of waiting for a user.
class BoxRecorder : public wxModalDialogHook {
 public:
  BoxRecorder() { Register(); }
  ~BoxRecorder() override { Unregister(); }
  std::vector<std::string> boxes;

 protected:
  int Enter(wxDialog* dialog) override {
    auto* box = wxDynamicCast(dialog, wxMessageDialog);
    boxes.push_back(box ? box->GetMessage().utf8_string() : dialog->GetTitle().utf8_string());
    return wxID_OK;
  }
  void Exit(wxDialog*) override {}
};

// Every file below root with its content; directories as "name/".
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const std::string relative = it->path().string().substr(root.string().size() + 1);
    if (fs::is_directory(it->status()))
      files[relative + "/"] = "";
    else
      files[relative] = ReadFile(it->path().string());
  }
  return files;
}

// The entries that differ between two snapshots, for failure messages.
std::string Difference(const std::map<std::string, std::string>& expected,
                       const std::map<std::string, std::string>& actual) {
  std::string text;
  for (const auto& entry : expected) {
    const auto other = actual.find(entry.first);
    if (other == actual.end())
      text += "missing: " + entry.first + "\n";
    else if (other->second != entry.second)
      text += "changed: " + entry.first + "\n";
  }
  for (const auto& entry : actual)
    if (!expected.count(entry.first)) text += "added: " + entry.first + "\n";
  return text;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string Publish(const std::vector<std::string>& args, const TempDir& scratch) {
  std::vector<std::string> argv = {BinaryPath("tessaline-publish")};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = scratch / "publish.out";
  EXPECT_EQ(0, RunCommand(argv, out)) << ReadFile(out);
  return ReadFile(out);
}

// An installation of 1.2.3 next to a downloaded, signed package of 1.2.4 and
// the publisher's server holding the version file for it.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "keys");
    Publish({"keygen", dir_ / "keys/private.pem", dir_ / "keys/public.pem"}, dir_);
    Publish({"keygen", dir_ / "keys/other.pem", dir_ / "keys/other.pub"}, dir_);

    WriteFile(App("Tessaline.exe"), "old executable");
    WriteFile(App("plugins/x.dll"), "old plugin");
    WriteFile(App("plugins/own.dll"), "a plugin the user added");
    WriteFile(App("user.ini"), "user settings");

    fs::create_directories(dir_.path() / "build");
    ASSERT_EQ(0, RunCommand({"python3", SourcePath("tests/support/make_pe.py"), dir_ / "build/Tessaline.exe",
                             "--file-version", "1.2.4.0"}));
    newExe_ = ReadFile(dir_ / "build/Tessaline.exe");
    WriteFile(dir_ / "build/plugins/x.dll", "new plugin");
    WriteFile(dir_ / "build/plugins/extra/y.dll", "plugin in a new folder");
    WriteFile(dir_ / "build/resources/icons/app.png", std::string(300000, '\x89'));
    Publish({"pack", dir_ / "build", "1.2.4", dir_ / "dist"}, dir_);
    PlacePackage(dir_ / "dist/Tessaline-1.2.4.zip");
    SignVersionFile(dir_ / "dist/Tessaline-1.2.4.zip", "private.pem");

    server_.reset(new TestServer((dir_.path() / "site").string(), true));
    versionUrl_.reset(new ScopedEnv("TESSALINE_VERSION_URL", server_->Url("Tessaline/version")));
    caFile_.reset(new ScopedEnv("TESSALINE_CA_FILE", TestCa::Get().ca));
    key_.reset(new ScopedEnv("TESSALINE_VERIFICATION_KEY_FILE", dir_ / "keys/public.pem"));
  }

  std::string App(const std::string& relative = "") const {
    return relative.empty() ? app_.string() : (app_ / relative).string();
  }

  // Where the download leaves the package.
  void PlacePackage(const std::string& archive) const {
    fs::copy_file(archive, App("Tessaline-1.2.4.zip"), fs::copy_options::overwrite_existing);
  }

  // Signed with openssl itself: some packages here are ones the publisher's
  // tool refuses to sign, and the updater must cope with them all the same.
  void SignVersionFile(const std::string& package, const std::string& key) const {
    fs::create_directories(dir_.path() / "site/Tessaline");
    const std::string signature = dir_ / "signature.b64";
    ASSERT_EQ(0, RunCommand({"sh", "-c",
                             "printf %s \"$(md5sum < \"$1\" | cut -c1-32)\" | openssl pkeyutl -sign -inkey \"$2\" "
                             "-pkeyopt rsa_padding_mode:pkcs1 | openssl base64 -A",
                             "sign", package, dir_ / ("keys/" + key)},
                            signature));
    WriteFile(dir_ / "site/Tessaline/version", "1.2.4\nmd5:" + ReadFile(signature) + "\n");
  }

  // The fixture's package as Info-ZIP's `zip -r` packs it from a build
  // holding the empty folders logs/ and data/cache/ as well: entries for
  // folders, which the publisher's tool does not write.
  std::string ZipWithEmptyFolders() const {
    const std::string top = dir_ / "zipped/Tessaline-1.2.4";
    fs::create_directories(dir_.path() / "zipped");
    fs::copy(dir_.path() / "build", top, fs::copy_options::recursive);
    fs::create_directories(top + "/logs");
    fs::create_directories(top + "/data/cache");
    const std::string archive = dir_ / "zipped.zip";
    EXPECT_EQ(0, RunCommand({"sh", "-c", "cd \"$1\" && zip -qr \"$2\" Tessaline-1.2.4", "zip", dir_ / "zipped",
                             archive}));
    return archive;
  }

  // Runs the start-up recovery on a worker thread, as the updater's start
  // does; stdout is kept in console_.
  bool Recover() {
    bool finished = false;
    testing::internal::CaptureStdout();
    RunOnWorker([&] { finished = FinishInterruptedUpdate(App()); });
    console_ = testing::internal::GetCapturedStdout();
    return finished;
  }

  // Runs the sequence on a worker thread and returns its result; stdout is
  // kept in console_.
  bool Install(const std::string& fileName = "Tessaline-1.2.4.zip") {
    bool result = false;
    testing::internal::CaptureStdout();
    try {
      RunOnWorker([&] { result = InstallPackageIn(App(), fileName); });
    } catch (...) {
      console_ = testing::internal::GetCapturedStdout();
      throw;
    }
    console_ = testing::internal::GetCapturedStdout();
    return result;
  }

  TempDir dir_{"tsl-install"};
  const fs::path app_ = dir_.path() / "app";
  std::string newExe_;
  std::string console_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<ScopedEnv> versionUrl_, caFile_, key_;
};

}  // namespace

TEST_F(Installation, GoodPackageReplacesFilesAndCleansUp) {
  BoxRecorder recorder;
  EXPECT_TRUE(Install());
  EXPECT_TRUE(recorder.boxes.empty());

  const std::map<std::string, std::string> expected = {
      {"Tessaline.exe", newExe_},
      {"plugins/", ""},
      {"plugins/x.dll", "new plugin"},
      {"plugins/own.dll", "a plugin the user added"},
      {"plugins/extra/", ""},
      {"plugins/extra/y.dll", "plugin in a new folder"},
      {"resources/", ""},
      {"resources/icons/", ""},
      {"resources/icons/app.png", std::string(300000, '\x89')},
      {"user.ini", "user settings"},
  };
  const std::map<std::string, std::string> installed = Snapshot(app_);
  EXPECT_TRUE(expected == installed);
  for (const auto& file : installed) EXPECT_EQ(1u, expected.count(file.first)) << file.first;

  EXPECT_NE(std::string::npos, console_.find("拷贝总文件数: 4\n")) << console_;
  // The archive, then the unpacked folder.
  EXPECT_EQ(2u, Occurrences(console_, "File deleted successfully.\n")) << console_;
  // The digest came from a fresh fetch of the version file.
  EXPECT_EQ(std::vector<std::string>{"GET /Tessaline/version"}, server_->Requests());
}

TEST_F(Installation, RefusedPackagesShowOneBoxAndTouchNothing) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"tampered package",
       [&] {
         std::string bytes = ReadFile(App("Tessaline-1.2.4.zip"));
         bytes[bytes.size() / 2] ^= 0x01;
         WriteFile(App("Tessaline-1.2.4.zip"), bytes);
       }},
      {"truncated package",
       [&] {
         const std::string bytes = ReadFile(App("Tessaline-1.2.4.zip"));
         WriteFile(App("Tessaline-1.2.4.zip"), bytes.substr(0, bytes.size() - 100));
       }},
      {"version file without a digest field", [&] { WriteFile(dir_ / "site/Tessaline/version", "1.2.4\n"); }},
      {"signature wrapped over lines",
       [&] {
         std::string text = ReadFile(dir_ / "site/Tessaline/version");
         text.insert(text.find("md5:") + 4 + 64, "\n");
         WriteFile(dir_ / "site/Tessaline/version", text);
       }},
      {"signed with another key", [&] { SignVersionFile(App("Tessaline-1.2.4.zip"), "other.pem"); }},
      {"version file replaced for another package",
       [&] {
         WriteFile(dir_ / "other.zip", "another package");
         SignVersionFile(dir_ / "other.zip", "private.pem");
       }},
      {"version file not on the server", [&] { fs::remove(dir_ / "site/Tessaline/version"); }},
      {"package cannot be read",
       [&] {
         fs::remove(App("Tessaline-1.2.4.zip"));
         fs::create_directories(App("Tessaline-1.2.4.zip"));
       }},
  };
  const std::string goodVersionFile = ReadFile(dir_ / "site/Tessaline/version");
  const std::string goodPackage = ReadFile(App("Tessaline-1.2.4.zip"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(App("Tessaline-1.2.4.zip"));
    WriteFile(App("Tessaline-1.2.4.zip"), goodPackage);
    WriteFile(dir_ / "site/Tessaline/version", goodVersionFile);
    c.spoil();
    std::map<std::string, std::string> before = Snapshot(app_);
    // A package that failed its check goes; nothing else changes.
    before.erase("Tessaline-1.2.4.zip");

    bool result = true;
    wxTEST_DIALOG(result = Install(), DamagedPackageBox());
    EXPECT_FALSE(result);
    EXPECT_TRUE(before == Snapshot(app_));
    EXPECT_FALSE(fs::is_regular_file(App("Tessaline-1.2.4.zip")));
    EXPECT_FALSE(fs::exists(App("Tessaline-1.2.4")));
  }
}

TEST_F(Installation, PackagesThatCannotBeExtractedWholeInstallNothing) {
  const std::string good = ReadFile(App("Tessaline-1.2.4.zip"));
  // A stored CRC that disagrees with the data of the last entry.
  std::string badCrc = good;
  const std::size_t central = badCrc.rfind("Tessaline-1.2.4/resources/icons/app.png");
  ASSERT_NE(std::string::npos, central);
  badCrc[central - 46 + 16] ^= 0x5A;
  const std::size_t local = badCrc.find("Tessaline-1.2.4/resources/icons/app.png");
  badCrc[local - 30 + 14] ^= 0x5A;
  const std::string wrong = dir_ / "wrong";
  WriteFile(wrong + "/Tessaline-9.9.9/Tessaline.exe", "wrong executable");
  ASSERT_EQ(0, RunCommand({"sh", "-c", "cd '" + wrong + "' && zip -qr '" + (dir_ / "wrong.zip") + "' ."}));
  struct Case {
    const char* name;
    std::string package;
  } cases[] = {
      {"CRC mismatch in the last entry", badCrc},
      {"top folder named for another version", ReadFile(dir_ / "wrong.zip")},
      {"cut short", good.substr(0, good.size() - 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(App("Tessaline-1.2.4.zip"), c.package);
    SignVersionFile(App("Tessaline-1.2.4.zip"), "private.pem");
    std::map<std::string, std::string> before = Snapshot(app_);
    before.erase("Tessaline-1.2.4.zip");
    BoxRecorder recorder;
    EXPECT_THROW(Install(), std::runtime_error);
    EXPECT_TRUE(recorder.boxes.empty());
    // The archive goes with the extracted folder; the installation is as it was.
    EXPECT_TRUE(before == Snapshot(app_));
    EXPECT_EQ(0u, console_.find("The package Tessaline-1.2.4.zip passed its check.\nFile deleted successfully.\n"))
        << console_;
    EXPECT_EQ(std::string::npos, console_.find("拷贝")) << console_;
  }
}

// chattr +i for the life of the object: not even root may rename, remove or
// add below such a file or folder.
class Immutable {
 public:
  explicit Immutable(std::string path) : path_(std::move(path)) {
    ok_ = RunCommand({"chattr", "+i", path_}) == 0;
  }
  ~Immutable() {
    if (ok_) RunCommand({"chattr", "-i", path_});
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

TEST_F(Installation, AFailureAnywhereLeavesTheInstallationAsItWas) {
  // The package's files go in name order: Tessaline.exe, plugins/extra/y.dll,
  // plugins/x.dll, resources/icons/app.png.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* locked;   // made immutable once arranged; empty: none
    bool copyStarted;     // some files had already moved when it failed
  } cases[] = {
      {"a file where the package has a folder",
       [&] {
         fs::remove_all(App("plugins"));
         WriteFile(App("plugins"), "in the way");
       },
       "", false},
      {"a folder where the package has a file", [&] {
         fs::remove(App("Tessaline.exe"));
         WriteFile(App("Tessaline.exe/inside.txt"), "in the way");
       }, "",
       false},
      {"an installed file that cannot be moved", [] {}, "plugins/x.dll", true},
      {"a folder that takes no new entries", [&] { fs::create_directories(App("resources")); }, "resources", false},
  };
  // Its empty folders are made by the update as well, and must go again.
  const std::string package = ReadFile(ZipWithEmptyFolders());
  SignVersionFile(dir_ / "zipped.zip", "private.pem");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_);
    WriteFile(App("Tessaline.exe"), "old executable");
    WriteFile(App("plugins/x.dll"), "old plugin");
    WriteFile(App("user.ini"), "user settings");
    WriteFile(App("Tessaline-1.2.4.zip"), package);
    c.arrange();
    std::map<std::string, std::string> before = Snapshot(app_);
    before.erase("Tessaline-1.2.4.zip");
    std::unique_ptr<Immutable> locked;
    if (*c.locked) {
      locked.reset(new Immutable(App(c.locked)));
      ASSERT_TRUE(locked->ok()) << "chattr +i needs a file system with attributes (ext4) and root";
    }

    BoxRecorder recorder;
    EXPECT_THROW(Install(), std::runtime_error);
    EXPECT_TRUE(recorder.boxes.empty());
    EXPECT_EQ("", Difference(before, Snapshot(app_))) << console_;
    EXPECT_EQ(c.copyStarted, console_.find("源文件: ") != std::string::npos) << console_;
    EXPECT_EQ(std::string::npos, console_.find("拷贝总文件数")) << console_;
  }
}

TEST_F(Installation, EmptyFoldersInThePackageAreInstalled) {
  PlacePackage(ZipWithEmptyFolders());
  SignVersionFile(dir_ / "zipped.zip", "private.pem");
  BoxRecorder recorder;
  EXPECT_TRUE(Install());
  EXPECT_TRUE(recorder.boxes.empty());
  const std::map<std::string, std::string> installed = Snapshot(app_);
  for (const char* folder : {"logs/", "data/", "data/cache/"}) EXPECT_EQ(1u, installed.count(folder)) << folder;
  EXPECT_EQ(newExe_, installed.at("Tessaline.exe"));
  EXPECT_FALSE(fs::exists(App("Tessaline-1.2.4")));
}

// The states a crash or a power cut can leave in the middle of the
// installation of the fixture's package, made by hand, and what the next
// start makes of each: the journal's phase alone decides.
TEST_F(Installation, AnInterruptedInstallationIsDecidedByItsJournalAlone) {
  fs::remove(App("Tessaline-1.2.4.zip"));
  const std::map<std::string, std::string> oldFiles = Snapshot(app_);
  InstallPlan plan;
  plan.archive = "Tessaline-1.2.4.zip";
  plan.folder = "Tessaline-1.2.4";
  plan.newDirs = {"plugins/extra", "resources", "resources/icons"};
  plan.files = {{"Tessaline.exe", true},
                {"plugins/extra/y.dll", false},
                {"plugins/x.dll", true},
                {"resources/icons/app.png", false}};
  const std::map<std::string, std::string> newContent = {{"Tessaline.exe", newExe_},
                                                         {"plugins/extra/y.dll", "plugin in a new folder"},
                                                         {"plugins/x.dll", "new plugin"},
                                                         {"resources/icons/app.png", std::string(300000, '\x89')}};
  std::map<std::string, std::string> newFiles = oldFiles;
  for (const auto& file : newContent) newFiles[file.first] = file.second;
  for (const char* folder : {"plugins/extra/", "resources/", "resources/icons/"}) newFiles[folder] = "";

  // Extracted, or also moved into place (the replaced file backed up first).
  const auto staged = [&](const std::string& relative) {
    WriteFile(App("Tessaline-1.2.4/" + relative), newContent.at(relative));
  };
  const auto moved = [&](const std::string& relative) {
    if (fs::exists(App(relative))) {
      fs::create_directories(fs::path(App("~TessalineUpdater.backup/" + relative)).parent_path());
      fs::rename(App(relative), App("~TessalineUpdater.backup/" + relative));
    }
    fs::create_directories(fs::path(App(relative)).parent_path());
    WriteFile(App(relative), newContent.at(relative));
  };
  const auto allMoved = [&] {
    fs::create_directories(App("Tessaline-1.2.4/plugins/extra"));
    fs::create_directories(App("Tessaline-1.2.4/resources/icons"));
    for (const auto& file : newContent) moved(file.first);
  };
  std::map<std::string, std::string> oldWithCache = oldFiles;
  oldWithCache["plugins/extra/"] = "";
  oldWithCache["plugins/extra/cache.bin"] = "written by the application";

  const char* const kRolledBack = "An interrupted update was rolled back: the previous version is installed.";
  const char* const kCompleted = "An interrupted update was completed: the new version is installed.";
  struct Case {
    const char* name;
    JournalPhase phase;
    std::function<void()> arrange;
    const std::map<std::string, std::string>& expected;
    const char* line;
  } cases[] = {
      {"extracting, the package half out", JournalPhase::Extracting,
       [&] {
         WriteFile(App("Tessaline-1.2.4.zip"), "the package");
         staged("Tessaline.exe");
       },
       oldFiles, kRolledBack},
      {"prepared, nothing moved yet", JournalPhase::Prepared,
       [&] {
         for (const auto& file : newContent) staged(file.first);
       },
       oldFiles, kRolledBack},
      {"prepared, the first file moved and the extracted folder deleted by the user", JournalPhase::Prepared,
       [&] {
         fs::create_directories(App("plugins/extra"));
         fs::create_directories(App("resources/icons"));
         moved("Tessaline.exe");
       },
       oldFiles, kRolledBack},
      // Every new file is in place and none is left in the extracted folder,
      // but nothing says they reached the disk: no guess, a roll-back.
      {"prepared, every file moved", JournalPhase::Prepared, allMoved, oldFiles, kRolledBack},
      {"prepared, the application wrote into a folder the update made", JournalPhase::Prepared,
       [&] {
         allMoved();
         WriteFile(App("plugins/extra/cache.bin"), "written by the application");
       },
       oldWithCache, kRolledBack},
      {"committed, the backups still there", JournalPhase::Committed, allMoved, newFiles, kCompleted},
      {"committed, the backups and the extracted folder gone", JournalPhase::Committed,
       [&] {
         allMoved();
         fs::remove_all(App("~TessalineUpdater.backup"));
         fs::remove_all(App("Tessaline-1.2.4"));
       },
       newFiles, kCompleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_);
    for (const auto& file : oldFiles)
      if (file.first.back() != '/') WriteFile(App(file.first), file.second);
    c.arrange();
    InstallPlan journal = plan;
    journal.phase = c.phase;
    if (c.phase == JournalPhase::Extracting) {
      journal.newDirs.clear();
      journal.files.clear();
    }
    WriteFile(App("~TessalineUpdater.journal"), JournalText(journal));

    BoxRecorder recorder;
    EXPECT_TRUE(Recover());
    EXPECT_TRUE(recorder.boxes.empty());
    EXPECT_EQ(0u, console_.find(c.line)) << console_;
    EXPECT_EQ("", Difference(c.expected, Snapshot(app_)));
    // A second start finds nothing to do.
    EXPECT_TRUE(Recover());
    EXPECT_EQ("", console_);
  }
}

// Journals this updater did not write whole, or that name places outside
// the installation: none is acted on, whatever it says. Each is set aside
// with one line and one box, and the next update goes on.
TEST_F(Installation, AJournalItCannotTrustIsSetAsideAndTheNextUpdateGoesOn) {
  const std::string outside = dir_ / "outside/keep.txt";
  WriteFile(outside, "a file beside the installation");
  const auto journalOf = [&](const std::string& folder, const std::string& file) {
    InstallPlan plan;
    plan.phase = JournalPhase::Prepared;
    plan.archive = "Tessaline-1.2.4.zip";
    plan.folder = folder;
    plan.files = {{file, false}};
    return JournalText(plan);
  };
  std::string corrupt = journalOf("Tessaline-1.2.4", "user.ini");
  corrupt[corrupt.find("user.ini")] = 'U';
  struct Case {
    const char* name;
    std::string journal;
    const char* why;
  } cases[] = {
      {"a byte changed", corrupt, "its checksum does not match"},
      {"cut short", journalOf("Tessaline-1.2.4", "user.ini").substr(0, 60), "its checksum does not match"},
      {"an older updater's format", "TessalineUpdater installation journal 1\narchive Tessaline-1.2.4.zip\n"
                                    "folder Tessaline-1.2.4\nadd user.ini\nend\n",
       "not a journal of this updater's format"},
      {"the installation folder as the extracted folder", journalOf(".", "user.ini"), "folder ."},
      {"a file in the parent folder", journalOf("Tessaline-1.2.4", "../outside/keep.txt"), "climbs out"},
      {"an absolute path", journalOf("Tessaline-1.2.4", outside), "absolute"},
      {"the updater's own state", journalOf("Tessaline-1.2.4", "~TessalineUpdater.backup/x"), "updater's own"},
      {"an empty name", journalOf("Tessaline-1.2.4", ""), "empty"},
  };
  const std::string package = ReadFile(App("Tessaline-1.2.4.zip"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_);
    WriteFile(App("Tessaline.exe"), "old executable");
    WriteFile(App("user.ini"), "user settings");
    WriteFile(App("Tessaline-1.2.4/Tessaline.exe"), "an extracted file");
    WriteFile(App("~TessalineUpdater.journal"), c.journal);
    std::map<std::string, std::string> expected = Snapshot(app_);
    expected.erase("~TessalineUpdater.journal");
    expected["~TessalineUpdater.journal-rejected"] = c.journal;

    BoxRecorder recorder;
    EXPECT_TRUE(Recover());
    EXPECT_EQ(std::vector<std::string>{"The update could not be completed！"}, recorder.boxes);
    EXPECT_EQ(1u, Lines(console_).size()) << console_;
    EXPECT_NE(std::string::npos, console_.find(c.why)) << console_;
    EXPECT_EQ("", Difference(expected, Snapshot(app_)));
    EXPECT_EQ("a file beside the installation", ReadFile(outside));

    recorder.boxes.clear();
    WriteFile(App("Tessaline-1.2.4.zip"), package);
    EXPECT_TRUE(Install());
    EXPECT_TRUE(recorder.boxes.empty());
    EXPECT_EQ(newExe_, ReadFile(App("Tessaline.exe")));
    EXPECT_EQ("user settings", ReadFile(App("user.ini")));
  }
}

// A start without the right to change the installation (here: a folder
// made immutable) cannot tidy up; whole as the installation is, that is no
// reason for a box, and a later start that may write finishes the job.
TEST_F(Installation, ARecoveryThatCannotTidyUpLeavesTheWorkForALaterStart) {
  fs::remove(App("Tessaline-1.2.4.zip"));
  const std::map<std::string, std::string> before = Snapshot(app_);
  InstallPlan plan;
  plan.phase = JournalPhase::Prepared;
  plan.archive = "Tessaline-1.2.4.zip";
  plan.folder = "Tessaline-1.2.4";
  plan.files = {{"Tessaline.exe", true}};
  WriteFile(App("Tessaline-1.2.4/Tessaline.exe"), newExe_);
  WriteFile(App("~TessalineUpdater.journal"), JournalText(plan));
  {
    Immutable locked(App());
    ASSERT_TRUE(locked.ok()) << "chattr +i needs a file system with attributes (ext4) and root";
    BoxRecorder recorder;
    EXPECT_TRUE(Recover());
    EXPECT_TRUE(recorder.boxes.empty());
    EXPECT_NE(std::string::npos, console_.find("is left for the next start")) << console_;
    EXPECT_EQ("old executable", ReadFile(App("Tessaline.exe")));
    EXPECT_TRUE(fs::exists(App("~TessalineUpdater.journal")));
  }
  BoxRecorder recorder;
  EXPECT_TRUE(Recover());
  EXPECT_TRUE(recorder.boxes.empty());
  EXPECT_EQ("An interrupted update was rolled back: the previous version is installed.\n", console_);
  EXPECT_EQ("", Difference(before, Snapshot(app_)));
}

TEST_F(Installation, NamesThatAreNoPlainPackageAreRefusedBeforeAnyFetch) {
  for (const char* fileName : {"../Tessaline-1.2.4.zip", "...zip", ".zip", "Tessaline-1.2.4", "sub/x.zip",
                               "sub\\x.zip", "C:x.zip"}) {
    SCOPED_TRACE(fileName);
    const std::map<std::string, std::string> before = Snapshot(app_);
    bool result = true;
    wxTEST_DIALOG(result = Install(fileName), DamagedPackageBox());
    EXPECT_FALSE(result);
    EXPECT_TRUE(before == Snapshot(app_));
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST(InstallationDirectory, IsTheRunningExecutablesDirectoryWithoutSeparator) {
  const std::string expected = fs::canonical("/proc/self/exe").parent_path().string();
  const std::string dir = ExecutableDirectory();
  EXPECT_EQ(expected, dir);
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(kPathSeparator, dir.back());
}
