#include "tools/publish/release_folder.h"

#include "tools/publish/tool.h"
#include "update/platform.h"

#include "settings_values.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = boost::filesystem;

namespace publish {

// ---- The lock of a scratch folder ----------------------------------------------

// Held by the run that owns a scratch folder, for as long as it runs: the
// system lets go of it when the process ends however it ends, so a lock that
// can be taken marks a folder nobody works in any more.
class FolderLock {
 public:
  enum class Outcome { kTaken, kHeldElsewhere, kMissing };

  ~FolderLock() { Release(); }

  // Makes the lock file at path, held. It is made under another name and
  // renamed once held, so that no other run finds it there and free.
  bool Create(const std::string& path, std::string& cause) {
    const std::string making = path + ".new";
    if (Open(making, true) != Outcome::kTaken) {
      cause = LastCause();
      return false;
    }
    return MoveReplacing(making, path, cause);
  }

  Outcome TakeExisting(const std::string& path) { return Open(path, false); }

  void Release() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
#endif
  }

 private:
  Outcome Open(const std::string& path, bool create) {
    Release();
#ifdef _WIN32
    const std::wstring wide = Widen(path);
    // Shared for deletion: the run that finds it free removes the folder
    // while it still holds it.
    handle_ = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, create ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return Outcome::kMissing;
    OVERLAPPED at{};
    if (!LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      Release();
      return Outcome::kHeldElsewhere;
    }
#else
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0), 0600);
    if (fd_ < 0) return Outcome::kMissing;
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      Release();
      errno = error;
      return Outcome::kHeldElsewhere;
    }
#endif
    return Outcome::kTaken;
  }

#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

namespace {

constexpr char kLockName[] = ".lock";
constexpr char kVersionName[] = "version";

// The folder itself, absolute, its links resolved: the scratch folder goes
// beside what the renames will really reach, on the same volume.
fs::path ResolvedFolder(const std::string& outDir) {
  boost::system::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(PathOf(outDir)), ec);
  if (ec) folder = fs::absolute(PathOf(outDir)).lexically_normal();
  while (folder.has_parent_path() && (folder.filename().empty() || folder.filename() == "."))
    folder = folder.parent_path();
  return folder;
}

// "." and the release folder's name: every scratch folder of runs into it
// starts so, and nothing else beside it does.
std::string ScratchPrefix(const fs::path& folder) { return "." + Utf8Of(folder.filename()) + ".release-"; }

