// The whole check of a release as an installation will meet it: the version
// line, the signature and digest, the package, and the versions out there.
#pragma once

#include "tools/publish/core.h"
#include "tools/publish/package.h"

#include <string>
#include <vector>

namespace publish {

struct ReleaseFacts {
  ReleaseVersion version;
  std::string md5;
};

// Empty when an installation holding publicPem installs package as the
// release versionFileText announces, and installations at every one of
// previous download it. The names are the files the texts came from, for
// the messages.
Problem CheckRelease(const std::string& versionFileText, const std::string& versionFileName,
                     const std::string& package, const std::string& publicPem, const std::string& keyName,
                     const std::vector<ReleaseVersion>& previous, ReleaseFacts& facts);

// The --previous values, X.Y.Z or X.Y.Z.N; false with the problem for one
// that is no version.
bool ParsePreviousVersions(const std::vector<std::string>& texts, std::vector<ReleaseVersion>& versions,
                           std::string& problem);

}  // namespace publish
