#include "tools/publish/package.h"

#include "tools/publish/files.h"
#include "tools/publish/secrets.h"
#include "update/extract.h"
#include "update/handles.h"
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

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && EndsWithNoCase(a, b);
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

bool IsVersionControlName(const std::string& name) {
  for (const char* folder : {".git", ".svn", ".hg"})
    if (EqualsNoCase(name, folder)) return true;
  return false;
}

// .env and its variants (.env.local, .env.production) hold a developer's
// passwords and tokens by convention.
bool IsEnvFileName(const std::string& name) {
  return EqualsNoCase(name, ".env") || (name.size() > 5 && EqualsNoCase(name.substr(0, 5), ".env."));
}

// Every regular file below dir, by package name, in byte order of the names,
// but version-control folders and .env files unless includeHidden. A link, a
// device or a file named as a key is a problem: the package would carry what
// the link points at, a read that never ends, or the publisher's secret.
Problem ListBuild(const fs::path& dir, bool includeHidden, BuildListing& listing) {
  boost::system::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string where = Utf8Of(path);
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    const std::string leaf = Utf8Of(path.filename());
    if (!includeHidden && IsVersionControlName(leaf)) {
      // A submodule's .git is a file naming the folder elsewhere.
      listing.leftOut.emplace_back(RelativeName(path, dir), fs::is_directory(status)
                                                                ? BuildListing::Left::kVersionControlFolder
                                                                : BuildListing::Left::kVersionControlFile);
      if (fs::is_directory(status)) it.disable_recursion_pending();
      continue;
    }
    if (!includeHidden && IsEnvFileName(leaf) && !fs::is_directory(status)) {
      listing.leftOut.emplace_back(RelativeName(path, dir), BuildListing::Left::kEnvFile);
      continue;
    }
    // A POSIX name may hold a backslash; on Windows it would split the name
    // into a folder and a file.
    if (leaf.find('\\') != std::string::npos)
      return {"the name cannot be installed on Windows: \"" + PrintableName(leaf) +
                  "\" holds a backslash, which Windows reads as a separator",
              where};
    if (fs::is_symlink(status)) return {"a symbolic link; a package carries regular files only", where};
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return {"not a regular file; a package carries regular files only", where};
    const std::string name = RelativeName(path, dir);
    // The package is installed on Windows, wherever it is packed.
    const std::string nameProblem = WindowsNameProblem(name);
    if (!nameProblem.empty()) return {"the name cannot be installed on Windows: " + nameProblem, where};
    if (EndsWithNoCase(name, ".key")) return {"named like a private key (*.key); keys never go into a package", where};
    const std::string cause = InputProblem(where);
    if (!cause.empty()) return {cause, where};
    const auto size = fs::file_size(path, ec);
    if (ec) break;
    listing.files.push_back({name, where, size});
    listing.bytes += size;
  }
  if (ec) return {"cannot list the folder (" + CauseOf(ec) + ")", it == end ? Utf8Of(dir) : Utf8Of(it->path())};
  std::sort(listing.files.begin(), listing.files.end(),
            [](const BuildFile& a, const BuildFile& b) { return a.name < b.name; });
  std::sort(listing.leftOut.begin(), listing.leftOut.end());
  // In name order, so the same build always names the same pair.
  WindowsNameClashes clashes;
  for (const BuildFile& file : listing.files) {
    const std::string clash = clashes.Add(file.name);
    if (!clash.empty()) return {"the name cannot be installed on Windows: " + clash, file.path};
  }
  return {};
}

// Every file is read to its end: a key may sit behind a certificate in a
// bundle, or inside any file whatever its name.
Problem KeyProblem(const BuildListing& listing) {
  for (const BuildFile& file : listing.files) {
    std::string cause;
    const std::string form = PrivateKeyForm(file.path, cause);
    if (!cause.empty()) return {"cannot read (" + cause + ")", file.path};
    if (!form.empty()) return {"holds " + form + "; keys never go into a package", file.path};
    // Even one whose bytes are no PKCS #12 the check knows, a damaged or an
    // unusual one.
    if (EndsWithNoCase(file.name, ".pfx") || EndsWithNoCase(file.name, ".p12"))
      return {"named like a PKCS #12 key store (*.pfx, *.p12); keys never go into a package", file.path};
  }
  return {};
}

std::string Hex(const unsigned char* bytes, unsigned size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return hex;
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

Problem BuildProblem(const std::string& buildDir, const ReleaseVersion& version, bool includeHidden,
                     BuildListing& listing) {
  listing = BuildListing();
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
  if (Problem problem = ListBuild(PathOf(buildDir), includeHidden, listing)) return problem;
  return KeyProblem(listing);
}

std::string LeftOutLine(const BuildListing& listing) {
  if (listing.leftOut.empty()) return {};
  unsigned long long counts[3] = {0, 0, 0};
  for (const auto& left : listing.leftOut) ++counts[static_cast<int>(left.second)];
  static const char* const kKinds[3][2] = {{"version-control folder", "version-control folders"},
                                           {"version-control file", "version-control files"},
                                           {".env file", ".env files"}};
  std::vector<std::string> parts;
  for (int kind = 0; kind < 3; ++kind)
    if (counts[kind]) parts.push_back(std::to_string(counts[kind]) + " " + kKinds[kind][counts[kind] == 1 ? 0 : 1]);
  std::string line = "Left out " + parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) line += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  line += " (use --include-hidden to pack them): ";
  for (std::size_t i = 0; i < listing.leftOut.size(); ++i) line += (i ? ", " : "") + listing.leftOut[i].first;
  return line;
}


Problem WritePackage(const BuildListing& listing, const ReleaseVersion& version, std::FILE* out,
                     const std::function<void(const PackStats&)>& progress, std::vector<PackedFile>& packed) {
  PackStats stats;
  packed.clear();
  DigestCtx md5(EVP_MD_CTX_new());
  if (!md5) return {"cannot compute an MD5 digest", ""};
  wxLogNull quiet;
  wxFFile file(out);
  bool written = false;
  {
    wxFFileOutputStream stream(file);
    wxZipOutputStream zip(stream, -1, wxConvUTF8);
    const std::string top = PackageTopFolder(version) + "/";
    bool ok = zip.PutNextEntry(NewEntry(top, true));
    std::vector<char> chunk(kChunkBytes);
    for (const BuildFile& build : listing.files) {
      if (!ok) break;
      File input = OpenUtf8File(build.path, "rb");
      if (!input) {
        file.Detach();
        return {"cannot read (" + LastCause() + ")", build.path};
      }
      ok = zip.PutNextEntry(NewEntry(top + build.name, false)) &&
           EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) > 0;
      PackedFile entry{top + build.name, 0, {}};
      for (std::size_t got = chunk.size(); ok && got == chunk.size();) {
        got = std::fread(chunk.data(), 1, chunk.size(), input.get());
        if (std::ferror(input.get())) {
          file.Detach();
          return {"cannot read (" + LastCause() + ")", build.path};
        }
        ok = zip.Write(chunk.data(), got).IsOk() && EVP_DigestUpdate(md5.get(), chunk.data(), got) > 0;
        entry.size += got;
        stats.bytes += got;
        if (progress) progress(stats);
      }
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digestLength = 0;
      ok = ok && EVP_DigestFinal_ex(md5.get(), digest, &digestLength) > 0;
      entry.md5 = Hex(digest, digestLength);
      packed.push_back(std::move(entry));
      ++stats.files;
      if (progress) progress(stats);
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
