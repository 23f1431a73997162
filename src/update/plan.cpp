#include "update/plan.h"

#include "update/fileops.h"
#include "update/paths.h"
#include "update/platform.h"
#include "update/runcopy.h"
#include "update/windowsnames.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace {

void RefuseName(const std::string& relative) {
  const std::string problem = InstallationPathProblem(relative);
  if (!problem.empty())
    throw std::runtime_error("the package carries " + relative + ", a name the installation cannot hold (" +
                             problem + ")");
}

// The nearest folder that exists on the way to relative's parent.
fs::path ExistingParent(const std::string& installDir, const std::string& relative) {
  fs::path parent = PathIn(installDir, relative).parent_path();
  const fs::path root = PathOf(installDir);
  while (parent != root && !Exists(parent)) parent = parent.parent_path();
  return parent;
}

// A move cannot cross volumes, and a copy would stand in for a file a crash
// could cut short: a file whose place lies on another volume than the
// extracted package (a mount point, a symbolic link or a junction to another
// drive inside the installation) stops the installation before any change.
void RefuseOtherVolumes(const std::string& installDir, const fs::path& from, const PackageTree& tree,
                        const std::string& backupName) {
  std::uint64_t staging = 0;
  if (!VolumeOf(Utf8Of(from), staging)) throw std::runtime_error("the volume of " + Utf8Of(from) + " cannot be told");
  const auto refuseUnlessSame = [&](const fs::path& place, const std::string& file) {
    std::uint64_t volume = 0;
    if (!VolumeOf(Utf8Of(place), volume))
      throw std::runtime_error("the volume of " + Utf8Of(place) + " cannot be told");
    if (volume != staging)
      throw std::runtime_error("the place of " + file + " (" + Utf8Of(place) +
                               ") lies on another volume than the installation folder (a mount point or a link "
                               "to another drive inside the installation), so it cannot be replaced as one "
                               "transaction");
  };
  refuseUnlessSame(PathOf(installDir), backupName);
  for (const std::string& file : tree.files) {
    refuseUnlessSame(ExistingParent(installDir, file), file);
    const fs::path target = PathIn(installDir, file);
    // A file mounted over (a bind mount) cannot be renamed either; a link
    // is renamed itself, wherever it points.
    boost::system::error_code ignored;
    const fs::file_status status = fs::symlink_status(target, ignored);
    if (fs::exists(status) && !fs::is_symlink(status)) refuseUnlessSame(target, file);
  }
}

}  // namespace

InstallPlan MakePlan(const std::string& installDir, const std::string& archive, const std::string& folder,
                     const PackageTree& tree, const std::string& backupName) {
  InstallPlan plan;
  plan.archive = archive;
  plan.folder = folder;
  for (const std::string& dir : tree.dirs) {
    RefuseName(dir);
    boost::system::error_code ignored;
    const fs::path target = PathIn(installDir, dir);
    if (!Exists(target))
      plan.newDirs.push_back(dir);
    else if (!fs::is_directory(fs::status(target, ignored)))
      throw std::runtime_error("a file stands where the package has the folder " + dir);
  }
  for (const std::string& file : tree.files) {
    RefuseName(file);
    const fs::file_status status = fs::symlink_status(PathIn(installDir, file));
    if (fs::is_directory(status)) throw std::runtime_error("a folder stands where the package has the file " + file);
    plan.files.push_back({file, fs::exists(status)});
  }
  // The updater's own file goes last: should a run from that file have to
  // move it aside (Windows, when no copy of the updater could be started),
  // a crash in the moment its name names no file leaves the application
  // wholly new.
  std::stable_partition(plan.files.begin(), plan.files.end(),
                        [](const InstallPlan::File& file) { return !IsUpdaterFile(file.relative); });
  RefuseOtherVolumes(installDir, PathIn(installDir, folder), tree, backupName);
  return plan;
}

PackageTree ListPackage(const fs::path& from) {
  PackageTree tree;
  for (fs::recursive_directory_iterator it(from), end; it != end; ++it) {
    const std::string relative = it->path().lexically_relative(from).generic_string();
    if (fs::is_directory(it->symlink_status()))
      tree.dirs.push_back(relative);
    else
      tree.files.push_back(relative);
  }
  std::sort(tree.dirs.begin(), tree.dirs.end());
  std::sort(tree.files.begin(), tree.files.end());
  return tree;
}

bool IsUpdaterFile(const std::string& relative) {
  static const std::string key = WindowsNameKey(kUpdaterFileName);
  return WindowsNameKey(relative) == key;
}
