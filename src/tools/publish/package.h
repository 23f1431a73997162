// Packages: packing a release build into the archive the updater installs,
// and checking an archive the way the updater will treat it.
#pragma once

#include "tools/publish/core.h"

#include <cstdio>
#include <string>

namespace publish {

// A problem with a release, and the file it lies in.
struct Problem {
  std::string cause;
  std::string file;
  explicit operator bool() const { return !cause.empty(); }
};

// The build's Tessaline.exe carries file version version.n, and the build
// holds nothing a package must not carry (private keys, links, devices).
Problem BuildProblem(const std::string& buildDir, const ReleaseVersion& version);

struct PackStats {
  unsigned long long files = 0;
  unsigned long long bytes = 0;  // before compression
};

// Writes the archive of buildDir into out: every file below the one top
// folder Tessaline-X.Y.Z, in byte order of their names, each with the same
// fixed time, so the same build gives the same bytes whatever the clock, the
// time zone and the files' own times say.
Problem WritePackage(const std::string& buildDir, const ReleaseVersion& version, std::FILE* out, PackStats& stats);

// Empty when the file at path is a package the updater installs as version:
// it is named Tessaline-X.Y.Z.zip, the updater's extraction reads every entry
// of it, every entry lies below the top folder Tessaline-X.Y.Z, and the
// Tessaline.exe there carries file version X.Y.Z.n.
// publishedName is the name the file will have on the server when that is
// not the name it has here (a temporary or a download).
Problem PackageProblem(const std::string& path, const ReleaseVersion& version, const std::string& publishedName = {});

// The file version of an executable as four numbers; false when unreadable.
bool ReadFileVersion(const std::string& exe, unsigned (&parts)[4]);

}  // namespace publish
