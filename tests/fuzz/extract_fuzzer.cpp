// Archive extraction against hostile and broken ZIP files: whatever the
// archive names, nothing may land outside the target directory, and a
// package extracted whole holds only names Windows can hold.
#include "update/extract.h"
#include "update/windowsnames.h"

#include <wx/log.h>
#include <wx/string.h>

#include <boost/filesystem.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

// outer/work/ holds the archive and the target, so an entry that escapes the
// target one or two levels up shows up in work/ or outer/.
struct Layout {
  fs::path outer;
  fs::path sandbox;
  fs::path archive;
  fs::path target;
};

Layout& Paths() {
  static Layout layout;
  return layout;
}

[[noreturn]] void Escaped(const fs::path& path) {
  std::fprintf(stderr, "extraction wrote outside its target: %s\n", path.string().c_str());
  std::abort();
}

[[noreturn]] void Unholdable(const fs::path& path, const std::string& why) {
  std::fprintf(stderr, "extraction wrote a name Windows cannot hold: %s (%s)\n", path.string().c_str(), why.c_str());
  std::abort();
}

// The seeds' packages have this top folder.
const char kTopFolder[] = "Tessaline-1.2.4";

void CheckNothingEscaped() {
  const Layout& paths = Paths();
  for (fs::directory_iterator it(paths.sandbox), end; it != end; ++it)
    if (it->path() != paths.archive && it->path() != paths.target) Escaped(it->path());
  for (fs::directory_iterator it(paths.outer), end; it != end; ++it)
    if (it->path() != paths.sandbox) Escaped(it->path());
  // A link left inside the target could lead a later write anywhere.
  for (fs::recursive_directory_iterator it(paths.target), end; it != end; ++it)
    if (fs::is_symlink(it->symlink_status())) Escaped(it->path());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = "/dev/shm";
  const fs::path base = access(shm, W_OK) == 0 ? shm : "/tmp";
  Layout& paths = Paths();
  paths.outer = base / ("tessaline-extract-fuzz-" + std::to_string(getpid()));
  paths.sandbox = paths.outer / "work";
  paths.archive = paths.sandbox / "package.zip";
  paths.target = paths.sandbox / "install dir";
  fs::remove_all(paths.outer);
  fs::create_directories(paths.sandbox);
  std::atexit([] {
    boost::system::error_code ignored;
    fs::remove_all(Paths().outer, ignored);
  });
  // The extraction's error records would flood the run's output.
  wxLog::EnableLogging(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Layout& paths = Paths();
  fs::create_directory(paths.target);
  {
    std::FILE* file = std::fopen(paths.archive.c_str(), "wb");
    if (!file) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
  }

  const wxString archive = wxString::FromUTF8(paths.archive.string());
  const wxString target = wxString::FromUTF8(paths.target.string());
  ExtractZipFiles(archive, target);
  CheckNothingEscaped();
  fs::remove_all(paths.target);

  // As a package: a true answer means every file landed in its top folder.
  fs::create_directory(paths.target);
  if (ExtractZipFiles(archive, target, wxString::FromUTF8(kTopFolder))) {
    WindowsNameClashes clashes;
    for (fs::recursive_directory_iterator it(paths.target), end; it != end; ++it) {
      const fs::path inside = it->path().lexically_relative(paths.target);
      if (!fs::is_directory(it->status()) && *inside.begin() != kTopFolder) Escaped(it->path());
      if (*inside.begin() != kTopFolder || inside == kTopFolder) continue;
      const std::string below = inside.lexically_relative(kTopFolder).string();
      std::string why = WindowsNameProblem(below);
      if (why.empty()) why = clashes.Add(below);
      if (!why.empty()) Unholdable(it->path(), why);
    }
  }
  CheckNothingEscaped();
  fs::remove_all(paths.target);
  return 0;
}
