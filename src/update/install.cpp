#include "update/install.h"

#include "update/files.h"
#include "update/guicall.h"
#include "update/log.h"
#include "update/paths.h"
#include "update/platform.h"
#include "update/settings.h"

#include <wx/msgdlg.h>
#include <wx/string.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// The journal, the backup folder and an updater moved aside all start with
// kUpdaterStatePrefix, which the transaction refuses in a package.
const std::string kJournalName = std::string(kUpdaterStatePrefix) + "journal";
const std::string kJournalDraftName = std::string(kUpdaterStatePrefix) + "journal-draft";
const std::string kBackupName = std::string(kUpdaterStatePrefix) + "backup";
const std::string kRetiredUpdaterName = std::string(kUpdaterStatePrefix) + "retired";
const std::string kJournalHeader = "TessalineUpdater installation journal 1";

#ifdef _WIN32
const char kUpdaterFileName[] = "TessalineUpdater.exe";
#else
const char kUpdaterFileName[] = "TessalineUpdater";
#endif

// A file another program still holds is retried this long (Windows only:
// elsewhere a rename never waits on readers).
constexpr std::chrono::milliseconds kBusyRetryTime{3000};
constexpr std::chrono::milliseconds kBusyRetryPause{100};

// ---- The plan and its journal ------------------------------------------------

struct Plan {
  std::string archive;                // the downloaded package's name
  std::string folder;                 // the extracted folder's name
  std::vector<std::string> newDirs;   // folders the package adds, parents first
  struct File {
    std::string relative;  // generic form, "/" between components
    bool replaces;         // an installed file is there
  };
  std::vector<File> files;
};

// One item a line: backslashes and line ends are escaped so any name fits.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

std::string JournalText(const Plan& plan) {
  std::string text =
      kJournalHeader + "\narchive " + Escape(plan.archive) + "\nfolder " + Escape(plan.folder) + "\n";
  for (const std::string& dir : plan.newDirs) text += "dir " + Escape(dir) + "\n";
  for (const Plan::File& file : plan.files) text += (file.replaces ? "replace " : "add ") + Escape(file.relative) + "\n";
  return text + "end\n";
}

// Nothing when the journal is not one this program wrote whole.
std::optional<Plan> ParseJournal(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kJournalHeader) return std::nullopt;
  Plan plan;
  bool ended = false;
  while (std::getline(in, line)) {
    if (ended) return std::nullopt;
    const std::size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? std::string() : Unescape(line.substr(blank + 1));
    if (key == "end") ended = true;
    else if (key == "archive") plan.archive = value;
    else if (key == "folder") plan.folder = value;
    else if (key == "dir") plan.newDirs.push_back(value);
    else if (key == "replace" || key == "add") plan.files.push_back({value, key == "replace"});
    else return std::nullopt;
  }
  if (!ended || plan.folder.empty() || plan.archive.empty()) return std::nullopt;
  return plan;
}

// ---- File operations -----------------------------------------------------------

// Counts the transaction's file operations. A test build can end the process
// at the Nth one, as a crash or a power cut would.
class Operations {
 public:
  void Next() {
    ++count_;
    if (crashAt_ > 0 && count_ == crashAt_) ExitProcessNow(kCrashExitCode);
  }

 private:
  static constexpr int kCrashExitCode = 86;
  long count_ = 0;
  long crashAt_ = crashAtFileOperation();
};

fs::path PathIn(const std::string& dir, const std::string& relative) { return fs::path(dir) / fs::path(relative); }

void MoveFile(const fs::path& from, const fs::path& to) {
  const auto giveUp = std::chrono::steady_clock::now() + kBusyRetryTime;
  for (;;) {
    boost::system::error_code error;
    fs::rename(from, to, error);
    if (!error) return;
    if (error == boost::system::errc::cross_device_link) {
      // Another volume mounted inside the installation: a copy instead.
      fs::copy_file(from, to);
      fs::remove(from);
      return;
    }
    if (!IsBusyFileError(error.value()) || std::chrono::steady_clock::now() >= giveUp)
      throw fs::filesystem_error("cannot move the file", from, to, error);
    std::this_thread::sleep_for(kBusyRetryPause);
  }
}

