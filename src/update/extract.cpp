#include "update/extract.h"

#include "update/windowsnames.h"
#include "update/zipnames.h"

#include <wx/file.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/string.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kExtractChunkBytes = 256 * 1024;

bool IsSeparator(wxUniChar c) { return c == '/' || c == '\\'; }

// Windows trims trailing dots and blanks from every path component, so ".. "
// or "..." reaches the parent as ".." does; a component of blanks alone names
// nothing at all.
bool IsParentLike(const wxString& component) {
  if (component.empty() || component == wxS(".")) return false;
  for (wxUniChar c : component)
    if (c != '.' && c != ' ') return false;
  return true;
}

// A hostile or careless archive may name entries like ../x, /etc/x, C:\x or
// \\server\share\x. Such a name is read with both separators, because Windows
// honours either: nothing may land outside the target.
bool EntryStaysInsideTarget(const wxString& storedName) {
  if (storedName.empty()) return true;
  if (IsSeparator(storedName[0])) return false;
  std::size_t componentStart = 0;
  for (std::size_t i = 0; i <= storedName.length(); ++i) {
    if (i < storedName.length() && !IsSeparator(storedName[i])) continue;
    const wxString component = storedName.Mid(componentStart, i - componentStart);
    if (IsParentLike(component)) return false;
    // A drive (C:) or volume prefix only ever stands in the first component;
    // a colon further on, which would name an NTFS stream, is for the check
    // of names Windows can hold.
    if (componentStart == 0 && component.Find(':') != wxNOT_FOUND) return false;
    componentStart = i + 1;
  }
  return true;
}

// The archive reader's own form of a stored name (its GetInternalName):
// leading separators and "./" dropped, a directory's trailing separator too.
wxString ReaderFormOf(wxString name) {
  if (!name.empty() && IsSeparator(name.Last())) name.RemoveLast();
  while (!name.empty() && IsSeparator(name[0])) name.erase(0, 1);
  while (name.length() >= 2 && name[0] == '.' && IsSeparator(name[1])) name.erase(0, 2);
  if (name == wxS(".") || name == wxS("..")) name.clear();
  return name;
}

boost::filesystem::path NativePathOf(const wxString& text) {
#ifdef _WIN32
  return boost::filesystem::path(text.ToStdWstring());
#else
  return boost::filesystem::path(std::string(text.ToUTF8().data()));
#endif
}

wxString OutputFailureText(const wxString& prefix, const wxString& name) {
  return wxS("CREATE OUTPUT FILE") + prefix + name + wxS("ERROR !");
}

wxString RefusedNameText(const std::string& entry, const std::string& why) {
  return wxString::FromUTF8("PACKAGE ENTRY NAME REFUSED: " + PrintableName(entry) + " (" + why + ")");
}

// Copies the current entry into outputPath; false unless every byte arrived,
// the archive's length and CRC agree and the file closed.
bool WriteEntry(wxZipInputStream& zip, const wxString& outputPath, std::vector<char>& chunk) {
  // The file is ours, not a stream's: a stream that owns its file forces it
  // to disk when it closes, thousands of waits for the disk in a package of
  // thousands of files.
  wxLogNull quiet;
  wxFile file;
  bool ok = file.Open(outputPath, wxFile::write);
  while (ok) {
    const std::size_t got = zip.Read(chunk.data(), chunk.size()).LastRead();
    if (got == 0) break;
    ok = file.Write(chunk.data(), got) == got;
  }
  // The reader sets end-of-file only when the entry's length and CRC match
  // what the archive states; a damaged or cut entry ends in a read error.
  ok = ok && zip.GetLastError() == wxSTREAM_EOF;
  ok = file.Close() && ok;
  return ok;
}

}  // namespace

bool ExtractZipFiles(const wxString& zipPath, const wxString& targetDir) {
  return ExtractZipFiles(zipPath, targetDir, wxString());
}

