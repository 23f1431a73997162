// The installation's plan: what an extracted package adds and replaces,
// checked against the installation before anything changes.
#pragma once

#include "update/journal.h"

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

struct PackageTree {
  std::vector<std::string> dirs;   // generic form, sorted: parents first
  std::vector<std::string> files;  // generic form, sorted
};

// The extracted package's folders and files, sorted, so a run is the same on
// every file system and every time.
PackageTree ListPackage(const boost::filesystem::path& from);

// What the package will do to the installation. A folder where a file must
// go, a file where a folder must go, a name the journal could not hold or a
// place on another volume than the extracted package (backupName's folder
// included) throws std::runtime_error here, before any change.
InstallPlan MakePlan(const std::string& installDir, const std::string& archive, const std::string& folder,
                     const PackageTree& tree, const std::string& backupName);

// Whether relative is the updater's own file at the top of the installation,
// in any case.
bool IsUpdaterFile(const std::string& relative);