void WriteJournal(const std::string& installDir, const Plan& plan) {
  // Written whole under another name and renamed: a journal is either
  // complete on disk or not there at all.
  const fs::path draft = PathIn(installDir, kJournalDraftName);
  if (!WriteFileToDisk(draft.string(), JournalText(plan)))
    throw std::runtime_error("the installation journal cannot be written to " + draft.string());
  fs::rename(draft, PathIn(installDir, kJournalName));
  if (!SyncDirectory(installDir)) throw std::runtime_error("the installation journal cannot be made durable");
}

std::string ReadWholeFile(const fs::path& path) {
  File file = OpenUtf8File(path.string(), "rb");
  std::string text;
  if (!file) return text;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
  return text;
}

bool Exists(const fs::path& path) {
  boost::system::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// The updater that replaced itself cannot be removed while it runs on
// Windows: it is moved out of the backup first and removed when it can be.
void RetireOldUpdater(const std::string& installDir) {
  const fs::path old = PathIn(installDir, kBackupName) / kUpdaterFileName;
  const fs::path retired = PathIn(installDir, kRetiredUpdaterName);
  if (Exists(old)) MoveFile(old, retired);
  boost::system::error_code stillRunning;
  fs::remove(retired, stillRunning);
}

// Puts back every file the plan moved and removes every file and folder it
// added. Each step reads the state from the disk, so it is right wherever
// the transaction stopped, and running it twice does no harm.
void RollBack(const std::string& installDir, const Plan& plan) {
  const std::string backupDir = PathIn(installDir, kBackupName).string();
  for (auto file = plan.files.rbegin(); file != plan.files.rend(); ++file) {
    const fs::path installed = PathIn(installDir, file->relative);
    const fs::path saved = PathIn(backupDir, file->relative);
    if (file->replaces) {
      // Without a saved copy the installed file was never moved: it is the old one.
      if (!Exists(saved)) continue;
      if (Exists(installed)) fs::remove(installed);
      MoveFile(saved, installed);
    } else if (Exists(installed)) {
      fs::remove(installed);
    }
  }
  for (auto dir = plan.newDirs.rbegin(); dir != plan.newDirs.rend(); ++dir) {
    const fs::path added = PathIn(installDir, *dir);
    if (Exists(added)) fs::remove(added);
  }
  fs::remove_all(backupDir);
  fs::remove_all(PathIn(installDir, plan.folder));
  fs::remove(PathIn(installDir, plan.archive));
  fs::remove(PathIn(installDir, kJournalName));
}

// Every new file has left the extracted folder for its place. A journal
// without files was written before the extraction: nothing was installed.
bool AllNewFilesInPlace(const std::string& installDir, const Plan& plan) {
  if (plan.files.empty()) return false;
  const std::string from = PathIn(installDir, plan.folder).string();
  for (const Plan::File& file : plan.files)
    if (Exists(PathIn(from, file.relative)) || !Exists(PathIn(installDir, file.relative))) return false;
  return true;
}

void Complete(const std::string& installDir, const Plan& plan) {
  RetireOldUpdater(installDir);
  fs::remove_all(PathIn(installDir, kBackupName));
  fs::remove_all(PathIn(installDir, plan.folder));
  fs::remove(PathIn(installDir, plan.archive));
  fs::remove(PathIn(installDir, kJournalName));
}

// ---- Planning ------------------------------------------------------------------

bool IsUpdaterState(const std::string& relative) {
  return relative.compare(0, std::char_traits<char>::length(kUpdaterStatePrefix), kUpdaterStatePrefix) == 0;
}

// What the package's files will do to the installation, checked before
// anything changes: a folder where a file must go, or a file where a folder
// must go, stops it here.
Plan MakePlan(const std::string& installDir, const std::string& archive, const std::string& folder,
              const std::vector<fs::path>& sources) {
  Plan plan;
  plan.archive = archive;
  plan.folder = folder;
  const fs::path from = PathIn(installDir, folder);
  for (const fs::path& source : sources) {
    const std::string relative = source.lexically_relative(from).generic_string();
    if (relative.empty() || IsUpdaterState(relative))
      throw std::runtime_error("the package carries " + relative + ", a name the updater keeps for itself");
    const fs::path target = PathIn(installDir, relative);
    fs::path parent;
    const fs::path parentRelative = fs::path(relative).parent_path();
    for (const fs::path& component : parentRelative) {
      parent /= component;
      const fs::file_status status = fs::symlink_status(PathIn(installDir, parent.generic_string()));
      if (!fs::exists(status)) {
        if (std::find(plan.newDirs.begin(), plan.newDirs.end(), parent.generic_string()) == plan.newDirs.end())
          plan.newDirs.push_back(parent.generic_string());
      } else if (!fs::is_directory(fs::status(PathIn(installDir, parent.generic_string())))) {
        throw std::runtime_error("a file stands where the package has the folder " + parent.generic_string());
      }
    }
    const fs::file_status status = fs::symlink_status(target);
    if (fs::is_directory(status))
      throw std::runtime_error("a folder stands where the package has the file " + relative);
    plan.files.push_back({relative, fs::exists(status)});
  }
  return plan;
}

// Sorted, so a run is the same on every file system and every time.
std::vector<fs::path> PackageFiles(const fs::path& from) {
  std::vector<fs::path> files = FindFiles(from, "*");
  std::sort(files.begin(), files.end());
  return files;
}

void Apply(const std::string& installDir, const Plan& plan, Operations& operations) {
  const std::string from = PathIn(installDir, plan.folder).string();
  const fs::path backupDir = PathIn(installDir, kBackupName);
  std::size_t dirsMade = 0;
  for (const Plan::File& file : plan.files) {
    const fs::path source = PathIn(from, file.relative);
    PrintLine(stdout, "源文件: " + source.string() + " 拷贝到: " + installDir);
    // The plan lists new folders in the order of the files that need them.
    const std::string parent = fs::path(file.relative).parent_path().generic_string();
    while (dirsMade < plan.newDirs.size() && (parent == plan.newDirs[dirsMade] ||
                                              parent.compare(0, plan.newDirs[dirsMade].size() + 1,
                                                             plan.newDirs[dirsMade] + "/") == 0)) {
      operations.Next();
      fs::create_directory(PathIn(installDir, plan.newDirs[dirsMade++]));
    }
    const fs::path target = PathIn(installDir, file.relative);
    std::optional<fs::perms> kept;
    if (file.replaces) {
      const fs::path saved = backupDir / fs::path(file.relative);
      if (!fs::exists(saved.parent_path())) {
        operations.Next();
        fs::create_directories(saved.parent_path());
      }
#ifndef _WIN32
      // The archive carries no modes: a replaced program (the updater
      // itself) must stay executable.
      kept = fs::status(target).permissions();
#endif
      operations.Next();
      MoveFile(target, saved);
    }
    operations.Next();
    MoveFile(source, target);
    if (kept) fs::permissions(target, *kept);
  }
  PrintLine(stdout, "拷贝总文件数: " + std::to_string(plan.files.size()));
}

}  // namespace

