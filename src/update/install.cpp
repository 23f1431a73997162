#include "update/install.h"

#include "update/files.h"
#include "update/fileops.h"
#include "update/guicall.h"
#include "update/journal.h"
#include "update/log.h"
#include "update/paths.h"
#include "update/plan.h"
#include "update/platform.h"
#include "update/runcopy.h"
#include "update/settings.h"

#include <wx/msgdlg.h>
#include <wx/string.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// The journal, the backup folder and an updater moved aside all start with
// kUpdaterStatePrefix, which the transaction refuses in a package.
const std::string kJournalName = std::string(kUpdaterStatePrefix) + "journal";
const std::string kJournalDraftName = std::string(kUpdaterStatePrefix) + "journal-draft";
const std::string kRejectedJournalName = std::string(kUpdaterStatePrefix) + "journal-rejected";
const std::string kBackupName = std::string(kUpdaterStatePrefix) + "backup";
const std::string kRetiredUpdaterName = std::string(kUpdaterStatePrefix) + "retired";

// ---- The journal on disk -------------------------------------------------------

// The journal's new text goes to a file of its own, is flushed, then renamed
// over the journal: after a power cut the journal is the old one or the new
// one, whole. True once the rename is done, whether the folder could then be
// flushed or not (committed then says so); throws before.
void WriteJournal(const std::string& installDir, const InstallPlan& plan, bool* committed = nullptr) {
  const fs::path draft = PathIn(installDir, kJournalDraftName);
  NextOperation();
  if (!WriteFileToDisk(Utf8Of(draft), JournalText(plan)))
    throw std::runtime_error("the installation journal cannot be written to " + Utf8Of(draft));
  Move(draft, PathIn(installDir, kJournalName), true);
  if (committed) *committed = true;
  Flush(PathOf(installDir));
  PauseForTests(PhaseName(plan.phase));
}

// ---- Rolling back and finishing ---------------------------------------------------

// What a roll-back or a finish could not tidy: the installation is whole
// either way. workLeft: the journal stays for the next start.
struct Tidying {
  std::vector<std::string> notes;
  bool workLeft = false;
};

// Steps after which the installation is whole already: a failure is left
// for the next start, with a note.
template <typename Step>
void Tidy(Tidying& tidying, const std::string& what, Step step) {
  if (tidying.workLeft) return;
  try {
    step();
  } catch (const std::exception& e) {
    tidying.notes.push_back(what + " is left for the next start (" + e.what() + ")");
    tidying.workLeft = true;
  }
}

void RemoveLeftovers(const std::string& installDir, const InstallPlan& plan, Tidying& tidying, bool announce) {
  Tidy(tidying, "the backup folder", [&] { RemoveTree(PathIn(installDir, kBackupName)); });
  Tidy(tidying, "the extracted folder " + plan.folder, [&] {
    const fs::path folder = PathIn(installDir, plan.folder);
    const bool there = Exists(folder);
    RemoveTree(folder);
    if (announce && there) PrintLine(stdout, "File deleted successfully.");
  });
  Tidy(tidying, "the package " + plan.archive, [&] { RemoveFile(PathIn(installDir, plan.archive)); });
  // The journal goes last, once the removals are on the disk: without it
  // nothing would ever remove what they left.
  Tidy(tidying, "the journal", [&] {
    Flush(PathOf(installDir));
    RemoveFile(PathIn(installDir, kJournalName));
    Flush(PathOf(installDir));
  });
}

