// Names Windows can hold. A package is for Windows, so its entry names are
// checked by these rules on every platform, by the updater's extraction and
// by the publisher's tool alike, before anything is written.
#pragma once

#include <string>
#include <unordered_map>

// Names inside the installation that belong to the updater; a package may
// carry no file or folder whose first component starts with this prefix, in
// any case.
inline constexpr char kUpdaterStatePrefix[] = "~TessalineUpdater.";

// Empty when Windows can hold the relative path (UTF-8, components between
// "/" or "\", as a package names a file below its top folder); otherwise why
// not, naming the component: no UTF-8, absolute, a component Windows reads as
// the parent, a control character or one of <>:"|?*, a device name (CON,
// NUL.txt, COM1 .log, LPT¹, CONIN$ and the like), a trailing dot or blank, a
// component past 255 UTF-16 units, or a first component starting with
// kUpdaterStatePrefix.
std::string WindowsNameProblem(const std::string& relative);

// The path as Windows compares names: each code point in upper case as NTFS
// folds it (see the table in the source for what is covered), "/" between
// components, empty and "." components left out.
std::string WindowsNameKey(const std::string& relative);

// name as one line of a message shows it: control characters as \xNN.
std::string PrintableName(const std::string& name);

// The names of one package as they would meet on a Windows disk.
class WindowsNameClashes {
 public:
  // Records relative and its folders. Empty, or why Windows would take
  // relative or one of its folders for an earlier name, or folder of one,
  // that the package spells differently (a.dll after A.dll, lib/x after
  // Lib/y), naming both.
  std::string Add(const std::string& relative);

 private:
  std::unordered_map<std::string, std::string> spellings_;  // key: first spelling
};