unsigned CopyFiles(const boost::filesystem::path& fromDir, const std::string& toDir, const std::string& pattern) {
  namespace fs = boost::filesystem;
  if (!fs::is_directory(fromDir)) {
    PrintLine(stdout, "The original file cannot be a file");
    return 0;
  }
  const std::vector<fs::path> files = FindFiles(fromDir, pattern);
  if (files.empty()) {
    PrintLine(stdout, "目录中没有文件,自动跳过拷贝");
    return 0;
  }

  const std::size_t fromLength = fromDir.string().size();
  for (const fs::path& file : files) {
    const std::string source = file.string();
    fs::path destination(toDir);
    destination /= fs::path(source.substr(fromLength));
    const fs::path parent = destination.parent_path();
    if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
    PrintLine(stdout, "源文件: " + source + " 拷贝到: " + toDir);
    if (fs::exists(destination)) fs::remove(destination);
    fs::copy_file(file, destination);
  }
  PrintLine(stdout, "拷贝总文件数: " + std::to_string(files.size()));
  return static_cast<unsigned>(files.size());
}

void BeginInstallation(const std::string& installDir, const std::string& archive, const std::string& folder) {
  Plan plan;
  plan.archive = archive;
  plan.folder = folder;
  WriteJournal(installDir, plan);
}