// Puts back every file the plan moved and removes every file and folder it
// added. Each step reads the disk, so it is right wherever the transaction
// stopped, and running it twice does no harm. Throws when a file cannot be
// put back: the installation is not whole then, and the journal stays.
Tidying RollBack(const std::string& installDir, const InstallPlan& plan) {
  const fs::path backupDir = PathIn(installDir, kBackupName);
  std::set<fs::path> restoredIn;
  for (auto file = plan.files.rbegin(); file != plan.files.rend(); ++file) {
    const fs::path installed = PathIn(installDir, file->relative);
    if (file->replaces) {
      // Without a saved copy the installed file was never replaced: it is
      // the old one. With one, the saved file is renamed over whatever
      // stands there (itself, when only the second name was made), so the
      // original is never gone before it is back.
      const fs::path saved = backupDir / PathOf(file->relative);
      if (!Exists(saved)) continue;
      boost::system::error_code unknown;
      if (fs::equivalent(saved, installed, unknown) && !unknown) {
        // Only its second name was made: the installed file is the old one.
        RemoveFile(saved);
        restoredIn.insert(saved.parent_path());
        continue;
      }
#ifdef _WIN32
      // The new updater put in place may be the one running this recovery
      // (when no copy of it could): Windows lets its file be renamed but not
      // replaced. Moved aside, it is removed at the next start.
      if (IsUpdaterFile(file->relative) && RunsFromUpdaterFileIn(installDir))
        Move(installed, PathIn(installDir, kRetiredUpdaterName), true);
#endif
      Move(saved, installed, true);
    } else {
      // Nothing stood there when the plan was made.
      if (!Exists(installed)) continue;
      RemoveFile(installed);
    }
    restoredIn.insert(installed.parent_path());
  }
  FlushAll(restoredIn);

  Tidying tidying;
  std::set<fs::path> removedFrom;
  Tidy(tidying, "a folder the update made", [&] {
    for (auto dir = plan.newDirs.rbegin(); dir != plan.newDirs.rend(); ++dir) {
      const fs::path added = PathIn(installDir, *dir);
      if (!fs::is_directory(fs::symlink_status(added))) continue;
      if (RemoveAddedFolder(added)) {
        removedFrom.erase(added);
        removedFrom.insert(added.parent_path());
      } else {
        tidying.notes.push_back("the folder " + *dir + " holds files the update did not bring and stays");
      }
    }
    FlushAll(removedFrom);
  });
  RemoveLeftovers(installDir, plan, tidying, false);
  return tidying;
}

// The updater that replaced itself is moved out of the backup folder first:
// on Windows its file cannot be removed while it runs, and the next start
// removes it.
void RetireOldUpdater(const std::string& installDir) {
  const fs::path old = PathIn(installDir, kBackupName) / kUpdaterFileName;
  const fs::path retired = PathIn(installDir, kRetiredUpdaterName);
  if (Exists(old)) Move(old, retired, true);
  NextOperation();
  boost::system::error_code stillRunning;
  fs::remove(retired, stillRunning);
}

// After the commit: every new file is in place and on the disk, so only the
// backups and the package's remains go.
Tidying Finish(const std::string& installDir, const InstallPlan& plan, bool announce) {
  Tidying tidying;
  Tidy(tidying, "the replaced updater", [&] { RetireOldUpdater(installDir); });
  RemoveLeftovers(installDir, plan, tidying, announce);
  return tidying;
}

std::string Notes(const Tidying& tidying) {
  std::string text;
  for (const std::string& note : tidying.notes) text += (text.empty() ? "" : "; ") + note;
  return text;
}

enum class Outcome { NothingToDo, RolledBack, Completed, JournalSetAside, Failed };

struct Recovery {
  Outcome outcome = Outcome::NothingToDo;
  std::string detail;  // the notes, why the journal was set aside, or the failure
  bool workLeft = false;
};

Recovery Recover(const std::string& installDir) {
  const fs::path journal = PathIn(installDir, kJournalName);
  if (!Exists(journal)) return {};
  std::string why = "it cannot be read";
  const std::optional<std::string> text = ReadWholeFile(journal);
  const std::optional<InstallPlan> plan = text ? ParseJournal(*text, why) : std::nullopt;
  if (!plan) {
    // Not a record this updater wrote whole: acting on it could remove
    // anything. Set aside, it stops no later update, which installs every
    // file of its package again.
    try {
      Move(journal, PathIn(installDir, kRejectedJournalName), true);
      Flush(PathOf(installDir));
    } catch (const std::exception& e) {
      return {Outcome::JournalSetAside, why + "; it could not be set aside either (" + e.what() + ")", true};
    }
    return {Outcome::JournalSetAside, why, false};
  }
  PauseForTests("recovery");
  try {
    const bool committed = plan->phase == JournalPhase::Committed;
    const Tidying tidying = committed ? Finish(installDir, *plan, false) : RollBack(installDir, *plan);
    return {committed ? Outcome::Completed : Outcome::RolledBack, Notes(tidying), tidying.workLeft};
  } catch (const std::exception& e) {
    return {Outcome::Failed, e.what(), true};
  }
}

