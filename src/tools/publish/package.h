// Packages: packing a release build into the archive the updater installs,
// and checking an archive the way the updater will treat it.
#pragma once

#include "tools/publish/core.h"

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace publish {

// A problem with a release, and the file it lies in.
struct Problem {
  std::string cause;
  std::string file;
  explicit operator bool() const { return !cause.empty(); }
};

// One file of a build, as its package carries it.
struct BuildFile {
  std::string name;  // below the top folder, "/" between its parts
  std::string path;  // on this disk
  unsigned long long size = 0;
};

// What a build puts into its package, and what it leaves out.
struct BuildListing {
  enum class Left { kVersionControlFolder, kVersionControlFile, kEnvFile };
  std::vector<BuildFile> files;  // in byte order of their names
  std::vector<std::pair<std::string, Left>> leftOut;
  unsigned long long bytes = 0;
};

// The build's Tessaline.exe carries file version version.n, and the files
// that go into the package (listing) hold nothing a package must not carry:
// a private key in any form, a link, a device, a name Windows cannot hold.
// Version-control folders (.git, .svn, .hg) and .env files are left out
// unless includeHidden, and then checked as every other file is.
Problem BuildProblem(const std::string& buildDir, const ReleaseVersion& version, bool includeHidden,
                     BuildListing& listing);

// "Left out 2 version-control folders and 1 .env file (...): .git, ..."; empty
// when nothing was left out.
std::string LeftOutLine(const BuildListing& listing);

struct PackStats {
  unsigned long long files = 0;
  unsigned long long bytes = 0;  // before compression
};

// One file as the package holds it.
struct PackedFile {
  std::string name;  // as the archive names it, top folder included
  unsigned long long size = 0;
  std::string md5;  // 32 lowercase hex digits
};

// Writes the archive of the listed files into out: every file below the one
// top folder Tessaline-X.Y.Z, in byte order of their names, each with the
// same fixed time, so the same build gives the same bytes whatever the clock,
// the time zone and the files' own times say. progress is told of the files
// and bytes done as the bytes go in; packed receives each file's size and MD5.
Problem WritePackage(const BuildListing& listing, const ReleaseVersion& version, std::FILE* out,
                     const std::function<void(const PackStats&)>& progress, std::vector<PackedFile>& packed);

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