void AbandonInstallation(const std::string& installDir, const std::string& archive, const std::string& folder) {
  Plan plan;
  plan.archive = archive;
  plan.folder = folder;
  RollBack(installDir, plan);
}

unsigned InstallExtractedFolder(const std::string& installDir, const std::string& archive, const std::string& folder) {
  const fs::path from = PathIn(installDir, folder);
  if (!fs::is_directory(from)) {
    PrintLine(stdout, "The original file cannot be a file");
    AbandonInstallation(installDir, archive, folder);
    return 0;
  }
  const std::vector<fs::path> sources = PackageFiles(from);
  if (sources.empty()) {
    PrintLine(stdout, "目录中没有文件,自动跳过拷贝");
    DeletePath(from.string());
    AbandonInstallation(installDir, archive, folder);
    return 0;
  }
  Plan plan;
  try {
    plan = MakePlan(installDir, archive, folder, sources);
  } catch (const std::exception& e) {
    AbandonInstallation(installDir, archive, folder);
    throw std::runtime_error(std::string("the package cannot be installed: ") + e.what() +
                             "; nothing was changed");
  }

  Operations operations;
  operations.Next();
  WriteJournal(installDir, plan);
  try {
    Apply(installDir, plan, operations);
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    try {
      RollBack(installDir, plan);
    } catch (const std::exception& again) {
      throw std::runtime_error("the package could not be installed (" + reason + ") and the previous files " +
                               "could not all be put back (" + again.what() + "); the next start tries again");
    }
    throw std::runtime_error("the package could not be installed (" + reason + "); the previous files are back");
  }
  // Every new file is in place: from here on a crash completes.
  operations.Next();
  RetireOldUpdater(installDir);
  operations.Next();
  fs::remove_all(PathIn(installDir, kBackupName));
  operations.Next();
  DeletePath(from.string());
  operations.Next();
  fs::remove(PathIn(installDir, kJournalName));
  return static_cast<unsigned>(plan.files.size());
}

bool FinishInterruptedUpdate(const std::string& installDir) {
  // Without its directory the updater looks nowhere: the worker refuses to
  // run then in any case.
  if (installDir.empty()) return true;
  try {
    {
      // An updater that replaced itself on a system where a running program
      // cannot be removed.
      boost::system::error_code ignored;
      fs::remove(PathIn(installDir, kRetiredUpdaterName), ignored);
      // A journal never renamed into place means nothing had changed yet.
      fs::remove(PathIn(installDir, kJournalDraftName), ignored);
    }
    const fs::path journal = PathIn(installDir, kJournalName);
    if (!Exists(journal)) return true;
    const std::optional<Plan> plan = ParseJournal(ReadWholeFile(journal));
    if (!plan) throw std::runtime_error("its journal " + journal.string() + " cannot be read");
    if (AllNewFilesInPlace(installDir, *plan)) {
      Complete(installDir, *plan);
      PrintLine(stdout, "An interrupted update was completed: the new version is installed.");
    } else {
      RollBack(installDir, *plan);
      PrintLine(stdout, "An interrupted update was rolled back: the previous version is installed.");
    }
    return true;
  } catch (const std::exception& e) {
    PrintLine(stdout, std::string("An interrupted update could not be finished: ") + e.what());
    ShowMessageBoxOnGuiThread(wxString::FromUTF8("The update could not be completed！"), "Error",
                              wxOK | wxICON_ERROR | wxCENTRE);
    return false;
  }
}

bool InterruptedUpdatePending(const std::string& installDir) {
  return !installDir.empty() && Exists(PathIn(installDir, kJournalName));
}
