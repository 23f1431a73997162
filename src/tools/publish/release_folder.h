// The release folder: the package and the version file are made in a
// scratch folder beside it and put in place as a pair, so that the folder
// never holds a version file beside a package it does not vouch for.
#pragma once

#include "tools/publish/files.h"
#include "tools/publish/package.h"

#include <memory>
#include <string>

namespace publish {

class FolderLock;

class ReleaseFolder {
 public:
  explicit ReleaseFolder(const std::string& outDir);
  ~ReleaseFolder();
  ReleaseFolder(const ReleaseFolder&) = delete;
  ReleaseFolder& operator=(const ReleaseFolder&) = delete;

  // Makes this run's scratch folder beside the release folder (which need
  // not exist yet), after removing those that runs ended by a crash or
  // kill -9 left there. Refuses while another run works on the same folder.
  Problem Prepare();
  // Where the new package and version file are to be written.
  const std::string& scratch() const;
  // Gives scratch()/packageName, scratch()/manifestName (when there is one)
  // and scratch()/version their places in the release folder, the version
  // file last. A failure or SIGINT or SIGTERM on the way puts back what was
  // there; the problem then names the cause.
  Problem PutInPlace(const std::string& packageName, const std::string& manifestName);

 private:
  std::string outDir_;
  std::unique_ptr<ScratchDirectory> scratch_;
  std::unique_ptr<FolderLock> lock_;
};

}  // namespace publish