// Test builds only: the run stops here until SIGINT or SIGTERM is held, so
// that a test interrupts it exactly between two renames, a moment too short
// to hit from outside.
void PauseForTests(const char* stage, const InterruptsHeld& held) {
  if (!tessaline::compiled::testOverrides) return;
  const char* wanted = std::getenv("TESSALINE_TEST_RELEASE_PAUSE");
  if (!wanted || std::strcmp(wanted, stage) != 0) return;
  Say(std::string("Paused ") + stage + " for a test");
  while (!held.interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// ---- The release folder --------------------------------------------------------

ReleaseFolder::ReleaseFolder(const std::string& outDir) : outDir_(outDir) {}

ReleaseFolder::~ReleaseFolder() {
  // The lock goes first: Windows removes no folder holding an open file.
  lock_.reset();
  scratch_.reset();
}

const std::string& ReleaseFolder::scratch() const { return scratch_->path(); }

Problem ReleaseFolder::Prepare() {
  const fs::path folder = ResolvedFolder(outDir_);
  const fs::path parent = folder.parent_path();
  if (folder.filename().empty() || parent.empty() || folder == parent)
    return {"a release folder needs a parent folder to make its scratch folder in", outDir_};
  boost::system::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (fs::exists(status) && !fs::is_directory(status)) return {"not a folder", outDir_};
  fs::create_directories(parent, ec);
  if (!fs::is_directory(parent, ec))
    return {"cannot make the folder above the release folder (" + (ec ? CauseOf(ec) : "not a folder") + ")",
            Utf8Of(parent)};

  // Folders of runs ended by kill -9 or a power cut hold a whole package
  // each: removed once their lock shows that no run works in them.
  const std::string prefix = ScratchPrefix(folder);
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = Utf8Of(it->path().filename());
    if (name.compare(0, prefix.size(), prefix) != 0 || !fs::is_directory(it->symlink_status())) continue;
    FolderLock stale;
    switch (stale.TakeExisting(Utf8Of(it->path() / kLockName))) {
      case FolderLock::Outcome::kHeldElsewhere:
        return {"another release into this folder is running (its scratch folder is in use)", Utf8Of(it->path())};
      case FolderLock::Outcome::kMissing:
        // Being made this instant by another run, or left at that instant:
        // not ours to judge, and nothing reads it.
        continue;
      case FolderLock::Outcome::kTaken: {
        stale.Release();
        boost::system::error_code ignored;
        fs::remove_all(it->path(), ignored);
        break;
      }
    }
  }

  scratch_ = std::make_unique<ScratchDirectory>(Utf8Of(parent), prefix);
  if (!scratch_->ok())
    return {"cannot make a scratch folder beside the release folder (" + LastCause() + ")", Utf8Of(parent)};
  lock_ = std::make_unique<FolderLock>();
  std::string cause;
  if (!lock_->Create(Utf8Of(PathOf(scratch_->path()) / kLockName), cause))
    return {"cannot lock the scratch folder (" + cause + ")", scratch_->path()};
  outDir_ = Utf8Of(folder);
  return {};
}

// Why this order. An installation reads the version file first and then
// downloads the package that file names, so what the release folder must
// never hold, even for a moment someone might upload, is a version file
// beside a package of the same name that it does not vouch for.
//
// A new version has a package name of its own: it is renamed in first, next
// to the old pair, which stays a matching pair; the version file's rename
// over the old one then switches to the new pair in one step.
//
// The same version made again has the same package name: whichever of the
// two renames came first, the old version file would for a moment stand
// beside the new package, or the new one beside the old. So the old pair
// is first moved out of the way into the scratch folder, version file
// first: the folder then holds no version file at all until the new one
// arrives last. A kill -9 in between leaves no version file, never a wrong
// one.
//
// SIGINT and SIGTERM are held back meanwhile and looked at before each
// rename: an interrupted run undoes its renames in reverse and leaves the
// old pair as it was. Each undo is a rename back, which needs no space and
// keeps the bytes as they were; the old version file that the new one
// replaces is kept as a copy in the scratch folder for the same reason.
Problem ReleaseFolder::PutInPlace(const std::string& packageName, const std::string& manifestName) {
  const fs::path out = PathOf(outDir_), scratch = PathOf(scratch_->path());
  const std::string outPackage = Utf8Of(out / PathOf(packageName)), outVersion = Utf8Of(out / kVersionName);
  const std::string newPackage = Utf8Of(scratch / PathOf(packageName)), newVersion = Utf8Of(scratch / kVersionName);
  const std::string oldPackage = Utf8Of(scratch / "replaced-package"), oldVersion = Utf8Of(scratch / "replaced-version");
  const std::string outManifest = Utf8Of(out / PathOf(manifestName));
  const std::string newManifest = Utf8Of(scratch / PathOf(manifestName));
  const std::string oldManifest = Utf8Of(scratch / "replaced-manifest");

  boost::system::error_code ec;
  fs::create_directory(out, ec);
  if (!fs::is_directory(out, ec))
    return {"cannot make the release folder (" + (ec ? CauseOf(ec) : "not a folder") + ")", outDir_};
  for (const std::string* path : {&outPackage, &outVersion, &outManifest}) {
    const std::string cause = OutputProblem(*path);
    if (!cause.empty()) return {cause, *path};
  }
  // Whatever stands there counts, even a file this run cannot read: the
  // old version file may vouch for it.
  const bool samePackageName = fs::exists(fs::symlink_status(PathOf(outPackage), ec));
  const bool hadVersion = fs::exists(fs::symlink_status(PathOf(outVersion), ec));
  const bool hadManifest = fs::exists(fs::symlink_status(PathOf(outManifest), ec));
  const bool newHasManifest = fs::exists(fs::symlink_status(PathOf(newManifest), ec));

  struct Step {
    std::string from, to;
    std::string undoFrom, undoTo;  // the rename that takes it back
  };
  std::vector<Step> steps;
  // The manifest is the publisher's record of the package beside it: it
  // goes and comes with the package, before the version file.
  const auto manifestSteps = [&] {
    if (hadManifest) steps.push_back({outManifest, oldManifest, oldManifest, outManifest});
    if (newHasManifest) steps.push_back({newManifest, outManifest, outManifest, newManifest});
  };
  if (samePackageName) {
    if (hadVersion) steps.push_back({outVersion, oldVersion, oldVersion, outVersion});
    steps.push_back({outPackage, oldPackage, oldPackage, outPackage});
    steps.push_back({newPackage, outPackage, outPackage, newPackage});
    manifestSteps();
    steps.push_back({newVersion, outVersion, outVersion, newVersion});
  } else {
    steps.push_back({newPackage, outPackage, outPackage, newPackage});
    manifestSteps();
    if (hadVersion) {
      fs::copy_file(PathOf(outVersion), PathOf(oldVersion), ec);
      if (ec) return {"cannot keep a copy of the version file it replaces (" + CauseOf(ec) + ")", outVersion};
      steps.push_back({newVersion, outVersion, oldVersion, outVersion});
    } else {
      steps.push_back({newVersion, outVersion, outVersion, newVersion});
    }
  }

  InterruptsHeld held;
  std::size_t done = 0;
  Problem problem;
  for (; done < steps.size(); ++done) {
    if (steps[done].to == outVersion) PauseForTests("between-renames", held);
    if (held.interrupted()) {
      problem = {"interrupted; the release folder is as it was", outDir_};
      break;
    }
    std::string cause;
    if (!MoveReplacing(steps[done].from, steps[done].to, cause)) {
      problem = {"cannot rename (" + cause + "); the release folder is as it was", steps[done].to};
      break;
    }
  }
  if (!problem) return {};
  while (done-- > 0) {
    std::string cause;
    if (!MoveReplacing(steps[done].undoFrom, steps[done].undoTo, cause))
      return {"cannot put back (" + cause + ") what " + steps[done].undoFrom + " held; the release folder is incomplete",
              steps[done].undoTo};
  }
  return problem;
}

}  // namespace publish
