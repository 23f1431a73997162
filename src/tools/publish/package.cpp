#include "tools/publish/package.h"

#include "tools/publish/files.h"
#include "update/extract.h"
#include "update/paths.h"
#include "update/platform.h"
#include "update/windowsnames.h"
#include "update/zipnames.h"

#include <wx/datetime.h>
#include <wx/ffile.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;

namespace publish {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
}

std::string VersionText(const unsigned (&parts)[4]) {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
         std::to_string(parts[3]);
}

bool CarriesVersion(const unsigned (&parts)[4], const ReleaseVersion& version) {
  return parts[0] == version.major && parts[1] == version.minor && parts[2] == version.build;
}

// The path of entry below base with "/" between its parts, as a package
// names it.
std::string RelativeName(const fs::path& entry, const fs::path& base) {
  std::string name = Utf8Of(entry.lexically_relative(base));
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Every regular file below dir, by package name, in byte order of the names.
// A link, a device or a key is a problem: the package would carry what the
// link points at, a read that never ends, or the publisher's secret.
Problem ListBuild(const fs::path& dir, std::vector<std::pair<std::string, fs::path>>& files) {
  boost::system::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string where = Utf8Of(path);
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(status)) return {"a symbolic link; a package carries regular files only", where};
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return {"not a regular file; a package carries regular files only", where};
    const std::string name = RelativeName(path, dir);
    // The package is installed on Windows, wherever it is packed.
    const std::string nameProblem = WindowsNameProblem(name);
    if (!nameProblem.empty()) return {"the name cannot be installed on Windows: " + nameProblem, where};
    if (EndsWithNoCase(name, ".key")) return {"named like a private key (*.key); keys never go into a package", where};
    if (EndsWithNoCase(name, ".pem") && HoldsPemPrivateKey(where))
      return {"holds a PEM private key; keys never go into a package", where};
    const std::string cause = InputProblem(where);
    if (!cause.empty()) return {cause, where};
    files.emplace_back(name, path);
  }
  if (ec) return {"cannot list the folder (" + CauseOf(ec) + ")", it == end ? Utf8Of(dir) : Utf8Of(it->path())};
  std::sort(files.begin(), files.end(),
            [](const std::pair<std::string, fs::path>& a, const std::pair<std::string, fs::path>& b) {
              return a.first < b.first;
            });
  // In name order, so the same build always names the same pair.
  WindowsNameClashes clashes;
  for (const auto& [name, path] : files) {
    const std::string clash = clashes.Add(name);
    if (!clash.empty()) return {"the name cannot be installed on Windows: " + clash, Utf8Of(path)};
  }
  return {};
}

// One time for every entry. Built from local calendar fields because the
// archive stores local calendar fields: any zone then writes the same bytes.
wxDateTime FixedEntryTime() { return wxDateTime(1, wxDateTime::Jan, 2000, 0, 0, 0); }

wxZipEntry* NewEntry(const std::string& name, bool directory) {
  auto* entry = new wxZipEntry(wxString::FromUTF8(name), FixedEntryTime());
  entry->SetIsDir(directory);
  // The same made-by system and attributes on every platform, so a package
  // packed on Windows and on Linux is the same.
  entry->SetSystemMadeBy(wxZIP_SYSTEM_MSDOS);
  entry->SetExternalAttributes(directory ? 0x10 : 0);
  return entry;
}