// Everything the moves need, done before the journal names them: the new
// files' data and modes on the disk, and no backup folder of another run in
// the way, whose files a roll-back would take for this run's.
void Stage(const std::string& installDir, const InstallPlan& plan) {
  RemoveTree(PathIn(installDir, kBackupName));
  for (const InstallPlan::File& file : plan.files) {
    const fs::path staged = PathIn(installDir, plan.folder) / PathOf(file.relative);
#ifndef _WIN32
    // The archive carries no modes: a replaced program (the updater itself)
    // must stay executable, from the moment its new file is in place.
    if (file.replaces) {
      NextOperation();
      fs::permissions(staged, fs::status(PathIn(installDir, file.relative)).permissions());
    }
#endif
    NextOperation();
    if (!SyncFile(Utf8Of(staged)))
      throw std::runtime_error("the extracted file " + Utf8Of(staged) + " cannot be flushed to the disk");
  }
}

// Moves the replaced files into the backup folder and the new ones into
// place, with CopyFiles' console lines, then flushes every folder whose
// names changed.
void Apply(const std::string& installDir, const InstallPlan& plan) {
  const fs::path from = PathIn(installDir, plan.folder);
  const fs::path backupDir = PathIn(installDir, kBackupName);
  // Every folder first, on the disk before anything moves into it.
  std::set<fs::path> madeIn;
  for (const std::string& dir : plan.newDirs) {
    MakeFolder(PathIn(installDir, dir));
    madeIn.insert(PathIn(installDir, dir).parent_path());
  }
  std::set<fs::path> backupDirs;
  for (const InstallPlan::File& file : plan.files)
    if (file.replaces) backupDirs.insert((backupDir / PathOf(file.relative)).parent_path());
  for (const fs::path& dir : backupDirs) {
    for (fs::path missing = dir; !Exists(missing); missing = missing.parent_path()) madeIn.insert(missing.parent_path());
    NextOperation();
    fs::create_directories(dir);
  }
  FlushAll(madeIn);

  std::set<fs::path> targetDirs;
  for (const InstallPlan::File& file : plan.files) {
    const fs::path source = from / PathOf(file.relative);
    const fs::path target = PathIn(installDir, file.relative);
    PrintLine(stdout, "源文件: " + Utf8Of(source) + " 拷贝到: " + installDir);
    if (file.replaces)
      Replace(target, backupDir / PathOf(file.relative), source, IsUpdaterFile(file.relative));
    else
      Move(source, target, false);
    targetDirs.insert(target.parent_path());
  }
  // The backups' names first: a file whose new name is on the disk before
  // its old one is gone is found twice, never lost.
  FlushAll(backupDirs);
  FlushAll(targetDirs);
  PrintLine(stdout, "拷贝总文件数: " + std::to_string(plan.files.size()));
}

InstallPlan ExtractingPlan(const std::string& archive, const std::string& folder) {
  InstallPlan plan;
  plan.archive = archive;
  plan.folder = folder;
  return plan;
}

}  // namespace

void BeginInstallation(const std::string& installDir, const std::string& archive, const std::string& folder) {
  // One journal at a time: an earlier transaction is finished first, or this
  // one would overwrite the only record of what that one changed.
  const Recovery earlier = Recover(installDir);
  if (earlier.outcome == Outcome::Failed || earlier.workLeft)
    throw std::runtime_error("an earlier update is not finished yet: " + earlier.detail);
  WriteJournal(installDir, ExtractingPlan(archive, folder));
}

void AbandonInstallation(const std::string& installDir, const std::string& archive, const std::string& folder) {
  const Tidying tidying = RollBack(installDir, ExtractingPlan(archive, folder));
  if (tidying.workLeft) throw std::runtime_error("the update's remains could not all be removed: " + Notes(tidying));
}

