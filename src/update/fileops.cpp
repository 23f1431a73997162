#include "update/fileops.h"

#include "update/paths.h"
#include "update/platform.h"
#include "update/settings.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;

namespace {

// A file another program still holds is retried this long (Windows only:
// elsewhere a rename or a removal never waits on readers).
constexpr std::chrono::milliseconds kBusyRetryTime{3000};
constexpr std::chrono::milliseconds kBusyRetryPause{100};
constexpr int kCrashExitCode = 86;

// Runs step (which reports into the error code it is given) again while it
// fails on a file another program holds for a moment (a virus scanner, the
// search indexer), up to kBusyRetryTime.
template <typename Step>
boost::system::error_code Retrying(Step step) {
  const auto giveUp = std::chrono::steady_clock::now() + kBusyRetryTime;
  for (;;) {
    boost::system::error_code error;
    step(error);
    if (!error || !IsBusyFileError(error.value()) || std::chrono::steady_clock::now() >= giveUp) return error;
    std::this_thread::sleep_for(kBusyRetryPause);
  }
}

// The file system keeps one name per file (FAT).
bool IsNoHardLinkError(const boost::system::error_code& error) {
  using boost::system::errc::errc_t;
  for (errc_t condition : {errc_t::operation_not_permitted, errc_t::operation_not_supported,
                           errc_t::function_not_supported, errc_t::not_supported})
    if (error == condition) return true;
  return false;
}

}  // namespace

// Counts the file operations of the transaction and of the recovery. A test
// build can end the process at the Nth one, as a crash or a power cut would.
// One thread at a time installs or recovers.
void NextOperation() {
  static long count = 0;
  static const long crashAt = crashAtFileOperation();
  if (crashAt > 0 && ++count == crashAt) ExitProcessNow(kCrashExitCode);
}

void PauseForTests(const char* point) {
  static const std::string wanted = pausePointForTests();
  static const std::string file = pauseFileForTests();
  if (wanted.empty() || file.empty() || wanted != point) return;
  if (!WriteFileToDisk(file, std::string("paused at ") + point))
    throw std::runtime_error("the test's pause file cannot be written to " + file);
  for (;;) {
    const std::optional<std::string> said = ReadWholeFile(PathOf(file));
    if (!said) return;
    if (*said == "crash") ExitProcessNow(kCrashExitCode);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

fs::path PathIn(const std::string& dir, const std::string& relative) { return PathOf(dir) / PathOf(relative); }

bool Exists(const fs::path& path) {
  boost::system::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

bool RunsFromFile(const fs::path& path) {
  const std::string self = RunningExecutablePath();
  if (self.empty()) return false;
  boost::system::error_code unknown;
  return fs::equivalent(PathOf(self), path, unknown) && !unknown;
}

// No copy ever stands in for a move: a copy cut short by a full disk or a
// crash would take the place of an intact file. replace is true only where
// the file there is one the transaction put there or backed up.
void Move(const fs::path& from, const fs::path& to, bool replace) {
  NextOperation();
  const boost::system::error_code error = Retrying([&](boost::system::error_code& result) {
    result.assign(MoveFileOnDisk(Utf8Of(from), Utf8Of(to), replace), boost::system::system_category());
  });
  if (error) throw fs::filesystem_error("cannot move the file", from, to, error);
}

// Puts the new file source in the place of the installed file target and
// keeps the installed one as saved.
void Replace(const fs::path& target, const fs::path& saved, const fs::path& source, bool keepName) {
#ifdef _WIN32
  // A running program's file (the updater's own, when no copy of it runs
  // the update) can be renamed but not replaced: it is moved aside first,
  // and for the moment between the two moves its name names no file. Other
  // files keep the moves a program holding one open (a shell extension)
  // still allows.
  const bool linkFirst = keepName && !RunsFromFile(target);
#else
  (void)keepName;
  const bool linkFirst = true;
#endif
  if (linkFirst) {
    // A second name first, then one rename over the first: the installed
    // name always names a file, so no crash can leave the installation
    // without the updater that is to finish it.
    NextOperation();
    const boost::system::error_code error =
        Retrying([&](boost::system::error_code& result) { fs::create_hard_link(target, saved, result); });
    if (!error) return Move(source, target, true);
    // A file system without hard links (FAT) takes the two moves below.
    if (!IsNoHardLinkError(error)) throw fs::filesystem_error("cannot keep the file", target, saved, error);
  }
  Move(target, saved, false);
  Move(source, target, false);
}

// Removes path when it is there: a file or an empty folder, or with
// wholeTree a folder and all it holds.
boost::system::error_code TryRemoving(const fs::path& path, bool wholeTree) {
  NextOperation();
  return Retrying([&](boost::system::error_code& result) {
    if (wholeTree)
      fs::remove_all(path, result);
    else
      fs::remove(path, result);
  });
}

void RemoveFile(const fs::path& path) {
  if (const boost::system::error_code error = TryRemoving(path, false))
    throw fs::filesystem_error("cannot remove", path, error);
}

void RemoveTree(const fs::path& path) {
  if (const boost::system::error_code error = TryRemoving(path, true))
    throw fs::filesystem_error("cannot remove", path, error);
}

// False when the folder holds something now: whoever put it there (the
// application writing into a folder the update had made) keeps it.
bool RemoveAddedFolder(const fs::path& folder) {
  const boost::system::error_code error = TryRemoving(folder, false);
  if (!error) return true;
  boost::system::error_code ignored;
  if (fs::is_directory(folder, ignored) && !fs::is_empty(folder, ignored)) return false;
  throw fs::filesystem_error("cannot remove the folder", folder, error);
}

void MakeFolder(const fs::path& folder) {
  NextOperation();
  fs::create_directory(folder);
}

// Names reach the disk only when their folder is flushed: a rename alone is
// not durable.
void Flush(const fs::path& folder) {
  NextOperation();
  if (!SyncDirectory(Utf8Of(folder)))
    throw std::runtime_error("the folder " + Utf8Of(folder) + " cannot be flushed to the disk");
}

void FlushAll(const std::set<fs::path>& folders) {
  for (const fs::path& folder : folders) Flush(folder);
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  File file = OpenUtf8File(Utf8Of(path), "rb");
  if (!file) return std::nullopt;
  std::string text;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
  if (std::ferror(file.get())) return std::nullopt;
  return text;
}