bool ClimbsOut(const std::string& name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('/', start);
    if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

bool ReadFileVersion(const std::string& exe, unsigned (&parts)[4]) {
  const std::uint32_t size = VersionResourceSize(exe);
  std::vector<unsigned char> block;
  FixedFileVersion fixed;
  if (size == 0 || !ReadVersionResource(exe, size, block) || !QueryFixedFileInfo(block, fixed)) return false;
  parts[0] = fixed.fileVersionMS >> 16;
  parts[1] = fixed.fileVersionMS & 0xFFFF;
  parts[2] = fixed.fileVersionLS >> 16;
  parts[3] = fixed.fileVersionLS & 0xFFFF;
  return true;
}

Problem BuildProblem(const std::string& buildDir, const ReleaseVersion& version) {
  boost::system::error_code ec;
  const fs::file_status status = fs::status(PathOf(buildDir), ec);
  if (status.type() == fs::file_not_found) return {"build folder not found", buildDir};
  if (status.type() == fs::status_error)
    return {"cannot examine the build folder (" + CauseOf(ec) + ")", buildDir};
  if (status.type() != fs::directory_file) return {"not a folder", buildDir};

  const std::string exe = Utf8Of(PathOf(buildDir) / "Tessaline.exe");
  const std::string cause = InputProblem(exe);
  if (cause == "not found") return {"the build has no Tessaline.exe", exe};
  if (!cause.empty()) return {cause, exe};
  unsigned parts[4];
  if (!ReadFileVersion(exe, parts)) return {"cannot read the file version of the executable", exe};
  if (!CarriesVersion(parts, version))
    return {"Tessaline.exe carries file version " + VersionText(parts) + ", not " + ToText(version) +
                " (installations would update again on every start)",
            exe};
  std::vector<std::pair<std::string, fs::path>> files;
  return ListBuild(PathOf(buildDir), files);
}

Problem WritePackage(const std::string& buildDir, const ReleaseVersion& version, std::FILE* out, PackStats& stats) {
  std::vector<std::pair<std::string, fs::path>> files;
  if (Problem problem = ListBuild(PathOf(buildDir), files)) return problem;

  wxLogNull quiet;
  wxFFile file(out);
  bool written = false;
  {
    wxFFileOutputStream stream(file);
    wxZipOutputStream zip(stream, -1, wxConvUTF8);
    const std::string top = PackageTopFolder(version) + "/";
    bool ok = zip.PutNextEntry(NewEntry(top, true));
    std::vector<char> chunk(kChunkBytes);
    for (const auto& [name, path] : files) {
      if (!ok) break;
      File input = OpenUtf8File(Utf8Of(path), "rb");
      if (!input) {
        file.Detach();
        return {"cannot read (" + LastCause() + ")", Utf8Of(path)};
      }
      ok = zip.PutNextEntry(NewEntry(top + name, false));
      for (std::size_t got = chunk.size(); ok && got == chunk.size();) {
        got = std::fread(chunk.data(), 1, chunk.size(), input.get());
        if (std::ferror(input.get())) {
          file.Detach();
          return {"cannot read (" + LastCause() + ")", Utf8Of(path)};
        }
        ok = zip.Write(chunk.data(), got).IsOk();
        stats.bytes += got;
      }
      ++stats.files;
    }
    written = ok && zip.Close() && stream.IsOk();
  }
  file.Detach();
  if (!written) return {"cannot write the package (" + LastCause() + ")", ""};
  return {};
}

Problem PackageProblem(const std::string& path, const ReleaseVersion& version, const std::string& publishedName) {
  const std::string expected = PackageName(version);
  const std::string actual = publishedName.empty() ? Utf8Of(PathOf(path).filename()) : publishedName;
  if (actual != expected)
    return {"the package is named " + actual + ", but for version " + ToText(version) + " the updater downloads " +
                expected + " (rename it)",
            path};
  const std::string cause = InputProblem(path);
  if (!cause.empty()) return {cause, path};

  // First the names as the archive lists them, for a message that says
  // which entry is wrong.
  const std::string top = PackageTopFolder(version);
  const std::string exeName = top + "/Tessaline.exe";
  std::set<std::string> names;
  unsigned long long fileEntries = 0;
  bool hasExe = false;
  {
    wxLogNull quiet;
    File opened = OpenUtf8File(path, "rb");
    if (!opened) return {"cannot read the package (" + LastCause() + ")", path};
    wxFFileInputStream archive(opened.release());
    // Names read as the updater's extraction reads them: those without the
    // UTF-8 flag that are no UTF-8 in code page 437.
    wxZipInputStream zip(archive, UnflaggedNameConversion());
    WindowsNameClashes clashes;
    for (std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry()); entry; entry.reset(zip.GetNextEntry())) {
      const std::string name = entry->GetInternalName().ToStdString(wxConvUTF8);
      if (name.empty()) return {"an entry name is empty, or flagged as UTF-8 and is not", path};
      if (!names.insert(name).second) return {"the entry " + PrintableName(name) + " appears twice", path};
      const bool below = name.compare(0, top.size() + 1, top + "/") == 0;
      if (!below && name != top)
        return {
            "the entry " + PrintableName(name) + " lies outside the top folder " + top + "/ (the updater installs only that folder)",
            path};
      if (ClimbsOut(name)) return {"the entry " + PrintableName(name) + " climbs out of its folder", path};
      if (name.find('\\') != std::string::npos)
        return {"the entry " + PrintableName(name) + " holds a backslash, which Windows reads as a separator", path};
      const std::string nameProblem = below ? WindowsNameProblem(name.substr(top.size() + 1)) : std::string();
      if (!nameProblem.empty())
        return {"the entry " + PrintableName(name) + " cannot be installed on Windows: " + nameProblem, path};
      const std::string clash = clashes.Add(name);
      if (!clash.empty()) return {"the entry " + PrintableName(name) + " cannot be installed on Windows: " + clash, path};
      if (entry->IsDir()) continue;
      ++fileEntries;
      if (name == exeName) hasExe = true;
    }
    if (zip.GetLastError() == wxSTREAM_READ_ERROR || names.empty())
      return {names.empty() ? "not a ZIP archive (no entry can be read)" : "the archive is damaged", path};
  }
  if (!hasExe) return {"the package has no " + exeName, path};

  // Then the updater's own extraction, into a scratch folder: it checks
  // every entry's length and CRC, and what it writes there is what an
  // installation would receive.
  ScratchDirectory scratch;
  if (!scratch.ok()) return {"cannot make a scratch folder in the temporary directory", path};
  {
    wxLogNull quiet;
    if (!ExtractZipFiles(wxString::FromUTF8(path), wxString::FromUTF8(scratch.path()), wxString::FromUTF8(top)))
      return {
          "the updater's extraction fails on it (a damaged entry, a name that is no UTF-8, or a full temporary folder)",
          path};
  }
  unsigned long long extracted = 0;
  boost::system::error_code ec;
  for (fs::recursive_directory_iterator it(PathOf(scratch.path()), ec), end; !ec && it != end; it.increment(ec))
    if (fs::is_regular_file(it->symlink_status(ec))) ++extracted;
  if (ec || extracted != fileEntries)
    return {"the updater's extraction wrote " + std::to_string(extracted) + " of its " + std::to_string(fileEntries) +
                " files",
            path};
  unsigned parts[4];
  if (!ReadFileVersion(Utf8Of(PathOf(scratch.path()) / PathOf(exeName)), parts))
    return {"cannot read the file version of its " + exeName, path};
  if (!CarriesVersion(parts, version))
    return {"its Tessaline.exe carries file version " + VersionText(parts) + ", not " + ToText(version) +
                " (installations would update again on every start)",
            path};
  return {};
}

}  // namespace publish