unsigned InstallExtractedFolder(const std::string& installDir, const std::string& archive, const std::string& folder) {
  const fs::path from = PathIn(installDir, folder);
  if (!fs::is_directory(from)) {
    PrintLine(stdout, "The original file cannot be a file");
    AbandonInstallation(installDir, archive, folder);
    return 0;
  }
  const PackageTree tree = ListPackage(from);
  if (tree.files.empty()) {
    PrintLine(stdout, "目录中没有文件,自动跳过拷贝");
    DeletePath(Utf8Of(from));
    AbandonInstallation(installDir, archive, folder);
    return 0;
  }
  InstallPlan plan;
  try {
    plan = MakePlan(installDir, archive, folder, tree, kBackupName);
    Stage(installDir, plan);
  } catch (const std::exception& e) {
    AbandonInstallation(installDir, archive, folder);
    throw std::runtime_error(std::string("the package cannot be installed: ") + e.what() +
                             "; nothing was changed");
  }

  bool committed = false;
  try {
    plan.phase = JournalPhase::Prepared;
    WriteJournal(installDir, plan);
    Apply(installDir, plan);
    plan.phase = JournalPhase::Committed;
    WriteJournal(installDir, plan, &committed);
  } catch (const std::exception& e) {
    std::string reason = e.what();
    if (committed) {
      // The journal says committed but may not be on the disk: the backups
      // stay until it is, and the next start finishes (or, should a power
      // cut take the commit, rolls back).
      PrintLine(stdout, "The update is installed; its last step is left for the next start (" + reason + ").");
      return static_cast<unsigned>(plan.files.size());
    }
    try {
      const Tidying tidying = RollBack(installDir, plan);
      if (!tidying.notes.empty()) reason += "; " + Notes(tidying);
    } catch (const std::exception& again) {
      throw std::runtime_error("the package could not be installed (" + reason + ") and the previous files " +
                               "could not all be put back (" + again.what() + "); the next start tries again");
    }
    throw std::runtime_error("the package could not be installed (" + reason + "); the previous files are back");
  }
  // From here on a crash completes: a failure to tidy up is the next
  // start's work, never the user's.
  const Tidying tidying = Finish(installDir, plan, true);
  if (!tidying.notes.empty()) PrintLine(stdout, "The update is installed; " + Notes(tidying) + ".");
  return static_cast<unsigned>(plan.files.size());
}

bool FinishInterruptedUpdate(const std::string& installDir) {
  // Without its directory the updater looks nowhere: the worker refuses to
  // run then in any case.
  if (installDir.empty()) return true;
  {
    // An updater that replaced itself on a system where a running program
    // cannot be removed; a journal never renamed into place, which the
    // journal it was to replace still describes.
    boost::system::error_code ignored;
    fs::remove(PathIn(installDir, kRetiredUpdaterName), ignored);
    fs::remove(PathIn(installDir, kJournalDraftName), ignored);
  }
  const Recovery recovery = Recover(installDir);
  const std::string notes = recovery.detail.empty() ? std::string() : " (" + recovery.detail + ")";
  switch (recovery.outcome) {
    case Outcome::NothingToDo:
      return true;
    case Outcome::RolledBack:
      PrintLine(stdout, "An interrupted update was rolled back: the previous version is installed." + notes);
      return true;
    case Outcome::Completed:
      PrintLine(stdout, "An interrupted update was completed: the new version is installed." + notes);
      return true;
    case Outcome::JournalSetAside:
      PrintLine(stdout, "The journal of an interrupted update cannot be used (" + recovery.detail + ")" +
                            (recovery.workLeft ? std::string(": nothing acts on it")
                                               : ": it was set aside as " + kRejectedJournalName) +
                            ", and the next update installs every file again.");
      break;
    case Outcome::Failed:
      PrintLine(stdout, "An interrupted update could not be finished: " + recovery.detail);
      break;
  }
  ShowMessageBoxOnGuiThread(wxString::FromUTF8("The update could not be completed！"), "Error",
                            wxOK | wxICON_ERROR | wxCENTRE);
  return recovery.outcome != Outcome::Failed;
}

bool InterruptedUpdatePending(const std::string& installDir) {
  return !installDir.empty() && Exists(PathIn(installDir, kJournalName));
}