bool ExtractZipFiles(const wxString& zipPath, const wxString& targetDir, const wxString& folder) {
  const wxUniChar separator = wxFileName::GetPathSeparator();
  wxString prefix = targetDir;
  if (prefix.empty() || prefix.Last() != separator) prefix += separator;

  // The library's own "cannot open" records would double ours; one record per
  // failure is what the log shows.
  std::unique_ptr<wxFileInputStream> archive;
  {
    wxLogNull quiet;
    archive.reset(new wxFileInputStream(zipPath));
  }
  if (!archive->IsOk()) {
    wxLogError("%s", wxS("open ZIP FILE") + zipPath + wxS("ERROR!"));
    return false;
  }
  // Names are read as DecodedEntryName reads the stored bytes (UTF-8, or
  // code page 437 for an unflagged name that is no UTF-8), so they come out
  // the same whatever the locale; the stored bytes beside them say what the
  // reader made of them.
  wxZipInputStream zip(*archive, UnflaggedNameConversion());
  CentralDirectoryNames stored(zipPath);
  WindowsNameClashes clashes;
  const std::string folderText(folder.ToUTF8().data());
  std::vector<char> chunk(kExtractChunkBytes);

  for (std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry()); entry; entry.reset(zip.GetNextEntry())) {
    const wxString name = entry->GetName(wxPATH_NATIVE);
    StoredEntryName storedName;
    std::optional<std::string> decoded;
    // A flagged name that is no UTF-8 would be written under a name other
    // than the package's, or not at all; so would one whose stored form the
    // reader read differently.
    if (!stored.Next(storedName) || !(decoded = DecodedEntryName(storedName)) ||
        ReaderFormOf(wxString::FromUTF8(decoded->data(), decoded->size())) != entry->GetInternalName()) {
      wxLogError("%s", OutputFailureText(prefix, name));
      return false;
    }
    if (!EntryStaysInsideTarget(wxString::FromUTF8(decoded->data(), decoded->size()))) continue;
    const wxString internal = entry->GetInternalName();
    if (!folder.empty() && internal != folder && !internal.StartsWith(folder + wxS("/"))) {
      wxLogError("%s", wxS("PACKAGE ENTRY OUTSIDE ") + folder + wxS(": ") + internal);
      return false;
    }
    // The package is for Windows, whatever runs the extraction: a name it
    // cannot hold would vanish, land on a device or a stream, or fail on
    // every start; two names it takes for one would merge. Either is refused
    // before its entry is written.
    const std::string internalText(internal.ToUTF8().data());
    std::string inside = internalText;
    if (!folder.empty()) inside.erase(0, std::min(inside.size(), folderText.size() + 1));
    if (!inside.empty()) {
      const std::string problem = WindowsNameProblem(inside);
      if (!problem.empty()) {
        wxLogError("%s", RefusedNameText(internalText, problem));
        return false;
      }
    }
    const std::string clash = clashes.Add(internalText);
    if (!clash.empty()) {
      wxLogError("%s", RefusedNameText(internalText, clash));
      return false;
    }

    const wxString directory = prefix + wxFileName(name).GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE);
    if (!wxFileName::DirExists(directory)) {
      wxLogNull quiet;
      wxFileName::Mkdir(directory, 0777, wxPATH_MKDIR_FULL);
    }
    const wxString outputPath = prefix + name;
    if (!wxFileName::DirExists(directory) || boost::filesystem::is_directory(NativePathOf(outputPath))) {
      // A folder that could not be made loses the package's files as surely
      // as a file that could not be written.
      if (!entry->IsDir() && !wxFileName::DirExists(directory)) {
        wxLogError("%s", OutputFailureText(prefix, name));
        return false;
      }
      continue;
    }
    if (entry->IsDir()) continue;
    if (!WriteEntry(zip, outputPath, chunk)) {
      wxLogError("%s", OutputFailureText(prefix, name));
      return false;
    }
  }
  // The reader stops at a damaged directory as it stops at the end of one.
  if (zip.GetLastError() != wxSTREAM_EOF) {
    wxLogError("%s", wxS("open ZIP FILE") + zipPath + wxS("ERROR!"));
    return false;
  }
  return true;
}
